#include "log.h"
#include "skyrelay.h"
#include "ubus_skyrelay.h"

namespace skyrelay {

bus::Context &ubus() {
  static bus::Context ctx;
  return ctx;
}

namespace {

int set_total_amount_cb(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &) {
  c.reply(req, bus::Blob{});
  return bus::STATUS_OK;
}

bus::Object skyrelay_object{
    .name = "skyrelay.skyrelay",
    .type = "skyrelay_object",
    .methods = {{"set_total_amount", {}, set_total_amount_cb}},
    .on_subscribe = [](bus::Context &, bus::Object &o) {
      std::printf("Subscribers active: %d\n", o.has_subscribers ? 1 : 0);
    },
};

bool find(const std::string &name, uint32_t &id) { return ubus().lookup_id(name, id) == bus::STATUS_OK; }

}  // namespace

int ubus_skyrelay_add_object() { return ubus().add_object(skyrelay_object); }

int ubus_get_logical_connector_invoke(const std::string &object, std::string &word) {
  uint32_t id;
  if (!find(object, id)) {
    std::printf("Failed to look up chargingpoint object\n");
    return bus::STATUS_METHOD_NOT_FOUND;
  }
  return ubus().invoke(id, "get_logical_connector", {}, [&](const bus::Blob &r) {
    auto a = r.find("logical_connector");
    if (a && a->type == bus::STRING) {
      word = std::string(a->str());
      LOGINFO("logical_connector %s\n", word.c_str());
    }
  }, 400);
}

int ubus_get_fsm_invoke(const std::string &lconn, std::string &fsm) {
  uint32_t id;
  if (!find(lconn, id)) {
    std::printf("Failed to look up logicalconn object.\ninterface: %sid: %d\n", lconn.c_str(), 0);
    return bus::STATUS_METHOD_NOT_FOUND;
  }
  return ubus().invoke(id, "get_fsm", {}, [&](const bus::Blob &r) {
    auto a = r.find("fsm");
    if (a && a->type == bus::STRING) fsm = std::string(a->str()).substr(0, 63);
  }, 200);
}

int ubus_get_plugged_invoke(const std::string &pconn, bool &plugged) {
  uint32_t id;
  if (!find(pconn, id)) {
    LOGERR("Failed to look up logicalconn object");
    return bus::STATUS_METHOD_NOT_FOUND;
  }
  return ubus().invoke(id, "get_plugged", {}, [&](const bus::Blob &r) {
    auto a = r.find("plugged");
    if (a && a->type == bus::BOOL) {
      plugged = a->boolean();
      LOGINFO("plugged %s\n", plugged ? "true" : "false");
    }
  }, 200);
}

int ubus_get_plugged_kq37_invoke(const std::string &lconn, bool &plugged, std::string &connector) {
  uint32_t id;
  if (!find(lconn, id)) {
    LOGERR("Failed to look up plugged object");
    return bus::STATUS_METHOD_NOT_FOUND;
  }
  return ubus().invoke(id, "get_plugged", {}, [&](const bus::Blob &r) {
    LOGINFO("get_plugged_kq37 connector cb");
    auto p = r.find("plugged");
    if (p && p->type == bus::BOOL) {
      plugged = p->boolean();
      LOGINFO("ubus invoke -> get_plugged_kq37_cb() -> plugged %d", plugged ? 1 : 0);
    }
    auto c = r.find("connector");
    if (c && c->type == bus::STRING) {
      connector = std::string(c->str()).substr(0, 63);
      LOGINFO("ubus invoke -> get_plugged_kq37_cb() -> connector %s", connector.c_str());
    }
  }, 200);
}

int ubus_get_localization_invoke(double &lat, double &lon, bool &found) {
  found = false;
  uint32_t id;
  if (!find("placefixd", id)) {
    LOGERR("Failed to look up geolocation object");
    return bus::STATUS_METHOD_NOT_FOUND;
  }
  return ubus().invoke(id, "info", {}, [&](const bus::Blob &r) {
    auto la = r.find("lat");
    auto lo = r.find("lon");
    if (la && la->type == bus::DOUBLE && lo && lo->type == bus::DOUBLE) {
      lat = la->dbl();
      lon = lo->dbl();
      found = true;
      LOGINFO("ubus invoke -> get_localization_cb() -> latitude %f", lat);
      LOGINFO("ubus invoke -> get_localization_cb() -> longitude %f", lon);
    }
  }, 200);
}

}  // namespace skyrelay
