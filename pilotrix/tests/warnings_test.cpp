// The warning table and the raise and remove procedures with the standby rule.
#include <filesystem>
#include <vector>

#include "journals.h"
#include "testing.h"
#include "warnings.h"

namespace {

std::vector<std::string> events;
bool standby = false;

TEST(PilotrixWarnings, TableKeepsInsertionOrderAndRefreshesInPlace) {
  warnings_clear();
  EXPECT_EQ(warnings_next(nullptr), nullptr);
  warnings_add("11 - open door", "pilotrix");
  warnings_add("22 - ac contactor malfunction", "pilotrix");
  warnings_add("11 - open door", "wattlind");  // re-raise: same place, new source
  ASSERT_EQ(warnings_count(), 2);
  const warning_item *w = warnings_next(nullptr);
  EXPECT_EQ(w->issue, "11 - open door");
  EXPECT_EQ(w->from, "wattlind");
  EXPECT_EQ(warnings_next(w)->issue, "22 - ac contactor malfunction");
  EXPECT_EQ(warnings_next(warnings_next(w)), nullptr);
  warnings_del("11 - open door");
  EXPECT_EQ(warnings_count(), 1);
  warnings_del("11 - open door");  // not present: nothing
  EXPECT_EQ(warnings_count(), 1);

  // Long texts and sources are cut alike everywhere: found and cleared again.
  std::string longtext(100, 'w');
  warnings_add(longtext, std::string(40, 's'));
  ASSERT_NE(warnings_find(longtext), nullptr);
  EXPECT_EQ(warnings_find(longtext)->issue.size(), 64u);
  EXPECT_EQ(warnings_find(longtext)->from.size(), 32u);
  warnings_del(longtext);
  EXPECT_EQ(warnings_find(longtext), nullptr);
  warnings_clear();
  warnings_dump();
}

TEST(PilotrixWarnings, RaiseAndRemoveWithTheStandbyRule) {
  testkit::TempRoot root{"pilotrix"};
  std::filesystem::create_directories(root.path("etc"));
  csv_sessions_warnings_init();
  warnings_clear();
  events.clear();
  warning_hooks h;
  h.connector = [] { return std::string("7J1901000057.mennekes"); };
  h.in_standby = [] { return standby; };
  h.publish = [](const std::string &t, bool on) { events.push_back(t + (on ? " on" : " off")); };
  h.post_any = [] { events.push_back("ANY_WARNING"); };
  h.post_none = [] { events.push_back("NO_WARNINGS"); };
  warnings_set_hooks(h);

  standby = false;
  warning_raise("11 - open door");
  warning_raise("22 - ac contactor malfunction");
  warning_remove("11 - open door");  // one left: no NO_WARNINGS
  standby = true;
  warning_raise("10 - emergency pushbutton");  // journal and signal, no event
  warning_remove("10 - emergency pushbutton");
  standby = false;
  warning_remove("22 - ac contactor malfunction");
  warning_raise("25 - DC leakage sensor error", "pilotrix", false);  // without the signal
  EXPECT_EQ(events, (std::vector<std::string>{"11 - open door on", "ANY_WARNING", "22 - ac contactor malfunction on",
                                              "ANY_WARNING", "11 - open door off", "ANY_WARNING",
                                              "22 - ac contactor malfunction off", "NO_WARNINGS",
                                              "25 - DC leakage sensor error on"}));
  std::string j = testkit::slurp(root.path("etc/warnings.csv"));
  EXPECT_EQ(testkit::count(j, "\n"), 7);
  EXPECT_EQ(testkit::count(j, "\"10 - emergency pushbutton\",\"on\""), 1);
  csv_sessions_warnings_close();
  warnings_set_hooks({});
  warnings_clear();
}

}  // namespace

#include "journal.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"

namespace {

TEST(PilotrixJournal, SessionRowFromThePackages) {
  testkit::TempRoot root{"pilotrix"};
  for (const char *d : {"etc/config", "tmp/.config"}) std::filesystem::create_directories(root.path(d));
  setenv("TZ", "UTC", 1);
  tzset();
  ASSERT_EQ(uci_pilotrix_init("pilotrix"), 0);
  ASSERT_EQ(uci_pilotrix_rt_init("pilotrix_rt"), 0);
  uci_pilotrix_session_start_session_set(1700000000u);  // the end keeps its default
  uci_pilotrix_session_tag_uid_set("04A1B2C3D4");
  uci_pilotrix_rt_session_energy_set(7321);
  csv_sessions_warnings_init();
  csv_save_session("7J1901000057.mennekes");
  csv_sessions_warnings_close();
  EXPECT_EQ(testkit::slurp(root.path("etc/sessions.csv")),
            "\"7J1901000057.mennekes\",\"Tue Nov 14 22:13:20 2023\",\"Tue Jan 19 03:14:07 2038\",\"7321\","
            "\"04A1B2C3D4\"\n");
  uci_pilotrix_free();
  uci_pilotrix_rt_free();
}

}  // namespace
