// The load manager's daemon context and what its states call on the bus:
// discovery, configuration of the charging points, the calls to connector
// objects and the events it sends.
#pragma once

#include <string>

#include "bus.h"
#include "loop.h"

namespace quelmard {

struct QuelmardContext {
  bus::Context *ubus = nullptr;  // null until connected
  loop::Timeout discovery_timer;  // settle timer of discovery
};
extern QuelmardContext g_quelmard;

// Time-outs of the calls (ms).
inline constexpr int kOwsdListTimeoutMs = 400;
inline constexpr int kLogicalConnectorTimeoutMs = 400;
inline constexpr int kFsmTimeoutMs = 250;
inline constexpr int kPluggedTimeoutMs = 250;

// ---- discovery (entry of discovery, its settle timer) ----
void check_discovery();
void discovery_ubus_list_result(const std::string &name);
void discovery_timeout_cb(loop::Timeout &t);
void discovery_add_logical_connectors(const std::string &serial, const std::string &name);
// Reply of "owsd.ubusproxy" list: the unit's own charging point and the
// other units of the installation.
void owsd_list_cb(const bus::Blob &reply);

// ---- configuration of the charging points (entry of init_charging_points) ----
void entry_init_charging_points();
// Subscriptions to the connectors' events and loading of the charging-
// profile rules: filled in by the rules and event modules.
void register_charging_point_events();
void load_charging_point_rules();

// ---- calls to connector objects: the buffer is left as it was when the
// object or the field is missing ----
void ubus_get_logical_connector_invoke(bus::Context *ctx, int timeout_ms, const std::string &object,
                                       std::string &out);
void ubus_get_fsm_invoke(bus::Context *ctx, int timeout_ms, const std::string &object, std::string &out);
struct PluggedReply {
  bool plugged = false;
  std::string connector;
};
void ubus_get_plugged_invoke(bus::Context *ctx, int timeout_ms, const std::string &object, PluggedReply &out);

// ---- events ----
void send_smart_current_event(const std::string &publisher, int32_t amps, const char *from);
void send_plant_current_event(int32_t amps);

}  // namespace quelmard
