// UpdateFirmware on the charge-point machines run in process (the scenario
// runner of the machine, tests/cp_scenario.h): which connectors go into the
// update when the retrieve date has passed.
#include <gtest/gtest.h>

#include "central_system.h"
#include "cp_scenario.h"
#include "services.h"
#include "wsjson.h"

namespace {

struct UpdateFirmwareOnMachines : CpScenario {
  void SetUp() override {
    CpScenario::SetUp();
    copy_ocpp16_schemas(root);
    ws_services_register();
    io.cp = 0;
  }
  void request(const std::string &action, const std::string &payload) {
    ws_frame f;
    f.type = 2;
    f.id = "m" + std::to_string(++n);
    f.action = action;
    f.payload = payload;
    ws_dispatch_request(io, f);
  }
  ubox_io io;
  int n = 0;
};

TEST_F(UpdateFirmwareOnMachines, PastDateTakesOnlyIdleConnectors) {
  start_idle();
  // Left charges, right is Unavailable.
  cp_fsm::enter_state(machine(0), cp_fsm::meter);
  cp_fsm::enter_state(machine(1), cp_fsm::unavailable);
  request("UpdateFirmware", R"({"location":"ftp://example.org/fw-2.6.0.ipk","retrieveDate":"2024-03-05T07:08:09Z",)"
                            R"("retries":3,"retryInterval":60})");
  ASSERT_EQ(io.out.size(), 1u);
  EXPECT_EQ(io.out.back(), R"([3,"m1",{}])");
  ASSERT_TRUE(wait_state(1, "update_firmware")) << state(1);
  pump(100);
  EXPECT_EQ(state(0), "meter");
  // The Unavailable connector, and only it, comes back Unavailable.
  EXPECT_FALSE(uci_chargingpoint_connector_todo_scheduled_inoperative_get(uci, 1));
  EXPECT_TRUE(uci_chargingpoint_connector_todo_scheduled_inoperative_get(uci, 2));
  EXPECT_TRUE(uci_chargingpoint_rt_common_todo_update_firmware_get(rt));
  EXPECT_STREQ(uci_chargingpoint_rt_common_ftp_location_get(rt), "ftp://example.org/fw-2.6.0.ipk");
  EXPECT_EQ(uci_chargingpoint_rt_common_ftp_retrieve_date_get(rt), 1709622489);
  EXPECT_EQ(uci_chargingpoint_rt_common_ftp_retries_get(rt), 3);
  EXPECT_EQ(uci_chargingpoint_rt_common_ftp_retry_interval_get(rt), 60);
  // The session ends: the waiting update takes this connector too and
  // starts; a file name of no known form is an image at the location.
  cp_fsm::enter_state(machine(0), cp_fsm::available);
  ASSERT_TRUE(wait_state(0, "update_firmware")) << state(0);
  EXPECT_TRUE(heard(R"("event":"7J2001000001.sysupgrade","data":{"version":"","file":"ftp://example.org/fw-2.6.0.ipk"})"))
      << peer.log();
  EXPECT_FALSE(uci_chargingpoint_rt_common_todo_update_firmware_get(rt));
  ASSERT_EQ(records("FirmwareStatusNotification").size(), 1u);
  EXPECT_NE(records("FirmwareStatusNotification")[0].find("\"status\": \"2\""), std::string::npos);  // Downloading
}

// Requests while an update runs: a plain one is answered and waits, pending,
// for the running one to end, which it then follows; a signed one, whose
// answer has a status, is Rejected.
TEST_F(UpdateFirmwareOnMachines, RequestsWhileAnUpdateRuns) {
  start_idle();
  request("UpdateFirmware", R"({"location":"ftp://example.org/first.img","retrieveDate":"2024-03-05T07:08:09Z"})");
  ASSERT_TRUE(wait_state(0, "update_firmware") && wait_state(1, "update_firmware"));
  ASSERT_TRUE(heard(R"("event":"7J2001000001.sysupgrade","data":{"version":"","file":"ftp://example.org/first.img"})"))
      << peer.log();
  io.out.clear();
  request("UpdateFirmware", R"({"location":"ftp://example.org/next.img","retrieveDate":"2024-03-05T07:08:09Z"})");
  request("SignedUpdateFirmware", R"({"requestId":7,"firmware":{"location":"ftp://example.org/signed.img",)"
                                  R"("retrieveDateTime":"2024-03-05T07:08:09Z","signingCertificate":"-",)"
                                  R"("signature":"-"}})");
  ASSERT_EQ(io.out.size(), 2u);
  EXPECT_EQ(io.out[0], R"([3,"m2",{}])");
  EXPECT_EQ(io.out[1], R"([3,"m3",{"status":"Rejected"}])");
  EXPECT_TRUE(uci_chargingpoint_rt_common_todo_update_firmware_get(rt));
  EXPECT_STREQ(uci_chargingpoint_rt_common_ftp_location_get(rt), "ftp://example.org/next.img");
  // The running update ends: the connectors are free and take up the next.
  cp_fsm::enter_state(machine(0), cp_fsm::available);
  cp_fsm::enter_state(machine(1), cp_fsm::available);
  EXPECT_TRUE(heard(R"("event":"7J2001000001.sysupgrade","data":{"version":"","file":"ftp://example.org/next.img"})"))
      << peer.log();
  EXPECT_TRUE(wait_state(0, "update_firmware") && wait_state(1, "update_firmware"));
  EXPECT_FALSE(uci_chargingpoint_rt_common_todo_update_firmware_get(rt));
}

// Requests that start no update: a payload outside the schema gets the
// CALLERROR of its failure; a retrieve date that does not parse is answered
// (the answer has no status) and reported failed at once.
TEST_F(UpdateFirmwareOnMachines, RequestsThatStartNoUpdate) {
  start_idle();
  const struct {
    const char *action, *payload, *answer;
  } cases[] = {
      // a CALLERROR code, or the payload of a CALLRESULT
      {"UpdateFirmware", R"({"location":"ftp://example.org/fw.ipk"})", "OccurenceConstraintViolation"},  // no date
      {"UpdateFirmware", R"({"location":"ftp://example.org/fw.ipk","retrieveDate":"yesterday"})", "{}"},
      {"SignedUpdateFirmware", R"({"requestId":1})", "OccurenceConstraintViolation"},
  };
  for (const auto &c : cases) {
    io.out.clear();
    request(c.action, c.payload);
    ASSERT_EQ(io.out.size(), 1u) << c.payload;
    const std::string id = "\"m" + std::to_string(n) + "\"";
    if (c.answer[0] == '{')
      EXPECT_EQ(io.out.back(), "[3," + id + "," + c.answer + "]");
    else
      EXPECT_EQ(io.out.back().rfind("[4," + id + ",\"" + c.answer + "\"", 0), 0u) << io.out.back();
  }
  pump(100);
  EXPECT_EQ(state(0), "ready");
  EXPECT_EQ(state(1), "ready");
  EXPECT_FALSE(uci_chargingpoint_rt_common_todo_update_firmware_get(rt));
  // Nothing can come of it: DownloadFailed (1), once.
  const std::vector<std::string> spool = records("FirmwareStatusNotification");
  ASSERT_EQ(spool.size(), 1u);
  EXPECT_NE(spool[0].find("\"status\": \"1\""), std::string::npos) << spool[0];
}

}  // namespace
