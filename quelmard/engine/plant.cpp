/*
 * Holds the plant model as one ownership tree: charging points own logical connectors, which own
 * physical connectors, while the serial index, the session list and the parent links are plain
 * pointers into it. Parents must be added before children, because each add call first looks up
 * its parent by serial and name. The rest is arithmetic and limit helpers that keep currents and
 * times within range.
 */
#include <algorithm>
#include <cmath>

#include "log.h"
#include "plant.h"
#include "root.h"
#include "uci_quelmard.h"

namespace quelmard {

Plant local;
// These pointers own nothing, so an entry must leave the list before its charging point is
// destroyed.
std::vector<PhysicalConnector *> sessions;
Hooks hooks;
std::function<int64_t()> clock_now_ms = [] { return station::now_ms(); };
std::string last_new_session;

// Rounds down for negative times too, where plain division would round toward zero: -1 ms gives
// (-1 - 999) / 1000 = -1, and -1000 ms also gives -1.
time_t seconds_of(int64_t ms) { return static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000); }

time_t clock_now() { return seconds_of(clock_now_ms()); }

int32_t sat32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int32_t trunc32(double v) {
  // NaN fails both comparisons below, and casting it or an out-of-range double to int32 is
  // undefined, so all three checks must precede the cast.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

void plant_init(const char *name) {
  // Sessions go first, since clearing the charging points destroys the connectors they point to.
  sessions.clear();
  local.cps.clear();
  local.index.clear();
  local.name = name ? std::string(name).substr(0, kMaxNameLength) : "";
  local.max_current = uci_quelmard_plant_max_plant_current_get();
  local.currents = {};
  // Three times -1 means no external meter, the state external_meter_present() tests for.
  local.external = {-1.0f, -1.0f, -1.0f};
  local.power = 0;
  local.setpoints = {};
  local.margins = {};
  last_new_session.clear();
}

ChargingPoint *add_chargingpoint(const std::string &serial) {
  auto cp = std::make_unique<ChargingPoint>();
  // The index key is this shortened serial, so look-ups must pass at most its first 12 characters.
  cp->serial = serial.substr(0, 12);
  // The object stays at this address when the unique_ptr moves or the vector grows, which keeps
  // the index and the children's parent links valid.
  ChargingPoint *p = cp.get();
  local.cps.push_back(std::move(cp));
  local.index.emplace(p->serial, p);
  return p;
}

void remove_chargingpoint(const std::string &serial) {
  auto it = local.index.find(serial);
  if (it == local.index.end()) return;
  ChargingPoint *cp = it->second;
  local.index.erase(it);
  // Must run before the charging point is erased, because the test follows each session's links up
  // to it.
  std::erase_if(sessions, [&](PhysicalConnector *pc) { return pc->lc->cp == cp; });
  std::erase_if(local.cps, [&](const std::unique_ptr<ChargingPoint> &c) { return c.get() == cp; });
}

int add_logicalconnector(const std::string &serial, const std::string &lc) {
  ChargingPoint *cp = find_chargingpoint(serial);
  if (!cp) return -1;
  auto l = std::make_unique<LogicalConnector>();
  l->name = lc.substr(0, kMaxNameLength);
  l->cp = cp;
  cp->lcs.push_back(std::move(l));
  return 0;
}

int add_physicalconnector(const std::string &serial, const std::string &lc, const std::string &pc) {
  LogicalConnector *l = find_logicalconnector(serial, lc);
  if (!l) return -1;
  auto p = std::make_unique<PhysicalConnector>();
  p->name = pc.substr(0, kMaxNameLength);
  p->lc = l;
  l->pcs.push_back(std::move(p));
  return 0;
}

ChargingPoint *find_chargingpoint(const std::string &serial) {
  auto it = local.index.find(serial);
  return it == local.index.end() ? nullptr : it->second;
}

LogicalConnector *find_logicalconnector(const std::string &serial, const std::string &lc) {
  ChargingPoint *cp = find_chargingpoint(serial);
  if (!cp) return nullptr;
  for (auto &l : cp->lcs)
    if (l->name == lc) return l.get();
  return nullptr;
}

PhysicalConnector *find_physicalconnector(const std::string &serial, const std::string &lc,
                                          const std::string &pc) {
  LogicalConnector *l = find_logicalconnector(serial, lc);
  if (!l) return nullptr;
  for (auto &p : l->pcs)
    if (p->name == pc) return p.get();
  return nullptr;
}

// Searches across all logical connectors of the charging point and returns the physical connector
// itself; with equal names the first in discovery order wins.
PhysicalConnector *find_logicalconnector_of_physicalconnector(const std::string &serial,
                                                              const std::string &pc) {
  ChargingPoint *cp = find_chargingpoint(serial);
  if (!cp) return nullptr;
  for (auto &l : cp->lcs)
    for (auto &p : l->pcs)
      if (p->name == pc) return p.get();
  return nullptr;
}

PhysicalConnector *get_plugged_physicalconnector(const std::string &serial, const std::string &lc) {
  LogicalConnector *l = find_logicalconnector(serial, lc);
  if (!l) return nullptr;
  for (auto &p : l->pcs)
    if (p->plugged) return p.get();
  return nullptr;
}

int count_chargingpoints() { return static_cast<int>(local.cps.size()); }

void plant_dump() {
  LOGINFO("plant %s", local.name.c_str());
  for (auto &cp : local.cps) {
    LOGINFO("  cp %s", cp->serial.c_str());
    for (auto &lc : cp->lcs) {
      LOGINFO("    lc %s", lc->name.c_str());
      for (auto &pc : lc->pcs) LOGINFO("      pc %s", pc->name.c_str());
    }
  }
}

bool external_meter_present() {
  // One phase differing from -1 is enough: {-1, 0, -1} counts as present.
  return !(local.external[0] == -1.0f && local.external[1] == -1.0f && local.external[2] == -1.0f);
}

// The connector must already be linked to its parents, as add_physicalconnector() does.
void set_session_setpoints(PhysicalConnector &pc, const Triple &v) {
  pc.setpoints = v;
  pc.lc->setpoints = v;
  update_chargingpoint_setpoints(*pc.lc->cp);
}

std::string session_name(const PhysicalConnector &pc) { return pc.lc->cp->serial + "." + pc.name; }

int32_t min_ac() { return uci_quelmard_hw_min_current_ac_get(); }

int32_t lc_limit(const LogicalConnector &lc) {
  int32_t m = uci_quelmard_connector_max_current_get(lc.uci_index);
  // With a configured 32 A, a rule limit of 16 gives 16 and kNoLimit leaves 32; a negative value
  // becomes 0.
  return std::max(0, std::min(m, lc.scheduler_limit));
}

// Unlike lc_limit(), the rule part here is a cap on the sum of the point's connectors.
int32_t cp_limit(const ChargingPoint &cp) {
  int32_t m = uci_quelmard_connector_max_current_get(cp.uci_index);
  return std::max(0, std::min(m, cp.scheduler_limit));
}

}  // namespace quelmard
