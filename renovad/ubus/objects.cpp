#include "objects.h"

#include "feed.h"
#include "log.h"
#include "renovadfsm.h"
#include "schedule.h"
#include "uci_renovad.h"

namespace renovad {

namespace {

int get_status(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob b;
  b.add_string("fsm", fsm_available() ? "available" : "updating");
  ctx.reply(req, b);
  return 0;
}

int get_configuration(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob b;
  b.add_bool("auto", uci_renovad_common_automagically_get());
  b.add_string("url", uci_renovad_common_url_get());
  ctx.reply(req, b);
  return 0;
}

int ubus_set_configuration_cb(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &msg) {
  static const bus::Policy policy[] = {{"auto", bus::BOOL}, {"url", bus::STRING}};
  auto a = bus::parse(msg, policy);
  if (a[0]) {
    bool on = a[0]->boolean();
    if (on == uci_renovad_common_automagically_get()) {
      cancel_automagically_timer();
    } else {
      LOGINFO("new automagically %d", on ? 1 : 0);
      uci_renovad_common_automagically_set(on);
      uci_renovad_commit();
      enable_automagically_timer_upgrade();
    }
  }
  if (a[1]) {
    std::string url(a[1]->str());
    if (url != uci_renovad_common_url_get()) {
      if (!feed_url_valid(url)) {
        LOGERR("url refused: not one line without blanks, url kept");
      } else {
        LOGINFO("new opkg feeds url %s", url.c_str());
        uci_renovad_common_url_set(url.c_str());
        uci_renovad_commit();
        build_from_uci_opkg_conf();
      }
    }
  }
  ctx.reply(req, bus::Blob{});
  return 0;
}

bus::Object renovad_object{
    .name = "renovad",
    .type = "sn_object",
    .methods = {{"get_status", {}, get_status},
                {"get_configuration", {}, get_configuration},
                {"set_configuration", {{"auto", bus::BOOL}, {"url", bus::STRING}}, ubus_set_configuration_cb}},
    .on_subscribe = [](bus::Context &, bus::Object &o) {
      LOGINFO("Subscribers active: %d\n", o.has_subscribers ? 1 : 0);
    }};

}  // namespace

int renovad_object_init(bus::Context &ctx) { return ctx.add_object(renovad_object); }

}  // namespace renovad
