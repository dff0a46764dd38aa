#include "configuration.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "codes.h"
#include "cp_table.h"
#include "daemon.h"
#include "handlers.h"
#include "holdings.h"
#include "log.h"
#include "uci/chargingpoint.h"

namespace fernscan {

namespace {

constexpr const char *languages[10] = {"es", "en", "it", "eu", "fr", "ge", "ca", "cn", "", ""};

using Args = std::vector<std::optional<bus::Attr>>;
using ctx_t = uci_chargingpoint_ctx;

// One setting: how it is stored and where it goes on the point.
struct setting {
  const char *field;
  bool misc;    // misc item of the connector, else holding item
  int item;
  bool wide;    // 32-bit on the wire
  bool text;    // a text of at most 31 characters
  int64_t (*stored)(ctx_t *, int slot);
  void (*store)(ctx_t *, int slot, int64_t);
  std::string (*stored_text)(ctx_t *);
  void (*store_text)(ctx_t *, const char *);
  const char *set_error;
  const char *get_log;
  const char *get_error;
  unsigned models;  // get_configuration reports it for these models
};

#define NUM(field, opt, T, item, wide, err, glog, gerr, models)                                   \
  setting {                                                                                       \
    field, false, item, wide, false,                                                              \
        [](ctx_t *u, int) -> int64_t {                                                            \
          T v{};                                                                                  \
          uci_chargingpoint_common_##opt##_get(u, &v);                                            \
          return static_cast<int64_t>(v);                                                         \
        },                                                                                        \
        [](ctx_t *u, int, int64_t v) { uci_chargingpoint_common_##opt##_set(u, static_cast<T>(v)); }, \
        nullptr, nullptr, err, glog, gerr, models                                                 \
  }
#define BOOL(field, opt, item, err, glog, gerr, models)                                           \
  setting {                                                                                       \
    field, false, item, false, false,                                                             \
        [](ctx_t *u, int) -> int64_t {                                                            \
          bool v{};                                                                               \
          uci_chargingpoint_common_##opt##_get(u, &v);                                            \
          return v ? 1 : 0;                                                                       \
        },                                                                                        \
        [](ctx_t *u, int, int64_t v) { uci_chargingpoint_common_##opt##_set(u, v != 0); }, nullptr, \
        nullptr, err, glog, gerr, models                                                          \
  }
#define TEXT(field, opt, item, err, glog, gerr)                                                   \
  setting {                                                                                       \
    field, false, item, false, true, nullptr, nullptr,                                            \
        [](ctx_t *u) {                                                                            \
          std::string v;                                                                          \
          uci_chargingpoint_common_##opt##_get(u, &v);                                            \
          return v;                                                                               \
        },                                                                                        \
        [](ctx_t *u, const char *v) { uci_chargingpoint_common_##opt##_set(u, v); }, err, glog, gerr, M_ALL \
  }
#define CONN(field, opt, item, err, glog, gerr)                                                   \
  setting {                                                                                       \
    field, true, item, false, false,                                                              \
        [](ctx_t *u, int slot) -> int64_t {                                                       \
          uint16_t v{};                                                                           \
          uci_chargingpoint_connector_##opt##_get(u, slot, &v);                                   \
          return v;                                                                               \
        },                                                                                        \
        [](ctx_t *u, int slot, int64_t v) {                                                       \
          uci_chargingpoint_connector_##opt##_set(u, slot, static_cast<uint16_t>(v));             \
        },                                                                                        \
        nullptr, nullptr, err, glog, gerr, M_ALL                                                  \
  }

const setting s_remote_auth = BOOL("remote_auth", enable_remote_validation, 5, "set remote validation on %s error",
                                   "remote auth %d", "get remote validation on %s error", M_ALL);
const setting s_client = NUM("client", client, int32_t, 10, true, "set client on %s error", "client %d",
                             "get client on %s error", M_ALL);
const setting s_timeout = NUM("timeout_plugin_detection", timeout_plugin_detection, uint16_t, 9, false,
                              "set timeout plugin on %s error", "get timeout plugin detection %d",
                              "get timeout plugin on %s error", M_ALL);
const setting s_language = NUM("language", language, uint16_t, 0, false, "set language on %s error", "language %d",
                               "get language on %s error", M_ALL);
const setting s_company = TEXT("company", company, 6, "set company on %s error", "company %s", "get company on %s error");
const setting s_phone = TEXT("phone", telf, 7, "set phone on %s error", "phone %s", "get phone on %s error");
const setting s_currency =
    TEXT("currency", currency, 8, "set currency on %s error", "currency %s", "get currency on %s error");
const setting s_key = TEXT("key", key, 19, "set key on %s error", "key %s", "get key on %s error");
const setting s_max_input = NUM("max_inputcurrent", max_inputcurrent, uint16_t, 1, false,
                                "set max_inputcurrent on %s error", "max input current %d",
                                "get max_inputcurrent on %s error", M_7K);
const setting s_local_validation = NUM("local_validation", local_validation, uint16_t, 2, false,
                                       "set local_validation on %s error", "local_validation %d",
                                       "get local_validation on %s error", M_ALL);
const setting s_max_current = NUM("max_current", setpoint_maxcurrent, uint16_t, 15, false, "set max_current on %s error",
                                  "max current %d", "get max_current on %s error", M_ALL);
const setting s_min_current = NUM("min_current", setpoint_mincurrent, uint16_t, 16, false, "set min_current on %s error",
                                  "min current %d", "get min_current on %s error", M_ALL);
const setting s_limited = NUM("limited_current", setpoint_limited_current, uint16_t, 23, false,
                              "set limited_current on %s error", "limited current %d", "get limited_current on %s error",
                              M_7L);
const setting s_deferred_current = NUM("deferred_current", setpoint_deferred_current, uint16_t, 24, false,
                                       "set deferred_current on %s error", "deferred current %d",
                                       "get deferred_current on %s error", M_7L);
const setting s_deferred = BOOL("deferred_charging", enable_deferred_charging, 3, "set deferred_charging on %s error",
                                "deferred charging %d", "get deferred_charging on %s error", M_ALL);
const setting s_pulsed = BOOL("pulsed_socket", enable_pulsed_socket_lock, 18, "set pulsed_socket on %s error",
                              "pulsed socket %d", "get pulsed_socket on %s error", M_ALL);
const setting s_interop = BOOL("interoperability", interoperability, 20, "set interoperability on %s error",
                               "interoperability %d", "get interoperability on %s error", M_ALL);
const setting s_power_management = BOOL("power_management", enable_powermanagement, 17,
                                        "set power_management on %s error", "power management %d",
                                        "get power_management on %s error", M_ALL);
const setting s_door = BOOL("disable_door", disable_door, 25, "set disable_door on %s error", "disable door %d",
                            "get disable_door on %s error", M_7K);
const setting s_end_session = NUM("end_session", end_session_configuration, uint16_t, 26, false,
                                  "set end_session on %s error", "end session %d", "get end_session on %s error", M_ALL);
const setting s_start = NUM("start_deferred_charge", start_deferred_charge, int32_t, 21, true,
                            "set start_deferred_charge on %s error", "start deferred charge %d",
                            "get start_deferred_charge on %s error", M_7L_7K);
const setting s_finish = NUM("end_deferred_charge", finish_deferred_charge, int32_t, 22, true,
                             "set end_deferred_charge on %s error", "end deferred charge %d",
                             "get end_deferred_charge on %s error", M_7L_7K);
const setting s_nominal = CONN("nominal_current", setpoint_nominalcurrent, 10, "set nominal current on %s error",
                               "nominal current %d", "get nominal current on %s error");
const setting s_phase = CONN("phase_ac", phase_ac, 11, "set phase_ac on %s error", "phase ac %d", "get phase_ac on %s error");

int64_t read_number(const setting &s, const uint8_t *b) {
  if (s.wide) return le_s32(b);
  return le_u16(b);
}

// Point and connector index of an object name (connector index from the
// word after the first dot).
bool point_of(const std::string &name, int &i, int &lc) {
  i = cp_table_find_by_serial(name.c_str());
  if (i < 0) return false;
  size_t dot = name.find('.');
  std::string word = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  lc = is_right_connector(word.c_str()) ? 1 : 0;
  return true;
}

int write_point(int i, int lc, const setting &s, const uint8_t *buf, int a, int b, int c) {
  modbus_map &m = cp_table_get_map(i);
  int id = cp_table_get_modbus_id(i);
  return s.misc ? map_set_misc(m, fernscan.modbus, id, lc, s.item, buf, a, b, c)
                : map_set_holding(m, fernscan.modbus, id, s.item, buf, a, b, c);
}

// Writes a number and stores it after a successful write; false on failure.
bool put_number(int i, int lc, const setting &s, int64_t v, const std::string &obj, int a, int b, int c) {
  uint8_t buf[MODBUS_MAP_BUF_MAX] = {};
  uint32_t w = static_cast<uint32_t>(v);
  memcpy(buf, &w, s.wide ? 4 : 2);
  if (write_point(i, lc, s, buf, a, b, c) != 0) {
    LOGINFO(s.set_error, obj.c_str());
    return false;
  }
  s.store(cp_table_get_uci(i), lc + 1, v);
  return true;
}

bool put_text(int i, int lc, const setting &s, const std::string &v, const std::string &obj, int a, int b, int c) {
  uint8_t buf[MODBUS_MAP_BUF_MAX] = {};
  memcpy(buf, v.data(), v.size());
  if (write_point(i, lc, s, buf, a, b, c) != 0) {
    LOGINFO(s.set_error, obj.c_str());
    return false;
  }
  s.store_text(cp_table_get_uci(i), v.c_str());
  return true;
}

std::optional<int64_t> number_of(const bus::Attr &a) {
  if (is_number(a)) return a.integer();
  return std::nullopt;
}

// Handles one present field of a setting: writes what differs.
bool apply(int i, int lc, const setting &s, const bus::Attr &a, const std::string &obj, int pa, int pb, int pc) {
  ctx_t *u = cp_table_get_uci(i);
  if (s.text) {
    if (a.type != bus::STRING) return true;
    std::string v(a.str().substr(0, 31));
    if (v == s.stored_text(u)) return true;
    return put_text(i, lc, s, v, obj, pa, pb, pc);
  }
  auto v = number_of(a);
  if (!v) return true;
  int64_t value = *v;
  if (s.store == s_remote_auth.store || s.store == s_deferred.store || s.store == s_pulsed.store ||
      s.store == s_interop.store || s.store == s_power_management.store || s.store == s_door.store)
    value = value != 0;
  if (value == s.stored(u, lc + 1)) return true;
  return put_number(i, lc, s, value, obj, pa, pb, pc);
}

std::optional<bus::Attr> field(const bus::Blob &msg, const char *name) {
  std::optional<bus::Attr> last;
  for (const bus::Attr &a : msg)
    if (a.name == name) last = a;
  return last;
}

// ---- connector objects ----

int set_configuration_cb(const std::string &obj, bus::Context &c, bus::Request &req, const bus::Blob &msg) {
  LOGINFO("%s", "ubus_set_configuration_cb");
  int i, lc;
  if (!point_of(obj, i, lc)) {
    c.reply(req, bus::Blob{});
    return bus::STATUS_NOT_FOUND;
  }
  ctx_t *u = cp_table_get_uci(i);
  bool failed = false;
  auto handle = [&](const setting &s) {
    if (auto a = field(msg, s.field)) failed |= !apply(i, lc, s, *a, obj, 3, 0, 50);
  };
  handle(s_remote_auth);
  handle(s_client);
  // The plug-in detection time-out is sent again on every call.
  {
    int64_t t = s_timeout.stored(u, 0);
    LOGINFO("set timeout plugin detection %d", static_cast<int>(t));
    failed |= !put_number(i, lc, s_timeout, t, obj, 3, 0, 50);
  }
  if (auto a = field(msg, "connection_timeout"))
    if (auto v = number_of(*a)) LOGINFO("connection_timeout %d\n", static_cast<int>(*v));
  handle(s_language);
  handle(s_company);
  handle(s_phone);
  handle(s_currency);
  handle(s_key);
  handle(s_max_input);
  handle(s_local_validation);
  handle(s_max_current);
  handle(s_min_current);
  handle(s_limited);
  handle(s_deferred_current);
  handle(s_deferred);
  handle(s_pulsed);
  handle(s_interop);
  handle(s_power_management);
  handle(s_door);
  handle(s_end_session);
  if (auto a = field(msg, "unlock_connector_on_ev_side_disconnect")) {
    if (auto v = number_of(*a)) {
      int64_t stored = s_end_session.stored(u, 0);
      int64_t bit = *v ? 1 : 0;
      if ((stored & 1) != bit) failed |= !put_number(i, lc, s_end_session, (stored & ~int64_t{1}) | bit, obj, 3, 0, 50);
    }
  }
  handle(s_start);
  handle(s_finish);
  handle(s_nominal);
  handle(s_phase);
  c.reply(req, bus::Blob{});
  uci_chargingpoint_commit(u);
  return failed ? bus::STATUS_UNKNOWN_ERROR : bus::STATUS_OK;
}

int get_configuration_cb(const std::string &obj, bus::Context &c, bus::Request &req) {
  LOGINFO("%s", "ubus_get_configuration_cb");
  int i, lc;
  if (!point_of(obj, i, lc)) {
    c.reply(req, bus::Blob{});
    return bus::STATUS_NOT_FOUND;
  }
  ctx_t *u = cp_table_get_uci(i);
  unsigned model = model_of(cp_table_get_serial(i));
  modbus_map &m = cp_table_get_map(i);
  int id = cp_table_get_modbus_id(i);
  bus::Blob r;
  // Reads one setting from the point and stores it; a failed read gives
  // the stored value.
  auto number = [&](const setting &s) -> int64_t {
    uint8_t b[MODBUS_MAP_BUF_MAX] = {};
    int rc = s.misc ? map_get_misc(m, fernscan.modbus, id, lc, s.item, b, 3, 0, 100000)
                    : map_get_holding(m, fernscan.modbus, id, s.item, b, 3, 0, 100000);
    if (rc < 0) {
      LOGINFO(s.get_error, obj.c_str());
      return s.stored(u, lc + 1);
    }
    int64_t v = read_number(s, b);
    if (s.store == s_start.store || s.store == s_finish.store) v = time_of_day(static_cast<int32_t>(v));
    s.store(u, lc + 1, v);
    LOGINFO(s.get_log, static_cast<int>(v));
    return v;
  };
  auto text = [&](const setting &s) -> std::string {
    uint8_t b[MODBUS_MAP_BUF_MAX] = {};
    if (map_get_holding(m, fernscan.modbus, id, s.item, b, 3, 0, 100000) < 0) {
      LOGINFO(s.get_error, obj.c_str());
      return s.stored_text(u);
    }
    std::string v;
    for (int k = 0; k < 31 && b[k]; ++k) v += static_cast<char>(b[k]);
    s.store_text(u, v.c_str());
    LOGINFO(s.get_log, v.c_str());
    return v;
  };
  r.add_u8("remote_auth", number(s_remote_auth) ? 1 : 0);
  int32_t client = static_cast<int32_t>(number(s_client));
  r.add_int("client", client);
  r.add_int("connection_timeout", model == M_7K ? (client == 2 ? 30 : 60) : (client == 2 ? 300 : 120));
  r.add_int("timeout plugin detection", static_cast<int32_t>(number(s_timeout)));
  r.add_string("language", language_code(static_cast<int>(number(s_language))));
  r.add_string("company", text(s_company));
  r.add_string("phone", text(s_phone));
  r.add_string("currency", text(s_currency));
  r.add_string("key", text(s_key));
  if (model == M_7K) r.add_int("max_inputcurrent", static_cast<int32_t>(number(s_max_input)));
  r.add_int("local_validation", static_cast<int32_t>(number(s_local_validation)));
  r.add_int("max_current", static_cast<int32_t>(number(s_max_current)));
  r.add_int("min_current", static_cast<int32_t>(number(s_min_current)));
  if (model == M_7L) {
    r.add_int("limited_current", static_cast<int32_t>(number(s_limited)));
    r.add_int("deferred_current", static_cast<int32_t>(number(s_deferred_current)));
  }
  r.add_u8("deferred_charging", number(s_deferred) ? 1 : 0);
  r.add_u8("pulsed_socket", number(s_pulsed) ? 1 : 0);
  r.add_u8("interoperability", number(s_interop) ? 1 : 0);
  r.add_u8("power_management", number(s_power_management) ? 1 : 0);
  if (model == M_7K) r.add_u8("disable_door", number(s_door) ? 1 : 0);
  r.add_int("end_session", static_cast<int32_t>(number(s_end_session)));
  if (model & M_7L_7K) {
    r.add_int("start_deferred_charge", static_cast<int32_t>(number(s_start)));
    r.add_int("end_deferred_charge", static_cast<int32_t>(number(s_finish)));
  }
  r.add_int("nominal_current", static_cast<int32_t>(number(s_nominal)));
  r.add_int("phase_ac", static_cast<int32_t>(number(s_phase)));
  c.reply(req, r);
  uci_chargingpoint_commit(u);
  return bus::STATUS_OK;
}

// ---- calls into other daemons ----

// Calls object.method with the fields of a JSON text; the reply's JSON text
// in *reply. 3 when the object cannot be looked up, else the invoke status.
int forward(const char *object, const char *lookup_error, const char *method, const std::string &json,
            std::string *reply) {
  if (!fernscan.ubus) return bus::STATUS_NOT_FOUND;
  uint32_t id = 0;
  if (fernscan.ubus->lookup_id(object, id) != bus::STATUS_OK) {
    // A unit may run without that daemon (a pay-by-card unit has no
    // backend link): nothing is wrong.
    LOGINFO("%s", lookup_error);
    return bus::STATUS_METHOD_NOT_FOUND;
  }
  bus::Blob msg;
  if (!json.empty() && !bus::from_json(json, msg)) {
    LOGERR("%s: request not forwarded", object);
    return bus::STATUS_INVALID_ARGUMENT;
  }
  return fernscan.ubus->invoke(
      id, method, msg,
      [reply](const bus::Blob &r) {
        if (reply) *reply = bus::to_json(r);
      },
      500);
}

void add_reply_table(bus::Blob &r, const char *name, const std::string &json) {
  bus::Blob t;
  if (!json.empty() && bus::from_json(json, t)) r.add_table(name, t);
}

// ---- the point object ----

int cp_set_configuration_cb(const std::string &sn, bus::Context &c, bus::Request &req, const bus::Blob &msg) {
  int i = cp_table_find_by_serial(sn.c_str());
  if (i < 0) {
    LOGINFO("wrong sn? %s", sn.c_str());
    c.reply(req, bus::Blob{});
    return bus::STATUS_OK;
  }
  ctx_t *u = cp_table_get_uci(i);
  const int b = cp_table_get_lc_count(i) == 2 ? 3 : 1;
  bool commit = false, failed = false;
  auto number = [&](const char *name) -> std::optional<int64_t> {
    auto a = field(msg, name);
    return a ? number_of(*a) : std::nullopt;
  };
  auto handle = [&](const setting &s, bool commits = false) {
    auto a = field(msg, s.field);
    if (!a) return;
    bool differs = s.text ? std::string(a->str().substr(0, 31)) != s.stored_text(u)
                          : (number_of(*a) && *number_of(*a) != s.stored(u, 1));
    if (commits && differs) commit = true;
    failed |= !apply(i, 0, s, *a, sn, 3, b, 0);
  };
  if (auto v = number("remote_auth")) {
    LOGINFO("remote_auth %d", static_cast<int>(*v));
    bool differs = (*v != 0) != (s_remote_auth.stored(u, 1) != 0);
    if (differs) commit = true;
    handle(s_remote_auth);
  }
  if (auto v = number("client")) {
    LOGINFO("client %d", static_cast<int>(*v));
    handle(s_client, true);
  }
  if (auto v = number("stop_transaction_on_ev_side_disconnect")) {
    LOGINFO("stop_transaction_on_ev_side_disconnect %d", static_cast<int>(*v));
    int64_t value = *v ? 1 : 0;
    if (value != s_end_session.stored(u, 1)) failed |= !put_number(i, 0, s_end_session, value, sn, 3, b, 0);
  }
  if (auto v = number("connection_timeout")) LOGINFO("connection_timeout %d, but fixed value", static_cast<int>(*v));
  if (auto v = number("single_logical_connector")) LOGINFO("single_logical_connector %d -> not used", static_cast<int>(*v));
  if (auto v = number("timeout_plugin_detection")) {
    if (*v != s_timeout.stored(u, 1)) {
      if (put_number(i, 0, s_timeout, *v, sn, 3, b, 0))
        LOGINFO("set timeout plugin detection %d", static_cast<int>(*v));
      else
        failed = true;
    }
  }
  for (const setting *s : {&s_max_input, &s_max_current, &s_min_current, &s_limited, &s_deferred_current, &s_deferred,
                           &s_pulsed, &s_interop, &s_power_management, &s_door, &s_end_session, &s_start, &s_finish})
    handle(*s);

  std::string ocpp, smartcharging, swupdate;
  for (const bus::Attr &a : msg) {
    if (a.type != bus::TABLE) continue;
    std::string name(a.name);
    LOGVERBOSE("table %s", name.c_str());
    bus::Blob t = a.blob();
    if (name == "rfid") {
      if (auto v = field(t, "local_validation")) {
        if (number_of(*v) && *number_of(*v) != s_local_validation.stored(u, 1)) commit = true;
        failed |= !apply(i, 0, s_local_validation, *v, sn, 3, b, 0);
      }
      if (auto v = field(t, "key")) failed |= !apply(i, 0, s_key, *v, sn, 3, b, 0);
    } else if (name == "hmi") {
      if (auto v = field(t, "language"); v && v->type == bus::STRING) {
        int index = language_index(std::string(v->str()).c_str());
        if (index != s_language.stored(u, 1)) {
          commit = true;
          failed |= !put_number(i, 0, s_language, index, sn, 3, b, 0);
        }
      }
      if (auto v = field(t, "company")) failed |= !apply(i, 0, s_company, *v, sn, 3, b, 0);
      if (auto v = field(t, "phone")) failed |= !apply(i, 0, s_phone, *v, sn, 3, b, 0);
      if (auto v = field(t, "currency")) failed |= !apply(i, 0, s_currency, *v, sn, 3, b, 0);
    } else if (name == "ocpp") {
      ocpp = bus::to_json(t);
    } else if (name == "smartcharging") {
      smartcharging = bus::to_json(t);
    } else if (name == "swupdate") {
      swupdate = bus::to_json(t);
    }
  }
  if (commit) uci_chargingpoint_commit(u);
  if (!ocpp.empty()) forward("talvend", "Failed to look up talvend object", "set_configuration", ocpp, nullptr);
  if (!smartcharging.empty()) {
    LOGINFO("smartcharging request: %s", smartcharging.c_str());
    forward("quelmard", "Failed to look up quelmard object", "set_configuration", smartcharging, nullptr);
  }
  if (!swupdate.empty()) {
    LOGINFO("renovad_request request: %s", swupdate.c_str());
    forward("renovad", "Failed to look up renovad object", "set_configuration", swupdate, nullptr);
  }
  c.reply(req, bus::Blob{});
  // Two-connector points take a moment to apply a committed change.
  if (commit && cp_table_get_lc_count(i) == 2) sleep(1);
  return failed ? bus::STATUS_UNKNOWN_ERROR : bus::STATUS_OK;
}

int cp_get_configuration_cb(const std::string &sn, bus::Context &c, bus::Request &req) {
  int i = cp_table_find_by_serial(sn.c_str());
  if (i < 0) {
    LOGINFO("wrong sn? %s", sn.c_str());
    c.reply(req, bus::Blob{});
    return bus::STATUS_OK;
  }
  ctx_t *u = cp_table_get_uci(i);
  unsigned model = model_of(sn.c_str());
  bus::Blob r;
  int32_t client = static_cast<int32_t>(s_client.stored(u, 1));
  r.add_u8("remote_auth", s_remote_auth.stored(u, 1) ? 1 : 0);
  r.add_int("client", client);
  r.add_u8("stop_transaction_on_ev_side_disconnect", s_end_session.stored(u, 1) ? 1 : 0);
  r.add_int("connection_timeout", model == M_7K ? (client == 2 ? 30 : 60) : (client == 2 ? 300 : 120));
  r.add_u8("single_logical_connector", 0);
  r.add_int("timeout_plugin_detection", static_cast<int32_t>(s_timeout.stored(u, 1)));
  if (model == M_7K) r.add_int("max_inputcurrent", static_cast<int32_t>(s_max_input.stored(u, 1)));
  r.add_int("max_current", static_cast<int32_t>(s_max_current.stored(u, 1)));
  r.add_int("min_current", static_cast<int32_t>(s_min_current.stored(u, 1)));
  if (model == M_7L) {
    r.add_int("limited_current", static_cast<int32_t>(s_limited.stored(u, 1)));
    r.add_int("deferred_current", static_cast<int32_t>(s_deferred_current.stored(u, 1)));
  }
  r.add_u8("deferred_charging", s_deferred.stored(u, 1) ? 1 : 0);
  r.add_u8("pulsed_socket", s_pulsed.stored(u, 1) ? 1 : 0);
  r.add_u8("interoperability", s_interop.stored(u, 1) ? 1 : 0);
  r.add_u8("power_management", s_power_management.stored(u, 1) ? 1 : 0);
  if (model == M_7K) r.add_u8("disable_door", s_door.stored(u, 1) ? 1 : 0);
  r.add_int("end_session", static_cast<int32_t>(s_end_session.stored(u, 1)));
  if (model & M_7L_7K) {
    r.add_int("start_deferred_charge", static_cast<int32_t>(s_start.stored(u, 1)));
    r.add_int("end_deferred_charge", static_cast<int32_t>(s_finish.stored(u, 1)));
  }
  size_t rfid = r.open_table("rfid");
  int32_t lv = static_cast<int32_t>(s_local_validation.stored(u, 1));
  LOGVERBOSE("local validation %d", lv);
  r.add_int("local_validation", lv);
  r.add_string("key", s_key.stored_text(u));
  r.close(rfid);
  size_t hmi = r.open_table("hmi");
  r.add_string("language", language_code(static_cast<int>(s_language.stored(u, 1))));
  r.add_string("company", s_company.stored_text(u));
  r.add_string("phone", s_phone.stored_text(u));
  r.add_string("currency", s_currency.stored_text(u));
  r.close(hmi);
  std::string reply;
  if (forward("quelmard", "Failed to look up quelmard object", "get_configuration", "", &reply) == 0)
    add_reply_table(r, "smartcharging", reply);
  reply.clear();
  if (forward("talvend", "Failed to look up talvend object", "get_configuration", "", &reply) == 0)
    add_reply_table(r, "ocpp", reply);
  reply.clear();
  if (forward("renovad", "Failed to look up renovad object", "get_configuration", "", &reply) == 0)
    add_reply_table(r, "swupdate", reply);
  c.reply(req, r);
  return bus::STATUS_OK;
}

int cp_get_status_cb(const std::string &sn, bus::Context &c, bus::Request &req) {
  int i = cp_table_find_by_serial(sn.c_str());
  bus::Blob r;
  if (i < 0) {
    LOGINFO("wrong sn? %s", sn.c_str());
    c.reply(req, r);
    return bus::STATUS_OK;
  }
  std::string ocpp;
  bool have_ocpp = false;
  if (s_remote_auth.stored(cp_table_get_uci(i), 1))
    have_ocpp = forward("talvend", "Failed to look up ocpp object", "get_status", "", &ocpp) == 0;
  auto *rt = cp_table_get_uci_rt(i);
  int lcs = cp_table_get_lc_count(i);
  LOGVERBOSE("index %d lcs %d", i, lcs);
  for (int lc = 0; lc < lcs && lc < 2; ++lc) {
    std::string name = cp_table_get_lc_name(i, lc);
    size_t dot = name.find('.');
    std::string word = dot == std::string::npos ? "unknown" : name.substr(dot + 1);
    size_t t = r.open_table(word);
    std::string state;
    fsm2str(uci_chargingpoint_rt_connector_fsm_get(rt, lc + 1), state);
    r.add_string("state", state);
    r.add_u8("plugged", uci_chargingpoint_rt_connector_plugged_get(rt, lc + 1) ? 1 : 0);
    int16_t pilot = uci_chargingpoint_rt_connector_mennekes_pilot_get(rt, lc + 1);
    if (pilot != -1) r.add_int("pilot", pilot);
    if (state == "charging") {
      int cid = uci_chargingpoint_rt_connector_connector_id_get(rt, lc + 1);
      std::string pc = "unknown";
      if (cid >= 1 && cid <= cp_table_get_pc_count(i, lc)) {
        std::string n = cp_table_get_pc_name(i, lc, cid - 1);
        size_t d = n.find('.');
        if (d != std::string::npos) pc = n.substr(d + 1);
      }
      r.add_string("connector", pc);
      r.add_int("energy", uci_chargingpoint_rt_connector_energy_get(rt, lc + 1));
      r.add_int("power", uci_chargingpoint_rt_connector_power_get(rt, lc + 1));
      const std::pair<const char *, float> currents[] = {{"c_r", uci_chargingpoint_rt_connector_c_r_get(rt, lc + 1)},
                                                         {"c_s", uci_chargingpoint_rt_connector_c_s_get(rt, lc + 1)},
                                                         {"c_t", uci_chargingpoint_rt_connector_c_t_get(rt, lc + 1)}};
      for (const auto &[n, v] : currents) {
        int32_t whole = static_cast<int32_t>(std::trunc(v));
        if (whole != -1) r.add_int(n, whole);
      }
    }
    r.close(t);
  }
  if (have_ocpp) add_reply_table(r, "ocpp", ocpp);
  c.reply(req, r);
  return bus::STATUS_OK;
}

int cp_set_status_cb(const std::string &sn, bus::Context &c, bus::Request &req, const bus::Blob &msg) {
  int i = cp_table_find_by_serial(sn.c_str());
  auto conn = field(msg, "connector"), state = field(msg, "state");
  if (i < 0 || !conn || !state || conn->type != bus::STRING || state->type != bus::STRING) {
    if (i < 0) LOGINFO("wrong sn? %s", sn.c_str());
    c.reply(req, bus::Blob{});
    return bus::STATUS_INVALID_ARGUMENT;
  }
  std::string word(conn->str()), st(state->str());
  int lc = is_right_connector(word.c_str()) ? 1 : 0;
  int code = str2fsm(st.c_str());
  if (code < 0) {
    LOGERR("%s set_status: unknown state %s", sn.c_str(), st.c_str());
    c.reply(req, bus::Blob{});
    return bus::STATUS_INVALID_ARGUMENT;
  }
  uint8_t b[MODBUS_MAP_BUF_MAX] = {static_cast<uint8_t>(code), 0};
  bool failed = map_set_misc(cp_table_get_map(i), fernscan.modbus, cp_table_get_modbus_id(i), lc, 1, b,
                             code == 15 ? 1 : 3, 1, 0) != 0;
  if (failed) LOGINFO("set fsm on %s error: modbus lc %d fsm %s -> %d", sn.c_str(), lc, st.c_str(), code);
  ctx_t *u = cp_table_get_uci(i);
  if (code == 14) uci_chargingpoint_connector_standby_set(u, lc + 1, true);
  if (code == 1) uci_chargingpoint_connector_standby_set(u, lc + 1, false);
  uci_chargingpoint_commit(u);
  c.reply(req, bus::Blob{});
  return failed ? bus::STATUS_UNKNOWN_ERROR : bus::STATUS_OK;
}

}  // namespace

const char *language_code(int index) {
  if (index < 0 || index > 7) return "unknown";
  return languages[index];
}

int language_index(const char *code) {
  for (int k = 0; k < 8; ++k)
    if (code && strcmp(code, languages[k]) == 0) return k;
  return 0;
}

bus::Method connector_set_configuration(const std::string &object) {
  std::vector<bus::Policy> policy = {
      {"remote_auth", bus::INT8},       {"client", bus::INT32},          {"connection_timeout", bus::INT32},
      {"language", bus::INT32},         {"company", bus::STRING},        {"phone", bus::STRING},
      {"currency", bus::STRING},        {"key", bus::STRING},            {"serialnumber", bus::STRING},
      {"max_inputcurrent", bus::INT32}, {"local_validation", bus::INT32}, {"max_current", bus::INT32},
      {"min_current", bus::INT32},      {"limited_current", bus::INT32}, {"deferred_current", bus::INT32},
      {"deferred_charging", bus::INT8}, {"pulsed_socket", bus::INT8},    {"interoperability", bus::INT8},
      {"power_management", bus::INT8},  {"disable_door", bus::INT8},     {"end_session", bus::INT32},
      {"unlock_connector_on_ev_side_disconnect", bus::INT8},             {"start_deferred_charge", bus::INT32},
      {"end_deferred_charge", bus::INT32}, {"nominal_current", bus::INT32}, {"phase_ac", bus::INT32}};
  return bus::Method{"set_configuration", policy,
                     [object](bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &msg) {
                       return set_configuration_cb(object, c, req, msg);
                     }};
}

bus::Method connector_get_configuration(const std::string &object) {
  return bus::Method{"get_configuration", {},
                     [object](bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &) {
                       return get_configuration_cb(object, c, req);
                     }};
}

std::vector<bus::Method> point_methods(const std::string &sn) {
  std::vector<bus::Policy> policy = {
      {"remote_auth", bus::INT8},           {"client", bus::INT32},
      {"stop_transaction_on_ev_side_disconnect", bus::INT8}, {"connection_timeout", bus::INT32},
      {"single_logical_connector", bus::INT8}, {"timeout_plugin_detection", bus::INT32},
      {"max_inputcurrent", bus::INT32},     {"max_current", bus::INT32},
      {"min_current", bus::INT32},          {"limited_current", bus::INT32},
      {"deferred_current", bus::INT32},     {"deferred_charging", bus::INT8},
      {"pulsed_socket", bus::INT8},         {"interoperability", bus::INT8},
      {"power_management", bus::INT8},      {"disable_door", bus::INT8},
      {"end_session", bus::INT32},          {"start_deferred_charge", bus::INT32},
      {"end_deferred_charge", bus::INT32}};
  return {
      bus::Method{"set_configuration", policy,
                  [sn](bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &msg) {
                    return cp_set_configuration_cb(sn, c, req, msg);
                  }},
      bus::Method{"get_configuration", {},
                  [sn](bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &) {
                    return cp_get_configuration_cb(sn, c, req);
                  }},
      bus::Method{"get_status", {},
                  [sn](bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &) {
                    return cp_get_status_cb(sn, c, req);
                  }},
      bus::Method{"set_status", {{"connector", bus::STRING}, {"state", bus::STRING}},
                  [sn](bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &msg) {
                    return cp_set_status_cb(sn, c, req, msg);
                  }},
  };
}

}  // namespace fernscan
