// The point object, named by the host name: status and configuration of the
// whole charging point, configuration routed to the other daemons, and the
// connector state set from outside.
#include <cstdio>
#include <type_traits>

#include "daemon.h"
#include "hwutil.h"
#include "log.h"
#include "model.h"
#include "root.h"
#include "serialnumber.h"
#include "uci_plinthd.h"

namespace plinthd {

namespace {

// How a routed table is patched with the registry's own values.
enum class PatchKind { none, remote_auth, ocpp };

// One row ties a table name in the request to the object that receives it. The rfid and ev rows
// have a null object because route_tables picks their targets itself; their place in the list
// still fixes when they are handled.
struct Route {
  const char *key;          // name of the table in the request
  const char *object;       // the daemon's object
  int timeout_ms;
  PatchKind patch;
  const char *log_word;     // "<word> request: %s" ("1 "/"2 " before and after a patch)
  int log_level;
  const char *missing_log;
};

// The tables set_configuration forwards, in the order it forwards them (rfid
// and ev are handled apart: a package and several objects).
constexpr Route kRoutes[] = {
    {"rfid", nullptr, 0, PatchKind::none, nullptr, 0, nullptr},
    {"hmi", "hmi", 250, PatchKind::remote_auth, "hmi", LOG_LEVEL_VERBOSE, "Failed to look up hmi object"},
    {"ocpp", "talvend", 3000, PatchKind::ocpp, "ocpp", LOG_LEVEL_INFO, "Failed to look up talvend object"},
    {"smartcharging", "quelmard", 250, PatchKind::none, "smartcharging", LOG_LEVEL_INFO,
     "Failed to look up quelmard object"},
    {"glowpaneld", "glowpaneld", 250, PatchKind::none, "glowpaneld", LOG_LEVEL_INFO,
     "Failed to look up glowpaneld object"},
    {"feedwatch", "feedwatchd", 1000, PatchKind::none, "feedwatchd", LOG_LEVEL_INFO,
     "Failed to look up feedwatchd object"},
    {"regfeed", "regfeed", 250, PatchKind::remote_auth, "regfeed", LOG_LEVEL_INFO,
     "Failed to look up regfeed object"},
    {"swupdate", "renovad", 250, PatchKind::none, "renovad_request", LOG_LEVEL_INFO,
     "Failed to look up renovad object"},
    {"ev", nullptr, 250, PatchKind::none, "ev_request", LOG_LEVEL_INFO, "Failed to look up %s object"},
};

// A reply of another daemon relayed as a nested table.
struct Relay {
  // The key is the name in our reply and the object is the name on the bus, and they may differ:
  // "powermeter" is answered by wattlind, for example.
  const char *key;
  const char *object;
  const char *method;
  int timeout_ms;
  const char *missing_log;
  int missing_level;
};

// The nested tables of get_status after the connector tables; "ocpp" is
// asked first and only with remote validation on.
constexpr Relay kStatusRelays[] = {
    {"modulrack", "modulrack", "get_status", 250, "Failed to look up modulrack object", LOG_LEVEL_INFO},
    {"powermeter", "wattlind", "get_status", 1000, "Failed to look up wattlind object", LOG_LEVEL_INFO},
    {"feedwatch", "feedwatchd", "get_status", 1000, "Failed to look up feedwatchd object", LOG_LEVEL_INFO},
    {"regfeed", "regfeed", "get_status", 250, "Failed to look up regfeed object", LOG_LEVEL_INFO},
    {"swupdate", "renovad", "get_status", 250, "Failed to look up renovad object", LOG_LEVEL_INFO},
    {"ocpp", "talvend", "get_status", 3000, "Failed to look up ocpp object", LOG_LEVEL_INFO},
    {"quelmard", "quelmard", "get_status", 250, "Failed to look up quelmard object", LOG_LEVEL_INFO},
    {"geolocation", "placefixd", "info", 250, "Failed to look up placefixd object", LOG_LEVEL_WARN},
};

// Asked one after the other by get_configuration, each with its own time-out, so slow daemons add
// up in the time the caller waits. A daemon that gives no answer has no table in the reply.
constexpr Relay kConfigRelays[] = {
    {"hmi", "hmi", "get_configuration", 250, "Failed to look up hmi object", LOG_LEVEL_INFO},
    {"smartcharging", "quelmard", "get_configuration", 250, "Failed to look up quelmard object", LOG_LEVEL_INFO},
    {"feedwatch", "feedwatchd", "get_configuration", 1000, "Failed to look up feedwatchd object", LOG_LEVEL_INFO},
    {"regfeed", "regfeed", "get_configuration", 250, "Failed to look up regfeed object", LOG_LEVEL_INFO},
    {"swupdate", "renovad", "get_configuration", 250, "Failed to look up renovad object", LOG_LEVEL_INFO},
    {"ocpp", "talvend", "get_configuration", 3000, "Failed to look up talvend object", LOG_LEVEL_INFO},
    {"glowpaneld", "glowpaneld", "get_configuration", 250, "Failed to look up glowpaneld object", LOG_LEVEL_INFO},
};

constexpr int kEvGetTimeoutMs = 3000;

// Set by plinthd_object before the object is registered. The callbacks use it to build connector
// object names and to work out the number of phases.
std::string g_host;

// The nine options of the object, in the order of its policy and replies.
struct PointConfig {
  ConnectorConfig c;
  bool ze_ready = false;
};

// Starting point of both set_configuration and get_configuration. A set request is laid over these
// values, so options it leaves out keep what is stored.
PointConfig stored_point_config() {
  PointConfig p;
  p.c = stored_connector_config();
  p.ze_ready = uci_plinthd_internal_ze_ready_get();
  return p;
}

// Splits the comma-separated list and drops empty parts. "a,,b" gives "a" at 0, then an empty part
// at 2 that is skipped, then "b" at 3, where no further comma is found and the loop ends. An empty
// list gives an empty vector.
std::vector<std::string> ev_object_names() {
  std::string names;
  get_ev_connector_names(names);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < names.size()) {
    size_t comma = names.find(',', at);
    std::string n = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!n.empty()) out.push_back(n);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// Sends one table to one object. Masked strings are dropped first: a tool that reads the
// configuration and sends it back returns the mask in place of a password, and forwarding that
// would overwrite the real one. The log gets a separately masked copy, while the request keeps its
// real secrets.
void forward(const Route &r, const std::string &object, const bus::Blob &table, const PointConfig &p) {
  bus::Blob req = without_masked(table);
  if (r.patch == PatchKind::none) {
    LOG_AT(r.log_level, "%s request: %s", r.log_word, loggable(req).c_str());
  } else {
    LOG_AT(r.log_level, "1 %s request: %s", r.log_word, loggable(req).c_str());
    // The registry's values win over whatever the table says for these fields, so the daemons hold
    // the same options as the registry. p must therefore already contain the values of the current
    // request, not just the stored ones.
    if (r.patch == PatchKind::remote_auth)
      req = patched(req, {{"remote_auth", bus::BOOL, p.c.remote_auth}});
    else
      req = patched(req, {{"stop_transaction_on_ev_side_disconnect", bus::BOOL,
                           p.c.stop_transaction_on_ev_side_disconnect},
                          {"client", bus::INT32, p.c.client},
                          {"connection_timeout", bus::INT32, p.c.connection_timeout}});
    LOG_AT(r.log_level, "2 %s request: %s", r.log_word, loggable(req).c_str());
  }
  call(object, "set_configuration", req, r.timeout_ms, nullptr, r.missing_log);
}

// Marks the options that really got a new value in this request. These are the ones other daemons
// hold a copy of, and route_tables uses the marks to decide whether a daemon without a table of
// its own must still be told.
struct Changes {
  bool remote_auth = false, client = false, stop_transaction = false, connection_timeout = false;
};

// Routes the kept tables in the order of kRoutes; a missing hmi, ocpp or
// regfeed table still carries a changed option of the registry.
void route_tables(const bus::Blob &msg, const PointConfig &p, const Changes &ch) {
  for (const Route &r : kRoutes) {
    // The whole message is searched for each route, so the order of tables in the request does not
    // matter. When a name occurs twice, the last table is the one used.
    std::optional<bus::Blob> table;
    for (const bus::Attr &a : msg)
      if (a.type == bus::TABLE && a.name == r.key) table = a.blob();
    std::string key = r.key;
    if (key == "rfid") {
      // The card reader is configured through its package and not over the bus, so this table goes
      // past forward and its masking; uci_rfid_set_configuration skips a masked password itself.
      if (table) uci_rfid_set_configuration(*table);
    } else if (key == "ev") {
      // Each vehicle object gets the same table. The object name fills the %s in this route's log
      // text.
      if (table)
        for (const std::string &ev : ev_object_names()) forward(r, ev, *table, p);
    } else if (table) {
      forward(r, r.object, *table, p);
    } else if (key == "hmi" && ch.remote_auth) {
      LOGINFO("no hmi settings - set anyway remote auth %d", p.c.remote_auth);
      bus::Blob b;
      b.add_bool("remote_auth", p.c.remote_auth);
      call("hmi", "set_configuration", b, 250, nullptr, r.missing_log);
    } else if (key == "ocpp" && (ch.stop_transaction || ch.client || ch.connection_timeout)) {
      // All three options are sent even if just one changed, the same set that forward patches
      // into a table that is present.
      LOGINFO("no ocpp settings - set anyway stop trans on ev side disconn %d",
              p.c.stop_transaction_on_ev_side_disconnect);
      bus::Blob b;
      b.add_bool("stop_transaction_on_ev_side_disconnect", p.c.stop_transaction_on_ev_side_disconnect);
      b.add_int("client", p.c.client);
      b.add_int("connection_timeout", p.c.connection_timeout);
      call("talvend", "set_configuration", b, 3000, nullptr, r.missing_log);
    } else if (key == "regfeed" && ch.remote_auth) {
      bus::Blob b;
      b.add_bool("remote_auth", p.c.remote_auth);
      call("regfeed", "set_configuration", b, 3000, nullptr, "Failed to look up regfeed object");
    }
  }
}

// Raises min_ac_current for a vehicle-side ready unit: 8 A on a single-phase
// unit, 13 A on any other (7H and 7J count as three-phase: no factory code
// is loaded here).
int32_t ze_ready_min_ac(int32_t min_ac, const std::string &host) {
  // The value is only ever raised. With 10 A asked for, a single-phase unit keeps 10 because it is
  // above 8, while any other unit gets 13; with 6 A they get 8 and 13.
  int floor = serialnumber2phases(host.c_str()) == 1 ? 8 : 13;
  return min_ac < floor ? floor : min_ac;
}

// Hands each option to its setter without committing; the caller follows with uci_plinthd_commit.
// A new option of PointConfig has to be added here as well as in stored_point_config and
// add_point_config, or it is lost between requests.
void store_point_config(const PointConfig &p) {
  uci_plinthd_internal_remote_validation_set(p.c.remote_auth);
  uci_plinthd_internal_client_type_set(p.c.client);
  uci_plinthd_internal_stop_transaction_on_ev_side_disconnect_set(p.c.stop_transaction_on_ev_side_disconnect ? 1 : 0);
  uci_plinthd_internal_connection_timeout_set(p.c.connection_timeout);
  uci_plinthd_internal_single_logical_connector_set(p.c.single_logical_connector);
  uci_plinthd_internal_check_proximity_on_disconnect_set(p.c.check_proximity_on_disconnect);
  uci_plinthd_internal_ze_ready_set(p.ze_ready);
  uci_plinthd_internal_min_ac_current_set(p.c.min_ac_current);
  uci_plinthd_internal_overcurrent_timeout_set(p.c.overcurrent_timeout);
}

// A request field, when present, becomes the value (logged). True when it
// differs from the stored one.
template <class T>
bool take(const std::optional<bus::Attr> &field, T &value, const char *log) {
  // An absent field leaves the value alone and counts as unchanged. A field equal to the stored
  // value is logged too, but returns false, so repeating a request does not trigger the extra
  // calls in route_tables.
  if (!field) return false;
  T v;
  if constexpr (std::is_same_v<T, bool>)
    v = field->boolean();
  else
    v = field->i32();
  // Both kinds of value are logged as int, so the text passed in must hold exactly one %d; a bool
  // shows as 0 or 1.
  LOGINFO(log, static_cast<int>(v));
  bool changed = v != value;
  value = v;
  return changed;
}

// The order fixes the indexes f[0] to f[8] in the callback below, so a new option belongs at the
// end. The same list is published as the method's signature.
constexpr bus::Policy kSetConfigurationPolicy[] = {
    {"remote_auth", bus::BOOL},
    {"client", bus::INT32},
    {"stop_transaction_on_ev_side_disconnect", bus::BOOL},
    {"connection_timeout", bus::INT32},
    {"single_logical_connector", bus::BOOL},
    {"check_proximity_on_disconnect", bus::BOOL},
    {"ze_ready", bus::BOOL},
    {"min_ac_current", bus::INT32},
    {"overcurrent_timeout", bus::INT32},
};

// The order of work is: merge the request into the stored options, tell the connectors and
// quelmard, store and commit, then forward the nested tables. The merge must come first because
// every later step, including the patches in forwarded tables, reads the merged values from p.
int ubus_set_configuration_cb(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &msg) {
  PointConfig p = stored_point_config();
  LOGINFO("connection_timeout %d", p.c.connection_timeout);
  auto f = bus::parse(msg, kSetConfigurationPolicy);
  Changes ch;
  ch.remote_auth = take(f[0], p.c.remote_auth, "remote_auth %d");
  ch.client = take(f[1], p.c.client, "client %d");
  ch.stop_transaction =
      take(f[2], p.c.stop_transaction_on_ev_side_disconnect, "stop_transaction_on_ev_side_disconnect %d");
  ch.connection_timeout = take(f[3], p.c.connection_timeout, "connection_timeout %d");
  take(f[4], p.c.single_logical_connector, "single_logical_connector %d");
  take(f[5], p.c.check_proximity_on_disconnect, "check_proximity_on_disconnect %d");
  take(f[7], p.c.min_ac_current, "min_ac_current %d");
  take(f[6], p.ze_ready, "ze_ready %d");
  take(f[8], p.c.overcurrent_timeout, "overcurrent_timeout %d");
  // Acts only when this request itself carries ze_ready as true. It runs after the other fields
  // are taken, so it overrides them: a request with ze_ready true, check_proximity_on_disconnect
  // true and min_ac_current 6 on a single-phase unit ends with false and 8.
  if (f[6] && p.ze_ready) {
    p.c.check_proximity_on_disconnect = false;
    p.c.min_ac_current = ze_ready_min_ac(p.c.min_ac_current, g_host);
  }

  // Each logical connector is an object of its own, named host, dot, connector name. The options
  // go out in full on every request, changed or not. The status is not looked at, so a connector
  // that cannot be reached does not keep the rest from being told.
  for (const LogicalConnector &lc : g_cp.lcs) {
    std::string object = g_host + "." + lc.name;
    LOGINFO("set_conf invoke %s", object.c_str());
    ubus_logicalconnector_set_configuration_invoke(kConnectorTimeoutMs, object, p.c);
  }
  // quelmard takes the minimum current under its own name inside a nested table, so 13 A goes out
  // as {"plant":{"min_ac":13}}. This is sent on every request, apart from any smartcharging table
  // routed later.
  bus::Blob plant;
  size_t t = plant.open_table("plant");
  plant.add_int("min_ac", p.c.min_ac_current);
  plant.close(t);
  call("quelmard", "set_configuration", plant, 250, nullptr, "Failed to look up quelmard object");

  store_point_config(p);
  // An acknowledged change must survive a reboot.
  uci_plinthd_commit();

  // Only the table names go to this log. The contents are logged by forward, after masking.
  for (const bus::Attr &a : msg)
    if (a.type == bus::TABLE) LOGVERBOSE("table %.*s", static_cast<int>(a.name.size()), a.name.data());
  route_tables(msg, p, ch);

  // The empty answer goes out after all the forwarding, so the caller's own time-out has to cover
  // the calls made above.
  c.reply(req, bus::Blob());
  return bus::STATUS_OK;
}

void add_point_config(bus::Blob &b, const PointConfig &p) {
  b.add_bool("remote_auth", p.c.remote_auth);
  b.add_int("client", p.c.client);
  b.add_bool("stop_transaction_on_ev_side_disconnect", p.c.stop_transaction_on_ev_side_disconnect);
  b.add_int("connection_timeout", p.c.connection_timeout);
  b.add_bool("single_logical_connector", p.c.single_logical_connector);
  b.add_bool("check_proximity_on_disconnect", p.c.check_proximity_on_disconnect);
  b.add_bool("ze_ready", p.ze_ready);
  b.add_int("min_ac_current", p.c.min_ac_current);
  b.add_int("overcurrent_timeout", p.c.overcurrent_timeout);
}

// The status is dropped because the Reply already tells: it is empty when the object is missing,
// the call fails or no data came. Callers then leave the key out.
Reply relay(const Relay &r) {
  Reply got;
  call(r.object, r.method, bus::Blob(), r.timeout_ms, &got, r.missing_log, r.missing_level);
  return got;
}

int ubus_get_configuration_cb(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob b;
  add_point_config(b, stored_point_config());
  uci_rfid_get_configuration(b);
  // Passwords are masked before another daemon's answer is passed on. The mask coming back in a
  // later set_configuration is what forward removes.
  for (const Relay &r : kConfigRelays)
    if (Reply got = relay(r)) b.add_table(r.key, with_passwords_masked(*got));
  std::vector<std::string> evs = ev_object_names();
  std::string list;
  for (const std::string &e : evs) list += (list.empty() ? "" : ",") + e;
  LOGINFO("evs %s", list.c_str());
  size_t t = b.open_table("ev");
  // One vehicle object speaks for all, since set_configuration gives them all the same table.
  // Objects are tried in order until one returns OK: with "a" missing and "b" answering, "b" fills
  // the table. If none does, "ev" stays in the reply as an empty table.
  for (const std::string &e : evs) {
    Reply got;
    if (call(e, "get_configuration", bus::Blob(), kEvGetTimeoutMs, &got, "Failed to look up %s object") !=
        bus::STATUS_OK)
      continue;
    if (got) {
      bus::Blob masked = with_passwords_masked(*got);
      // The attributes are added straight into the open "ev" table, without a level for the
      // object's name, so the shape matches the table that set_configuration takes.
      for (const bus::Attr &a : masked) b.add(a);
    }
    break;
  }
  b.close(t);
  c.reply(req, b);
  return bus::STATUS_OK;
}

// Builds one table named after the connector, from the runtime package. Measured values appear
// only while the state is "charging". Elsewhere -1 marks a value as not known, and such a value is
// left out so that a reader does not take it for a measurement.
void add_connector_status(bus::Blob &b, const LogicalConnector &lc) {
  int i = lc.uci_index;
  std::string fsm = uci_plinthd_rt_connector_fsm_get(i);
  bool charging = fsm == "charging";
  bool plugged = uci_plinthd_rt_connector_plugged_get(i);
  std::string connector = uci_plinthd_rt_connector_connector_get(i);
  size_t t = b.open_table(lc.name);
  b.add_string("state", fsm);
  b.add_bool("plugged", plugged);
  // An empty or "unknown" connector type is hidden while merely plugged in. During charging the
  // field is always given, so with state "charging" and type "unknown" the reply does say
  // "unknown".
  if ((plugged && !connector.empty() && connector != "unknown") || charging) b.add_string("connector", connector);
  int16_t pilot = uci_plinthd_rt_connector_mennekes_pilot_get(i);
  if (pilot != -1) b.add_int("pilot", pilot);
  if (charging) {
    b.add_int("energy", uci_plinthd_rt_connector_energy_get(i));
    b.add_int("power", uci_plinthd_rt_connector_power_get(i));
    int16_t soc = uci_plinthd_rt_connector_soc_get(i);
    if (soc != -1) b.add_double("soc", soc);
    float dc = uci_plinthd_rt_connector_c_dc_get(i);
    // A known DC current replaces the three phase currents, so c_dc never appears together with
    // c_r, c_s or c_t. The record starts with -1 on the models picked by dc_unknown_model, which
    // is how their phase currents come to be shown.
    if (dc != -1.0f) {
      b.add_double("c_dc", dc);
    } else {
      float r = uci_plinthd_rt_connector_c_r_get(i), s = uci_plinthd_rt_connector_c_s_get(i),
            tt = uci_plinthd_rt_connector_c_t_get(i);
      if (r != -1.0f) b.add_double("c_r", r);
      if (s != -1.0f) b.add_double("c_s", s);
      if (tt != -1.0f) b.add_double("c_t", tt);
    }
    int32_t limit = uci_plinthd_rt_connector_energy_limit_get(i);
    // A limit of 999999 or more is left out of the reply; 999998 is still shown.
    if (limit < 999999) b.add_int("energy_limit", limit);
    int32_t oc = uci_plinthd_rt_connector_offered_current_get(i);
    if (oc >= 0) b.add_int("offered_current", oc);
    int32_t op = uci_plinthd_rt_connector_offered_power_get(i);
    if (op >= 0) b.add_int("offered_power", op);
  }
  b.close(t);
}

int ubus_get_status_cb(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &) {
  Reply ocpp;
  // With remote validation off talvend is not asked at all, and the reply has no "ocpp" table.
  // With it on, its answer is fetched here and kept for the second loop.
  if (uci_plinthd_internal_remote_validation_get()) {
    for (const Relay &r : kStatusRelays)
      if (std::string(r.key) == "ocpp") ocpp = relay(r);
    if (!ocpp) LOGWARN("no response from ocpp");
  }
  bus::Blob b;
  for (const LogicalConnector &lc : g_cp.lcs) {
    // A negative index has no runtime record to read, so this connector is skipped and the others
    // are still reported.
    if (lc.uci_index < 0) {
      LOGINFO("wrong uci index %d", lc.uci_index);
      continue;
    }
    add_connector_status(b, lc);
  }
  for (const Relay &r : kStatusRelays) {
    // The answer kept from above is placed at this point of the list, so talvend is not called a
    // second time. A missing answer leaves the key out.
    if (std::string(r.key) == "ocpp") {
      if (ocpp) b.add_table(r.key, *ocpp);
      continue;
    }
    if (Reply got = relay(r)) b.add_table(r.key, *got);
  }
  c.reply(req, b);
  return bus::STATUS_OK;
}

int ubus_set_status_cb(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"connector", bus::STRING}, {"state", bus::STRING}};
  auto f = bus::parse(msg, policy);
  std::string connector = f[0] ? std::string(f[0]->str()) : "";
  std::string state = f[1] ? std::string(f[1]->str()) : "";
  LOGINFO("connector %s", connector.c_str());
  // stdout may be buffered when it is not a terminal, so the flush makes the line appear at once.
  std::printf("state %s\n", state.c_str());
  std::fflush(stdout);
  // The caller has its answer before the connector is told.
  c.defer(req);
  // The request is deferred, answered and completed before the blocking call below. A connector
  // that needs time, or that calls back to this object, then does not hold up the caller. The
  // caller's OK means that the request was received, not that the state was reached.
  c.reply(req, bus::Blob());
  c.complete(req, bus::STATUS_OK);
  // Both fields are needed. The object name is built as in set_configuration: host "h" and
  // connector "c1" give "h.c1".
  if (f[0] && f[1]) ubus_set_fsm_invoke(kConnectorTimeoutMs, g_host + "." + connector, state);
  return bus::STATUS_OK;
}

std::vector<bus::Policy> set_configuration_signature() {
  return {std::begin(kSetConfigurationPolicy), std::end(kSetConfigurationPolicy)};
}

}  // namespace

bus::Object &plinthd_object(const std::string &host) {
  // A single static object, so the reference stays valid for the life of the process. The method
  // table is built on the first call; a later call only changes the name, here and in g_host.
  static bus::Object obj{
      .name = "",
      .type = "plinthd_object",
      .methods = {{"set_configuration", set_configuration_signature(), ubus_set_configuration_cb},
                  {"get_configuration", {}, ubus_get_configuration_cb},
                  {"get_status", {}, ubus_get_status_cb},
                  {"set_status", {{"connector", bus::STRING}, {"state", bus::STRING}}, ubus_set_status_cb}},
      .on_subscribe = [](bus::Context &, bus::Object &o) {
        LOGINFO("Subscribers active: %d\n", o.has_subscribers);
      }};
  // The object's name and the prefix of the connector names must stay equal, so both are set
  // together from the same host.
  g_host = host;
  obj.name = host;
  return obj;
}

// Returns what add_object returns. The object is named before it is added, since the name is what
// callers look up.
int plinthd_ubus_add_object(bus::Context &ctx, const std::string &host) {
  return ctx.add_object(plinthd_object(host));
}

}  // namespace plinthd
