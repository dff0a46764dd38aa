// The simulated station started by its run command on this build: the
// platform services and the stand-ins of the outside daemons are on its bus
// beside the daemons, the service manager lists what the station's
// supervisor runs, and a reboot restarts the daemons while the broker stays.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing.h"

namespace {

const std::string kScript = std::string(STATION_SOURCE_DIR) + "/scripts/run-station.sh";

class Station : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("STATION_RUN_ROOT", station_.c_str(), 1);
    setenv("STATION_RUN_BUILD", STATION_BUILD_DIR, 1);
    // The services and stand-ins only: the daemons' fixed ports stay free
    // for the other tests.
    std::string services = "platform/services/platform-services";
    for (const char *d : {"hmi", "norvid", "cellmond", "placefixd", "mainsguard", "feedwatchd", "glowpaneld",
                          "modulrack", "voltaris"})
      services += std::string(";platform/standins/standin ") + d;
    setenv("STATION_RUN_DAEMONS", services.c_str(), 1);
    unsetenv("STATION_HOSTNAME");
    testkit::Process::Options o;
    o.out = log_;
    o.err = log_;
    o.append_err = true;
    ASSERT_TRUE(proc_.start({"setsid", "bash", kScript}, o));
    ASSERT_TRUE(wait_log("Ctrl-C stops it")) << testkit::slurp(log_);
  }

  void TearDown() override {
    proc_.kill(SIGTERM);
    int status = 0;
    EXPECT_TRUE(proc_.wait_for(60000, status));
    EXPECT_TRUE(wait_log("station stopped")) << testkit::slurp(log_);
  }

  bool wait_log(const std::string &needle, int times = 1) {
    return testkit::wait_until([&] { return testkit::count(testkit::slurp(log_), needle) >= times; }, testkit::kWaitMs);
  }

  testkit::Run ubus(const std::vector<std::string> &args) {
    testkit::Process p;
    testkit::Process::Options o;
    o.out = root_.unique("ubus.out");
    std::vector<std::string> argv = {testkit::ubus_program(), "-s", station_ + "/var/run/ubus/ubus.sock"};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::Run r;
    if (!p.start(argv, o)) return r;
    r.code = testkit::exit_code(p.wait());
    r.out = testkit::slurp(o.out);
    return r;
  }

  testkit::TempRoot root_{"station_services"};
  std::string station_ = root_.path("station");
  std::string log_ = root_.path("station.log");
  testkit::Process proc_;
};

TEST_F(Station, BusHoldsThePlatformServicesAndTheOutsideDaemons) {
  const std::vector<std::string> objects = {
      "uci",      "file",       "system",     "service",   "network.interface", "owsd.ubusproxy", "sim.mountd",
      "hmi",      "rfid",       "cellmond",   "placefixd", "mainsguard",        "feedwatchd",     "glowpaneld",
      "modulrack", "sim.voltaris",
  };
  std::string listed;
  bool all = testkit::wait_until(
      [&] {
        listed = "\n" + ubus({"list"}).out;
        for (const std::string &o : objects)
          if (listed.find("\n" + o + "\n") == std::string::npos) return false;
        return true;
      },
      testkit::kWaitMs);
  EXPECT_TRUE(all) << listed << testkit::slurp(log_);

  // The card reader's daemon is known to the service manager; others not.
  testkit::Run r = ubus({"call", "service", "list", R"({"name":"norvid"})"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\"norvid\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"pid\""), std::string::npos) << r.out;
  r = ubus({"call", "service", "list", R"({"name":"nothing"})"});
  EXPECT_EQ(r.out.find("nothing"), std::string::npos) << r.out;

  // A reboot restarts the daemons, not the broker, the watchdog, the
  // platform services or the machine.
  auto pid_of = [&](const std::string &service) {
    return testkit::slurp(station_ + "/var/run/service/" + service + "/supervise/pid");
  };
  const std::vector<std::string> stay = {"ubusd", "watchdogd", "platform-services"};
  const std::vector<std::string> restart = {"hmi", "norvid", "cellmond", "voltaris"};
  std::map<std::string, std::string> before;
  for (const auto &s : stay) before[s] = pid_of(s);
  for (const auto &s : restart) before[s] = pid_of(s);
  r = ubus({"call", "system", "reboot", R"({"timeout":0})"});
  EXPECT_EQ(r.code, 0);
  for (const auto &s : restart) {
    EXPECT_TRUE(testkit::wait_until([&] { return !pid_of(s).empty() && pid_of(s) != before[s]; }))
        << s << " " << before[s];
  }
  for (const auto &s : stay) EXPECT_EQ(pid_of(s), before[s]) << s;
  EXPECT_TRUE(testkit::wait_until([&] { return ubus({"list"}).out.find("\nhmi\n") != std::string::npos; }));
  // The verbose list shows the supervisor's policy: started again, never
  // given up.
  r = ubus({"call", "service", "list", R"({"name":"hmi","verbose":true})"});
  EXPECT_NE(r.out.find("\"retry\": 0"), std::string::npos) << r.out;
}

}  // namespace
