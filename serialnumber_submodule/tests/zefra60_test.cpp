// zefra60 factory codes: code -> decoded record and result.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_util.h"
#include "zefra60_factorycode.h"

namespace {

using R = zefra60_factorycode_record;
constexpr uint16_t U = 99;

//                      1234567890123456789012345678901234567890
const std::string kCode = "G60-Z60AMM-H1C1-L0-3---YNY---------SW060";

#if SERIALNUMBER_ZEFRA60_GEN == SN_GEN_OLDER
constexpr uint16_t kVisa3 = U;
#else
constexpr uint16_t kVisa3 = 6;
#endif

const R kRecord{.codeVersion = "G60", .model = 0, .power = 60000, .protectionsDCside = 2,
                .DCMeterCertification = 1, .ACsocket = 1, .leftConnection = 1,
                .rightConnection = 3, .DCholders = 4, .cableLength = 0, .visa = kVisa3,
                .option24 = 1, .option25 = 0, .option26 = 1, .configurationSW = "SW060"};

TEST(Zefra60, CodesDecode) {
  set_host("7G1901000001");
  R c1_none = kRecord;
  c1_none.leftConnection = 3;
  c1_none.rightConnection = 0;
  std::string c1_none_code = kCode;
  c1_none_code.replace(11, 4, "C1N-");
  R short_code = kRecord;
  short_code.configurationSW = "SW06";
  const R empty{.model = U, .protectionsDCside = U, .DCMeterCertification = U, .ACsocket = U,
                .leftConnection = U, .rightConnection = U, .DCholders = U, .cableLength = U,
                .visa = U};
  struct {
    const char *what;
    std::string code;
    int result;
    std::optional<R> record;
  } cases[] = {
      {"example", kCode, 1, kRecord},
      {"left C1, no right", c1_none_code, 1, c1_none},
      {"41 characters decode and fail", kCode + "X", -2, kRecord},
      {"39 characters", kCode.substr(0, 39), -2, short_code},
      {"empty", "", -2, empty},
      {"bare V", "V", -2, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse_zefra60_factorycode(c.code), c.result) << c.what;
    if (c.record) {
      EXPECT_EQ(zefra60_record(), *c.record) << c.what;
    }
  }
}

TEST(Zefra60, PaymentTerminalTable) {
  set_host("7G1901000001");
#if SERIALNUMBER_ZEFRA60_GEN == SN_GEN_OLDER
  const std::pair<char, uint16_t> table[] = {{'N', 0}, {'1', 6}, {'2', 7}, {'3', U}, {'R', U}};
#else
  const std::pair<char, uint16_t> table[] = {
      {'N', 0}, {'1', 2}, {'2', 9}, {'3', 6}, {'4', 8}, {'5', 5}, {'R', 5}, {'6', 4},
      {'9', 4}, {'7', 7}, {'A', 7}, {'8', 3}, {'B', 3}, {'Y', U}};
#endif
  for (auto [c, visa] : table) {
    std::string code = kCode;
    code[19] = c;
    ASSERT_EQ(parse_zefra60_factorycode(code), 1);
    EXPECT_EQ(zefra60_record().visa, visa) << c;
  }
}

TEST(Zefra60, OtherModelLeavesTheRecord) {
  set_host("7G1901000001");
  ASSERT_EQ(parse_zefra60_factorycode(kCode), 1);
  set_host("7A1901000001");
  EXPECT_EQ(parse_zefra60_factorycode(""), -1);
  EXPECT_EQ(zefra60_record(), kRecord);
}

TEST(Zefra60, Accessors) {
  set_host("7G1901000001");
  ASSERT_EQ(parse_zefra60_factorycode(kCode), 1);  // left H1, right C1, AC socket
  EXPECT_EQ(zefra60_num_modules(), 2);
  EXPECT_EQ(zefra60_num_modules_left(), 1);
  EXPECT_EQ(zefra60_num_modules_right(), 1);
  EXPECT_EQ(zefra60_num_module_groups(), 2);
  EXPECT_EQ(zefra60_dc_connections(), 2);
  EXPECT_EQ(zefra60_power_per_module(), 30000);
  EXPECT_TRUE(zefra60_has_ac_socket());
  EXPECT_TRUE(zefra60_left_is_chademo());
  EXPECT_FALSE(zefra60_right_is_chademo());
  EXPECT_TRUE(zefra60_any_chademo());
  EXPECT_EQ(zefra60_left_max_current(), 125);
  EXPECT_EQ(zefra60_right_max_current(), 150);
  EXPECT_STREQ(zefra60_connector_type("left"), "chademo");
  EXPECT_STREQ(zefra60_connector_type("right"), "ccs");
  EXPECT_STREQ(zefra60_connector_side_name("left"), "chademoleft");
  EXPECT_STREQ(zefra60_connector_side_name("other"), "ccsright");
  EXPECT_EQ(zefra60_num_powermeters(), 3);
  EXPECT_EQ(zefra60_advertising_screen(), 0);

  std::string c1_none = kCode;
  c1_none.replace(11, 4, "C1N-");
  ASSERT_EQ(parse_zefra60_factorycode(c1_none), 1);
  EXPECT_EQ(zefra60_dc_connections(), 1);
  EXPECT_FALSE(zefra60_left_is_chademo());
  EXPECT_EQ(zefra60_left_max_current(), 150);
  EXPECT_EQ(zefra60_right_max_current(), -1);
  EXPECT_STREQ(zefra60_connector_side_name("left"), "ccsleft");
}

}  // namespace
