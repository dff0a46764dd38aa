// The registry model: event-name resolution and the order of the walks.
#include <gtest/gtest.h>

#include "model.h"

using namespace plinthd;

namespace {

// mennekes: one outlet (logical and physical); schukomennekesright: two
// sockets behind one logical connector; chademoccs: a pure logical one.
void build() {
  chargingpoint_init("700000000000");
  add_logicalconnector("mennekes");
  add_physicalconnector("mennekes", "mennekes");
  add_logicalconnector("schukomennekesright");
  add_physicalconnector("schukomennekesright", "mennekesright");
  add_physicalconnector("schukomennekesright", "schukoright");
  add_logicalconnector("chademoccs");
}

struct Case {
  const char *event;
  int result;
  const char *serial, *lc, *pc;
};

TEST(PlinthdModel, EventNameResolution) {
  build();
  const Case cases[] = {
      {"700000000000.mennekes.energy", 0, "700000000000", "mennekes", "mennekes"},
      {"700000000000.schukoright.plugged", 0, "700000000000", "schukomennekesright", "schukoright"},
      {"700000000000.schukomennekesright.fsm", 0, "700000000000", "schukomennekesright", "unknown"},
      {"700000000000.chademoccs", 0, "700000000000", "chademoccs", "unknown"},
      {"700000000001.mennekesright.pilot", 0, "700000000001", "schukomennekesright", "mennekesright"},
      {"70000000000.x.fsm", -1, "", "", ""},
      {"700000000000.schuko.fsm", -1, "700000000000", "", ""},
      {"700000000000", -1, "", "", ""},
      {"7000000000000.mennekes.fsm", -1, "", "", ""},
      {"700000000000.uid", -1, "700000000000", "", ""},
  };
  for (const Case &c : cases) {
    std::string sn = "x", lc, pc;
    EXPECT_EQ(get_cp_lc_pc_from_event_name(c.event, sn, lc, pc), c.result) << c.event;
    EXPECT_EQ(sn, c.serial) << c.event;
    if (c.result == 0) {
      EXPECT_EQ(lc, c.lc) << c.event;
      EXPECT_EQ(pc, c.pc) << c.event;
    }
  }
}

TEST(PlinthdModel, InsertionOrderAndLimits) {
  chargingpoint_init("7J2001000001_too_long_name");
  EXPECT_EQ(g_cp.name, "7J2001000001_to");
  for (const char *n : {"zeta", "alpha", "mid"}) EXPECT_EQ(add_logicalconnector(n), 0);
  EXPECT_EQ(add_logicalconnector("alpha"), -1);
  EXPECT_EQ(add_logicalconnector(std::string(64, 'a')), -1);
  EXPECT_EQ(add_logicalconnector(std::string(63, 'a')), 0);
  EXPECT_EQ(add_physicalconnector("nope", "x"), -1);
  EXPECT_EQ(add_physicalconnector("mid", "b"), 0);
  EXPECT_EQ(add_physicalconnector("mid", "a"), 0);
  ASSERT_EQ(g_cp.lcs.size(), 4u);
  EXPECT_EQ(g_cp.lcs[0].name, "zeta");
  EXPECT_EQ(g_cp.lcs[1].name, "alpha");
  EXPECT_EQ(g_cp.lcs[2].pcs[0].name, "b");
  EXPECT_EQ(get_logicalconnector_uci_index("zeta"), 0);
  set_logicalconnector_uci_index("zeta", 3);
  EXPECT_EQ(get_logicalconnector_uci_index("zeta"), 3);
  EXPECT_EQ(get_logicalconnector_uci_index("nope"), -1);
  EXPECT_EQ(find_physicalconnector("nope", "a"), nullptr);
  EXPECT_EQ(find_logicalconnector_of_physicalconnector("a")->name, "mid");
}

}  // namespace
