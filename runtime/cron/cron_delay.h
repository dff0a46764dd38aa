// Seconds from now to the next moment a cron expression matches, as the
// daemons' hourly and daily statistics timers arm themselves. Header-only so
// that it logs through whichever log library the daemon links.
#pragma once

#include <cstdint>
#include <ctime>

#include "cronexpr.h"
#include "log.h"

// A wrong expression, or one with no next moment, is logged and gives one day.
inline int64_t next_cronexpr(const char *expr, time_t now) {
  int64_t s = cron_seconds_until(expr, now);
  if (s == -1) LOGWARN("wrong next hour cron expresion");
  if (s == -2) LOGWARN("wrong next cron value");
  if (s >= 0) return s;
  LOGWARN("wrong next cron value -> 1d");
  return 86400;
}
