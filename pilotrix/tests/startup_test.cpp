// The daemon as a process on a simulated root: names and packages at
// start-up, the start-up outputs in evsim, the partner found on the bus,
// and the exit statuses.
#include <signal.h>

#include <filesystem>

#include "testing.h"

namespace {

struct PilotrixStart : ::testing::Test {
  testkit::TempRoot root{"pilotrix"};
  testkit::BusBroker broker{root};
  testkit::Process evsim;
  std::string evlog;

  void SetUp() override {
    for (const char *d : {"etc/config", "tmp/.config", "tmp/.uci", "var/run/ubus"})
      std::filesystem::create_directories(root.path(d));
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    setenv("STATION_HOSTNAME", "7J1901000057", 1);
    evlog = root.path("evsim.log");
    testkit::Process::Options o;
    o.err = root.path("evsim.err");
    ASSERT_TRUE(evsim.start({EVSIM_PROGRAM, "--log", evlog}, o));
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::slurp(evlog).find("\"ready\"") != std::string::npos; }));
  }
  void TearDown() override { unsetenv("STATION_HOSTNAME"); }

  // Starts the daemon through a symlink named prog.
  ::testing::AssertionResult start(testkit::Process &p, const std::string &prog) {
    std::string link = root.path(prog);
    std::filesystem::remove(link);
    std::filesystem::create_symlink(PILOTRIX_PROGRAM, link);
    testkit::Process::Options o;
    o.err = root.path(prog + ".err");
    return p.start({link}, o);
  }
  std::string err(const std::string &prog) { return testkit::slurp(root.path(prog + ".err")); }
  bool logged(const std::string &prog, const std::string &needle, int timeout = 5000) {
    return testkit::wait_until([&] { return err(prog).find(needle) != std::string::npos; }, timeout);
  }
  std::string pkg(const std::string &rel) { return testkit::slurp(root.path(rel)); }
  // A value as the uci tool reads it (package file and saved delta).
  std::string uci(const std::string &what) {
    testkit::Process p;
    testkit::Process::Options o;
    o.out = root.path("uci.out");
    if (!p.start({UCI_PROGRAM, "-c", root.path("etc/config"), "-p", root.path("tmp/.uci"), "get", what}, o))
      return "?";
    p.wait();
    std::string v = testkit::slurp(o.out);
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
};

TEST_F(PilotrixStart, NamesPackagesAndOutputs) {
  ASSERT_TRUE(broker.start());
  root.write("etc/config/korvanta", "config korvanta 'korvanta'\n\toption factory_code 'ABCDEFGHIJC1S5'\n");
  root.write("etc/config/pilotrixright",
             "config internal 'internal'\n\toption logical_connector ''\n\toption single_logical_connector 'on'\n"
             "config ac 'ac'\n\toption pwm_device '1'\n"
             "config pilot 'pilot'\n\toption pwm_chip '1'\n");
  root.write("tmp/.config/pilotrixright_rt", "config session 'session'\n\toption plugged '2'\n");
  testkit::Process right;
  ASSERT_TRUE(start(right, "pilotrixright"));
  ASSERT_TRUE(logged("pilotrixright", "uloop_run"));
  // The machine leaves init for available on its own.
  EXPECT_TRUE(logged("pilotrixright", "entry_available"));
  std::string e = err("pilotrixright");
  EXPECT_LT(e.find("pilotrixfsm_init"), e.find("entry_init"));
  EXPECT_NE(e.find("sleep 1"), std::string::npos);
  // No "right" in the name: the right-hand field (S5) gives two outlets.
  EXPECT_NE(e.find("multiple_connectors 1, no_proximity_mennekes 0"), std::string::npos);
  EXPECT_NE(e.find("Discovery: other_lconn is 7J1901000057.mennekesleft"), std::string::npos) << e;
  // What the daemon wrote after its start-up commit is in the saved delta.
  EXPECT_EQ(uci("pilotrixright.internal.logical_connector"), "7J1901000057.mennekes");
  EXPECT_EQ(uci("pilotrixright.internal.serialnumber"), "7J1901000057");
  EXPECT_EQ(uci("pilotrixright.internal.whoami"), "pilotrixright");
  EXPECT_EQ(uci("pilotrixright.internal.max_current"), "63");  // defaults committed at start
  EXPECT_NE(pkg("tmp/.config/pilotrixright_rt").find("option plugged '0'"), std::string::npos);
  // Start-up outputs: contactor open, pilot constant high, coil at hold duty.
  auto seen = [&](const std::string &n) {
    return testkit::wait_until([&] { return testkit::slurp(evlog).find(n) != std::string::npos; }, 3000);
  };
  EXPECT_TRUE(seen(R"("name":"accontactor","file":"brightness","value":0)"));
  EXPECT_TRUE(seen(R"("chip":1,"channel":0,"file":"duty_cycle","value":1000000)"));
  EXPECT_TRUE(seen(R"("chip":0,"channel":1,"file":"duty_cycle","value":25000)"));

  // The left instance finds its partner on the bus, and does not sleep.
  testkit::BusPeer peer{root, broker};
  ASSERT_TRUE(peer.start(R"({"objects":[{"name":"7J1901000057.zzz","methods":{}},{"name":"7J1901000057.mennekesright","methods":{}},{"name":"7J1901000057","methods":{}}]})"));
  root.write("etc/config/korvanta", "config korvanta 'korvanta'\n\toption factory_code 'ABCDEFGHIJC1C1'\n");
  root.write("etc/config/pilotrix",
             "config internal 'internal'\n\toption logical_connector '7J1901000057.mennekesleft'\n"
             "\toption single_logical_connector 'on'\n");
  testkit::Process left;
  ASSERT_TRUE(start(left, "pilotrix"));
  ASSERT_TRUE(logged("pilotrix", "uloop_run"));
  EXPECT_EQ(err("pilotrix").find("sleep 1"), std::string::npos);
  // Byte order: ".mennekesright" before ".zzz": the last one wins.
  EXPECT_NE(err("pilotrix").find("Discovery: other_lconn is 7J1901000057.zzz"), std::string::npos) << err("pilotrix");
  EXPECT_EQ(testkit::exit_code(left.stop()), 0);
  EXPECT_EQ(testkit::exit_code(right.stop()), 0);
}

TEST_F(PilotrixStart, ExitStatuses) {
  // No bus: 255.
  testkit::Process p;
  ASSERT_TRUE(start(p, "pilotrix"));
  EXPECT_EQ(testkit::exit_code(p.wait()), 255);
  EXPECT_TRUE(logged("pilotrix", "Failed to connect to ubus"));

  // A package that does not parse is waited for, not restarted on; a stop
  // meanwhile is a clean end, and the file is left as it was.
  ASSERT_TRUE(broker.start());
  root.write("etc/config/pilotrix", "config internal 'internal\n");
  ASSERT_TRUE(start(p, "pilotrix"));
  ASSERT_TRUE(logged("pilotrix", "/etc/config/pilotrix:1: EOF with unterminated ': refused until the file changes"));
  EXPECT_TRUE(p.running());
  p.kill(SIGTERM);
  EXPECT_EQ(testkit::exit_code(p.wait()), 0);
  EXPECT_EQ(pkg("etc/config/pilotrix"), "config internal 'internal\n");
  std::filesystem::remove(root.path("etc/config/pilotrix"));

  // SIGTERM: a clean end, 0.
  ASSERT_TRUE(start(p, "pilotrix"));
  ASSERT_TRUE(logged("pilotrix", "uloop_run"));
  p.kill(SIGTERM);
  EXPECT_EQ(testkit::exit_code(p.wait()), 0);

  // SIGINT and SIGHUP: the lock outputs off, then 255.
  for (int sig : {SIGINT, SIGHUP}) {
    for (const char *out : {"aclockconnector", "aclockenable", "acunlockconnector"})
      root.write(std::string("sys/class/leds/") + out + "/brightness", "1\n");
    std::string before = testkit::slurp(evlog);
    ASSERT_TRUE(start(p, "pilotrix"));
    ASSERT_TRUE(logged("pilotrix", "uloop_run"));
    p.kill(sig);
    EXPECT_EQ(testkit::exit_code(p.wait()), 255) << sig;
    for (const char *out : {"aclockconnector", "aclockenable", "acunlockconnector"}) {
      EXPECT_EQ(pkg(std::string("sys/class/leds/") + out + "/brightness"), "0") << out;
      std::string needle = std::string(R"("name":")") + out + R"(","file":"brightness","value":0)";
      EXPECT_TRUE(testkit::wait_until(
          [&] { return testkit::count(testkit::slurp(evlog), needle) > testkit::count(before, needle); }, 3000))
          << out;
    }
    EXPECT_NE(err("pilotrix").find("disable lock-enable signal"), std::string::npos);
  }
}

}  // namespace
