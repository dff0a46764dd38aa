// Cron expressions: parse errors, field syntax, and the searches.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "cronexpr.h"

namespace {

// Local time of a date under the current TZ.
time_t local(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

class Cron : public ::testing::Test {
 protected:
  std::string old_tz;
  bool had_tz = false;
  void SetUp() override {
    if (const char *t = getenv("TZ")) {
      had_tz = true;
      old_tz = t;
    }
    tz("Europe/Berlin");
  }
  void TearDown() override {
    if (had_tz)
      setenv("TZ", old_tz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void tz(const char *z) {
    setenv("TZ", z, 1);
    tzset();
  }
  static cron_fields parse(const char *e) {
    cron_fields f{};
    const char *err = nullptr;
    cron_parse_expr(e, &f, &err);
    EXPECT_EQ(err, nullptr) << e << ": " << (err ? err : "");
    return f;
  }
};

TEST_F(Cron, ErrorTexts) {
  struct Case {
    const char *expr;
    const char *err;
  };
  std::string long_text(256, '*');
  const Case cases[] = {
      {nullptr, "Invalid NULL expression"},
      {"* * * * *", "Invalid number of fields, expression must consist of 6 fields"},
      {long_text.c_str(), "Invalid number of fields, expression must consist of 6 fields"},
      {"0 0 24 * * *", "Specified range exceeds maximum"},
      {"0 0 0 0 * *", "Specified range is less than minimum"},
      {"0 0 5-2 * * *", "Specified range start exceeds range end"},
      {"0 0 08 * * *", "Unsigned integer parse error 1"},
      {"0 0 -1 * * *", "Unsigned integer parse error 2"},
      {"0 0 x-2 * * *", "Unsigned integer parse error 2"},
      {"0 0 1-y * * *", "Unsigned integer parse error 3"},
      {"*/x 0 0 * * *", "Unsigned integer parse error 4"},
      {"*/0 0 0 * * *", "Incrementer may not be zero"},
      {"*/2/3 0 0 * * *", "Incrementer must have two fields"},
      {"0 0 1-2-3 * * *", "Specified range requires two fields"},
      {"0 0 0 * FOO *", "Specified range is less than minimum"},
      {"0 0 0 * * 8", "Specified range exceeds maximum"},
      {"60 0 0 * * *", "Specified range exceeds maximum"},
  };
  for (const Case &c : cases) {
    cron_fields f{};
    const char *err = nullptr;
    cron_parse_expr(c.expr, &f, &err);
    ASSERT_NE(err, nullptr) << (c.expr ? c.expr : "null");
    EXPECT_STREQ(err, c.err) << (c.expr ? c.expr : "null");
  }
}

TEST_F(Cron, FieldSyntax) {
  cron_fields a = parse("*/15 10/20 010 ? JAN-mar sun");
  EXPECT_EQ(a.seconds[0], 0x01);  // 0
  EXPECT_EQ(a.seconds[1], 0x80);  // 15
  EXPECT_EQ(a.minutes[1], 0x04);  // 10
  EXPECT_EQ(a.minutes[3], 0x40);  // 30
  EXPECT_EQ(a.hours[1], 0x01);    // 010 is 8
  EXPECT_EQ(a.months[0], 0x07);
  EXPECT_EQ(a.days_of_week[0], 0x01);
  EXPECT_EQ(a.days_of_month[0], 0xfe);
  // 7 and 0 are the same Sunday; whitespace runs separate, hex numbers work.
  cron_fields b = parse("  0  0x1e 0 1,,15 DEC 7 ");
  cron_fields c = parse("0 30 0 1,15 12 0");
  EXPECT_EQ(std::memcmp(&b, &c, sizeof b), 0);
}

TEST_F(Cron, StrictlyAfterAndBefore) {
  cron_fields half = parse("0 30 * * * *");
  EXPECT_EQ(cron_next(&half, local(2026, 6, 1, 10, 29, 59)), local(2026, 6, 1, 10, 30, 0));
  EXPECT_EQ(cron_next(&half, local(2026, 6, 1, 10, 30, 0)), local(2026, 6, 1, 11, 30, 0));
  cron_fields eight = parse("0 0 8 * * *");
  EXPECT_EQ(cron_prev(&eight, local(2026, 6, 2, 8, 0, 0)), local(2026, 6, 1, 8, 0, 0));
  EXPECT_EQ(cron_prev(&eight, local(2026, 6, 2, 8, 0, 1)), local(2026, 6, 2, 8, 0, 0));
  cron_fields d31 = parse("0 0 0 31 * *");
  EXPECT_EQ(cron_prev(&d31, local(2026, 6, 1, 12, 0, 0)), local(2026, 5, 31, 0, 0, 0));
  EXPECT_EQ(cron_next(&d31, local(2026, 6, 1, 12, 0, 0)), local(2026, 7, 31, 0, 0, 0));
}

TEST_F(Cron, DayOfMonthAndWeekdayBothMatch) {
  cron_fields f13 = parse("0 0 0 13 * FRI");
  // 13 March 2026 is a Friday; the next Friday the 13th is in November.
  EXPECT_EQ(cron_next(&f13, local(2026, 1, 1, 0, 0, 0)), local(2026, 2, 13, 0, 0, 0));
  EXPECT_EQ(cron_next(&f13, local(2026, 3, 13, 0, 0, 0)), local(2026, 11, 13, 0, 0, 0));
  cron_fields feb30 = parse("0 0 0 30 2 *");
  EXPECT_EQ(cron_next(&feb30, local(2026, 1, 1, 0, 0, 0)), -1);
  EXPECT_EQ(cron_prev(&feb30, local(2026, 1, 1, 0, 0, 0)), -1);
}

TEST_F(Cron, DailyAcrossDaylightSavingChanges) {
  cron_fields eight = parse("0 0 8 * * *");
  // Spring forward on 29 March 2026, back on 25 October 2026.
  for (auto [d1, d2] : {std::pair{local(2026, 3, 28, 9, 0, 0), local(2026, 3, 29, 8, 0, 0)},
                        {local(2026, 10, 24, 9, 0, 0), local(2026, 10, 25, 8, 0, 0)}}) {
    time_t n = cron_next(&eight, d1);
    EXPECT_EQ(n, d2);
    struct tm tm{};
    localtime_r(&n, &tm);
    EXPECT_EQ(tm.tm_hour, 8);
    EXPECT_EQ(cron_prev(&eight, d2 + 1), d2);
  }
  // The day of the change is 23 or 25 hours long.
  EXPECT_EQ(cron_next(&eight, local(2026, 3, 29, 8, 0, 0)) - local(2026, 3, 28, 8, 0, 0), 2 * 86400 - 3600);
}

TEST_F(Cron, SecondsUntilTheNextMatch) {
  struct Case {
    const char *expr;
    time_t now;
    int64_t seconds;
  } cases[] = {
      {"0 30 * * * *", local(2026, 6, 1, 10, 29, 58), 2},
      {"0 30 * * * *", local(2026, 6, 1, 10, 30, 0), 3600},
      {"0 0 0 * * *", local(2026, 6, 1, 21, 0, 0), 3 * 3600},
      {"0 0 0 * * *", local(2026, 3, 28, 12, 0, 0), 12 * 3600},
      {"0 0 0 * * *", local(2026, 3, 29, 0, 0, 0), 23 * 3600},  // spring forward
      {"0 0 0 30 2 *", local(2026, 1, 1, 0, 0, 0), -2},
      {"0 0 0 * *", local(2026, 1, 1, 0, 0, 0), -1},
  };
  for (const Case &c : cases) EXPECT_EQ(cron_seconds_until(c.expr, c.now), c.seconds) << c.expr;
}

TEST_F(Cron, UtcOnRequest) {
  cron_fields f = parse("0 0 8 * * *");
  time_t t = 1780300800;  // 2026-06-01 08:00:00 UTC
  EXPECT_EQ(cron_next_utc(&f, t - 1), t);
  EXPECT_EQ(cron_prev_utc(&f, t + 1), t);
  // In Berlin (UTC+2 in June) local 08:00 is 06:00 UTC.
  EXPECT_EQ(cron_next(&f, t - 3 * 3600), t - 2 * 3600);
}

}  // namespace
