#include "invokes.h"

#include <cstdio>

#include "log.h"
#include "paymerd.h"

namespace paymerd {

std::string invoke_get_logical_connector(const std::string &object) {
  bus::Context &a = daemon().a;
  uint32_t id = 0;
  if (a.lookup_id(object, id) != bus::STATUS_OK) {
    LOGWARN("Failed to look up chargingpoint object %s", object.c_str());
    return {};
  }
  std::string word;
  int st = bus::STATUS_TIMEOUT;
  for (int i = 0; i < 4 && st == bus::STATUS_TIMEOUT; i++) {
    st = a.invoke(id, "get_logical_connector", bus::Blob{}, [&word](const bus::Blob &r) {
      static constexpr bus::Policy policy[] = {{"logical_connector", bus::STRING}};
      auto tb = bus::parse(r, policy);
      if (tb[0]) {
        word = std::string(tb[0]->str());
        LOGINFO("logical_connector %s\n", word.c_str());
      }
    }, 400);
    // An object without the method is a logical connector only.
    if (st != bus::STATUS_OK) LOGINFO("ubus invoke error: get_logical_connector of %s: %s", object.c_str(), bus::strerror(st));
  }
  if (st != bus::STATUS_OK) {
    LOGINFO("pure logical connector %s\n", object.c_str());
    return {};
  }
  return word;
}

int invoke_get_plugged(const std::string &object) {
  bus::Context &a = daemon().a;
  uint32_t id = 0;
  if (a.lookup_id(object, id) != bus::STATUS_OK) {
    LOGWARN("Failed to look up logicalconn object %s", object.c_str());
    return -1;
  }
  int plugged = -1;
  int st = a.invoke(id, "get_plugged", bus::Blob{}, [&plugged](const bus::Blob &r) {
    static constexpr bus::Policy policy[] = {{"plugged", bus::BOOL}};
    auto tb = bus::parse(r, policy);
    if (tb[0]) {
      plugged = tb[0]->boolean() ? 1 : 0;
      LOGINFO("plugged %s\n", plugged ? "true" : "false");
    }
  }, 200);
  if (st != bus::STATUS_OK) LOGWARN("ubus invoke error: %s", bus::strerror(st));
  return plugged;
}

void invoke_set_configuration(const std::string &object) {
  bus::Context &a = daemon().a;
  uint32_t id = 0;
  if (a.lookup_id(object, id) != bus::STATUS_OK) {
    LOGWARN("Failed to look up chargingpoint object %s", object.c_str());
    return;
  }
  bus::Blob b;
  b.add_bool("remote_auth", false);
  b.add_int("client", 0);
  b.add_u16("timeout_plugin_detection", 0);
  b.add_u16("connection_timeout", 0);
  b.add_bool("unlock_connector_on_ev_side_disconnect", false);
  int st = a.invoke(id, "set_configuration", b, {}, 400);
  if (st != bus::STATUS_OK) LOGWARN("ubus invoke error: %s", bus::strerror(st));
}

std::string invoke_get_fsm(const std::string &object) {
  bus::Context &a = daemon().a;
  uint32_t id = 0;
  if (a.lookup_id(object, id) != bus::STATUS_OK) {
    LOGWARN("Failed to look up logicalconn object %s", object.c_str());
    return {};
  }
  std::string fsm;
  int st = a.invoke(id, "get_fsm", bus::Blob{}, [&fsm](const bus::Blob &r) {
    static constexpr bus::Policy policy[] = {{"fsm", bus::STRING}};
    auto tb = bus::parse(r, policy);
    if (tb[0]) fsm = std::string(tb[0]->str()).substr(0, 31);
  }, 200);
  if (st != bus::STATUS_OK) LOGWARN("ubus invoke error: %s", bus::strerror(st));
  return fsm;
}

}  // namespace paymerd
