// Discovery of the point's connectors, their initial state and the merge of
// their charging rules with package plinthd; the keep-alive timer.
#include <cstdlib>

#include "daemon.h"
#include "log.h"
#include "model.h"
#include "plinthdfsm.h"
#include "root.h"
#include "uci_plinthd.h"

namespace plinthd {

PlinthdContext g_plinthd;

namespace {

// Adds a logical connector with its run-time slot and counts it.
void add_lc(const std::string &name) {
  LOGINFO("add logical connector %s", name.c_str());
  if (add_logicalconnector(name) != 0) return;
  int slot = uci_plinthd_rt_add_connector(name.c_str());
  if (slot < 0) LOGERR("no run-time slot for logical connector %s: its events are dropped", name.c_str());
  set_logicalconnector_uci_index(name, slot);
  uci_plinthd_rt_internal_logical_connectors_set(uci_plinthd_rt_internal_logical_connectors_get() + 1);
}

// A value a logical connector answered that differs from the current one
// becomes current and is stored.
template <class T, class Store>
void merge(const std::optional<T> &answered, T &current, const char *log, Store store) {
  if (!answered || *answered == current) return;
  current = *answered;
  LOGINFO(log, static_cast<int>(current));
  store(current);
}

}  // namespace

void dont_finish_uloop_cb(loop::Timeout &t) {
  uci_plinthd_rt_commit_when_large();
  t.set(kKeepAliveMs);
}

void init_logical_connectors(const std::string &host) {
  bus::Context *ctx = g_plinthd.ubus;
  if (!ctx || !ctx->connected()) return;
  std::vector<bus::ObjectInfo> found;
  ctx->lookup(host + "*", [&](const bus::ObjectInfo &o) { found.push_back(o); });
  for (const bus::ObjectInfo &o : found) discovery_add_logical_connectors(o);
}

void discovery_add_logical_connectors(const bus::ObjectInfo &o) {
  if (o.signature.empty()) return;
  const std::string &path = o.path;
  if (path.size() > 12 && path[12] == '/') {
    LOGINFO("local cp method %s, it's not under plinthd", path.c_str());
    return;
  }
  if (path.size() <= 13 || path[12] != '.') {
    LOGINFO("dont add non connectors");
    return;
  }
  std::string word = path.substr(13);
  if (word.size() > kMaxConnectorName) {
    LOGERR("connector name of %.*s longer than %zu characters: skipped", 13, path.c_str(), kMaxConnectorName);
    return;
  }
  LOGINFO("add connector %s?", path.c_str());
  std::string lc;
  ubus_get_logical_connector_invoke(kConnectorTimeoutMs, path, lc);
  if (lc.empty()) {
    LOGINFO("pure logical connector %s", word.c_str());
    if (!find_logicalconnector(word)) add_lc(word);
    return;
  }
  LOGINFO("invoke logical connector %s", lc.c_str());
  if (lc.size() > kMaxConnectorName) {
    LOGERR("logical connector name of %s longer than %zu characters: skipped", word.c_str(), kMaxConnectorName);
    return;
  }
  if (!find_logicalconnector(lc)) add_lc(lc);
  if (!find_physicalconnector(lc, word)) {
    LOGINFO("add physical connector %s", word.c_str());
    add_physicalconnector(lc, word);
  }
}

bool run_discovery() {
  std::string host = station::hostname().substr(0, 31);
  if (host.empty() || host[0] != '7') {
    LOGWARN("non chargingpoint");
    return false;
  }
  // The counter survives restarts in the run-time package: this discovery
  // counts from zero.
  uci_plinthd_rt_internal_logical_connectors_set(0);
  chargingpoint_init(host);
  init_logical_connectors(host);
  if (uci_plinthd_rt_internal_logical_connectors_get() == 0) {
    LOGWARN("not found any logical connector!");
    std::exit(0);
  }
  chargingpoint_dump();
  return true;
}

void run_init_cp() {
  register_event_handlers();
  const std::string &host = g_cp.name;
  for (const LogicalConnector &lc : g_cp.lcs) {
    int slot = lc.uci_index;
    if (slot < 0) continue;
    std::string fsm;
    ubus_get_fsm_invoke(kConnectorTimeoutMs, host + "." + lc.name, fsm);
    if (!fsm.empty()) {
      uci_plinthd_rt_connector_fsm_set(slot, fsm.c_str());
      uci_plinthd_rt_connector_mennekes_pilot_set(slot, fsm == "charging" ? 6 : 12);
    }
    bool any = false;
    for (const PhysicalConnector &pc : lc.pcs) {
      bool plugged = false;
      ubus_get_plugged_invoke(kConnectorTimeoutMs, host + "." + pc.name, plugged);
      any = any || plugged;
      uci_plinthd_rt_connector_plugged_set(slot, any);
      if (!plugged) continue;
      std::string recorded = uci_plinthd_rt_connector_connector_get(slot);
      LOGINFO("uci connector %s", recorded.c_str());
      if (recorded != pc.name) {
        LOGINFO("set connector %s", pc.name.c_str());
        uci_plinthd_rt_connector_connector_set(slot, pc.name.c_str());
      }
    }
  }
  ubus_merge_configuration();
}

void ubus_merge_configuration() {
  const std::string &host = g_cp.name;
  ConnectorConfig c = stored_connector_config();
  LOGINFO("min_ac_current %d", c.min_ac_current);
  for (const LogicalConnector &lc : g_cp.lcs) {
    LOGINFO("lc %s", lc.name.c_str());
    std::string object = host + "." + lc.name;
    ConnectorConfigReply r;
    bool answered = false;
    for (int attempt = 0; attempt < kMergeAttempts && !answered; ++attempt)
      answered = ubus_logicalconnector_get_configuration_invoke(kConnectorTimeoutMs, object, r) == bus::STATUS_OK;
    if (!answered) {
      LOGWARN("get_configuration_invoke error, skip set_configuration");
      uci_plinthd_commit();
      post(event_CONFIGURED);
      return;
    }
    merge(r.remote_auth, c.remote_auth, "new remote auth %d",
          [](bool v) { uci_plinthd_internal_remote_validation_set(v); });
    merge(r.client, c.client, "new client %d", [](int32_t v) { uci_plinthd_internal_client_type_set(v); });
    merge(r.stop_transaction_on_ev_side_disconnect, c.stop_transaction_on_ev_side_disconnect,
          "new stop transaction on ev side disconnect %d",
          [](bool v) { uci_plinthd_internal_stop_transaction_on_ev_side_disconnect_set(v ? 1 : 0); });
    merge(r.connection_timeout, c.connection_timeout, "new connection timeout %d",
          [](int32_t v) { uci_plinthd_internal_connection_timeout_set(v); });
    merge(r.single_logical_connector, c.single_logical_connector, "new single_logical_connector %d",
          [](bool v) { uci_plinthd_internal_single_logical_connector_set(v); });
    merge(r.check_proximity_on_disconnect, c.check_proximity_on_disconnect, "new check_proximity_on_disconnect %d",
          [](bool v) { uci_plinthd_internal_check_proximity_on_disconnect_set(v); });
    merge(r.min_ac_current, c.min_ac_current, "new min_ac_current %d",
          [](int32_t v) { uci_plinthd_internal_min_ac_current_set(v); });
    merge(r.overcurrent_timeout, c.overcurrent_timeout, "new overcurrent timeout %d",
          [](int32_t v) { uci_plinthd_internal_overcurrent_timeout_set(v); });
  }
  if (c.min_ac_current < 1) {
    c.min_ac_current = 6;
    LOGINFO("reset min_ac_current %d", c.min_ac_current);
    uci_plinthd_internal_min_ac_current_set(c.min_ac_current);
  }
  if (c.overcurrent_timeout < 1 || c.overcurrent_timeout > 65535) {
    c.overcurrent_timeout = 8;
    LOGINFO("reset overcurrent_timeout %d", c.overcurrent_timeout);
    uci_plinthd_internal_overcurrent_timeout_set(c.overcurrent_timeout);
  }
  for (const LogicalConnector &lc : g_cp.lcs)
    ubus_logicalconnector_set_configuration_invoke(kConnectorTimeoutMs, host + "." + lc.name, c);
  uci_plinthd_commit();
  post(event_CONFIGURED);
}

}  // namespace plinthd
