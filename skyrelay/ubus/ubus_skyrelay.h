// The cloud connector's bus side: its object, its calls into the connector
// objects and the geolocation service, and the events that feed the sample.
#pragma once

#include <string>

#include "bus.h"

namespace skyrelay {

int ubus_skyrelay_add_object();

// Calls (bus status; 3 when the object cannot be looked up). A failed call
// leaves the out-values as they were.
int ubus_get_logical_connector_invoke(const std::string &object, std::string &word);
int ubus_get_fsm_invoke(const std::string &lconn, std::string &fsm);
int ubus_get_plugged_invoke(const std::string &pconn, bool &plugged);
int ubus_get_plugged_kq37_invoke(const std::string &lconn, bool &plugged, std::string &connector);
int ubus_get_localization_invoke(double &lat, double &lon, bool &found);

// Subscribes the value events of the discovered connectors.
void register_sample_events();
// Index of the physical / logical connector whose word is the event's
// connector word (between the first two dots), or -1.
int find_pc(const std::string &event);
int find_lc(const std::string &event);

}  // namespace skyrelay
