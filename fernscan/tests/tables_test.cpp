#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codes.h"
#include "cp_table.h"
#include "warnings.h"

using namespace fernscan;

TEST(Codes, StateWordsBothWays) {
  struct Case {
    int code;
    const char *word;
    int published;
  } cases[] = {{0, "initializing", 0}, {4, "charging", 0},  {6, "waiting unplug", 0}, {10, "faulted", 0},
               {13, "rejected", -1},   {14, "standby", 0}, {15, "reset", -1},         {21, "suspendedevse", 0},
               {22, "select outlet", -1}, {11, "who cares", -1}, {-3, "who cares", -1}};
  for (const Case &c : cases) {
    std::string t;
    EXPECT_EQ(fsm2str(c.code, t), c.published) << c.code;
    EXPECT_EQ(t, c.word) << c.code;
  }
  EXPECT_EQ(str2fsm("waiting unplug"), 6);
  EXPECT_EQ(str2fsm("stop_session"), 6);
  EXPECT_EQ(str2fsm("start_session"), 3);
  EXPECT_EQ(str2fsm("faulted"), 9);
  EXPECT_EQ(str2fsm("0"), -1);
  EXPECT_EQ(str2fsm("who cares"), -1);
  EXPECT_EQ(str2fsm(nullptr), -1);
}

TEST(Codes, ReasonsBitsAndConnectorWords) {
  EXPECT_EQ(reject_reason2code("inactive_tag"), 1);
  EXPECT_EQ(reject_reason2code("blocked_tag"), 2);
  EXPECT_EQ(reject_reason2code("offline"), 8);
  EXPECT_EQ(reject_reason2code("expired"), 9);
  EXPECT_EQ(reject_reason2code(nullptr), 9);
  std::string t;
  warning_bit2str(1, t);
  EXPECT_EQ(t, "12 - auxiliary circuit breaker tripped");
  warning_bit2str(1024, t);
  EXPECT_EQ(t, "36 - smart charging failure");
  warning_bit2str(3, t);
  EXPECT_EQ(t, "who cares");
  warning_bit2str(2048, t);
  EXPECT_EQ(t, "who cares");
  EXPECT_TRUE(is_right_connector("7K.schukomennekesright"));
  EXPECT_FALSE(is_right_connector("7K.leftright"));
  EXPECT_TRUE(is_mennekes_connector("7K.mennekesleft"));
  EXPECT_FALSE(is_mennekes_connector("7K.schukomennekesleft"));
}

namespace {
std::vector<std::string> seen;
void on_event(const char *lc, const char *text, bool on) {
  seen.push_back(std::string("event ") + lc + " " + text + (on ? " on" : " off"));
}
void on_row(const char *lc, const char *text, const char *onoff) {
  seen.push_back(std::string("row ") + lc + " " + text + " " + onoff);
}
}  // namespace

TEST(Codes, WarningsUpdateRaisesAndClearsChanges) {
  cp_table_clear();
  cp_table_set_lc_name(2, 1, "7K2012345678.schukomennekesright");
  warnings_set_sinks({on_event, on_row});
  seen.clear();
  warnings_update(2, 1, 0x01);
  ASSERT_EQ(seen.size(), 2u);
  seen.clear();
  warnings_update(2, 1, 0x11);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "event 7K2012345678.schukomennekesright 33 - powermeter comm error on",
                      "row 7K2012345678.schukomennekesright 33 - powermeter comm error on"}));
  seen.clear();
  warnings_update(2, 1, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "event 7K2012345678.schukomennekesright 12 - auxiliary circuit breaker tripped off",
                      "row 7K2012345678.schukomennekesright 12 - auxiliary circuit breaker tripped off",
                      "event 7K2012345678.schukomennekesright 33 - powermeter comm error off",
                      "row 7K2012345678.schukomennekesright 33 - powermeter comm error off"}));
  EXPECT_EQ(::warnings_count(2, 1), 0);
  seen.clear();
  warnings_update(2, 1, 1024);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "event 7K2012345678.schukomennekesright 36 - smart charging failure on");
  // The other connector's table is its own.
  EXPECT_EQ(::warnings_count(2, 0), 0);
  warnings_set_sinks({});
  cp_table_clear();
  EXPECT_EQ(::warnings_count(2, 1), 0);
}

TEST(CpTable, LookupsTakeTheFirstMatchAndStayInTheTable) {
  cp_table_clear();
  cp_table_set_serial(3, "7W1012345678");
  cp_table_set_serial(5, "7W1012345678");
  cp_table_set_serial(7, "7K2012345678XYZ");
  EXPECT_EQ(cp_table_find_by_serial("7W1012345678"), 3);
  EXPECT_EQ(cp_table_find_by_serial("7K2012345678"), 7);
  EXPECT_EQ(std::string(cp_table_get_serial(7)), "7K2012345678");
  EXPECT_EQ(cp_table_find_by_serial("7L0000000000"), -1);
  cp_table_set_pc_name(3, 0, 1, "7W1012345678.mennekes");
  int lc = -1, pc = -1;
  EXPECT_EQ(cp_table_find_pc(3, "7W1012345678.mennekes", lc, pc), 0);
  EXPECT_EQ(lc, 0);
  EXPECT_EQ(pc, 1);
  EXPECT_EQ(cp_table_find_pc(3, "7W1012345678.schuko", lc, pc), -1);
  // Indices outside the table change nothing.
  cp_table_set_serial(11, "7W1012345678");
  cp_table_set_lc_name(0, 2, "x");
  EXPECT_EQ(std::string(cp_table_get_serial(11)), "");
  EXPECT_EQ(cp_table_get_map(-1).get_input, nullptr);
  cp_table_clear();
  EXPECT_EQ(cp_table_find_by_serial("7W1012345678"), -1);
}

#include "inputs.h"

TEST(Inputs, PhasesStateClassesAndRecords) {
  struct Case {
    const char *sn;
    double r, s, t;
  } cases[] = {{"7W1012345678", 10, 16, 3},   // three-phase: R and S exchanged
               {"7W0112345678", 16, 0, 0},    // single-phase: the largest on R
               {"7K0112345678", 16, 0, 0},
               {"XX", 10, 16, 3},             // unparsable: three-phase
               {"8W1012345678", 16, 0, 0}};
  for (const Case &c : cases) {
    double r = 16, s = 10, t = 3;
    arrange_phases(c.sn, r, s, t);
    EXPECT_EQ(r, c.r) << c.sn;
    EXPECT_EQ(s, c.s) << c.sn;
    EXPECT_EQ(t, c.t) << c.sn;
  }
  EXPECT_EQ(class_of(13, false), state_class::quiet);
  EXPECT_EQ(class_of(9, false), state_class::faulted);
  EXPECT_EQ(class_of(21, false), state_class::active);
  EXPECT_EQ(class_of(22, false), state_class::quiet);
  EXPECT_EQ(class_of(22, true), state_class::active);
  EXPECT_EQ(class_of(18, false), state_class::other);
  EXPECT_EQ(class_of(23, true), state_class::other);

  uint8_t b[30] = {0x10, 0x27, 0, 0, 0xff, 0xff, 0xff, 0xff, 'A', 'B', 'C'};
  b[24] = 0x11;
  b[28] = 4;
  status_record r = decode_status(b);
  EXPECT_EQ(r.energy, 10000);
  EXPECT_EQ(r.power, -1);
  EXPECT_EQ(r.uid, "ABC");
  EXPECT_EQ(r.warnings, 0x11u);
  EXPECT_EQ(r.state, 4);
  memset(b + 8, 'Z', 16);  // an unterminated card id stays within its 16 bytes
  EXPECT_EQ(decode_status(b).uid, std::string(16, 'Z'));
}
