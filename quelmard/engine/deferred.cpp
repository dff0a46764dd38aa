// Date-time texts of the rules, and the daily deferred-charging window of a
// logical connector (local time).
#include <cctype>
#include <cstring>

#include "cronexpr.h"
#include "log.h"
#include "plant.h"
#include "uci_quelmard.h"

namespace quelmard {

namespace {

// Reads a run of at most max_digits digits; false when there is none.
bool digits(const char *&p, long long &v, int max_digits = 14) {
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  v = 0;
  int n = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    if (++n > max_digits) return false;
    v = v * 10 + (*p++ - '0');
  }
  return true;
}

bool two(const char *&p, char sep, long long &a, long long &b, long long &c) {
  if (!digits(p, a)) return false;
  if (*p != sep) return false;
  ++p;
  if (!digits(p, b) || *p != sep) return false;
  ++p;
  return digits(p, c);
}

// "HH:MM:SS" and its daily cron "S M H * * *"; false when it does not scan.
bool daily_cron(const char *text, cron_fields &f, const char *what) {
  int h = 0, m = 0, s = 0;
  char extra = 0;
  if (!text || std::sscanf(text, "%d:%d:%d%c", &h, &m, &s, &extra) != 3) return false;
  char cron[64];
  snprintf(cron, sizeof cron, "%d %d %d * * *", s, m, h);
  const char *err = nullptr;
  f = {};
  cron_parse_expr(cron, &f, &err);
  if (err) {
    LOGINFO("wrong %s cron expresion %s", what, cron);
    return false;
  }
  return true;
}

void arm(LogicalConnector &lc, int64_t seconds) {
  if (seconds < 1) seconds = 1;
  if (seconds > kMaxTimerSeconds) seconds = kMaxTimerSeconds;
  LogicalConnector *p = &lc;
  lc.deferred_timer.cb = [p](loop::Timeout &) { set_logicalconnector_deferred_values(*p); };
  lc.deferred_timer.set(seconds * 1000);
}

}  // namespace

int s2datetime(const char *text, time_t *out) {
  LOGINFO("%s [%s]", __func__, text ? text : "");
  if (out) *out = 0;
  if (!text || !*text || !out) return -1;
  const char *p = text;
  long long y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
  if (!digits(p, n)) return -1;
  if (*p == '-') {
    y = n;
    ++p;
    if (!digits(p, mo) || *p != '-') return -1;
    ++p;
    if (!digits(p, d)) return -1;
  } else {
    y = n / 10000;
    mo = n / 100 % 100;
    d = n % 100;
  }
  if (*p == 'T' || *p == 't' || *p == ' ') {
    ++p;
    const char *q = p;
    long long t = 0;
    if (!digits(q, t)) return -1;
    if (*q == ':') {
      if (!two(p, ':', h, mi, s)) return -1;
    } else {
      p = q;
      h = t / 10000;
      mi = t / 100 % 100;
      s = t % 100;
    }
  }
  if (*p == '.' && std::isdigit(static_cast<unsigned char>(p[1]))) {
    ++p;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (*p == ' ') ++p;
  }
  if (y == 1) y = 1970;
  struct tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(mo - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(h);
  tm.tm_min = static_cast<int>(mi);
  tm.tm_sec = static_cast<int>(s);
  tm.tm_isdst = -1;
  if (*p == '\0') {
    *out = mktime(&tm);
    return 0;
  }
  if (*p == 'Z') {
    if (p[1] != '\0') return -1;
    *out = timegm(&tm);
    return 0;
  }
  if (*p == '+' || *p == '-') {
    int sign = *p == '+' ? 1 : -1;
    ++p;
    long long oh = 0, om = 0;
    const char *q = p;
    if (!digits(q, oh)) return -1;
    if (*q == ':') {
      q++;
      if (!digits(q, om)) return -1;
    } else {
      om = oh % 100;
      oh = oh / 100;
    }
    if (*q != '\0') return -1;
    *out = timegm(&tm) - sign * (oh * 3600 + om * 60);
    return 0;
  }
  return -1;
}

void set_logicalconnector_deferred(LogicalConnector &lc, uint8_t deferred) {
  LOGINFO("%s.%s deferred %d", lc.cp->serial.c_str(), lc.name.c_str(), deferred);
  lc.deferred = deferred;
}

void set_logicalconnector_deferred_values(LogicalConnector &lc) {
  if (uci_quelmard_connector_section(lc.uci_index).empty()) {
    LOGINFO("wrong uci index %d", lc.uci_index);
    return;
  }
  time_t now = clock_now();
  const char *start = uci_quelmard_connector_start_deferred_get(lc.uci_index);
  const char *finish = uci_quelmard_connector_finish_deferred_get(lc.uci_index);
  LOGINFO("start_deferred %s", start);
  LOGINFO("finish_deferred %s", finish);
  cron_fields fs{}, ff{};
  bool has_start = daily_cron(start, fs, "start");
  bool has_finish = daily_cron(finish, ff, "finish");
  time_t next_start = has_start ? cron_next(&fs, now) : -1;
  time_t next_finish = has_finish ? cron_next(&ff, now) : -1;
  if (has_start) LOGINFO("cron expr %s now %ld prev %ld next %ld", start, static_cast<long>(now),
                         static_cast<long>(cron_prev(&fs, now)), static_cast<long>(next_start));
  lc.deferred_timer.cancel();
  bool released = false;
  if (has_start && has_finish && next_start != -1 && next_finish != -1) {
    if (next_start < next_finish) {
      set_logicalconnector_deferred(lc, 1);
      LOGINFO("timeout to start charging %ld", static_cast<long>(next_start - now));
      arm(lc, next_start - now);
    } else {
      set_logicalconnector_deferred(lc, 0);
      LOGINFO("timeout to stop charging %ld", static_cast<long>(next_finish - now));
      arm(lc, next_finish - now);
      released = true;
    }
  } else if (has_finish && !has_start && next_finish != -1) {
    set_logicalconnector_deferred(lc, 0);
    LOGINFO("timeout to stop charging %ld", static_cast<long>(next_finish - now));
    arm(lc, next_finish - now);
    released = true;
  } else {
    // Neither, or a start without a finish: no window.
    set_logicalconnector_deferred(lc, 0);
    LOGINFO("no start/stop timers");
  }
  if (released && hooks.deferred_released) hooks.deferred_released();
}

}  // namespace quelmard
