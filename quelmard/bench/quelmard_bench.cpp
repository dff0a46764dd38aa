// Cost of the load manager's passes: one maximize pass and one new-session
// pass for 1 to 128 sessions, at log thresholds 4 and 8 (syslog output with
// the syslog calls stubbed out), and the worst take-out of a charging point.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "log.h"
#include "plant.h"
#include "uci_quelmard.h"

using namespace quelmard;

namespace {

struct Stats {
  double median_us, p99_us;
};

template <typename F>
Stats measure(int n, F &&f) {
  std::vector<double> t;
  t.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto a = std::chrono::steady_clock::now();
    f(i);
    std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - a;
    t.push_back(d.count());
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[std::min(t.size() - 1, t.size() * 99 / 100)]};
}

// A fresh package pair and a plant with n sessions (three logical connectors
// per charging point; two sessions per logical connector above 90).
void build(int n) {
  uci_quelmard_free();
  std::filesystem::remove_all(std::string(getenv("STATION_ROOT")) + "/etc");
  std::filesystem::remove_all(std::string(getenv("STATION_ROOT")) + "/tmp");
  uci_quelmard_init();
  uci_quelmard_rt_init();
  plant_init("local");
  local.max_current = 32 * n;
  int per_lc = n > 90 ? 2 : 1;
  int made = 0;
  for (int c = 0; made < n; ++c) {
    std::string sn = "7J20010" + std::to_string(10000 + c);
    ChargingPoint *cp = add_chargingpoint(sn);
    cp->uci_index = uci_quelmard_add_connector(sn.c_str());
    uci_quelmard_connector_max_current_set(cp->uci_index, kNoLimit);
    for (int l = 0; l < 3 && made < n; ++l) {
      std::string lc = "lc" + std::to_string(l);
      add_logicalconnector(sn, lc);
      LogicalConnector *L = find_logicalconnector(sn, lc);
      L->uci_index = uci_quelmard_add_connector((sn + lc).c_str());
      uci_quelmard_connector_rst_set(L->uci_index, l == 2 ? "r--" : "rst");
      for (int p = 0; p < per_lc && made < n; ++p, ++made) {
        std::string pc = (l == 0 && p == 0 && c % 4 == 0) ? "ccs" : lc + "p" + std::to_string(p);
        add_physicalconnector(sn, lc, pc);
        session_add_new_session(*find_physicalconnector(sn, lc, pc));
      }
    }
  }
}

// Vehicles draw part of their setpoints.
void drive(std::mt19937 &rng) {
  std::uniform_real_distribution<float> f(0.5f, 1.05f);
  for (PhysicalConnector *s : sessions) {
    Currents c{};
    for (size_t i = 0; i < 3; ++i) c[i] = s->enabled[i] ? static_cast<float>(s->setpoints[i]) * f(rng) : 0.0f;
    s->currents = c;
    s->lc->currents = c;
  }
  for (auto &cp : local.cps) update_chargingpoint_currents(*cp);
  update_plant_currents();
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  // The run-time package lives on a RAM file system on the station.
  fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / "quelmard_bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  setenv("STATION_ROOT", tmpl.c_str(), 1);
  static const log_syslog_ops stub = {[](const char *, int, int) {}, [](int, const char *) {}, [] {}};
  log_set_syslog_ops(&stub);
  log_init(LOG_OUTPUT_SYSLOG, "quelmard_bench");
  uci_quelmard_set_ucix_variant();
  int published = 0;
  hooks.publish = [&](const std::string &, int32_t) { ++published; };

  std::printf("%-9s %-5s %14s %14s %14s %14s\n", "sessions", "level", "maximize med", "maximize p99",
              "new med", "new p99");
  for (int level : {4, 8}) {
    for (int n : {1, 8, 30, 90, 128}) {
      log_set_level(LOG_LEVEL_ERR);
      build(n);
      log_set_level(level);
      std::mt19937 rng(42);
      const int reps = level == 8 ? 300 : 2000;
      new_session_pass(true);
      bool pending = false;
      Stats mx = measure(reps, [&](int) {
        drive(rng);
        maximize_pass(pending);
      });
      Stats ns = measure(reps, [&](int) { new_session_pass(true); });
      std::printf("%-9d %-5d %11.1f us %11.1f us %11.1f us %11.1f us\n", n, level, mx.median_us, mx.p99_us,
                  ns.median_us, ns.p99_us);
    }
  }

  // Worst take-out: six sessions of one charging point far above a limit
  // that only the floor protects: every one of the 641 rounds removes 1 A
  // per session and phase.
  log_set_level(LOG_LEVEL_ERR);
  build(6);
  log_set_level(LOG_LEVEL_WARN);
  ChargingPoint &cp = *local.cps.front();
  Stats to = measure(200, [&](int) {
    for (auto &lc : cp.lcs)
      for (auto &pc : lc->pcs) {
        pc->setpoints = {1000, 1000, 1000};
        pc->currents = {};
        lc->setpoints = pc->setpoints;
      }
    Triple takeout = {100000, 100000, 100000};
    cp_set_down_sessions(cp, takeout, 1, 1);
  });
  std::printf("take-out of 641 rounds, 6 sessions: median %.1f us, p99 %.1f us\n", to.median_us, to.p99_us);
  std::printf("(%d setpoints published)\n", published);

  uci_quelmard_free();
  fs::remove_all(tmpl);
  return 0;
}
