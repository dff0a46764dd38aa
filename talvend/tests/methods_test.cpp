// The per-charging-point tables of get_configuration and set_configuration,
// with a charging point in the table (the daemon fills it at discovery).
#include <gtest/gtest.h>

#include <functional>

#include "bus.h"
#include "chargingpoint.h"
#include "log.h"
#include "loop.h"
#include "talvend_methods.h"
#include "testing.h"
#include "uci_chargingpoint.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

namespace {

class PointTables : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("STATION_HOSTNAME", "7J2001000001", 1);
    log_init(LOG_OUTPUT_STDERR, "talvend_test");
    log_set_level(LOG_LEVEL_INFO);
    root.write("etc/config/.keep", "");
    root.write("tmp/.uci/.keep", "");
    ASSERT_EQ(uci_talvend_init(), 0);
    ASSERT_EQ(uci_talvend_rt_init(), 0);
    uci_talvend_rt_internal_chargingpoints_set(1);
    cp_table_clear();
    ASSERT_EQ(cp_set_serial(0, "7J2001000001"), 0);
    point = uci_chargingpoint_init("7J2001000001o");
    ASSERT_NE(point, nullptr);
    cp_set_uci(0, point);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(broker.connect(ctx));
    ASSERT_EQ(ubus_talvend_add_object(ctx), 0);
  }
  void TearDown() override {
    cp_table_clear();
    uci_chargingpoint_free(point);
    uci_talvend_free();
    uci_talvend_rt_free();
  }
  // Calls the object with the tool while this process serves it; `each`
  // runs at every check of the loop while the tool runs.
  bus::Blob call(const std::string &method, const std::string &json, const std::function<void()> &each = {}) {
    testkit::Process p;
    std::string out = root.unique("call.");
    EXPECT_TRUE(broker.spawn_tool(p, {"call", "talvend", method, json}, out));
    EXPECT_TRUE(testkit::pump_until([&] {
      if (each) each();
      return !p.running();
    }));
    bus::Blob b;
    EXPECT_TRUE(bus::from_json(testkit::slurp(out), b)) << testkit::slurp(out);
    return b;
  }
  testkit::TempRoot root{"talvend_methods"};
  testkit::BusBroker broker{root};
  bus::Context ctx;
  uci_chargingpoint_ctx *point = nullptr;
};

TEST_F(PointTables, ShownAndChanged) {
  bus::Blob conf = call("get_configuration", "{}");
  auto t = conf.find("7J2001000001");
  ASSERT_TRUE(t);
  EXPECT_EQ(bus::to_json(t->blob()), R"({"chargeboxid":"NONE","non_rfid_uid":"7xxxxxxxxxxx"})");

  testing::internal::CaptureStderr();
  EXPECT_FALSE(talvend_restart_pending());
  // The restart (0.2 s, the end of this process) is cancelled at the loop's
  // next check, which comes before it however slowly the tool ends.
  bool restart = false;
  call("set_configuration",
       R"({"heartbeat_interval":120,"7J2001000001":{"chargeboxid":"KORV-7J2001000001","non_rfid_uid":"7J2001000001"}})",
       [&] {
         if (!talvend_restart_pending()) return;
         restart = true;
         talvend_restart_cancel();
       });
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(uci_chargingpoint_common_chargeBoxId_get(point), "KORV-7J2001000001");
  EXPECT_NE(testkit::slurp(root.path("etc/config/7J2001000001o")).find("option chargeBoxId 'KORV-7J2001000001'"),
            std::string::npos)
      << "committed";
  EXPECT_NE(log.find("chargeboxid KORV-7J2001000001"), std::string::npos);
  EXPECT_NE(log.find("new ocpp settings -> restart ocpp"), std::string::npos);
  EXPECT_TRUE(restart) << "a new chargeBoxId restarts";

  conf = call("get_configuration", "{}");
  EXPECT_EQ(bus::to_json(conf.find("7J2001000001")->blob()),
            R"({"chargeboxid":"KORV-7J2001000001","non_rfid_uid":"7J2001000001"})");
  EXPECT_EQ(conf.find("heartbeat_interval")->i32(), 120);
}

}  // namespace
