// Discovery of the unit's connectors and the restart on new ones.
#pragma once

#include <string>

#include "bus.h"

namespace skyrelay {

// Fills charging_point_info; logs "\nDiscovery OK!\n".
void check_discovery();
// "ubus.object.add": an unknown connector of the unit ends the loop.
void ubusobjectadd_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg);
// True when the loop ended for a restart (exit status 0).
bool restart_requested();

}  // namespace skyrelay
