// Sessions end to end: the daemon on a simulated root with evsim's vehicle,
// the broker, and a bus peer standing in for the backend link, the load
// manager, the power-meter daemon and the display.
#include <signal.h>

#include <filesystem>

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

  void SetUp() override {
    for (const char *d : {"etc/config", "tmp/.config", "tmp/.uci", "var/run/ubus"})
      std::filesystem::create_directories(root.path(d));
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    setenv("STATION_HOSTNAME", kHost, 1);
    evlog = root.path("evsim.log");
    testkit::Process::Options o;
    o.err = root.path("evsim.err");
    o.stdin_pipe = true;
    ASSERT_TRUE(evsim.start({EVSIM_PROGRAM, "--log", evlog}, o));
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
  ::testing::AssertionResult start(const std::string &config) {
    root.write("etc/config/pilotrix", config);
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
  bool event(const std::string &word, const std::string &data, int count = 1, int timeout = 8000) {
    return peer->wait_log(R"("event":")" + word + R"(","data":)" + data, count, timeout);
  }
  bool fsm(const std::string &data, int count = 1) { return event(kLc + ".fsm", data, count); }
  bool logged(const std::string &needle, int timeout = 8000) {
    return testkit::wait_until([&] { return err().find(needle) != std::string::npos; }, timeout);
  }
  // An output written by the daemon, seen by evsim after the mark.
  bool output(const std::string &needle, size_t mark = 0, int timeout = 8000) {
    return testkit::wait_until([&] { return ev().find(needle, mark) != std::string::npos; }, timeout);
  }
  testkit::Run call(const std::string &method, const std::string &json) {
    return broker.tool({"call", kLc, method, json});
  }
  void send(const std::string &event, const std::string &json) {
    ASSERT_TRUE(peer->command(R"({"cmd":"send","event":")" + event + R"(","data":)" + json + "}"));
  }
  static std::string duty(int ns) { return R"("chip":0,"channel":0,"file":"duty_cycle","value":)" + std::to_string(ns); }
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
  EXPECT_TRUE(output(duty(533333)));  // 32 A
  EXPECT_NE(call("get_fsm", "{}").out.find("\"suspendedev\""), std::string::npos);

  size_t mark = ev().size();
  sim("ev C");
  ASSERT_TRUE(fsm(R"({"fsm":"charging","connector":"mennekes"})"));
  EXPECT_TRUE(output(coil(50000), mark));
  EXPECT_TRUE(output(contactor(1), mark));
  EXPECT_TRUE(output(coil(25000), mark));  // hold duty after the check

  send(kLc + ".smart_current", R"({"amps":16,"from":"quelmard"})");
  EXPECT_TRUE(output(duty(266666), mark));
  EXPECT_TRUE(peer->wait_log(R"("event":")" + kLc + R"(.offered","data":{"c_ac":16,"c_dc":-1,"power":)"));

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

}  // namespace
