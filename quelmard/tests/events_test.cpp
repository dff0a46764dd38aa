// Sessions, money, rules and topology through real bus events and calls:
// the daemon as a process, a scripted peer publishing the connectors' events
// and recording what the load manager sends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing.h"

namespace {

// The daemon runs as a real binary out of the build tree, so the build has to supply
// STATION_BUILD_DIR and the daemon has to be built before these tests run.
const std::string kBuild = STATION_BUILD_DIR;
const std::string kDaemon = kBuild + "/quelmard/quelmard";
// A serial number is 12 characters long. connector() depends on that length when it cuts the
// connector's own name out of the object name.
const std::string kHost = "7J2001000001";

// Builds the JSON of one scripted bus object: its name and the canned answers to the getters. An
// empty fsm leaves get_fsm out altogether, while an empty lc keeps get_logical_connector but gives
// it an entry without a reply.
std::string connector(const std::string &name, const std::string &lc, const std::string &fsm = "",
                      bool plugged = false) {
  std::string m = R"({"name":")" + name + R"(","methods":{)";
  m += lc.empty() ? R"("get_logical_connector":[{}])"
                  : R"("get_logical_connector":[{"reply":{"logical_connector":")" + lc + R"("}}])";
  if (!fsm.empty()) m += R"(,"get_fsm":[{"reply":{"fsm":")" + fsm + R"("}}])";
  // Position 13 is the first character after the 12 of the serial number and the dot, so
  // "7J2001000001.mennekes" gives "mennekes". A name shorter than 13 characters makes substr
  // throw.
  m += std::string(R"(,"get_plugged":[{"reply":{"plugged":)") + (plugged ? "true" : "false") +
       R"(,"connector":")" + name.substr(13) + R"("}}])";
  return m + "}}";
}

// Each test gets its own root directory, broker, scripted peer and daemon process. The members are
// declared in the order they depend on each other: the broker needs the root and the peer needs
// both, and destruction runs the other way round.
class QuelmardEvents : public ::testing::Test {
 protected:
  testkit::TempRoot root{"quelmard_events"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  testkit::Process daemon;
  std::string err;

  void SetUp() override {
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    // The variables have to be set before start() launches the daemon, because a change made here
    // afterwards doesn't reach a process that is already running.
    setenv("STATION_TIME_SCALE", "100", 1);
    setenv("STATION_HOSTNAME", kHost.c_str(), 1);
    err = root.path("quelmard.err");
  }
  void TearDown() override {
    // The daemon goes first, while the broker and the peer still exist; these are destroyed only
    // after TearDown returns. The time scale is then removed so that it doesn't leak into other
    // tests of the same process.
    daemon.stop();
    unsetenv("STATION_TIME_SCALE");
  }
  // The order matters: the configuration is on disk before the daemon reads it, the broker is up
  // before anyone connects, and the peer's objects are there before the daemon looks for them. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void start(const std::string &objects, const std::string &config = "") {
    if (!config.empty()) root.write("etc/config/quelmard", config);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(peer.start(R"({"objects":[)" + objects + R"(],"listen":["7*","plant.*"]})"));
    testkit::Process::Options o;
    o.err = err;
    ASSERT_TRUE(daemon.start({kDaemon}, o));
    // Entry into maximize_power_consumption marks the end of the start-up. Events sent earlier
    // could meet a daemon that doesn't yet know its connectors.
    ASSERT_TRUE(testkit::wait_until([&] { return log().find("entry maximize_power_consumption") != std::string::npos; }))
        << log();
  }
  std::string log() const { return testkit::slurp(err); }
  // Whether a line at the level ("INFO", "WARN") holds the text.
  bool logged(const std::string &level, const std::string &text) const {
    std::istringstream in(log());
    // The level is padded on the left to seven characters inside the brackets, so INFO is searched
    // as "[   INFO]". Level and text must be on the same line, otherwise a WARN elsewhere in the
    // log could vouch for an INFO message. A level name longer than seven characters would make
    // the padding length wrap around.
    for (std::string line; std::getline(in, line);)
      if (line.find("[" + std::string(7 - level.size(), ' ') + level + "]") != std::string::npos &&
          line.find(text) != std::string::npos)
        return true;
    return false;
  }
  // The data is pasted into the command unquoted, so it has to be complete JSON itself, normally
  // an object.
  void send(const std::string &event, const std::string &data) {
    ASSERT_TRUE(peer.command(R"({"cmd":"send","event":")" + event + R"(","data":)" + data + "}"));
  }
  // The peer's log grows during the whole test and is not consumed by a match. To wait for a
  // repeated event, pass a count above what is already there, or the earlier occurrence satisfies
  // the wait at once.
  bool seen(const std::string &needle, int count = 1, int ms = testkit::kWaitMs) { return peer.wait_log(needle, count, ms); }
  // Counts what has arrived so far without waiting, so a check that something was not sent needs a
  // pause or a later event before it.
  int times(const std::string &needle) { return testkit::count(peer.log(), needle); }
  // Goes through the broker's command-line tool, so the result carries an exit code and the
  // printed reply; the tests search that text, with its blank after each colon.
  testkit::Run call(const std::string &method, const std::string &json) {
    return broker.tool({"call", "quelmard", method, json});
  }
};

TEST_F(QuelmardEvents, SessionRunsToItsCreditStopAndFinalCostOnce) {
  start(connector(kHost + ".mennekes", "mennekes"),
        "config connector '" + kHost + "mennekes'\n\toption energy_price '0.5'\n\toption credit '5'\n");
  const std::string o = kHost + ".mennekes";
  send(o + ".plugged", R"({"connector":true})");
  send(o + ".fsm", R"({"fsm":"charging"})");
  // Waiting for the setpoint proves that the session is open before the first reading is sent;
  // readings outside a session do not count towards its cost.
  ASSERT_TRUE(seen(R"("event":")" + o + R"(.smart_current","data":{"amps":32,"from":"quelmard"})"))
      << peer.log() << log();
  // 4000 Wh at 0.5 per kWh cost 2.0, still under the credit of 5.
  send(o + ".energy", R"({"energy":4000,"computed_energy":0})");
  ASSERT_TRUE(seen(R"("event":")" + o + R"(.cost","data":{"cost":2.0})")) << peer.log();
  // The 10000 of computed_energy is what counts here, not the 4900 of energy: 10 kWh at 0.5 give
  // 5.0, which is exactly the credit. Reaching it is enough to bring the final cost and the close.
  send(o + ".energy", R"({"energy":4900,"computed_energy":10000})");
  ASSERT_TRUE(seen(R"("data":{"cost":5.0,"final_cost":5.0})")) << peer.log();
  ASSERT_TRUE(seen(R"(.close_authorization","data":{"uid":"none","accepted":true,"reason":"no credit","from":"quelmard"})"));
  // A reading after the stop asks for the close again, since the vehicle may still be drawing.
  send(o + ".energy", R"({"energy":10100,"computed_energy":0})");
  ASSERT_TRUE(seen(R"(.close_authorization",)", 2));
  // 10100 Wh would cost 5.05, but the cost sent is held at the credit. The closing brace in the
  // searched text keeps the earlier event, which also carried final_cost, from matching.
  ASSERT_TRUE(seen(R"("data":{"cost":5.0})"));
  send(o + ".fsm", R"({"fsm":"waiting unplug"})");
  send(o + ".fsm", R"({"fsm":"available"})");
  // "waiting unplug" after the credit stop sends no second final cost.
  testkit::wait_until([] { return false; }, 300);
  EXPECT_EQ(times("final_cost"), 1) << peer.log();
  // Once the connector is available again, the 32 A of the ended session must be gone from the
  // status too.
  testkit::Run st = broker.tool({"call", "quelmard", "get_status", "{}"});
  EXPECT_EQ(st.out.find(R"("setpoint_r": 32)"), std::string::npos) << st.out;
  // The first reading of the session is no fault; the meter's later jump of
  // 6000 Wh is.
  EXPECT_TRUE(logged("INFO", "wrong delta energy? 4000 = 4000 - 0")) << log();
  EXPECT_TRUE(logged("WARN", "wrong delta energy? 6000 = 10000 - 4000")) << log();
}

// The meter's readings outside a session count from the last session's
// start, or from the meter's own zero: they are no energy, cost or credit of
// the session to come. A session's readings that start again from 0 after a
// first larger one are its start, no jump; a later fall is.
TEST_F(QuelmardEvents, ReadingsOutsideASessionAreNotItsEnergy) {
  start(connector(kHost + ".mennekes", "mennekes"),
        "config connector '" + kHost + "mennekes'\n\toption energy_price '0.5'\n\toption credit '5'\n");
  const std::string o = kHost + ".mennekes";
  send(o + ".fsm", R"({"fsm":"waiting plug"})");
  ASSERT_TRUE(seen(R"("event":")" + o + R"(.cost","data":{"cost":0.0})")) << peer.log();
  // Each reading of 1234500 Wh would cost 617.25 at this price, far beyond the credit of 5.
  // Counting just one of them would therefore show up both as a cost and as a close. The states
  // are repeated so that readings come after "waiting plug" as well as after "faulted".
  for (const char *state : {"waiting plug", "faulted", "waiting plug"}) {
    send(o + ".fsm", std::string(R"({"fsm":")") + state + R"("})");
    send(o + ".energy", R"({"energy":1234500,"computed_energy":1234500})");
  }
  send(o + ".plugged", R"({"connector":true})");
  send(o + ".fsm", R"({"fsm":"charging"})");
  ASSERT_TRUE(seen(R"(.smart_current","data":{"amps":32,"from":"quelmard"})")) << peer.log() << log();
  // The first reading is 3 and the next ones rise by about 900 Wh, which is too little to be
  // reported as a jump. The cost follows the reading itself: 1800 Wh at 0.5 per kWh are 0.9.
  send(o + ".energy", R"({"energy":3,"computed_energy":0})");
  send(o + ".energy", R"({"energy":900,"computed_energy":0})");
  send(o + ".energy", R"({"energy":1800,"computed_energy":0})");
  ASSERT_TRUE(seen(R"("data":{"cost":0.8999999)")) << peer.log();  // 0.9 in single precision
  // The meter falls while the session runs: that is a fault; readings that
  // start again from 0 are a session counted anew.
  send(o + ".energy", R"({"energy":500,"computed_energy":0})");
  // The rise from 500 to 1500 is accepted without a message. It also sets the value from which the
  // next reading, 20, falls.
  send(o + ".energy", R"({"energy":1500,"computed_energy":0})");
  send(o + ".energy", R"({"energy":20,"computed_energy":0})");
  // Exactly two messages may come from the whole test: the fall to 500, a warning, and the restart
  // at 20, which is only informational. The readings before the session and the ordinary rises add
  // none.
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(log(), "wrong delta") == 2; })) << log();
  EXPECT_TRUE(logged("WARN", "wrong delta energy? -1300 = 500 - 1800")) << log();
  EXPECT_TRUE(logged("INFO", "wrong delta energy? -1480 = 20 - 1500")) << log();
  // No cost of the readings outside the session, and no close for them.
  EXPECT_EQ(times("close_authorization"), 0) << peer.log();
  EXPECT_EQ(times(R"("cost":617)"), 0) << peer.log();
}

TEST_F(QuelmardEvents, SessionsOpenFromPowerCurrentsAndState) {
  start(connector(kHost + ".mennekes", "mennekes") + "," + connector(kHost + ".ccs", "ccs") + "," +
            connector(kHost + ".schuko", "schuko"),
        "config connector '" + kHost + "schuko'\n\toption rst 't--'\n");
  // One event and whether it should open a session. A row that opens nothing is checked by the
  // absence of any setpoint for its connector since the start, so such rows must stand before the
  // row that opens that connector.
  struct Step {
    std::string event, data;
    std::string connector;
    bool opens;  // a setpoint for the connector follows
  };
  // The pairs sit on either side of the limits: 100 W is not enough for mennekes but 101 W is, and
  // for ccs the same holds at 1000 W and 1001 W. For schuko, being plugged in or drawing 4.9 A is
  // not enough, while 5.9 A is.
  const Step steps[] = {
      {kHost + ".mennekes.power", R"({"power":100})", "mennekes", false},
      {kHost + ".mennekes.power", R"({"power":101})", "mennekes", true},
      {kHost + ".ccs.power", R"({"power":1000})", "ccs", false},
      {kHost + ".ccs.power", R"({"power":1001})", "ccs", true},
      {kHost + ".schuko.plugged", R"({"connector":true})", "schuko", false},
      {kHost + ".schuko.currents", R"({"c_r":4.9,"c_s":0.0,"c_t":0.0})", "schuko", false},
      {kHost + ".schuko.currents", R"({"c_r":5.9,"c_s":0.0,"c_t":0.0})", "schuko", true},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.event + " " + s.data);
    // New sessions are not opened by power while the machine waits in new_session.
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          // The machine is back from new_session when its latest entry into
          // maximize_power_consumption is logged after its latest entry into new_session. If
          // new_session was never entered, there is nothing to wait for.
          std::string l = log();
          size_t a = l.rfind("entry new_session"), b = l.rfind("entry maximize_power_consumption");
          return a == std::string::npos || (b != std::string::npos && b > a);
        }));
    send(s.event, s.data);
    std::string setpoint = R"("event":")" + kHost + "." + s.connector + R"(.smart_current")";
    if (!s.opens) {
      // A condition that never holds turns wait_until into a fixed pause of 300 ms, which gives a
      // wrongly sent setpoint time to arrive before the count.
      testkit::wait_until([] { return false; }, 300);
      EXPECT_EQ(times(setpoint), 0) << peer.log();
      continue;
    }
    EXPECT_TRUE(seen(setpoint)) << peer.log();
  }
  // The t-only connector's current landed on phase t.
  testkit::Run st = broker.tool({"call", "quelmard", "get_status", "{}"});
  EXPECT_NE(st.out.find("\"c_t\": 5.9"), std::string::npos) << st.out;
}

TEST_F(QuelmardEvents, MethodsConfigureAndRulesMoveSetpoints) {
  // The connector already answers "charging" and plugged when the daemon asks, so the session
  // opens at start-up without any event.
  start(connector(kHost + ".mennekes", "mennekes", "charging", true));
  const std::string o = kHost + ".mennekes";
  ASSERT_TRUE(seen(R"("event":")" + o + R"(.smart_current","data":{"amps":32,"from":"quelmard"})")) << log();
  testkit::Run r = call("add_charging_profile_rule",
                        R"({"sn":")" + kHost + R"(","lc":")" + o +
                            R"(","prio":0,"purposes":"1max","id":"P1","cronexpr":"0 0 0 * * *","amps":10,"once":false,"duration":0})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(seen(R"("event":")" + o + R"(.smart_current","data":{"amps":10,"from":"quelmard"})"))
      << peer.log() << log();
  // The stored line keeps only the connector's name without the serial number, and once:false
  // becomes "off". The call alone must have written it to the file.
  EXPECT_NE(testkit::slurp(root.path("etc/config/quelmard")).find("0;1max;P1;mennekes;;;0 0 0 * * *;0;off;10;0"),
            std::string::npos);
  // Refused: a field that would break the stored form. Every field given
  // is logged first (at the info level).
  call("set_configuration", R"({"debuglevel":6})");
  call("add_charging_profile_rule",
       R"({"sn":")" + kHost +
           R"(","prio":3,"purposes":"1max","id":"P;2","from":"2026-01-01T00:00:00Z","to":"2027-01-01T00:00:00Z",)"
           R"("cronexpr":"0 0 0 * * *","amps":6,"power":7360,"once":true,"duration":60})");
  // The semicolon separates the fields of a stored rule, so an id such as "P;2" would shift all
  // the fields behind it.
  EXPECT_EQ(testkit::slurp(root.path("etc/config/quelmard")).find("P;2"), std::string::npos);
  const std::string text = log();
  for (const char *line : {"cp 7J2001000001", "prio 3", "purposes 1max", "id P;2", "from 2026-01-01T00:00:00Z",
                           "to 2027-01-01T00:00:00Z", "cronexpr 0 0 0 * * *", "amps 6", "power 7360", "once 1",
                           "duration 60"})
    EXPECT_NE(text.find(line), std::string::npos) << line;

  // One call carries the plant's settings and those of a connector, the latter nested under the
  // serial number and then the connector's name.
  r = call("set_configuration", R"({"plant":{"max_current":100,"blacklist":["7M","7Z0"]},")" + kHost +
                                    R"(":{"mennekes":{"energy_price":25,"start_deferred":"22:00:00"}}})");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(seen(R"("event":"plant.current","data":{"amps":100})"));
  r = call("get_configuration", "{}");
  EXPECT_NE(r.out.find(R"("energy_price": 25)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("start_deferred": "22:00:00")"), std::string::npos) << r.out;
  // Options that were not set are left out of the reply rather than shown with a placeholder, here
  // credit and finish_deferred.
  EXPECT_EQ(r.out.find("credit"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("finish_deferred"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("7Z0")"), std::string::npos) << r.out;
  r = call("get_status", "{}");
  EXPECT_NE(r.out.find(R"("role": "plant")"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ext_c_r"), std::string::npos) << r.out;
  // Still 10 A from P1: the refused rule with its 6 A has left no trace in the schedule.
  r = call("get_composite_schedule", R"({"sn":")" + kHost + R"(","lc":")" + o + R"(","duration":3600})");
  EXPECT_NE(r.out.find(R"("amps": 10)"), std::string::npos) << r.out;

  // A setpoint for the unit's own connector from outside hands control over.
  send(o + ".smart_current", R"({"amps":16,"from":"talvend"})");
  // The daemon's own setpoints carry "from":"quelmard" and do not cause this. The sender "talvend"
  // does, and from then on the role is reported as "none".
  EXPECT_TRUE(testkit::wait_until([&] { return log().find("entry external_smartcharging") != std::string::npos; }))
      << log();
  r = call("get_status", "{}");
  EXPECT_NE(r.out.find(R"("role": "none")"), std::string::npos) << r.out;
}

// A once rule (a transaction's profile) given before its session limits that
// session only: when the session ends the outlet's limit goes with the rule,
// and the next session is offered what the composite schedule reports.
TEST_F(QuelmardEvents, OnceRuleEndsWithItsSession) {
  start(connector(kHost + ".mennekes", "mennekes"));
  const std::string o = kHost + ".mennekes";
  const std::string setpoint = R"("event":")" + o + R"(.smart_current","data":{"amps":)";
  auto composite = [&] {
    return call("get_composite_schedule", R"({"sn":")" + kHost + R"(","lc":")" + o + R"(","duration":600})").out;
  };
  testkit::Run r = call("add_charging_profile_rule", R"({"sn":")" + kHost + R"(","lc":")" + o +
                                                         R"(","prio":0,"purposes":"2current","id":"521",)"
                                                         R"("cronexpr":"0 0 0 * * ?","amps":9,"once":true,"duration":0})");
  ASSERT_EQ(r.code, 0) << r.err;
  // The rule counts in the composite schedule as soon as it is added, although no session is open
  // yet.
  EXPECT_NE(composite().find(R"("amps": 9)"), std::string::npos) << composite();
  int nines = 0;
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    const int amps = session == 1 ? 9 : 32;
    // The count is taken before the session's events, so the wait below needs a new setpoint and
    // can't be met by one from the session before. The comma that ends the searched text makes 9
    // match only 9.
    const int before = times(setpoint + std::to_string(amps) + ",");
    send(o + ".plugged", R"({"connector":true})");
    send(o + ".fsm", R"({"fsm":"charging"})");
    ASSERT_TRUE(seen(setpoint + std::to_string(amps) + ",", before + 1)) << peer.log() << log();
    send(o + ".fsm", R"({"fsm":"waiting unplug"})");
    send(o + ".plugged", R"({"connector":false})");
    send(o + ".fsm", R"({"fsm":"available"})");
    // In the first round this waits for the rule to leave the configuration file. In the second it
    // is already gone and the wait returns at once.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return testkit::slurp(root.path("etc/config/quelmard")).find(";521;") == std::string::npos; }))
        << log();
    // Taken only after the rule has gone, so any further 9 A setpoint counted at the end must have
    // come from after the first session.
    if (session == 1) nines = times(setpoint + "9,");
  }
  // The 9 A of the first session (said once or again while it ran) is never
  // offered after it.
  EXPECT_EQ(times(setpoint + "9,"), nines) << peer.log();
  EXPECT_NE(composite().find(R"("amps": 32)"), std::string::npos) << composite();
}

TEST_F(QuelmardEvents, StatusOfAnEmptyPlantAndRefusedMaxima) {
  start(connector("7J2001000009.mennekes", "mennekes"));
  testkit::Run r = call("get_status", "{}");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find(R"("role": "chargingpoint")"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("margin_r"), std::string::npos) << r.out;
  // A bad value is skipped without failing the call: max_current stays 0, while min_ac in the same
  // message is still applied.
  r = call("set_configuration", R"({"plant":{"max_current":-5,"min_ac":7}})");
  EXPECT_EQ(r.code, 0);
  r = call("get_configuration", "{}");
  EXPECT_NE(r.out.find(R"("max_current": 0)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("min_ac": 7)"), std::string::npos) << r.out;
  send("plant.smart_current", R"({"amps":-3})");
  r = call("get_configuration", "{}");
  EXPECT_NE(r.out.find(R"("max_current": 0)"), std::string::npos) << r.out;
}

TEST_F(QuelmardEvents, NewObjectsEndTheProcess) {
  struct Case {
    const char *path;
    bool exits;
  };
  // The rows share one bus and build on each other. A connector listed under another charging
  // point's path and an unrelated object leave the daemon running; a new connector of its own unit
  // or a new charging point ends it.
  const Case cases[] = {
      {"7J2001000002/7J2001000002.mennekes", false},
      {"hmi", false},
      {"7J2001000001.schuko", true},
      {"7J2001000009", true},
  };
  start(connector(kHost + ".mennekes", "mennekes"));
  // The peers are kept to the end of the test, so that the objects added by earlier rows are still
  // on the bus when the daemon is started again.
  std::vector<std::unique_ptr<testkit::BusPeer>> added;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // The broker announces a new object with "ubus.object.add".
    added.push_back(std::make_unique<testkit::BusPeer>(root, broker));
    ASSERT_TRUE(added.back()->start(std::string(R"({"objects":[{"name":")") + c.path + R"(","methods":{}}]})"));
    int st = 0;
    // An expected exit gets up to ten seconds but returns as soon as it happens. Where none is
    // expected, the half second is always spent in full, so it is kept short.
    bool ended = daemon.wait_for(c.exits ? 10000 : 500, st);
    EXPECT_EQ(ended, c.exits);
    if (ended) {
      EXPECT_EQ(testkit::exit_code(st), 0);
      testkit::Process::Options o;
      o.err = err;
      o.append_err = true;
      // The restarted daemon appends to the same log, where the entry lines of earlier runs
      // remain. Only a count above the one taken before the start shows that the new process is
      // ready.
      size_t entries = testkit::count(log(), "entry maximize_power_consumption");
      ASSERT_TRUE(daemon.start({kDaemon}, o));
      ASSERT_TRUE(testkit::wait_until(
          [&] { return testkit::count(log(), "entry maximize_power_consumption") > static_cast<int>(entries); }));
    }
  }
}

}  // namespace
