#include "polled.h"

namespace fernscan {

// Firmware updates of the points are not built yet: nothing is watched.
void update_firmware_init() {}
int update_firmware_all_cps() { return -1; }

}  // namespace fernscan
