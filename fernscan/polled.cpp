#include "polled.h"

namespace fernscan {

int get_inputs(int) { return 0; }
int polling_inputs(int) { return 0; }
void update_firmware_init() {}
int update_firmware_all_cps() { return 0; }

}  // namespace fernscan
