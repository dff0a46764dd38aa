// Charging-profile rules, composite schedule, date-time texts and deferred
// windows at injected times (TZ pinned to Europe/Berlin: rules match in UTC,
// deferred windows in local time).
#include <tuple>

#include "engine_fixture.h"

namespace qtest {
namespace {

const std::string A = "7J2001000001";

// 2026-06-01 00:00:00 UTC, a Monday.
constexpr time_t kDay = 1780272000;

SchRule rule(const char *purposes, int stack, const char *id, const char *conn, const char *cron, int amps,
             int offset = 0, const char *from = "", const char *to = "") {
  SchRule r;
  r.purposes = purposes;
  r.stack_level = stack;
  r.id = id;
  r.connector = conn;
  r.cron = cron;
  r.amps = amps;
  r.offset = offset;
  r.from = from;
  r.to = to;
  return r;
}

class RulesTest : public EngineTest {
 protected:
  ChargingPoint *c = nullptr;
  LogicalConnector *lc = nullptr;
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    EngineTest::SetUp();
    c = cp(A);
    lc = pc(A, "mennekes")->lc;
    scheduler_init(*c);
  }
  void TearDown() override {
    EngineTest::TearDown();
    unsetenv("TZ");
    tzset();
    clock_now_ms = [] { return station::now_ms(); };
  }
  int64_t eval(time_t t) {
    scheduler_sort(*c);
    return scheduler_evaluate(*c, t);
  }
};

TEST_F(RulesTest, StoredFormsLoadWithEmptyFields) {
  const char *values[] = {
      "0;1max;P1;mennekes;20240101;20990101;0 0 8 * * *;0;off;16;0",
      "0;1max;P2;mennekes;20240101;;0 0 8 * * *;0;on;15;0",
      "0;1max;P3;;20240101;20990101;0 0 8 * * *;0;off;14;0",
      "0;1max;P4;mennekes;;;0 0 8 * * *;0;off;13;0",
      "0;1max;P5;;20240101;;0 0 8 * * *;0;off;12;0",
      "0;1max;P7;;;;0 0 8 * * *;0;off;16;0",
      "0;9bad;P8;;;;0 0 8 * * *;0;off;16;0",
      "x;1max;P9;;;;0 0 8 * * *;0;off;16;0",
      "0;1max;P10;;;;0 0 8 * * *;0;off;16",
  };
  for (const char *v : values) ucix_list_append(uci_quelmard_context(), "quelmard", A.c_str(), "scheduler", v);
  uci_quelmard_commit();
  uci_scheduler_load_list(*c);
  ASSERT_EQ(c->scheduler.rules.size(), 6u);
  const SchRule *p2 = scheduler_find_rule(*c, "P2");
  ASSERT_NE(p2, nullptr);
  EXPECT_EQ(p2->to, "");
  EXPECT_EQ(p2->once, 1);
  EXPECT_EQ(sch_rule_text(*scheduler_find_rule(*c, "P7")), "0;1max;P7;;;;0 0 8 * * *;0;off;16;0");
  SchRule r;
  EXPECT_FALSE(sch_rule_parse("0;1max;" + std::string(64, 'i') + ";;;;0 0 8 * * *;0;off;16;0", r));
}

TEST_F(RulesTest, AddAndDeleteKeepTheStoredList) {
  SchRule r = rule("2current", 1, "T1", "mennekes", "0 0 8 * * *", 10);
  r.once = 1;
  uci_scheduler_add_rule(*c, r);
  uci_scheduler_add_rule(*c, rule("1max", 0, "M1", "", "0 0 0 * * *", 20));
  std::string conf = testkit::slurp(root.path("etc/config/quelmard"));
  EXPECT_NE(conf.find("list scheduler '1;2current;T1;mennekes;;;0 0 8 * * *;0;on;10;0'"), std::string::npos) << conf;
  scheduler_del_all_once(*c, "mennekes");
  uci_scheduler_del_rule(*c, "M1");
  EXPECT_TRUE(c->scheduler.rules.empty());
  EXPECT_EQ(testkit::slurp(root.path("etc/config/quelmard")).find("list scheduler"), std::string::npos);
}

TEST_F(RulesTest, SortOrder) {
  for (const SchRule &r : {rule("3default", 0, "D", "", "* * * * * *", 1), rule("1max", 0, "B", "", "* * * * * *", 1),
                           rule("1max", 2, "C", "", "* * * * * *", 1), rule("1max", 0, "A", "", "* * * * * *", 1),
                           rule("2current", 5, "E", "", "* * * * * *", 1)})
    scheduler_add_rule(*c, r);
  scheduler_sort(*c);
  std::string ids;
  for (const SchRule &r : c->scheduler.rules) ids += r.id;
  EXPECT_EQ(ids, "CABED");
}

TEST_F(RulesTest, LimitsFromRuleGroups) {
  struct Case {
    const char *what;
    std::vector<SchRule> rules;
    time_t at;
    int32_t cp_limit, lc_limit;
  };
  const time_t nine = kDay + 9 * 3600;  // 09:00 UTC
  const Case cases[] = {
      {"two max ids on one connector: the smaller",
       {rule("1max", 0, "A", "mennekes", "0 0 0 * * *", 20), rule("1max", 0, "B", "mennekes", "0 0 0 * * *", 12)},
       nine, kNoLimit, 12},
      {"current hides default",
       {rule("2current", 1, "T", "mennekes", "0 0 0 * * *", 20), rule("3default", 0, "D", "mennekes", "0 0 0 * * *", 6)},
       nine, kNoLimit, 20},
      {"active stack level 2 hides level 1",
       {rule("1max", 2, "H", "", "0 0 0 * * *", 30), rule("1max", 1, "L", "", "0 0 0 * * *", 8)}, nine, 30, kNoLimit},
      {"inactive stack level 2 lets level 1 count",
       {rule("1max", 2, "H", "", "0 0 0 * * *", 30, 0, "20990101"), rule("1max", 1, "L", "", "0 0 0 * * *", 8)},
       nine, 8, kNoLimit},
      {"latest period start wins within an id",
       {rule("1max", 0, "P", "", "0 0 8 * * *", 16), rule("1max", 0, "P", "", "0 0 10 * * *", 32)}, nine, 16,
       kNoLimit},
      {"same start: the smaller",
       {rule("1max", 0, "P", "", "0 0 8 * * *", 16), rule("1max", 0, "P", "", "0 0 8 * * *", 10)}, nine, 10,
       kNoLimit},
      {"period of one hour, inside", {rule("1max", 0, "P", "", "0 0 8 * * *", 16), rule("1max", 0, "P", "", "0 0 8 * * *", kNoLimit, 3600)},
       kDay + 8 * 3600 + 1800, 16, kNoLimit},
      {"period of one hour, after", {rule("1max", 0, "P", "", "0 0 8 * * *", 16), rule("1max", 0, "P", "", "0 0 8 * * *", kNoLimit, 3600)},
       kDay + 9 * 3600, kNoLimit, kNoLimit},
      {"rule for an unknown connector limits nothing",
       {rule("1max", 0, "X", "schuko", "0 0 0 * * *", 5)}, nine, kNoLimit, kNoLimit},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    scheduler_init(*c);
    for (const SchRule &r : k.rules) scheduler_add_rule(*c, r);
    eval(k.at);
    EXPECT_EQ(c->scheduler_limit, k.cp_limit);
    EXPECT_EQ(lc->scheduler_limit, k.lc_limit);
  }
}

TEST_F(RulesTest, NextWakeUpAndTimer) {
  scheduler_add_rule(*c, rule("1max", 0, "P", "", "0 0 8 * * *", 16));
  scheduler_add_rule(*c, rule("1max", 0, "P", "", "0 0 8 * * *", kNoLimit, 3600));
  EXPECT_EQ(eval(kDay + 8 * 3600 + 1800), 1800);  // the end rule at 09:00 UTC
  clock_now_ms = [] { return (kDay + 8 * 3600 + 1800) * 1000LL; };
  scheduler_launch_min_timer(*c);
  EXPECT_TRUE(c->scheduler.timer.pending());
  scheduler_init(*c);
  EXPECT_EQ(eval(kDay), kNoLimit);
  scheduler_launch_min_timer(*c);
  EXPECT_FALSE(c->scheduler.timer.pending());
}

TEST_F(RulesTest, CompositeSchedule) {
  // No rules: one period of the requested duration at the hardware maximum.
  auto none = scheduler_get_composite_scheduler(*c, nullptr, 86400, kDay);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].duration, 86400);
  EXPECT_EQ(none[0].amps, 32);
  EXPECT_EQ(none[0].power, 32 * 230 * 3);
  // 08:00-09:00 UTC at 16 A, a connector rule only seen when asked for.
  scheduler_add_rule(*c, rule("1max", 0, "P", "", "0 0 8 * * *", 16));
  scheduler_add_rule(*c, rule("1max", 0, "P", "", "0 0 8 * * *", kNoLimit, 3600));
  scheduler_add_rule(*c, rule("1max", 0, "Q", "mennekes", "0 0 0 * * *", 10));
  scheduler_sort(*c);
  auto cp_only = scheduler_get_composite_scheduler(*c, nullptr, 86400, kDay + 6 * 3600);
  ASSERT_GE(cp_only.size(), 3u);
  EXPECT_EQ(cp_only[0].duration, 7200);
  EXPECT_EQ(cp_only[0].amps, 32);
  EXPECT_EQ(cp_only[1].duration, 3600);
  EXPECT_EQ(cp_only[1].amps, 16);
  EXPECT_EQ(cp_only[2].amps, 32);
  auto with_lc = scheduler_get_composite_scheduler(*c, "mennekes", 86400, kDay + 6 * 3600);
  ASSERT_GE(with_lc.size(), 2u);
  EXPECT_EQ(with_lc[0].amps, 10);
  EXPECT_EQ(with_lc[1].amps, 10);
}

// Rules whose period start is a date-time start once: a schedule that does
// not recur holds its last period to the end (or to its duration's end),
// while daily crons start over the next day. Asked 27 s after midnight
// UTC for a day, as the backend link sends the periods of each kind.
TEST_F(RulesTest, CompositeOfSchedulesThatDoNotRecur) {
  const time_t now = kDay + 27;
  // Periods at 0, 90 and 150 s of start: 16, 10 and 6 A; with a duration, its
  // end after the last period.
  auto once = [&](time_t start, int duration = 0, const char *id = "P", int stack = 0) {
    std::vector<SchRule> v;
    const int starts[] = {0, 90, 150}, amps[] = {16, 10, 6};
    for (int k = 0; k < 3; ++k) v.push_back(rule("3default", stack, id, "", testkit::utc_text(start + starts[k]).c_str(), amps[k]));
    if (duration > 0) v.push_back(rule("3default", stack, id, "", testkit::utc_text(start + 150).c_str(), kNoLimit, duration - 150));
    return v;
  };
  struct Period {
    int32_t duration, amps;
  };
  struct Case {
    const char *what;
    std::vector<SchRule> rules;
    std::vector<Period> periods;
  };
  std::vector<SchRule> later = once(now + 600, 0, "A", 2);
  later.push_back(rule("3default", 1, "B", "", "0 0 0 * * ?", 10));
  const Case cases[] = {
      {"absolute without duration: the last period holds", once(kDay), {{63, 16}, {60, 10}, {86400, 6}}},
      {"absolute with a duration of an hour", once(kDay, 3600), {{63, 16}, {60, 10}, {3450, 6}, {86400, 32}}},
      {"absolute starting in ten minutes", once(now + 600), {{600, 32}, {90, 16}, {60, 10}, {86400, 6}}},
      {"relative: from the moment it came", once(now), {{90, 16}, {60, 10}, {86400, 6}}},
      {"recurring daily starts over the next day",
       {rule("3default", 0, "P", "", "0 0 0 * * ?", 16), rule("3default", 0, "P", "", "30 1 0 * * ?", 10),
        rule("3default", 0, "P", "", "30 2 0 * * ?", 6)},
       {{63, 16}, {60, 10}, {86250, 6}, {90, 16}}},
      {"a higher level not started yet lets the lower one count", later, {{600, 10}, {90, 16}, {60, 10}, {86400, 6}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    scheduler_init(*c);
    for (const SchRule &r : k.rules) scheduler_add_rule(*c, r);
    scheduler_sort(*c);
    std::vector<Period> got;
    for (const CompositePeriod &p : scheduler_get_composite_scheduler(*c, nullptr, 86400, now))
      got.push_back({p.duration, p.amps});
    ASSERT_EQ(got.size(), k.periods.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].duration, k.periods[i].duration) << i;
      EXPECT_EQ(got[i].amps, k.periods[i].amps) << i;
    }
    // The live limit follows the same rules: a default of the whole point
    // is each connector's limit.
    eval(now);
    EXPECT_EQ(lc->scheduler_limit, k.periods[0].amps == 32 ? kNoLimit : k.periods[0].amps);
  }
}

// The rules the backend link gives for a Relative default profile on each
// transaction: one set per connector ("<id>/<connector>"), each counted
// from its own transaction's start, bound to it (once). 16 A for an hour,
// then 6 A to the end of two hours; the transactions start at 02:00 and
// 02:30 UTC. (One id for both would make one group of them.)
TEST_F(RulesTest, TransactionRulesOfEachConnectorCountFromItsOwnStart) {
  LogicalConnector *right = pc(A, "schuko")->lc;
  const time_t left_start = kDay + 7200, right_start = kDay + 9000;
  std::vector<SchRule> rules;
  for (auto [id, conn, start] : {std::tuple{"20/0", "mennekes", left_start}, {"20/1", "schuko", right_start}}) {
    for (SchRule r : {rule("3default", 1, id, conn, testkit::utc_text(start).c_str(), 16),
                      rule("3default", 1, id, conn, testkit::utc_text(start + 3600).c_str(), 6),
                      rule("3default", 1, id, conn, testkit::utc_text(start + 3600).c_str(), kNoLimit, 3600)}) {
      r.once = 1;
      rules.push_back(r);
    }
  }
  struct Case {
    const char *what;
    time_t at;
    int32_t left, right;
  } cases[] = {
      {"before either transaction", left_start - 1, kNoLimit, kNoLimit},
      {"the first period of the left one", left_start + 100, 16, kNoLimit},
      {"each its own first period", right_start + 100, 16, 16},
      {"the left one's second period, the right one's first", left_start + 3700, 6, 16},
      {"both in their second period", right_start + 3700, 6, 6},
      {"the left one's schedule over", left_start + 7300, kNoLimit, 6},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    scheduler_init(*c);
    for (const SchRule &r : rules) scheduler_add_rule(*c, r);
    eval(k.at);
    EXPECT_EQ(c->scheduler_limit, kNoLimit);
    EXPECT_EQ(lc->scheduler_limit, k.left);
    EXPECT_EQ(right->scheduler_limit, k.right);
  }
  // The end of the left transaction takes its rules only.
  scheduler_del_all_once(*c, "mennekes");
  eval(right_start + 100);
  EXPECT_EQ(lc->scheduler_limit, kNoLimit);
  EXPECT_EQ(right->scheduler_limit, 16);
}

// One charging profile as the backend link and the rule method give it:
// each period from start + its startPeriod (a date-time: once), and with a
// duration an end rule at the schedule's end.
struct Period {
  int start, amps;
};
std::vector<SchRule> profile(const char *purposes, int stack, const char *id, const char *conn, time_t start,
                             std::vector<Period> periods, int duration = 0, const char *from = "",
                             const char *to = "") {
  std::vector<SchRule> v;
  for (const Period &p : periods)
    v.push_back(rule(purposes, stack, id, conn, testkit::utc_text(start + p.start).c_str(), p.amps, 0, from, to));
  if (duration > 0)
    v.push_back(rule(purposes, stack, id, conn, testkit::utc_text(start + periods.back().start).c_str(), kNoLimit,
                     duration - periods.back().start, from, to));
  return v;
}

std::vector<SchRule> operator+(std::vector<SchRule> a, const std::vector<SchRule> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each connector's limit is that of its own profiles: a TxProfile counts for
// its connector only, a TxDefaultProfile of the whole point for each
// connector on its own, a ChargePointMaxProfile caps the point's sum; the
// composite of a connector is its limit under that cap, and the live limit
// is the same at every moment.
TEST_F(RulesTest, EachConnectorHasItsOwnLimit) {
  LogicalConnector *right = pc(A, "schuko")->lc;
  const time_t now = kDay + 9 * 3600;
  const time_t t0 = now - 100;
  struct Case {
    const char *what;
    std::vector<SchRule> rules;
    int32_t left, right, cap;  // kNoLimit: none
  };
  const Case cases[] = {
      {"point default, a TxProfile on the left",
       profile("3default", 0, "1", "", t0, {{0, 6}}) + profile("2current", 0, "2", "mennekes", t0, {{0, 9}}), 9, 6,
       kNoLimit},
      {"point default, a TxProfile below it on the right",
       profile("3default", 3, "1", "", t0, {{0, 10}}) + profile("2current", 0, "2", "schuko", t0, {{0, 4}}), 10, 4,
       kNoLimit},
      {"default of each transaction (relative), a TxProfile on the left",
       profile("3default", 0, "1/0", "mennekes", t0, {{0, 6}}) + profile("3default", 0, "1/1", "schuko", t0, {{0, 6}}) +
           profile("2current", 0, "2", "mennekes", t0, {{0, 9}}),
       9, 6, kNoLimit},
      {"a connector's own default over the point's at a higher level",
       profile("3default", 0, "1", "", t0, {{0, 6}}) + profile("3default", 1, "3", "schuko", t0, {{0, 20}}), 6, 20,
       kNoLimit},
      {"charge-point maximum caps the sum, not each connector",
       profile("1max", 0, "4", "", t0, {{0, 20}}) + profile("3default", 0, "1", "", t0, {{0, 16}}), 16, 16, 20},
      {"a TxProfile of the whole point counts for each connector",
       profile("2current", 0, "5", "", t0, {{0, 11}}) + profile("3default", 0, "1", "", t0, {{0, 6}}), 11, 11,
       kNoLimit},
      {"a TxProfile whose period has not begun leaves the default",
       profile("2current", 0, "2", "mennekes", now + 50, {{0, 9}}) + profile("3default", 0, "1", "", t0, {{0, 6}}), 6,
       6, kNoLimit},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    scheduler_init(*c);
    for (const SchRule &r : k.rules) scheduler_add_rule(*c, r);
    eval(now);
    EXPECT_EQ(lc->scheduler_limit, k.left);
    EXPECT_EQ(right->scheduler_limit, k.right);
    EXPECT_EQ(c->scheduler_limit, k.cap);
    auto amps = [&](const char *conn) { return scheduler_get_composite_scheduler(*c, conn, 600, now).at(0).amps; };
    EXPECT_EQ(amps("mennekes"), std::min({k.left, k.cap, 32}));
    EXPECT_EQ(amps("schuko"), std::min({k.right, k.cap, 32}));
  }
}

// A higher stack level gives way the moment its period ends or it lies
// outside its validity or recurrence window: the next lower level valid then
// applies, in the composite and in the live limit alike, and the wake-up of
// the evaluation falls on that moment. Asked at 00:00:27 UTC for 300 s.
TEST_F(RulesTest, StackLevelsGiveWayWhenAHigherOneEnds) {
  const time_t now = kDay + 27;
  const std::string to25 = testkit::utc_text(now + 25), from60 = testkit::utc_text(now + 60);
  struct Case {
    const char *what;
    const char *conn;  // the composite's connector (nullptr: the point)
    std::vector<SchRule> rules;
    std::vector<Period> composite;  // startPeriod from now, amps
  };
  auto base = [](const char *purposes, const char *conn) { return profile(purposes, 0, "B", conn, kDay, {{0, 16}}); };
  const Case cases[] = {
      {"defaults of the point: one expires, one runs its duration out", "mennekes",
       base("3default", "") + profile("3default", 1, "S1", "", now + 40, {{0, 10}}, 60) +
           profile("3default", 2, "S2", "", now, {{0, 8}}, 0, "", to25.c_str()),
       {{0, 8}, {25, 16}, {40, 10}, {100, 16}}},
      {"the same on the connector itself", "mennekes",
       base("3default", "mennekes") + profile("3default", 1, "S1", "mennekes", now + 40, {{0, 10}}, 60) +
           profile("3default", 2, "S2", "mennekes", now, {{0, 8}}, 0, "", to25.c_str()),
       {{0, 8}, {25, 16}, {40, 10}, {100, 16}}},
      {"TxProfiles of the transaction", "mennekes",
       base("2current", "mennekes") + profile("2current", 1, "S1", "mennekes", now + 40, {{0, 10}}, 60) +
           profile("2current", 2, "S2", "mennekes", now, {{0, 8}}, 0, "", to25.c_str()),
       {{0, 8}, {25, 16}, {40, 10}, {100, 16}}},
      {"TxProfile over the default until it ends", "mennekes",
       base("3default", "") + profile("2current", 0, "T", "mennekes", now, {{0, 10}}, 40),
       {{0, 10}, {40, 16}}},
      {"charge-point maximum of the point", nullptr,
       base("1max", "") + profile("1max", 1, "S1", "", now + 40, {{0, 10}}, 60) +
           profile("1max", 2, "S2", "", now, {{0, 8}}, 0, "", to25.c_str()),
       {{0, 8}, {25, 16}, {40, 10}, {100, 16}}},
      {"a higher level not valid yet", "mennekes",
       base("3default", "") + profile("3default", 1, "F", "", now, {{0, 10}}, 0, from60.c_str()),
       {{0, 16}, {60, 10}}},
      {"a higher level's later period, then its end", "mennekes",
       base("3default", "") + profile("3default", 1, "P", "", now, {{0, 10}, {30, 12}}, 90), {{0, 10}, {30, 12}, {90, 16}}},
      {"daily at a higher level, outside its window", "mennekes",
       base("3default", "") + std::vector<SchRule>{rule("3default", 1, "D", "", "0 1 0 * * ?", 6),
                                                   rule("3default", 1, "D", "", "0 1 0 * * ?", kNoLimit, 120)},
       {{0, 16}, {33, 6}, {153, 16}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    scheduler_init(*c);
    for (const SchRule &r : k.rules) scheduler_add_rule(*c, r);
    scheduler_sort(*c);
    std::vector<Period> got;
    int at = 0;
    for (const CompositePeriod &p : scheduler_get_composite_scheduler(*c, k.conn, 300, now)) {
      if (got.empty() || got.back().amps != p.amps) got.push_back({at, p.amps});
      at += p.duration;
    }
    ASSERT_EQ(got.size(), k.composite.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, k.composite[i].start) << i;
      EXPECT_EQ(got[i].amps, k.composite[i].amps) << i;
    }
    // Live, at the first and last second of each period: the same limit,
    // and the evaluation wakes at the period's end.
    for (size_t i = 0; i < k.composite.size(); ++i) {
      const int first = k.composite[i].start, last = i + 1 < k.composite.size() ? k.composite[i + 1].start - 1 : 299;
      for (int s : {first, last}) {
        SCOPED_TRACE(s);
        const int64_t wake = eval(now + s);
        const int32_t live = k.conn ? std::min(lc->scheduler_limit, c->scheduler_limit) : c->scheduler_limit;
        EXPECT_EQ(live, k.composite[i].amps);
        if (i + 1 < k.composite.size()) EXPECT_LE(wake, k.composite[i + 1].start - s);
      }
    }
  }
}

// Every kind of edge of the profiles in force, as the backend link gives
// them (validFrom, validTo, a period's start, a duration's end, a Recurring
// window's start and end; defaults, TxProfiles and the charge-point
// maximum): at every second the live limit is what GetCompositeSchedule
// said for that second, and the chain of the evaluation's wake-ups (what
// the timer follows) lands on every second where the limit changes, and on
// nothing else. Asked at 00:00:27 UTC (a Monday) for 300 s; 32 A is no
// limit (the outlet's maximum).
TEST_F(RulesTest, TheLiveLimitChangesAtEveryEdgeAsTheCompositeSays) {
  const time_t now = kDay + 27;
  const int kHorizon = 300;
  auto at = [&](int s) { return testkit::utc_text(now + s); };
  const std::string to25 = at(25), to50 = at(50), to60 = at(60), from60 = at(60), from100 = at(100);
  auto base = [](const char *purposes, const char *conn, int amps = 16) {
    return profile(purposes, 0, "B", conn, kDay, {{0, amps}});
  };
  // A Recurring window as the backend link gives it: the period's cron and
  // the end of its duration.
  auto recurring = [](const char *purposes, int stack, const char *cron, int amps, int duration) {
    return std::vector<SchRule>{rule(purposes, stack, "R", "", cron, amps),
                                rule(purposes, stack, "R", "", cron, kNoLimit, duration)};
  };
  struct Case {
    const char *what;
    const char *conn;  // nullptr: the point itself
    std::vector<SchRule> rules;
    std::vector<Period> limits;  // from each second on
  };
  const Case cases[] = {
      {"validTo of the highest level, then a lower level's period and its duration's end", "mennekes",
       base("3default", "") + profile("3default", 1, "S1", "", now + 40, {{0, 10}}, 30) +
           profile("3default", 2, "S2", "", now, {{0, 8}}, 0, "", to25.c_str()),
       {{0, 8}, {25, 16}, {40, 10}, {70, 16}}},
      {"the same with the lower level's period late in its schedule", "mennekes",
       base("3default", "") + profile("3default", 1, "S1", "", now, {{40, 10}}, 70) +
           profile("3default", 2, "S2", "", now, {{0, 8}}, 0, "", to25.c_str()),
       {{0, 8}, {25, 16}, {40, 10}, {70, 16}}},
      {"validFrom of a higher level", "mennekes",
       base("3default", "") + profile("3default", 1, "F", "", now, {{0, 10}}, 0, from60.c_str()),
       {{0, 16}, {60, 10}}},
      {"validTo with nothing under it", "mennekes", profile("3default", 0, "V", "", now, {{0, 10}}, 0, "", to50.c_str()),
       {{0, 10}, {50, 32}}},
      {"the periods of one schedule", "mennekes", profile("3default", 0, "P", "mennekes", now, {{0, 10}, {30, 12}, {75, 6}}),
       {{0, 10}, {30, 12}, {75, 6}}},
      {"a duration's end", "mennekes", profile("3default", 0, "D", "", now, {{0, 10}}, 90), {{0, 10}, {90, 32}}},
      {"a Recurring Daily window's start and end", "mennekes",
       base("3default", "") + recurring("3default", 1, "0 1 0 * * ?", 6, 120), {{0, 16}, {33, 6}, {153, 16}}},
      {"a Recurring Weekly window's start and end (Mondays)", "mennekes",
       base("3default", "") + recurring("3default", 1, "0 1 0 ? * MON", 6, 120), {{0, 16}, {33, 6}, {153, 16}}},
      {"a Recurring Weekly window on another day changes nothing", "mennekes",
       base("3default", "") + recurring("3default", 1, "0 1 0 ? * TUE", 6, 120), {{0, 16}}},
      {"ChargePointMaxProfiles of the point: validTo, a later period, its duration's end", nullptr,
       base("1max", "") + profile("1max", 1, "S1", "", now + 40, {{0, 10}}, 30) +
           profile("1max", 2, "S2", "", now, {{0, 8}}, 0, "", to25.c_str()),
       {{0, 8}, {25, 16}, {40, 10}, {70, 16}}},
      {"a ChargePointMaxProfile over a connector's default until its validTo", "mennekes",
       base("3default", "", 12) + base("1max", "") + profile("1max", 1, "M", "", now, {{0, 8}}, 0, "", to60.c_str()),
       {{0, 8}, {60, 12}}},
      {"a TxProfile over the default to its duration's end, then one valid from later", "mennekes",
       base("3default", "") + profile("2current", 0, "T", "mennekes", now, {{0, 10}}, 40) +
           profile("2current", 1, "U", "mennekes", now, {{0, 8}}, 0, from100.c_str()),
       {{0, 10}, {40, 16}, {100, 8}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    scheduler_init(*c);
    for (const SchRule &r : k.rules) scheduler_add_rule(*c, r);
    scheduler_sort(*c);
    auto expected = [&](int s) {
      int32_t v = 0;
      for (const Period &p : k.limits)
        if (p.start <= s) v = p.amps;
      return v;
    };
    const std::vector<CompositePeriod> composite = scheduler_get_composite_scheduler(*c, k.conn, kHorizon, now);
    auto composite_at = [&](int s) {
      int from = 0;
      for (const CompositePeriod &p : composite) {
        if (s < from + p.duration) return p.amps;
        from += p.duration;
      }
      return -1;
    };
    auto live = [&](int s, int64_t *wake = nullptr) {
      const int64_t w = eval(now + s);
      if (wake) *wake = w;
      const int32_t v = k.conn ? std::min(lc->scheduler_limit, c->scheduler_limit) : c->scheduler_limit;
      return v == kNoLimit ? 32 : v;
    };
    for (int s = 0; s < kHorizon; ++s) {
      ASSERT_EQ(live(s), expected(s)) << "live at " << s;
      ASSERT_EQ(composite_at(s), expected(s)) << "composite at " << s;
    }
    // The wake-ups from the moment it was asked: each change, nothing more.
    std::vector<int> wakes;
    for (int s = 0; s < kHorizon;) {
      int64_t w = kNoLimit;
      live(s, &w);
      if (w == kNoLimit || s + w >= kHorizon) break;
      ASSERT_GE(w, 1);
      s += static_cast<int>(w);
      wakes.push_back(s);
    }
    std::vector<int> changes;
    for (size_t i = 1; i < k.limits.size(); ++i) changes.push_back(k.limits[i].start);
    EXPECT_EQ(wakes, changes);
  }
}

// The timer lands on the edge itself, from the milliseconds of the load
// manager's clock: armed for what is left to the edge's second, it wakes a
// few milliseconds after it and the setpoints are asked for at once. A
// wake-up a little early re-arms for the rest without asking for anything.
TEST_F(RulesTest, TheTimerWakesAtTheEdgeItself) {
  const time_t now = kDay + 27;
  for (const SchRule &r : profile("3default", 0, "B", "", kDay, {{0, 16}}) +
                              profile("3default", 1, "S", "", now, {{0, 8}}, 0, "", testkit::utc_text(now + 25).c_str()))
    scheduler_add_rule(*c, r);
  scheduler_sort(*c);
  int asked = 0;
  hooks.limits_changed = [&] { ++asked; };
  struct Step {
    const char *what;
    int64_t at_ms;
    int32_t limit;
    int asked;
    int64_t timer_ms;  // -1: none
  } steps[] = {
      {"set 0.4 s into a second", now * 1000 + 400, 8, 1, 25000 - 400 + kScheduleSlackMs},
      {"woken 3 ms early", (now + 25) * 1000 - 3, 8, 1, 3 + kScheduleSlackMs},
      {"woken at the edge", (now + 25) * 1000 + kScheduleSlackMs, 16, 2, -1},
  };
  for (const Step &k : steps) {
    SCOPED_TRACE(k.what);
    clock_now_ms = [t = k.at_ms] { return t; };
    scheduler_launch_min_timer(*c);
    EXPECT_EQ(lc->scheduler_limit, k.limit);
    EXPECT_EQ(asked, k.asked);
    EXPECT_EQ(c->scheduler.timer.pending(), k.timer_ms >= 0);
    // The loop's clock has moved on a little since then.
    if (k.timer_ms >= 0) {
      EXPECT_LE(c->scheduler.timer.remaining(), k.timer_ms);
      EXPECT_GE(c->scheduler.timer.remaining(), k.timer_ms - 200);
    }
  }
  c->scheduler.timer.cancel();
}

// A session that cannot take the minimum current under its own limits (a
// 5 A TxProfile: its charge controller suspends it) holds no share: under a
// ChargePointMaxProfile of 16 A the other outlet gets all of it, bounded by
// its own limits, in the split of a new session and in the maximize pass
// alike. Plant 32 A, minimum 6 A, both outlets three-phase; the vehicles
// draw what they are offered.
TEST_F(RulesTest, ASuspendedConnectorHoldsNoShareUnderTheChargePointMaximum) {
  struct Case {
    const char *what;
    int left_tx, right_tx;  // TxProfile limits (0: none)
    int cap;                // ChargePointMaxProfile (0: none)
    int right_max;          // max_current of the right connector
    int32_t left, right;    // published
    int32_t split_left = -1, split_right = -1;  // at the new session, where it differs
  };
  const Case cases[] = {
      {"left below the minimum", 5, 0, 16, 32, 0, 16},
      {"left below the minimum, right bounded by its TxProfile", 5, 12, 16, 32, 0, 12},
      {"left below the minimum, right bounded by its maximum", 5, 0, 16, 10, 0, 10},
      {"left exactly at the minimum", 6, 0, 16, 32, 6, 10},
      // The cap's take-out goes one ampere from each in turn, down to the minimum.
      {"left above the minimum", 8, 0, 16, 32, 6, 10},
      {"both below the minimum", 5, 5, 16, 32, 0, 0},
      {"the maximum itself below the minimum", 0, 0, 5, 32, 0, 0},
      {"no maximum: the left alone waits", 5, 0, 0, 32, 0, 32},
      // Neither has a limit below the minimum, but the maximum holds the
      // minimum of one only: the newer session (the right) waits, and the
      // older one gets the maximum once the pass sees what it draws.
      {"the maximum holds one minimum only", 0, 0, 10, 32, 10, 0, 6, 0},
      {"the maximum holds both minimums exactly", 0, 0, 12, 32, 6, 6},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    reset(32, 6);
    c = cp(A);
    PhysicalConnector *left = session(A, "mennekes", "rst");
    PhysicalConnector *right = session(A, "schuko", "rst");
    lc = left->lc;
    uci_quelmard_connector_max_current_set(right->lc->uci_index, k.right_max);
    scheduler_init(*c);
    std::vector<SchRule> rules = profile("3default", 0, "D", "", kDay, {{0, 32}});
    if (k.cap) rules = rules + profile("1max", 0, "M", "", kDay, {{0, k.cap}});
    if (k.left_tx) rules = rules + profile("2current", 0, "L", "mennekes", kDay, {{0, k.left_tx}});
    if (k.right_tx) rules = rules + profile("2current", 0, "R", "schuko", kDay, {{0, k.right_tx}});
    for (const SchRule &r : rules) scheduler_add_rule(*c, r);
    eval(kDay + 60);
    new_session_pass(false);
    EXPECT_EQ(amps_of(A + ".mennekes"), k.split_left < 0 ? k.left : k.split_left) << "new session";
    EXPECT_EQ(amps_of(A + ".schuko"), k.split_right < 0 ? k.right : k.split_right) << "new session";
    bool deferred_pending = false;
    for (int pass = 0; pass < 3; ++pass) {
      for (PhysicalConnector *p : {left, right}) {
        const float a = static_cast<float>(published_amps(p->setpoints));
        draw(*p, {a, a, a});
      }
      const PassResult r = maximize_pass(deferred_pending);
      EXPECT_FALSE(r.no_min_ac || r.negative_margin) << "maximize " << pass;
      EXPECT_EQ(amps_of(A + ".mennekes"), k.left) << "maximize " << pass;
      EXPECT_EQ(amps_of(A + ".schuko"), k.right) << "maximize " << pass;
    }
  }
}

// The setpoints follow each connector's own limit: sessions on both outlets
// under a 6 A default of the point, a 9 A TxProfile on the left one's
// transaction.
TEST_F(RulesTest, SessionsAreOfferedTheirConnectorsLimit) {
  PhysicalConnector *left = session(A, "mennekes", "rst");
  PhysicalConnector *right = session(A, "schuko", "rst");
  for (const SchRule &r :
       profile("3default", 0, "1", "", kDay, {{0, 6}}) + profile("2current", 0, "2", "mennekes", kDay, {{0, 9}}))
    scheduler_add_rule(*c, r);
  eval(kDay + 60);
  new_session_pass(false);
  EXPECT_EQ(amps_of(A + ".mennekes"), 9);
  EXPECT_EQ(amps_of(A + ".schuko"), 6);
  EXPECT_EQ(left->setpoints, (Triple{9, 9, 9}));
  EXPECT_EQ(right->setpoints, (Triple{6, 6, 6}));
}

// A limit that changes at its moment reaches the setpoints at once.
TEST_F(RulesTest, ALimitThatChangesAsksForTheSetpoints) {
  int asked = 0;
  hooks.limits_changed = [&] { ++asked; };
  for (const SchRule &r : profile("3default", 0, "1", "", kDay + 100, {{0, 6}}, 60)) scheduler_add_rule(*c, r);
  scheduler_sort(*c);
  for (auto [at, limit, count] : {std::tuple{kDay, kNoLimit, 0}, {kDay + 100, 6, 1}, {kDay + 130, 6, 1},
                                  {kDay + 160, kNoLimit, 2}}) {
    clock_now_ms = [t = at] { return t * 1000LL; };
    scheduler_launch_min_timer(*c);
    EXPECT_EQ(lc->scheduler_limit, limit) << at - kDay;
    EXPECT_EQ(asked, count) << at - kDay;
  }
}

TEST_F(RulesTest, DateTimeForms) {
  time_t a = 0, b = 0, d = 0;
  ASSERT_EQ(s2datetime("2024-05-01T10:00:00Z", &a), 0);
  ASSERT_EQ(s2datetime("20240501T100000Z", &b), 0);
  ASSERT_EQ(s2datetime("2024-05-01T12:00:00+02:00", &d), 0);
  EXPECT_EQ(a, 1714557600);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, d);
  ASSERT_EQ(s2datetime("2024-05-01T10:00:00.123Z", &d), 0);
  EXPECT_EQ(d, a);
  ASSERT_EQ(s2datetime("2024-05-01 12:00:00", &d), 0);  // local: Berlin summer time
  EXPECT_EQ(d, a);
  for (const char *bad : {"", "0 0 8 * * *", "2024-05-01T10:00:00+02:00x", "abc", "2024-05-01X"})
    EXPECT_EQ(s2datetime(bad, &d), -1) << bad;
  EXPECT_EQ(s2datetime(nullptr, &d), -1);
}

TEST_F(RulesTest, DeferredWindows) {
  struct Case {
    const char *start, *finish;
    int hour;  // local time of the evaluation
    uint8_t deferred;
    int64_t timer_s;  // -1: no timer
  };
  const Case cases[] = {
      {"22:00:00", "06:00:00", 12, 1, 10 * 3600},
      {"22:00:00", "06:00:00", 23, 0, 7 * 3600},
      {"--:--:--", "--:--:--", 12, 0, -1},
      {"22:00:00", "--:--:--", 12, 0, -1},
      {"--:--:--", "06:00:00", 12, 0, 18 * 3600},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.start) + "-" + k.finish + " at " + std::to_string(k.hour));
    uci_quelmard_connector_start_deferred_set(lc->uci_index, k.start);
    uci_quelmard_connector_finish_deferred_set(lc->uci_index, k.finish);
    struct tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 5;
    tm.tm_mday = 1;
    tm.tm_hour = k.hour;
    tm.tm_isdst = -1;
    time_t at = mktime(&tm);
    clock_now_ms = [at] { return at * 1000LL; };
    set_logicalconnector_deferred_values(*lc);
    EXPECT_EQ(lc->deferred, k.deferred);
    EXPECT_EQ(lc->deferred_timer.pending(), k.timer_s >= 0);
    if (k.timer_s >= 0) {
      // The loop's clock has moved on by a few milliseconds since the timer was armed.
      EXPECT_NEAR(lc->deferred_timer.remaining(), std::min<int64_t>(k.timer_s, 86400) * 1000, 1000);
    }
  }
}

}  // namespace
}  // namespace qtest
