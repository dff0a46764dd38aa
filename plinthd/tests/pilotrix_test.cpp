// The registry with the real charge controller on the simulated outlet: it
// discovers the controller's connector object, merges and pushes the
// charging rules into the controller's package, and follows a session.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bus.h"
#include "testing.h"

namespace {

const std::string kBuild = STATION_BUILD_DIR;
const std::string kHost = "7J1901000057";
const std::string kLc = kHost + ".mennekes";

class PlinthdWithPilotrix : public ::testing::Test {
 protected:
  testkit::TempRoot root{"plinthd_pilotrix"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  testkit::Process evsim, pilotrix, plinthd;

  void SetUp() override {
    for (const char *d : {"etc/config", "tmp/.config", "tmp/.uci"}) std::filesystem::create_directories(root.path(d));
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    setenv("STATION_HOSTNAME", kHost.c_str(), 1);
    testkit::Process::Options o;
    o.err = root.path("evsim.err");
    o.stdin_pipe = true;
    ASSERT_TRUE(evsim.start({kBuild + "/platform/evsim/evsim", "--log", root.path("evsim.log")}, o));
    ASSERT_TRUE(testkit::wait_until([&] { return file("evsim.log").find("\"ready\"") != std::string::npos; }));
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(peer.start(R"({"objects":[],"listen":["7*"]})"));
  }
  void TearDown() override {
    plinthd.stop();
    pilotrix.stop();
    unsetenv("STATION_HOSTNAME");
  }
  std::string file(const std::string &rel) { return testkit::slurp(root.path(rel)); }
  void sim(const std::string &cmd) { ASSERT_TRUE(evsim.write(cmd + "\n")); }
  void send(const std::string &event, const std::string &data) {
    ASSERT_TRUE(peer.command(R"({"cmd":"send","event":")" + event + R"(","data":)" + data + "}"));
  }
  std::string status() {
    testkit::Run r = broker.tool({"-t", "10", "call", kHost, "get_status"});
    bus::Blob b;
    if (r.code != 0 || !bus::from_json(r.out, b, true)) return "";
    return bus::to_json(b);
  }
  bool status_has(const std::string &text) {
    return testkit::wait_until([&] { return status().find(text) != std::string::npos; }, testkit::kWaitMs);
  }
};

TEST_F(PlinthdWithPilotrix, MergesPushesAndFollowsASession) {
  root.write("etc/config/pilotrix",
             "config internal 'internal'\n\toption logical_connector '" + kLc +
                 "'\n\toption min_current '0'\n\toption connection_timeout '90'\n"
                 "config ac 'ac'\n\toption pwm_device '1'\n");
  std::string link = root.path("pilotrix");
  std::filesystem::create_symlink(kBuild + "/pilotrix/pilotrix", link);
  ASSERT_TRUE(pilotrix.start({link}, {"", root.path("pilotrix.err"), false, false}));
  ASSERT_TRUE(peer.wait_log(R"("event":")" + kLc + R"(.fsm","data":{"fsm":"available"})"))
      << file("pilotrix.err");
  ASSERT_TRUE(plinthd.start({kBuild + "/plinthd/plinthd"}, {"", root.path("plinthd.err"), false, false}));

  // The controller's timeout is merged; its minimum of 0 becomes 6 in both.
  auto has = [&](const std::string &rel, const std::string &text) {
    return testkit::wait_until([&] { return file(rel).find(text) != std::string::npos; }, testkit::kWaitMs);
  };
  EXPECT_TRUE(has("etc/config/plinthd", "option connection_timeout '90'")) << file("plinthd.err");
  EXPECT_TRUE(has("etc/config/plinthd", "option min_ac_current '6'"));
  EXPECT_TRUE(has("etc/config/pilotrix", "option min_current '6'")) << file("etc/config/pilotrix");
  EXPECT_TRUE(status_has(R"({"mennekes":{"state":"available","plugged":false,"pilot":12}})")) << status();

  // A session with local validation: plug, start button, the vehicle asks.
  sim("cable 32");
  sim("ev B");
  EXPECT_TRUE(status_has(R"("plugged":true,"connector":"mennekes")")) << status();
  send("hmi.start_button", R"({"connector":true,"tag_uid":"CAFE0001","tag_type":1,"tag_credit":5})");
  sim("ev C");
  send(kLc + ".smart_current", R"({"amps":16,"from":"quelmard"})");
  EXPECT_TRUE(status_has(R"("state":"charging","plugged":true,"connector":"mennekes","pilot":6)")) << status();
  EXPECT_TRUE(status_has(R"("offered_current":16)")) << status();
}

}  // namespace
