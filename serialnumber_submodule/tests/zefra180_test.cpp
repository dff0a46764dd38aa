// zefra180 factory codes: code -> decoded record and result, per parser
// generation of the build under test.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_util.h"
#include "zefra180_factorycode.h"

namespace {

using R = zefra180_factorycode_record;
constexpr uint16_t U = 99;  // outside the field's table

//                      1234567890123456789012345678901234567890
const std::string kV0 = "180-ZMA180-H1C2-BYYY-4G-23-0000001-SW123";
const std::string kV1 = "V01-ZNM150-C2C1-1NDS-TS-10-YE2--G3-CFG01";
// The AC charge controller's version 1: from visa on one position earlier.
const std::string kV1Short = "V01-ZNM150-C2C1-1NS-TS-10-YE2--G3-CFG01";
// The older parsers' layout (no version prefix).
const std::string kOld = "180-ZMA180-H2C1-BYYP-3G-23-0000001-SW123";

struct Case {
  const char *what;
  std::string code;
  int result;
  std::optional<R> record;  // unset: not compared
};

void run(const std::vector<Case> &cases) {
  set_host("7A1901000001");
  for (const auto &c : cases) {
    EXPECT_EQ(parse_zefra180_factorycode(c.code), c.result) << c.what;
    if (c.record) {
      EXPECT_EQ(zefra180_record(), *c.record) << c.what;
    }
  }
}

#if SERIALNUMBER_ZEFRA180_GEN == SN_GEN_CURRENT || SERIALNUMBER_ZEFRA180_GEN == SN_GEN_PILOTRIX

const R kV0Record{.codeVersion = 0, .model = 0, .ACsocket = 1, .protectionsDCside = 2,
                  .power = 180000, .leftConnection = 1, .rightConnection = 8, .DCholders = 1,
                  .advertisingScreen21 = 1, .retractableCables = 1, .visa = 2,
                  .comunication = 1, .numModulesLeft = 2, .numModulesRight = 3,
                  .kitEnvolvente = 1, .configurationSW = "SW123"};

R with_sw(R r, const char *sw) {
  r.configurationSW = sw;
  return r;
}

R v1_record(uint16_t cable) {
  return R{.codeVersion = 1, .model = 0, .ACsocket = 0, .protectionsDCside = 0,
           .power = 150000, .leftConnection = 8, .rightConnection = 4, .DCholders = 0,
           .advertisingScreen21 = 0, .retractableCables = 1, .cableLength = cable, .visa = 6,
           .comunication = 11, .numModulesLeft = 1, .numModulesRight = 0,
           .parkingDetector = 1, .dcMeter = 3, .emergencyButton = 2, .vynils = 4,
           .kitEnvolvente = 3, .configurationSW = "CFG01"};
}

const R kEmptyV0{.model = U, .ACsocket = U, .protectionsDCside = U, .leftConnection = U,
                 .rightConnection = U, .DCholders = U, .visa = U, .comunication = U,
                 .numModulesLeft = U, .numModulesRight = U, .kitEnvolvente = U};

TEST(Zefra180, CodesDecodeByLayoutVersion) {
  R unknown = kEmptyV0;
  unknown.power = 0;
  unknown.configurationSW = "?????";
  R v02 = kV0Record;
  v02.codeVersion = 2;
  R c1_none = kV0Record;
  c1_none.leftConnection = 5;
  c1_none.rightConnection = 0;
  std::string c1_none_code = kV0;
  c1_none_code.replace(11, 4, "C1N-");
#if SERIALNUMBER_ZEFRA180_GEN == SN_GEN_PILOTRIX
  const int v1 = -2, v1_short = 1;
  const R v1_record_ok = v1_record(U);  // cable length shares position 19 with visa
#else
  const int v1 = 1, v1_short = -2;
  const R v1_record_ok = v1_record(1);
#endif
  run({
      {"version 0", kV0, 1, kV0Record},
      {"version 0, left C1, no right", c1_none_code, 1, c1_none},
      {"version 1, 40 characters", kV1, v1, v1 == 1 ? std::optional<R>(v1_record_ok) : std::nullopt},
      {"version 1, 39 characters", kV1Short, v1_short,
       v1_short == 1 ? std::optional<R>(v1_record_ok) : std::nullopt},
      {"version 0, 39 characters", kV0.substr(0, 39), -2, with_sw(kV0Record, "SW12")},
      {"version 0, 41 characters", kV0 + "X", -2, kV0Record},
      {"unknown version leaves the fields", "V02" + kV0.substr(3), 0, v02},
      {"version digits not digits", "V0x" + kV0.substr(3), 0, std::nullopt},
      {"empty", "", -2, kEmptyV0},
      {"bare V", "V", -2, std::nullopt},
      {"V and one digit", "V0", -2, std::nullopt},
      {"version prefix only", "V01", -2, std::nullopt},
      {"characters outside every table", std::string(40, '?'), 1, unknown},
  });
  EXPECT_EQ(zefra180_code_version(), 0);
}

TEST(Zefra180, Version1CodeVersionAndUnknownH2) {
  set_host("7A1901000001");
  ASSERT_EQ(parse_zefra180_factorycode("V02" + kV0.substr(3)), 0);
  EXPECT_EQ(zefra180_code_version(), 2);
  // "H2" is not in the version-0 table: present, but neither CHAdeMO nor rated.
  std::string h2 = kV0;
  h2.replace(11, 2, "H2");
  ASSERT_EQ(parse_zefra180_factorycode(h2), 1);
  EXPECT_EQ(zefra180_record().leftConnection, U);
  EXPECT_TRUE(zefra180_has_left_connection());
  EXPECT_FALSE(zefra180_left_is_chademo());
  EXPECT_EQ(zefra180_left_max_current(), -1);
}

#else  // older and oldest

TEST(Zefra180, CodesDecodeByOlderLayout) {
#if SERIALNUMBER_ZEFRA180_GEN == SN_GEN_OLDEST
  const uint16_t prot = 1, right_c1 = 3, visa_p = 0;
#else
  const uint16_t prot = 2, right_c1 = 4, visa_p = 2;
#endif
  const R old{.model = 0, .ACsocket = 1, .protectionsDCside = prot, .power = 180000,
              .leftConnection = 2, .rightConnection = right_c1, .DCholders = 1,
              .advertisingScreen21 = 1, .retractableCables = 1, .visa = visa_p,
              .comunication = 2, .numModulesLeft = 2, .numModulesRight = 3,
              .configurationSW = "SW123"};
  R left_c1 = old;
  left_c1.leftConnection = prot == 1 ? 3 : 5;
  std::string left_c1_code = kOld;
  left_c1_code.replace(11, 2, "C1");
  R visa_y = old;
  visa_y.visa = 1;
  std::string visa_y_code = kOld;
  visa_y_code[19] = 'Y';
  R short_code = old;
  short_code.configurationSW = "SW1";
  const R empty{.model = U, .ACsocket = U, .protectionsDCside = U, .leftConnection = U,
                .rightConnection = U, .DCholders = U,
                .visa = static_cast<uint16_t>(prot == 1 ? 0 : U), .comunication = U,
                .numModulesLeft = U, .numModulesRight = U};
  run({
      {"example", kOld, 1, old},
      {"left C1", left_c1_code, 1, left_c1},
      {"visa Y", visa_y_code, 1, visa_y},
      {"38 characters", kOld.substr(0, 38), -2, short_code},
      {"empty", "", -2, empty},
      {"bare V", "V", -2, std::nullopt},
  });
}

#endif

TEST(Zefra180, OtherModelLeavesTheRecord) {
  set_host("7A1901000001");
  ASSERT_EQ(parse_zefra180_factorycode(kV0), 1);
  R before = zefra180_record();
  set_host("7G1901000001");
  EXPECT_EQ(parse_zefra180_factorycode(std::string(40, '?')), -1);
  EXPECT_EQ(zefra180_record(), before);
}

TEST(Zefra180, Accessors) {
  set_host("7A1901000001");
  ASSERT_EQ(parse_zefra180_factorycode(kV0), 1);  // left H1, right C2, AC socket, 2+3 modules
  EXPECT_EQ(zefra180_num_modules(), 5);
  EXPECT_EQ(zefra180_num_modules_left(), 2);
  EXPECT_EQ(zefra180_num_modules_right(), 3);
  EXPECT_EQ(zefra180_num_module_groups(), 2);
  EXPECT_EQ(zefra180_dc_connections(), 2);
  EXPECT_EQ(zefra180_power_per_module(), 36000);
  EXPECT_TRUE(zefra180_has_ac_socket());
  EXPECT_EQ(zefra180_advertising_screen(), 1);
  EXPECT_TRUE(zefra180_left_is_chademo());
  EXPECT_FALSE(zefra180_right_is_chademo());
  EXPECT_TRUE(zefra180_any_chademo());
  EXPECT_EQ(zefra180_left_max_current(), 125);
  EXPECT_EQ(zefra180_right_max_current(), 250);
  EXPECT_STREQ(zefra180_connector_type("left"), "chademo");
  EXPECT_STREQ(zefra180_connector_type("right"), "ccs");
  EXPECT_STREQ(zefra180_connector_type(""), "ccs");
  EXPECT_STREQ(zefra180_connector_side_name("left"), "chademoleft");
  EXPECT_STREQ(zefra180_connector_side_name("right"), "ccsright");
  EXPECT_EQ(zefra180_num_powermeters(), 3);
}

TEST(Zefra180, ModuleCountsNeverDivideByZero) {
  set_host("7A1901000001");
  struct {
    const char *modules;
    int left, right, groups, per_module;
  } cases[] = {
      {"00", 0, 0, 0, 0},
      {"10", 1, 0, 1, 180000},
      {"?0", U, 0, 1, 180000 / U},  // not a digit: unknown, not a negative count
      {"/ ", U, U, 2, 180000 / (2 * U)},
  };
  for (const auto &c : cases) {
    std::string code = kV0;
    code.replace(24, 2, c.modules);
    parse_zefra180_factorycode(code);
    EXPECT_EQ(zefra180_num_modules_left(), c.left) << c.modules;
    EXPECT_EQ(zefra180_num_modules_right(), c.right) << c.modules;
    EXPECT_EQ(zefra180_num_module_groups(), c.groups) << c.modules;
    EXPECT_EQ(zefra180_power_per_module(), c.per_module) << c.modules;
  }
}

}  // namespace
