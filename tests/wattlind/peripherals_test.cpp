// Insulation monitors, start buttons and the fan input of the power-meter
// daemon, with simulated monitors on the line and a simulated input device.
#include <gtest/gtest.h>

#include <cstdlib>

#include "keys.h"
#include "loop.h"
#include "meter_line.h"

namespace {

class Peripherals : public ::testing::Test {
 protected:
  void TearDown() override {
    daemon.stop();
    for (const char *v : {"STATION_HOSTNAME", "STATION_LOG_OUTPUT", "STATION_TIME_SCALE"}) unsetenv(v);
  }

  ::testing::AssertionResult start(const char *host, const std::string &factory_code, const std::string &units) {
    root.write("etc/config/korvanta", "config korvanta 'korvanta'\n\toption factory_code '" + factory_code + "'\n");
    root.write("tmp/.config/.keep", "");
    setenv("STATION_HOSTNAME", host, 1);
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    setenv("STATION_TIME_SCALE", "4", 1);
    auto r = broker.start();
    if (!r) return r;
    r = peer.start(R"({"objects": [], "listen": ["7*"]})");
    if (!r) return r;
    r = line.start(units);
    if (!r) return r;
    testkit::Process::Options o;
    o.err = root.path("wattlind.err");
    r = daemon.start({std::string(STATION_BUILD_DIR) + "/wattlind/wattlind"}, o);
    if (!r) return r;
    if (!testkit::wait_until([&] { return log().find("entry_polling_powermeter") != std::string::npos; }, 30000))
      return ::testing::AssertionFailure() << "no polling";
    return ::testing::AssertionSuccess();
  }

  std::string log() const { return testkit::slurp(root.path("wattlind.err")); }
  bool send(const std::string &event, const std::string &data = "{}") {
    return static_cast<bool>(peer.command(R"({"cmd":"send","event":")" + event + R"(","data":)" + data + "}"));
  }
  bool event(const std::string &name, const std::string &data, int count = 1) {
    return peer.wait_log("\"event\":\"" + name + "\",\"data\":" + data, count, 15000);
  }

  testkit::TempRoot root{"wattlind-peripherals"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  MeterLine line{root};
  testkit::Process daemon;
};

TEST_F(Peripherals, InsulationMonitorOfAZefraSt) {
  ASSERT_TRUE(start("7B2001000001", "-S250----H1NN-CNNN-4G-------0-ST002", R"({
    "1": {"kind": "socomec"},
    "3": {"kind": "bender", "resistance": -1250.7, "description": 76}})"));
  const std::string pc = "7B2001000001.chademoleft";
  ASSERT_TRUE(send(pc + ".get_groundfault"));
  EXPECT_TRUE(event(pc + ".groundfault", R"({"hw":"bender"})"));
  ASSERT_TRUE(send(pc + ".get_insulation_r"));
  EXPECT_TRUE(event(pc + ".insulation_resistance", R"({"resistance":1250})"));
  EXPECT_NE(log().find("Incorrect channel description 76 != 71"), std::string::npos) << "warned, value kept";
  ASSERT_TRUE(send(pc + ".get_groundfault_voltage"));
  EXPECT_TRUE(event(pc + ".groundfault_voltage", R"({"voltage":400})"));
  ASSERT_TRUE(send(pc + ".groundfault_selftest"));
  EXPECT_TRUE(line.wait_log(R"("unit": 3, "addr": 8005, "values": [21573])"));
  // The start buttons act only on the Zefra50 models.
  ASSERT_TRUE(send("start_chademo_button"));
  usleep(300000);
  EXPECT_EQ(testkit::count(line.log(), R"("addr": 3023)"), 0);
}

TEST_F(Peripherals, ButtonsSwitchTheMonitorOfAZefra50) {
  ASSERT_TRUE(start("7D2001000001", "", R"({"1": {"kind": "carlo", "code": 72}, "3": {"kind": "bender"}})"));
  EXPECT_TRUE(line.wait_log(R"("unit": 3, "addr": 3023, "values": [0])")) << "CCS-only model at start";
  ASSERT_TRUE(send("start_chademo_button"));
  EXPECT_TRUE(line.wait_log(R"("unit": 3, "addr": 3023, "values": [1])"));
  ASSERT_TRUE(send("7D2001000001.ccs.start_v2g_button"));
  EXPECT_TRUE(line.wait_log(R"("unit": 3, "addr": 3023, "values": [0])", 2));
}

// A monitor that does not answer: the get_groundfault answer names the
// other make.
TEST_F(Peripherals, SilentMonitorAnswersCirprotec) {
  ASSERT_TRUE(start("7E2001000001", "", R"({"1": {"kind": "carlo", "code": 72}})"));
  EXPECT_EQ(testkit::count(log(), "bender: enable chademo/css error modbus_id 3"), 3) << "three attempts at start";
  ASSERT_TRUE(send("7E2001000001.chademoccs.get_groundfault"));
  EXPECT_TRUE(event("7E2001000001.chademoccs.groundfault", R"({"hw":"cirprotec"})"));
}

TEST_F(Peripherals, FanInputRaisesAndClearsWarning37) {
  loop::init();
  evsim::KeyDevice keys;
  root.write("dev/input/.keep", "");
  root.write("sys/class/input/.keep", "");
  ASSERT_EQ(evsim::keydev_start(keys, 2, "gpio_keys", {}), 0);
  ASSERT_TRUE(start("7G2001000001", "G60-Z60AMM-C1NN-L0-3---YNY---------SW060",
                    R"({"1": {"kind": "circutor"}, "3": {"kind": "carlo", "code": 330}})"));
  EXPECT_NE(log().find("Found: gpio_keys"), std::string::npos);
  const std::string on = R"({"warnings":"37 - fan comm error","onoff":true})";
  const std::string off = R"({"warnings":"37 - fan comm error","onoff":false})";
  auto seen = [&](const std::string &name, const std::string &data) {
    return testkit::count(peer.log(), "\"event\":\"" + name + "\",\"data\":" + data);
  };
  auto pump = [&](const std::function<bool()> &cond) { return testkit::pump_until(cond, 10000); };

  keydev_set(keys, 4, 1);
  EXPECT_TRUE(pump([&] { return seen("7G2001000001.ccsleft.warning", on) == 1 && seen("7G2001000001.mennekes.warning", on) == 1; }));
  keydev_set(keys, 4, 2);  // a repeat while the fault is flagged
  keydev_set(keys, 7, 1);  // another key
  testkit::pump_until([] { return false; }, 800);
  EXPECT_EQ(seen("7G2001000001.ccsleft.warning", on), 1);
  keydev_set(keys, 4, 0);
  EXPECT_TRUE(pump([&] { return seen("7G2001000001.ccsleft.warning", off) == 1; }));
  evsim::keydev_stop(keys);
  loop::done();
}

}  // namespace
