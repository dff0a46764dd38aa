// pilotrix: the AC charge controller of one logical connector, started as
// pilotrix or pilotrixright (the program name names its packages and its
// log identity). Start-up in the order of the charge controller's design:
// logging, loop, signals, packages, identity, connectors, outputs, bus,
// partner discovery, journals, state machine, then the loop until SIGTERM.
#include <signal.h>
#include <unistd.h>

#include "adc.h"
#include "bus.h"
#include "connectors.h"
#include "journals.h"
#include "korvanta.h"
#include "log.h"
#include "loop.h"
#include "pilotrixfsm.h"
#include "pwm.h"
#include "relays.h"
#include "root.h"
#include "startup.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"
#include "ucix.h"

int main(int, char **argv) {
  std::string prog = program_name(argv[0]);
  log_init(LOG_OUTPUT_SYSLOG, prog.c_str());
  log_set_level(LOG_LEVEL_INFO);
  LOGINFO("main");

  loop::init();
  signal(SIGPIPE, SIG_IGN);
  exit_signal_prepare(prog);
  exit_signal_install();
  ucix_variant v = ucix_get_variant();
  v.retype_section = false;  // an existing section keeps its type
  ucix_set_variant(v);

  if (prog == "pilotrixright") {
    LOGINFO("sleep 1");
    sleep(1);
  }
  loop::Timeout keep_alive([](loop::Timeout &t) { t.set(30000); });
  keep_alive.set(30000);

  if (uci_pilotrix_init(prog.c_str()) != 0) {
    LOGERR("cannot open the package %s", prog.c_str());
    return 255;
  }
  uci_pilotrix_save();
  uci_pilotrix_commit();
  std::string rt = prog + "_rt";
  if (uci_pilotrix_rt_init(rt.c_str()) != 0) {
    LOGERR("cannot open the package %s", rt.c_str());
    return 255;
  }
  uci_pilotrix_rt_session_plugged_set(0);
  uci_pilotrix_rt_save();
  uci_pilotrix_rt_commit();
  uci_korvanta_init();

  std::string host = station::hostname().substr(0, 24);
  uci_pilotrix_internal_serialnumber_set(host.c_str());
  uci_pilotrix_internal_whoami_set(prog.c_str());
  if (std::string(uci_pilotrix_internal_logical_connector_get()).empty())
    uci_pilotrix_internal_logical_connector_set((host + ".mennekes").c_str());
  std::string lconn = uci_pilotrix_internal_logical_connector_get();
  std::string factory_code = uci_korvanta_factory_code_get();
  init_physical_connectors(host, lconn, factory_code);

  // The signal path switches the lock outputs named in the package.
  exit_signal_prepare(prog);

  relays_init_check_timers();
  relay_open(uci_pilotrix_relays_accontactor_get(), RELAY_ACCONTACTOR, 15000);
  if (relay_is_configured(uci_pilotrix_relays_accontactor_schuko_get()))
    relay_open(uci_pilotrix_relays_accontactor_schuko_get(), RELAY_ACCONTACTOR_SCHUKO, 15000);
  leds_init();
  pwm_pilot_init(1000000, 1000000);
  pwm_acrelay_init(50000, 25000);

  LOGINFO("ubus publisher&object %s", prog.c_str());
  bus::Context ubus;
  if (ubus.connect() != bus::STATUS_OK) {
    LOGINFO("Failed to connect to ubus\n");
    return 255;
  }
  ubus.on_disconnect = [](bus::Context &) {
    LOGERR("ubus connection lost");
    loop::end();
  };
  if (uci_pilotrix_internal_single_logical_connector_get())
    discovery_other_logical_connector(ubus, host, lconn, factory_code);

  csv_sessions_warnings_init();
  if (rkh_thread_start(pilotrix::pilotrixfsm, pilotrix::kQueue) != 0) {
    LOGERR("cannot start pilotrixfsm");
    return 255;
  }

  LOGINFO("uloop_run\n");
  loop::run();

  LOGINFO("=> Exiting ...");
  csv_sessions_warnings_close();
  relays_stop_timers();
  ubus.disconnect();
  loop::done();
  adc_close_all();
  pwm_close_all();
  uci_pilotrix_rt_free();
  uci_pilotrix_free();
  log_deinit();
  return 0;
}
