// Event handlers in process: the events they send (through the tap), the
// signals they post, and the clocks of their gates injected.
#include "daemon.h"
#include "engine_fixture.h"
#include "quelmardfsm.h"

namespace qtest {
namespace {

const std::string A = "7J2001000001";

// Calls the daemon's handlers directly as functions, with no bus behind them. What they send is
// caught by event_tap, and what they post stays queued until settle() runs it. The configuration
// and the helpers cp, pc and reset come from EngineTest.
class HandlersTest : public EngineTest {
 protected:
  std::vector<std::pair<std::string, std::string>> sent;  // name, JSON
  bus::Context none;

  void SetUp() override {
    EngineTest::SetUp();
    loop::init();
    if (!quelmardfsm.registered) {
      ASSERT_EQ(rkh_thread_start(quelmardfsm), 0);
    }
    // Every test starts in maximize_power_consumption with an empty queue, so a state seen later
    // comes from the handler under test.
    rkh_sm_clear_history(&quelmardfsm, &maximize_power_consumption);
    hsm::run_ready();
    event_tap = [this](const std::string &n, const bus::Blob &b) { sent.emplace_back(n, bus::to_json(b)); };
  }
  void TearDown() override {
    // The tap captures the fixture, and the clocks set by the tests refer to their local
    // variables, so neither may stay in place once a test is over.
    event_tap = nullptr;
    maximize_timer.cancel();
    clock_now_ms = [] { return station::now_ms(); };
    EngineTest::TearDown();
  }
  bus::Blob json(const std::string &text) {
    bus::Blob b;
    EXPECT_TRUE(bus::from_json(text, b)) << text;
    return b;
  }
  int count(const std::string &name) {
    int n = 0;
    for (auto &[k, v] : sent)
      if (k == name) ++n;
    return n;
  }
  // Gives the data of the latest event with this name, or an empty string if none was sent, so
  // comparing it with an expected text also proves that the event exists.
  std::string last(const std::string &name) {
    std::string v;
    for (auto &[k, d] : sent)
      if (k == name) v = d;
    return v;
  }
  // Handlers only post their signals. The queue has to be run before the state shows their effect.
  const hsm::State *settle() {
    hsm::run_ready();
    return hsm::current(quelmardfsm);
  }
};

TEST_F(HandlersTest, EventNamesResolve) {
  cp(A);
  pc(A, "schukomennekes", "rst", kNoLimit, "schuko");
  pc(A, "mennekes");
  std::string sn, lc, p;
  // A physical connector's name resolves to the logical connector it belongs to. In the other
  // direction, the logical name schukomennekes fits no single outlet, so the physical one is given
  // as "unknown".
  EXPECT_EQ(get_cp_lc_pc_from_event_name(A + ".schuko.power", sn, lc, p), 0);
  EXPECT_EQ(lc, "schukomennekes");
  EXPECT_EQ(p, "schuko");
  EXPECT_EQ(get_cp_lc_pc_from_event_name(A + ".schukomennekes.fsm", sn, lc, p), 0);
  EXPECT_EQ(p, "unknown");
  EXPECT_EQ(get_cp_lc_pc_from_event_name(A + ".mennekes", sn, lc, p), 0);
  EXPECT_EQ(p, "mennekes");
  // Three ways to fail: a serial number one character short, a connector that the charging point
  // doesn't have, and a well-formed serial number that isn't known.
  EXPECT_EQ(get_cp_lc_pc_from_event_name("7J200100000.mennekes.power", sn, lc, p), -1);
  EXPECT_EQ(get_cp_lc_pc_from_event_name(A + ".scame.power", sn, lc, p), -1);
  EXPECT_EQ(get_cp_lc_pc_from_event_name("7J2001000009.mennekes.power", sn, lc, p), -1);
}

TEST_F(HandlersTest, ExternalMeterGateAndNegativeMargin) {
  reset(32, 6);
  uci_quelmard_plant_max_plant_current_set(32);
  // With this option the external meter's currents count as the plant's other loads only. 10 A per
  // phase at 230 V give 2300 W each and 6900 W in total.
  uci_quelmard_plant_just_external_loads_set(true);
  time_t now = 1000000;
  clock_now_ms = [&] { return static_cast<int64_t>(now) * 1000; };
  currents_event_handler_cb(none, "7feedwatch.currents", json(R"({"c_r":10.0,"c_s":10.0,"c_t":10.0})"));
  EXPECT_EQ(count("plant.power_consumption"), 1);
  EXPECT_EQ(last("plant.total_power_consumption"), R"({"w_r":2300,"w_s":2300,"w_t":2300,"w_total":6900})");
  // The plant power is sent again only when more than 30 seconds have passed: at exactly 30 it is
  // held back, at 31 it goes out.
  now += 30;
  currents_event_handler_cb(none, "7feedwatch.currents", json(R"({"c_r":10.0,"c_s":10.0,"c_t":10.0})"));
  EXPECT_EQ(count("plant.power_consumption"), 1);
  now += 1;
  currents_event_handler_cb(none, "7feedwatch.currents", json(R"({"c_r":10.0,"c_s":10.0,"c_t":10.0})"));
  EXPECT_EQ(count("plant.power_consumption"), 2);
  // Margin -2: NEGATIVE_MARGIN, no plant power events.
  now += 100;
  // The clock has moved on by 100 seconds, so the missing power event can't be put down to the
  // 30-second gate; it is the overload of 34 A against 32 A that suppresses it.
  currents_event_handler_cb(none, "7feedwatch.currents", json(R"({"c_r":34.0,"c_s":1.0,"c_t":1.0})"));
  EXPECT_EQ(count("plant.power_consumption"), 2);
  EXPECT_EQ(settle(), &negative_margin);
}

TEST_F(HandlersTest, ConnectorCurrentsAndPlantPower) {
  uci_quelmard_plant_max_plant_current_set(63);
  cp(A);
  PhysicalConnector *p = pc(A, "mennekes", "tsr");
  p->plugged = 1;
  // With "tsr" the connector's first phase lies on the plant's t and its third on r, so the 0.5 A
  // reported as c_r end up on t: 115 W there, and 4715 W in all.
  currents_event_handler_cb(none, A + ".mennekes.currents", json(R"({"c_r":0.5,"c_s":10.0,"c_t":10.0})"));
  EXPECT_EQ(p->lc->currents, (Currents{10.0f, 10.0f, 0.5f}));  // "tsr": r takes l3
  EXPECT_EQ(last("plant.power_consumption"), R"({"w_r":2300,"w_s":2300,"w_t":115,"w_total":4715})");
  EXPECT_TRUE(p->in_session);
  // A DC current changes no AC current but still publishes the plant power.
  sent.clear();
  currents_event_handler_cb(none, A + ".mennekes.currents", json(R"({"c_dc":100.0})"));
  EXPECT_EQ(p->lc->currents, (Currents{10.0f, 10.0f, 0.5f}));
  EXPECT_EQ(count("plant.total_power_consumption"), 1);
  // Negative values mean that there is no cost and no final cost to report, and both fields are
  // then left out.
  send_cost_event(A + ".mennekes", -1, -1);
  EXPECT_EQ(last(A + ".mennekes.cost"), "{}");
}

TEST_F(HandlersTest, OwnSetpointsRerunTheMaximizeAtMostEvery200ms) {
  uci_quelmard_plant_max_plant_current_set(80);
  cp(A);
  pc(A, "mennekes");
  int64_t ms = 5000000;
  clock_ms = [&] { return ms; };
  auto ev = json(R"({"amps":16,"from":"quelmard"})");
  smart_current_event_handler_cb(none, A + ".mennekes.smart_current", ev);
  EXPECT_TRUE(maximize_timer.pending());
  // Cancelled by hand, so that a pending timer after the next event can only have been armed by
  // that event.
  maximize_timer.cancel();
  ms += 150;
  smart_current_event_handler_cb(none, A + ".mennekes.smart_current", ev);
  EXPECT_FALSE(maximize_timer.pending());
  // Now 250 ms after the first event but only 100 ms after the second. The timer is armed again,
  // so the gate counts from the last event that got through, not from the last one received.
  ms += 100;
  smart_current_event_handler_cb(none, A + ".mennekes.smart_current", ev);
  EXPECT_TRUE(maximize_timer.pending());
  // Not stored as a connector maximum.
  EXPECT_EQ(uci_quelmard_connector_max_current_get(find_logicalconnector(A, "mennekes")->uci_index), kNoLimit);
  // A negative limit from outside is not stored either.
  smart_current_event_handler_cb(none, A + ".mennekes.smart_current", json(R"({"amps":-4,"from":"talvend"})"));
  EXPECT_EQ(uci_quelmard_connector_max_current_get(find_logicalconnector(A, "mennekes")->uci_index), kNoLimit);
}

TEST_F(HandlersTest, PlantSmartCurrent) {
  reset(40, 6);
  // The value is the maximum already in force, so nothing is announced. The negative one after it
  // is refused and leaves the 40 A as they are.
  plant_smart_current_event_handler_cb(none, "plant.smart_current", json(R"({"amps":40})"));
  EXPECT_EQ(count("plant.current"), 0);
  plant_smart_current_event_handler_cb(none, "plant.smart_current", json(R"({"amps":-1})"));
  EXPECT_EQ(local.max_current, 40);
  EXPECT_EQ(count("plant.current"), 0);
  plant_smart_current_event_handler_cb(none, "plant.smart_current", json(R"({"amps":20})"));
  EXPECT_EQ(last("plant.current"), R"({"amps":20})");
  EXPECT_EQ(uci_quelmard_plant_max_plant_current_get(), 20);
  // The Modbus master's limit is applied, the configured maximum stays.
  plant_smart_current_event_handler_cb(none, "plant.smart_current", json(R"({"amps":1,"from":"regfeed"})"));
  EXPECT_EQ(local.max_current, 1);
  EXPECT_EQ(last("plant.current"), R"({"amps":1})");
  EXPECT_EQ(uci_quelmard_plant_max_plant_current_get(), 20);
}

TEST_F(HandlersTest, DcPowerGivesAcCurrentsAndStateOfChargeCloses) {
  cp("7B2001000001");
  PhysicalConnector *ccs = pc("7B2001000001", "chademoccs", "rst", kNoLimit, "ccs");
  ccs->plugged = 1;
  // DC power is turned into an even load on three AC phases: 6900 W / 230 V / 3 = 10 A each. It is
  // also enough to open the session.
  power_event_handler_cb(none, "7B2001000001.chademoccs.power", json(R"({"power":6900})"));
  EXPECT_EQ(ccs->lc->currents, (Currents{10.0f, 10.0f, 10.0f}));
  EXPECT_TRUE(ccs->in_session);
  // The session is closed from 99 percent upwards; a negative percentage is no valid reading and
  // closes nothing. The event comes in under the physical name ccs, and the close goes out under
  // the same one.
  for (auto [pct, closes] : {std::pair{98, false}, {99, true}, {-5, false}}) {
    sent.clear();
    soc_event_handler_cb(none, "7B2001000001.ccs.soc", json(R"({"percent":)" + std::to_string(pct) + "}"));
    EXPECT_EQ(count("7B2001000001.ccs.close_authorization"), closes ? 1 : 0) << pct;
    if (closes) {
      EXPECT_NE(last("7B2001000001.ccs.close_authorization").find("limit soc percent"), std::string::npos);
    }
  }
}

TEST_F(HandlersTest, CostSequences) {
  struct Case {
    bool fuel;
    const char *cost;
  };
  // 12345 Wh at 0.30 per kWh are 3.7035. The fuel station algorithm rounds this up to the next
  // whole cent, 3.71, where ordinary rounding would give 3.70.
  for (const Case &k : {Case{false, R"({"cost":3.7035)"}, {true, R"({"cost":3.71000)"}}) {
    reset();
    uci_quelmard_internal_fuel_station_cost_algorithm_set(k.fuel);
    cp(A);
    PhysicalConnector *p = pc(A, "mennekes");
    int idx = p->lc->uci_index;
    uci_quelmard_connector_energy_price_set(idx, 0.30f);
    fsm_event_handler_cb(none, A + ".mennekes.fsm", json(R"({"fsm":"waiting plug"})"));
    EXPECT_EQ(last(A + ".mennekes.cost"), R"({"cost":0.0})");
    fsm_event_handler_cb(none, A + ".mennekes.fsm", json(R"({"fsm":"charging"})"));
    // Steps of 900 Wh take the meter to 11700, and the call after the loop adds the last 645. The
    // daily energy is the sum of these steps and must come to the full 12345.
    for (int e = 0; e <= 12345; e += 900)
      energy_event_handler_cb(none, A + ".mennekes.energy", json(R"({"energy":)" + std::to_string(e) + R"(,"computed_energy":0})"));
    energy_event_handler_cb(none, A + ".mennekes.energy", json(R"({"energy":12345,"computed_energy":0})"));
    EXPECT_EQ(last(A + ".mennekes.cost").substr(0, std::string(k.cost).size()), k.cost) << last(A + ".mennekes.cost");
    EXPECT_EQ(uci_quelmard_rt_stats_daily_energy_get(), 12345);
    // A meter that fell restarts the baseline and sends nothing.
    size_t before = sent.size();
    energy_event_handler_cb(none, A + ".mennekes.energy", json(R"({"energy":11445,"computed_energy":0})"));
    EXPECT_EQ(sent.size(), before);
    // Final cost once at "waiting unplug".
    uci_quelmard_rt_connector_cost_set(idx, 4.567f);
    fsm_event_handler_cb(none, A + ".mennekes.fsm", json(R"({"fsm":"waiting unplug"})"));
    fsm_event_handler_cb(none, A + ".mennekes.fsm", json(R"({"fsm":"waiting unplug"})"));
    // Single-precision values widened: 4.57 as the float nearest to it.
    EXPECT_EQ(last(A + ".mennekes.cost").substr(0, 19), R"({"final_cost":4.570)");
    int finals = 0;
    for (auto &[n, v] : sent)
      if (v.find("final_cost") != std::string::npos) ++finals;
    EXPECT_EQ(finals, 1);
    // Without this the final cost of the first case would be counted again in the second.
    sent.clear();
  }
}

TEST_F(HandlersTest, ExternalCostAndFaultedKeepCredit) {
  cp(A);
  PhysicalConnector *p = pc(A, "mennekes");
  p->plugged = 1;
  int idx = p->lc->uci_index;
  uci_quelmard_connector_energy_price_set(idx, 0.5f);
  uci_quelmard_connector_credit_set(idx, 100.0f);
  fsm_event_handler_cb(none, A + ".mennekes.fsm", json(R"({"fsm":"charging"})"));
  // A cost received from outside switches off the connector's own calculation, so the 500 Wh that
  // follow send no cost of 0.25.
  cost_event_handler_cb(none, A + ".mennekes.cost", json(R"({"cost":1.0})"));
  energy_event_handler_cb(none, A + ".mennekes.energy", json(R"({"energy":500,"computed_energy":0})"));
  EXPECT_EQ(count(A + ".mennekes.cost"), 0);
  // A fault ends the session but keeps the credit, so charging can go on afterwards. Only
  // "available" clears it to -1 and gives the cost calculation back to the daemon.
  fsm_event_handler_cb(none, A + ".mennekes.fsm", json(R"({"fsm":"faulted"})"));
  EXPECT_FALSE(p->in_session);
  EXPECT_FLOAT_EQ(uci_quelmard_connector_credit_get(idx), 100.0f);
  fsm_event_handler_cb(none, A + ".mennekes.fsm", json(R"({"fsm":"available"})"));
  EXPECT_FLOAT_EQ(uci_quelmard_connector_credit_get(idx), -1.0f);
  EXPECT_FALSE(uci_quelmard_rt_connector_external_cost_calculation_get(idx));
}

TEST_F(HandlersTest, StartButtonsOpenDcSessions) {
  // The button events name no charging point; the host name tells which one they belong to, so it
  // has to be set to a known serial number.
  setenv("STATION_HOSTNAME", A.c_str(), 1);
  cp(A);
  PhysicalConnector *ccs = pc(A, "ccs");
  start_chademo_button_event_handler_cb(none, "start_chademo_button", bus::Blob());
  EXPECT_FALSE(ccs->in_session);
  start_v2g_button_event_handler_cb(none, "start_v2g_button", bus::Blob());
  EXPECT_TRUE(ccs->in_session);
  // Pressing the button again during the session must not open a second one.
  start_v2g_button_event_handler_cb(none, "start_v2g_button", bus::Blob());
  EXPECT_EQ(session_count(), 1);
  EXPECT_EQ(settle(), &new_session);
}

TEST_F(HandlersTest, AddChargingProfileRule) {
  ChargingPoint *c = cp("7F2001000001");
  pc("7F2001000001", "mennekes");
  // Supplies the fields common to all the rules. "once" is not among them, so that one call can
  // leave it out.
  auto add = [&](const std::string &extra) {
    add_charging_profile_rule(json(R"({"sn":"7F2001000001","prio":0,"purposes":"1max","cronexpr":"0 0 8 * * *",)" +
                                   extra + "}"));
  };
  // With amps at 0 the limit comes from the power: 7360 W / 230 V / 3 phases = 10.67, cut to 10 A.
  // The duration adds a second rule 3600 seconds later that lifts the limit again, so one call
  // stores two rules.
  add(R"("id":"A","amps":0,"power":7360,"once":false,"duration":3600)");
  ASSERT_EQ(c->scheduler.rules.size(), 2u);
  EXPECT_EQ(c->scheduler.rules[0].amps, 10);
  EXPECT_EQ(c->scheduler.rules[1].offset, 3600);
  EXPECT_EQ(c->scheduler.rules[1].amps, kNoLimit);
  add(R"("id":"B","amps":6,"duration":0)");  // no once: 7 fields
  // An id of 64 characters is refused like the rule before it, and so is the next one, whose "to"
  // contains the separator of the stored form.
  add(R"("id":")" + std::string(64, 'x') + R"(","amps":6,"once":false,"duration":0)");
  add(R"("id":"C","amps":6,"once":false,"duration":0,"to":"2099;01")");
  add(R"("id":"D","amps":6,"once":true,"duration":0,"lc":"7F2001000001.mennekes")");
  add(R"("id":"E","amps":6,"once":false,"duration":0,"lc":"")");
  // Two rules from A and one each from D and E, whose duration of 0 needs no second rule.
  ASSERT_EQ(c->scheduler.rules.size(), 4u);
  EXPECT_EQ(scheduler_find_rule(*c, "D")->connector, "mennekes");
  EXPECT_EQ(scheduler_find_rule(*c, "E")->connector, "");
  EXPECT_EQ(scheduler_find_rule(*c, "B"), nullptr);
  EXPECT_EQ(scheduler_find_rule(*c, "C"), nullptr);
  // Deleting by id removes both rules that A created, the limit and the one that ends it, which
  // leaves D and E.
  del_charging_profile_rule(json(R"({"sn":"7F2001000001","id":"A"})"));
  EXPECT_EQ(c->scheduler.rules.size(), 2u);
}

}  // namespace
}  // namespace qtest
