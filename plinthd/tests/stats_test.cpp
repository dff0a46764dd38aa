// Daily energy of the registry under a wall clock that stands still
// (STATION_WALL_CLOCK; the loop keeps the real monotonic clock) in Berlin
// time: the daemon reckons its timers from the same instant however long its
// start takes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "testing.h"

namespace {

const std::string kDaemon = std::string(STATION_BUILD_DIR) + "/plinthd/plinthd";

class PlinthdStats : public ::testing::Test {
 protected:
  testkit::TempRoot root{"plinthd_stats"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  testkit::Process daemon;

  void SetUp() override {
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    unsetenv("STATION_TIME_SCALE");
    setenv("STATION_HOSTNAME", "7J2001000001", 1);
    setenv("TZ", "Europe/Berlin", 1);
  }
  void TearDown() override {
    daemon.stop();
    unsetenv("STATION_WALL_CLOCK");
  }
  // A point with one connector, so that the registry stays up.
  void start(const char *at, int32_t stored) {
    root.write("tmp/.config/plinthd_rt",
               "config stats 'stats'\n\toption daily_energy '" + std::to_string(stored) + "'\n");
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(peer.start(
        R"({"objects":[{"name":"7J2001000001.mennekes","methods":{"get_logical_connector":[{"reply":)"
        R"({"logical_connector":"mennekes"}}],"get_configuration":[{"reply":{}}]}}],)"
        R"("listen":["7J2001000001.day_energy"]})"));
    testkit::Process::Options o;
    o.err = root.path("plinthd.err");
    setenv("STATION_WALL_CLOCK", at, 1);
    ASSERT_TRUE(daemon.start({kDaemon}, o));
  }
};

TEST_F(PlinthdStats, PublishedAtHalfPast) {
  start("at 2026-06-01 10:29:58", 1234);
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.day_energy","data":{"total_energy":1234})"))
      << peer.log() << testkit::slurp(root.path("plinthd.err"));
}

TEST_F(PlinthdStats, ResetAndPublishedAtMidnight) {
  start("at 2026-06-01 23:59:58", 777);
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.day_energy","data":{"total_energy":0})"))
      << peer.log() << testkit::slurp(root.path("plinthd.err"));
  EXPECT_TRUE(testkit::wait_until(
      [&] { return testkit::slurp(root.path("tmp/.uci/plinthd_rt")).find("daily_energy='0'") != std::string::npos; }));
}

}  // namespace
