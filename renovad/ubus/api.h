// The objects "renovad.system" (image test, backup, factory reset, reboot)
// and "renovad.opkg" (package lists, install, remove, feed configuration).
#pragma once

#include "bus.h"

namespace renovad {

// Adds both objects. 0, or the bus status of the failure.
int renovad_api_init(bus::Context &ctx);

}  // namespace renovad
