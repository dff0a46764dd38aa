// chargePointModel and phase-rotation texts, and the weekly schedule file.
#include "model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_root.h"
#include "weekly_scheduler.h"

namespace {

using ModelStrings = TempRoot;

TEST_F(ModelStrings, ModelAndRotationByModelCode) {
  struct {
    const char *serial;
    const char *factory_code;
    int client;
    const char *model, *rotation;
  } cases[] = {
      {"7W0100000001", "", 0, "M1M32A", "0.NotApplicable"},
      {"7K0300000001", "", 0, "M1T32AM3T32A", "0.RST,1.RST"},
      {"7K0200000001", "", 0, "M1T16AM3T16A", "0.RST,1.RST"},
      {"7N0000000001", "", 0, "M3M16A", "0.NotApplicable"},
      {"7Y0300000001", "", 0, "M3T32AM3T32A", "0.RST"},
      {"7V0800000001", "", 0, "M1", "0.RST"},
      {"7U0A00000001", "", 0, "M1", "0.RST"},
      {"7W0900000001", "", 0, "M1", "0.NotApplicable"},
      // Outlet types without a rotation text write none (discovery stores
      // the default).
      {"7W2000000001", "", 0, "M1", ""},
      {"7K0400000001", "", 0, "M1M3", ""},
      {"7J2000000001", "V01-ZA1-XYC1C1-", 0, "M3M32A-M3M32A", ""},
      {"7F0000000001", "", 0, "M3T63A-M4T50KM4T50K", "0.RST,1.NotApplicable"},
      {"7F0000000001", "", 8, "S8T63AS0C125S9C125", "0.RST,1.NotApplicable"},
      {"7E0000000001", "", 0, "M4CCS50KM4CHA50K", "0.NotApplicable"},
      {"7E0000000001", "", 8, "S0C125S9C125", "0.NotApplicable"},
      {"7D0000000001", "", 8, "S0C125", "0.NotApplicable"},
      {"7C0000000001", "", 0, "M3T63A-M4CCS50K", "0.RST,1.NotApplicable"},
      // zefrast: power at 6-8, sides at 10-11 and 12-13.
      {"7B0000000001", "V01-Z150-C1H2-S0S6-YY", 0, "M4CCS150KM4CHA150K", "0.NotApplicable"},
      {"7B0000000001", "V01-Z200-C1C1-S0S6-YY", 8, "M0C250M0C300", "0.NotApplicable"},
      {"7B0000000001", "V01-Z200-H1C2-S0S6-YY", 8, "M9C125M0C250", "0.NotApplicable"},
      {"7B0000000001", "V01-Z150-NNC2-S0S6-YY", 0, "M4CCS150K", "0.NotApplicable"},
      {"7B0000000001", "V01-Z150-XXC2-S0S6-YY", 8, "M0C500", "0.NotApplicable"},
      // AC units: position 7, sides at 11-12 and 13-14.
      {"7J0300000001", "V01-ZA1-XYN4S5-", 0, "M1M10A-M1M10AM3M32A", "0.RST,1.RST"},
      {"7H0300000001", "V01-ZA2-XYN3N5-", 0, "M3M16A-M1M10AM3T32A", "0.RST,1.RST"},
      {"7J0300000001", "V01-ZA2-XYC1N7-", 0, "M3T32A-M1M10A", "0.RST,1.RST"},
      {"7J0300000001", "V01-ZA1-XYC1C1-", 0, "M3M32A-M3M32A", "0.RST,1.RST"},
      // zefra180 (older layout): AC at 6, sides at 12-13 and 14-15.
      {"7A0000000001", "180-ZMA180-H2C1-BYYP-3G-23-0000001-SW123", 0, "M4T180K(x2)-M3T32A", ""},
      {"7A0000000001", "180-ZNA180-H1N--BYYP-3G-23-0000001-SW123", 8, "S9C125", ""},
      {"7A0000000001", "180-ZMA180-H2C1-BYYP-3G-23-0000001-SW123", 8, "S9C200S0C250S3T32A", ""},
      {"7A0000000001", "180-ZNA180-N-N--BYYP-3G-23-0000001-SW123", 0, "", ""},
      {"7G0000000001", "", 0, "", ""},
  };
  for (const auto &c : cases) {
    unit(c.serial, c.factory_code);
    std::string model = "stale", rotation = "stale";
    EXPECT_EQ(build_charge_point_model(c.serial, model, c.client), 0) << c.serial;
    EXPECT_EQ(model, c.model) << c.serial << " " << c.factory_code << " client " << c.client;
    EXPECT_EQ(build_connector_phase_rotation(c.serial, rotation), 0) << c.serial;
    EXPECT_EQ(rotation, c.rotation) << c.serial;
  }
}

TEST_F(ModelStrings, SerialOutsideTheFamilyIsLeftUnwritten) {
  for (const char *serial : {"8W0100000001", "W70100000001", "7", "7W", "7WZZ", ""}) {
    std::string model = "kept", rotation = "kept";
    EXPECT_EQ(build_charge_point_model(serial, model, 0), -1) << serial;
    EXPECT_EQ(build_connector_phase_rotation(serial, rotation), -1) << serial;
    EXPECT_EQ(model, "kept");
    EXPECT_EQ(rotation, "kept");
  }
  std::string out = "kept";
  EXPECT_EQ(build_charge_point_model(nullptr, out, 0), -1);
}

using WeeklyScheduler = TempRoot;

TEST_F(WeeklyScheduler, SaveAndLoad) {
  const char *serial = "7K0300000001";
  auto dir = cp_dir(serial);
  std::vector<long> got;
  EXPECT_EQ(weekly_scheduler_load_and_set(serial, &got), -1);  // no file

  ASSERT_EQ(weekly_scheduler_save(serial, {3600, 7200, -5, 10, 0, 0, 99, 100}), 0);
  ASSERT_EQ(weekly_scheduler_load_and_set(serial, &got), 0);
  EXPECT_EQ(got, (std::vector<long>{3600, 7200, -5, 10}));  // stops at the 0-0 pair

  std::vector<long> many;
  for (long i = 1; i <= 70; ++i) many.push_back(i);
  ASSERT_EQ(weekly_scheduler_save(serial, many), 0);
  ASSERT_EQ(weekly_scheduler_load_and_set(serial, &got), 0);
  EXPECT_EQ(got.size(), 64u);
  EXPECT_EQ(got.back(), 64);

  std::ofstream(dir / "weekly_scheduler.ini") << "not a number\n";
  EXPECT_EQ(weekly_scheduler_load_and_set(serial, &got), -1);
  EXPECT_EQ(weekly_scheduler_save("../7K03000000", {1, 2}), -1);
  EXPECT_EQ(weekly_scheduler_save("7K0300000002", {1, 2}), -1);  // no directory
}

}  // namespace
