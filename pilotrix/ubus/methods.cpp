// The connector objects and their methods. Every method answers at once
// with status 0; an argument that is missing or of another type is ignored.
// Any bus client may call them (the bus has no access lists by user).
#include <array>
#include <optional>

#include "bus.h"
#include "connectors.h"
#include "journals.h"
#include "log.h"
#include "pilotrixfsm.h"
#include "pwm.h"
#include "relays.h"
#include "startup.h"
#include "states.h"
#include "ubus_pilotrix.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"
#include "korvanta.h"

namespace {
using namespace pilotrix;

bus::Object logical_obj, mennekes_obj, schuko_obj, combined_obj;

std::string lc() { return uci_pilotrix_internal_logical_connector_get(); }

std::string after_dot(const std::string &s, const char *none) {
  size_t dot = s.find('.');
  return dot == std::string::npos ? none : s.substr(dot + 1);
}


int empty_reply(bus::Context &ctx, bus::Request &req) {
  ctx.reply(req, bus::Blob{});
  return 0;
}

int get_logical_connector(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob b;
  b.add_string("logical_connector", after_dot(lc(), "mennekes"));
  ctx.reply(req, b);
  return 0;
}

int get_fsm(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob b;
  b.add_string("fsm", pilotrix_fsm_word());
  ctx.reply(req, b);
  return 0;
}

std::string object_name(bus::Request &req) {
  for (bus::Object *o : {&logical_obj, &mennekes_obj, &schuko_obj, &combined_obj})
    if (o->id != 0 && o->id == req.object) return o->name;
  return {};
}

int get_plugged(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  bool plugged = false;
  std::string connector;
  pilotrix_plugged_reply(object_name(req), plugged, connector);
  bus::Blob b;
  b.add_bool("plugged", plugged);
  if (!connector.empty()) b.add_string("connector", connector);
  ctx.reply(req, b);
  return 0;
}

int get_uid(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob b;
  b.add_string("uid", uci_pilotrix_rt_tag_tag_uid_get());
  ctx.reply(req, b);
  return 0;
}

const bus::Policy kUid[] = {{"uid", bus::STRING}};
int set_uid(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &msg) {
  auto a = bus::parse(msg, kUid);
  if (auto uid = bus_text(a[0], "uid")) {
    LOGINFO("uid %s", uid_tail(*uid).c_str());
    uci_pilotrix_rt_tag_tag_uid_set(uid->c_str());
  }
  return empty_reply(ctx, req);
}

int get_configuration(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob b;
  b.add_bool("remote_auth", uci_pilotrix_internal_remote_validation_get());
  b.add_int("client", uci_pilotrix_internal_client_type_get());
  b.add_int("connection_timeout", uci_pilotrix_internal_connection_timeout_get());
  b.add_bool("stop_transaction_on_ev_side_disconnect",
             uci_pilotrix_internal_stop_transaction_on_ev_side_disconnect_get() != 0);
  b.add_bool("single_logical_connector", uci_pilotrix_internal_single_logical_connector_get());
  b.add_bool("enable_deferred_charging", uci_pilotrix_internal_enabled_deferred_charging_get());
  b.add_bool("check_proximity_on_disconnect", uci_pilotrix_internal_check_proximity_on_disconnect_get());
  b.add_int("overcurrent_timeout", uci_pilotrix_internal_timeout_overcurrent_120percent_get());
  b.add_int("min_ac_current", uci_pilotrix_internal_min_current_get());
  ctx.reply(req, b);
  return 0;
}

const bus::Policy kConfiguration[] = {
    {"remote_auth", bus::BOOL},
    {"client", bus::INT32},
    {"connection_timeout", bus::INT32},
    {"stop_transaction_on_ev_side_disconnect", bus::BOOL},
    {"single_logical_connector", bus::BOOL},
    {"enable_deferred_charging", bus::BOOL},
    {"check_proximity_on_disconnect", bus::BOOL},
    {"overcurrent_timeout", bus::INT32},
    {"min_ac_current", bus::INT32},
};
int set_configuration(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &msg) {
  auto a = bus::parse(msg, kConfiguration);
  if (a[0]) {
    LOGINFO("remote_auth %d", a[0]->boolean());
    uci_pilotrix_internal_remote_validation_set(a[0]->boolean());
  }
  if (a[1]) {
    LOGINFO("client %d", a[1]->i32());
    uci_pilotrix_internal_client_type_set(a[1]->i32());
  }
  if (a[2]) {
    LOGINFO("connection timeout %d", a[2]->i32());
    uci_pilotrix_internal_connection_timeout_set(static_cast<uint16_t>(a[2]->i32()));
  }
  if (a[3]) {
    LOGINFO("stop_transaction_on_ev_side_disconnect %d", a[3]->boolean());
    uci_pilotrix_internal_stop_transaction_on_ev_side_disconnect_set(a[3]->boolean() ? 1 : 0);
  }
  if (a[4]) {
    bool on = a[4]->boolean();
    LOGINFO("single_logical_connector %d", on);
    if (on != uci_pilotrix_internal_single_logical_connector_get()) {
      uci_pilotrix_internal_single_logical_connector_set(on);
      if (on) {
        std::string host = uci_pilotrix_internal_serialnumber_get();
        discovery_other_logical_connector(ctx, host, lc(), uci_korvanta_factory_code_get(), false);
        ubus_pilotrix_fsm_register_event_handler(ctx, uci_pilotrix_rt_internal_other_lconn_get());
      } else {
        ubus_pilotrix_fsm_unregister_event_handler(ctx);
      }
    }
  }
  if (a[5]) {
    LOGINFO("enable_deferred_charging %d", a[5]->boolean());
    uci_pilotrix_internal_enabled_deferred_charging_set(a[5]->boolean());
  }
  if (a[6]) {
    LOGINFO("check_proximity_on_disconnect %d", a[6]->boolean());
    uci_pilotrix_internal_check_proximity_on_disconnect_set(a[6]->boolean());
  }
  if (a[7]) {
    LOGINFO("overcurrent timeout %d", a[7]->i32());
    uci_pilotrix_internal_timeout_overcurrent_120percent_set(static_cast<uint16_t>(a[7]->i32()));
  }
  if (a[8]) {
    LOGINFO("min_ac_current %d", a[8]->i32());
    uci_pilotrix_internal_min_current_set(a[8]->i32());
  }
  uci_pilotrix_commit();
  return empty_reply(ctx, req);
}

bool in_any(std::initializer_list<const hsm::State *> states) {
  for (const hsm::State *s : states)
    if (hsm::current(pilotrixfsm) == s) return true;
  return false;
}

const bus::Policy kFsm[] = {{"fsm", bus::STRING}};
int set_fsm(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &msg) {
  auto a = bus::parse(msg, kFsm);
  auto word = bus_text(a[0], "fsm");
  if (!word) return empty_reply(ctx, req);
  const std::string &w = *word;
  LOGINFO("fsm %s", w.c_str());
  if (w == "available") {
    if (in_any({&available}) && uci_pilotrix_rt_internal_reserved_get()) {
      uci_pilotrix_rt_internal_reserved_set(false);
      ubus_publish_fsm("available");
    }
    pilotrix_post(event_OPERATIVE);
  } else if (w == "auth plugin" || w == "auth plugout") {
    pilotrix_post(event_UID);
  } else if (w == "waiting plug") {
    session_cancel_timers();
    pilotrix_force_waiting_plug();
  } else if (w == "start_session") {
    // With remote validation only a start the backend link granted: a
    // requester's own authorization never charges before the backend
    // link's decision.
    if (uci_pilotrix_internal_remote_validation_get() && !pilotrix_take_start_grant())
      LOGINFO("start of a session the backend link has not granted: not taken");
    else if (!in_any({&charging, &suspended_ev, &suspended_evse}))
      pilotrix_post(event_REMOTE_START_AUTHORIZE);
  } else if (w == "cancel_plugin") {
    pilotrix_post(event_CANCEL_PLUGIN);
  } else if (w == "stop_session") {
    if (!in_any({&available})) pilotrix_post(event_REMOTE_STOP_AUTHORIZE);
  } else if (w == "standby") {
    pilotrix_post(event_STANDBY);
    uci_pilotrix_internal_standby_set(true);
    uci_pilotrix_commit();
  } else if (w == "suspendedevse") {
    // The backend link keeps the session without energy (its idTag was
    // refused): 0 A until the session ends.
    if (uci_pilotrix_session_session_get() && !uci_pilotrix_session_suspended_get()) {
      LOGINFO("session suspended by the backend link");
      uci_pilotrix_session_suspended_set(true);
      uci_pilotrix_commit();
      pilotrix_apply_smart_current(0);
    }
  } else if (w == "reserved") {
    if (in_any({&available})) {
      uci_pilotrix_rt_internal_reserved_set(true);
      ubus_publish_fsm("reserved");
    }
  }
  return empty_reply(ctx, req);
}

const bus::Policy kCredit[] = {{"credit", bus::INT32}};
int set_credit(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &msg) {
  auto a = bus::parse(msg, kCredit);
  if (a[0]) {
    LOGINFO("credit %d", a[0]->i32());
    uci_pilotrix_rt_session_credit_set(static_cast<float>(a[0]->i32()));
  }
  return empty_reply(ctx, req);
}

const bus::Policy kLeds[] = {{"r", bus::BOOL}, {"g", bus::BOOL}, {"b", bus::BOOL}};
int set_leds(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &msg) {
  auto a = bus::parse(msg, kLeds);
  const char *names[] = {"r %d", "g %d", "b %d"};
  for (size_t i = 0; i < 3; i++)
    if (a[i]) LOGINFO(names[i], a[i]->boolean());
  return empty_reply(ctx, req);
}

const bus::Policy kLock[] = {{"lockm3", bus::BOOL}};
int set_lock_m3(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &msg) {
  auto a = bus::parse(msg, kLock);
  if (a[0]) {
    LOGINFO("lockm3 %d", a[0]->boolean());
    if (a[0]->boolean())
      connector_lock(350);
    else
      connector_unlock(350);
  }
  return empty_reply(ctx, req);
}

int set_contactor(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &msg) {
  auto a = bus::parse(msg, kLock);
  if (a[0]) {
    LOGINFO("contactor %d", a[0]->boolean());
    if (a[0]->boolean()) {
      pwm_acrelay_set(50000, 50000);
      relay_close(uci_pilotrix_relays_accontactor_get(), RELAY_ACCONTACTOR, 2500);
    } else {
      relay_open(uci_pilotrix_relays_accontactor_get(), RELAY_ACCONTACTOR, 15000);
    }
  }
  return empty_reply(ctx, req);
}

const bus::Policy kContactor[] = {{"contactor", bus::BOOL}};
int set_contactor_schuko(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &msg) {
  auto a = bus::parse(msg, kContactor);
  if (a[0]) {
    LOGINFO("contactor %d", a[0]->boolean());
    if (a[0]->boolean())
      relay_close(uci_pilotrix_relays_accontactor_schuko_get(), RELAY_ACCONTACTOR_SCHUKO, 2500);
    else
      relay_open(uci_pilotrix_relays_accontactor_schuko_get(), RELAY_ACCONTACTOR_SCHUKO, 15000);
  }
  return empty_reply(ctx, req);
}

bus::Method m(const char *name, bus::Handler h, std::vector<bus::Policy> p = {}) { return {name, std::move(p), std::move(h)}; }
std::vector<bus::Policy> pol(std::span<const bus::Policy> p) { return {p.begin(), p.end()}; }

void subscribed(bus::Context &, bus::Object &o) { LOGINFO("Subscribers active: %d", o.has_subscribers ? 1 : 0); }

}  // namespace

const char *pilotrix_fsm_word() {
  const hsm::State *s = hsm::current(pilotrixfsm);
  if (s == &available) return uci_pilotrix_rt_internal_reserved_get() ? "reserved" : "available";
  if (s == &charging) return "charging";
  if (s == &charging_standby || s == &suspended_evse) return "suspendedevse";
  if (s == &suspended_ev) return "suspendedev";
  if (s == &warning) return "faulted";
  if (s == &standby) return "standby";
  if (s == &waiting_plug) return "waiting plug";
  if (s == &waiting_unplug) return "waiting unplug";
  return "unknown";
}

void pilotrix_plugged_reply(const std::string &object_name, bool &plugged, std::string &connector) {
  int p = uci_pilotrix_rt_session_plugged_get();
  const connector_names &n = connectors();
  plugged = false;
  connector.clear();
  if (!n.multiple || object_name.find(lc()) != std::string::npos) {
    plugged = p != 0;
    if (plugged) connector = after_dot(lc(), lc().c_str());
    return;
  }
  const std::pair<const std::string *, int> cases[] = {{&n.schuko, 2}, {&n.mennekes, 1}, {&n.scame, 3}};
  for (const auto &[name, index] : cases) {
    if (object_name.find(*name) == std::string::npos) continue;
    plugged = p == index;
    if (p != 0) connector = after_dot(*name, name->c_str());
    return;
  }
}

int ubus_pilotrix_add_objects(bus::Context &ctx, const std::string &logical) {
  auto logical_methods = [] {
    return std::vector<bus::Method>{m("set_configuration", set_configuration, pol(kConfiguration)),
                                    m("get_configuration", get_configuration),
                                    m("get_fsm", get_fsm),
                                    m("get_plugged", get_plugged),
                                    m("set_fsm", set_fsm, pol(kFsm)),
                                    m("get_uid", get_uid),
                                    m("set_uid", set_uid, pol(kUid))};
  };
  auto physical_methods = [] {
    return std::vector<bus::Method>{m("get_fsm", get_fsm),
                                    m("get_logical_connector", get_logical_connector),
                                    m("get_plugged", get_plugged),
                                    m("set_credit", set_credit, pol(kCredit)),
                                    m("set_leds", set_leds, pol(kLeds)),
                                    m("set_lock_m3", set_lock_m3, pol(kLock)),
                                    m("set_contactor", set_contactor, pol(kLock)),
                                    m("set_contactor_schuko", set_contactor_schuko, pol(kContactor))};
  };
  auto cut = [](const std::string &s) { return s.substr(0, 63); };
  const connector_names &n = connectors();
  if (n.multiple) {
    logical_obj.name = cut(logical);
    logical_obj.type = "logicalconn_object";
    logical_obj.methods = logical_methods();
    logical_obj.on_subscribe = subscribed;
    ctx.add_object(logical_obj);
    for (auto [obj, name] : {std::pair{&mennekes_obj, n.mennekes}, std::pair{&schuko_obj, n.schuko}}) {
      obj->name = cut(name);
      obj->type = "physicalconn_object";
      obj->methods = physical_methods();
      obj->on_subscribe = subscribed;
      ctx.add_object(*obj);
    }
    return 0;
  }
  combined_obj.name = cut(logical);
  combined_obj.type = "logicalphysicalconn_object";
  std::vector<bus::Method> all{m("get_logical_connector", get_logical_connector)};
  for (auto &x : logical_methods()) all.push_back(x);
  for (auto &x : physical_methods())
    if (x.name != "get_fsm" && x.name != "get_logical_connector" && x.name != "get_plugged") all.push_back(x);
  combined_obj.methods = all;
  combined_obj.on_subscribe = subscribed;
  ctx.add_object(combined_obj);
  return 0;
}
