// pilotrixfsm: every transition of the table, with the guard inputs set on
// a plain-file device tree and in the packages, recording entry and exit
// hooks and the calls of the actions; the discards the table implies; the
// forced entry; the guards' edge cases and set_duty_pilot.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "adc.h"
#include "connectors.h"
#include "links.h"
#include "pilotrixfsm.h"
#include "pwm.h"
#include "startup.h"
#include "testing.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"
#include "warnings.h"

namespace pilotrix {
namespace {

std::vector<std::string> trail;  // "entry:x", "exit:x", and the link calls

const hsm::State *const kStates[] = {&init,      &check_warnings, &available,      &diff_test,    &occupied,
                                     &charging_standby, &suspended_ev, &suspended_evse, &charging, &waiting_plug,
                                     &stop_charging, &waiting_unplug, &warning,   &standby};

struct PilotrixFsmTest : ::testing::Test {
  testkit::TempRoot root{"pilotrix"};

  void SetUp() override {
    std::filesystem::create_directories(root.path("etc/config"));
    std::filesystem::create_directories(root.path("tmp/.config"));
    ASSERT_EQ(uci_pilotrix_init("pilotrix"), 0);
    ASSERT_EQ(uci_pilotrix_rt_init("pilotrix_rt"), 0);
    root.write("sys/class/leds/accontactor/brightness", "1");
    pilot(781);
    vmin(781);
    prox(958);
    ASSERT_EQ(adc_pilot_open(), 0);
    ASSERT_EQ(adc_proximity_open(), 0);
    init_physical_connectors("7J1901000057", "7J1901000057.mennekes", "");
    for (const hsm::State *s : kStates) {
      hooks_of(*s).entry = [](const hsm::State &st, hsm::Machine &) { trail.push_back(std::string("entry:") + st.name); };
      hooks_of(*s).exit = [](const hsm::State &st, hsm::Machine &) { trail.push_back(std::string("exit:") + st.name); };
    }
    links().publish_fsm = [](const char *w) { trail.push_back(std::string("fsm:") + w); };
    links().publish_uid = [](const std::string &u) { trail.push_back("uid:" + u); };
    links().publish_plugged = [](const std::string &c, bool p) { trail.push_back("plugged:" + c + (p ? " 1" : " 0")); };
    links().leakage_reset = [] {
      trail.push_back("leakage_reset");
      return 0;
    };
    if (!pilotrixfsm.registered) {
      ASSERT_EQ(rkh_sma_activate(&pilotrixfsm, kQueue), 0);
    }
    while (rkh_sma_get(&pilotrixfsm)) {
    }
    warnings_clear();
  }
  void TearDown() override {
    links() = {};
    adc_close_all();
    uci_pilotrix_free();
    uci_pilotrix_rt_free();
    warnings_clear();
  }
  void value(int dev, int ch, int mv) {
    root.write("sys/bus/iio/devices/iio:device" + std::to_string(dev) + "/in_voltage" + std::to_string(ch) + "_raw",
               std::to_string(mv));
  }
  void pilot(int mv) { value(1, 2, mv); }
  void vmin(int mv) { value(1, 3, mv); }
  void prox(int mv) { value(0, 2, mv); }
  // Puts the machine in s (its entries run; then the trail is cleared).
  void go(const hsm::State &s) {
    rkh_sm_clear_history(&pilotrixfsm, &s);
    while (rkh_sma_get(&pilotrixfsm)) {
    }
    trail.clear();
  }
};

// The mV of the pilot levels through the controller's factor.
constexpr int k12V = 781, k11V = 716, k9V = 586, k6V = 391, k3V = 195;
// Proximity: no cable, a 32 A cable, 5 V, 9.70 V and 9.80 V.
constexpr int kFree = 958, kCable = 160, kProx5 = 399, kProx970 = 775, kProx980 = 783;

TEST_F(PilotrixFsmTest, EveryRowOfTheTable) {
  using R = hsm::Result;
  struct Row {
    const char *what;
    const hsm::State *from;
    const hsm::Event *ev;
    std::function<void(PilotrixFsmTest &)> setup;
    R result;
    const hsm::State *to;
    const char *call;  // a link call expected in the trail, or ""
  };
  auto session = [](bool on) { uci_pilotrix_session_session_set(on); };
  auto nothing = [](PilotrixFsmTest &) {};
  const Row rows[] = {
      {"resume", &init, &event_TRUE, [&](PilotrixFsmTest &) { session(true); }, R::transition, &suspended_ev, ""},
      {"no resume", &init, &event_TRUE,
       [&](PilotrixFsmTest &) {
         session(true);
         uci_pilotrix_internal_resume_after_blackout_set(false);
       },
       R::transition, &stop_charging, ""},
      {"unplug pending", &init, &event_TRUE, [](PilotrixFsmTest &) { uci_pilotrix_session_waiting_unplug_pending_set(true); },
       R::transition, &waiting_unplug, ""},
      {"idle start", &init, &event_TRUE, nothing, R::transition, &available, ""},
      {"warning in available", &available, &event_ANY_WARNING, nothing, R::transition, &warning, ""},
      {"warning in a session", &charging, &event_ANY_WARNING, nothing, R::transition, &warning, ""},
      {"standby", &diff_test, &event_STANDBY, nothing, R::transition, &standby, ""},
      {"leakage reset", &suspended_evse, &event_DCLEAKAGE_RESET, nothing, R::internal, &suspended_evse,
       "leakage_reset"},
      {"cancel in available", &available, &event_CANCEL_PLUGIN, nothing, R::internal, &available, "fsm:available"},
      {"remote start", &available, &event_REMOTE_START_AUTHORIZE, nothing, R::transition, &waiting_plug, ""},
      {"local start", &available, &event_LOCAL_AUTHORIZE, nothing, R::transition, &waiting_plug, "uid:0"},
      {"local start, remote validation", &available, &event_LOCAL_AUTHORIZE,
       [](PilotrixFsmTest &) { uci_pilotrix_internal_remote_validation_set(true); }, R::dropped, &available, ""},
      {"leakage test error", &diff_test, &event_DCLEAKAGE_TEST_ERROR, nothing, R::transition, &waiting_unplug, ""},
      {"leakage test done", &diff_test, &event_TIMEOUT_STATE, nothing, R::transition, &suspended_ev, ""},
      {"remote stop", &charging, &event_REMOTE_STOP_AUTHORIZE, nothing, R::transition, &stop_charging, ""},
      {"local stop", &suspended_ev, &event_LOCAL_AUTHORIZE, nothing, R::transition, &stop_charging, "uid:0"},
      {"local stop, remote validation", &charging, &event_LOCAL_AUTHORIZE,
       [](PilotrixFsmTest &) { uci_pilotrix_internal_remote_validation_set(true); }, R::dropped, &charging, ""},
      {"emergency", &suspended_evse, &event_FORCE_WAITING_UNPLUG, nothing, R::transition, &stop_charging, ""},
      {"ev side disconnect, schuko", &charging, &event_EV_SIDE_DISCONNECT,
       [](PilotrixFsmTest &) { uci_pilotrix_session_plugged_connector_set(PLUG_SCHUKO); }, R::transition, &stop_charging, ""},
      {"ev side disconnect, mennekes 12 V", &charging, &event_EV_SIDE_DISCONNECT,
       [](PilotrixFsmTest &) { uci_pilotrix_session_plugged_connector_set(PLUG_MENNEKES); }, R::transition, &stop_charging,
       ""},
      {"ev side disconnect, mennekes 9 V", &charging, &event_EV_SIDE_DISCONNECT,
       [](PilotrixFsmTest &f) {
         uci_pilotrix_session_plugged_connector_set(PLUG_MENNEKES);
         f.pilot(k9V);
       },
       R::dropped, &charging, ""},
      {"ev side disconnect, option 0", &charging, &event_EV_SIDE_DISCONNECT,
       [](PilotrixFsmTest &) {
         uci_pilotrix_session_plugged_connector_set(PLUG_MENNEKES);
         uci_pilotrix_internal_stop_transaction_on_ev_side_disconnect_set(0);
       },
       R::dropped, &charging, "plugged:7J1901000057.mennekes 1"},
      {"schuko unplugged", &suspended_ev, &event_SCHUKO_UNPLUGGED, nothing, R::transition, &stop_charging, ""},
      {"vehicle asks", &suspended_ev, &event_VPILOT, [](PilotrixFsmTest &f) { f.pilot(k6V); }, R::transition, &charging, ""},
      {"vehicle at 9 V", &suspended_evse, &event_VPILOT, [](PilotrixFsmTest &f) { f.pilot(k9V); }, R::dropped,
       &suspended_evse, ""},
      {"schuko plugged", &suspended_evse, &event_SCHUKO_PLUGGED, nothing, R::transition, &charging, ""},
      {"setpoint below min", &suspended_ev, &event_SETPOINT,
       [](PilotrixFsmTest &) {
         uci_pilotrix_internal_min_current_set(6);
         uci_pilotrix_rt_smartcharging_max_current_set(5);
       },
       R::transition, &suspended_evse, ""},
      {"setpoint at min", &suspended_ev, &event_SETPOINT,
       [](PilotrixFsmTest &) {
         uci_pilotrix_internal_min_current_set(6);
         uci_pilotrix_rt_smartcharging_max_current_set(6);
       },
       R::dropped, &suspended_ev, ""},
      {"setpoint back", &suspended_evse, &event_SETPOINT,
       [](PilotrixFsmTest &) {
         uci_pilotrix_internal_min_current_set(6);
         uci_pilotrix_rt_smartcharging_max_current_set(6);
       },
       R::transition, &suspended_ev, ""},
      {"setpoint still low", &suspended_evse, &event_SETPOINT,
       [](PilotrixFsmTest &) {
         uci_pilotrix_internal_min_current_set(6);
         uci_pilotrix_rt_smartcharging_max_current_set(5);
       },
       R::dropped, &suspended_evse, ""},
      {"setpoint low while charging", &charging, &event_SETPOINT,
       [](PilotrixFsmTest &) {
         uci_pilotrix_internal_min_current_set(6);
         uci_pilotrix_rt_smartcharging_max_current_set(0);
       },
       R::transition, &suspended_evse, ""},
      {"vehicle pauses at 9 V", &charging, &event_VPILOT, [](PilotrixFsmTest &f) { f.pilot(k9V); }, R::transition,
       &suspended_ev, ""},
      {"vehicle at 3 V", &charging, &event_VPILOT, [](PilotrixFsmTest &f) { f.pilot(k3V); }, R::transition, &suspended_ev, ""},
      {"vehicle still at 6 V", &charging, &event_VPILOT, [](PilotrixFsmTest &f) { f.pilot(k6V); }, R::dropped, &charging, ""},
      {"plug time-out", &waiting_plug, &event_TIMEOUT_STATE, nothing, R::transition, &available, ""},
      {"plug time-out, plugged", &waiting_plug, &event_TIMEOUT_STATE,
       [](PilotrixFsmTest &) { uci_pilotrix_rt_session_plugged_set(PLUG_MENNEKES); }, R::dropped, &waiting_plug, ""},
      {"cancel plug-in", &waiting_plug, &event_CANCEL_PLUGIN, nothing, R::transition, &available, ""},
      {"vehicle plugged", &waiting_plug, &event_VPILOT,
       [](PilotrixFsmTest &f) {
         f.pilot(k9V);
         f.prox(kCable);
       },
       R::transition, &diff_test, ""},
      {"pilot 9 V without cable", &waiting_plug, &event_VPILOT, [](PilotrixFsmTest &f) { f.pilot(k9V); }, R::dropped,
       &waiting_plug, ""},
      {"schuko plugged in waiting_plug", &waiting_plug, &event_SCHUKO_PLUGGED, nothing, R::transition,
       &suspended_ev, ""},
      {"end of charge time-out", &stop_charging, &event_TIMEOUT_INTERVAL, nothing, R::transition, &waiting_unplug,
       ""},
      {"vehicle stopped", &stop_charging, &event_EV_SIDE_S2_OPENED, nothing, R::transition, &waiting_unplug, ""},
      {"unplugged", &waiting_unplug, &event_VPILOT, nothing, R::transition, &available, ""},
      {"pilot 12 V, cable still in", &waiting_unplug, &event_VPILOT, [](PilotrixFsmTest &f) { f.prox(kCable); }, R::dropped,
       &waiting_unplug, ""},
      {"cable pulled", &waiting_unplug, &event_VPROXIMITY, nothing, R::transition, &available, ""},
      {"cable still in", &waiting_unplug, &event_VPROXIMITY, [](PilotrixFsmTest &f) { f.prox(kCable); }, R::dropped,
       &waiting_unplug, ""},
      {"schuko pulled", &waiting_unplug, &event_SCHUKO_UNPLUGGED, nothing, R::transition, &available, ""},
      {"remote start again", &waiting_unplug, &event_REMOTE_START_AUTHORIZE, nothing, R::transition,
       &waiting_plug, ""},
      {"warnings gone", &warning, &event_NO_WARNINGS, nothing, R::transition, &available, ""},
      {"warnings gone, session", &warning, &event_NO_WARNINGS, [&](PilotrixFsmTest &) { session(true); }, R::transition,
       &suspended_ev, ""},
      {"standby from warning", &warning, &event_STANDBY, nothing, R::transition, &standby, ""},
      {"uid in warning", &warning, &event_UID, [&](PilotrixFsmTest &) { session(true); }, R::transition, &waiting_unplug, ""},
      {"uid in warning, no session", &warning, &event_UID, nothing, R::dropped, &warning, ""},
      {"stop in warning", &warning, &event_REMOTE_STOP_AUTHORIZE, [&](PilotrixFsmTest &) { session(true); }, R::transition,
       &waiting_unplug, ""},
      {"disconnect in warning", &warning, &event_EV_SIDE_DISCONNECT, [&](PilotrixFsmTest &) { session(true); },
       R::transition, &waiting_unplug, ""},
      {"leakage reset in warning", &warning, &event_DCLEAKAGE_RESET, nothing, R::internal, &warning,
       "leakage_reset"},
      {"operative", &standby, &event_OPERATIVE, nothing, R::transition, &available, ""},
      {"operative, session", &standby, &event_OPERATIVE, [&](PilotrixFsmTest &) { session(true); }, R::transition,
       &suspended_ev, ""},
      // Signals the table does not take in these states.
      {"warning in waiting_unplug", &waiting_unplug, &event_ANY_WARNING, nothing, R::discarded, &waiting_unplug,
       ""},
      {"standby in waiting_plug", &waiting_plug, &event_STANDBY, nothing, R::discarded, &waiting_plug, ""},
      {"operative in available", &available, &event_OPERATIVE, nothing, R::discarded, &available, ""},
      {"uid in available", &available, &event_UID, nothing, R::discarded, &available, ""},
      {"warning in standby", &standby, &event_ANY_WARNING, nothing, R::discarded, &standby, ""},
      {"local request in stop_charging", &stop_charging, &event_LOCAL_AUTHORIZE, nothing, R::discarded,
       &stop_charging, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    uci_pilotrix_free();
    uci_pilotrix_rt_free();
    std::filesystem::remove(root.path("etc/config/pilotrix"));
    std::filesystem::remove(root.path("tmp/.config/pilotrix_rt"));
    std::filesystem::remove(root.path("tmp/.uci/pilotrix"));
    std::filesystem::remove(root.path("tmp/.uci/pilotrix_rt"));
    ASSERT_EQ(uci_pilotrix_init("pilotrix"), 0);
    ASSERT_EQ(uci_pilotrix_rt_init("pilotrix_rt"), 0);
    pilot(k12V);
    prox(kFree);
    warnings_clear();
    go(*r.from);
    r.setup(*this);
    hsm::Result got = rkh_sm_dispatch(&pilotrixfsm, r.ev);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(r.result));
    EXPECT_STREQ(pilotrixfsm.current->name, r.to->name);
    if (*r.call) {
      EXPECT_NE(std::find(trail.begin(), trail.end(), r.call), trail.end()) << testing::PrintToString(trail);
    }
    while (rkh_sma_get(&pilotrixfsm)) {
    }
  }
}

TEST_F(PilotrixFsmTest, ExitsAndEntriesFollowTheTree) {
  go(suspended_ev);
  rkh_sm_dispatch(&pilotrixfsm, &event_ANY_WARNING);
  EXPECT_EQ(trail, (std::vector<std::string>{"exit:suspended_ev", "exit:charging_standby", "exit:occupied",
                                             "exit:check_warnings", "entry:warning"}));
  trail.clear();
  uci_pilotrix_session_session_set(true);
  rkh_sm_dispatch(&pilotrixfsm, &event_NO_WARNINGS);  // back into the session
  EXPECT_EQ(trail, (std::vector<std::string>{"exit:warning", "entry:check_warnings", "entry:occupied",
                                             "entry:charging_standby", "entry:suspended_ev"}));
  trail.clear();
  pilot(k6V);
  rkh_sm_dispatch(&pilotrixfsm, &event_VPILOT);  // inside occupied only
  EXPECT_EQ(trail, (std::vector<std::string>{"exit:suspended_ev", "exit:charging_standby", "entry:charging"}));
  // Forced entry: waiting_plug's entry alone, no exit of charging.
  trail.clear();
  pilotrix_force_waiting_plug();
  EXPECT_EQ(trail, (std::vector<std::string>{"entry:waiting_plug"}));
  EXPECT_TRUE(pilotrix_in(waiting_plug));
  EXPECT_FALSE(pilotrix_in(occupied));
}

TEST_F(PilotrixFsmTest, GuardsAtTheirEdges) {
  hsm::Event e{0};
  hsm::Machine &m = pilotrixfsm;
  // Resume option off without a session: neither resume guard passes.
  uci_pilotrix_internal_resume_after_blackout_set(false);
  EXPECT_FALSE(no_resume_open_session(m, e));
  EXPECT_FALSE(resume_open_session(m, e));
  // Unplug test with the cable still in the socket, and without the check.
  pilot(k11V);
  prox(kProx5);
  EXPECT_FALSE(check_m3_12_and_no_proximity_or_proximity_12(m, e));
  uci_pilotrix_internal_check_proximity_on_disconnect_set(false);
  EXPECT_TRUE(check_m3_12_and_no_proximity_or_proximity_12(m, e));
  // Plug test around 9.76 V of proximity.
  pilot(k9V);
  prox(kProx970);
  EXPECT_TRUE(m3_lt_12_and_no_proximity_or_proximity_lt12(m, e));
  prox(kProx980);
  EXPECT_FALSE(m3_lt_12_and_no_proximity_or_proximity_lt12(m, e));
  // Plug time-out with the scame outlet plugged: the contactor is opened at 9 V only.
  uci_pilotrix_rt_session_plugged_set(PLUG_SCAME);
  root.write("sys/class/leds/accontactor/brightness", "1");
  EXPECT_FALSE(check_plug_timeout(m, e));
  EXPECT_EQ(testkit::slurp(root.path("sys/class/leds/accontactor/brightness")), "0");
  root.write("sys/class/leds/accontactor/brightness", "1");
  pilot(k6V);
  EXPECT_FALSE(check_plug_timeout(m, e));
  EXPECT_EQ(testkit::slurp(root.path("sys/class/leds/accontactor/brightness")), "1");
  // Pilot-level tests at their limits.
  EXPECT_TRUE(m3_12v(10.51f));
  EXPECT_FALSE(m3_12v(10.5f));
  EXPECT_TRUE(m3_9v(7.41f));
  EXPECT_TRUE(m3_9v(7.4f));  // 7.4f widens to 7.4000001: above the double limit
  EXPECT_FALSE(m3_9v(7.399f));
  EXPECT_TRUE(m3_6v(4.41f));
  EXPECT_FALSE(m3_6v(7.4f));
  EXPECT_TRUE(m3_3v(1.81f));
  EXPECT_FALSE(m3_3v(4.4f));
  // ev side disconnection with option 0: warning 01 and the plug recorded.
  uci_pilotrix_session_plugged_connector_set(PLUG_MENNEKES);
  uci_pilotrix_internal_stop_transaction_on_ev_side_disconnect_set(0);
  pilot(k12V);
  EXPECT_FALSE(check_unplugged_and_stoptransaction_onevsidedisconnect(m, e));
  EXPECT_NE(warnings_find("01 - ev: ev side disconnection"), nullptr);
  EXPECT_EQ(uci_pilotrix_rt_session_plugged_get(), PLUG_MENNEKES);
}

TEST_F(PilotrixFsmTest, SetDutyPilotFromTheLimits) {
  struct Case {
    int max, min, proximity, smart;
    float percent;
  } cases[] = {{32, 6, 20, 25, pwm_amps_to_percent(20)},
               {32, 6, 20, 4, pwm_amps_to_percent(6)},
               {32, 6, 20, 0, 100},
               {16, 0, 63, 63, pwm_amps_to_percent(16)}};
  for (const auto &c : cases) {
    uci_pilotrix_internal_max_current_set(c.max);
    uci_pilotrix_internal_min_current_set(c.min);
    uci_pilotrix_session_max_proximity_current_set(static_cast<uint16_t>(c.proximity));
    uci_pilotrix_rt_smartcharging_max_current_set(static_cast<uint16_t>(c.smart));
    set_duty_pilot();
    EXPECT_FLOAT_EQ(pwm_pilot_get_duty_percent(), c.percent) << c.smart;
  }
}

TEST_F(PilotrixFsmTest, SizeCheckCommitsInAvailableOnly) {
  std::string delta = root.path("tmp/.uci/pilotrix_rt");
  loop::Timeout t([](loop::Timeout &) {});
  for (const hsm::State *s : {&charging, &available}) {
    ASSERT_EQ(uci_pilotrix_rt_session_power_set(s == &available ? 2222 : 1111), 0);
    std::string text = testkit::slurp(delta);
    if (text.size() < 100000) text.resize(100000, '\n');  // blank lines pad the delta past the limit
    root.write("tmp/.uci/pilotrix_rt", text);
    go(*s);
    check_rt_filesize_cb(t);
    EXPECT_TRUE(t.pending());
    std::string file = testkit::slurp(root.path("tmp/.config/pilotrix_rt"));
    EXPECT_EQ(file.find("'1111'"), std::string::npos) << s->name;
  }
  EXPECT_NE(testkit::slurp(root.path("tmp/.config/pilotrix_rt")).find("'2222'"), std::string::npos);
  t.cancel();
}

}  // namespace
}  // namespace pilotrix
