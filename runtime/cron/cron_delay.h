// Seconds from now to the next moment a cron expression matches, as the
// daemons' hourly and daily statistics timers arm themselves. Header-only so
// that it logs through whichever log library the daemon links.
#pragma once

#include <cstdint>
#include <ctime>

#include "cronexpr.h"
#include "log.h"

// A wrong expression, or one with no next moment, is logged and gives one day.
inline int64_t cron_next_delay(const char *expr, time_t now) {
  struct tm tm{};
  localtime_r(&now, &tm);
  now = mktime(&tm);
  cron_fields f{};
  const char *err = nullptr;
  cron_parse_expr(expr, &f, &err);
  time_t next = -1;
  if (err) {
    LOGWARN("wrong next hour cron expresion");
  } else {
    next = cron_next(&f, now);
    if (next == -1) LOGWARN("wrong next cron value");
  }
  int64_t delta = static_cast<int64_t>(next) - now;
  if (delta >= 0) return delta;
  LOGWARN("wrong next cron value -> 1d");
  return 86400;
}
