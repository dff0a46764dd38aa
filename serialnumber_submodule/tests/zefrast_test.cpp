// zefrast factory codes: code -> decoded record and result.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_util.h"
#include "zefrast_factorycode.h"

namespace {

using R = zefrast_factorycode_record;
constexpr uint16_t U = 99;

//                         12345678901234567890123456789012345
const std::string kPrefixed = "V01-S150-H2C2-CYYY-SC-------1-ST001";
const std::string kPlain = "-S250----H1NN-CNNN-4G-------0-ST002";

struct Case {
  const char *what;
  std::string code;
  int result;
  std::optional<R> record;
};

void run(const Case *begin, const Case *end) {
  set_host("7B1901000001");
  for (const Case *c = begin; c != end; ++c) {
    EXPECT_EQ(parse_zefrast_factorycode(c->code), c->result) << c->what;
    if (c->record) {
      EXPECT_EQ(zefrast_record(), *c->record) << c->what;
    }
  }
}

#if SERIALNUMBER_ZEFRAST_GEN == SN_GEN_CURRENT

TEST(Zefrast, CodesDecode) {
  const R prefixed{.codeVersion = 1, .model = 0, .power = 150, .leftConnection = 2,
                   .rightConnection = 6, .DCholders = 5, .advertisingScreen21 = 1,
                   .retractableCables = 1, .visa = 1, .comunication = 5, .kitEnvolvente = 1,
                   .configurationSW = "ST001"};
  // Without the prefix the model and power move to 2 and 3-5, the rest stays.
  const R plain{.codeVersion = 0, .model = 0, .power = 250, .leftConnection = 1,
                .rightConnection = 0, .DCholders = 5, .comunication = 1, .kitEnvolvente = 0,
                .configurationSW = "ST002"};
  R short_code = prefixed;
  short_code.configurationSW = "ST00";
  const R empty{.model = U, .leftConnection = U, .rightConnection = U, .DCholders = U,
                .comunication = U, .kitEnvolvente = U};
  R bare_v = empty;
  bare_v.codeVersion = U;
  const Case cases[] = {
      {"with version prefix", kPrefixed, 1, prefixed},
      {"without version prefix", kPlain, 1, plain},
      {"34 characters", kPrefixed.substr(0, 34), -2, short_code},
      {"36 characters", kPrefixed + "X", -2, prefixed},
      {"empty", "", -2, empty},
      {"bare V", "V", -2, bare_v},
  };
  run(std::begin(cases), std::end(cases));
}

TEST(Zefrast, PowerBlocks) {
  set_host("7B1901000001");
  struct {
    const char *power;
    int blocks;
    bool single;
  } cases[] = {{"150", 0, false}, {"200", 1, true}, {"399", 1, true}, {"400", 2, false}};
  for (const auto &c : cases) {
    std::string code = kPrefixed;
    code.replace(5, 3, c.power);
    code.replace(9, 4, "C1NN");  // one DC connection
    ASSERT_EQ(parse_zefrast_factorycode(code), 1);
    EXPECT_EQ(zefrast_power_blocks(), c.blocks) << c.power;
    EXPECT_EQ(zefrast_single_block_single_connection(), c.single) << c.power;
  }
  EXPECT_EQ(zefrast_power(), 400);
  EXPECT_EQ(zefrast_code_version(), 1);
}

#else

TEST(Zefrast, CodesDecodeByOlderLayout) {
  // Only the connections, the holders ("C" is not in the older table) and
  // the screen; no length check beyond the last of them.
  const R prefixed{.leftConnection = 2, .rightConnection = 6, .DCholders = U,
                   .advertisingScreen21 = 1};
  R holders_b = prefixed;
  holders_b.DCholders = 1;
  std::string holders_b_code = kPrefixed;
  holders_b_code[14] = 'B';
  const Case cases[] = {
      {"with version prefix", kPrefixed, 1, prefixed},
      {"holders B", holders_b_code, 1, holders_b},
      {"34 characters", kPrefixed.substr(0, 34), 1, prefixed},
      {"16 characters", kPrefixed.substr(0, 16), 1, prefixed},
      {"15 characters", kPrefixed.substr(0, 15), -2, std::nullopt},
      {"empty", "", -2, R{.leftConnection = U, .rightConnection = U, .DCholders = U}},
      {"bare V", "V", -2, std::nullopt},
  };
  run(std::begin(cases), std::end(cases));
  EXPECT_EQ(zefrast_num_modules(), 0);
}

#endif

TEST(Zefrast, OtherModelLeavesTheRecord) {
  set_host("7B1901000001");
  ASSERT_EQ(parse_zefrast_factorycode(kPrefixed), 1);
  R before = zefrast_record();
  set_host("7A1901000001");
  EXPECT_EQ(parse_zefrast_factorycode(kPlain), -1);
  EXPECT_EQ(zefrast_record(), before);
}

TEST(Zefrast, Accessors) {
  set_host("7B1901000001");
  ASSERT_EQ(parse_zefrast_factorycode(kPrefixed), 1);  // left H2, right C2
  EXPECT_EQ(zefrast_dc_connections(), 2);
  EXPECT_TRUE(zefrast_left_is_chademo());
  EXPECT_TRUE(zefrast_any_chademo());
  EXPECT_FALSE(zefrast_has_ac_socket());
  EXPECT_EQ(zefrast_num_module_groups(), 0);
  EXPECT_EQ(zefrast_num_powermeters(), 2);
  EXPECT_EQ(zefrast_advertising_screen(), 1);
  EXPECT_STREQ(zefrast_connector_type("left"), "chademo");
  EXPECT_STREQ(zefrast_connector_side_name("right"), "ccsright");

  std::string h2 = kPrefixed;
  h2.replace(11, 2, "H2");
  ASSERT_EQ(parse_zefrast_factorycode(h2), 1);
  EXPECT_STREQ(zefrast_connector_side_name("right"), "chademoright");
  EXPECT_STREQ(zefrast_connector_type("x"), "chademo");
}

}  // namespace
