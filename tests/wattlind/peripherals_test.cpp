// Insulation monitors, start buttons and the fan input of the power-meter
// daemon, with simulated monitors on the line and a simulated input device.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "keys.h"
#include "loop.h"
#include "meter_line.h"
#include "ucix.h"

namespace {

class Peripherals : public ::testing::Test {
 protected:
  void TearDown() override {
    daemon.stop();
    for (const char *v : {"STATION_HOSTNAME", "STATION_LOG_OUTPUT", "STATION_TIME_SCALE"}) unsetenv(v);
  }

  ::testing::AssertionResult start(const char *host, const std::string &factory_code, const std::string &units) {
    auto r = start_no_wait(host, factory_code, units);
    if (!r) return r;
    if (!testkit::wait_until([&] { return log().find("entry_polling_powermeter") != std::string::npos; }, 60000))
      return ::testing::AssertionFailure() << "no polling";
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult start_no_wait(const char *host, const std::string &factory_code,
                                           const std::string &units) {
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
    return daemon.start({std::string(STATION_BUILD_DIR) + "/wattlind/wattlind"}, o);
  }

  std::string log() const { return testkit::slurp(root.path("wattlind.err")); }
  bool send(const std::string &event, const std::string &data = "{}") {
    return static_cast<bool>(peer.command(R"({"cmd":"send","event":")" + event + R"(","data":)" + data + "}"));
  }
  bool event(const std::string &name, const std::string &data, int count = 1) {
    return peer.wait_log("\"event\":\"" + name + "\",\"data\":" + data, count, testkit::kWaitMs);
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
  // A monitor that stops answering: three failed writes, each warned.
  ASSERT_TRUE(line.command(R"({"unit": 3, "silent": true})"));
  ASSERT_TRUE(send("start_chademo_button"));
  EXPECT_TRUE(testkit::wait_until(
      [&] { return testkit::count(log(), "bender: enable chademo/css error modbus_id 3") == 3; }))
      << log();
  usleep(500000);
  EXPECT_EQ(testkit::count(log(), "bender: enable chademo/css error modbus_id 3"), 3);
  EXPECT_TRUE(daemon.running());
}

// A monitor that does not answer: the get_groundfault answer names the
// other make.
TEST_F(Peripherals, SilentMonitorAnswersCirprotec) {
  ASSERT_TRUE(start("7E2001000001", "", R"({"1": {"kind": "carlo", "code": 72}})"));
  EXPECT_EQ(testkit::count(log(), "bender: enable chademo/css error modbus_id 3"), 3) << "three attempts at start";
  ASSERT_TRUE(send("7E2001000001.chademoccs.get_groundfault"));
  EXPECT_TRUE(event("7E2001000001.chademoccs.groundfault", R"({"hw":"cirprotec"})"));
}

// An ebm-papst fan still at its factory address: found by the fallback,
// given the station's address and settings, then its parameters.
TEST_F(Peripherals, FanFoundAtItsFactorySettings) {
  root.write("etc/config/wattlind", "config fan 'fan'\n\toption fan_type '0'\n");
  ASSERT_TRUE(start("7B2001000001", "-S250----H1NN-CNNN-4G-------0-ST002", R"({
    "1": {"kind": "ebm"}, "2": {"kind": "socomec"}, "3": {"kind": "bender"}})"));
  // (The fan holds unit 1 at first, so the Zefra ST's meter is absent here.)
  std::string w = line.log();
  for (const char *step : {R"("unit": 1, "addr": 53504, "values": [5])", R"("unit": 1, "addr": 53250, "values": [)",
                           R"("unit": 1, "addr": 53577, "values": [3])", R"("unit": 1, "addr": 53578, "values": [3])",
                           R"("unit": 1, "addr": 53248, "values": [2])", R"("moved": 1, "to": 5)",
                           R"("unit": 5, "addr": 53508, "values": [1])", R"("unit": 5, "addr": 53509, "values": [0])",
                           R"("unit": 5, "addr": 53510, "values": [2])", R"("unit": 5, "addr": 53529, "values": [2950])",
                           R"("unit": 5, "addr": 53248, "values": [2])"})
    EXPECT_NE(w.find(step), std::string::npos) << step << "\n" << w;
  EXPECT_TRUE(peer.wait_log(R"("event":"7B2001000001.warning","data":{"warnings":"37 - fan comm error","onoff":false})"));
  std::string cfg = testkit::slurp(root.path("etc/config/wattlind")) + testkit::slurp(root.path("tmp/.uci/wattlind"));
  EXPECT_EQ(cfg.find("fan_type='1'"), std::string::npos) << "the make that answered is kept";
  // The password: from a root-only file, never in the log.
  struct stat st {};
  ASSERT_EQ(stat(root.path("etc/wattlind/fan_password").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pw = testkit::slurp(root.path("etc/wattlind/fan_password"));
  pw.resize(12);
  EXPECT_EQ(log().find(pw), std::string::npos);
  EXPECT_EQ(log().find(std::to_string(std::stoul(pw.substr(0, 4), nullptr, 16))), std::string::npos);
}

// The fan table: the make that answers, the make configured and the unit it
// answers at, against the outcome, the fan's writes, the stored make and the
// warning. The daemon runs with the Modbus trace on (-v): the password is
// in neither the trace nor the log.
struct FanCase {
  const char *name;
  const char *kind;  // make answering
  int unit;          // where it answers
  int configured;    // fan_type before the start
  bool initialised;
  int stored;  // fan_type afterwards
  std::vector<std::string> writes;
};

void PrintTo(const FanCase &c, std::ostream *os) { *os << c.name; }

class FanTable : public Peripherals, public ::testing::WithParamInterface<FanCase> {};

TEST_P(FanTable, DetectConfigureInitialise) {
  const FanCase &c = GetParam();
  root.write("etc/config/wattlind", "config fan 'fan'\n\toption fan_type '" + std::to_string(c.configured) + "'\n");
  root.write("etc/config/korvanta", "config korvanta 'korvanta'\n\toption factory_code '-S250----H1NN-CNNN-4G-------0-ST002'\n");
  root.write("tmp/.config/.keep", "");
  setenv("STATION_HOSTNAME", "7B2001000001", 1);
  setenv("STATION_LOG_OUTPUT", "stderr", 1);
  setenv("STATION_TIME_SCALE", "4", 1);
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(peer.start(R"({"objects": [], "listen": ["7*"]})"));
  std::string units = "{\"" + std::to_string(c.unit) + "\": {\"kind\": \"" + c.kind + "\"}, \"3\": {\"kind\": \"bender\"}";
  if (c.unit != 1) units += R"(, "1": {"kind": "socomec"})";
  ASSERT_TRUE(line.start(units + "}"));
  testkit::Process::Options o;
  o.err = root.path("wattlind.err");
  o.out = root.path("wattlind.out");
  ASSERT_TRUE(daemon.start({std::string(STATION_BUILD_DIR) + "/wattlind/wattlind", "-v"}, o));

  const std::string off = R"("event":"7B2001000001.warning","data":{"warnings":"37 - fan comm error","onoff":false})";
  if (c.initialised) {
    ASSERT_TRUE(testkit::wait_until([&] { return log().find("Fan initialized correctly") != std::string::npos; }, 60000))
        << log();
    EXPECT_TRUE(peer.wait_log(off));
    EXPECT_EQ(testkit::count(peer.log(), R"("warnings":"37 - fan comm error","onoff":true)"), 0);
    EXPECT_TRUE(testkit::wait_until([&] { return log().find("entry_polling_powermeter") != std::string::npos; }));
  } else {
    ASSERT_TRUE(testkit::wait_until([&] { return log().find("Error initializing fan parameters") != std::string::npos; }, 60000))
        << log();
    EXPECT_TRUE(peer.wait_log(R"("warnings":"37 - fan comm error","onoff":true)"));
    EXPECT_NE(log().find("Default communication config not supported. FAN_COMM_OK"), std::string::npos);
    EXPECT_EQ(log().find("ERROR CHANGING TO DEFAULT MODBUS SETTINGS"), std::string::npos);
    EXPECT_EQ(log().find("entry_polling_powermeter"), std::string::npos);
  }
  std::string w = line.log();
  for (const std::string &step : c.writes) EXPECT_NE(w.find(step), std::string::npos) << step << "\n" << w;
  ucix_context *u = ucix_init_dirs(root.path("etc/config").c_str(), root.path("tmp/.uci").c_str(), "wattlind");
  ASSERT_NE(u, nullptr);
  int32_t stored = -1;
  EXPECT_EQ(ucix_get_option_int(u, "wattlind", "fan", "fan_type", &stored), 0);
  EXPECT_EQ(stored, c.stored);
  ucix_cleanup(u);

  daemon.stop();  // its standard output flushed
  std::string pw = testkit::slurp(root.path("etc/wattlind/fan_password"));
  if (pw.size() >= 12) {
    std::string traced;  // "[AB][CD]..." as the library writes frames
    for (size_t i = 0; i < 12; i += 2) traced += "[" + pw.substr(i, 2) + "]";
    EXPECT_EQ(testkit::slurp(root.path("wattlind.out")).find(traced), std::string::npos);
    EXPECT_EQ(log().find(pw.substr(0, 12)), std::string::npos);
  }
  EXPECT_NE(testkit::slurp(root.path("wattlind.out")).find("[03]"), std::string::npos) << "the trace is on";
}

INSTANTIATE_TEST_SUITE_P(
    Fans, FanTable,
    ::testing::Values(
        // Configured as the other make: the other make is tried, then this one.
        FanCase{"EbmConfiguredAsDelta", "ebm", 5, 1, true, 0,
                {R"("unit": 5, "addr": 53508, "values": [1])", R"("unit": 5, "addr": 53509, "values": [0])",
                 R"("unit": 5, "addr": 53510, "values": [2])", R"("unit": 5, "addr": 53529, "values": [)",
                 R"("unit": 5, "addr": 53248, "values": [2])"}},
        FanCase{"DeltaAtItsAddress", "delta", 5, 1, true, 1, {R"("unit": 5, "addr": 53504, "values": [0])"}},
        FanCase{"DeltaConfiguredAsEbm", "delta", 5, 0, true, 1, {R"("unit": 5, "addr": 53504, "values": [0])"}},
        // Found only at its fallback (slave 1): the make needs no
        // communication settings, so the line goes back to the station's
        // and the initialisation at the fan's address finds nothing.
        FanCase{"DeltaByFallback", "delta", 1, 1, false, 1, {}}),
    [](const ::testing::TestParamInfo<FanCase> &i) { return std::string(i.param.name); });

// No fan answers: both makes are tried, warning 37 goes out once, and the
// waits grow.
TEST_F(Peripherals, NoFanAnswers) {
  root.write("etc/config/wattlind", "config fan 'fan'\n\toption fan_type '1'\n");
  ASSERT_TRUE(start_no_wait("7B2001000001", "-S250----H1NN-CNNN-4G-------0-ST002", R"({"3": {"kind": "bender"}})"));
  EXPECT_TRUE(testkit::wait_until([&] { return log().find("sleep 2 before next try") != std::string::npos; }, 90000));
  EXPECT_NE(log().find("sleep 1 before next try"), std::string::npos);
  EXPECT_EQ(testkit::count(peer.log(), R"("warnings":"37 - fan comm error","onoff":true)"), 1);
  EXPECT_GE(testkit::count(log(), "fan type 1 - DELTA HPAM"), 2);
  EXPECT_GE(testkit::count(log(), "fan type 0 - EBM-PAPST"), 2);
  EXPECT_EQ(log().find("entry_polling_powermeter"), std::string::npos) << "no meter is read without the fan";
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
  auto pump = [&](const std::function<bool()> &cond) { return testkit::pump_until(cond, testkit::kWaitMs); };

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
