// Daily energy statistics of the daemon under a wall clock that stands still
// (STATION_WALL_CLOCK; the loop keeps the real monotonic clock) in Berlin
// time: the daemon reckons its timers from the same instant however long its
// start takes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "testing.h"

namespace {

const std::string kBuild = STATION_BUILD_DIR;
const std::string kDaemon = kBuild + "/quelmard/quelmard";

class QuelmardStats : public ::testing::Test {
 protected:
  testkit::TempRoot root{"quelmard_stats"};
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
  void start(const char *at, const std::string &config, const std::string &rt = "") {
    root.write("etc/config/quelmard", config);
    if (!rt.empty()) root.write("tmp/.config/quelmard_rt", rt);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(peer.start(R"({"objects":[],"listen":["plant.*"]})"));
    testkit::Process::Options o;
    o.err = root.path("q.err");
    setenv("STATION_WALL_CLOCK", at, 1);
    ASSERT_TRUE(daemon.start({kDaemon}, o));
  }
};

const char *kPlant = "config plant 'plant'\n\toption max_plant_current '63'\n";

TEST_F(QuelmardStats, PublishedAtHalfPast) {
  start("at 2026-06-01 10:29:58", kPlant, "config stats 'stats'\n\toption daily_energy '1234'\n");
  EXPECT_TRUE(peer.wait_log(R"("event":"plant.day_energy","data":{"total_energy":1234})")) << peer.log();
  EXPECT_TRUE(peer.wait_log(R"("event":"plant.current","data":{"amps":63})", 2)) << peer.log();
}

TEST_F(QuelmardStats, ResetAtMidnight) {
  start("at 2026-06-01 23:59:58", kPlant, "config stats 'stats'\n\toption daily_energy '777'\n");
  EXPECT_TRUE(peer.wait_log(R"("event":"plant.day_energy","data":{"total_energy":0})")) << peer.log();
}

TEST_F(QuelmardStats, NothingWithoutPlantMode) {
  start("at 2026-06-01 10:29:58", "", "config stats 'stats'\n\toption daily_energy '55'\n");
  // The reset shows the statistics were set up; a publication would follow
  // 2 s later on the fake clock.
  EXPECT_TRUE(testkit::wait_until(
      [&] { return testkit::slurp(root.path("tmp/.uci/quelmard_rt")).find("daily_energy='0'") != std::string::npos; }));
  EXPECT_FALSE(peer.wait_log("plant.day_energy", 1, 4000)) << peer.log();
}

}  // namespace
