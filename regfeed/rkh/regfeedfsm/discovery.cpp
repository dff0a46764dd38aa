#include <string>
#include <vector>

#include "cptable.h"
#include "log.h"
#include "regfeedfsm.h"
#include "root.h"
#include "ubus_regfeed.h"

namespace regfeed {

namespace {

bool model_in(std::string_view sn, std::initializer_list<std::string_view> models) {
  for (std::string_view m : models)
    if (sn.substr(0, 2) == m) return true;
  return false;
}

// Objects of a look-up that show a method signature.
std::vector<bus::ObjectInfo> lookup_with_methods(const std::string &pattern) {
  std::vector<bus::ObjectInfo> found;
  ubus().lookup(pattern, [&](const bus::ObjectInfo &o) {
    if (!o.signature.empty()) found.push_back(o);
  });
  return found;
}

int running_lcs = 0;

void discovery_timeout_cb(loop::Timeout &t) {
  check_ubus_discovery();
  if (!regfeedfsm.discovery_pass) {
    LOGINFO("retry discovery %d %d", charging_point_info.num_cps, 0);
    regfeedfsm.discovery_pass = true;
    t.set(1000);
    return;
  }
  int found = 0;
  for (const ChargingPoint &cp : charging_point_info.cps)
    if (!cp.serial.empty()) ++found;
  LOGINFO("stable ubus discovery %d", found);
  running_lcs = 0;
  for (int i = 0; i < kMaxCps; ++i) {
    if (cp_table_get(i)->serial.empty()) continue;
    init_global_chargingpoint(i);
    init_logical_connectors(i);
  }
  dump_discovery(regfeedfsm);
  rkh_sma_post_fifo(&regfeedfsm, &event_N_CHARGING_POINTS);
}

void restart_timeout_cb(loop::Timeout &) {
  LOGINFO("exit");
  // The loop ends and the process exits with status 0.
  loop::end();
}

// The slot of a new logical connector: the next free one; on 7J and 7H
// units left is slot 0 and right slot 1 whatever the order of discovery.
int new_lc_slot(const ChargingPoint &cp, const std::string &name, bool sided) {
  if (sided) {
    if (name.find("left") != std::string::npos && cp.lc_count == 1 && cp.lcs[0].name.empty()) return 0;
    if (name.find("right") != std::string::npos && cp.lc_count == 0) return 1;
  }
  for (int l = 0; l < kMaxLcs; ++l)
    if (cp.lcs[static_cast<size_t>(l)].name.empty()) return l;
  return -1;
}

void add_pc(LogicalConnector &lc, const std::string &object) {
  if (lc.pc_count >= kMaxPcs) {
    LOGWARN("more than %d physical connectors in %s, %s ignored", kMaxPcs, lc.name.c_str(), object.c_str());
    return;
  }
  LOGINFO("add physical connector[%d] %s", lc.pc_count, object.c_str());
  lc.pcs[static_cast<size_t>(lc.pc_count)].name = object;
  ++lc.pc_count;
}

// A new logical connector in entry's table; its slot or -1 when full.
int add_lc(int entry, const std::string &name) {
  ChargingPoint &cp = *cp_table_get(entry);
  int slot = new_lc_slot(cp, name, model_in(cp.serial, {"7J", "7H"}));
  if (slot < 0) {
    LOGWARN("more than %d logical connectors in %s, %s ignored", kMaxLcs, cp.serial.c_str(), name.c_str());
    return -1;
  }
  LOGINFO("add logical connector %s", name.c_str());
  LOGINFO("set new rkh index %d-%d->%d", entry, cp.lc_count, slot);
  LogicalConnector &lc = cp.lcs[static_cast<size_t>(slot)];
  lc.name = name;
  lc.running_index = running_lcs++;
  ++cp.lc_count;
  return slot;
}

}  // namespace

void check_ubus_discovery() {
  cp_table_clear();
  std::string host = station::hostname();
  for (const bus::ObjectInfo &o : lookup_with_methods("7*")) {
    const std::string &p = o.path;
    if (p.size() != 12) continue;
    if (p != host && !model_in(p, {"7K", "7S", "7R", "7N", "7Q", "7P", "7L"})) continue;
    LOGINFO("json, try to add %s", p.c_str());
    if (p.starts_with("7M0") && (p[11] == '1' || p[11] == '2')) {
      LOGINFO("inverter %s, it's not under regfeed", p.c_str());
      continue;
    }
    if (cp_table_find_by_serial(p) >= 0) {
      LOGINFO("repeated cp %s", p.c_str());
      continue;
    }
    int i = cp_table_store(p);
    if (i >= 0) LOGINFO("[%d][%s]", i, p.c_str());
  }
}

void init_global_chargingpoint(int entry) {
  cp_table_add(entry);
  ubus_get_configuration(cp_table_get(entry)->serial);
}

void init_logical_connectors(int entry) {
  ChargingPoint &cp = *cp_table_get(entry);
  cp.lc_count = 0;
  for (const bus::ObjectInfo &o : lookup_with_methods(cp.serial + "*")) {
    const std::string &p = o.path;
    if (p.size() == 12) {
      LOGDEBUG("sn cp without logical/physical connector, it's not under regfeed");
      continue;
    }
    if (p[12] == '/') {
      LOGDEBUG("local cp method %s, it's not under regfeed", p.c_str());
      continue;
    }
    LOGINFO("add connector %s?", p.c_str());
    std::string word;
    int st = bus::STATUS_TIMEOUT;
    for (int tries = 0; tries < 4 && st == bus::STATUS_TIMEOUT; ++tries) {
      st = ubus_get_logical_connector(p, word);
      // A busy object (the poller's, between two Modbus exchanges) may answer
      // the next call: a time-out asked again is INFO, only the last an error.
      if (st == bus::STATUS_TIMEOUT && tries < 3) LOGINFO("ubus invoke error: %s", bus::strerror(st));
    }
    if (st == bus::STATUS_OK && !word.empty()) {
      LOGINFO("invoke logical connector %s", word.c_str());
      std::string name = cp.serial + "." + word;
      int lc = cp_table_find_lc(entry, name);
      if (lc < 0) {
        LOGINFO("add uci connector %s", name.c_str());
        lc = add_lc(entry, name);
      }
      if (lc >= 0) add_pc(cp.lcs[static_cast<size_t>(lc)], p);
      continue;
    }
    // No such method is the answer of every pure logical connector.
    if (st == bus::STATUS_METHOD_NOT_FOUND) LOGINFO("ubus invoke error: %s", bus::strerror(st));
    else LOGERR("ubus invoke error: %s", bus::strerror(st));
    LOGINFO("pure logical connector %s", p.c_str());
    if (cp_table_find_lc(entry, p) < 0) add_lc(entry, p);
  }
}

void dump_discovery(RegfeedFsm &fsm) {
  LOGINFO("%d cps", charging_point_info.num_cps);
  if (charging_point_info.num_cps == 0) {
    LOGINFO("restart, no cps");
    fsm.restart_timeout.set(kRestartMs);
  }
  for (const ChargingPoint &cp : charging_point_info.cps) {
    if (cp.serial.empty()) continue;
    LOGINFO("%s", cp.serial.c_str());
    LOGINFO("  lcs %d", cp.lc_count);
    if (cp.lc_count == 0) {
      LOGINFO("restart, no lcs");
      fsm.restart_timeout.set(kRestartMs);
    }
    for (int l = 0; l < kMaxLcs; ++l) {
      const LogicalConnector &lc = cp.lcs[static_cast<size_t>(l)];
      if (lc.name.empty()) continue;
      LOGINFO("  %s", lc.name.c_str());
      LOGINFO("    (%d,%d)pcs %d", cp.index, l, lc.pc_count);
      for (int p = 0; p < lc.pc_count; ++p) LOGINFO("    %s", lc.pcs[static_cast<size_t>(p)].name.c_str());
    }
  }
}

static void entry_discovery(hsm::Machine &m) {
  LOGINFO("%s", __func__);
  auto &fsm = static_cast<RegfeedFsm &>(m);
  cp_table_clear();
  fsm.discovery_pass = false;
  fsm.discovery_timeout.cb = discovery_timeout_cb;
  fsm.restart_timeout.cb = restart_timeout_cb;
  fsm.discovery_timeout.set(10);
}

static void exit_discovery(hsm::Machine &m) {
  LOGINFO("%s", __func__);
  static_cast<RegfeedFsm &>(m).discovery_timeout.cancel();
}

static constexpr hsm::Row discovery_rows[] = {
    {N_CHARGING_POINTS, hsm::always, hsm::no_action, &init_charging_points},
};

constinit const hsm::State discovery = {
    .name = "discovery",
    .entry = entry_discovery,
    .exit = exit_discovery,
    .rows = discovery_rows,
};

}  // namespace regfeed
