// Handlers of the events other daemons send to the poller's connector
// objects, and of the clock event of the backend link.
#pragma once

#include "bus.h"

namespace fernscan {

// Registers the six handlers of one connector object.
void register_connector_handlers(const char *object);
// "chargingpoints.sync_datetime": the time broadcast to every point.
void sync_datetime_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &);

}  // namespace fernscan
