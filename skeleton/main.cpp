// The skeleton daemon: the start-up every daemon of the station follows.
// Logging first, then the loop, the identity, the bus, the state machine,
// the watchdog subscription and the health check; runs until SIGTERM or
// SIGINT. Without the bus there is nothing to serve: it exits and the
// service manager starts it again.
#include "bus.h"
#include "healthcheck.h"
#include "korvanta.h"
#include "log.h"
#include "loop.h"
#include "rkh.h"
#include "serialnumber.h"
#include "skeletonfsm.h"
#include "supervisor_client.h"

int main() {
  log_init(LOG_OUTPUT_SYSLOG, "skeleton");
  log_set_level(LOG_LEVEL_INFO);
  LOGINFO("starting");

  loop::init();
  uci_korvanta_init();
  serialnumber_log_layout();

  bus::Context ubus;
  if (ubus.connect() != bus::STATUS_OK) {
    LOGERR("failed to connect to ubus");
    return 1;
  }
  ubus.on_disconnect = [](bus::Context &) {
    LOGERR("ubus connection lost");
    loop::end();
  };

  if (rkh_thread_start(skeleton::skeletonfsm) != 0) {
    LOGERR("failed to start the state machine");
    return 1;
  }
  supervisor::supervisor_client_init(skeleton::kWatchdogTimeoutMs);
  skeleton::healthcheck_start(40);

  loop::run();

  LOGINFO("=> Exiting ...");
  skeleton::healthcheck_stop();
  supervisor::supervisor_client_close();
  ubus.disconnect();
  loop::done();
  log_deinit();
  return 0;
}
