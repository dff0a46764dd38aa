// The load manager's daemon context and what its states call on the bus:
// discovery, configuration of the charging points, the calls to connector
// objects and the events it sends.
#pragma once

#include <functional>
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
// Sees every event sent (tests); the bus gets them too when connected.
extern std::function<void(const std::string &name, const bus::Blob &msg)> event_tap;
void send_smart_current_event(const std::string &publisher, int32_t amps, const char *from);
void send_close_authorization_event(const std::string &publisher, const char *uid, bool accepted, const char *reason,
                                    const char *from);
// Each value only when 0 or more (-1: left out).
void send_cost_event(const std::string &publisher, float cost, float final_cost);
void send_plant_power_consumption_event(int32_t w_r, int32_t w_s, int32_t w_t, int32_t w_total);
void send_plant_total_power_consumption_event(int32_t w_r, int32_t w_s, int32_t w_t, int32_t w_total);
void send_plant_current_event(int32_t amps);
void send_plant_day_energy_event(int32_t total_energy);

// ---- event handlers and subscriptions ----
// The subscriptions that do not depend on discovery.
void register_global_event_handlers();
// Resolves "<serial>.<word>[.<event>]" into charging point, logical and
// physical connector ("unknown" when the word names only a logical one).
int get_cp_lc_pc_from_event_name(const std::string &event, std::string &sn, std::string &lc, std::string &pc);
void power_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void currents_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void plugged_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void soc_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void pilot_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void request_current_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void uid_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void fsm_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void energy_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void energy_price_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void credit_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void enable_visa_reader_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void disable_visa_reader_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void cost_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void plant_smart_current_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void smart_current_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void ubusobjectadd_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void add_charging_profile_rule_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void del_charging_profile_rule_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void get_composite_schedule_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void start_chademo_button_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void start_v2g_button_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void stop_button_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
// Millisecond wall clock of the 200 ms guard.
extern std::function<int64_t()> clock_ms;

// ---- the object "quelmard" ----
bus::Object &quelmard_object();
// The steps of add_charging_profile_rule (method and event).
void add_charging_profile_rule(const bus::Blob &msg);
void del_charging_profile_rule(const bus::Blob &msg);
// Appends the composite schedule to reply (empty when refused).
void get_composite_schedule(const bus::Blob &msg, bus::Blob &reply);

// ---- daily energy statistics ----
void stats_init();
// Adds energy to the day's counter.
void stats_add_energy(int32_t wh);

}  // namespace quelmard
