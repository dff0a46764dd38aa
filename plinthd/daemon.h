// The registry's daemon context and the functions its states, its bus
// object and its event handlers share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bus.h"
#include "loop.h"
#include "util.h"

namespace plinthd {

struct PlinthdContext {
  bus::Context *ubus = nullptr;  // null until connected
};
extern PlinthdContext g_plinthd;

// Time-outs of the calls (ms).
inline constexpr int kConnectorTimeoutMs = 250;
inline constexpr int kMergeAttempts = 3;
inline constexpr int64_t kKeepAliveMs = 300000;

// ---- start-up ----
// Keep-alive timer: commits the run-time package when its pending changes
// grew large, then re-arms itself.
void dont_finish_uloop_cb(loop::Timeout &t);

// ---- discovery and the initial state of the connectors ----
// Looks up every object of the point ("<host>*") and adds its connectors.
void init_logical_connectors(const std::string &host);
// Adds the connector an object found by the look-up names.
void discovery_add_logical_connectors(const bus::ObjectInfo &o);
// Entry of discovery: the registry, or the end of the process when the point
// has no connector. False when the host is no charging point.
bool run_discovery();
// Entry of init_cp: subscriptions, connector state, configuration merge.
void run_init_cp();
void ubus_merge_configuration();

// ---- calls (each: 3 when the object is not found, else the call's status) ----
// A reply kept for the caller: set only when the call succeeded with data.
using Reply = std::optional<bus::Blob>;
// missing_log may hold one "%s" for the object's name.
int call(const std::string &object, const char *method, const bus::Blob &msg, int timeout_ms, Reply *reply,
         const char *missing_log, int missing_level = 6);
int ubus_get_logical_connector_invoke(int timeout_ms, const std::string &object, std::string &out);
int ubus_get_fsm_invoke(int timeout_ms, const std::string &object, std::string &out);
int ubus_get_plugged_invoke(int timeout_ms, const std::string &object, bool &plugged);

// The eight charging rules pushed to and merged from the connectors.
struct ConnectorConfig {
  bool remote_auth = false;
  int32_t client = 0;
  int32_t connection_timeout = 180;
  bool stop_transaction_on_ev_side_disconnect = true;
  bool single_logical_connector = false;
  bool check_proximity_on_disconnect = true;
  int32_t min_ac_current = 6;
  int32_t overcurrent_timeout = 8;
};
// The current values of package plinthd.
ConnectorConfig stored_connector_config();
// Reads the fields present in a logical connector's get_configuration.
struct ConnectorConfigReply {
  std::optional<bool> remote_auth, stop_transaction_on_ev_side_disconnect, single_logical_connector,
      check_proximity_on_disconnect;
  std::optional<int32_t> client, connection_timeout, min_ac_current, overcurrent_timeout;
};
int ubus_logicalconnector_get_configuration_invoke(int timeout_ms, const std::string &object,
                                                   ConnectorConfigReply &out);
int ubus_logicalconnector_set_configuration_invoke(int timeout_ms, const std::string &object,
                                                   const ConnectorConfig &c);
int ubus_set_fsm_invoke(int timeout_ms, const std::string &object, const std::string &fsm);

// ---- forwarded tables ----
// The text shown for a secret.
inline constexpr const char *kMask = kSecretMask;
// JSON text of a table with the values of members named like a secret
// (secret_name) masked, for the log.
std::string loggable(const bus::Blob &table);
// Copy of a table without the members that still hold the mask.
bus::Blob without_masked(const bus::Blob &table);
// Copy of a reply with every member named like a password masked.
bus::Blob with_passwords_masked(const bus::Blob &table);
// A patched field of a forwarded table.
struct Patch {
  const char *name;
  bus::Type type;  // BOOL or INT32
  int32_t value;
};
// The table with each patched field set (replaced where it stands, added at
// the end when absent).
bus::Blob patched(const bus::Blob &table, std::initializer_list<Patch> patches);

// ---- the point object ----
bus::Object &plinthd_object(const std::string &host);
int plinthd_ubus_add_object(bus::Context &ctx, const std::string &host);
// The card reader's package: writes the members of an rfid table (and
// restarts the reader when anything changed); adds table rfid to a reply.
// -1 when the package cannot be loaded, else 0.
int uci_rfid_set_configuration(const bus::Blob &table);
int uci_rfid_get_configuration(bus::Blob &reply);

// ---- event handlers ----
// Subscriptions of init_cp.
void register_event_handlers();
void ubusobjectadd_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void uid_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void fsm_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void energy_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void power_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void currents_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void present_values_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void request_current_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void pilot_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void plugged_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void soc_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);
void offered_event_handler_cb(bus::Context &c, const std::string &event, const bus::Blob &msg);

// ---- daily energy statistics ----
void stats_init();
// Adds energy (Wh) to the day's counter.
void stats_add_energy(int32_t wh);
void send_day_energy_event(bus::Context *ctx, const std::string &host, int32_t value);

}  // namespace plinthd
