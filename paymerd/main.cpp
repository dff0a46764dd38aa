// The payment daemon: takes card payments for the unit's connectors through
// one payment terminal that connects to it on port 4455.

#include <cstdlib>

#include "cptable.h"
#include "events.h"
#include "h24.h"
#include "handlers.h"
#include "log.h"
#include "loop.h"
#include "objects.h"
#include "paymerd.h"
#include "paymerdfsm.h"
#include "paymerdlconnfsm.h"
#include "rkh.h"
#include "root.h"
#include "supervisor_client_sync.h"
#include "uci_paymerd.h"

namespace paymerd {

bool check_if_paymerdlconnfsm_is_idle() {
  LOGINFO("Checking if charger is idle...\n");
  bool seen = false;
  for (int i = 0; i < get_logical_connector_count(0); i++) {
    for (int j = 0; j < get_physical_connector_count(0, i); j++) {
      std::string p = get_physical_connector_name(0, i, j);
      LOGINFO("Index: %d.%d --> Found physical connector: %s\n", i, j, p.c_str());
      int idx = lconnfsm::get_lconnfsm_state_by_physical_connector(p);
      LOGINFO("State index for that connector FSM: %d\n", idx);
      if (idx > 1) return false;
      seen = true;
    }
  }
  return seen;
}

void healthcheck_cb(loop::Timeout &t) {
  long mb = station::peak_resident_kb() / 1024;
  long max = uci_paymerd_healthcheck_max_megabytes_mem_get();
  LOGVERBOSE("Memory usage = %ldMB of max memory = %ldMB\n", mb, max);
  daemon().framer.report();  // bytes skipped in a run of garbage still going on
  terminal_log_flush();       // refusals counted in a minute that has ended
  if (mb >= max && check_if_paymerdlconnfsm_is_idle()) {
    LOGWARN("restart paymerd due to memory usage %ldMB of max memory %ldMB", mb, max);
    lconnfsm::refuse_waiting_payments("charger");
    exit(0);
  }
  if (supervisor_client_sync::supervisor_client_kick() != 0) {
    supervisor_client_sync::supervisor_client_close();
    supervisor_client_sync::supervisor_client_init(kWatchdogTimeoutMs);
  }
  t.set(kHealthcheckMs);
}

}  // namespace paymerd

using namespace paymerd;

int main() {
  Daemon &d = daemon();
  d.active = 0;
  d.clts = 0;
  d.com = 1;
  log_init(LOG_OUTPUT_SYSLOG, "paymerd");
  LOGINFO("-----PAYMERD-----");

  loop::init();

  if (uci_paymerd_init() != 0) {
    LOGERR("Failed to get uci configuration");
    return -1;
  }
  uci_paymerd_save();
  uci_korvanta_process();
  if (uci_paymerd_init() != 0) {
    LOGERR("Failed to get uci configuration");
    return -1;
  }
  h24::set_related_op_code(uci_paymerd_internal_related_op_code_get());

  d.hostname = station::hostname().substr(0, 24);

  if (d.a.connect() != bus::STATUS_OK || d.b.connect() != bus::STATUS_OK) {
    LOGERR("Failed to connect to ubus");
    return -1;
  }
  auto lost = [](bus::Context &) {
    LOGERR("ubus connection lost");
    exit(-1);
  };
  d.a.on_disconnect = lost;
  d.b.on_disconnect = lost;

  register_object_add();
  register_payment_requests();
  if (objects_add() != bus::STATUS_OK) {
    LOGERR("failed to add the bus objects");
    return -1;
  }
  LOGINFO("Connected to UBUS, id: %d\n", static_cast<int>(d.a.id()));
  LOGINFO("Connected to UBUS, id: %d\n", static_cast<int>(d.b.id()));

  paymerd_logs_dir_init();

  hsm::set_priorities(8);
  lconnfsm::paymerdlconnfsm_setup();
  rkh_hk_start(mainfsm::paymerdfsm, 64);

  d.health.cb = healthcheck_cb;
  d.health.set(kHealthcheckMs);
  supervisor_client_sync::supervisor_client_init(kWatchdogTimeoutMs);

  loop::run();

  LOGINFO("=> Exiting ...");
  rkh_hk_exit();
  terminal_close();
  supervisor_client_sync::supervisor_client_close();
  uci_paymerd_cleanup();
  loop::done();
  log_deinit();
  return 0;
}
