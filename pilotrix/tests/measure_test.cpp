// Pilot, proximity and temperature measurement and the two PWMs: scaling
// tables at their boundaries, then the modules on the simulated hardware.
#include <filesystem>

#include "adc.h"
#include "pwm.h"
#include "testing.h"
#include "uci_pilotrix.h"

namespace {

// Checks how raw counts become volts, degrees, amperes and duties, first as plain functions, then
// through files under a temporary root. The fixture loads the configuration that the open and init
// calls go by, so a test changes an option before it opens the channel. Readings come from files
// the test writes itself; PWM writes are judged by the log of a running evsim process, so those
// tests wait for log entries.
TEST(PilotrixMeasure, ScalingAtTheBoundaries) {
  EXPECT_FLOAT_EQ(adc_scale_vmax(32), 0.49152f);
  EXPECT_FLOAT_EQ(adc_scale_vmax(33), 0.50688f);
  EXPECT_FLOAT_EQ(adc_scale_vmax(65540), adc_scale_vmax(4));  // low 16 bits only
  EXPECT_FLOAT_EQ(adc_scale_vmax(-1), adc_scale_vmax(65535));
  EXPECT_FLOAT_EQ(adc_scale_vmin_negative(781), -11.99616f);
  EXPECT_NEAR(adc_scale_proximity(958), 11.996, 0.001);
  EXPECT_NEAR(adc_scale_temperature(1884), 29.97, 0.005);
  EXPECT_NEAR(adc_scale_temperature(1883), 30.05, 0.005);
  EXPECT_TRUE(differs_by_more_than(5.0f, 5.31f, 0.3f));
  EXPECT_FALSE(differs_by_more_than(5.0f, 5.2f, 0.3f));
}

TEST(PilotrixPwm, AmperesAndPercent) {
  // Up to 51 A the percent is amps / 0.6 (32 gives 53.3333), above it amps / 2.5 + 64 (70 gives
  // 92). The two lines do not meet: 51.5 A gives 84.6 %, less than the 85 % of 51 A.
  struct A {
    float amps, pct;
  } to_pct[] = {{6, 10}, {16, 26.6667f}, {32, 53.3333f}, {70, 92}, {51, 85}, {51.5f, 84.6f}, {80, 96}};
  for (const auto &c : to_pct) EXPECT_NEAR(pwm_amps_to_percent(c.amps), c.pct, 0.001) << c.amps;
  EXPECT_EQ(pwm_amps_to_percent(51), 85.0f);  // exactly, at the break point
  // The way back has the same break: 85 * 0.6 = 51 A, but (86 - 64) * 2.5 = 55 A. A steady 100 %
  // offers no current, so it is 0 and not 90 A.
  struct P {
    float pct, amps;
  } to_amps[] = {{100, 0}, {85, 51}, {95, 77.5f}, {0, 0}, {10, 6}, {86, 55}};
  for (const auto &c : to_amps) EXPECT_NEAR(pwm_percent_to_amps(c.pct), c.amps, 0.001) << c.pct;
  EXPECT_EQ(pwm_duty_for(1000000, 100), 1000000u);
  EXPECT_EQ(pwm_duty_for(1000000, 0), 0u);
  EXPECT_EQ(pwm_duty_for(1000000, pwm_amps_to_percent(32)), 533333u);  // truncated
}

struct PilotrixOnTree : ::testing::Test {
  testkit::TempRoot root{"pilotrix"};
  void SetUp() override {
    std::filesystem::create_directories(root.path("etc/config"));
    ASSERT_EQ(uci_pilotrix_init("pilotrix"), 0);
  }
  void TearDown() override {
    adc_close_all();
    pwm_close_all();
    uci_pilotrix_free();
  }
  // The number is written as the raw count, unscaled: 32 reads back as 0.49152 V on the pilot
  // channel.
  void value(int dev, int ch, int mv) {
    root.write("sys/bus/iio/devices/iio:device" + std::to_string(dev) + "/in_voltage" + std::to_string(ch) + "_raw",
               std::to_string(mv));
  }
};

TEST_F(PilotrixOnTree, PilotReadsOneOrBothChannels) {
  value(1, 2, 32);
  value(1, 3, 781);
  value(1, 1, 1884);
  value(0, 2, 559);
  ASSERT_EQ(adc_pilot_open(), 0);
  ASSERT_TRUE(adc_pilot_is_open());
  EXPECT_FLOAT_EQ(adc_pilot_get_vpilot(), -11.99616f);  // 0.49 V: the negative level
  // The open channel reads its file again at each call, so 33 * 0.01536 = 0.50688 V shows without
  // a reopen, and is now returned itself instead of the negative level.
  value(1, 2, 33);
  EXPECT_FLOAT_EQ(adc_pilot_get_vpilot(), 0.50688f);
  EXPECT_FLOAT_EQ(adc_pilot_get_vmin(), 11.99616f);
  ASSERT_EQ(adc_proximity_open(), 0);
  EXPECT_NEAR(adc_proximity_get_vproximity(), 6.9998, 0.001);
  ASSERT_EQ(adc_internal1_open(), 0);
  EXPECT_NEAR(adc_internal1_get_temperature(), 29.97, 0.005);
}

// Device 255 is not configured: open returns 0 and the channel stays closed. Device 7 is
// configured but has no files: -1. A caller must therefore ask adc_pilot_is_open, as 0 alone does
// not promise a reading.
TEST_F(PilotrixOnTree, UnconfiguredAndMissingDevices) {
  struct Case {
    const char *type;
    int device;
    int result;
    bool open;
  } cases[] = {{"hwmon", 1, 0, false}, {"iio", 255, 0, false}, {"iio", 7, -1, false}, {"ads7828", 0, 0, true}};
  root.write("sys/class/hwmon/hwmon0/in2_input", "100");
  for (const auto &c : cases) {
    adc_close_all();
    uci_pilotrix_pilot_adc_device_type_set(c.type);
    uci_pilotrix_pilot_adc_device_set(static_cast<uint8_t>(c.device));
    EXPECT_EQ(adc_pilot_open(), c.result) << c.type << c.device;
    EXPECT_EQ(adc_pilot_is_open(), c.open) << c.type << c.device;
  }
  EXPECT_EQ(adc_internal1_open(), -1);  // no iio:device1 in this tree
}

struct PilotrixWithEvsim : PilotrixOnTree {
  testkit::Process evsim;
  std::string log;
  void SetUp() override {
    PilotrixOnTree::SetUp();
    log = root.path("evsim.log");
    testkit::Process::Options o;
    o.err = root.path("evsim.err");
    ASSERT_TRUE(evsim.start({EVSIM_PROGRAM, "--log", log}, o));
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::slurp(log).find("\"ready\"") != std::string::npos; }));
  }
  // The whole log is searched from its start, so an entry from earlier matches at once; wait for a
  // value not used before.
  bool seen(const std::string &needle) {
    return testkit::wait_until([&] { return testkit::slurp(log).find(needle) != std::string::npos; }, testkit::kWaitMs);
  }
};

TEST_F(PilotrixWithEvsim, PilotAndCoilDriveTheirChannels) {
  uci_pilotrix_ac_pwm_device_set(1);  // the coil on its own channel
  ASSERT_EQ(pwm_pilot_init(1000000, 1000000), 0);
  ASSERT_EQ(pwm_acrelay_init(50000, 25000), 0);
  EXPECT_TRUE(pwm_acrelay_is_open());
  // The simulator reads a file when told it changed: a value overwritten at
  // once may never be seen, so each is awaited before the next write.
  ASSERT_TRUE(seen(R"("chip":0,"channel":1,"file":"duty_cycle","value":25000)"));
  pwm_pilot_set_current(32);
  ASSERT_TRUE(seen(R"("chip":0,"channel":0,"file":"duty_cycle","value":533333)"));
  EXPECT_NEAR(pwm_pilot_offered_current(), 32, 0.01);
  pwm_acrelay_set(50000, 50000);
  ASSERT_TRUE(seen(R"("chip":0,"channel":1,"file":"duty_cycle","value":50000)"));
  std::string l = testkit::slurp(log);
  // Period, then a duty, then enable. Two quick writes of one file may reach
  // the simulator as one, so the first duty is looked for by its file only.
  size_t period = l.find(R"("chip":0,"channel":0,"file":"period","value":1000000)");
  size_t duty = l.find(R"("chip":0,"channel":0,"file":"duty_cycle")");
  size_t enable = l.find(R"("chip":0,"channel":0,"file":"enable","value":1)");
  ASSERT_NE(period, std::string::npos) << l;
  // A missing enable would be npos, the largest size_t, and duty < enable would hold by accident.
  // A missing duty needs no such check, as npos < enable fails.
  ASSERT_NE(enable, std::string::npos) << l;
  EXPECT_LT(period, duty);
  EXPECT_LT(duty, enable);
}

TEST_F(PilotrixWithEvsim, CoilOnThePilotChannelIsNotDriven) {
  ASSERT_EQ(pwm_pilot_init(1000000, 1000000), 0);  // defaults: both on pwmchip0/pwm0
  // Sharing the pilot's channel is no error to the caller: init returns 0, the coil stays closed
  // and the later set call reaches no output.
  EXPECT_EQ(pwm_acrelay_init(50000, 25000), 0);
  EXPECT_FALSE(pwm_acrelay_is_open());
  pwm_acrelay_set(50000, 50000);
  pwm_pilot_set_duty_percent(100);
  ASSERT_TRUE(seen(R"("file":"enable","value":1)"));
  // The pilot's 1000000 does not contain 50000, so a hit could only be the coil's period or duty.
  EXPECT_EQ(testkit::slurp(log).find("50000"), std::string::npos);
  uci_pilotrix_ac_pwm_chip_set(255);
  EXPECT_EQ(pwm_acrelay_init(50000, 25000), 0);
  EXPECT_FALSE(pwm_acrelay_is_open());
}

}  // namespace
