// fernscan: drives the charging points on the Modbus line behind the local
// gateway. Start-up: logging, loop, gateway link, bus and the daemon object,
// the gateway's events, the packages, the journals and the day-energy
// timers, the state machine, the watchdog subscription; then the loop runs
// until the process is ended.
#include <signal.h>

#include <string>

#include "bus.h"
#include "codes.h"
#include "inputs.h"
#include "journal.h"
#include "journals.h"
#include "ubus/events.h"
#include "daemon.h"
#include "log.h"
#include "loop.h"
#include "rkh.h"
#include "rkh/fernscanfsm/fernscanfsm.h"
#include "stats.h"
#include "supervisor_client.h"
#include "ubus/objects.h"
#include "uci/fernscan.h"
#include "ucix.h"

using namespace fernscan;
static fernscan::daemon_ctx &fs = fernscan::fernscan;

static constexpr int kWatchdogTimeoutMs = 180000;
static constexpr uint32_t kHealthcheckMs = 30000;
static loop::Timeout healthcheck;

static void healthcheck_cb(loop::Timeout &t) {
  if (supervisor::supervisor_client_kick() != 0) supervisor::supervisor_client_init(kWatchdogTimeoutMs);
  t.set(kHealthcheckMs);
}

int main() {
  log_init(LOG_OUTPUT_SYSLOG, "fernscan");
  log_set_level(LOG_LEVEL_INFO);
  ucix_variant v;
  v.retype_section = false;
  v.commit_missing_is_one = false;
  ucix_set_variant(v);

  loop::init();
  signal(SIGPIPE, SIG_IGN);
  healthcheck.cb = healthcheck_cb;
  healthcheck.set(kHealthcheckMs);

  std::string host;
  int port = 0;
  gateway_address(host, port);
  fs.modbus = modbus_open(host.c_str(), port);
  if (!fs.modbus) {
    LOGERR("error modbus tcp connect, die!");
    return -1;
  }
  // A TERM while an exchange blocks (the gateway gone, the library retrying
  // it) ends that exchange within its time-out.
  loop::on_stop_signal(modbus_stop_hook);

  static bus::Context ubus;
  if (ubus.connect() != bus::STATUS_OK) {
    LOGERR("Failed to connect to ubus\n");
    return -1;
  }
  if (fernscan_object_add(ubus) != bus::STATUS_OK) {
    ubus.disconnect();
    return -1;
  }
  fs.ubus = &ubus;
  LOGINFO("Connected to UBUS, id: %08x\n", ubus.id());
  ubus.on_disconnect = [](bus::Context &) {
    LOGERR("ubus connection lost");
    loop::end();
  };
  register_daemon_handlers(ubus);
  warnings_set_sinks({send_warning, [](const char *lc, const char *text, const char *onoff) {
                        csv_save_warning(lc, text, onoff);
                      }});
  set_session_sink([](int i, int lc, int state) { csv_save_session(state, i, lc); });

  uci_fernscan_init();
  uci_fernscan_save();
  uci_fernscan_commit();
  uci_fernscan_rt_init();
  uci_fernscan_rt_save();
  csv_sessions_warnings_init();
  stats_init();

  hsm::set_priorities(8);
  rkh_hk_start(fernscanfsm, kFernscanQueue);
  supervisor::supervisor_client_init(kWatchdogTimeoutMs);
  LOGINFO("uloop_run");
  loop::run();

  // No step or kick runs while the watchdog is told that the poller leaves.
  fs.step.cancel();
  healthcheck.cancel();
  rkh_hk_exit();
  csv_sessions_warnings_close();
  supervisor::supervisor_client_close();
  unregister_daemon_handlers(ubus);
  // Out of the stop hook's reach before it is freed.
  modbus_t *ctx = fs.modbus;
  fs.modbus = nullptr;
  modbus_context_close(ctx);
  fs.ubus = nullptr;
  ubus.disconnect();
  loop::done();
  log_deinit();
  return 0;
}
