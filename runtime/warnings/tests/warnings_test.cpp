#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../util/tests/log_record.h"
#include "warnings.h"

namespace {

int reservation_nodes_of_cp0_lc0 = 1;

std::string name_of(int cp, int lc) { return "7A000000000" + std::to_string(cp) + ".lc" + std::to_string(lc); }
int nodes_of(int cp, int lc) { return cp == 0 && lc == 0 ? reservation_nodes_of_cp0_lc0 : 1; }

class Warnings : public ::testing::Test {
 protected:
  void SetUp() override {
    warnings_set_lookup({name_of, nodes_of});
    reservation_nodes_of_cp0_lc0 = 1;
    for (int cp = 0; cp < warnings_max_cp; ++cp)
      for (int lc = 0; lc < warnings_max_lc; ++lc) warnings_reset(cp, lc);
  }
  static void raise(int cp, int lc, const std::string &text, const char *from = "acdc") {
    warnings_add(cp, lc, (name_of(cp, lc) + ": " + text).c_str(), from);
  }
  static std::vector<std::string> issues(int cp, int lc) {
    std::vector<std::string> out;
    for (const warning_item *w = warnings_next(cp, lc, nullptr); w; w = warnings_next(cp, lc, w))
      out.push_back(w->issue);
    return out;
  }
};

TEST_F(Warnings, AddRefreshRemove) {
  warnings_add(1, 2, "33 - powermeter comm error", "ev");
  warnings_add(1, 2, "282 - acdc: emcy: 82", "acdc");
  warnings_add(1, 2, "33 - powermeter comm error", "dcdc");
  EXPECT_EQ(warnings_count(1, 2), 2);
  EXPECT_EQ(warnings_count(1, 1), 0);
  ASSERT_NE(warnings_find(1, 2, "33 - powermeter comm error"), nullptr);
  EXPECT_EQ(warnings_find(1, 2, "33 - powermeter comm error")->from, "dcdc");
  EXPECT_EQ(issues(1, 2), (std::vector<std::string>{"33 - powermeter comm error", "282 - acdc: emcy: 82"}))
      << "a refresh does not move an item";
  EXPECT_EQ(warnings_remove(1, 2, "33 - powermeter"), -1);
  EXPECT_EQ(warnings_remove(1, 2, "33 - powermeter comm error"), 0);
  EXPECT_EQ(warnings_remove(1, 2, "33 - powermeter comm error"), -1);
  EXPECT_EQ(warnings_remove(1, 1, "x"), -1) << "empty table";

  warnings_add(1, 2, "a", "acdc");
  warnings_add(1, 2, "b", "ev");
  warnings_add(1, 2, "c", "acdc");
  EXPECT_EQ(warnings_remove_from(1, 2, "acdc"), 1);
  EXPECT_EQ(issues(1, 2), (std::vector<std::string>{"b"}));
  EXPECT_EQ(warnings_remove_from(1, 2, "acdc"), 0);
  EXPECT_EQ(warnings_find(1, 2, "b")->from, "ev");
  warnings_clear(1, 2);
  EXPECT_EQ(warnings_count(1, 2), 0);
  EXPECT_EQ(warnings_next(1, 2, nullptr), nullptr);

  // Out of range: nothing stored, nothing crashes.
  warnings_add(warnings_max_cp, 0, "x", "ev");
  warnings_add(0, warnings_max_lc, "x", "ev");
  EXPECT_EQ(warnings_count(-1, 0), 0);
  EXPECT_EQ(warnings_find(0, 3, "x"), nullptr);
}

TEST_F(Warnings, LongTextsAreCutAlikeSoTheyCanBeCleared) {
  std::string issue(200, 'w');
  std::string from(50, 'f');
  warnings_add(0, 1, issue.c_str(), from.c_str());
  const warning_item *w = warnings_find(0, 1, issue.c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->issue.size(), warnings_issue_max);
  EXPECT_EQ(w->from.size(), warnings_from_max);
  EXPECT_EQ(warnings_remove_from(0, 1, from.c_str()), 1);
  warnings_add(0, 1, issue.c_str(), "ev");
  EXPECT_EQ(warnings_remove(0, 1, issue.c_str()), 0);
  EXPECT_EQ(warnings_count(0, 1), 0);
}

// Items with distinct times, so a sort that does nothing shows.
void set_time(int cp, int lc, const char *issue, int32_t t) {
  const_cast<warning_item *>(warnings_find(cp, lc, issue))->time = t;
}

TEST_F(Warnings, SortAndIterate) {
  warnings_add(2, 0, "c", "ev");
  warnings_add(2, 0, "a", "ev");
  warnings_add(2, 0, "b", "ev");
  warnings_add(2, 0, "d", "ev");
  warnings_remove(2, 0, "d");
  set_time(2, 0, "c", 300);
  set_time(2, 0, "a", 200);
  set_time(2, 0, "b", 100);
  warnings_sort_by_issue(2, 0);
  EXPECT_EQ(issues(2, 0), (std::vector<std::string>{"a", "b", "c"}));
  warnings_sort_by_date(2, 0);  // oldest first
  EXPECT_EQ(issues(2, 0), (std::vector<std::string>{"b", "a", "c"}));
  set_time(2, 0, "c", 100);  // equal times keep their order: stable
  warnings_sort_by_date(2, 0);
  EXPECT_EQ(issues(2, 0), (std::vector<std::string>{"b", "c", "a"}));
  warnings_sort_by_issue(2, 0);
  EXPECT_EQ(issues(2, 0), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(warnings_remove(2, 0, "b"), 0);
  EXPECT_EQ(issues(2, 0), (std::vector<std::string>{"a", "c"}));
  const warning_item *last = warnings_find(2, 0, "c");
  EXPECT_EQ(warnings_next(2, 0, last), nullptr);
}

// The texts of the log lines, as the operators read them.
TEST_F(Warnings, LogLines) {
  struct {
    const char *active, *announced;
    std::vector<std::string> lines;  // at INFO
  } cases[] = {
      {"10 - emergency pushbutton", "282 - acdc: emcy: 82", {"emergengy pushbutton"}},
      {"400 - dcdc in faulted state", "282 - acdc: emcy: 82", {"emergengy faulted"}},
      {"482 - dcdc: emcy: 82", "282 - acdc: emcy: 82", {"dcdc emergengy pushbutton"}},
      {"faulted state", "282 - acdc: emcy: 82", {"faulted pushbutton"}},
      {"faulted state", "10 - emergency pushbutton", {}},
      {nullptr, "05 - ev: handshake comm error", {"filtered v2g comm error"}},
      {nullptr, "33 - powermeter comm error", {}},
  };
  reservation_nodes_of_cp0_lc0 = 2;
  for (const auto &c : cases) {
    warnings_clear(0, 0);
    if (c.active) raise(0, 0, c.active);
    LogRecord rec;
    warnings_filter_notification(0, 0, c.announced);
    EXPECT_EQ(rec.at(LOG_INFO), c.lines) << c.announced << " with " << (c.active ? c.active : "");
  }
  warnings_clear(0, 0);
  warnings_add(0, 0, "33 - powermeter comm error", "acdc");
  set_time(0, 0, "33 - powermeter comm error", 1234);
  warnings_add(0, 0, "x", "ev");
  set_time(0, 0, "x", 99);
  LogRecord rec;
  warnings_dump(0, 0);
  EXPECT_EQ(rec.at(LOG_INFO),
            (std::vector<std::string>{"issue [33 - powermeter comm error]", "date 1234", "from [acdc]",
                                      "issue [x]", "date 99", "from [ev]"}));
}

TEST_F(Warnings, FilterNotification) {
  struct {
    std::vector<const char *> active;
    const char *announced;
    int filtered;
  } cases[] = {
      {{}, "10 - emergency pushbutton", 0},
      {{"faulted state"}, "10 - emergency pushbutton", 1},
      {{"282 - acdc: emcy: 82"}, "10 - emergency pushbutton", 1},
      {{"10 - emergency pushbutton"}, "400 - dcdc in faulted state", 1},
      {{"33 - powermeter comm error"}, "400 - dcdc in faulted state", 0},
      {{"10 - emergency pushbutton"}, "282 - acdc: emcy: 82", 1},
      {{"faulted state"}, "282 - acdc: emcy: 82", 1},
      {{"400 - dcdc in faulted state"}, "482 - dcdc: emcy: 82", 1},
      {{"482 - dcdc: emcy: 82"}, "faulted state", 1},
      {{"400 - dcdc in faulted state"}, "faulted state", 0},
      {{"10 - emergency pushbutton"}, "08 - ev: evse emergency shutdown", 1},
      {{"faulted state"}, "07 - ev: chademo charger malfunction", 0},
      {{"10 - emergency pushbutton"}, "33 - powermeter comm error", 0},
  };
  for (auto &c : cases) {
    warnings_clear(0, 0);
    for (const char *a : c.active) raise(0, 0, a);
    EXPECT_EQ(warnings_filter_notification(0, 0, c.announced), c.filtered)
        << c.announced << " with " << (c.active.empty() ? "nothing" : c.active[0]);
  }
  // The active warning must be on the same connector, under its own name.
  warnings_clear(0, 0);
  raise(0, 1, "faulted state");
  warnings_add(0, 0, "faulted state", "ev");
  EXPECT_EQ(warnings_filter_notification(0, 0, "10 - emergency pushbutton"), 0);
}

TEST_F(Warnings, VehicleCommErrorsOnlyDuringAReservation) {
  const char *texts[] = {"05 - ev: handshake comm error", "06 - ev: v2g comm error",
                         "x 01 - ev: ev side disconnection"};
  for (const char *t : texts) {
    reservation_nodes_of_cp0_lc0 = 1;
    EXPECT_EQ(warnings_filter_notification(0, 0, t), 0) << t;
    reservation_nodes_of_cp0_lc0 = 2;
    EXPECT_EQ(warnings_filter_notification(0, 0, t), 1) << t;
    EXPECT_EQ(warnings_is_ev_comm_error(0, 0, t), 1) << t;
  }
  EXPECT_EQ(warnings_is_ev_comm_error(0, 0, "02 - ev: something else"), 0);
}

TEST_F(Warnings, ManualEmergencyStop) {
  struct {
    const char *text;
    int stop;
  } cases[] = {{"10 - emergency pushbutton", 1}, {"282 - acdc: emcy: 82", 1},
               {"482 - dcdc: emcy: 82", 1},      {"400 - dcdc in faulted state", 0},
               {"10 - emergency pushbutton ", 0}, {"", 0}};
  for (auto c : cases) EXPECT_EQ(warnings_is_it_manual_emergency_stop(c.text), c.stop) << c.text;
  EXPECT_EQ(warnings_is_it_manual_emergency_stop(nullptr), 0);
}

}  // namespace
