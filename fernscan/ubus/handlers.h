// Handlers of the events other daemons send to the poller's connector
// objects, and of the clock event of the backend link.
#pragma once

#include "bus.h"

namespace fernscan {

// An integer of any width or a boolean (what callers send for INT8 fields).
bool is_number(const bus::Attr &a);
// Registers the six handlers of one connector object.
void register_connector_handlers(const char *object);
// "chargingpoints.sync_datetime": the time broadcast to every point.
void sync_datetime_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &);

}  // namespace fernscan
