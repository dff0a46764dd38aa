#include "log.h"
#include "modbusmap.h"
#include "ubus_regfeed.h"

namespace regfeed {

bus::Context &ubus() {
  static bus::Context ctx;
  return ctx;
}

namespace {

// Looks up an object; logs `missing` (with the name when it has "%s").
bool find(const std::string &name, uint32_t &id, const char *missing) {
  if (ubus().lookup_id(name, id) == bus::STATUS_OK) return true;
  LOGERR(missing, name.c_str());
  return false;
}

std::string string_field(const bus::Blob &b, const char *name) {
  auto a = b.find(name);
  return a && a->type == bus::STRING ? std::string(a->str()) : std::string();
}

}  // namespace

int ubus_get_logical_connector(const std::string &object, std::string &logical) {
  uint32_t id;
  if (!find(object, id, "Failed to look up chargingpoint object")) return bus::STATUS_METHOD_NOT_FOUND;
  logical.clear();
  return ubus().invoke(id, "get_logical_connector", {}, [&](const bus::Blob &r) {
    logical = string_field(r, "logical_connector");
  }, 400);
}

int ubus_get_configuration(const std::string &serial) {
  uint32_t id;
  if (!find(serial, id, "Failed to look up chargingpoint object")) return bus::STATUS_METHOD_NOT_FOUND;
  return ubus().invoke(id, "get_configuration", {}, [&](const bus::Blob &r) {
    static constexpr bus::Policy policy[] = {{"remote_auth", bus::BOOL},
                                             {"client", bus::INT32},
                                             {"communication_timeout", bus::INT32},
                                             {"stop_transaction_on_ev_side_disconnect", bus::BOOL}};
    auto f = bus::parse(r, policy);
    LOGINFO("%s remote_auth %d", serial.c_str(), f[0] ? f[0]->boolean() : 0);
  }, 400);
}

int ubus_get_fsm(const std::string &lconn, std::string &fsm) {
  uint32_t id;
  if (!find(lconn, id, "Failed to look up logicalconn object %s")) return bus::STATUS_METHOD_NOT_FOUND;
  fsm.clear();
  return ubus().invoke(id, "get_fsm", {}, [&](const bus::Blob &r) { fsm = string_field(r, "fsm"); }, 200);
}

int ubus_set_fsm(const std::string &object, const char *word) {
  uint32_t id;
  if (!find(object, id, "Failed to look up logicalconn object")) return bus::STATUS_METHOD_NOT_FOUND;
  bus::Blob msg;
  msg.add_string("fsm", word);
  int st = ubus().invoke(id, "set_fsm", msg, {}, 100);
  if (st != bus::STATUS_OK) LOGERR("ubus invoke error: %s", bus::strerror(st));
  return st;
}

int ubus_quelmard_get_status() {
  uint32_t id;
  if (!find("quelmard", id, "Failed to look up quelmard object")) return bus::STATUS_METHOD_NOT_FOUND;
  return ubus().invoke(id, "get_status", {}, [](const bus::Blob &r) {
    static constexpr bus::Policy policy[] = {{"role", bus::STRING}, {"cps_available", bus::INT32}};
    auto f = bus::parse(r, policy);
    if (f[0]) LOGINFO("role %s\n", std::string(f[0]->str()).c_str());
    if (f[1]) {
      int32_t n = f[1]->i32();
      LOGINFO("cps available %d", n);
      modbusmap_set_cps_available(static_cast<uint16_t>(n < 0 ? 0 : n > 0xFFFF ? 0xFFFF : n));
    }
  }, 1000);
}

namespace {

void send(const std::string &event, const bus::Blob &msg) {
  int st = ubus().send_event(event, msg);
  if (st != bus::STATUS_OK) LOGERR("cannot send %s: %s", event.c_str(), bus::strerror(st));
}

void send_authorization(const std::string &pconn, const char *word, bool with_result) {
  bus::Blob msg;
  msg.add_string("uid", kPseudoTagUid);
  if (with_result) {
    msg.add_bool("accepted", true);
    msg.add_string("reason", "notneeded");
  }
  msg.add_string("from", "regfeed");
  send(pconn + "." + word, msg);
}

}  // namespace

void send_authorization_in_progress(const std::string &pconn) {
  send_authorization(pconn, "authorization_in_progress", false);
}
void send_open_authorization(const std::string &pconn) { send_authorization(pconn, "open_authorization", true); }
void send_close_authorization(const std::string &pconn) {
  send_authorization(pconn, "close_authorization", true);
}

void send_smart_current(const std::string &object, int32_t amps) {
  bus::Blob msg;
  msg.add_int("amps", amps);
  send(object + ".smart_current", msg);
}

void send_energy_price(const std::string &lconn, double price) {
  bus::Blob msg;
  msg.add_double("energy_price", price);
  send(lconn + ".energy_price", msg);
}

void send_credit(const std::string &lconn, double credit) {
  bus::Blob msg;
  msg.add_double("credit", credit);
  send(lconn + ".credit", msg);
}

void send_plant_smart_current(int32_t amps) {
  bus::Blob msg;
  msg.add_int("amps", amps);
  // Names the Modbus master as its source: the load manager applies it as a
  // live limit and keeps the configured plant maximum.
  msg.add_string("from", "regfeed");
  send("plant.smart_current", msg);
}

}  // namespace regfeed
