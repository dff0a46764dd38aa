#include "cptable.h"

#include "log.h"

namespace paymerd {

ChargingPointInfo charging_point_info;

namespace {
bool valid(int cp, int lc = 0, int pc = 0) {
  return cp == 0 && lc >= 0 && lc < kMaxLogical && pc >= 0 && pc < kMaxPhysical;
}
}  // namespace

void cptable_clear() {
  ChargingPointInfo &c = charging_point_info;
  c.name.clear();
  c.lconn_count = 0;
  for (LogicalConnector &l : c.lconns) {
    l.name.clear();
    l.rkh_index = 0;
    l.stop_charging.cancel();
    l.pconn_count = 0;
    l.pconns = {};
  }
}

ChargingPointInfo *get_chargingpoint(int cp) { return cp == 0 ? &charging_point_info : nullptr; }

int is_chargingpoint_name(int cp, const std::string &name) {
  return cp == 0 && !charging_point_info.name.empty() && charging_point_info.name == name ? 0 : -1;
}

int get_logical_connector_count(int cp) { return cp == 0 ? charging_point_info.lconn_count : 0; }

void set_logical_connector_count(int cp, int n) {
  if (cp == 0 && n >= 0 && n <= kMaxLogical) charging_point_info.lconn_count = n;
}

int find_logical_connector_index(int cp, const std::string &name) {
  if (cp != 0) return -1;
  for (int i = 0; i < charging_point_info.lconn_count; i++)
    if (charging_point_info.lconns[static_cast<size_t>(i)].name == name) return i;
  return -1;
}

std::string get_logical_connector_name(int cp, int lc) {
  return valid(cp, lc) ? charging_point_info.lconns[static_cast<size_t>(lc)].name : std::string();
}

int get_logical_connector_rkh_index(int cp, int lc) {
  return valid(cp, lc) ? charging_point_info.lconns[static_cast<size_t>(lc)].rkh_index : -1;
}

void set_logical_connector_rkh_index(int cp, int lc, int slot) {
  if (valid(cp, lc)) charging_point_info.lconns[static_cast<size_t>(lc)].rkh_index = slot;
}

int get_physical_connector_count(int cp, int lc) {
  return valid(cp, lc) ? charging_point_info.lconns[static_cast<size_t>(lc)].pconn_count : 0;
}

void set_physical_connector_count(int cp, int lc, int n) {
  if (valid(cp, lc) && n >= 0 && n <= kMaxPhysical)
    charging_point_info.lconns[static_cast<size_t>(lc)].pconn_count = n;
}

std::string get_physical_connector_name(int cp, int lc, int pc) {
  return valid(cp, lc, pc) ? charging_point_info.lconns[static_cast<size_t>(lc)].pconns[static_cast<size_t>(pc)].name
                           : std::string();
}

void set_physical_connector_flag(int cp, int lc, int pc, uint8_t plugged) {
  if (valid(cp, lc, pc))
    charging_point_info.lconns[static_cast<size_t>(lc)].pconns[static_cast<size_t>(pc)].plugged = plugged;
}

bool find_physical_connector(int cp, const std::string &name, int &lc, int &pc) {
  if (cp != 0) return false;
  for (int i = 0; i < charging_point_info.lconn_count; i++) {
    const LogicalConnector &l = charging_point_info.lconns[static_cast<size_t>(i)];
    for (int j = 0; j < l.pconn_count; j++) {
      if (l.pconns[static_cast<size_t>(j)].name == name) {
        lc = i;
        pc = j;
        return true;
      }
    }
  }
  return false;
}

bool check_if_connectors_are_already_found(int cp, const std::string &name) {
  LOGINFO("Connector to compare: %s\n", name.c_str());
  if (cp != 0 || split_sn(name) != charging_point_info.name) return true;
  for (int i = 0; i < charging_point_info.lconn_count; i++) {
    const LogicalConnector &l = charging_point_info.lconns[static_cast<size_t>(i)];
    LOGINFO("Index: %d --> Found logical connector: %s\n", i, l.name.c_str());
    LOGINFO("Number of physical connectors: %d\n", l.pconn_count);
    if (l.name == name) {
      LOGINFO("Logical connector is registered!\n");
      return true;
    }
    if (l.pconn_count > 1) {
      LOGINFO("More than one physical connector for logical connector: %s\n", l.name.c_str());
      for (int j = 0; j < l.pconn_count; j++) {
        const std::string &p = l.pconns[static_cast<size_t>(j)].name;
        LOGINFO("Index: %d.%d --> Found logical connector: %s\n", i, j, p.c_str());
        if (p == name) {
          LOGINFO("Pyshical connector is registered!\n");
          return true;
        }
      }
    }
  }
  return false;
}

std::string event_word(const std::string &name) {
  size_t a = name.find('.');
  if (a == std::string::npos) return {};
  size_t b = name.find('.', a + 1);
  return name.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

std::string split_sn(const std::string &name) { return name.substr(0, 12); }

std::string lconn_suffix(const std::string &name) { return name.size() > 13 ? name.substr(13) : std::string(); }

int find_lconn_by_event_name(const std::string &event, int &pc) {
  std::string sn = split_sn(event);
  std::string word = event_word(event);
  if (word.empty() || sn != charging_point_info.name) return -1;
  for (int i = 0; i < charging_point_info.lconn_count; i++) {
    const LogicalConnector &l = charging_point_info.lconns[static_cast<size_t>(i)];
    for (int j = 0; j < l.pconn_count; j++) {
      if (lconn_suffix(l.pconns[static_cast<size_t>(j)].name) == word) {
        pc = j;
        return i;
      }
    }
    if (lconn_suffix(l.name) == word) {
      pc = 0;
      return i;
    }
  }
  return -1;
}

}  // namespace paymerd
