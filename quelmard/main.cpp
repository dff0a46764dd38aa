// quelmard, the load manager: shares the plant's maximum current among the
// charging sessions of the installation and publishes a setpoint per
// session. Exits -1 when the bus cannot be reached, so that the service
// manager starts it again.
#include <csignal>
#include <ctime>

#include "bus.h"
#include "daemon.h"
#include "healthcheck.h"
#include "log.h"
#include "loop.h"
#include "plant.h"
#include "quelmardfsm.h"
#include "rkh.h"
#include "supervisor_client.h"
#include "uci_quelmard.h"

using namespace quelmard;

int main() {
  log_init(LOG_OUTPUT_SYSLOG, "quelmard");
  log_set_level(LOG_LEVEL_INFO);

  loop::init();
  std::signal(SIGPIPE, SIG_IGN);
  healthcheck_start();

  uci_quelmard_set_ucix_variant();
  if (uci_quelmard_init()) {
    uci_quelmard_save();
    uci_quelmard_commit();
  }
  if (uci_quelmard_rt_init() == 0) {
    uci_quelmard_rt_save();
    uci_quelmard_rt_commit();
  }
  plant_init("local");
  uci_quelmard_rt_internal_up_time_since_set(static_cast<int32_t>(time(nullptr)));
  stats_init();
  hooks.publish = [](const std::string &name, int32_t amps) { send_smart_current_event(name, amps, "quelmard"); };
  hooks.deferred_released = [] {
    if (hsm::in_state(quelmardfsm, maximize_power_consumption)) set_timeout_update_deferred_setpoints();
  };
  hooks.limits_changed = [] { post(event_RULE_LIMITS_CHANGED); };

  static bus::Context ubus;
  if (ubus.connect() != bus::STATUS_OK) {
    LOGINFO("Failed to connect to ubus");
    return -1;
  }
  g_quelmard.ubus = &ubus;
  ubus.on_disconnect = [](bus::Context &) {
    LOGERR("ubus connection lost");
    loop::end();
  };

  register_global_event_handlers();
  if (ubus.add_object(quelmard_object()) != bus::STATUS_OK) {
    ubus.disconnect();
    g_quelmard.ubus = nullptr;
    return -1;
  }
  LOGINFO("Connected to UBUS, id: %08x", ubus.id());

  rkh_thread_start(quelmardfsm);
  supervisor::supervisor_client_init(kWatchdogTimeoutMs);

  LOGINFO("uloop_run");
  loop::run();

  uci_quelmard_commit_pending();
  healthcheck_stop();
  supervisor::supervisor_client_close();
  g_quelmard.ubus = nullptr;
  ubus.disconnect();
  loop::done();
  log_deinit();
  return 0;
}
