// Outputs: names, switching against evsim with its lock pulses, one check
// after two closes, and the feedback decisions with the input flags set.
#include <filesystem>
#include <vector>

#include "links.h"
#include "loop.h"
#include "relays.h"
#include "testing.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"
#include "warnings.h"

namespace {

// Drives the relay code with faked inputs: the link functions read phases and feedback when
// called, so a test sets these and the next check sees them. A check weighs the output's
// brightness against the inputs and adds or clears a warning, and the hooks record the resulting
// posts in signals. The decision table calls the check directly; the evsim test reaches it through
// its timer, which needs the loop.
int phases[3] = {0, 0, 0};
int feedback = 0;
std::vector<std::string> signals;

struct PilotrixRelays : ::testing::Test {
  testkit::TempRoot root{"pilotrix"};
  void SetUp() override {
    std::filesystem::create_directories(root.path("etc"));
    std::filesystem::create_directories(root.path("etc/config"));
    ASSERT_EQ(uci_pilotrix_init("pilotrix"), 0);
    links().phase_r = [] { return phases[0]; };
    links().phase_s = [] { return phases[1]; };
    links().phase_t = [] { return phases[2]; };
    links().schuko_feedback = [] { return feedback; };
    warning_hooks h;
    h.post_any = [] { signals.push_back("ANY_WARNING"); };
    h.post_none = [] { signals.push_back("NO_WARNINGS"); };
    warnings_set_hooks(h);
    warnings_clear();
    // Cleared last, so that whatever clearing the warnings posts is not taken for a signal of the
    // test.
    signals.clear();
    relays_init_check_timers();
  }
  void TearDown() override {
    // The timers stop before the links are emptied, so no pending check runs without its inputs.
    relays_stop_timers();
    links() = {};
    // The hooks go first, so the clearing below posts nothing into signals.
    warnings_set_hooks({});
    warnings_clear();
    uci_pilotrix_free();
  }
};

// A name counts as configured from two characters on, except the word none. That does not mean the
// output exists: accontactor is configured, yet opening it fails below.
TEST_F(PilotrixRelays, ConfiguredNames) {
  struct Case {
    const char *name;
    bool configured;
  } cases[] = {{"", false}, {"x", false}, {"none", false}, {"ab", true}, {"accontactor", true}};
  for (const auto &c : cases) EXPECT_EQ(relay_is_configured(c.name), c.configured) << c.name;
  EXPECT_EQ(relay_open("accontactor", RELAY_ACCONTACTOR, 0), -1);  // no such output
  EXPECT_EQ(relay_get("accontactor"), -1);
  EXPECT_EQ(relay_one_shot("../x", RELAY_ACLOCKENABLE, 350), -1);
}

// Closed with a phase clears the warning; closed without one, or open with one, raises it. Open
// without phases changes nothing: an earlier warning stays and none is added.
TEST_F(PilotrixRelays, FeedbackDecisions) {
  const char *w22 = "22 - ac contactor malfunction";
  struct Case {
    const char *what;
    const char *brightness;  // nullptr: the output cannot be read
    int r, s, t;
    bool active_before, active_after;
  } cases[] = {
      {"closed with phases clears", "1", 1, 1, 1, true, false},
      {"closed, one phase is enough", "1", 0, 0, 1, true, false},
      {"closed without phases", "1", 0, 0, 0, false, true},
      {"open without phases keeps it", "0", 0, 0, 0, true, true},
      {"open without phases, none before", "0", 0, 0, 0, false, false},
      {"open with phase S", "0", 0, 1, 0, false, true},
      {"unreadable counts as closed", nullptr, 0, 0, 0, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The last row's brightness must go, or the nullptr row would read it instead of finding no
    // output.
    std::filesystem::remove_all(root.path("sys/class/leds/accontactor"));
    if (c.brightness) root.write("sys/class/leds/accontactor/brightness", c.brightness);
    phases[0] = c.r;
    phases[1] = c.s;
    phases[2] = c.t;
    warnings_clear();
    if (c.active_before) warnings_add(w22, "pilotrix");
    check_relay_value_cb(RELAY_ACCONTACTOR);
    EXPECT_EQ(warnings_find(w22) != nullptr, c.active_after);
  }
  // The schuko contactor follows its feedback input.
  uci_pilotrix_relays_accontactor_schuko_set("schuko");
  root.write("sys/class/leds/schuko/brightness", "1");
  // The phases are still 0 from the last row, so the feedback input alone decides both results.
  feedback = 0;
  check_relay_value_cb(RELAY_ACCONTACTOR_SCHUKO);
  EXPECT_NE(warnings_find("26 - ac schuko contactor malfunction"), nullptr);
  feedback = 1;
  check_relay_value_cb(RELAY_ACCONTACTOR_SCHUKO);
  EXPECT_EQ(warnings_find("26 - ac schuko contactor malfunction"), nullptr);
}

TEST_F(PilotrixRelays, AgainstEvsim) {
  std::string log = root.path("evsim.log");
  testkit::Process evsim;
  testkit::Process::Options o;
  o.err = root.path("evsim.err");
  ASSERT_TRUE(evsim.start({EVSIM_PROGRAM, "--log", log}, o));
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::slurp(log).find("\"ready\"") != std::string::npos; }));
  auto seen = [&](const std::string &n) {
    return testkit::wait_until([&] { return testkit::slurp(log).find(n) != std::string::npos; }, testkit::kWaitMs);
  };

  // One output holds the wanted state as a level, and a second one gives the 350 ms pulse.
  connector_lock(350);
  EXPECT_TRUE(seen(R"("name":"aclockconnector","file":"brightness","value":1)"));
  EXPECT_TRUE(seen(R"("type":"oneshot","name":"aclockenable","ms":350)"));
  ac_holder_unlock(350);
  EXPECT_TRUE(seen(R"("name":"aclockholder","file":"brightness","value":0)"));
  EXPECT_TRUE(seen(R"("type":"oneshot","name":"acunlockholder","ms":350)"));
  EXPECT_EQ(relay_get("aclockconnector"), 1);

  // Two closes within the check delay give one check, after the second.
  phases[0] = phases[1] = phases[2] = 0;
  loop::init();
  EXPECT_EQ(relay_close("accontactor", RELAY_ACCONTACTOR, 300), 0);
  EXPECT_EQ(relay_close("accontactor", RELAY_ACCONTACTOR, 300), 0);
  EXPECT_TRUE(testkit::pump_until([] { return !signals.empty(); }));
  // This predicate never holds, so the loop runs the full 500 ms, longer than the 300 ms delay,
  // and a second check would have time to post.
  testkit::pump_until([] { return false; }, 500);  // and no second check
  EXPECT_EQ(signals, (std::vector<std::string>{"ANY_WARNING"}));  // closed, no phase flag: warning 22
  loop::done();
  // On a 7J unit the cable-holder switch is ignored.
  setenv("STATION_HOSTNAME", "7J1901000057", 1);
  // The unlock above already logged this name, so counts are compared, not its mere presence.
  int before = testkit::count(testkit::slurp(log), "acunlockholder");
  check_and_lock_unlock_ac_holder(false);
  EXPECT_EQ(testkit::count(testkit::slurp(log), "acunlockholder"), before);
  unsetenv("STATION_HOSTNAME");
}

}  // namespace
