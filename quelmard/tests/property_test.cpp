// Random plants: the invariants of the passes over many seeds, and a closed
// loop in which the vehicles draw what they are given.
#include <random>

#include "engine_fixture.h"

namespace qtest {
namespace {

enum class Meter { none, loads_only, whole };

struct RandomPlant {
  std::mt19937 rng;
  Meter meter = Meter::none;
  std::map<PhysicalConnector *, float> vehicle_max;

  explicit RandomPlant(uint32_t seed) : rng(seed) {}
  int uni(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  float unf(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
  int32_t limit() {
    static const int32_t v[] = {0, 6, 10, 16, 32, 63, 100, kNoLimit};
    return uni(0, 9) < 8 ? v[uni(0, 7)] : uni(1, 500);
  }
};

class PropertyTest : public EngineTest {
 protected:
  // Builds the plant of a seed with its sessions.
  void build(RandomPlant &rp) {
    static const int32_t Ps[] = {0, 1, 16, 32, 63, 100, 1000, kNoLimit};
    int32_t P = rp.uni(0, 3) == 0 ? rp.uni(-5, 2000) : Ps[rp.uni(0, 7)];
    reset(P, rp.uni(6, 10));
    rp.meter = static_cast<Meter>(rp.uni(0, 2));
    uci_quelmard_plant_just_external_loads_set(rp.meter == Meter::loads_only);
    if (rp.meter != Meter::none) local.external = {rp.unf(0, 40), rp.unf(0, 40), rp.unf(0, 40)};
    static const char *rsts[] = {"rst", "r--", "-s-", "--t", "rs-", "r-t", "-st"};
    int ncp = rp.uni(1, 30);
    for (int c = 0; c < ncp; ++c) {
      std::string serial = "7J20010" + std::to_string(10000 + c);
      ChargingPoint *cpr = cp(serial, rp.limit());
      cpr->scheduler_limit = rp.uni(0, 3) == 0 ? rp.limit() : kNoLimit;
      int nlc = rp.uni(1, 3);
      for (int l = 0; l < nlc; ++l) {
        std::string lcname = "lc" + std::to_string(l);
        int npc = rp.uni(1, 2);
        PhysicalConnector *first = nullptr;
        for (int p = 0; p < npc; ++p) {
          std::string pcname = (l == 0 && p == 0 && rp.uni(0, 3) == 0) ? "ccs" : lcname + "p" + std::to_string(p);
          PhysicalConnector *pcr = pc(serial, lcname, rsts[rp.uni(0, 6)], rp.limit(), pcname);
          if (!first) first = pcr;
        }
        LogicalConnector *lc = first->lc;
        lc->scheduler_limit = rp.uni(0, 3) == 0 ? rp.limit() : kNoLimit;
        if (rp.uni(0, 2) > 0) {
          PhysicalConnector *s = lc->pcs[static_cast<size_t>(rp.uni(0, npc - 1))].get();
          session_add_new_session(*s);
          lc->deferred = rp.uni(0, 4) == 0;
          rp.vehicle_max[s] = rp.unf(0, 64);
          Currents c{};
          for (size_t i = 0; i < 3; ++i)
            c[i] = s->enabled[i] && session_active(*s) ? rp.unf(0, rp.vehicle_max[s]) : 0.0f;
          draw(*s, c);
        }
      }
    }
  }

  static int32_t lc_cap(const LogicalConnector &lc) {
    return std::min(uci_quelmard_connector_max_current_get(lc.uci_index), lc.scheduler_limit);
  }

  void check_lc_limits(const std::string &where, uint32_t seed) {
    for (PhysicalConnector *s : sessions)
      for (int32_t v : s->lc->setpoints)
        ASSERT_LE(v, std::max(0, lc_cap(*s->lc))) << where << " seed " << seed << " " << session_name(*s);
  }

  void check_inactive_zero(uint32_t seed) {
    for (PhysicalConnector *s : sessions)
      if (!session_active(*s) && amps_of(session_name(*s)) != -1) {
        ASSERT_EQ(amps_of(session_name(*s)), 0) << "seed " << seed;
      }
  }

  void check_after_maximize(const RandomPlant &rp, uint32_t seed) {
    int64_t P = local.max_current;
    for (size_t i = 0; i < 3; ++i) {
      int64_t S = local.setpoints[i];
      if (rp.meter == Meter::none) {
        ASSERT_LE(S, P + 1) << "seed " << seed;
      }
      if (rp.meter == Meter::loads_only) {
        ASSERT_LT(static_cast<double>(S), static_cast<double>(P) - local.external[i] + 2) << "seed " << seed;
      }
    }
    for (PhysicalConnector *s : sessions)
      for (int32_t v : s->setpoints) ASSERT_GE(v, 0) << "seed " << seed << " " << session_name(*s);
    check_lc_limits("maximize", seed);
    check_inactive_zero(seed);
  }

  void check_no_min_ac(uint32_t seed) {
    int32_t mac = min_ac();
    for (PhysicalConnector *s : sessions) {
      const Triple &v = s->setpoints;
      bool ok = v == Triple{0, 0, 0} || (session_active(*s) && v == Triple{mac, mac, mac});
      ASSERT_TRUE(ok) << "seed " << seed << " " << session_name(*s);
    }
  }

  // One pass of each kind on the seed's plant.
  void one_of_each(RandomPlant &rp, uint32_t seed) {
    // The split without DC sessions keeps the sums within what is available.
    Triple A{};
    get_plant_max_currents_available(A);
    new_session_update_local_setpoints_dc_prios();
    bool dc = session_count_dc_priority() > 0;
    int active = session_count_active();
    int n_m = active - session_count_phase_r() - session_count_phase_s() - session_count_phase_t();
    std::array<int, 3> n1 = {session_count_phase_r(), session_count_phase_s(), session_count_phase_t()};
    bool shares_positive = true;
    for (size_t i = 0; i < 3; ++i)
      if (n1[i] + n_m == 0 || A[i] / (n1[i] + n_m) <= 0) shares_positive = false;
    if (!dc && shares_positive) {
      for (size_t i = 0; i < 3; ++i) ASSERT_LE(local.setpoints[i], A[i]) << "seed " << seed;
    }
    apply_limits_lc();
    apply_limits_cp();
    check_lc_limits("split", seed);

    published.clear();
    bool pending = false;
    PassResult r = maximize_pass(pending);
    if (r.rearm_ms > 0) check_after_maximize(rp, seed);

    std::map<PhysicalConnector *, Triple> before;
    for (PhysicalConnector *s : sessions) before[s] = s->setpoints;
    negative_margin_pass();
    for (PhysicalConnector *s : sessions)
      for (size_t i = 0; i < 3; ++i) ASSERT_LE(s->setpoints[i], before[s][i]) << "seed " << seed;

    published.clear();
    no_min_ac_pass();
    check_no_min_ac(seed);
    check_inactive_zero(seed);
  }
};

uint32_t base_seed() {
  const char *e = getenv("QUELMARD_SEED");
  return e ? static_cast<uint32_t>(strtoul(e, nullptr, 10)) : 20261214u;
}

TEST_F(PropertyTest, InvariantsOverRandomPlants) {
  uint32_t base = base_seed();
  for (uint32_t k = 0; k < 80; ++k) {
    uint32_t seed = base + k;
    RandomPlant rp(seed);
    build(rp);
    one_of_each(rp, seed);
    if (HasFatalFailure()) return;
  }
}

TEST_F(PropertyTest, ClosedLoopKeepsInvariants) {
  uint32_t base = base_seed() + 100000;
  for (uint32_t k = 0; k < 12; ++k) {
    uint32_t seed = base + k;
    RandomPlant rp(seed);
    build(rp);
    enum { MAX, NEG, NOMIN } state = MAX;
    new_session_pass(true);
    for (int pass = 0; pass < 50; ++pass) {
      // Vehicles draw what they were given, up to their own maximum.
      for (PhysicalConnector *s : sessions) {
        float amps = static_cast<float>(published_amps(s->setpoints));
        float d = std::min(amps, rp.vehicle_max[s]);
        Currents c{};
        for (size_t i = 0; i < 3; ++i) c[i] = s->enabled[i] && session_active(*s) ? d : 0.0f;
        draw(*s, c);
      }
      published.clear();
      if (state == MAX) {
        bool pending = false;
        PassResult r = maximize_pass(pending);
        if (r.exit_process) break;
        if (r.rearm_ms > 0) check_after_maximize(rp, seed);
        if (r.negative_margin) state = NEG;
        else if (r.no_min_ac) state = NOMIN;
      } else if (state == NEG) {
        std::map<PhysicalConnector *, Triple> before;
        for (PhysicalConnector *s : sessions) before[s] = s->setpoints;
        PassResult r = negative_margin_pass();
        for (PhysicalConnector *s : sessions)
          for (size_t i = 0; i < 3; ++i) ASSERT_LE(s->setpoints[i], before[s][i]) << "seed " << seed;
        if (r.positive_margin) state = MAX;
        else if (r.no_min_ac) state = NOMIN;
      } else {
        PassResult r = no_min_ac_pass();
        check_no_min_ac(seed);
        if (r.positive_margin) state = MAX;
      }
      check_inactive_zero(seed);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qtest
