// Opens the terminal server, discovers the connectors and polls until the
// terminal has connected and confirmed itself.
#include <vector>

#include "cptable.h"
#include "invokes.h"
#include "log.h"
#include "paymerd.h"
#include "paymerdfsm.h"
#include "uci_paymerd.h"

namespace paymerd::mainfsm {

namespace {
loop::Timeout g_init_limit(initialization_timeout_cb);

std::vector<std::string> lookup_paths(const std::string &pattern) {
  std::vector<std::string> paths;
  daemon().a.lookup(pattern, [&paths](const bus::ObjectInfo &o) { paths.push_back(o.path); });
  return paths;
}

void add_connector(const std::string &path) {
  if (path.size() > 12 && path[12] == '/') {
    LOGINFO("local cp method %s, it's not under regfeed\n", path.c_str());
    return;
  }
  LOGINFO("add connector %s?\n", path.c_str());
  std::string word = invoke_get_logical_connector(path);
  if (word.empty()) return;
  ChargingPointInfo &cp = charging_point_info;
  std::string lname = cp.name + "." + word;
  int lc = find_logical_connector_index(0, lname);
  if (lc < 0) {
    if (cp.lconn_count >= kMaxLogical) {
      LOGWARN("no room for logical connector %s, ignored\n", lname.c_str());
      return;
    }
    lc = cp.lconn_count;
    LOGINFO("add logical connector %s\n", lname.c_str());
    LOGINFO("set new rkh index %d-%d->%d\n", 0, lc, lc);
    LogicalConnector &l = cp.lconns[static_cast<size_t>(lc)];
    l.name = lname;
    l.rkh_index = lc;
    l.pconn_count = 0;
    cp.lconn_count++;
    uci_paymerd_connector_last_bank_operation_id_load(lc, word);
    invoke_set_configuration(lname);
  }
  LogicalConnector &l = cp.lconns[static_cast<size_t>(lc)];
  for (int j = 0; j < l.pconn_count; j++)
    if (l.pconns[static_cast<size_t>(j)].name == path) return;
  if (l.pconn_count >= kMaxPhysical) {
    LOGWARN("no room for physical connector %s, ignored\n", path.c_str());
    return;
  }
  int pc = l.pconn_count++;
  LOGINFO("add physical connector[%d] %s\n", pc, path.c_str());
  l.pconns[static_cast<size_t>(pc)].name = path;
  int plugged = invoke_get_plugged(path);
  l.pconns[static_cast<size_t>(pc)].plugged = plugged > 0 ? 1 : 0;
}

void init_logical_connectors(int cp) {
  LOGINFO("%s\n", __func__);
  ChargingPointInfo *c = get_chargingpoint(cp);
  if (!c) return;
  for (const std::string &p : lookup_paths(c->name + "*")) add_connector(p);
}

void discovery_list_result(const std::string &path) {
  if (path.compare(0, 3, "7M0") == 0 && path.size() > 11 && (path[11] == '1' || path[11] == '2')) {
    LOGINFO("inverter %s, it's not under talvend\n", path.c_str());
    return;
  }
  if (path.size() > 12 && path[12] == '/') {
    LOGINFO("local cp method %s, it's not under talvend\n", path.c_str());
    return;
  }
  std::string sn = split_sn(path);
  if (is_chargingpoint_name(0, sn) == 0) {
    LOGINFO("repeated cp %s\n", sn.c_str());
    return;
  }
  charging_point_info.name = sn;
  LOGINFO("[%d][%s]\n", 0, sn.c_str());
  init_logical_connectors(0);
}

void entry_init(hsm::Machine &) {
  LOGINFO("%s\n", __func__);
  g_init_limit.set(kInitLimitMs);
  Daemon &d = daemon();
  if (!d.active) {
    LOGINFO("Starting MS...\n");
    start_server(kTerminalPort);
  }
  for (const std::string &p : lookup_paths(d.hostname + "*")) discovery_list_result(p);
  arm_poll(kPollMs);
}

void exit_init(hsm::Machine &) {
  LOGINFO("%s\n", __func__);
  daemon().poll.cancel();
  g_init_limit.cancel();
}

constexpr hsm::Row rows[] = {
    {CHECK_REQUEST, hsm::always, hsm::no_action, &check},
    {CHECKED, hsm::always, hsm::no_action, &init_lconnectors},
};
}  // namespace

constinit const hsm::State init = {.name = "init", .entry = entry_init, .exit = exit_init, .rows = rows};

}  // namespace paymerd::mainfsm
