// Calls to connector objects, and the reply of the websocket proxy's list.
#include "daemon.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"
#include "root.h"
#include "uci_quelmard.h"

namespace quelmard {

namespace {

bool lookup(bus::Context *ctx, const std::string &object, uint32_t &id) {
  return ctx && ctx->connected() && ctx->lookup_id(object, id) == bus::STATUS_OK;
}

// A text field of a reply, if it is a string.
bool string_field(const bus::Blob &r, const char *name, std::string &out) {
  auto a = r.find(name);
  if (!a || a->type != bus::STRING) return false;
  out.assign(a->str());
  return true;
}

}  // namespace

void ubus_get_logical_connector_invoke(bus::Context *ctx, int timeout_ms, const std::string &object,
                                       std::string &out) {
  uint32_t id = 0;
  if (!lookup(ctx, object, id)) {
    LOGINFO("Failed to look up chargingpoint object %s", object.c_str());
    return;
  }
  ctx->invoke(
      id, "get_logical_connector", bus::Blob(),
      [&](const bus::Blob &r) {
        if (string_field(r, "logical_connector", out)) LOGINFO("logical_connector %s\n", out.c_str());
      },
      timeout_ms);
}

void ubus_get_fsm_invoke(bus::Context *ctx, int timeout_ms, const std::string &object, std::string &out) {
  uint32_t id = 0;
  if (!lookup(ctx, object, id)) {
    LOGINFO("Failed to look up logicalconn object");
    return;
  }
  ctx->invoke(
      id, "get_fsm", bus::Blob(),
      [&](const bus::Blob &r) {
        if (string_field(r, "fsm", out)) LOGINFO("fsm %s\n", out.c_str());
      },
      timeout_ms);
}

void ubus_get_plugged_invoke(bus::Context *ctx, int timeout_ms, const std::string &object, PluggedReply &out) {
  uint32_t id = 0;
  if (!lookup(ctx, object, id)) {
    LOGWARN("Failed to look up logicalconn object");
    return;
  }
  ctx->invoke(
      id, "get_plugged", bus::Blob(),
      [&](const bus::Blob &r) {
        out = {};
        if (auto a = r.find("plugged"); a && a->type == bus::BOOL) out.plugged = a->boolean();
        string_field(r, "connector", out.connector);
      },
      timeout_ms);
}

void owsd_list_cb(const bus::Blob &reply) {
  std::string host = station::hostname().substr(0, 16);
  if (!find_chargingpoint(host.substr(0, 12))) add_chargingpoint(host);
  for (const bus::Attr &a : reply) {
    std::string sn(a.name.substr(0, 12));
    LOGVERBOSE("sn %s?", sn.c_str());
    if (sn.size() < 12) {
      LOGINFO("short unit name %s skipped", sn.c_str());
      continue;
    }
    if (sn.empty() || sn[0] != '7') continue;
    if (sn.compare(0, 3, "7M0") == 0 && sn.size() == 12 && (sn[11] == '1' || sn[11] == '2')) {
      LOGVERBOSE("inverter %s, it's not under smartcharging", sn.c_str());
      continue;
    }
    bool black = false;
    for (const std::string &e : uci_quelmard_internal_blacklist_get())
      if (sn.compare(0, e.size(), e) == 0) {
        LOGINFO("blacklisted %s->%s", e.c_str(), sn.c_str());
        black = true;
        break;
      }
    if (black) continue;
    if (find_chargingpoint(sn)) {
      LOGINFO("repeated cp %s", sn.c_str());
      continue;
    }
    LOGVERBOSE("added sn %s", sn.c_str());
    add_chargingpoint(sn);
  }
  g_quelmard.discovery_timer.set(kDiscoverySettleMs);
}

}  // namespace quelmard
