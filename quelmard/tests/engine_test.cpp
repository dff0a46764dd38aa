// Margins, sessions, distribution, limits and overload passes on small plants.
#include "engine_fixture.h"

namespace qtest {
namespace {

const std::string A = "7J2001000001";
const std::string B = "7J2001000002";

// ---- margins ----

struct ConsumptionCase {
  float c;
  int32_t margin;
};

TEST_F(EngineTest, PlantMarginTruncatesTowardZeroWithoutMeter) {
  for (auto [c, want] : {ConsumptionCase{30.5f, 1}, {33.9f, -1}, {34.0f, -2}, {0.0f, 32}}) {
    local.currents = {c, 0, 0};
    update_plant_margins();
    EXPECT_EQ(local.margins[0], want) << c;
  }
}

TEST_F(EngineTest, MeterModes) {
  struct Case {
    bool just_external;
    Currents e, c;
    int32_t S;
    int32_t cons, by_setpoints, available;
  };
  // A meter at -1.0 on every phase is no meter.
  const Case cases[] = {
      {false, {40, 40, 40}, {30, 30, 30}, 10, -8, -8, 22},
      {true, {10, 10, 10}, {20, 20, 20}, 16, 2, 6, 22},
      {true, {-1, -1, -1}, {20, 20, 20}, 16, 12, 16, 32},
  };
  for (const Case &k : cases) {
    uci_quelmard_plant_just_external_loads_set(k.just_external);
    local.external = k.e;
    local.currents = k.c;
    local.setpoints = {k.S, k.S, k.S};
    update_plant_margins();
    EXPECT_EQ(local.margins[1], k.cons);
    update_plant_margins_based_on_setpoints();
    EXPECT_EQ(local.margins[1], k.by_setpoints);
    Triple av{};
    get_plant_max_currents_available(av);
    EXPECT_EQ(av[2], k.available);
  }
}

TEST_F(EngineTest, SumsComeFromLogicalConnectorsAndSaturate) {
  ChargingPoint *c = cp(A);
  update_chargingpoint_setpoints(*c);
  EXPECT_EQ(c->setpoints, (Triple{0, 0, 0}));
  PhysicalConnector *p1 = pc(A, "mennekes");
  PhysicalConnector *p2 = pc(A, "schuko");
  p1->lc->setpoints = {kNoLimit, 1, 0};
  p2->lc->setpoints = {kNoLimit, 2, 0};
  p1->setpoints = {99, 99, 99};  // physical connectors are not summed
  update_chargingpoint_setpoints(*c);
  update_plant_setpoints();
  EXPECT_EQ(c->setpoints, (Triple{kNoLimit, 3, 0}));
  EXPECT_EQ(local.setpoints, (Triple{kNoLimit, 3, 0}));
  local.max_current = std::numeric_limits<int32_t>::min();
  Triple R{};
  update_plant_margins_to_setpoints(R);
  EXPECT_EQ(R[0], std::numeric_limits<int32_t>::min());
}

// ---- sessions and slopes ----

TEST_F(EngineTest, NewestSessionFirstAndFind) {
  PhysicalConnector *a = session(A, "mennekes", "rst");
  PhysicalConnector *b = session(B, "schuko", "r--");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0], b);
  EXPECT_EQ(b->enabled, (std::array<uint8_t, 3>{1, 0, 0}));
  EXPECT_EQ(a->enabled, (std::array<uint8_t, 3>{1, 1, 1}));
  EXPECT_EQ(last_new_session, "schuko");
  EXPECT_EQ(session_find(A, "mennekes", nullptr), a);
  EXPECT_EQ(session_find(A, "mennekes", "other"), nullptr);
  a->limited = 1;
  session_del_session(*a);
  EXPECT_EQ(a->limited, 1);
  EXPECT_EQ(session_count(), 1);
}

TEST_F(EngineTest, SlopeFromSmallestEnabledMargin) {
  PhysicalConnector *p = session(A, "mennekes", "r--");
  set_session_setpoints(*p, {16, 16, 16});
  for (auto [c, up] : {std::pair{12.5f, 1}, {11.0f, 0}, {0.0f, 0}}) {
    draw(*p, {c, 0, 0});
    update_margins_and_slopes();
    EXPECT_EQ(p->slope, up) << c;
  }
  p->lc->deferred = 1;
  draw(*p, {16, 0, 0});
  update_margins_and_slopes();
  EXPECT_EQ(p->slope, 0);
}

TEST_F(EngineTest, DcPriorityIsExactName) {
  for (auto [n, dc] : {std::pair{"chademo", true}, {"ccs", true}, {"ccsleft", true}, {"ccsright", true},
                       {"chademoccs", false}, {"ccsx", false}, {"mennekes", false}})
    EXPECT_EQ(is_dc_priority_connector(n), dc) << n;
}

// ---- new-session split ----

TEST_F(EngineTest, SplitWithDcSession) {
  reset(50, 6);
  session(A, "mennekes", "r--");
  session(B, "schuko", "r--");
  session("7F2001000003", "ccs", "rst");
  new_session_update_local_setpoints_dc_prios();
  EXPECT_EQ(find_physicalconnector("7F2001000003", "ccs", "ccs")->setpoints, (Triple{38, 38, 38}));
  EXPECT_EQ(find_physicalconnector(A, "mennekes", "mennekes")->setpoints, (Triple{6, 0, 0}));
}

TEST_F(EngineTest, SplitWithoutDc) {
  PhysicalConnector *three = session(A, "mennekes", "rst");
  PhysicalConnector *r = session(B, "schuko", "r--");
  new_session_update_local_setpoints_dc_prios();
  EXPECT_EQ(three->setpoints, (Triple{16, 16, 16}));
  EXPECT_EQ(r->setpoints, (Triple{16, 0, 0}));
}

TEST_F(EngineTest, TwoPhaseSessionTakesSmallestShareOfItsPhases) {
  // r-only, s-only twice and an r+s session: share_r 16, share_s 10.
  session(A, "a", "r--");
  session(A, "b", "-s-");
  session(B, "c", "-s-");
  PhysicalConnector *rs = session(B, "d", "rs-");
  new_session_update_local_setpoints_dc_prios();
  EXPECT_EQ(rs->setpoints, (Triple{10, 10, 0}));
  EXPECT_LE(local.setpoints[1], 32);
}

TEST_F(EngineTest, NegativeDcShareIsPublishedAsZero) {
  reset(10, 6);
  session(A, "mennekes", "r--");
  session(B, "mennekes", "r--");
  PhysicalConnector *dc = session("7F2001000003", "ccs", "rst");
  new_session_pass(false);
  EXPECT_LT(dc->setpoints[0], 0);
  EXPECT_EQ(amps_of("7F2001000003.ccs"), 0);
}

TEST_F(EngineTest, DeferredSessionGetsNothing) {
  PhysicalConnector *p = session(A, "mennekes", "rst");
  PhysicalConnector *q = session(B, "mennekes", "rst");
  q->lc->deferred = 1;
  new_session_pass(false);
  EXPECT_EQ(p->setpoints, (Triple{32, 32, 32}));
  EXPECT_EQ(amps_of(B + ".mennekes"), 0);
  EXPECT_EQ(q->slope, 0);
}

// ---- maximize steps ----

TEST_F(EngineTest, CeilToConsumption) {
  reset(32, 6);
  PhysicalConnector *p = session(A, "mennekes", "rst", {1.0f, 1.2f, 7.5f});
  ceil_setpoints_to_currents_consumed();
  EXPECT_EQ(p->setpoints, (Triple{0, 6, 8}));
  // A DC connector 1 or 2 A above its draw on r keeps its setpoints.
  PhysicalConnector *dc = session(B, "ccs", "rst", {20.0f, 20.0f, 20.0f});
  set_session_setpoints(*dc, {22, 22, 22});
  ceil_setpoints_to_currents_consumed();
  EXPECT_EQ(dc->setpoints, (Triple{22, 22, 22}));
  set_session_setpoints(*dc, {23, 23, 23});
  ceil_setpoints_to_currents_consumed();
  EXPECT_EQ(dc->setpoints, (Triple{20, 20, 20}));
}

TEST_F(EngineTest, SlopeUpsShareTheMargin) {
  PhysicalConnector *p = session(A, "mennekes", "rst");
  p->slope = 1;
  local.margins = {2, 2, 2};
  update_setpoints_dc_prios_slope_ups();
  EXPECT_EQ(p->setpoints, (Triple{2, 2, 2}));
  local.margins = {1, 5, 5};
  update_setpoints_dc_prios_slope_ups();
  EXPECT_EQ(p->setpoints, (Triple{2, 2, 2}));
}

TEST_F(EngineTest, RemainingMarginInEqualDeltas) {
  reset(9 + 30, 6);
  PhysicalConnector *s[3] = {session(A, "a", "rst"), session(A, "b", "rst"), session(B, "c", "rst")};
  for (auto *p : s) set_session_setpoints(*p, {10, 10, 10});
  update_plant_setpoints();
  update_setpoints_non_prios_nonslopes_nonlimited();
  for (auto *p : s) EXPECT_EQ(p->setpoints, (Triple{13, 13, 13}));
}

TEST_F(EngineTest, PublishedAmps) {
  struct Case {
    Triple s;
    int32_t amps;
  };
  for (const Case &k : {Case{{0, 16, 0}, 16}, {{0, 0, 0}, 0}, {{-3, -3, -3}, 0}, {{20, 8, 12}, 8}})
    EXPECT_EQ(published_amps(k.s), k.amps);
}

TEST_F(EngineTest, MaximizeWithEmptyListAndNegativeSetpointMarginExits) {
  reset(-5, 6);
  bool pending = false;
  // Consumption margin of a plant with P = -5 is already negative.
  PassResult r = maximize_pass(pending);
  EXPECT_TRUE(r.negative_margin);
  EXPECT_EQ(r.rearm_ms, -1);
}

TEST_F(EngineTest, MaximizeRearmsAndHonoursDeferredHold) {
  session(A, "mennekes", "rst", {10, 10, 10});
  bool pending = true;
  PassResult r = maximize_pass(pending);
  EXPECT_EQ(r.rearm_ms, 20000);
  EXPECT_FALSE(pending);
  r = maximize_pass(pending);
  EXPECT_EQ(r.rearm_ms, 10000);
  EXPECT_EQ(published.size(), 2u);
}

// ---- limits ----

TEST_F(EngineTest, LogicalConnectorLimits) {
  cp(A);
  PhysicalConnector *p = pc(A, "mennekes", "rst", 16);
  session_add_new_session(*p);
  set_session_setpoints(*p, {20, 20, 20});
  apply_limits_lc();
  EXPECT_EQ(p->setpoints, (Triple{16, 16, 16}));
  EXPECT_EQ(p->lc->setpoints, (Triple{16, 16, 16}));
  EXPECT_EQ(p->lc->limited, 1);
  p->lc->scheduler_limit = 10;
  apply_limits_lc();
  EXPECT_EQ(p->setpoints, (Triple{10, 10, 10}));
}

TEST_F(EngineTest, ChargingPointTakeOut) {
  struct Case {
    float draw;
    int32_t end;
  };
  for (const Case &k : {Case{15.0f, 16}, {19.0f, 16}}) {
    reset(100, 6);
    cp(A, 32);
    PhysicalConnector *p1 = pc(A, "a");
    PhysicalConnector *p2 = pc(A, "b");
    session_add_new_session(*p1);
    session_add_new_session(*p2);
    draw(*p1, {k.draw, k.draw, k.draw});
    draw(*p2, {k.draw, k.draw, k.draw});
    set_session_setpoints(*p1, {20, 20, 20});
    set_session_setpoints(*p2, {20, 20, 20});
    apply_limits_cp();
    EXPECT_EQ(p1->setpoints, (Triple{k.end, k.end, k.end})) << k.draw;
    EXPECT_EQ(p2->setpoints, (Triple{k.end, k.end, k.end})) << k.draw;
    EXPECT_EQ(find_chargingpoint(A)->limited, 1);
  }
}

TEST_F(EngineTest, TakeOutStopsWithoutProgress) {
  reset(100, 9);
  cp(A, 32);
  PhysicalConnector *p = pc(A, "a");
  session_add_new_session(*p);
  set_session_setpoints(*p, {9, 9, 9});
  Triple takeout{5, 5, 5};
  cp_set_down_sessions(*find_chargingpoint(A), takeout, 1, 1);
  EXPECT_EQ(takeout, (Triple{5, 5, 5}));
  EXPECT_EQ(p->setpoints, (Triple{9, 9, 9}));
}

// ---- overload ----

TEST_F(EngineTest, NegativeMarginProportionalCut) {
  reset(24, 6);
  PhysicalConnector *a = session(A, "a", "r--", {20, 0, 0});
  PhysicalConnector *b = session(B, "b", "r--", {10, 0, 0});
  set_session_setpoints(*a, {20, 0, 0});
  set_session_setpoints(*b, {10, 0, 0});
  update_plant_setpoints();
  PassResult r = negative_margin_pass();
  // D = -6, W = 14 + 4: -4 and -1 in the first try; the -1 left is too
  // small to cut anything after truncation, so the six tries run out.
  EXPECT_EQ(a->setpoints[0], 16);
  EXPECT_EQ(b->setpoints[0], 9);
  EXPECT_TRUE(r.no_min_ac);
}

TEST_F(EngineTest, NegativeMarginPicksSBeforeTAndNeverRaises) {
  reset(20, 6);
  PhysicalConnector *three = session(A, "a", "rst", {8, 24, 24});
  PhysicalConnector *r_only = session(B, "b", "r--", {9, 0, 0});
  set_session_setpoints(*three, {8, 25, 25});
  set_session_setpoints(*r_only, {9, 0, 0});
  update_plant_setpoints();
  PassResult r = negative_margin_pass();
  // R = (3, -5, -5): phase s; the r-only session does not use s and ends at 0.
  EXPECT_EQ(r_only->setpoints, (Triple{0, 0, 0}));
  EXPECT_EQ(three->setpoints, (Triple{8, 20, 20}));
  EXPECT_EQ(r.rearm_ms, 5000);
}

// A session drawing less than min_ac would get a negative share of the cut,
// that is a higher setpoint (here 16 + 14 A) in the middle of an overload:
// it keeps its setpoint, the others give back.
TEST_F(EngineTest, NegativeMarginNeverRaisesASessionDrawingBelowMinAc) {
  reset(14, 6);
  PhysicalConnector *a = session(A, "a", "r--", {12, 0, 0});
  PhysicalConnector *b = session(B, "b", "r--", {3, 0, 0});
  set_session_setpoints(*a, {12, 0, 0});
  set_session_setpoints(*b, {16, 0, 0});
  update_plant_setpoints();
  negative_margin_pass();
  EXPECT_EQ(a->setpoints, (Triple{6, 0, 0}));
  EXPECT_EQ(b->setpoints, (Triple{16, 0, 0}));
}

TEST_F(EngineTest, NegativeMarginWithoutContributorsEndsInNoMinAc) {
  reset(10, 9);
  PhysicalConnector *p = session(A, "a", "rst", {5, 5, 5});
  set_session_setpoints(*p, {30, 30, 30});
  update_plant_setpoints();
  draw(*p, {12, 12, 12});
  p->lc->deferred = 1;  // not active: gives nothing back
  PassResult r = negative_margin_pass();
  EXPECT_TRUE(r.no_min_ac);
  EXPECT_EQ(p->setpoints, (Triple{30, 30, 30}));
}

TEST_F(EngineTest, NoMinAcAdmitsOneByOne) {
  reset(20, 9);
  PhysicalConnector *s1 = session(A, "a", "rst", {5, 5, 5});
  PhysicalConnector *s2 = session(A, "b", "rst", {5, 5, 5});
  PhysicalConnector *s3 = session(B, "c", "rst", {5, 5, 5});
  PassResult r = no_min_ac_pass();
  // List order: newest (s3) first.
  EXPECT_EQ(s3->setpoints, (Triple{9, 9, 9}));
  EXPECT_EQ(s2->setpoints, (Triple{9, 9, 9}));
  EXPECT_EQ(s1->setpoints, (Triple{0, 0, 0}));
  EXPECT_FALSE(r.positive_margin);
  EXPECT_EQ(r.rearm_ms, 3000);
  reset(10, 9);
  PhysicalConnector *x = session(A, "a", "rst", {5, 5, 5});
  PhysicalConnector *y = session(A, "b", "rst", {5, 5, 5});
  y->lc->deferred = 1;
  r = no_min_ac_pass();
  EXPECT_EQ(x->setpoints, (Triple{9, 9, 9}));
  EXPECT_EQ(y->setpoints, (Triple{0, 0, 0}));
  EXPECT_TRUE(r.positive_margin);
  // A deferred session visited first takes no min_ac: the margin goes to the
  // active session, and all active sessions are in when the pass says so.
  reset(10, 9);
  PhysicalConnector *active = session(A, "e", "rst", {0, 0, 0});
  PhysicalConnector *deferred = session(A, "d", "rst", {0, 0, 0});
  deferred->lc->deferred = 1;
  r = no_min_ac_pass();
  EXPECT_EQ(active->setpoints, (Triple{9, 9, 9}));
  EXPECT_EQ(deferred->setpoints, (Triple{0, 0, 0}));
  EXPECT_TRUE(r.positive_margin);
}

TEST_F(EngineTest, NoMinAcWithMeterOverMaximum) {
  reset(32, 6);
  uci_quelmard_plant_just_external_loads_set(true);
  PhysicalConnector *p = session(A, "a", "rst", {5, 5, 5});
  local.external = {40, 40, 40};
  PassResult r = no_min_ac_pass();
  EXPECT_EQ(p->setpoints, (Triple{0, 0, 0}));
  EXPECT_FALSE(r.positive_margin);
  EXPECT_EQ(r.rearm_ms, 3000);
  EXPECT_EQ(amps_of(A + ".a"), 0);
}

TEST_F(EngineTest, ExtremePlantMaximumNeverOverflows) {
  reset(kNoLimit, 6);
  PhysicalConnector *p = session(A, "a", "rst", {100, 100, 100});
  PhysicalConnector *q = session(B, "b", "rst", {100, 100, 100});
  new_session_pass(true);
  bool pending = false;
  for (int i = 0; i < 3; ++i) maximize_pass(pending);
  for (auto *s : {p, q})
    for (int32_t v : s->setpoints) EXPECT_GE(v, 0);
}

}  // namespace
}  // namespace qtest
