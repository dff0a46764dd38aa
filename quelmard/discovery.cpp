// Discovery of the charging points and of their logical and physical
// connectors.
#include <cstring>

#include "daemon.h"
#include "bushelpers.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"
#include "root.h"
#include "uci_quelmard.h"

namespace quelmard {

QuelmardContext g_quelmard;

namespace {

bool add_all_host() { return station::hostname().compare(0, 3, "0T4") == 0; }

void lookup(const std::string &pattern, void (*each)(const std::string &)) {
  bus::Context *ctx = g_quelmard.ubus;
  if (!ctx || !ctx->connected()) {
    LOGINFO("no bus for the look-up of %s", pattern.c_str());
    return;
  }
  std::vector<std::string> names;
  ctx->lookup(pattern, [&](const bus::ObjectInfo &o) { names.push_back(o.path); });
  for (const std::string &n : names) each(n);
}

// Creates the connector sections of a new logical connector in both
// packages; false (logged) when no slot is left.
bool add_lc_with_sections(ChargingPoint &cp, const std::string &lc) {
  if (find_logicalconnector(cp.serial, lc)) return true;
  std::string sec = cp.serial + lc;
  int idx = uci_quelmard_add_connector(sec.c_str());
  if (idx < 0) {
    LOGERR("no configuration slot for %s: connector left out", sec.c_str());
    return false;
  }
  int rt = uci_quelmard_rt_add_connector(sec.c_str());
  if (rt != idx) LOGERR("run-time slot %d of %s differs from %d", rt, sec.c_str(), idx);
  add_logicalconnector(cp.serial, lc);
  LOGINFO("add logical connector %s uci_index %d", lc.c_str(), idx);
  find_logicalconnector(cp.serial, lc)->uci_index = idx;
  return true;
}

void add_connectors_of(const std::string &name) {
  discovery_add_logical_connectors(name.substr(0, 12), name);
}

}  // namespace

void check_discovery() {
  if (uci_quelmard_plant_max_plant_current_get() >= 1) {
    LOGINFO("add all!");
    if (g_quelmard.ubus && g_quelmard.ubus->connected())
      ubus_owsd_list_invoke(*g_quelmard.ubus, kOwsdListTimeoutMs, [](const bus::Blob &r) { owsd_list_cb(r); });
    LOGINFO("owsd cps %d", count_chargingpoints());
    LOGINFO("discovery ubus lookup");
    lookup("7*", discovery_ubus_list_result);
  } else if (add_all_host()) {
    LOGINFO("add all!");
    lookup("7*", discovery_ubus_list_result);
  } else {
    LOGINFO("add local?");
    lookup(station::hostname() + "*", discovery_ubus_list_result);
  }
}

void discovery_ubus_list_result(const std::string &name) {
  if (name.compare(0, 3, "7M0") == 0 && name.size() >= 12 && (name[11] == '1' || name[11] == '2')) {
    LOGINFO("inverter %s, it's not under quelmard", name.c_str());
    return;
  }
  for (const std::string &e : uci_quelmard_internal_blacklist_get())
    if (name.compare(0, e.size(), e) == 0) {
      LOGINFO("blacklisted %s->%s", e.c_str(), name.c_str());
      return;
    }
  std::string sn = name.substr(0, 12);
  if (find_chargingpoint(sn)) {
    LOGINFO("repeated cp %s", sn.c_str());
    return;
  }
  LOGINFO("new cp [%s]", sn.c_str());
  std::string host = station::hostname();
  if (local.max_current > 0 || add_all_host()) {
    LOGINFO("add all!");
  } else if (sn == host) {
    LOGINFO("add local");
  } else {
    LOGINFO("dont add [%s]!=[%s], smart as local dynamic load management", sn.c_str(), host.c_str());
    return;
  }
  add_chargingpoint(sn);
  LOGVERBOSE("added sn %s", sn.c_str());
  g_quelmard.discovery_timer.set(kDiscoverySettleMs);
}

void discovery_add_logical_connectors(const std::string &serial, const std::string &name) {
  if (name.size() <= 13 || name.find('.') == std::string::npos) {
    LOGINFO("dont add non connectors");
    return;
  }
  if (name[12] == '/') {
    LOGINFO("local cp method %s, it's not under quelmard", name.c_str());
    return;
  }
  if (name[12] != '.' || name.compare(0, 12, serial) != 0) {
    LOGINFO("dont add non connectors");
    return;
  }
  std::string word = name.substr(13);
  if (word.size() > kMaxNameLength) {
    LOGERR("connector name of %s too long: skipped", serial.c_str());
    return;
  }
  ChargingPoint *cp = find_chargingpoint(serial);
  if (!cp) return;
  LOGINFO("add connector %s?", word.c_str());
  std::string lc;
  ubus_get_logical_connector_invoke(g_quelmard.ubus, kLogicalConnectorTimeoutMs, name, lc);
  if (lc.empty()) {
    LOGINFO("pure logical connector %s", word.c_str());
    add_lc_with_sections(*cp, word);
    return;
  }
  if (lc.size() > kMaxNameLength) {
    LOGERR("logical connector name of %s too long: skipped", name.c_str());
    return;
  }
  LOGINFO("invoke logical connector %s", lc.c_str());
  if (!add_lc_with_sections(*cp, lc)) return;
  if (!find_physicalconnector(serial, lc, word)) {
    LOGINFO("add physical connector %s", word.c_str());
    add_physicalconnector(serial, lc, word);
  }
}

void discovery_timeout_cb(loop::Timeout &) {
  std::vector<std::string> serials;
  for (auto &cp : local.cps) serials.push_back(cp->serial);
  for (const std::string &sn : serials) {
    int idx = uci_quelmard_add_connector(sn.c_str());
    LOGINFO("add chargingpoint %s uci_index %d", sn.c_str(), idx);
    if (idx < 0) {
      LOGERR("no configuration slot for %s: charging point left out", sn.c_str());
      remove_chargingpoint(sn);
      continue;
    }
    find_chargingpoint(sn)->uci_index = idx;
    uci_quelmard_rt_add_connector(sn.c_str());
    lookup(sn + "*", add_connectors_of);
    uci_quelmard_save();
    uci_quelmard_commit();
    uci_quelmard_rt_save();
  }
  plant_dump();
  post(event_N_CHARGING_POINTS);
}

}  // namespace quelmard
