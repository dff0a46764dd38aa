// The poller's bus objects and the gateway's events.
#pragma once

#include "bus.h"

namespace fernscan {

// Adds the daemon object "fernscan". 0 or the bus status.
int fernscan_object_add(bus::Context &ctx);
// Adds a connector object of the given type and its connector event
// handlers.
void add_connector_object(const char *name, const char *type);
// Adds the point object named by the serial number.
void add_point_object(const char *serial);
// Registers and unregisters the handlers of "mbusd.discovery" and
// "mbusd.silence".
void register_daemon_handlers(bus::Context &ctx);
void unregister_daemon_handlers(bus::Context &ctx);

}  // namespace fernscan
