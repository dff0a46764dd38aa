// The object "regfeed": configuration and status.
#include "log.h"
#include "transport.h"
#include "ubus_regfeed.h"
#include "uci_regfeed.h"

namespace regfeed {

namespace {

constexpr bus::Policy kSetPolicy[] = {{"interface", bus::STRING},
                                      {"remote_auth", bus::BOOL},
                                      {"debuglevel", bus::INT32},
                                      {"communication_timeout", bus::INT32}};

int ubus_set_configuration_cb(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &msg) {
  auto f = bus::parse(msg, kSetPolicy);
  bool stored = false;
  if (f[0]) {
    std::string itf(f[0]->str());
    LOGINFO("interface %s\n", itf.c_str());
    if (itf != uci_regfeed_internal_interface_get()) {
      // The same limit as the option's: 63 characters.
      if (itf.size() > 63) {
        LOGERR("interface longer than 63 characters, ignored");
      } else if (uci_regfeed_internal_interface_set(itf.c_str()) == 0) {
        stored = true;
      }
    }
  }
  if (f[1]) {
    bool on = f[1]->boolean();
    LOGINFO("remote_auth %d", on ? 1 : 0);
    if (on != uci_regfeed_internal_backend_enabled_get() && uci_regfeed_internal_backend_enabled_set(on) == 0)
      stored = true;
  }
  if (f[2]) {
    LOGINFO("debuglevel %d", f[2]->i32());
    log_set_level(f[2]->i32());
  }
  if (f[3]) {
    int32_t ms = f[3]->i32();
    LOGINFO("conn_timeout %d", ms);
    if (ms != uci_regfeed_internal_timeout_comm_error_ms_get()) uci_regfeed_internal_timeout_comm_error_ms_set(ms);
    uci_regfeed_commit();
  } else if (stored) {
    uci_regfeed_commit();
  }
  c.reply(req, bus::Blob{});
  return bus::STATUS_OK;
}

int ubus_get_configuration_cb(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob r;
  r.add_string("interface", uci_regfeed_internal_interface_get());
  r.add_bool("remote_auth", uci_regfeed_internal_backend_enabled_get());
  r.add_int("communication_timeout", uci_regfeed_internal_timeout_comm_error_ms_get());
  c.reply(req, r);
  return bus::STATUS_OK;
}

int ubus_get_status_cb(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob r;
  r.add_int("connected_clients", count_connected_clients());
  r.add_bool("backend", uci_regfeed_internal_backend_enabled_get());
  c.reply(req, r);
  return bus::STATUS_OK;
}

bus::Object regfeed_object{
    .name = "regfeed",
    .type = "regfeed_object",
    .methods = {{"set_configuration", {std::begin(kSetPolicy), std::end(kSetPolicy)}, ubus_set_configuration_cb},
                {"get_configuration", {}, ubus_get_configuration_cb},
                {"get_status", {}, ubus_get_status_cb}},
    .on_subscribe = [](bus::Context &, bus::Object &o) {
      LOGINFO("Subscribers active: %d\n", o.has_subscribers ? 1 : 0);
    },
};

}  // namespace

int ubus_add_regfeed_object() { return ubus().add_object(regfeed_object); }

}  // namespace regfeed
