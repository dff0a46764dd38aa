// Event and object names to connectors of the charging-point table.
#include "cptable.h"

#include <gtest/gtest.h>

using namespace paymerd;

namespace {
void add(int lc, const std::string &word, std::vector<std::string> pwords) {
  LogicalConnector &l = charging_point_info.lconns[static_cast<size_t>(lc)];
  l.name = "7J2001000001." + word;
  l.rkh_index = lc;
  l.pconn_count = static_cast<int32_t>(pwords.size());
  for (size_t j = 0; j < pwords.size(); j++) l.pconns[j].name = "7J2001000001." + pwords[j];
  charging_point_info.lconn_count = lc + 1;
}
}  // namespace

TEST(Cptable, EventNamesSelectByExactConnectorWord) {
  cptable_clear();
  charging_point_info.name = "7J2001000001";
  add(0, "schukomennekes", {"schuko", "mennekes"});
  add(1, "mennekesright", {"mennekesright"});
  struct Case {
    const char *event;
    int lc;
    int pc;
  } cases[] = {
      {"7J2001000001.mennekes.cost", 0, 1},
      {"7J2001000001.schuko.new_task_request", 0, 0},
      {"7J2001000001.schukomennekes.fsm", 0, 0},
      {"7J2001000001.mennekesright.fsm", 1, 0},
      // A word contained in another one selects nothing.
      {"7J2001000001.mennekesrig.fsm", -1, -1},
      {"7J2001000001.mennekesleft.fsm", -1, -1},
      {"7J2001000001.fsm", -1, -1},
      {"7J2001000002.mennekes.fsm", -1, -1},
      {"", -1, -1},
  };
  for (const Case &c : cases) {
    int pc = -1;
    EXPECT_EQ(find_lconn_by_event_name(c.event, pc), c.lc) << c.event;
    if (c.lc >= 0) {
      EXPECT_EQ(pc, c.pc) << c.event;
    }
  }
  EXPECT_EQ(event_word("7J2001000001.schuko.plugged"), "schuko");
  EXPECT_TRUE(check_if_connectors_are_already_found(0, "7J2001000001.mennekes"));
  EXPECT_TRUE(check_if_connectors_are_already_found(0, "7J2001000001.schukomennekes"));
  EXPECT_TRUE(check_if_connectors_are_already_found(0, "7J2001000009.ccs"));  // another unit
  EXPECT_FALSE(check_if_connectors_are_already_found(0, "7J2001000001.ccs"));
  int lc = -1, pc = -1;
  EXPECT_TRUE(find_physical_connector(0, "7J2001000001.mennekes", lc, pc));
  EXPECT_EQ(lc, 0);
  EXPECT_EQ(pc, 1);
  EXPECT_FALSE(find_physical_connector(0, "7J2001000001.menne", lc, pc));
  cptable_clear();
}
