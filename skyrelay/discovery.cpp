#include "discovery.h"

#include <vector>

#include "log.h"
#include "loop.h"
#include "root.h"
#include "skyrelay.h"
#include "ubus_skyrelay.h"
#include "uci_skyrelay.h"

namespace skyrelay {

ChargingPoint charging_point_info;

namespace {

std::vector<std::string> list(const std::string &pattern) {
  std::vector<std::string> paths;
  ubus().lookup(pattern, [&](const bus::ObjectInfo &o) { paths.push_back(o.path); });
  return paths;
}

void add_connector(const std::string &path) {
  ChargingPoint &cp = charging_point_info;
  LOGINFO("add connector %s?\n", path.c_str());
  std::string word;
  int st = bus::STATUS_TIMEOUT;
  for (int tries = 0; tries < 4 && st == bus::STATUS_TIMEOUT; ++tries) {
    st = ubus_get_logical_connector_invoke(path, word);
    if (st == bus::STATUS_TIMEOUT && tries < 3) LOGINFO("ubus invoke error: %s\n", bus::strerror(st));
  }
  if (st != bus::STATUS_OK || word.empty()) {
    LOGINFO("ubus invoke error: %s\n", bus::strerror(st));
    LOGINFO("pure logical connector %s\n", path.c_str());
    return;
  }
  LOGINFO("invoke logical connector %s\n", word.c_str());
  std::string name = cp.serial + "." + word;
  for (int l = 0; l < cp.lc_count; ++l) {
    LogicalConnector &lc = cp.lcs[static_cast<size_t>(l)];
    if (lc.name != name) continue;
    if (lc.pc_count >= kMaxPcs) {
      LOGWARN("no room for physical connector %s of %s, ignored", path.c_str(), name.c_str());
      return;
    }
    LOGINFO("add physical connector[%d] %s\n", lc.pc_count, path.c_str());
    lc.pcs[static_cast<size_t>(lc.pc_count++)] = path;
    return;
  }
  if (cp.lc_count >= kMaxLcs) {
    LOGWARN("no room for logical connector %s, ignored", name.c_str());
    return;
  }
  LOGINFO("add logical connector %s\n", name.c_str());
  LogicalConnector &lc = cp.lcs[static_cast<size_t>(cp.lc_count++)];
  lc.name = name;
  LOGINFO("add physical connector[%d] %s\n", lc.pc_count, path.c_str());
  lc.pcs[static_cast<size_t>(lc.pc_count++)] = path;
}

void init_logical_connectors() {
  ChargingPoint &cp = charging_point_info;
  cp.lc_count = 0;
  for (const std::string &p : list(cp.serial + "*")) {
    if (p.size() >= 13 && p[12] == '/') {
      LOGINFO("local cp method %s, it's not under regfeed\n", p.c_str());
      continue;
    }
    add_connector(p);
  }
}

bool restarting = false;

}  // namespace

void check_discovery() {
  std::string host = station::hostname();
  if (host.size() > 32) host.resize(32);
  if (host.starts_with("0T4")) {
    host = uci_skyrelay_device_name_get();
    LOGINFO("NEW SN: %s\n", host.c_str());
  }
  charging_point_info = ChargingPoint{};
  for (const std::string &p : list(host + "*")) {
    if (p.starts_with("7M0") && p.size() >= 12 && (p[11] == '1' || p[11] == '2')) {
      LOGINFO("inverter %s, it's not under talvend\n", p.c_str());
      continue;
    }
    if (p.size() > 12 && p[12] == '/') {
      LOGINFO("local cp method %s, it's not under talvend\n", p.c_str());
      continue;
    }
    if (!charging_point_info.serial.empty()) {
      if (p.substr(0, 12) == charging_point_info.serial) LOGINFO("repeated cp %s\n", p.c_str());
      continue;
    }
    charging_point_info.serial = p.substr(0, 12);
    LOGINFO("[%d][%s]\n", 0, charging_point_info.serial.c_str());
    init_logical_connectors();
  }
  LOGINFO("Discovery OK!");
}

void ubusobjectadd_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"id", bus::INT32}, {"path", bus::STRING}};
  auto f = bus::parse(msg, policy);
  if (!f[1]) return;
  std::string path(f[1]->str());
  if (!path.starts_with("7")) return;
  if (path.size() > 12 && path[12] == '/') {
    LOGVERBOSE("local cp method %s, it's not under skyrelay", path.c_str());
    return;
  }
  std::string sn = path.substr(0, 12);
  LOGINFO("sn %s", sn.c_str());
  const ChargingPoint &cp = charging_point_info;
  if (sn != cp.serial || path.find('.') == std::string::npos) return;
  for (int l = 0; l < cp.lc_count; ++l) {
    const LogicalConnector &lc = cp.lcs[static_cast<size_t>(l)];
    bool known = lc.name == path;
    if (lc.pc_count > 1)
      for (int p = 0; p < lc.pc_count; ++p) known = known || lc.pcs[static_cast<size_t>(p)] == path;
    if (known) {
      LOGINFO("Object detected already exists\n");
      return;
    }
  }
  LOGINFO("new logical/physical/connector[%s]: discover whole plant again, be simple", path.c_str());
  restarting = true;
  loop::end();
}

bool restart_requested() { return restarting; }

}  // namespace skyrelay
