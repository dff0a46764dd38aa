// The object "renovad": status of the machine and the schedule and feed
// configuration.
#pragma once

#include "bus.h"

namespace renovad {

int renovad_object_init(bus::Context &ctx);

}  // namespace renovad
