// The state work on a plain-file device tree: the pilot supervision tick by
// tick, the over-current allowance, AC sensing's judgement, the wake-up
// sequence and the cable current.
#include <linux/input.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "../../runtime/util/tests/log_record.h"

#include "acs.h"
#include "dcleakage.h"
#include "gpio_inputs.h"
#include "adc.h"
#include "adc_files.h"
#include "connectors.h"
#include "pilotrixfsm.h"
#include "pwm.h"
#include "states.h"
#include "ubus_pilotrix.h"
#include "testing.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"
#include "warnings.h"

namespace pilotrix {
namespace {

struct PilotrixStates : ::testing::Test, PilotrixAdcFiles {
  loop::Timeout tick;

  void SetUp() override {
    std::filesystem::create_directories(root.path("etc/config"));
    std::filesystem::create_directories(root.path("tmp/.config"));
    ASSERT_EQ(uci_pilotrix_init("pilotrix"), 0);
    ASSERT_EQ(uci_pilotrix_rt_init("pilotrix_rt"), 0);
    pilot(781);
    vmin(781);
    prox(958);
    ASSERT_EQ(adc_pilot_open(), 0);
    ASSERT_EQ(adc_proximity_open(), 0);
    init_physical_connectors("7J1901000057", "7J1901000057.mennekes", "");
    // Started before the work is attached: no start-up entry runs here.
    if (!pilotrixfsm.registered) {
      ASSERT_EQ(rkh_sma_activate(&pilotrixfsm, kQueue), 0);
    }
    pilotrix_states_install();
    drain();
    warnings_clear();
    supervision_reset();
    overcurrent_reset();
    reset_plugged_bookkeeping();
    pwm_pilot_set_duty_percent(100);
  }
  void TearDown() override {
    supervision_reset();
    overcurrent_reset();
    adc_close_all();
    uci_pilotrix_free();
    uci_pilotrix_rt_free();
    warnings_clear();
  }
  // The signals posted since the last call.
  std::vector<hsm::Signal> drain() {
    std::vector<hsm::Signal> out;
    while (const hsm::Event *e = rkh_sma_get(&pilotrixfsm)) out.push_back(e->sig);
    return out;
  }
  std::vector<hsm::Signal> run_tick() {
    check_pilot_cb(tick);
    return drain();
  }
};

// mV of the pilot levels and of the negative level's magnitude.
constexpr int k12V = 781, k9V = 586, k92V = 599, k94V = 612, k6V = 391, k05V = 33;
constexpr int kNeg5V = 326, kNeg1V = 65, kNeg11V = 716;
constexpr int kCable = 160, kFree = 958;
using S = std::vector<hsm::Signal>;

TEST_F(PilotrixStates, PilotSupervisionTickByTick) {
  // First tick: 12 V, no cable: outlet 1 recorded unplugged, VPROXIMITY.
  EXPECT_EQ(run_tick(), (S{VPILOT, VPROXIMITY}));
  EXPECT_EQ(uci_pilotrix_rt_session_plugged_get(), 0);
  prox(kCable);
  EXPECT_EQ(run_tick(), (S{VPROXIMITY}));  // 12 V: no vehicle, nothing plugged yet
  struct Step {
    const char *what;
    int pilot_mv;
    S posted;
    int plugged;
  } steps[] = {
      {"12 -> 9 V: vehicle", k9V, {EV_SIDE_S2_OPENED, VPILOT}, PLUG_MENNEKES},
      {"9.0 -> 9.2 V: within the hysteresis", k92V, {}, PLUG_MENNEKES},
      {"9.0 -> 9.4 V: same class", k94V, {EV_SIDE_S2_OPENED, VPILOT}, PLUG_MENNEKES},
      {"-> 6 V", k6V, {VPILOT}, PLUG_MENNEKES},
      {"-> 12 V outside a session", k12V, {VPILOT}, PLUG_MENNEKES},
  };
  for (const Step &st : steps) {
    pilot(st.pilot_mv);
    EXPECT_EQ(run_tick(), st.posted) << st.what;
    EXPECT_EQ(uci_pilotrix_rt_session_plugged_get(), st.plugged) << st.what;
  }
  EXPECT_EQ(pilot_toggle_count(), 3);
  // Cable out: the proximity decides the unplug.
  prox(kFree);
  EXPECT_EQ(run_tick(), (S{VPROXIMITY}));
  EXPECT_EQ(uci_pilotrix_rt_session_plugged_get(), 0);
}

TEST_F(PilotrixStates, NegativeLevelShortAndNoDiode) {
  run_tick();
  pwm_pilot_set_duty_percent(50);
  struct Step {
    const char *what;
    int neg_mv;
    int pilot_mv;
    S posted;
    const char *active;  // warning active after the tick, or ""
  } steps[] = {
      {"5 V: no diode", kNeg5V, k12V, {ANY_WARNING}, "16 - control pilot no diode"},
      {"11 V: removed, the tick goes on", kNeg11V, k12V, {NO_WARNINGS}, ""},
      {"1 V: short", kNeg1V, k12V, {ANY_WARNING}, "15 - control pilot shortcircuit"},
      {"11 V: short cleared, tick ends", kNeg11V, k12V, {NO_WARNINGS}, ""},
      {"pilot 0.5 V: short once", k05V, k05V, {ANY_WARNING}, "15 - control pilot shortcircuit"},
      {"pilot 0.5 V again: nothing", k05V, k05V, {}, "15 - control pilot shortcircuit"},
  };
  for (const Step &st : steps) {
    vmin(st.neg_mv);
    pilot(st.pilot_mv);
    EXPECT_EQ(run_tick(), st.posted) << st.what;
    if (*st.active) {
      EXPECT_NE(warnings_find(st.active), nullptr) << st.what;
      EXPECT_EQ(warnings_count(), 1) << st.what;
    } else {
      EXPECT_EQ(warnings_count(), 0) << st.what;
    }
  }
  // At 100 % duty a low negative level raises nothing.
  warnings_clear();
  supervision_reset();
  pwm_pilot_set_duty_percent(100);
  vmin(kNeg5V);
  pilot(k12V);
  run_tick();
  EXPECT_EQ(warnings_count(), 0);
}

// A pilot switched on again (standby or a warning left) is read as a short
// until the oscillator's -12 V has left the ADC: such readings are not
// judged until one shows a positive level, at most 40 of them; a pilot
// still low after that is a real short.
TEST_F(PilotrixStates, PilotSwitchedOnAgainIsJudgedOnceSettled) {
  run_tick();
  auto stop_and_start = [&] {
    pwm_pilot_set_duty_percent(0);
    pilot(0);
    vmin(781);  // the stopped oscillator's -12 V
    run_tick();
    pwm_pilot_set_duty_percent(100);
  };
  stop_and_start();
  EXPECT_EQ(run_tick(), S{}) << "a reading from before the restart";
  EXPECT_EQ(warnings_count(), 0);
  pilot(k12V);
  EXPECT_EQ(run_tick(), S{});
  EXPECT_EQ(warnings_count(), 0);
  // Still low on the 40th reading: shorted.
  stop_and_start();
  for (int i = 1; i < 40; ++i) ASSERT_EQ(run_tick(), S{}) << i;
  EXPECT_EQ(warnings_count(), 0);
  EXPECT_EQ(run_tick(), (S{ANY_WARNING}));
  EXPECT_NE(warnings_find("15 - control pilot shortcircuit"), nullptr);
}

TEST_F(PilotrixStates, OvercurrentAllowanceByBand) {
  uci_pilotrix_internal_timeout_overcurrent_120percent_set(8);
  pwm_pilot_set_current(16);
  auto amps = [](float a) { uci_pilotrix_rt_session_c_r_set(a); };
  long start = 0, remaining = 0, base = 0;
  amps(18);  // 112.5 %
  check_overcurrent_cb();
  overcurrent_state(start, remaining, base);
  EXPECT_EQ(remaining, 1000);
  EXPECT_EQ(base, 1000);
  EXPECT_GT(start, 0);
  EXPECT_TRUE(overcurrent_armed());
  amps(20);  // 125 %: the used fraction carries into the band's T
  check_overcurrent_cb();
  // Whole seconds count: if the clock has ticked since the first check,
  // up to that much of the 1000 s is used.
  const long ran = static_cast<long>(std::time(nullptr)) - start;
  overcurrent_state(start, remaining, base);
  EXPECT_EQ(base, 8);
  EXPECT_LE(remaining, 8);
  EXPECT_GE(remaining, (1000 - ran) * 8 / 1000) << ran << " s ran";
  amps(16);  // back to 100 %: idle
  check_overcurrent_cb();
  overcurrent_state(start, remaining, base);
  EXPECT_EQ(start, 0);
  EXPECT_FALSE(overcurrent_armed());
  EXPECT_EQ(warnings_count(), 0);
  // T = 0: the first evaluation from 120 % raises at once; the base of 0
  // never divides.
  overcurrent_reset();
  uci_pilotrix_internal_timeout_overcurrent_120percent_set(0);
  amps(20);
  check_overcurrent_cb();
  EXPECT_NE(warnings_find(kW32), nullptr);
  EXPECT_EQ(drain(), (S{ANY_WARNING}));
  check_overcurrent_cb();
  // A schuko session: 10 A is the reference whatever the pilot offers.
  warnings_clear();
  overcurrent_reset();
  uci_pilotrix_rt_session_plugged_set(PLUG_SCHUKO);
  amps(11.5f);  // 115 %
  check_overcurrent_cb();
  overcurrent_state(start, remaining, base);
  EXPECT_EQ(remaining, 1000);
}

TEST_F(PilotrixStates, AcSensingJudgement) {
  // Vrms from a window's extremes: centre 2020 mV, 230 V peak offset 1707 mV.
  EXPECT_NEAR(acs_vrms(2020 + 1707, 2020 - 1707), 230.0, 1.0);
  EXPECT_FLOAT_EQ(acs_vrms(4096, 4096), 0.0f);
  struct Case {
    bool closed;
    float r, s, t;
    bool warned;
  } cases[] = {
      {true, 230, 0, 0, false},         {true, 149.9f, 149.9f, 149.9f, true}, {false, 51, 51, 51, true},
      {false, 51, 51, 49, false},       {false, 0, 0, 0, false},
  };
  for (const Case &c : cases) {
    warnings_clear();
    acs_judge(c.closed, c.r, c.s, c.t);
    EXPECT_EQ(warnings_find("22 - ac contactor malfunction") != nullptr, c.warned) << c.closed << " " << c.r;
    drain();
  }
  // A consistent window clears it; NO_WARNINGS only when nothing is left.
  warnings_clear();
  acs_judge(true, 0, 0, 0);
  warnings_add("11 - open door", "pilotrix");
  drain();
  acs_judge(true, 230, 230, 230);
  EXPECT_EQ(warnings_count(), 1);
  EXPECT_EQ(drain(), S{});
}

// The contactor of a session in charging: closed exactly when the vehicle
// asks for energy (6 V; the domestic socket at once) and the setpoint is at
// or above the minimum, once the session's first setpoint has come; the
// domestic socket's own contactor when one is configured.
TEST_F(PilotrixStates, ContactorClosesFromTheMinimumWithTheVehicleAsking) {
  uci_pilotrix_internal_min_current_set(6);
  uci_pilotrix_relays_accontactor_schuko_set("acschuko");
  struct Case {
    int plugged, pilot_mv, amps;
    const char *relay;  // the contactor that closes, or nullptr
  } cases[] = {
      {PLUG_MENNEKES, k6V, 5, nullptr},         {PLUG_MENNEKES, k6V, 6, "accontactor"},
      {PLUG_MENNEKES, k6V, 7, "accontactor"},   {PLUG_MENNEKES, k6V, 32, "accontactor"},
      {PLUG_MENNEKES, k9V, 6, nullptr},         {PLUG_MENNEKES, k9V, 32, nullptr},
      {PLUG_SCHUKO, k12V, 5, nullptr},          {PLUG_SCHUKO, k12V, 6, "acschuko"},
      {PLUG_SCHUKO, k12V, 10, "acschuko"},
  };
  for (const Case &c : cases) {
    const std::string what = std::to_string(c.plugged) + " " + std::to_string(c.pilot_mv) + " mV " +
                             std::to_string(c.amps) + " A";
    for (const char *r : {"accontactor", "acschuko"}) root.write(std::string("sys/class/leds/") + r + "/brightness", "0");
    pilot(c.pilot_mv);
    uci_pilotrix_session_session_set(false);
    // A new session (its entry may find no vehicle here: the outlet is set
    // again), then charging, which waits for the first setpoint.
    rkh_sm_clear_history(&pilotrixfsm, &occupied);
    drain();
    uci_pilotrix_rt_session_plugged_set(static_cast<uint8_t>(c.plugged));
    rkh_sm_clear_history(&pilotrixfsm, &charging);
    drain();
    ASSERT_TRUE(session_waits_first_setpoint()) << what;
    EXPECT_FLOAT_EQ(pwm_pilot_get_duty_percent(), 100) << what;
    for (const char *r : {"accontactor", "acschuko"})
      EXPECT_EQ(testkit::slurp(root.path(std::string("sys/class/leds/") + r + "/brightness")), "0") << what << r;
    pilotrix_apply_smart_current(c.amps);
    EXPECT_FALSE(session_waits_first_setpoint()) << what;
    for (const char *r : {"accontactor", "acschuko"}) {
      const bool closed = c.relay && std::string(c.relay) == r;
      EXPECT_EQ(testkit::slurp(root.path(std::string("sys/class/leds/") + r + "/brightness")), closed ? "1" : "0")
          << what << " " << r;
    }
    // Below the minimum the machine is asked to leave charging.
    const std::vector<hsm::Signal> posted = drain();
    EXPECT_EQ(std::count(posted.begin(), posted.end(), SETPOINT), 1) << what;
    EXPECT_EQ(no_min_setpoint(pilotrixfsm, event_SETPOINT), c.amps < 6) << what;
  }
  session_cancel_timers();
}

TEST_F(PilotrixStates, WakeUpSequenceAndCableCurrent) {
  uci_pilotrix_rt_smartcharging_max_current_set(16);
  uci_pilotrix_session_max_proximity_current_set(32);
  wake_up_minus12v_cb();
  EXPECT_FLOAT_EQ(pwm_pilot_get_duty_percent(), 0);
  wake_up_12v_cb();
  EXPECT_FLOAT_EQ(pwm_pilot_get_duty_percent(), 100);
  wake_up_open_s2_cb();
  EXPECT_FLOAT_EQ(pwm_pilot_get_duty_percent(), pwm_amps_to_percent(16));
  session_cancel_timers();
  // The warning duty's end: 100 % and no wake-up, whatever the state.
  pwm_pilot_set_duty_percent(0);
  uci_pilotrix_rt_session_wake_up_set(true);
  clear_warning_duty_cb(tick);
  EXPECT_FLOAT_EQ(pwm_pilot_get_duty_percent(), 100);
  EXPECT_FALSE(uci_pilotrix_rt_session_wake_up_get());

  struct Case {
    float volts;
    int amps;
  } cases[] = {{7, 13}, {4, 20}, {2, 32}, {10, 32}, {5.9f, 13}, {9.75f, 13}, {9.77f, 32}, {3.11f, 20}, {3.09f, 32}};
  for (const Case &c : cases) EXPECT_EQ(proximity_max_current(c.volts), c.amps) << c.volts;
  struct Cls {
    float volts;
    int cls;
  } classes[] = {{12, 0}, {10.5f, 0}, {10.4f, 1}, {7.4f, 1}, {7.3f, 2}, {1.81f, 2}, {1.79f, 0}};
  for (const Cls &c : classes) EXPECT_EQ(pilot_class(c.volts), c.cls) << c.volts;
}

}  // namespace
}  // namespace pilotrix

namespace pilotrix {
namespace {

// Key events through the dispatch: (state, code, value) -> signals, table.
TEST_F(PilotrixStates, DigitalInputsDispatch) {
  uci_pilotrix_gpio_inputs_schuko_code_set(30);
  uci_pilotrix_gpio_inputs_magnetotermico_code_set(31);
  uci_pilotrix_gpio_inputs_error_varistor_code_set(18);  // same as the door: the door wins
  uci_pilotrix_gpio_inputs_error_diff_DC_code_set(22);
  uci_pilotrix_gpio_inputs_error_diff_code_set(21);
  gpio_inputs_open();  // no device: only the codes are read
  struct Step {
    const char *what;
    const hsm::State *state;
    int code, value;
    S posted;
    const char *active;  // warning active afterwards, "" for none
  } steps[] = {
      {"code 255 ignored", &available, 255, 0, {}, ""},
      {"door opens", &available, 18, 0, {ANY_WARNING}, "11 - open door"},
      {"door closes", &available, 18, 1, {NO_WARNINGS}, ""},
      {"emergency in suspended_ev", &suspended_ev, 8, 0, {FORCE_WAITING_UNPLUG, ANY_WARNING}, "10 - emergency pushbutton"},
      {"emergency released", &warning, 8, 1, {NO_WARNINGS}, ""},
      {"emergency in available", &available, 8, 0, {ANY_WARNING}, "10 - emergency pushbutton"},
      {"released", &available, 8, 1, {NO_WARNINGS}, ""},
      {"phase r present", &available, 9, 0, {}, ""},
      {"leak outside a test", &available, 22, 1, {ANY_WARNING}, "35 - DC leakage error"},
      {"leak gone", &warning, 22, 0, {NO_WARNINGS}, ""},
      {"leak during the self-test", &diff_test, 22, 1, {}, ""},
      {"sensor error", &available, 21, 0, {ANY_WARNING}, "25 - DC leakage sensor error"},
      {"sensor back", &warning, 21, 1, {NO_WARNINGS}, ""},
  };
  for (const Step &st : steps) {
    rkh_sm_clear_history(&pilotrixfsm, st.state);
    drain();
    gpio_inputs_apply(st.code, st.value);
    EXPECT_EQ(drain(), st.posted) << st.what;
    if (*st.active) {
      EXPECT_NE(warnings_find(st.active), nullptr) << st.what;
      EXPECT_EQ(warnings_count(), 1) << st.what;
    } else {
      EXPECT_EQ(warnings_count(), 0) << st.what;
    }
  }
  EXPECT_EQ(gpio_input_r(), 1);
  // The closing mask: an alarm within it is ignored.
  rkh_sm_clear_history(&pilotrixfsm, &charging);
  dcleakage_relay_closing_set(true);
  gpio_inputs_apply(22, 1);
  EXPECT_EQ(warnings_count(), 0);
  dcleakage_relay_closing_set(false);
  // Retries while in warning: five resets, then none.
  rkh_sm_clear_history(&pilotrixfsm, &warning);
  root.write("sys/class/leds/seterror/brightness", "1");
  root.write("sys/class/leds/reseterror/brightness", "0");
  for (int i = 0; i < 7; i++) dcleakage_reset();
  EXPECT_EQ(dcleakage_retries(), 7);
  rkh_sm_clear_history(&pilotrixfsm, &available);
  dcleakage_reset();
  EXPECT_EQ(dcleakage_retries(), 0);
  dcleakage_stop();
  drain();
}

// A short record from the key device drops that read, logged as "inputs_cb:
// error reading", and the device stays watched: the next whole event acts.
TEST_F(PilotrixStates, ShortKeyReadIsDroppedAndTheWatchStays) {
  std::filesystem::create_directories(root.path("dev/input"));
  root.write("sys/class/input/event0/device/name", "gpio_keys\n");
  const std::string path = root.path("dev/input/event0");
  int srv = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(srv, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 1), 0);
  ASSERT_GE(gpio_inputs_open(), 0);
  int keys = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(keys, 0);
  rkh_sm_clear_history(&pilotrixfsm, &available);
  gpio_inputs_init_all_values();  // every key as released: the watch starts
  warnings_clear();
  drain();

  LogRecord rec;
  ASSERT_EQ(::send(keys, "\x01\x00\x12\x00\x00", 5, 0), 5);
  EXPECT_TRUE(testkit::pump_until([&] { return rec.has(LOG_INFO, "inputs_cb: error reading"); }));
  input_event ev{};
  ev.type = EV_KEY;
  ev.code = 18;  // the door opens
  ev.value = 0;
  ASSERT_EQ(::send(keys, &ev, sizeof ev, 0), static_cast<ssize_t>(sizeof ev));
  EXPECT_TRUE(testkit::pump_until([&] { return warnings_find("11 - open door") != nullptr; }));
  EXPECT_EQ(drain(), (S{ANY_WARNING}));
  gpio_inputs_close();
  ::close(keys);
  ::close(srv);
}

}  // namespace
}  // namespace pilotrix

namespace pilotrix {
namespace {

// get_plugged by the object it is called on, on a two-outlet unit.
TEST_F(PilotrixStates, PluggedReplyByObject) {
  const std::string host = "7J1901000057", lc = host + ".schukomennekesright";
  uci_pilotrix_internal_logical_connector_set(lc.c_str());
  init_physical_connectors(host, lc, "ABCDEFGHIJC1S5");
  ASSERT_TRUE(connectors().multiple);
  struct Case {
    int plugged;
    std::string object;
    bool reply;
    const char *connector;
  } cases[] = {
      {0, lc, false, ""},
      {1, lc, true, "schukomennekesright"},
      {1, host + ".mennekesright", true, "mennekesright"},
      {1, host + ".schukoright", false, "schukoright"},
      {2, host + ".schukoright", true, "schukoright"},
      {0, host + ".schukoright", false, ""},
      {3, host + ".scameright", true, "scameright"},
      {1, "elsewhere", false, ""},
  };
  for (const Case &c : cases) {
    uci_pilotrix_rt_session_plugged_set(static_cast<uint8_t>(c.plugged));
    bool plugged = !c.reply;
    std::string connector = "?";
    pilotrix_plugged_reply(c.object, plugged, connector);
    EXPECT_EQ(plugged, c.reply) << c.object << " " << c.plugged;
    EXPECT_EQ(connector, c.connector) << c.object << " " << c.plugged;
  }
}

}  // namespace
}  // namespace pilotrix
