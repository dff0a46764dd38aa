// plinthd, the charging-point registry: the bus face of the unit's own
// charging point. Finds its connectors, keeps their latest values, merges
// and pushes their charging rules, answers status and configuration for the
// whole point and forwards configuration to the other daemons. Exits -1
// when the bus cannot be reached and 0 when the point must be discovered
// afresh; the service manager starts it again.
#include <csignal>
#include <string>

#include "bus.h"
#include "daemon.h"
#include "log.h"
#include "loop.h"
#include "plinthdfsm.h"
#include "rkh.h"
#include "root.h"
#include "uci_plinthd.h"

using namespace plinthd;

int main(int, char **argv) {
  std::string prog = argv[0] ? argv[0] : "plinthd";
  if (size_t slash = prog.rfind('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
  log_init(LOG_OUTPUT_SYSLOG, prog.c_str());
  log_set_level(LOG_LEVEL_INFO);
  LOGINFO("%s", "main");

  std::string host = station::hostname().substr(0, 23);
  loop::init();
  std::signal(SIGPIPE, SIG_IGN);
  loop::Timeout keep_alive(dont_finish_uloop_cb);
  keep_alive.set(kKeepAliveMs);

  plinthdfsm.ctx = &g_plinthd;

  uci_plinthd_set_ucix_variant();
  uci_plinthd_init();
  uci_plinthd_save();
  uci_plinthd_commit();
  uci_plinthd_rt_init();
  uci_plinthd_save();
  uci_plinthd_commit();

  stats_init();

  static bus::Context ubus;
  if (ubus.connect() != bus::STATUS_OK) {
    LOGINFO("Failed to connect to ubus");
    return -1;
  }
  g_plinthd.ubus = &ubus;
  ubus.on_disconnect = [](bus::Context &) {
    LOGERR("ubus connection lost");
    loop::end();
  };
  if (plinthd_ubus_add_object(ubus, host) != bus::STATUS_OK) {
    LOGERR("cannot register the object %s", host.c_str());
    g_plinthd.ubus = nullptr;
    ubus.disconnect();
    return -1;
  }

  rkh_thread_start(plinthdfsm);
  LOGINFO("uloop_run");
  loop::run();

  g_plinthd.ubus = nullptr;
  ubus.disconnect();
  loop::done();
  uci_plinthd_free();
  log_deinit();
  return 0;
}
