// talvendv16 and talvendv15: the backend link daemon. main brings its modules up in a fixed
// order (packages, identity, bus object, daemon machine, watchdog) and runs
// the loop; everything after start-up is driven by the state machines. The
// process ends itself in the cases listed with each exit below and relies on
// the service manager to start it again.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "bus.h"
#include "chargingpoint.h"
#include "connectors.h"
#include "korvanta.h"
#include "log.h"
#include "loop.h"
#include "rkh.h"
#include "root.h"
#include "serialnumber.h"
#include "soap.h"
#include "supervisor_client.h"
#include "talvend_global.h"
#include "talvend_methods.h"
#include "talvendfsm.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

namespace {

constexpr int64_t kHealthcheckMs = 30000;
constexpr int32_t kWatchdogTimeoutMs = 180000;
constexpr rlim_t kOpenFiles = 4096;

loop::Timeout healthcheck_timer;

// Sleeps ms milliseconds, STATION_TIME_SCALE times faster in tests.
void pause_ms(long ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms / static_cast<long>(loop::time_scale())));
}

void healthcheck_cb(loop::Timeout &t) {
  long mb = station::peak_resident_kb() / 1024;
  if (mb >= uci_talvend_healthcheck_max_megabytes_mem_get()) {
    LOGINFO("restart ocpp due to memory usage %ldMB", mb);
    exit(0);
  }
  if (supervisor::supervisor_client_kick() != 0) supervisor::supervisor_client_init(kWatchdogTimeoutMs);
  t.set(kHealthcheckMs);
}

int conversion_type_getter() { return uci_talvend_internal_connectors_conversion_type_get(); }

}  // namespace

int main() {
  // The log identity is the program's name, as its service and log file are.
  log_init(LOG_OUTPUT_SYSLOG, TALVEND_OCPP == 15 ? "talvendv15" : "talvendv16");
  log_set_level(LOG_LEVEL_INFO);
  LOGINFO("%s", __func__);

  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= kOpenFiles ? kOpenFiles : rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) LOGERR("error setting limit no files");
  } else {
    LOGERR("error setting limit no files");
  }

  loop::init();
  signal(SIGPIPE, SIG_IGN);

  healthcheck_timer.cb = healthcheck_cb;

  talvend.fsm = &talvend_fsm::talvendfsm;
  talvend_fsm::talvendfsm.ctx = &talvend;

  cp_table_clear();
  cp_table_register_lookups();

  std::string hostname = station::hostname().substr(0, 31);

  uci_talvend_init();
  uci_talvend_save();
  uci_talvend_commit();
  uci_talvend_rt_init();
  uci_talvend_rt_save();
  uci_talvend_rt_commit();
  connectors_set_conversion_type_source(conversion_type_getter);

  uci_korvanta_init();

#if TALVEND_OCPP != 15
  if (hostname.rfind("0T4", 0) != 0) {
    talvend_charging_profiles_init();
    talvend_certificates_init();
  } else {
    LOGINFO("kq37 dont load cp neither certs");
  }
#endif

  uci_cellmond_init();

  if (parse_factorycode_by_serialnumber() < 0) {
    LOGWARN("wrong cfg code?!");
    pause_ms(5000);
    exit(-1);
  }

  uci_talvend_rt_internal_up_time_since_set(static_cast<int32_t>(time(nullptr)));
  // Armed once the packages are read: a package refused until it is mended
  // keeps the loop running meanwhile.
  healthcheck_timer.set(kHealthcheckMs);

  bus::Context ubus;
  talvend.ubus = &ubus;
  if (ubus.connect() != bus::STATUS_OK) {
    LOGERR("Failed to connect to ubus\n");
    return -1;
  }
  // Without its bus there is nothing left to serve: end the loop and let the
  // service manager start the daemon again.
  ubus.on_disconnect = [](bus::Context &) {
    LOGERR("ubus connection lost");
    loop::end();
  };

  ubus_talvend_add_object(ubus);
  LOGINFO("Connected to UBUS, id: %08x\n", ubus.id());

  rkh_thread_start(talvend_fsm::talvendfsm);

  supervisor::supervisor_client_init(kWatchdogTimeoutMs);

  LOGINFO("uloop_run");
  loop::run();

  healthcheck_timer.cancel();
  supervisor::supervisor_client_close();
  ubus.disconnect();
  talvend.ubus = nullptr;
  talvend_transport_teardown();
  soap_io_teardown();
  soap_server_stop();
  loop::done();
  talvend_ftp_cleanup();
  return 0;
}
