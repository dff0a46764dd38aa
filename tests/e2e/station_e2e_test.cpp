// The whole simulated station on this build, started through the launcher the
// run command uses, on a temporary root with its own ports: every program
// comes up under the supervisor, a daemon killed with SIGKILL is started
// again, the init scripts restart through the supervisor, two sessions share
// the plant's maximum, the backend link reaches the local central system, and
// a stop leaves nothing behind.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing.h"

namespace {

namespace fs = std::filesystem;

const std::string kLauncher = std::string(STATION_SOURCE_DIR) + "/scripts/station-launch.sh";
const std::string kBuild = STATION_BUILD_DIR;
const std::string kSerial = "7J2001000001";

// The station's daemons (service names), each also the name of its process.
const std::vector<std::string> kDaemons = {"talvendv16", "pilotrix", "pilotrixright", "paymerd",
                                           "quelmard",   "regfeed",  "skyrelay",      "wattlind"};
// Bus objects that show each daemon up (the Modbus TCP server's object
// comes and goes until a charging-point registry runs).
const std::vector<std::string> kObjects = {"talvend", "paymerd", "quelmard", "skyrelay.skyrelay",
                                           "wattlind", kSerial + ".mennekesleft",
                                           kSerial + ".mennekesright"};

class SimulatedStation : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto &d : kDaemons) {
      const std::string p = kBuild + "/" + (d == "talvendv16" ? "talvend" : d == "pilotrixright" ? "pilotrix" : d) +
                            "/" + d;
      if (!fs::exists(p)) GTEST_SKIP() << p << " not built";
    }
    std::vector<std::string> argv = {"bash", kLauncher, "--build", kBuild, "--root", root_.dir(),
                                      "--sanitizer", "--cs-port", std::to_string(cs_port_),
                                      "--mqtt-port", std::to_string(testkit::free_port()),
                                      "--modbus-port", std::to_string(testkit::free_port())};
    testkit::Process::Options o;
    o.out = log_;
    o.err = log_;
    o.append_err = true;
    ASSERT_TRUE(launcher_.start(argv, o));
    ASSERT_TRUE(testkit::wait_until([&] { return count(log_, "runs under") > 0; }, 60000)) << slurp(log_);
  }

  void TearDown() override {
    if (launcher_.running()) {
      launcher_.kill(SIGTERM);
      int status = 0;
      EXPECT_TRUE(launcher_.wait_for(90000, status)) << slurp(log_);
      EXPECT_EQ(testkit::exit_code(status), 0) << slurp(log_);
    }
    // Nothing of the station is left, and no program met a sanitizer error.
    EXPECT_TRUE(testkit::wait_until([&] { return left_behind().empty(); }, 10000))
        << testing::PrintToString(left_behind());
    for (const auto &e : fs::directory_iterator(root_.path("var/log"), ec_)) {
      const std::string text = testkit::slurp(e.path().string());
      for (const char *bad : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        EXPECT_EQ(text.find(bad), std::string::npos) << bad << " in " << e.path() << "\n" << text;
    }
  }

  static std::string slurp(const std::string &f) { return testkit::slurp(f); }
  static int count(const std::string &f, const std::string &needle) { return testkit::count(slurp(f), needle); }

  // Processes whose environment names this root (all the station started).
  std::vector<std::string> left_behind() {
    const std::string needle = "STATION_ROOT=" + root_.dir() + '\0';
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator("/proc", ec_)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::stoi(name) == launcher_.pid()) continue;
      if (slurp(e.path().string() + "/environ").find(needle) == std::string::npos) continue;
      found.push_back(name + " " + slurp(e.path().string() + "/comm"));
    }
    return found;
  }

  // The pid the supervisor runs for a service, or -1.
  pid_t pid_of(const std::string &service) {
    std::string s = slurp(root_.path("var/run/service/" + service + "/supervise/pid"));
    if (s.empty() || s.find_first_not_of("0123456789\n") != std::string::npos) return -1;
    pid_t pid = std::stoi(s);
    return pid > 0 && ::kill(pid, 0) == 0 ? pid : -1;
  }

  // Name of a running process ("" when gone).
  static std::string comm(pid_t pid) {
    std::string c = slurp("/proc/" + std::to_string(pid) + "/comm");
    if (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
  }

  // Runs a program to its end; its standard output.
  testkit::Run run(const std::vector<std::string> &argv, const std::string &input = "") {
    const std::string base = root_.unique("run");
    testkit::Process p;
    testkit::Run r;
    if (!p.start(argv, {base + ".out", base + ".err", false, !input.empty()})) return r;
    if (!input.empty()) {
      p.write(input);
      p.close_stdin();
    }
    r.code = testkit::exit_code(p.wait());
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    return r;
  }

  // Every object of the list on the bus within the time.
  ::testing::AssertionResult objects_up(const std::vector<std::string> &objects, int seconds) {
    std::vector<std::string> argv = {kBuild + "/platform/bus/ubus", "-t", std::to_string(seconds), "wait_for"};
    argv.insert(argv.end(), objects.begin(), objects.end());
    testkit::Run r = run(argv);
    if (r.code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "ubus wait_for: " << r.code << " " << r.err << "\n"
                                         << run({kBuild + "/platform/bus/ubus", "list"}).out;
  }

  // The program of the service runs (under its own name) for a second.
  bool runs(const std::string &service, pid_t not_pid = -1) {
    return testkit::wait_until(
        [&] {
          pid_t p = pid_of(service);
          return p > 0 && p != not_pid && comm(p) == service.substr(0, 15);
        },
        60000);
  }

  // The simulated hardware's state (one JSON line).
  std::string evsim_status() {
    return run({"socat", "-t", "5", "-", "UNIX-CONNECT:" + root_.path("var/run/evsim.sock")}, "status\n").out;
  }

  std::string cs_log() { return root_.path("var/log/ocpp.log"); }

  testkit::TempRoot root_{"e2e"};
  std::string log_ = root_.path("launcher.log");
  int cs_port_ = testkit::free_port();
  testkit::Process launcher_;
  std::error_code ec_;
};

TEST_F(SimulatedStation, ComesUpUnderTheSupervisorAndRestartsThroughInitScripts) {
  for (const auto &d : kDaemons) EXPECT_TRUE(runs(d)) << d << "\n" << slurp(root_.path("var/log/" + d + ".log"));
  ASSERT_TRUE(objects_up(kObjects, 90));
  // Every program of the station is up for the supervisor.
  for (const char *svc : {"ubusd", "watchdogd", "evsim", "platform-services", "norvid", "hmi", "mosquitto",
                          "centralsystem", "meterline", "terminal", "talvendv16", "quelmard"}) {
    SCOPED_TRACE(svc);
    EXPECT_TRUE(testkit::wait_until([&] { return pid_of(svc) > 0; }, 30000)) << slurp(root_.path(std::string("var/log/") + svc + ".log"));
  }

  // A daemon's own "<root>/etc/init.d/<program> restart" goes through the
  // supervisor: a new process, and its object back on the bus.
  pid_t before = pid_of("quelmard");
  testkit::Run r = run({root_.path("etc/init.d/quelmard"), "restart"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(runs("quelmard", before));
  EXPECT_TRUE(objects_up({"quelmard"}, 60));
  r = run({root_.path("etc/init.d/quelmard"), "frobnicate"});
  EXPECT_EQ(r.code, 2);
}

TEST_F(SimulatedStation, EveryDaemonKilledIsStartedAgain) {
  for (const auto &d : kDaemons) ASSERT_TRUE(runs(d)) << d;
  ASSERT_TRUE(objects_up(kObjects, 90));
  for (const auto &d : kDaemons) {
    SCOPED_TRACE(d);
    pid_t old = pid_of(d);
    ASSERT_GT(old, 0);
    ASSERT_EQ(::kill(old, SIGKILL), 0);
    EXPECT_TRUE(runs(d, old)) << slurp(root_.path("var/log/" + d + ".log"));
  }
  // The daemons are back on the bus.
  EXPECT_TRUE(objects_up(kObjects, 90));
}

// The current each outlet offers, from evsim's status, in outlet order.
std::vector<double> offered(const std::string &status) {
  std::vector<double> amps;
  const std::string key = "\"offered\":";
  for (size_t at = status.find(key); at != std::string::npos; at = status.find(key, at + 1))
    amps.push_back(std::strtod(status.c_str() + at + key.size(), nullptr));
  return amps;
}

TEST_F(SimulatedStation, TwoSessionsShareThePlantMaximum) {
  // The default configuration's plant maximum; both vehicles could draw
  // 32 A each.
  const double plant = 32;
  ASSERT_TRUE(objects_up(kObjects, 90));
  ASSERT_TRUE(objects_up({"quelmard"}, 60));
  // The display's start button authorizes both waiting vehicles.
  testkit::Run r = run({kBuild + "/platform/bus/ubus", "send", "hmi.start_button",
                        R"({"connector":true,"tag_uid":"SIM1","tag_type":1,"tag_credit":0})"});
  ASSERT_EQ(r.code, 0) << r.err;
  bool both = false;
  double most = 0;
  // Sampled until both charge and a while after: never above the maximum.
  for (int i = 0, after = 0; i < 600 && after < 25; ++i) {
    std::vector<double> a = offered(evsim_status());
    ASSERT_EQ(a.size(), 2u);
    EXPECT_LE(a[0] + a[1], plant) << evsim_status();
    most = std::max(most, a[0] + a[1]);
    if (a[0] > 0 && a[1] > 0) both = true;
    if (both) ++after;
    usleep(200 * 1000);
  }
  EXPECT_TRUE(both) << evsim_status() << slurp(root_.path("var/log/quelmard.log")).substr(0, 4000);
  EXPECT_GT(most, 0);
}

TEST_F(SimulatedStation, BackendLinkBootsAtTheCentralSystem) {
  ASSERT_TRUE(objects_up({"talvend"}, 90));
  EXPECT_TRUE(testkit::wait_until([&] { return count(cs_log(), "> call") > 0; }, 90000))
      << slurp(cs_log()) << slurp(root_.path("var/log/talvendv16.log"));
  const std::string cs = slurp(cs_log());
  EXPECT_NE(cs.find(kSerial + " > call "), std::string::npos) << cs;
  EXPECT_NE(cs.find(" BootNotification {"), std::string::npos) << cs;
  EXPECT_NE(cs.find(R"(< result )"), std::string::npos) << cs;
  EXPECT_EQ(cs.find("schema violation"), std::string::npos) << cs;
}

}  // namespace
