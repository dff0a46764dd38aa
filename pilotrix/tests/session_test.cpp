// Sessions end to end: the daemon on a simulated root with evsim's vehicle,
// the broker, and a bus peer standing in for the backend link, the load
// manager, the power-meter daemon and the display.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "testing.h"

namespace {

constexpr const char *kHost = "7J1901000057";
const std::string kLc = std::string(kHost) + ".mennekes";

struct PilotrixSession : ::testing::Test {
  testkit::TempRoot root{"pilotrix"};
  testkit::BusBroker broker{root};
  testkit::Process evsim, daemon;
  std::unique_ptr<testkit::BusPeer> peer;
  std::string evlog;

  // evsim's layout ("" = its built-in one), set before SetUp runs.
  std::string layout;

  void SetUp() override {
    for (const char *d : {"etc/config", "tmp/.config", "tmp/.uci", "var/run/ubus"})
      std::filesystem::create_directories(root.path(d));
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    setenv("STATION_HOSTNAME", kHost, 1);
    evlog = root.path("evsim.log");
    testkit::Process::Options o;
    o.err = root.path("evsim.err");
    o.stdin_pipe = true;
    std::vector<std::string> argv{EVSIM_PROGRAM, "--log", evlog};
    if (!layout.empty()) {
      root.write("layout.json", layout);
      argv.insert(argv.end(), {"--layout", root.path("layout.json")});
    }
    ASSERT_TRUE(evsim.start(argv, o));
    ASSERT_TRUE(testkit::wait_until([&] { return ev().find("\"ready\"") != std::string::npos; }));
    ASSERT_TRUE(broker.start());
    peer = std::make_unique<testkit::BusPeer>(root, broker);
    ASSERT_TRUE(peer->start(R"({"objects":[],"listen":["*"]})"));
  }
  void TearDown() override {
    daemon.stop();
    unsetenv("STATION_HOSTNAME");
  }
  std::string ev() { return testkit::slurp(evlog); }
  std::string err() { return testkit::slurp(root.path("pilotrix.err")); }
  // The configuration of the test, then the daemon through its link.
  // An empty config keeps the package as the last run left it.
  ::testing::AssertionResult start(const std::string &config) {
    if (!config.empty()) root.write("etc/config/pilotrix", config);
    std::string link = root.path("pilotrix");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(PILOTRIX_PROGRAM, link);
    testkit::Process::Options o;
    o.err = root.path("pilotrix.err");
    o.append_err = true;
    return daemon.start({link}, o);
  }
  void sim(const std::string &cmd) { ASSERT_TRUE(evsim.write(cmd + "\n")); }
  // An event of the daemon, in the peer's log (count: the n-th occurrence).
  bool event(const std::string &word, const std::string &data, int count = 1, int timeout = testkit::kWaitMs) {
    return peer->wait_log(R"("event":")" + word + R"(","data":)" + data, count, timeout);
  }
  bool fsm(const std::string &data, int count = 1) { return event(kLc + ".fsm", data, count); }
  bool logged(const std::string &needle, int timeout = testkit::kWaitMs) {
    return testkit::wait_until([&] { return err().find(needle) != std::string::npos; }, timeout);
  }
  // An output written by the daemon, seen by evsim after the mark.
  bool output(const std::string &needle, size_t mark = 0, int timeout = testkit::kWaitMs) {
    return testkit::wait_until([&] { return ev().find(needle, mark) != std::string::npos; }, timeout);
  }
  testkit::Run call(const std::string &method, const std::string &json) {
    return broker.tool({"call", kLc, method, json});
  }
  void send(const std::string &event, const std::string &json) {
    ASSERT_TRUE(peer->command(R"({"cmd":"send","event":")" + event + R"(","data":)" + json + "}"));
  }
  static std::string duty(int ns) { return R"("chip":0,"channel":0,"file":"duty_cycle","value":)" + std::to_string(ns); }
  // The pilot duty (ns) of a current, as the controller writes it.
  static int duty_of(int amps) { return static_cast<int>(1000000.0f * (static_cast<float>(amps) / 0.6f) / 100.0f); }
  // The pilot duties written after the mark, in order.
  std::vector<int> duties(size_t mark) {
    const std::string text = ev().substr(mark), key = duty(0).substr(0, duty(0).size() - 1);
    std::vector<int> out;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
      out.push_back(std::atoi(text.c_str() + at + key.size()));
    return out;
  }
  // How often the daemon published this fsm event so far.
  int fsm_count(const std::string &data) { return testkit::count(peer->log(), R"(.fsm","data":)" + data); }
  static std::string coil(int ns) { return R"("chip":0,"channel":1,"file":"duty_cycle","value":)" + std::to_string(ns); }
  static std::string contactor(int v) {
    return R"("name":"accontactor","file":"brightness","value":)" + std::to_string(v);
  }
};

const char *kRemote =
    "config internal 'internal'\n\toption logical_connector '7J1901000057.mennekes'\n"
    "\toption remote_validation '1'\n"
    "config ac 'ac'\n\toption pwm_device '1'\n";

TEST_F(PilotrixSession, RemoteValidationManualEv) {
  ASSERT_TRUE(start(kRemote));
  ASSERT_TRUE(peer->wait_log(R"("event":"wattlind.get_warnings")"));
  ASSERT_TRUE(fsm(R"({"fsm":"available"})"));
  EXPECT_EQ(call("get_fsm", "{}").out.find("\"available\"") != std::string::npos, true);

  sim("cable 32");
  sim("ev B");
  ASSERT_TRUE(event(kLc + ".pilot", R"({"mennekes_pilot":9})"));
  ASSERT_TRUE(event(kLc + ".plugged", R"({"connector":true})"));

  send(kLc + ".open_authorization", R"({"uid":"04A1B2C3D4E5","accepted":true,"reason":"Accepted"})");
  ASSERT_TRUE(testkit::wait_until([&] { return call("get_uid", "{}").out.find("04A1B2C3D4E5") != std::string::npos; }));
  EXPECT_EQ(call("set_fsm", R"({"fsm":"start_session"})").code, 0);
  ASSERT_TRUE(fsm(R"({"fsm":"waiting plug"})"));
  ASSERT_TRUE(logged("entry_diff_test"));
  ASSERT_TRUE(fsm(R"({"fsm":"charging"})"));
  ASSERT_TRUE(event(kLc + ".start_energy_session", R"({"tag_uid":"04A1B2C3D4E5"})"));
  ASSERT_TRUE(fsm(R"({"fsm":"suspendedev"})"));
  EXPECT_NE(call("get_fsm", "{}").out.find("\"suspendedev\""), std::string::npos);
  // No current is offered before the session's setpoint: 16 A.
  EXPECT_EQ(ev().find(duty(533333)), std::string::npos);
  size_t mark = ev().size();
  send(kLc + ".smart_current", R"({"amps":16,"from":"quelmard"})");
  EXPECT_TRUE(output(duty(266666), mark));
  EXPECT_TRUE(peer->wait_log(R"("event":")" + kLc + R"(.offered","data":{"c_ac":16,"c_dc":-1,"power":)"));

  sim("ev C");
  ASSERT_TRUE(fsm(R"({"fsm":"charging","connector":"mennekes"})"));
  EXPECT_TRUE(output(coil(50000), mark));
  EXPECT_TRUE(output(contactor(1), mark));
  EXPECT_TRUE(output(coil(25000), mark));  // hold duty after the check

  mark = ev().size();
  EXPECT_EQ(call("set_fsm", R"({"fsm":"stop_session"})").code, 0);
  EXPECT_TRUE(output(duty(1000000), mark));
  sim("ev B");
  ASSERT_TRUE(fsm(R"({"fsm":"waiting unplug"})"));
  EXPECT_TRUE(output(contactor(0), mark));
  EXPECT_TRUE(event(kLc + ".stop_energy_session", "{}"));
  EXPECT_TRUE(peer->wait_log(R"("event":")" + kLc + R"(.session_stats","data":{"open_date":)"));
  std::string sessions = testkit::slurp(root.path("etc/sessions.csv"));
  EXPECT_EQ(testkit::count(sessions, "\n"), 1) << sessions;
  EXPECT_NE(sessions.find("\"04A1B2C3D4E5\""), std::string::npos) << sessions;

  sim("ev A");
  sim("cable none");
  ASSERT_TRUE(fsm(R"({"fsm":"available"})", 2));
  EXPECT_EQ(testkit::exit_code(daemon.stop()), 0);
}

// Config text: the common lines, then extra options of section internal.
std::string config(const std::string &internal, const std::string &more = "") {
  return "config internal 'internal'\n\toption logical_connector '7J1901000057.mennekes'\n" + internal +
         "config ac 'ac'\n\toption pwm_device '1'\n" + more;
}

// From available with a 32 A cable and the vehicle in B, a start button
// with local validation, the load manager's 32 A, then C: the session
// charges.
void local_session_to_charging(PilotrixSession &t) {
  ASSERT_TRUE(t.fsm(R"({"fsm":"available"})"));
  t.sim("cable 32");
  t.sim("ev B");
  ASSERT_TRUE(t.event(kLc + ".plugged", R"({"connector":true})"));
  t.send("hmi.start_button", R"({"connector":true,"tag_uid":"CAFE0001","tag_type":1,"tag_credit":5})");
  ASSERT_TRUE(t.event(kLc + ".uid", R"({"uid":"0"})"));
  ASSERT_TRUE(t.event(kLc + ".start_energy_session", R"({"tag_uid":"CAFE0001"})"));
  ASSERT_TRUE(t.fsm(R"({"fsm":"suspendedev"})"));
  t.send(kLc + ".smart_current", R"({"amps":32,"from":"quelmard"})");
  ASSERT_TRUE(t.logged("first setpoint of the session 32"));
  t.sim("ev C");
  ASSERT_TRUE(t.fsm(R"({"fsm":"charging","connector":"mennekes"})"));
}

// The stop button ends the session and the vehicle stops drawing (B); then
// unplugged, the outlet is available again.
void local_session_stopped(PilotrixSession &t) {
  t.send("hmi.stop_button", R"({"connector":true,"tag_uid":"CAFE0001","tag_type":1,"tag_credit":5})");
  t.sim("ev B");
  ASSERT_TRUE(t.fsm(R"({"fsm":"waiting unplug"})"));
  t.sim("cable none");
  t.sim("ev A");
  ASSERT_TRUE(t.fsm(R"({"fsm":"available"})", 2));
}

// With remote validation a session starts only on the backend link's
// grant: an accepted authorization of the Modbus master, the payment reader
// or the vehicle side records its idTag but starts nothing (the display
// asks for the start at once) before the backend link accepts it; the
// backend link's refusal takes its grant back, and a grant serves one start.
TEST_F(PilotrixSession, RemoteValidationStartsOnlyWhatTheBackendLinkGranted) {
  const std::string master = R"({"uid":"7e0b91c4","accepted":true,"reason":"notneeded","from":"regfeed"})";
  const std::string granted = R"({"uid":"7E0B91C4","accepted":true,"reason":"notneeded","from":"talvend"})";
  const std::string refused = R"({"uid":"7E0B91C4","accepted":false,"reason":"unauthorized_tag","from":"talvend"})";
  const struct {
    const char *name;
    std::vector<std::string> events;  // open_authorization, in order
    bool starts;
  } cases[] = {
      {"Modbus master", {master}, false},
      {"payment reader", {R"({"uid":"PAY0001","accepted":true,"reason":"","from":"paymerd"})"}, false},
      {"vehicle side", {R"({"uid":"bcb_toggle","accepted":true,"reason":"bcb_toggle","from":"ev"})"}, false},
      {"backend link", {granted}, true},
      {"Modbus master, then the backend link's grant", {master, granted}, true},
      {"backend link's grant, then its refusal", {granted, refused}, false},
      {"no sender named", {R"({"uid":"04A1B2C3D4E5","accepted":true,"reason":"Accepted"})"}, true},
  };
  ASSERT_TRUE(start(
      "config internal 'internal'\n\toption logical_connector '7J1901000057.mennekes'\n"
      "\toption remote_validation 'on'\nconfig ac 'ac'\n\toption pwm_device '1'\n"));
  ASSERT_TRUE(peer->wait_log(R"("event":"wattlind.get_warnings")"));
  ASSERT_TRUE(fsm(R"({"fsm":"available"})"));
  int heard = 0, waits = 0, availables = 1, refusals = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &e : c.events) {
      send(kLc + ".open_authorization", e);
      // Handled before the start is asked for.
      ++heard;
      ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(err(), "] tag uid ") >= heard; })) << err();
    }
    EXPECT_EQ(call("set_fsm", R"({"fsm":"start_session"})").code, 0);
    if (!c.starts) {
      EXPECT_EQ(testkit::count(err(), "the backend link has not granted: not taken"), ++refusals) << err();
      EXPECT_NE(call("get_fsm", "{}").out.find("\"available\""), std::string::npos);
      continue;
    }
    ASSERT_TRUE(fsm(R"({"fsm":"waiting plug"})", ++waits)) << err();
    EXPECT_EQ(call("set_fsm", R"({"fsm":"cancel_plugin"})").code, 0);
    ASSERT_TRUE(fsm(R"({"fsm":"available"})", ++availables)) << err();
    // The grant is spent.
    EXPECT_EQ(call("set_fsm", R"({"fsm":"start_session"})").code, 0);
    EXPECT_EQ(testkit::count(err(), "the backend link has not granted: not taken"), ++refusals) << err();
  }
}

TEST_F(PilotrixSession, LocalValidationSetpointsAndPauses) {
  ASSERT_TRUE(start(config("\toption min_current '6'\n")));
  local_session_to_charging(*this);
  // Below the minimum: the station withholds current (100 %, contactor open).
  size_t mark = ev().size();
  send(kLc + ".smart_current", R"({"amps":5})");
  ASSERT_TRUE(fsm(R"({"fsm":"suspendedevse"})"));
  EXPECT_TRUE(output(duty(1000000), mark));
  EXPECT_TRUE(output(contactor(0), mark));
  // Back above it: suspended_ev, then charging again at the new current.
  mark = ev().size();
  send(kLc + ".smart_current", R"({"amps":10})");
  ASSERT_TRUE(fsm(R"({"fsm":"charging","connector":"mennekes"})", 2));
  EXPECT_TRUE(output(duty(166666), mark));
  // The vehicle pauses (B), then asks again (C).
  sim("ev B");
  ASSERT_TRUE(fsm(R"({"fsm":"suspendedev"})", 3));
  sim("ev C");
  ASSERT_TRUE(fsm(R"({"fsm":"charging","connector":"mennekes"})", 3));
  local_session_stopped(*this);
  EXPECT_EQ(testkit::count(testkit::slurp(root.path("etc/sessions.csv")), "\"CAFE0001\""), 1);
}

// The backend link suspends a session whose idTag the central system refused:
// 0 A offered (100 %, contactor open) whatever the load manager's setpoints,
// until the session ends; the next session is offered current again.
TEST_F(PilotrixSession, SuspendedByTheBackendLinkUntilTheSessionEnds) {
  ASSERT_TRUE(start(config("\toption min_current '6'\n")));
  local_session_to_charging(*this);
  send(kLc + ".smart_current", R"({"amps":16,"from":"quelmard"})");
  ASSERT_TRUE(event(kLc + ".offered", R"({"c_ac":16,)")) << peer->log();
  size_t mark = ev().size();
  EXPECT_EQ(call("set_fsm", R"({"fsm":"suspendedevse"})").code, 0);
  ASSERT_TRUE(fsm(R"({"fsm":"suspendedevse"})"));
  EXPECT_TRUE(output(duty(1000000), mark));
  EXPECT_TRUE(output(contactor(0), mark));
  EXPECT_TRUE(event(kLc + ".offered", R"({"c_ac":0,)")) << peer->log();
  EXPECT_NE(testkit::slurp(root.path("etc/config/pilotrix")).find("option suspended 'on'"), std::string::npos);
  const int charging = testkit::count(peer->log(), R"("fsm":"charging","connector")");
  const int zero = testkit::count(err(), "proximity 32 smart 0");
  send(kLc + ".smart_current", R"({"amps":16,"from":"quelmard"})");
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(err(), "proximity 32 smart 0") > zero; })) << err();
  EXPECT_EQ(testkit::count(peer->log(), R"("fsm":"charging","connector")"), charging) << peer->log();
  // The session ends; the suspension goes with it.
  local_session_stopped(*this);
  EXPECT_NE(testkit::slurp(root.path("etc/config/pilotrix")).find("option suspended 'off'"), std::string::npos);
  // The next session charges.
  sim("cable 32");
  sim("ev B");
  ASSERT_TRUE(event(kLc + ".plugged", R"({"connector":true})", 2));
  send("hmi.start_button", R"({"connector":true,"tag_uid":"CAFE0002","tag_type":1,"tag_credit":5})");
  ASSERT_TRUE(event(kLc + ".start_energy_session", R"({"tag_uid":"CAFE0002"})"));
  ASSERT_TRUE(fsm(R"({"fsm":"suspendedev"})", 2));
  sim("ev C");
  ASSERT_TRUE(fsm(R"({"fsm":"charging","connector":"mennekes"})", charging + 1));
}

// A session's pilot and contactor follow its setpoints from the first one.
// Until that comes the pilot offers no current (100 %) and the contactor
// stays open whatever the vehicle asks; the first duty written is the first
// setpoint's, never the outlet's or the cable's maximum. The contactor is
// closed exactly while the vehicle asks for energy (C) and the setpoint is
// at or above the minimum (6 A), whenever that becomes true, and opens
// below it. Each first setpoint, from below the minimum to above the
// outlet's 32 A, before the vehicle asks or while charging waits, then
// raised or lowered. A setpoint of a controller outside the load manager
// stays in force: a session that opens after it starts with it.
TEST_F(PilotrixSession, PilotAndContactorFollowTheSessionsSetpointsFromTheFirst) {
  ASSERT_TRUE(start(config("\toption min_current '6'\n")));
  ASSERT_TRUE(fsm(R"({"fsm":"available"})"));
  struct Case {
    const char *what;
    int first;      // the first setpoint (-1: none, until the wait is logged)
    bool before_c;  // sent before the vehicle asks for current
    int later;      // the next setpoint
    int standing;   // an outside controller's setpoint before the session (-1: none)
    int cable;      // the cable's current, the outlet's maximum
  } cases[] = {
      {"below the minimum, raised to it", 5, false, 6, -1, 32},
      {"0 A before the vehicle asks, raised", 0, true, 16, -1, 32},
      {"at the minimum while charging waits, raised", 6, false, 11, -1, 32},
      {"at the minimum before the vehicle asks, raised", 6, true, 25, -1, 32},
      {"at the minimum, lowered below it", 6, false, 5, -1, 32},
      {"just above, lowered to the minimum", 7, true, 6, -1, 32},
      {"just above, lowered below the minimum", 7, false, 5, -1, 32},
      {"the outlet's maximum, lowered", 32, false, 16, -1, 32},
      {"above the outlet's maximum: its 32 A, lowered", 40, true, 10, -1, 32},
      {"above a 13 A cable's maximum after a 32 A one: its 13 A, raised", 20, true, 25, -1, 13},
      {"none until the wait is logged, then the minimum", -1, false, 6, -1, 32},
      // Last: it stays in force for the sessions after it. The cable of the
      // session limits it, not the cable of the last one.
      {"an outside controller's 16 A from before the session, on a 13 A cable, lowered", -1, false, 5, 16, 13},
  };
  const int min = 6;
  int outlet = 32;
  // The pilot of a setpoint: its current up to the outlet's, none below the
  // minimum.
  auto pilot = [&](int amps) { return amps < min ? 1000000 : duty_of(std::min(amps, outlet)); };
  auto closed_since = [&](size_t mark) {
    const std::string out = ev().substr(mark);
    const size_t on = out.rfind(contactor(1)), off = out.rfind(contactor(0));
    return on != std::string::npos && (off == std::string::npos || off < on);
  };
  auto setpoint = [&](int amps) {
    send(kLc + ".smart_current", R"({"amps":)" + std::to_string(amps) + R"(,"from":"quelmard"})");
  };
  const std::string charging = R"({"fsm":"charging","connector":"mennekes"})";
  int n = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ++n;
    outlet = k.cable;
    const size_t start_mark = ev().size();
    const int first_setpoint = k.standing >= 0 ? k.standing : k.first;
    // After a setpoint: the machine charging with the contactor closed, or
    // withholding current with it open, and the pilot at the setpoint's
    // duty (get_fsm is answered after the signals the setpoint posted).
    auto settled = [&](int amps) {
      const bool on = amps >= min;
      const std::string word = on ? "\"charging\"" : "\"suspendedevse\"";
      EXPECT_TRUE(testkit::wait_until([&] {
        const std::vector<int> d = duties(start_mark);
        return call("get_fsm", "{}").out.find(word) != std::string::npos && closed_since(start_mark) == on &&
               !d.empty() && d.back() == pilot(amps);
      })) << amps << " A " << call("get_fsm", "{}").out << testing::PrintToString(duties(start_mark));
    };
    const std::string plugged = R"(.plugged","data":{"connector":true})";
    const int plugs = testkit::count(peer->log(), plugged);
    sim("cable " + std::to_string(k.cable));
    sim("ev B");
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(peer->log(), plugged) > plugs; }));
    const std::string uid = "CAFE00" + std::to_string(10 + n);
    if (k.standing >= 0) send(kLc + ".smart_current", R"({"amps":)" + std::to_string(k.standing) + "}");
    const int suspendedev = fsm_count(R"({"fsm":"suspendedev"})");
    send("hmi.start_button", R"({"connector":true,"tag_uid":")" + uid + R"(","tag_type":1,"tag_credit":5})");
    ASSERT_TRUE(event(kLc + ".start_energy_session", R"({"tag_uid":")" + uid + R"("})"));
    ASSERT_TRUE(fsm(R"({"fsm":"suspendedev"})", suspendedev + 1));
    if (k.before_c) {
      const std::string line = "first setpoint of the session " + std::to_string(k.first < min ? 0 : k.first);
      const int before = testkit::count(err(), line);
      setpoint(k.first);
      ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(err(), line) > before; }));
    }
    const int charged = fsm_count(charging);
    const int waits = testkit::count(err(), "contactor waits for the session's first setpoint");
    sim("ev C");
    if (!k.before_c && k.standing < 0) {
      // The vehicle asks: charging, whose contactor waits for the setpoint.
      ASSERT_TRUE(fsm(charging, charged + 1));
      ASSERT_TRUE(testkit::wait_until(
          [&] { return testkit::count(err(), "contactor waits for the session's first setpoint") > waits; }));
      if (k.first < 0) {
        ASSERT_TRUE(logged("no setpoint for the session within 10000 ms"));
        EXPECT_FALSE(closed_since(start_mark));
      } else {
        setpoint(k.first);
      }
    }
    if (first_setpoint >= 0) ASSERT_NO_FATAL_FAILURE(settled(first_setpoint));
    setpoint(k.later);
    ASSERT_NO_FATAL_FAILURE(settled(k.later));
    // From the session's start: no current until its first usable setpoint,
    // whose duty is the first written.
    const std::vector<int> written = duties(start_mark);
    const auto first = std::find_if(written.begin(), written.end(), [](int d) { return d != 1000000; });
    ASSERT_NE(first, written.end()) << testing::PrintToString(written);
    EXPECT_EQ(*first, pilot(first_setpoint >= min ? first_setpoint : k.later)) << testing::PrintToString(written);
    for (int d : written)
      EXPECT_TRUE(d == 1000000 || d <= pilot(std::max(first_setpoint, k.later))) << testing::PrintToString(written);
    send("hmi.stop_button", R"({"connector":true,"tag_uid":")" + uid + R"(","tag_type":1,"tag_credit":5})");
    sim("ev B");
    ASSERT_TRUE(fsm(R"({"fsm":"waiting unplug"})", n));
    sim("cable none");
    sim("ev A");
    ASSERT_TRUE(fsm(R"({"fsm":"available"})", n + 1));
    // The controller sampled the pilot without a vehicle before the next
    // one plugs in: a plug is the change from that state.
    ASSERT_TRUE(event(kLc + ".pilot", R"({"mennekes_pilot":11})", n));
  }
}

TEST_F(PilotrixSession, EvSideDisconnectWithOptionZeroKeepsTheSession) {
  ASSERT_TRUE(start(config("\toption stop_transaction_on_ev_side_disconnect '0'\n")));
  local_session_to_charging(*this);
  sim("ev A");  // the vehicle leaves the pilot, the cable stays
  ASSERT_TRUE(event(kLc + ".warning", R"({"warnings":"01 - ev: ev side disconnection","onoff":true})"));
  ASSERT_TRUE(fsm(R"({"fsm":"faulted"})"));
  EXPECT_NE(call("get_fsm", "{}").out.find("\"faulted\""), std::string::npos);
  EXPECT_EQ(testkit::slurp(root.path("etc/sessions.csv")), "");  // still open
}

// The software-update daemon's point-wide warning after a failed update is
// no fault of the outlet; a point-wide fault (mains failure) is.
TEST_F(PilotrixSession, UpdateWarningIsNoFault) {
  ASSERT_TRUE(start(config("")));
  ASSERT_TRUE(fsm(R"({"fsm":"available"})"));
  send(std::string(kHost) + ".warning", R"({"warnings":"opkg upgrade","onoff":true})");
  ASSERT_TRUE(logged("warning of the software update: no fault of the outlet"));
  send(std::string(kHost) + ".warning", R"({"warnings":"17 - ac failure","onoff":true})");
  ASSERT_TRUE(fsm(R"({"fsm":"faulted"})"));
  EXPECT_EQ(testkit::count(peer->log(), R"({"fsm":"faulted"})"), 1);
  EXPECT_EQ(testkit::slurp(root.path("etc/warnings.csv")).find("opkg upgrade"), std::string::npos);
}

TEST_F(PilotrixSession, PilotShortAndMissingDiode) {
  ASSERT_TRUE(start(config("")));
  local_session_to_charging(*this);
  sim("fault nodiode on");
  ASSERT_TRUE(event(kLc + ".warning", R"({"warnings":"16 - control pilot no diode","onoff":true})"));
  ASSERT_TRUE(fsm(R"({"fsm":"faulted"})"));
  EXPECT_NE(testkit::slurp(root.path("etc/warnings.csv")).find("\"16 - control pilot no diode\",\"on\""),
            std::string::npos);
}

TEST_F(PilotrixSession, OvercurrentWithZeroAllowanceFaults) {
  ASSERT_TRUE(start(config("\toption timeout_overcurrent_120percent '0'\n")));
  local_session_to_charging(*this);
  // 32 A offered, the meter reports 40 A: 125 %, no allowance. The check
  // judges the currents of this event, not those before it (which would let
  // a current that jumps once and stays go unchecked).
  send(kLc + ".currents", R"({"c_r":40.0,"c_s":0.0,"c_t":0.0})");
  ASSERT_TRUE(event(kLc + ".warning",
                    R"({"warnings":"32 - charging current out of ev current setpoint","onoff":true})"));
  ASSERT_TRUE(fsm(R"({"fsm":"faulted"})"));
}

TEST_F(PilotrixSession, DoorOpenedWhileChargingThenClosed) {
  ASSERT_TRUE(start(config("")));
  local_session_to_charging(*this);
  size_t mark = ev().size();
  send(kLc + ".smart_current", R"({"amps":10,"from":"quelmard"})");
  ASSERT_TRUE(output(duty(duty_of(10)), mark));
  mark = ev().size();
  sim("key 18 0");
  ASSERT_TRUE(event(kLc + ".warning", R"({"warnings":"11 - open door","onoff":true})"));
  ASSERT_TRUE(fsm(R"({"fsm":"faulted"})"));
  // The fault's pilot (stopped) reaches the outputs on a way of its own.
  ASSERT_TRUE(output(duty(0), mark));
  mark = ev().size();
  sim("key 18 1");
  ASSERT_TRUE(event(kLc + ".warning", R"({"warnings":"11 - open door","onoff":false})", 2));
  // The session resumes: occupied again without a new energy session. Its
  // pilot offers nothing and its contactor stays open until the load
  // manager's setpoint, whose duty is the first written, though the setpoint
  // is the one it had.
  ASSERT_TRUE(fsm(R"({"fsm":"charging","connector":"mennekes"})", 2));
  EXPECT_EQ(testkit::count(peer->log(), "start_energy_session"), 1);
  ASSERT_TRUE(logged("contactor waits for the session's first setpoint"));
  for (int d : duties(mark)) EXPECT_EQ(d, 1000000);
  EXPECT_EQ(ev().find(contactor(1), mark), std::string::npos);
  send(kLc + ".smart_current", R"({"amps":10,"from":"quelmard"})");
  ASSERT_TRUE(output(contactor(1), mark));
  const std::vector<int> d = duties(mark);
  const auto first = std::find_if(d.begin(), d.end(), [](int v) { return v != 1000000; });
  ASSERT_NE(first, d.end());
  EXPECT_EQ(*first, duty_of(10)) << testing::PrintToString(d);
  EXPECT_EQ(d.back(), duty_of(10)) << testing::PrintToString(d);
}

TEST_F(PilotrixSession, KilledWhileChargingResumesAfterRestart) {
  ASSERT_TRUE(start(config("")));
  local_session_to_charging(*this);
  daemon.kill(SIGKILL);
  daemon.wait();
  ASSERT_TRUE(start(""));
  ASSERT_TRUE(fsm(R"({"fsm":"charging","connector":"mennekes"})", 2));
  EXPECT_EQ(testkit::count(peer->log(), "start_energy_session"), 1);
  // And with resume off, the open session is closed at once.
  daemon.kill(SIGKILL);
  daemon.wait();
  std::string pkg = testkit::slurp(root.path("etc/config/pilotrix"));
  size_t at = pkg.find("option resume_after_blackout 'on'");
  ASSERT_NE(at, std::string::npos) << pkg;
  pkg.replace(at, 33, "option resume_after_blackout 'off'");
  ASSERT_TRUE(start(pkg));
  ASSERT_TRUE(fsm(R"({"fsm":"waiting unplug"})"));
  EXPECT_EQ(testkit::count(testkit::slurp(root.path("etc/sessions.csv")), "\n"), 1);
  // Killed in waiting_unplug: the pending unplug brings it back there, and
  // the closed session is not journalled or announced again.
  daemon.kill(SIGKILL);
  daemon.wait();
  ASSERT_TRUE(start(""));
  ASSERT_TRUE(fsm(R"({"fsm":"waiting unplug"})", 2));
  EXPECT_EQ(testkit::count(testkit::slurp(root.path("etc/sessions.csv")), "\n"), 1);
  EXPECT_EQ(testkit::count(peer->log(), "session_stats"), 1);
}

// The built-in layout's left outlet with a DC-leakage sensor on keys 21, 22.
struct PilotrixLeakage : PilotrixSession {
  void SetUp() override {
    layout = R"({
      "adc": [{"device": 0}, {"device": 1, "values": {"1": 1884}}, {"device": 2}],
      "pwm": [{"chip": 0, "npwm": 2}],
      "leds": ["accontactor", "otheraccontactor", "aclockconnector", "aclockenable", "acunlockconnector",
               "aclockholder", "acunlockholder", "difftest", "seterror", "reseterror"],
      "inputs": [{"event": 0, "name": "gpio_keys", "pressed": [8, 9, 10, 11, 18]}],
      "outlets": [{"name": "left",
                   "pilot": {"device": 1, "vmax": 2, "vmin": 3, "pwm": [0, 0]},
                   "proximity": {"device": 0, "channel": 2},
                   "ac": {"device": 2, "channels": [9, 10, 11]},
                   "coil": [0, 1], "contactor": "accontactor", "phase_keys": [9, 10, 11],
                   "leakage": {"error_key": 21, "alarm_key": 22, "test": "difftest"}}]})";
    PilotrixSession::SetUp();
  }
  std::string sensor() {
    return config("", "config gpio_inputs 'gpio_inputs'\n\toption error_diff_code '21'\n"
                      "\toption error_diff_DC_code '22'\n");
  }
};

TEST_F(PilotrixLeakage, SelfTestPassesThenALeakFaults) {
  ASSERT_TRUE(start(sensor()));
  local_session_to_charging(*this);
  EXPECT_TRUE(logged("DC LEAKAGE test OK"));
  // Past the mask of the contactor's closing (the hold duty comes later).
  ASSERT_TRUE(testkit::wait_until([&] {
    std::string e = ev();
    size_t closed = e.rfind(contactor(1));
    return closed != std::string::npos && e.find(coil(25000), closed) != std::string::npos;
  }));
  sim("leak on");
  ASSERT_TRUE(event(kLc + ".warning", R"({"warnings":"35 - DC leakage error","onoff":true})"));
  ASSERT_TRUE(fsm(R"({"fsm":"faulted"})"));
}

TEST_F(PilotrixLeakage, DeadSensorEndsTheSession) {
  ASSERT_TRUE(start(sensor()));
  ASSERT_TRUE(fsm(R"({"fsm":"available"})"));
  sim("fault leakdead on");
  sim("cable 32");
  sim("ev B");
  ASSERT_TRUE(event(kLc + ".plugged", R"({"connector":true})"));
  send("hmi.start_button", R"({"connector":true,"tag_uid":"CAFE0001","tag_type":1,"tag_credit":5})");
  ASSERT_TRUE(event(kLc + ".warning", R"({"warnings":"25 - DC leakage sensor error","onoff":true})"));
  ASSERT_TRUE(fsm(R"({"fsm":"waiting unplug"})"));
  EXPECT_EQ(peer->log().find("start_energy_session"), std::string::npos);
}

TEST_F(PilotrixSession, MethodsAndHandlers) {
  ASSERT_TRUE(start(config("\toption single_logical_connector 'on'\n")));
  ASSERT_TRUE(fsm(R"({"fsm":"available"})"));
  auto out = [&](const std::string &m, const std::string &j = "{}") { return call(m, j).out; };
  auto has = [](const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
  };
  EXPECT_TRUE(has(out("get_logical_connector"), R"("logical_connector": "mennekes")"));
  EXPECT_TRUE(has(out("get_plugged"), R"("plugged": false)"));
  // Reservation words, and what get_fsm reports.
  struct Step {
    const char *word;
    const char *event;  // fsm event published, or ""
    const char *state;
  };
  const Step steps[] = {
      {"reserved", R"({"fsm":"reserved"})", "reserved"},
      {"stop_session", "", "reserved"},
      {"nonsense", "", "reserved"},
      {"available", R"({"fsm":"available"})", "available"},
  };
  int available = 1;
  for (const Step &st : steps) {
    EXPECT_EQ(call("set_fsm", std::string(R"({"fsm":")") + st.word + "\"}").code, 0) << st.word;
    if (*st.event) {
      int n = std::string(st.event).find("available") != std::string::npos ? ++available : 1;
      EXPECT_TRUE(fsm(st.event, n)) << st.word;
    }
    EXPECT_TRUE(testkit::wait_until([&] { return has(out("get_fsm"), std::string("\"") + st.state + "\""); }))
        << st.word;
  }
  // Configuration round trip; a field of the wrong type is skipped.
  EXPECT_EQ(call("set_configuration", R"({"connection_timeout":40000,"remote_auth":true,"min_ac_current":"7"})").code,
            0);
  std::string conf = out("get_configuration");
  EXPECT_TRUE(has(conf, R"("connection_timeout": 40000)")) << conf;
  EXPECT_TRUE(has(conf, R"("remote_auth": true)")) << conf;
  EXPECT_TRUE(has(conf, R"("min_ac_current": 0)")) << conf;
  // Texts of the wrong type or over 63 characters change nothing.
  call("set_uid", R"({"uid":5})");
  call("set_uid", R"({"uid":")" + std::string(64, 'A') + "\"}");
  EXPECT_TRUE(has(out("get_uid"), R"("uid": "0")"));
  EXPECT_TRUE(logged("text over 63 characters refused"));

  // A warning of the controller cannot be cleared by someone else's event.
  sim("key 18 0");
  ASSERT_TRUE(fsm(R"({"fsm":"faulted"})"));
  send(kLc + ".warning", R"({"warnings":"11 - open door","onoff":false})");
  EXPECT_TRUE(logged("is the controller's own"));
  send(kLc + ".get_warnings", "{}");
  EXPECT_TRUE(event(kLc + ".warning", R"({"warnings":"11 - open door","onoff":true})", 2));
  sim("key 18 1");
  ASSERT_TRUE(fsm(R"({"fsm":"available"})", ++available));

  // The partner charging holds this outlet in standby; its return frees it.
  const std::string partner = std::string(kHost) + ".mennekesleft";
  send(partner + ".fsm", R"({"fsm":"charging"})");
  ASSERT_TRUE(fsm(R"({"fsm":"standby"})"));
  send(kLc + ".get_warnings", "{}");
  EXPECT_TRUE(logged("dont send warnings at standby state"));
  send(partner + ".fsm", R"({"fsm":"available"})");
  ASSERT_TRUE(fsm(R"({"fsm":"available"})", ++available));
  available = testkit::count(peer->log(), R"({"fsm":"available"})");
  int faulted = testkit::count(peer->log(), R"({"fsm":"faulted"})");
  // Switched off: partner events change nothing.
  call("set_configuration", R"({"single_logical_connector":false})");
  send(partner + ".fsm", R"({"fsm":"charging"})");
  // A meter warning after it (same sender, so handled after it) faults.
  send(kLc + ".warning", R"({"warnings":"40 - meter","onoff":true})");
  ASSERT_TRUE(fsm(R"({"fsm":"faulted"})", faulted + 1));
  EXPECT_EQ(testkit::count(peer->log(), R"({"fsm":"standby"})"), 1);
  send(kLc + ".warning", R"({"warnings":"40 - meter","onoff":false})");
  ASSERT_TRUE(fsm(R"({"fsm":"available"})", ++available));
}

// A contactor that never closes: the AC sensing window after the check, or
// without sensing the phase-presence keys, finds no voltage.
TEST_F(PilotrixSession, DeadContactorWithAndWithoutAcSensing) {
  for (const char *ac : {"", "\toption adc_device '255'\n"}) {
    SCOPED_TRACE(*ac ? "phase keys" : "ac sensing");
    std::filesystem::remove(root.path("etc/config/pilotrix"));
    ASSERT_TRUE(start(config("", std::string("config ac 'ac'\n") + ac)));
    sim("fault dead on");
    local_session_to_charging(*this);
    ASSERT_TRUE(event(kLc + ".warning", R"({"warnings":"22 - ac contactor malfunction","onoff":true})"));
    ASSERT_TRUE(fsm(R"({"fsm":"faulted"})"));
    EXPECT_TRUE(logged("ac contactor closed?"));
    daemon.stop();
    sim("fault dead off");
    sim("ev A");
    sim("cable none");
    peer->command(R"({"cmd":"exit"})");
    peer->stop();
    root.write("etc/warnings.csv", "");
    peer = std::make_unique<testkit::BusPeer>(root, broker);
    ASSERT_TRUE(peer->start(R"({"objects":[],"listen":["*"]})"));
  }
}

TEST_F(PilotrixSession, StandbyOperativeAndConnectionTimeout) {
  ASSERT_TRUE(start(config("\toption connection_timeout '1'\n")));
  ASSERT_TRUE(fsm(R"({"fsm":"available"})"));
  call("set_fsm", R"({"fsm":"standby"})");
  ASSERT_TRUE(fsm(R"({"fsm":"standby"})"));
  EXPECT_TRUE(output(duty(0)));
  call("set_fsm", R"({"fsm":"available"})");
  ASSERT_TRUE(fsm(R"({"fsm":"available"})", 2));
  // The pilot switched on again reads as a short until it settles: the
  // controller judges it only once it shows its level, so nothing faults.
  int n = testkit::count(peer->log(), R"({"fsm":"available"})");
  // Authorized without a vehicle: after 1 s the plug wait gives up.
  send("hmi.start_button", R"({"connector":true,"tag_uid":"CAFE0001","tag_type":1,"tag_credit":5})");
  ASSERT_TRUE(fsm(R"({"fsm":"waiting plug"})"));
  ASSERT_TRUE(fsm(R"({"fsm":"available"})", n + 1));
}

TEST_F(PilotrixSession, SimulatorExitEndsTheController) {
  ASSERT_TRUE(start(config("")));
  ASSERT_TRUE(fsm(R"({"fsm":"available"})"));
  evsim.stop();
  EXPECT_EQ(testkit::exit_code(daemon.wait()), 255);
  EXPECT_TRUE(logged("input device lost"));
}

}  // namespace
