// The transition table of quelmardfsm, dispatched directly (no bus).
#include <gtest/gtest.h>

#include "daemon.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"
#include "testing.h"
#include "uci_quelmard.h"

namespace {

using namespace quelmard;

// Runs the state machine inside the test process. The machine, its timers, the hooks and the plant
// are globals shared by all tests, so SetUp and TearDown have to bring them back to a known
// condition. Tests place the machine in a state with rkh_sm_clear_history instead of relying on
// where the last one left it.
class FsmTest : public ::testing::Test {
 protected:
  testkit::TempRoot root{"quelmard_fsm"};
  int published = 0;

  void SetUp() override {
    log_init(LOG_OUTPUT_STDERR, "quelmard_test");
    log_set_level(LOG_LEVEL_ERR);
    loop::init();
    // The variant is chosen before uci_quelmard_init opens the configuration, and the plant is set
    // up only after both stores are ready.
    uci_quelmard_set_ucix_variant();
    ASSERT_NE(uci_quelmard_init(), nullptr);
    ASSERT_EQ(uci_quelmard_rt_init(), 0);
    plant_init("local");
    hooks = {};
    // The hook takes the place of the bus and only counts setpoints. It captures the fixture, so
    // TearDown must clear it before the fixture is destroyed.
    hooks.publish = [this](const std::string &, int32_t) { ++published; };
    g_quelmard.ubus = nullptr;
    // The machine is started once per process. Later tests find it registered and still in the
    // state where the previous test ended.
    if (!quelmardfsm.registered) {
      ASSERT_EQ(rkh_thread_start(quelmardfsm), 0);
    }
  }
  void TearDown() override {
    // A timer left armed would expire in the next test's loop and run a pass or a transition
    // there.
    for (loop::Timeout *t : {&maximize_timer, &new_session_timer, &negative_margin_timer, &no_min_ac_timer})
      t->cancel();
    hooks = {};
    uci_quelmard_free();
  }
  // Dispatches at once, past the queue, and returns how the event was handled. Events that the
  // states post in the course of it stay queued until drain().
  static hsm::Result send(const hsm::Event &e) { return rkh_sm_dispatch(&quelmardfsm, &e); }
  static const hsm::State *now() { return hsm::current(quelmardfsm); }
  // Drains what the entries posted.
  static void drain() { hsm::run_ready(); }
};

TEST_F(FsmTest, StartUpToMaximize) {
  // The start-up path can only be walked while the machine still stands in init, that is, when no
  // earlier test has moved it.
  if (now() == &init) {
    send(event_TIMEOUT_STATE);
    EXPECT_EQ(now(), &discovery);
    EXPECT_TRUE(g_quelmard.discovery_timer.pending());
    // N_CHARGING_POINTS ends the discovery and its timer. The rest of the way to
    // maximize_power_consumption runs over posted events, so it needs the drain.
    send(event_N_CHARGING_POINTS);
    EXPECT_FALSE(g_quelmard.discovery_timer.pending());
    drain();
  }
  EXPECT_EQ(now(), &maximize_power_consumption);
  EXPECT_TRUE(maximize_timer.pending());
}

TEST_F(FsmTest, TransitionTable) {
  struct Row {
    const hsm::State *from;
    const hsm::Event *ev;
    const hsm::State *to;
  };
  // The last four rows show that a changed rule limit never moves the machine to another state.
  // Some events are deliberately without effect: new_session ignores NO_MIN_AC, and no_min_ac
  // leaves neither on NEGATIVE_MARGIN nor on a new charging profile.
  const Row rows[] = {
      {&maximize_power_consumption, &event_NEGATIVE_MARGIN, &negative_margin},
      {&maximize_power_consumption, &event_NO_MIN_AC, &no_min_ac},
      {&maximize_power_consumption, &event_NEW_SESSION, &new_session},
      {&maximize_power_consumption, &event_POSITIVE_MARGIN, &maximize_power_consumption},
      {&maximize_power_consumption, &event_NEW_CHARGING_PROFILE, &maximize_power_consumption},
      {&negative_margin, &event_POSITIVE_MARGIN, &maximize_power_consumption},
      {&negative_margin, &event_NEGATIVE_MARGIN, &negative_margin},
      {&negative_margin, &event_NEW_SESSION, &new_session},
      {&negative_margin, &event_NO_MIN_AC, &no_min_ac},
      {&negative_margin, &event_STABILIZED_POWER_CONSUMPTION, &negative_margin},
      {&new_session, &event_STABILIZED_POWER_CONSUMPTION, &maximize_power_consumption},
      {&new_session, &event_NEW_CHARGING_PROFILE, &maximize_power_consumption},
      {&new_session, &event_NEGATIVE_MARGIN, &negative_margin},
      {&new_session, &event_NEW_SESSION, &new_session},
      {&new_session, &event_NO_MIN_AC, &new_session},
      {&no_min_ac, &event_POSITIVE_MARGIN, &maximize_power_consumption},
      {&no_min_ac, &event_NEW_SESSION, &new_session},
      {&no_min_ac, &event_NEGATIVE_MARGIN, &no_min_ac},
      {&no_min_ac, &event_NEW_CHARGING_PROFILE, &no_min_ac},
      {&maximize_power_consumption, &event_RULE_LIMITS_CHANGED, &maximize_power_consumption},
      {&new_session, &event_RULE_LIMITS_CHANGED, &new_session},
      {&negative_margin, &event_RULE_LIMITS_CHANGED, &negative_margin},
      {&no_min_ac, &event_RULE_LIMITS_CHANGED, &no_min_ac},
  };
  for (const Row &r : rows) {
    // Each row starts from its own state, whatever the row before did. Nothing is drained in the
    // loop, so a row sees the single transition of its event and not the follow-up of posted ones.
    rkh_sm_clear_history(&quelmardfsm, r.from);
    ASSERT_EQ(now(), r.from);
    send(*r.ev);
    EXPECT_EQ(now(), r.to) << r.from->name << " + " << int(r.ev->sig) << " -> " << now()->name;
  }
}

TEST_F(FsmTest, TimersOfTheStates) {
  rkh_sm_clear_history(&quelmardfsm, &maximize_power_consumption);
  send(event_NEW_SESSION);
  EXPECT_TRUE(new_session_timer.pending());
  // NEW_SESSION inside new_session: no exit or entry, the wait starts again.
  EXPECT_EQ(send(event_NEW_SESSION), hsm::Result::internal);
  EXPECT_TRUE(new_session_timer.pending());
  // From here on the test walks through the states one after another: leaving a state must cancel
  // its timer and entering the next must arm that one's, so that no wait outlives its state.
  send(event_NEGATIVE_MARGIN);
  EXPECT_FALSE(new_session_timer.pending());
  EXPECT_TRUE(negative_margin_timer.pending());
  send(event_NO_MIN_AC);
  EXPECT_FALSE(negative_margin_timer.pending());
  EXPECT_TRUE(no_min_ac_timer.pending());
  send(event_POSITIVE_MARGIN);
  EXPECT_FALSE(no_min_ac_timer.pending());
  EXPECT_TRUE(maximize_timer.pending());
}

TEST_F(FsmTest, StrayMaximizeTimerRunsNothing) {
  ChargingPoint *cp = add_chargingpoint("7J2001000001");
  // The charging point and the logical connector each need a configuration section. The
  // connector's section name is the serial number and the connector name joined without a dot.
  cp->uci_index = uci_quelmard_add_connector("7J2001000001");
  add_logicalconnector("7J2001000001", "mennekes");
  add_physicalconnector("7J2001000001", "mennekes", "mennekes");
  LogicalConnector *lc = find_logicalconnector("7J2001000001", "mennekes");
  lc->uci_index = uci_quelmard_add_connector("7J2001000001mennekes");
  session_add_new_session(*lc->pcs[0]);
  local.max_current = 32;  // enough for the session: the pass posts nothing
  rkh_sm_clear_history(&quelmardfsm, &no_min_ac);
  // Only the maximize timer may be left running, so that whatever happens next is down to that
  // timer alone.
  no_min_ac_timer.cancel();
  restart_maximize_timer(1);
  // After the expiry in no_min_ac nothing has been published and the timer isn't armed again, so a
  // stray expiry can't start a cycle of passes outside its state.
  testkit::pump_until([] { return !maximize_timer.pending(); });
  EXPECT_EQ(published, 0);
  EXPECT_FALSE(maximize_timer.pending());
  // In maximize_power_consumption the same expiry runs the pass and re-arms.
  rkh_sm_clear_history(&quelmardfsm, &maximize_power_consumption);
  testkit::pump_until([&] { return published > 0; });
  EXPECT_EQ(published, 1);
  EXPECT_TRUE(maximize_timer.pending());
}

// A charging-profile limit that changes at its moment (the rules' timer,
// as the daemon wires it: RULE_LIMITS_CHANGED) reaches the session in every
// state of the sharing, not at the state's next pass: the maximize pass is
// brought forward, the split of new sessions is made again (its wait goes
// on), the overload states bring the setpoint under a lower limit at once
// and raise none. One three-phase session, plant 32 A, 16 A offered, the
// vehicle drawing nothing yet.
TEST_F(FsmTest, ALimitThatChangesReachesTheSessionInEveryState) {
  const std::string sn = "7J2001000001";
  ChargingPoint *cp = add_chargingpoint(sn);
  cp->uci_index = uci_quelmard_add_connector(sn.c_str());
  add_logicalconnector(sn, "mennekes");
  add_physicalconnector(sn, "mennekes", "mennekes");
  LogicalConnector *lc = find_logicalconnector(sn, "mennekes");
  lc->uci_index = uci_quelmard_add_connector((sn + "mennekes").c_str());
  uci_quelmard_connector_rst_set(lc->uci_index, "rst");
  PhysicalConnector *pc = lc->pcs[0].get();
  session_add_new_session(*pc);
  local.max_current = 32;
  // With a minimum of 6 A, a limit of 5 A can't be offered at all and becomes 0; the cases with
  // limit 5 rest on this.
  uci_quelmard_hw_min_current_ac_set(6);
  std::vector<int32_t> amps;
  // Replaces the counting hook so that the values can be checked. It refers to a local of this
  // test, which is good only as long as nothing publishes after the test body ends.
  hooks.publish = [&](const std::string &, int32_t a) { amps.push_back(a); };
  hooks.limits_changed = [] { post(event_RULE_LIMITS_CHANGED); };
  struct Case {
    const hsm::State *state;
    int32_t limit;
    int32_t offered;  // at once; -1: nothing yet
    bool maximize_soon;
  };
  // With 16 A offered beforehand, a limit of 20 shows the difference between the states:
  // new_session makes its split again and goes up to 20, while negative_margin stays at 16. A
  // limit of 8 is below the offer and is taken over in every state.
  const Case cases[] = {
      {&maximize_power_consumption, 8, -1, true},  {&maximize_power_consumption, 5, -1, true},
      {&new_session, 8, 8, false},                 {&new_session, 20, 20, false},
      {&new_session, 5, 0, false},                 {&negative_margin, 8, 8, false},
      {&negative_margin, 20, 16, false},           {&no_min_ac, 8, 8, false},
      {&no_min_ac, 5, 0, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.state->name) + " to " + std::to_string(k.limit));
    rkh_sm_clear_history(&quelmardfsm, k.state);
    // Timers armed by placing the machine or by the case before are dropped; otherwise the check
    // that the maximize timer is pending would say nothing about the limit change.
    for (loop::Timeout *t : {&maximize_timer, &new_session_timer, &negative_margin_timer, &no_min_ac_timer}) t->cancel();
    // Starts the case without the rule of the previous one, then restores the 16 A offer.
    // Setpoints published on the way are cleared afterwards, so that amps holds only what the
    // limit change causes.
    scheduler_init(*cp);
    set_session_setpoints(*pc, {16, 16, 16});
    update_plant_setpoints();
    amps.clear();
    // The limit changes: a rule of the connector's default comes into force.
    SchRule r;
    r.purposes = "3default";
    r.id = "D";
    r.cron = "0 0 0 * * ?";
    r.amps = k.limit;
    scheduler_add_rule(*cp, r);
    // Launching the timer brings the rule into force and calls limits_changed, which only posts
    // the signal. The drain after it is what lets the state react.
    scheduler_launch_min_timer(*cp);
    drain();
    EXPECT_EQ(now(), k.state);
    if (k.offered >= 0) {
      ASSERT_EQ(amps.size(), 1u);
      EXPECT_EQ(amps.back(), k.offered);
    } else {
      EXPECT_TRUE(amps.empty());
    }
    EXPECT_EQ(maximize_timer.pending(), k.maximize_soon);
    if (k.maximize_soon) {
      // The pass is not run at once but moved up to at most kLimitsChangedMs from now, instead of
      // waiting for the state's usual period.
      EXPECT_LE(maximize_timer.remaining(), kLimitsChangedMs);
      testkit::pump_until([&] { return !amps.empty(); });
      ASSERT_FALSE(amps.empty());
      EXPECT_EQ(amps.back(), k.limit < 6 ? 0 : k.limit);
    }
    // The rule's timer belongs to the charging point and is not among those cancelled at the top
    // of the loop, so it is stopped here before the next case.
    cp->scheduler.timer.cancel();
  }
}

// Bus handlers post between two dispatches as fast as events arrive: a
// burst of a thousand posts loses none and queues each signal once.
TEST_F(FsmTest, BurstOfPostsLosesNoSignal) {
  rkh_sm_clear_history(&quelmardfsm, &maximize_power_consumption);
  // The counter of dropped events runs on for the life of the machine, so only its change during
  // this test means anything.
  const uint32_t dropped = quelmardfsm.dropped;
  for (int i = 0; i < 1000; ++i) {
    // Three signals take turns, about 333 posts each. A signal already waiting is not queued a
    // second time, so the queue never holds more than three, and a single run then dispatches
    // exactly three in the order of their first post.
    post(i % 3 == 0 ? event_NEGATIVE_MARGIN : i % 3 == 1 ? event_NEW_SESSION : event_NEW_CHARGING_PROFILE);
    ASSERT_LE(quelmardfsm.queue.count, 3u);
  }
  EXPECT_EQ(quelmardfsm.dropped, dropped);
  EXPECT_EQ(hsm::run_ready(), 3);
  // negative_margin, new_session, then back to maximize_power_consumption.
  EXPECT_EQ(now(), &maximize_power_consumption);
}

TEST_F(FsmTest, SetpointFromOutsideEndsSharingForGood) {
  for (const hsm::State *s : {&maximize_power_consumption, &new_session}) {
    rkh_sm_clear_history(&quelmardfsm, s);
    // external_smartcharging is entered from either state with its timer stopped, and the events
    // that would normally start a new sharing are discarded there.
    send(event_RX_LC_PC_SETPOINT);
    EXPECT_EQ(now(), &external_smartcharging);
    EXPECT_FALSE(maximize_timer.pending());
    EXPECT_FALSE(new_session_timer.pending());
    for (const hsm::Event *e : {&event_NEW_SESSION, &event_NEGATIVE_MARGIN, &event_POSITIVE_MARGIN})
      EXPECT_EQ(send(*e), hsm::Result::discarded);
  }
}

}  // namespace
