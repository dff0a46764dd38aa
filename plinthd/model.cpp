#include "model.h"

#include "log.h"

namespace plinthd {

ChargingPoint g_cp;

namespace {

bool valid_name(const std::string &n) { return !n.empty() && n.size() <= kMaxConnectorName; }

}  // namespace

void chargingpoint_init(const std::string &name) {
  g_cp.lcs.clear();
  g_cp.name = name.substr(0, kMaxPointName);
}

int add_logicalconnector(const std::string &name) {
  if (!valid_name(name) || find_logicalconnector(name)) return -1;
  g_cp.lcs.push_back(LogicalConnector{.name = name, .pcs = {}, .uci_index = 0});
  return 0;
}

LogicalConnector *find_logicalconnector(const std::string &name) {
  for (LogicalConnector &lc : g_cp.lcs)
    if (lc.name == name) return &lc;
  return nullptr;
}

int add_physicalconnector(const std::string &lc, const std::string &pc) {
  LogicalConnector *l = find_logicalconnector(lc);
  if (!l || !valid_name(pc) || find_physicalconnector(lc, pc)) return -1;
  l->pcs.push_back(PhysicalConnector{.name = pc});
  return 0;
}

PhysicalConnector *find_physicalconnector(const std::string &lc, const std::string &pc) {
  LogicalConnector *l = find_logicalconnector(lc);
  if (!l) return nullptr;
  for (PhysicalConnector &p : l->pcs)
    if (p.name == pc) return &p;
  return nullptr;
}

LogicalConnector *find_logicalconnector_of_physicalconnector(const std::string &pc) {
  for (LogicalConnector &l : g_cp.lcs)
    for (PhysicalConnector &p : l.pcs)
      if (p.name == pc) return &l;
  return nullptr;
}

int get_logicalconnector_uci_index(const std::string &lc) {
  LogicalConnector *l = find_logicalconnector(lc);
  return l ? l->uci_index : -1;
}

void set_logicalconnector_uci_index(const std::string &lc, int slot) {
  if (LogicalConnector *l = find_logicalconnector(lc)) l->uci_index = slot;
}

void chargingpoint_dump() {
  LOGINFO("cp %s", g_cp.name.c_str());
  for (const LogicalConnector &l : g_cp.lcs) {
    LOGINFO("  lc %s", l.name.c_str());
    for (const PhysicalConnector &p : l.pcs) LOGINFO("    pc %s", p.name.c_str());
  }
}

int get_cp_lc_pc_from_event_name(const std::string &event, std::string &serial, std::string &lc,
                                 std::string &pc) {
  serial.clear();
  size_t dot = event.find('.');
  if (event.size() < 13 || dot != 12) return -1;
  serial = event.substr(0, 12);
  size_t end = event.find('.', 13);
  std::string word = event.substr(13, end == std::string::npos ? std::string::npos : end - 13);
  if (find_logicalconnector(word)) {
    lc = word;
    pc = find_logicalconnector_of_physicalconnector(word) ? word : "unknown";
    return 0;
  }
  if (LogicalConnector *l = find_logicalconnector_of_physicalconnector(word)) {
    pc = word;
    lc = l->name;
    return 0;
  }
  return -1;
}

}  // namespace plinthd
