// Cost of the rules and of the event handlers: a 24 h composite schedule
// with 1, 10 and 100 minute-granular rules (callers wait 500 ms), a rule
// added and deleted with 0, 50 and 200 stored rules (callers wait 10 ms,
// the package commit included), and 90 connectors sending energy, power
// and currents: time per event, the maximize pass that turns them into
// setpoints, resident memory at start and after 100000 events.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon.h"
#include "healthcheck.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"
#include "uci_quelmard.h"

using namespace quelmard;

namespace {

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long rss_kb() {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmRSS:", 6) == 0) kb = strtol(line + 6, nullptr, 10);
  fclose(f);
  return kb;
}

void fresh_packages() {
  uci_quelmard_free();
  std::filesystem::remove_all(std::string(getenv("STATION_ROOT")) + "/etc");
  std::filesystem::remove_all(std::string(getenv("STATION_ROOT")) + "/tmp");
  uci_quelmard_init();
  uci_quelmard_rt_init();
  plant_init("local");
}

ChargingPoint *one_cp(const std::string &sn) {
  ChargingPoint *cp = add_chargingpoint(sn);
  cp->uci_index = uci_quelmard_add_connector(sn.c_str());
  scheduler_init(*cp);
  return cp;
}

SchRule minute_rule(int i) {
  SchRule r;
  r.purposes = "1max";
  r.id = "P" + std::to_string(i);
  r.cron = "0 " + std::to_string(i % 60) + " " + std::to_string((i / 60) % 24) + " * * *";
  r.amps = 6 + i % 26;
  return r;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  // The run-time package lives on a RAM file system on the station.
  fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / "quelmard_rules_bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  setenv("STATION_ROOT", tmpl.c_str(), 1);
  setenv("STATION_HOSTNAME", "7J2001000001", 1);
  static const log_syslog_ops stub = {[](const char *, int, int) {}, [](int, const char *) {}, [] {}};
  log_set_syslog_ops(&stub);
  log_init(LOG_OUTPUT_SYSLOG, "quelmard_bench");
  log_set_level(LOG_LEVEL_WARN);
  uci_quelmard_set_ucix_variant();
  loop::init();
  rkh_thread_start(quelmardfsm);
  const time_t t0 = 1780272000;

  for (int n : {1, 10, 100}) {
    fresh_packages();
    ChargingPoint *cp = one_cp("7J2001000001");
    for (int i = 0; i < n; ++i) scheduler_add_rule(*cp, minute_rule(i * 7));
    scheduler_sort(*cp);
    double a = now_us();
    auto periods = scheduler_get_composite_scheduler(*cp, nullptr, 86400, t0);
    double d = now_us() - a;
    std::printf("composite 24 h, %3d rules: %8.1f us (%zu periods; callers wait 500000 us)\n", n, d, periods.size());
  }

  for (int stored : {0, 50, 200}) {
    fresh_packages();
    ChargingPoint *cp = one_cp("7J2001000001");
    for (int i = 0; i < stored; ++i) uci_scheduler_add_rule(*cp, minute_rule(i));
    std::vector<double> t;
    for (int k = 0; k < 20; ++k) {
      SchRule r = minute_rule(1000 + k);
      double a = now_us();
      uci_scheduler_add_rule(*cp, r);
      scheduler_sort(*cp);
      scheduler_launch_min_timer(*cp);
      t.push_back(now_us() - a);
      uci_scheduler_del_rule(*cp, r.id);
    }
    std::sort(t.begin(), t.end());
    std::printf("rule add with %3d stored: median %8.1f us, max %8.1f us (callers wait 10000 us)\n", stored,
                t[t.size() / 2], t.back());
  }

  // 90 connectors in session; each second every one sends energy, power
  // and currents.
  fresh_packages();
  std::vector<std::string> names;
  for (int c = 0; c < 30; ++c) {
    std::string sn = "7J20010" + std::to_string(10000 + c);
    ChargingPoint *cp = one_cp(sn);
    uci_quelmard_rt_add_connector(sn.c_str());
    for (int l = 0; l < 3; ++l) {
      std::string lc = "mennekes" + std::to_string(l);
      add_logicalconnector(sn, lc);
      LogicalConnector *L = find_logicalconnector(sn, lc);
      L->uci_index = uci_quelmard_add_connector((sn + lc).c_str());
      uci_quelmard_rt_add_connector((sn + lc).c_str());
      uci_quelmard_rt_connector_fsm_set(L->uci_index, "charging");
      uci_quelmard_connector_energy_price_set(L->uci_index, 0.3f);
      add_physicalconnector(sn, lc, lc);
      PhysicalConnector *p = find_physicalconnector(sn, lc, lc);
      p->plugged = 1;
      session_add_new_session(*p);
      names.push_back(sn + "." + lc);
    }
    (void)cp;
  }
  local.max_current = 90 * 16;
  long rss0 = rss_kb();
  bus::Context none;
  const int events = 100000;
  double a = now_us();
  for (int i = 0; i < events; ++i) {
    const std::string &o = names[static_cast<size_t>(i / 3) % names.size()];
    int second = i / 270;
    // The health check every 30 s commits the run-time delta past 99999 bytes.
    if (i % (270 * 30) == 0) healthcheck_run();
    bus::Blob b;
    switch (i % 3) {
      case 0:
        b.add_int("energy", second * 3);
        b.add_int("computed_energy", 0);
        energy_event_handler_cb(none, o + ".energy", b);
        break;
      case 1:
        b.add_int("power", 3680 + second % 100);
        power_event_handler_cb(none, o + ".power", b);
        break;
      default:
        b.add_double("c_r", 16.0);
        b.add_double("c_s", 15.5);
        b.add_double("c_t", 15.0);
        currents_event_handler_cb(none, o + ".currents", b);
    }
  }
  double per_event = (now_us() - a) / events;
  long rss1 = rss_kb();
  bool pending = false;
  double b0 = now_us();
  maximize_pass(pending);
  double pass = now_us() - b0;
  std::printf("events of 90 connectors: %.1f us per event; the next maximize pass publishes all setpoints in %.1f us\n",
              per_event, pass);
  std::printf("resident memory: %ld kB at start, %ld kB after %d events\n", rss0, rss1, events);

  uci_quelmard_free();
  fs::remove_all(tmpl);
  return 0;
}
