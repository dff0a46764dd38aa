// Model classes, side postfix and connector names by host name and program
// name.
#include "serialnumber.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

// Decodes one code per DC line: left CHAdeMO and right CCS on 7A and 7B,
// left CHAdeMO and right CCS on 7G.
void parse_dc_codes() {
  set_host("7A1901000001");
  ASSERT_EQ(parse_zefra180_factorycode("180-ZMA180-H1C2-BYYY-4G-23-0000001-SW123"), 1);
  set_host("7B1901000001");
  ASSERT_EQ(parse_zefrast_factorycode("V01-S150-H2C2-CYYY-SC-------1-ST001"), 1);
#if SERIALNUMBER_SERIAL_GEN == SN_GEN_CURRENT
  set_host("7G1901000001");
  ASSERT_EQ(parse_zefra60_factorycode("G60-Z60AMM-H1C1-L0-3---YNY---------SW060"), 1);
#endif
}

TEST(Serialnumber, ConnectorNamesByHostAndProgramName) {
  parse_dc_codes();
  const char *kKeep = "kept";
  struct {
    const char *host, *program, *postfix, *logical, *physical, *ccs, *ev;
  } cases[] = {
#if SERIALNUMBER_SERIAL_GEN == SN_GEN_CURRENT
      {"7A1901000001", "talvendleft", "left", "chademoleft", "chademoleft", "chademoleft",
       "evleft,evright"},
      {"7A1901000001", "wattlindright", "right", "ccsright", "ccsright", "ccsright",
       "evleft,evright"},
      {"7A1901000001", "talvend", "left", "chademoleft", "chademoleft", "chademoleft",
       "evleft,evright"},  // neither side named: left, with a warning
      {"7B1901000001", "dcright", "right", "ccsright", "ccsright", "ccsright", "evleft,evright"},
      {"7B1901000001", "dcleft", "left", "chademoleft", "chademoleft", "chademoleft",
       "evleft,evright"},
      {"7G1901000001", "dcright", "right", "ccsright", "ccsright", "ccsright", "evleft,evright"},
      {"7G1901000001", "dcleft", "left", "chademoleft", "chademoleft", "chademoleft",
       "evleft,evright"},
#else
      {"7A1901000001", "voltarisright", "right", "ccsright", "ccsright", "ccsright",
       "evleft,evright"},
      {"7A1901000001", "v2gleft", "left", "chademoleft", "chademoleft", "chademoleft",
       "evleft,evright"},
      {"7A1901000001", "talvendright", "left", "chademoleft", "chademoleft", "chademoleft",
       "evleft,evright"},  // no known prefix: left, with a warning
      {"7A1901000001", "voltaris", "left", "chademoleft", "chademoleft", "chademoleft",
       "evleft,evright"},
      {"7B1901000001", "voltarisleft", "left", "chademoleft", "chademoleft", "chademoleft",
       "evleft,evright"},
      {"7G1901000001", "voltarisright", kKeep, kKeep, kKeep, kKeep, kKeep},
#endif
      {"7F1901000001", "talvendright", "", "chademoccs", "chademo,ccs", "ccs", "ev"},
      {"7E1901000001", "talvend", "", "chademoccs", "chademo,ccs", "ccs", "ev"},
      {"7D1901000001", "talvendleft", "", "ccs", "ccs", "ccs", "ev"},
      {"7C1901000001", "talvend", "", "ccs", "ccs", "ccs", "ev"},
      {"7K1901000001", "talvendleft", kKeep, kKeep, kKeep, kKeep, kKeep},
      {"7J1901000057", "pilotrixright", kKeep, kKeep, kKeep, kKeep, kKeep},
      {"7", "talvend", kKeep, kKeep, kKeep, kKeep, kKeep},
  };
  for (const auto &c : cases) {
    set_host(c.host);
    ProgramName program(c.program);
    std::string postfix = kKeep, logical = kKeep, physical = kKeep, ccs = kKeep, ev = kKeep;
    EXPECT_EQ(get_postfix_interface(postfix), 0);
    EXPECT_EQ(get_logical_connector_from_sn(logical), 0);
    EXPECT_EQ(get_physical_connectors_from_sn(physical), 0);
    EXPECT_EQ(get_physical_ccs_connector_from_sn(ccs), 0);
    EXPECT_EQ(get_ev_connector_names(ev), 0);
    std::string where = std::string(c.host) + " " + c.program;
    EXPECT_EQ(postfix, c.postfix) << where;
    EXPECT_EQ(logical, c.logical) << where;
    EXPECT_EQ(physical, c.physical) << where;
    EXPECT_EQ(ccs, c.ccs) << where;
    EXPECT_EQ(ev, c.ev) << where;
  }
}

TEST(Serialnumber, ModelClasses) {
  const bool current = SERIALNUMBER_SERIAL_GEN == SN_GEN_CURRENT;
  struct {
    const char *serial;
    bool factorycode, ac, fixed_dc;
    int one_physical;
  } cases[] = {
      {"7A1901000001", true, false, false, 1},  {"7B1901000001", true, false, false, 1},
      {"7G1901000001", current, false, false, current}, {"7F1901000001", false, false, true, 0},
      {"7E1901000001", false, false, true, 0},  {"7D1901000001", false, false, true, 1},
      {"7C1901000001", false, false, true, 1},  {"7J1901000057", false, true, false, 0},
      {"7H1901000001", false, true, false, 0},  {"7K1901000001", false, false, false, 0},
      {"7", false, false, false, 0},
  };
  for (const auto &c : cases) {
    set_host(c.serial);
    EXPECT_EQ(serialnumber_has_factorycode(c.serial), c.factorycode) << c.serial;
    EXPECT_EQ(hostname_has_factorycode(), c.factorycode) << c.serial;
    EXPECT_EQ(serialnumber_has_ac_factorycode(), c.ac) << c.serial;
    EXPECT_EQ(serialnumber_is_fixed_dc_model(), c.fixed_dc) << c.serial;
#if SERIALNUMBER_ONE_PHYSICAL
    EXPECT_EQ(serialnumber_one_physical_per_logical(), c.one_physical) << c.serial;
#endif
    std::string model = std::string(c.serial).substr(0, 2);
    EXPECT_EQ(serialnumber_is_zefra180(), model == "7A") << c.serial;
    EXPECT_EQ(serialnumber_is_zefrast(), model == "7B") << c.serial;
#if SERIALNUMBER_SERIAL_GEN == SN_GEN_CURRENT
    EXPECT_EQ(serialnumber_is_zefra60(), model == "7G") << c.serial;
#endif
  }
  for (auto [text, dc] : {std::pair{"ccsleft", true}, {"chademo", true}, {"7A1.chademoccs", true},
                          {"mennekes", false}, {"", false}, {"cc", false}}) {
    EXPECT_EQ(is_dc_connector_name(text), dc) << text;
  }
}

TEST(Serialnumber, LayoutWithoutFactoryCode) {
  // Before the maker package is read the kept factory code is empty.
  ProgramName program("talvend");
  set_host("7K1901000001");
  EXPECT_EQ(parse_factorycode_by_serialnumber(), 0);
  EXPECT_EQ(serialnumber_layout_text(),
            "layout 7K1901000001: model 7K without a connector layout");
  set_host("7A1901000001");
  EXPECT_EQ(parse_factorycode_by_serialnumber(), -2);
  set_host("7F1901000001");
  EXPECT_EQ(serialnumber_log_layout(), 0);
  EXPECT_EQ(serialnumber_layout_text(),
            "layout 7F1901000001: DC with fixed connectors, side \"\", logical chademoccs, "
            "physical chademo,ccs, ev ev");
}

}  // namespace
