// Smart charging in the running talvendv16, off UTC: profiles from the
// strict central system (tests/ocpp/cs.js) become rules at the load manager
// (ubus-peer), the composite schedule is answered on the link, and the
// package keeps the profiles across a restart of the daemon.
#include <gtest/gtest.h>

#include <cstdlib>

#include "central_system.h"
#include "peers.h"
#include "talvend_fixture.h"

namespace {

constexpr const char *kSerial = "7J2001000001";

struct SmartChargingDaemon : ::testing::Test {
  TalvendStation st{kSerial};
  testkit::BusPeer peer{st.root, st.broker};
  CentralSystem cs{st.root};

  void SetUp() override { setenv("TZ", "Asia/Kolkata", 1); }
  void TearDown() override {
    st.stop();
    cs.stop();
    unsetenv("TZ");
  }
  // The answer's payload to a call of the central system ("none" without).
  std::string request(const std::string &method, const std::string &params) { return cs.request(method, params); }
  bool connected(int n) {
    return testkit::wait_until([&] { return testkit::count(cs.log(), R"("ev":"connected")") >= n; }, testkit::kWaitMs);
  }
};

TEST_F(SmartChargingDaemon, ProfilesBecomeRulesAndSurviveARestart) {
  ASSERT_TRUE(cs.start());
  copy_ocpp16_schemas(st.root);
  st.write_config("\toption backend_url 'ws://127.0.0.1:" + std::to_string(cs.port) +
                  "/ocpp/'\n\toption heartbeat_interval '60'\n");
  ASSERT_TRUE(st.broker.start());
  ASSERT_TRUE(peer.start(peers::description({peers::services(), peers::point(kSerial, {{"left", "mennekesleft"}}),
                                             peers::objects("load_manager", {kSerial, {}, {}})})))
      << peer.errors();
  ASSERT_TRUE(st.start(false, true));
  ASSERT_TRUE(connected(1)) << st.log();
  ASSERT_TRUE(testkit::wait_until([&] { return cs.count_calls("StatusNotification") >= 1; })) << cs.log();

  EXPECT_EQ(request("SetChargingProfile",
                    R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":12,"stackLevel":1,)"
                    R"("chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":)"
                    R"({"duration":3600,"startSchedule":"2027-01-04T08:00:00Z","chargingRateUnit":"A",)"
                    R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":16},{"startPeriod":1200,"limit":8.1}]}}})"),
            R"({"status":"Accepted"})");
  EXPECT_TRUE(peer.wait_log(R"("method":"add_charging_profile_rule","args":{"sn":"7J2001000001","lc":"7J2001000001.mennekesleft","prio":1,"purposes":"3default","id":"12","from":"","to":"","cronexpr":"2027-01-04T08:20:00Z","amps":8,"power":0,"once":false,"duration":2400})"))
      << peer.log();
  const time_t asked = time(nullptr);
  EXPECT_EQ(with_schedule_start(request("GetCompositeSchedule", R"({"connectorId":0,"duration":7200})"), asked,
                                time(nullptr)),
            R"({"status":"Accepted","connectorId":0,"scheduleStart":"<start>","chargingSchedule":{"duration":7200,)"
            R"("chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16},{"startPeriod":3600,"limit":10}]}})");
  const std::string stored = st.file("etc/config/charging_profiles");
  EXPECT_NE(stored.find("list Schedule 'startPeriod_1200_limit_8.100000'"), std::string::npos) << stored;

  // The service manager starts the daemon again: the profile is loaded,
  // not sent again, and a new one on the same connector and level
  // replaces it.
  ASSERT_EQ(st.stop(), 0);
  ASSERT_TRUE(st.start(false, true));
  ASSERT_TRUE(connected(2)) << st.log();
  EXPECT_TRUE(st.wait_log("init data to charge Charging Profile: 12")) << st.log();
  EXPECT_EQ(st.file("etc/config/charging_profiles"), stored);
  EXPECT_EQ(testkit::count(peer.log(), "add_charging_profile_rule"), 2);
  EXPECT_EQ(request("SetChargingProfile",
                    R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":13,"stackLevel":1,)"
                    R"("chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":)"
                    R"({"chargingRateUnit":"W","chargingSchedulePeriod":[{"startPeriod":0,"limit":7400}]}}})"),
            R"({"status":"Accepted"})");
  EXPECT_TRUE(peer.wait_log(R"("method":"del_charging_profile_rule","args":{"sn":"7J2001000001","lc":"","prio":0,"id":"12"})"))
      << peer.log();
  EXPECT_EQ(request("ClearChargingProfile", R"({"id":13})"), R"({"status":"Accepted"})");
  std::string after = st.file("etc/config/charging_profiles");
  EXPECT_EQ(after.find("CP_1"), std::string::npos) << after;
  EXPECT_TRUE(cs.clean());
}

}  // namespace
