#include "cronexpr.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxExpression = 256;
constexpr int kYearBound = 5;

void set_bit(uint8_t *set, int n) { set[n / 8] = static_cast<uint8_t>(set[n / 8] | (1u << (n % 8))); }
bool get_bit(const uint8_t *set, int n) { return (set[n / 8] >> (n % 8)) & 1u; }

std::vector<std::string> split(const std::string &s, char sep, bool drop_empty) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      if (!drop_empty || !cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!drop_empty || !cur.empty()) out.push_back(cur);
  return out;
}

// Unsigned number with base detection (0x hex, leading 0 octal); false for
// anything else.
bool parse_uint(const std::string &s, int &out) {
  if (s.empty() || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

void replace_all(std::string &s, const char *from, const std::string &to) {
  size_t n = std::strlen(from);
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, n, to);
}

const char *check_range(int a, int b, int min, int max) {
  if (a > max || b > max) return "Specified range exceeds maximum";
  if (a < min || b < min) return "Specified range is less than minimum";
  if (a > b) return "Specified range start exceeds range end";
  return nullptr;
}

// A range "a-b" (or a single value when single): bounds into a, b.
const char *parse_range(const std::string &item, int min, int max, int &a, int &b, bool open_end) {
  if (item == "*") {
    a = min;
    b = max;
    return nullptr;
  }
  if (item.find('-') == std::string::npos) {
    if (!parse_uint(item, a)) return "Unsigned integer parse error 1";
    b = open_end ? max : a;
    return check_range(a, a, min, max);
  }
  std::vector<std::string> p = split(item, '-', false);
  if (p.size() != 2) return "Specified range requires two fields";
  if (!parse_uint(p[0], a)) return "Unsigned integer parse error 2";
  if (!parse_uint(p[1], b)) return "Unsigned integer parse error 3";
  return check_range(a, b, min, max);
}

const char *parse_field(const std::string &field, int min, int max, uint8_t *set) {
  for (const std::string &item : split(field, ',', true)) {
    int a = 0, b = 0, step = 1;
    const char *err = nullptr;
    if (item.find('/') != std::string::npos) {
      std::vector<std::string> p = split(item, '/', false);
      if (p.size() != 2) return "Incrementer must have two fields";
      if (!parse_uint(p[1], step)) return "Unsigned integer parse error 4";
      if (step == 0) return "Incrementer may not be zero";
      err = parse_range(p[0], min, max, a, b, true);
    } else {
      err = parse_range(item, min, max, a, b, false);
    }
    if (err) return err;
    for (int v = a; v <= b; v += step) set_bit(set, v);
  }
  return nullptr;
}

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const char *parse(const char *expression, cron_fields *t) {
  if (!expression) return "Invalid NULL expression";
  std::vector<std::string> fields;
  size_t len = strnlen(expression, kMaxExpression);
  if (len < kMaxExpression) {
    for (std::string f : split(expression, ' ', true)) {
      std::string clean;
      for (char c : f)
        if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
      if (!clean.empty()) fields.push_back(clean);
    }
  }
  if (fields.size() != 6) return "Invalid number of fields, expression must consist of 6 fields";
  if (const char *e = parse_field(fields[0], 0, 59, t->seconds)) return e;
  if (const char *e = parse_field(fields[1], 0, 59, t->minutes)) return e;
  if (const char *e = parse_field(fields[2], 0, 23, t->hours)) return e;

  std::string dow = fields[5] == "?" ? "*" : upper(fields[5]);
  static const char *days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  for (int i = 0; i < 7; ++i) replace_all(dow, days[i], std::to_string(i));
  uint8_t week[1] = {0};
  if (const char *e = parse_field(dow, 0, 7, week)) return e;
  // 7 is Sunday too.
  if (get_bit(week, 7)) set_bit(week, 0);
  t->days_of_week[0] = static_cast<uint8_t>(week[0] & 0x7f);

  std::string dom = fields[3] == "?" ? "*" : fields[3];
  if (const char *e = parse_field(dom, 1, 31, t->days_of_month)) return e;

  std::string mon = upper(fields[4]);
  static const char *months[] = {"FOO", "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  for (int i = 0; i < 13; ++i) replace_all(mon, months[i], std::to_string(i));
  uint8_t m[2] = {0, 0};
  if (const char *e = parse_field(mon, 1, 12, m)) return e;
  for (int i = 1; i <= 12; ++i)
    if (get_bit(m, i)) set_bit(t->months, i - 1);
  return nullptr;
}

// ---- searching ----

struct Clock {
  bool utc;
  bool broken(time_t t, struct tm &out) const {
    return utc ? gmtime_r(&t, &out) != nullptr : localtime_r(&t, &out) != nullptr;
  }
  time_t make(struct tm &tm) const {
    tm.tm_isdst = -1;
    return utc ? timegm(&tm) : mktime(&tm);
  }
};

// First allowed value >= from (up to max), or -1.
int next_bit(const uint8_t *set, int from, int max) {
  for (int v = from; v <= max; ++v)
    if (get_bit(set, v)) return v;
  return -1;
}
int prev_bit(const uint8_t *set, int from, int min) {
  for (int v = from; v >= min; --v)
    if (get_bit(set, v)) return v;
  return -1;
}

bool day_allowed(const cron_fields *e, const struct tm &tm) {
  return get_bit(e->days_of_month, tm.tm_mday) && get_bit(e->days_of_week, tm.tm_wday);
}

bool any(const uint8_t *set, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (set[i]) return true;
  return false;
}

bool usable(const cron_fields *e) {
  return e && any(e->seconds, 8) && any(e->minutes, 8) && any(e->hours, 3) && any(e->days_of_week, 1) &&
         any(e->days_of_month, 4) && any(e->months, 2);
}

time_t search_next(const cron_fields *e, time_t date, const Clock &clk) {
  if (!usable(e)) return -1;
  struct tm tm{};
  if (!clk.broken(date, tm)) return -1;
  const int start_year = tm.tm_year;
  time_t cur = date + 1;
  // Each step moves forward by at least one second to a candidate; the
  // bound ends expressions that never match.
  for (int guard = 0; guard < 100000; ++guard) {
    if (!clk.broken(cur, tm)) return -1;
    if (tm.tm_year - start_year >= kYearBound) return -1;
    if (!get_bit(e->months, tm.tm_mon)) {
      int m = next_bit(e->months, tm.tm_mon + 1, 11);
      if (m < 0) {
        tm.tm_year += 1;
        m = next_bit(e->months, 0, 11);
      }
      tm.tm_mon = m;
      tm.tm_mday = 1;
      tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    } else if (!day_allowed(e, tm)) {
      tm.tm_mday += 1;
      tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    } else if (!get_bit(e->hours, tm.tm_hour)) {
      int h = next_bit(e->hours, tm.tm_hour + 1, 23);
      if (h < 0) {
        tm.tm_mday += 1;
        h = 0;
      }
      tm.tm_hour = h;
      tm.tm_min = tm.tm_sec = 0;
    } else if (!get_bit(e->minutes, tm.tm_min)) {
      int m = next_bit(e->minutes, tm.tm_min + 1, 59);
      if (m < 0) {
        tm.tm_hour += 1;
        m = 0;
      }
      tm.tm_min = m;
      tm.tm_sec = 0;
    } else if (!get_bit(e->seconds, tm.tm_sec)) {
      int s = next_bit(e->seconds, tm.tm_sec + 1, 59);
      if (s < 0) {
        tm.tm_min += 1;
        s = 0;
      }
      tm.tm_sec = s;
    } else {
      return cur;
    }
    time_t n = clk.make(tm);
    if (n == -1) return -1;
    // Normalisation across a clock change may land at or before cur.
    cur = n > cur ? n : cur + 1;
  }
  return -1;
}

time_t search_prev(const cron_fields *e, time_t date, const Clock &clk) {
  if (!usable(e)) return -1;
  struct tm tm{};
  if (!clk.broken(date, tm)) return -1;
  const int start_year = tm.tm_year;
  time_t cur = date - 1;
  for (int guard = 0; guard < 100000; ++guard) {
    if (!clk.broken(cur, tm)) return -1;
    if (start_year - tm.tm_year >= kYearBound) return -1;
    time_t n;
    if (!get_bit(e->months, tm.tm_mon)) {
      // Back to the last second before the first of this month.
      tm.tm_mday = 1;
      tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      n = clk.make(tm) - 1;
    } else if (!day_allowed(e, tm)) {
      tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      n = clk.make(tm) - 1;
    } else if (!get_bit(e->hours, tm.tm_hour)) {
      int h = prev_bit(e->hours, tm.tm_hour - 1, 0);
      if (h < 0) {
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        n = clk.make(tm) - 1;
      } else {
        tm.tm_hour = h;
        tm.tm_min = tm.tm_sec = 59;
        n = clk.make(tm);
      }
    } else if (!get_bit(e->minutes, tm.tm_min)) {
      int m = prev_bit(e->minutes, tm.tm_min - 1, 0);
      if (m < 0) {
        tm.tm_min = tm.tm_sec = 0;
        n = clk.make(tm) - 1;
      } else {
        tm.tm_min = m;
        tm.tm_sec = 59;
        n = clk.make(tm);
      }
    } else if (!get_bit(e->seconds, tm.tm_sec)) {
      int s = prev_bit(e->seconds, tm.tm_sec - 1, 0);
      if (s < 0) {
        tm.tm_sec = 0;
        n = clk.make(tm) - 1;
      } else {
        tm.tm_sec = s;
        n = clk.make(tm);
      }
    } else {
      return cur;
    }
    if (n == -2) return -1;
    cur = n < cur ? n : cur - 1;
  }
  return -1;
}

}  // namespace

void cron_parse_expr(const char *expression, cron_fields *target, const char **error) {
  const char *err = target ? parse(expression, target) : "Invalid NULL expression";
  if (error) *error = err;
}

time_t cron_next(const cron_fields *expr, time_t date) { return search_next(expr, date, Clock{false}); }
time_t cron_prev(const cron_fields *expr, time_t date) { return search_prev(expr, date, Clock{false}); }
time_t cron_next_utc(const cron_fields *expr, time_t date) { return search_next(expr, date, Clock{true}); }
time_t cron_prev_utc(const cron_fields *expr, time_t date) { return search_prev(expr, date, Clock{true}); }

int64_t cron_seconds_until(const char *expression, time_t now) {
  struct tm tm{};
  if (!localtime_r(&now, &tm)) return -2;
  now = mktime(&tm);
  cron_fields f{};
  const char *err = nullptr;
  cron_parse_expr(expression, &f, &err);
  if (err) return -1;
  time_t next = cron_next(&f, now);
  if (next == -1) return -2;
  return static_cast<int64_t>(next) - now;
}
