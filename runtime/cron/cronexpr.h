// Six-field cron expressions (second minute hour day-of-month month
// day-of-week) parsed into bit sets, and the next or previous matching
// moment. Matching runs on local broken-down time (or UTC on request),
// normalised after every change, and gives up five years from the start.
#pragma once

#include <cstdint>
#include <ctime>

// Bit n of a set is bit n % 8 of byte n / 8. Zero it before parsing.
struct cron_fields {
  uint8_t seconds[8];
  uint8_t minutes[8];
  uint8_t hours[3];
  uint8_t days_of_week[1];  // 0 = Sunday
  uint8_t days_of_month[4];  // 1..31
  uint8_t months[2];         // 0 = January
};

// Fills target; *error (when given) is nullptr on success, else the reason.
void cron_parse_expr(const char *expression, cron_fields *target, const char **error);
// The earliest matching time strictly after date, or -1.
time_t cron_next(const cron_fields *expr, time_t date);
// The latest matching time strictly before date, or -1.
time_t cron_prev(const cron_fields *expr, time_t date);
// The same on UTC broken-down time.
time_t cron_next_utc(const cron_fields *expr, time_t date);
time_t cron_prev_utc(const cron_fields *expr, time_t date);

// Seconds from now (taken through local time and back) until the next local
// match of expression: -1 when it does not parse, -2 when nothing matches.
int64_t cron_seconds_until(const char *expression, time_t now);
