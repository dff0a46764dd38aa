// The run command of the simulated station, started as a process on a
// temporary root with this build's broker and watchdog simulator under the
// runit supervisor: daemons that exit are started again however often they
// exit, a stop (Ctrl-C or SIGTERM) ends every process in order without an
// error line, a second station on the same root is refused.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing.h"

namespace {

namespace fs = std::filesystem;

const std::string kScript = std::string(STATION_SOURCE_DIR) + "/scripts/run-station.sh";
const std::string kBuild = STATION_BUILD_DIR;

// Session of a process ("" when it is gone).
std::string session_of(pid_t pid) {
  // stat: "pid (comm) state ppid pgrp session ..."
  std::string stat = testkit::slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 1));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  return session;
}

// Names of the processes whose environment names this station root (the run
// command exports it to everything it starts), sorted. The run command's own
// helpers (its pauses, date) share its session and are left out; what it
// starts runs in sessions of its own.
std::vector<std::string> processes_of(const std::string &station_root, pid_t script = -1,
                                      std::vector<pid_t> *pids = nullptr) {
  const std::string needle = "STATION_ROOT=" + station_root + '\0';
  const std::string script_session = script > 0 ? session_of(script) : "";
  std::vector<std::string> found;
  for (const auto &e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = testkit::slurp(e.path().string() + "/environ");
    if (env.find(needle) == std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (!script_session.empty() && session_of(pid) == script_session) continue;
    std::string comm = testkit::slurp(e.path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    found.push_back(comm);
    if (pids) pids->push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

using names = std::vector<std::string>;

class RunStation : public ::testing::Test {
 protected:
  // A build directory with this build's broker and watchdog simulator and
  // `daemon` in the place of the skeleton.
  void make_build(const std::string &daemon) {
    build_ = root_.path("build");
    const std::pair<std::string, std::string> links[] = {
        {"platform/bus/ubusd", kBuild + "/platform/bus/ubusd"},
        {"platform/watchdogd/watchdogd", kBuild + "/platform/watchdogd/watchdogd"},
        {"platform/uci/uci", kBuild + "/platform/uci/uci"},
        {"skeleton/skeleton", daemon},
    };
    for (const auto &[rel, target] : links) {
      fs::create_directories(fs::path(build_ + "/" + rel).parent_path());
      fs::create_symlink(target, build_ + "/" + rel);
    }
  }

  ::testing::AssertionResult start(testkit::Process &p, const std::string &log,
                                   bool own_group = false) {
    setenv("STATION_RUN_ROOT", station_.c_str(), 1);
    setenv("STATION_RUN_BUILD", build_.c_str(), 1);
    setenv("STATION_RUN_DAEMONS", "skeleton/skeleton", 1);
    testkit::Process::Options o;
    o.out = log;
    o.err = log;
    o.append_err = true;
    // setsid: the run command leads its own process group, as in a terminal.
    std::vector<std::string> argv = {"bash", kScript};
    if (own_group) argv.insert(argv.begin(), "setsid");
    return p.start(argv, o);
  }

  bool wait_log(const std::string &needle, int times = 1, int timeout_ms = testkit::kWaitMs) {
    return testkit::wait_until(
        [&] { return testkit::count(testkit::slurp(log_), needle) >= times; }, timeout_ms);
  }

  int starts() { return testkit::count(testkit::slurp(station_ + "/test-daemon.starts"), "\n"); }

  void TearDown() override {
    if (station_proc_.running()) {
      station_proc_.kill(SIGTERM);
      int status = 0;
      if (!station_proc_.wait_for(40000, status)) station_proc_.stop();
    }
    std::vector<pid_t> left;
    processes_of(station_, -1, &left);
    for (pid_t p : left) kill(p, SIGKILL);
  }

  testkit::TempRoot root_{"run_station"};
  std::string station_ = root_.path("station");
  std::string build_;
  std::string log_ = root_.path("station.log");
  testkit::Process station_proc_;
};

TEST_F(RunStation, DaemonThatExitsIsStartedAgainWithoutLimit) {
  struct supervise_case {
    const char *mode;
    int starts;  // at least, within the wait below
    bool exact;
  };
  // Seven starts: more than any give-up threshold would allow.
  const supervise_case cases[] = {{"exit-once", 2, true}, {"exit-always", 7, false}};
  make_build(TEST_DAEMON);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(station_ + "/test-daemon.starts");
    setenv("TEST_DAEMON", c.mode, 1);
    ASSERT_TRUE(start(station_proc_, log_));
    EXPECT_TRUE(testkit::wait_until([&] { return starts() >= c.starts; }))
        << starts() << " starts\n" << testkit::slurp(log_);
    if (c.exact) {
      usleep(2500 * 1000);  // past the supervisor's pause: no further start
      EXPECT_EQ(starts(), c.starts);
    }
    // Every start found the broker and the watchdog simulator ready.
    EXPECT_EQ(testkit::slurp(station_ + "/test-daemon.missing"), "");
    // The station runs on: the supervisor with one runsv per program, the
    // broker, the watchdog simulator, and the daemon (plus its sleep).
    EXPECT_TRUE(station_proc_.running());
    if (c.exact) {
      EXPECT_EQ(processes_of(station_, station_proc_.pid()),
                (names{"runsv", "runsv", "runsv", "runsvdir", "skeleton", "sleep", "ubusd", "watchdogd"}));
    }
    station_proc_.kill(SIGTERM);
    int status = 0;
    ASSERT_TRUE(station_proc_.wait_for(40000, status));
    EXPECT_EQ(testkit::exit_code(status), 0);
    EXPECT_TRUE(processes_of(station_).empty()) << testing::PrintToString(processes_of(station_));
  }
  unsetenv("TEST_DAEMON");
}

TEST_F(RunStation, StopEndsEveryProcessInOrderWithoutErrors) {
  const std::string skeleton = kBuild + "/skeleton/skeleton";
  if (!fs::exists(skeleton)) GTEST_SKIP() << "skeleton not built";
  make_build(skeleton);
  struct stop_case {
    const char *how;
    bool ctrl_c;  // SIGINT to the process group, as the terminal sends it
  };
  const std::string daemon_log = station_ + "/var/log/skeleton.log";
  for (const stop_case &c : {stop_case{"Ctrl-C", true}, stop_case{"SIGTERM", false}}) {
    SCOPED_TRACE(c.how);
    fs::remove(log_);
    fs::remove_all(station_ + "/var/log");
    ASSERT_TRUE(start(station_proc_, log_, true));
    ASSERT_TRUE(testkit::wait_until(
        [&] { return testkit::count(testkit::slurp(station_ + "/var/log/watchdogd.log"), "subscribed skeleton") > 0; }))
        << testkit::slurp(log_) << testkit::slurp(daemon_log);
    EXPECT_EQ(processes_of(station_, station_proc_.pid()),
              (names{"runsv", "runsv", "runsv", "runsvdir", "skeleton", "ubusd", "watchdogd"}));
    if (c.ctrl_c)
      ::kill(-station_proc_.pid(), SIGINT);
    else
      station_proc_.kill(SIGTERM);
    int status = 0;
    ASSERT_TRUE(station_proc_.wait_for(40000, status)) << testkit::slurp(log_);
    EXPECT_EQ(testkit::exit_code(status), 0);
    EXPECT_TRUE(processes_of(station_).empty()) << testing::PrintToString(processes_of(station_));

    const std::string log = testkit::slurp(log_);
    for (const std::string &file : {log_, daemon_log, station_ + "/var/log/watchdogd.log",
                                    station_ + "/var/log/ubusd.log"}) {
      const std::string text = testkit::slurp(file);
      for (const char *bad : {"[    ERR]", "[   WARN]", "Sanitizer", "runtime error"})
        EXPECT_EQ(text.find(bad), std::string::npos) << bad << " in " << file << "\n" << text;
    }
    // The daemon ended on its own terms, before the watchdog simulator, which
    // ended before the broker.
    EXPECT_NE(testkit::slurp(daemon_log).find("=> Exiting"), std::string::npos);
    size_t daemons_end = log.find("stopped the daemons");
    size_t watchdog_end = log.find("stopped watchdogd");
    size_t broker_end = log.find("stopped ubusd");
    ASSERT_NE(daemons_end, std::string::npos) << log;
    EXPECT_LT(daemons_end, watchdog_end) << log;
    EXPECT_LT(watchdog_end, broker_end) << log;
    EXPECT_LT(broker_end, log.find("station stopped")) << log;
  }
}

TEST_F(RunStation, SecondStationOnTheSameRootIsRefused) {
  make_build(TEST_DAEMON);
  ASSERT_TRUE(start(station_proc_, log_));
  ASSERT_TRUE(wait_log("runs under")) << testkit::slurp(log_);
  const names running = {"runsv", "runsv", "runsv", "runsvdir", "skeleton", "sleep", "ubusd", "watchdogd"};
  ASSERT_TRUE(testkit::wait_until(
      [&] { return processes_of(station_, station_proc_.pid()) == running; }))
      << testing::PrintToString(processes_of(station_, station_proc_.pid()));
  std::vector<pid_t> before;
  processes_of(station_, station_proc_.pid(), &before);

  testkit::Process second;
  const std::string second_log = root_.path("second.log");
  ASSERT_TRUE(start(second, second_log));
  int status = 0;
  ASSERT_TRUE(second.wait_for(20000, status));
  EXPECT_EQ(testkit::exit_code(status), 1);
  EXPECT_NE(testkit::slurp(second_log).find("a station already runs under " + station_),
            std::string::npos)
      << testkit::slurp(second_log);
  // The first station is untouched.
  EXPECT_TRUE(station_proc_.running());
  std::vector<pid_t> after;
  processes_of(station_, station_proc_.pid(), &after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(starts(), 1);
}

}  // namespace
