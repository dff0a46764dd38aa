#include "objects.h"

#include <list>

#include "daemon.h"
#include "handlers.h"
#include "methods.h"
#include "configuration.h"
#include "log.h"
#include "rkh/fernscanfsm/fernscanfsm.h"

namespace fernscan {

namespace {

// Objects live as long as the process: the bus keeps pointers to them.
std::list<bus::Object> objects;
int discovery_handler = -1;
int silence_handler = -1;
int sync_datetime_handler = -1;

void on_subscribe(bus::Context &, bus::Object &o) { LOGINFO("Subscribers active: %d\n", o.has_subscribers ? 1 : 0); }

int add(const std::string &name, const char *type, std::vector<bus::Method> methods = {}) {
  if (!fernscan.ubus) return -1;
  bus::Object &o = objects.emplace_back();
  o.name = name;
  o.type = type;
  o.methods = std::move(methods);
  o.on_subscribe = on_subscribe;
  int st = fernscan.ubus->add_object(o);
  if (st != bus::STATUS_OK) LOGERR("failed to add object %s: %d", name.c_str(), st);
  return st;
}

}  // namespace

int fernscan_object_add(bus::Context &ctx) {
  bus::Object &o = objects.emplace_back();
  o.name = "fernscan";
  o.type = "chargingpoints_object";
  o.methods = daemon_methods();
  o.on_subscribe = on_subscribe;
  return ctx.add_object(o);
}

void add_connector_object(const char *name, const char *type) {
  add(name, type, connector_methods(name, type));
  register_connector_handlers(name);
}

void add_point_object(const char *serial) { add(serial, "chargingpointconn_object", point_methods(serial)); }

void register_daemon_handlers(bus::Context &ctx) {
  discovery_handler = ctx.register_event_handler("mbusd.discovery", [](bus::Context &, const std::string &,
                                                                        const bus::Blob &) {
    if (fernscan.too_much_modbus_errors <= 0) {
      LOGINFO("mbusd discovery");
      rkh_sma_post_fifo(&fernscanfsm, &event_DISCOVERY);
    } else {
      LOGINFO("mbusd discovery with modbus errors, do nothing");
    }
  });
  if (discovery_handler < 0) LOGERR("Couldn't register to discovery events\n");
  silence_handler = ctx.register_event_handler(
      "mbusd.silence", [](bus::Context &, const std::string &, const bus::Blob &) {
        rkh_sma_post_fifo(&fernscanfsm, &event_SILENCE);
      });
  if (silence_handler < 0) LOGERR("Couldn't register to silence events\n");
  sync_datetime_handler = ctx.register_event_handler("chargingpoints.sync_datetime", sync_datetime_event_handler_cb);
  if (sync_datetime_handler < 0) LOGERR("Couldn't register to sync_datetime events\n");
}

void unregister_daemon_handlers(bus::Context &ctx) {
  if (discovery_handler >= 0 && ctx.unregister_event_handler(discovery_handler) != 0)
    LOGERR("Couldn't unregister to discovery events\n");
  if (silence_handler >= 0 && ctx.unregister_event_handler(silence_handler) != 0)
    LOGERR("Couldn't unregister to silence events\n");
  if (sync_datetime_handler >= 0 && ctx.unregister_event_handler(sync_datetime_handler) != 0)
    LOGERR("Couldn't unregister to sync_datetime events\n");
  discovery_handler = silence_handler = sync_datetime_handler = -1;
}

}  // namespace fernscan
