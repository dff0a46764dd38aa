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
  EXPECT_TRUE(uci_chargingpoint_rt_common_unavailable_scheduled_get(rt));
  EXPECT_TRUE(uci_chargingpoint_rt_common_todo_update_firmware_get(rt));
  EXPECT_STREQ(uci_chargingpoint_rt_common_ftp_location_get(rt), "ftp://example.org/fw-2.6.0.ipk");
  EXPECT_EQ(uci_chargingpoint_rt_common_ftp_retrieve_date_get(rt), 1709622489);
  EXPECT_EQ(uci_chargingpoint_rt_common_ftp_retries_get(rt), 3);
  EXPECT_EQ(uci_chargingpoint_rt_common_ftp_retry_interval_get(rt), 60);
}

// Requests that cannot be carried out are answered with a CALLERROR and
// change nothing.
TEST_F(UpdateFirmwareOnMachines, RefusedRequestsChangeNothing) {
  start_idle();
  const struct {
    const char *action, *payload, *answer;
  } cases[] = {
      {"UpdateFirmware", R"({"location":"ftp://example.org/fw.ipk"})", "OccurenceConstraintViolation"},  // no date
      {"UpdateFirmware", R"({"location":"ftp://example.org/fw.ipk","retrieveDate":"yesterday"})", "InternalError"},
      {"SignedUpdateFirmware", R"({"requestId":1})", "OccurenceConstraintViolation"},
  };
  for (const auto &c : cases) {
    io.out.clear();
    request(c.action, c.payload);
    ASSERT_EQ(io.out.size(), 1u) << c.payload;
    EXPECT_EQ(io.out.back().rfind("[4,\"m" + std::to_string(n) + "\",\"" + c.answer + "\"", 0), 0u) << io.out.back();
  }
  pump(100);
  EXPECT_EQ(state(0), "ready");
  EXPECT_EQ(state(1), "ready");
  EXPECT_FALSE(uci_chargingpoint_rt_common_todo_update_firmware_get(rt));
}

}  // namespace
