// Every bus call of the registry: look the object up, fill the request,
// call synchronously with the caller's time-out.
#include "daemon.h"
#include "log.h"
#include "uci_plinthd.h"

namespace plinthd {

namespace {

// A field that is absent and one of another type both give nullopt, so callers have one failure
// case to handle. The text is copied into a new string, which stays usable after the reply is
// gone.
std::optional<std::string> string_field(const bus::Blob &r, const char *name) {
  auto a = r.find(name);
  if (!a || a->type != bus::STRING) return std::nullopt;
  return std::string(a->str());
}

void add_connector_config(bus::Blob &b, const ConnectorConfig &c) {
  b.add_bool("remote_auth", c.remote_auth);
  b.add_int("client", c.client);
  b.add_int("connection_timeout", c.connection_timeout);
  b.add_bool("stop_transaction_on_ev_side_disconnect", c.stop_transaction_on_ev_side_disconnect);
  b.add_bool("single_logical_connector", c.single_logical_connector);
  b.add_bool("check_proximity_on_disconnect", c.check_proximity_on_disconnect);
  b.add_int("min_ac_current", c.min_ac_current);
  b.add_int("overcurrent_timeout", c.overcurrent_timeout);
}

}  // namespace

// Shared path of every invoke in this namespace. The result is the bus status, and *reply is
// written only when that status is STATUS_OK, so a caller can test the Reply alone to know whether
// there is an answer to read. missing_log is a format that gets the object name as its one
// argument; texts without %s simply ignore it.
int call(const std::string &object, const char *method, const bus::Blob &msg, int timeout_ms, Reply *reply,
         const char *missing_log, int missing_level) {
  bus::Context *ctx = g_plinthd.ubus;
  uint32_t id = 0;
  // The id is looked up afresh on each call and not kept, so an object that was registered again
  // under a new id is still found. No context, no connection and an unknown name all end in the
  // same log line and the same status.
  if (!ctx || !ctx->connected() || ctx->lookup_id(object, id) != bus::STATUS_OK) {
    LOG_AT(missing_level, missing_log, object.c_str());
    return bus::STATUS_METHOD_NOT_FOUND;
  }
  // The answer is collected in a local first, so data received before a failed or timed-out call
  // never reaches the caller. The callback captures this local by reference, which holds because
  // the invoke is finished before the function returns.
  Reply got;
  int st = ctx->invoke(
      id, method, msg, [&](const bus::Blob &r) { got = r; }, timeout_ms);
  if (reply && st == bus::STATUS_OK) *reply = std::move(got);
  return st;
}

// The caller's string is written only when the answer holds the field as a string. Otherwise it
// keeps its old value, even when the status is OK, so the caller should set it beforehand.
int ubus_get_logical_connector_invoke(int timeout_ms, const std::string &object, std::string &out) {
  Reply r;
  int st = call(object, "get_logical_connector", bus::Blob(), timeout_ms, &r,
                "Failed to look up chargingpoint object %s");
  if (r)
    if (auto v = string_field(*r, "logical_connector")) {
      out = *v;
      LOGINFO("logical_connector %s\n", out.c_str());
    }
  return st;
}

int ubus_get_fsm_invoke(int timeout_ms, const std::string &object, std::string &out) {
  Reply r;
  int st = call(object, "get_fsm", bus::Blob(), timeout_ms, &r, "Failed to look up logicalconn object");
  if (r)
    if (auto v = string_field(*r, "fsm")) {
      out = *v;
      LOGINFO("fsm %s\n", out.c_str());
    }
  return st;
}

int ubus_get_plugged_invoke(int timeout_ms, const std::string &object, bool &plugged) {
  Reply r;
  int st = call(object, "get_plugged", bus::Blob(), timeout_ms, &r, "Failed to look up logicalconn object");
  // The type is checked before boolean() is read; an answer with plugged as a number leaves the
  // caller's flag as it was.
  if (r)
    if (auto a = r->find("plugged"); a && a->type == bus::BOOL) {
      plugged = a->boolean();
      LOGINFO("plugged %s", plugged ? "true" : "false");
    }
  return st;
}

int ubus_logicalconnector_get_configuration_invoke(int timeout_ms, const std::string &object,
                                                   ConnectorConfigReply &out) {
  Reply r;
  int st = call(object, "get_configuration", bus::Blob(), timeout_ms, &r, "Failed to look up %s object");
  if (!r) return st;
  // The position in this list is the index into f below, so the two must be changed together. The
  // point object's own policy uses another order: index 2 is connection_timeout here, but
  // stop_transaction_on_ev_side_disconnect there.
  static constexpr bus::Policy policy[] = {
      {"remote_auth", bus::BOOL},
      {"client", bus::INT32},
      {"connection_timeout", bus::INT32},
      {"stop_transaction_on_ev_side_disconnect", bus::BOOL},
      {"single_logical_connector", bus::BOOL},
      {"check_proximity_on_disconnect", bus::BOOL},
      {"min_ac_current", bus::INT32},
      {"overcurrent_timeout", bus::INT32},
  };
  auto f = bus::parse(*r, policy);
  // Fields missing from the answer are skipped one by one, so a partial answer updates just the
  // members it names.
  if (f[0]) out.remote_auth = f[0]->boolean();
  if (f[1]) out.client = f[1]->i32();
  if (f[2]) out.connection_timeout = f[2]->i32();
  if (f[3]) out.stop_transaction_on_ev_side_disconnect = f[3]->boolean();
  if (f[4]) out.single_logical_connector = f[4]->boolean();
  if (f[5]) out.check_proximity_on_disconnect = f[5]->boolean();
  if (f[6]) out.min_ac_current = f[6]->i32();
  if (f[7]) out.overcurrent_timeout = f[7]->i32();
  return st;
}

int ubus_logicalconnector_set_configuration_invoke(int timeout_ms, const std::string &object,
                                                   const ConnectorConfig &c) {
  bus::Blob b;
  add_connector_config(b, c);
  // The null reply pointer means that any answer is dropped and only the status comes back.
  return call(object, "set_configuration", b, timeout_ms, nullptr, "Failed to look up %s object");
}

int ubus_set_fsm_invoke(int timeout_ms, const std::string &object, const std::string &fsm) {
  bus::Blob b;
  b.add_string("fsm", fsm);
  return call(object, "set_fsm", b, timeout_ms, nullptr, "Failed to look up logicalconn object");
}

ConnectorConfig stored_connector_config() {
  ConnectorConfig c;
  c.remote_auth = uci_plinthd_internal_remote_validation_get();
  c.client = uci_plinthd_internal_client_type_get();
  // This option is stored as a number while the struct holds a bool. Any non-zero value reads as
  // true, and store_point_config writes back 1 or 0.
  c.stop_transaction_on_ev_side_disconnect = uci_plinthd_internal_stop_transaction_on_ev_side_disconnect_get() != 0;
  c.connection_timeout = uci_plinthd_internal_connection_timeout_get();
  c.single_logical_connector = uci_plinthd_internal_single_logical_connector_get();
  c.check_proximity_on_disconnect = uci_plinthd_internal_check_proximity_on_disconnect_get();
  c.min_ac_current = uci_plinthd_internal_min_ac_current_get();
  c.overcurrent_timeout = uci_plinthd_internal_overcurrent_timeout_get();
  return c;
}

}  // namespace plinthd
