// The end of a session in the charge-point machine takes the TxProfiles of
// its connector (and of the whole point) out of the charging-profile store,
// and only those.
#include <rapidjson/document.h>

#include "cp_scenario.h"
#include "smart_charging.h"
#include "talvend.h"
#include "uci_charging_profiles.h"

namespace {

using namespace cp_fsm;

class TxProfile : public CpScenario {
 protected:
  void TearDown() override {
    cp_fsm_set_txprofile_hook(nullptr);
    uci_charging_profiles_close();
    CpScenario::TearDown();
  }
  static void install(int id, int connector, const char *purpose, int level = 1) {
    rapidjson::Document d;
    d.Parse((R"({"chargingProfileId":)" + std::to_string(id) + R"(,"stackLevel":)" + std::to_string(level) +
             R"(,"chargingProfilePurpose":")" +
             purpose + R"(","chargingProfileKind":"Absolute","chargingSchedule":{"chargingRateUnit":"A",)"
             R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":16}]}})")
                .c_str());
    charging_profile_options opt;
    opt.connector_id = connector;
    ASSERT_EQ(charging_profile_install(0, d, opt), 0);
  }
  static std::string ids() {
    std::string s;
    for (const std::string &id : uci_charging_profiles_list()) s += (s.empty() ? "" : ",") + id;
    return s;
  }
};

TEST_F(TxProfile, SessionEndRemovesItsConnectorsTxProfile) {
  talvend_charging_profiles_init();
  install(1, 1, "TxDefaultProfile");
  install(2, 2, "TxProfile");
  install(3, 1, "TxProfile");
  install(4, 1, "TxProfile", 2);
  install(5, 0, "TxProfile");  // a remote start's, of the whole point
  start_idle();
  set_online(true);
  whitelist_insert(cp_remote_whitelist(0), "CAFE0001", nullptr, time(nullptr) + 3600, 0);
  uci_chargingpoint_rt_connector_plugged_set(rt, 1, true);
  post(0, event_PLUGIN);
  uci_chargingpoint_connector_connector_id_set(uci, 1, 0);
  uci_chargingpoint_rt_common_uid_set(rt, "CAFE0001");
  post(0, event_UID);
  ASSERT_TRUE(wait_state(0, "wait_start_transaction")) << state(0);
  uci_chargingpoint_rt_connector_fsm_set(rt, 1, "charging");
  post(0, event_CHARGING);
  ASSERT_TRUE(wait_state(0, "meter")) << state(0);
  EXPECT_EQ(ids(), "5,4,3,2,1");
  uci_chargingpoint_rt_connector_fsm_set(rt, 1, "waiting unplug");
  post(0, event_STOP_CHARGING);
  ASSERT_TRUE(wait_state(0, "finishing")) << state(0);
  ASSERT_EQ(records("StopTransaction", true).size(), 1u);
  // The left outlet is OCPP connector 1: its TxProfiles of both levels and
  // the whole point's go, the TxDefaultProfile and the right outlet's
  // TxProfile stay.
  EXPECT_EQ(ids(), "2,1");
  const std::string stored = testkit::slurp(root.path("etc/config/charging_profiles"));
  for (const char *gone : {"CP_3", "CP_4", "CP_5"}) EXPECT_EQ(stored.find(gone), std::string::npos) << gone;
}

}  // namespace
