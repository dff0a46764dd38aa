// Senders of the connector events and the partner's get_fsm call.
#include "bus.h"
#include "journals.h"
#include "links.h"
#include "log.h"
#include "ubus_pilotrix.h"
#include "uci_pilotrix.h"

namespace {
bus::Context *ctx = nullptr;

std::string lc() { return uci_pilotrix_internal_logical_connector_get(); }

int send(const std::string &publisher, const char *word, const bus::Blob &b) {
  if (ctx == nullptr || !ctx->connected()) return bus::STATUS_CONNECTION_FAILED;
  std::string name = publisher + "." + word;
  if (name.size() > 127) name.resize(127);
  return ctx->send_event(name, b);
}
}  // namespace

std::optional<std::string> bus_text(const std::optional<bus::Attr> &a, const char *what) {
  if (!a) return std::nullopt;
  if (a->str().size() > 63) {
    LOGERR("%s: text over 63 characters refused", what);
    return std::nullopt;
  }
  return std::string(a->str());
}

void pilotrix_bus_set(bus::Context *c) { ctx = c; }
bus::Context *pilotrix_bus() { return ctx; }

int ubus_publish_fsm(const char *fsm, const char *connector) {
  bus::Blob b;
  b.add_string("fsm", fsm);
  if (connector) b.add_string("connector", connector);
  return send(lc(), "fsm", b);
}

int ubus_publish_uid(const std::string &uid) {
  bus::Blob b;
  b.add_string("uid", uid);
  return send(lc(), "uid", b);
}

int ubus_publish_warning(const std::string &text, bool on) {
  bus::Blob b;
  b.add_string("warnings", text);
  b.add_bool("onoff", on);
  return send(lc(), "warning", b);
}

int ubus_publish_get_warnings() { return send("wattlind", "get_warnings", bus::Blob{}); }

int ubus_publish_session_stats(const std::string &open_date, const std::string &close_date, const std::string &uid,
                               int energy) {
  bus::Blob b;
  b.add_string("open_date", open_date);
  b.add_string("close_date", close_date);
  b.add_string("uid", uid);
  b.add_int("energy", energy);
  return send(lc(), "session_stats", b);
}

int ubus_publish_pilot(const std::string &pc, int pilot, int count) {
  bus::Blob b;
  if (pilot >= 0) b.add_int("mennekes_pilot", pilot);
  if (count >= 0) b.add_int("bcb_toggle_count", count);
  return send(pc, "pilot", b);
}

int ubus_publish_plugged(const std::string &pc, bool plugged) {
  bus::Blob b;
  b.add_bool("connector", plugged);
  return send(pc, "plugged", b);
}

int ubus_publish_offered(const std::string &pc, int c_ac, int c_dc, int power) {
  bus::Blob b;
  b.add_int("c_ac", c_ac);
  b.add_int("c_dc", c_dc);
  b.add_int("power", power);
  return send(pc, "offered", b);
}

int ubus_publish_authorization_in_progress(const std::string &pc, const std::string &uid, const std::string &from) {
  bus::Blob b;
  b.add_string("uid", uid);
  b.add_string("from", from);
  return send(pc, "authorization_in_progress", b);
}

int ubus_publish_open_authorization(const std::string &pc, const std::string &uid, bool accepted,
                                    const std::string &reason, const std::string &from) {
  bus::Blob b;
  b.add_string("uid", uid);
  b.add_bool("accepted", accepted);
  b.add_string("reason", reason);
  b.add_string("from", from);
  return send(pc, "open_authorization", b);
}

int ubus_publish_start_energy_session(const std::string &tag_uid) {
  bus::Blob b;
  b.add_string("tag_uid", tag_uid);
  return send(lc(), "start_energy_session", b);
}

int ubus_publish_stop_energy_session() { return send(lc(), "stop_energy_session", bus::Blob{}); }

int ubus_get_fsm_invoke(const std::string &name, std::string &out, int timeout_ms) {
  out.clear();
  uint32_t id = 0;
  if (ctx == nullptr || ctx->lookup_id(name, id) != bus::STATUS_OK) {
    LOGINFO("Failed to look up logicalconn object");
    return 3;
  }
  return ctx->invoke(
      id, "get_fsm", bus::Blob{},
      [&](const bus::Blob &reply) {
        auto f = reply.find("fsm");
        if (f && f->type == bus::STRING) {
          out.assign(f->str().substr(0, 63));
          LOGINFO("fsm invoke %s", out.c_str());
        }
      },
      timeout_ms);
}

void ubus_publish_links_install() {
  links().publish_fsm = [](const char *w) { ubus_publish_fsm(w); };
  links().publish_uid = [](const std::string &u) { ubus_publish_uid(u); };
  links().publish_plugged = [](const std::string &pc, bool p) { ubus_publish_plugged(pc, p); };
  links().publish_warning = [](const std::string &t, bool on) { ubus_publish_warning(t, on); };
}
