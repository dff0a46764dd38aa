// Charging-profile rules of a charging point: storage, order, evaluation at
// a moment into the limits of the charging point and its logical
// connectors, and the composite schedule. Rule crons come from the backend
// link in UTC and are matched in UTC; a rule whose period start is a
// date-time instead of a cron expression starts once.
#include <algorithm>
#include <cstring>

#include "cronexpr.h"
#include "hwutil.h"
#include "log.h"
#include "plant.h"
#include "uci_quelmard.h"

namespace quelmard {

namespace {

constexpr size_t kShortField = 63;
constexpr size_t kLongField = 127;

bool parse_int(const std::string &s, int32_t &out) {
  if (s.empty() || s.size() > 11) return false;
  char *end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

std::vector<std::string> split_semicolons(const std::string &s) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(';', start);
    f.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return f;
}

bool valid_purposes(const std::string &p) { return p == "1max" || p == "2current" || p == "3default"; }

// The limit a rule aims at: the charging point's, or its connector's.
int32_t *rule_target(ChargingPoint &cp, const SchRule &r) {
  if (r.connector.empty()) return &cp.scheduler_limit;
  for (auto &lc : cp.lcs)
    if (lc->name == r.connector) return &lc->scheduler_limit;
  return nullptr;
}

void apply_group(ChargingPoint &cp, const SchRule &r, int32_t group_amps) {
  int32_t *limit = rule_target(cp, r);
  if (!limit) return;
  if (group_amps < *limit) {
    *limit = group_amps;
    LOGINFO("limit %s %s -> %d", cp.serial.c_str(), r.connector.c_str(), group_amps);
  }
}

void lift_limits(ChargingPoint &cp) {
  cp.scheduler_limit = kNoLimit;
  for (auto &lc : cp.lcs) lc->scheduler_limit = kNoLimit;
}

void commit() {
  uci_quelmard_save();
  uci_quelmard_commit();
}

}  // namespace

std::string sch_rule_text(const SchRule &r) {
  char num[3][16];
  snprintf(num[0], sizeof num[0], "%d", r.stack_level);
  snprintf(num[1], sizeof num[1], "%d", r.offset);
  std::string s = std::string(num[0]) + ";" + r.purposes + ";" + r.id + ";" + r.connector + ";" + r.from + ";" +
                  r.to + ";" + r.cron + ";" + num[1] + ";" + (r.once ? "on" : "off") + ";";
  snprintf(num[2], sizeof num[2], "%d", r.amps);
  s += num[2];
  snprintf(num[2], sizeof num[2], "%d", r.power);
  return s + ";" + num[2];
}

bool sch_rule_parse(const std::string &text, SchRule &r) {
  std::vector<std::string> f = split_semicolons(text);
  if (f.size() != 11) return false;
  r = {};
  if (!parse_int(f[0], r.stack_level) || !parse_int(f[7], r.offset) || !parse_int(f[9], r.amps) ||
      !parse_int(f[10], r.power))
    return false;
  // Purposes, id, cron expression and once are never empty; connector, from
  // and to may be.
  if (f[1].empty() || f[2].empty() || f[6].empty() || f[8].empty()) return false;
  if (f[1].size() > kShortField || f[2].size() > kShortField || f[3].size() > kShortField ||
      f[4].size() > kLongField || f[5].size() > kLongField || f[6].size() > kLongField || f[8].size() > kShortField)
    return false;
  r.purposes = f[1];
  r.id = f[2];
  r.connector = f[3];
  r.from = f[4];
  r.to = f[5];
  r.cron = f[6];
  r.once = f[8] == "on";
  return true;
}

void scheduler_init(ChargingPoint &cp) {
  cp.scheduler.rules.clear();
  cp.scheduler.serial = cp.serial;
  lift_limits(cp);
}

int scheduler_add_rule(ChargingPoint &cp, const SchRule &r) {
  LOGVERBOSE("rule %d %s %s %s %s %s %s %d %d %d %d", r.stack_level, r.purposes.c_str(), r.id.c_str(),
             r.connector.c_str(), r.from.c_str(), r.to.c_str(), r.cron.c_str(), r.offset, r.once, r.amps, r.power);
  cp.scheduler.rules.push_back(r);
  return 0;
}

void uci_scheduler_load_list(ChargingPoint &cp) {
  scheduler_init(cp);
  std::vector<std::string> values;
  if (ucix_context *uci = uci_quelmard_context())
    ucix_get_option_list(uci, "quelmard", cp.serial.c_str(), "scheduler", values);
  for (const std::string &v : values) {
    SchRule r;
    if (!sch_rule_parse(v, r)) {
      LOGWARN("dont add rule %s ret %d", v.c_str(), -1);
      continue;
    }
    if (!valid_purposes(r.purposes)) {
      LOGWARN("wrong purposes %d", -1);
      continue;
    }
    LOGVERBOSE("add rule %s", v.c_str());
    scheduler_add_rule(cp, r);
  }
  scheduler_sort(cp);
  scheduler_dump(cp);
}

int uci_scheduler_add_rule(ChargingPoint &cp, const SchRule &r) {
  scheduler_add_rule(cp, r);
  if (ucix_context *uci = uci_quelmard_context()) {
    ucix_list_append(uci, "quelmard", cp.serial.c_str(), "scheduler", sch_rule_text(r).c_str());
    commit();
  }
  return 0;
}

int uci_scheduler_del_rule(ChargingPoint &cp, const std::string &id) {
  auto &rules = cp.scheduler.rules;
  for (auto it = rules.begin(); it != rules.end();) {
    if (it->id != id) {
      ++it;
      continue;
    }
    if (ucix_context *uci = uci_quelmard_context()) {
      ucix_list_delete(uci, "quelmard", cp.serial.c_str(), "scheduler", sch_rule_text(*it).c_str());
      commit();
    }
    it = rules.erase(it);
  }
  return 0;
}

void scheduler_del_all_once(ChargingPoint &cp, const std::string &connector) {
  auto &rules = cp.scheduler.rules;
  for (auto it = rules.begin(); it != rules.end();) {
    if (!it->once || it->connector != connector) {
      ++it;
      continue;
    }
    if (ucix_context *uci = uci_quelmard_context()) {
      ucix_list_delete(uci, "quelmard", cp.serial.c_str(), "scheduler", sch_rule_text(*it).c_str());
      commit();
    }
    it = rules.erase(it);
  }
}

void scheduler_sort(ChargingPoint &cp) {
  std::stable_sort(cp.scheduler.rules.begin(), cp.scheduler.rules.end(), [](const SchRule &a, const SchRule &b) {
    if (a.purposes != b.purposes) return a.purposes < b.purposes;
    if (a.stack_level != b.stack_level) return a.stack_level > b.stack_level;
    if (a.id != b.id) return a.id < b.id;
    if (a.connector != b.connector) return a.connector < b.connector;
    return a.cron < b.cron;
  });
}

const SchRule *scheduler_find_rule(ChargingPoint &cp, const std::string &id) {
  for (const SchRule &r : cp.scheduler.rules)
    if (r.id == id) {
      LOGINFO("rule %s", sch_rule_text(r).c_str());
      return &r;
    }
  return nullptr;
}

void scheduler_dump(ChargingPoint &cp) {
  LOGINFO("amps %d", cp.scheduler_limit);
  LOGINFO("count %d", static_cast<int>(cp.scheduler.rules.size()));
  for (const SchRule &r : cp.scheduler.rules) LOGINFO("%s", sch_rule_text(r).c_str());
}

int64_t scheduler_evaluate(ChargingPoint &cp, time_t now, bool composite, const char *lc) {
  LOGINFO("%s %s", __func__, cp.serial.c_str());
  lift_limits(cp);
  bool flag_max = false, flag_current = false, flag_default = false;
  std::string cur_purpose, cur_id, cur_conn;
  int matched = 0;
  int32_t cur_stack = kNoLimit;
  int64_t closest = 0;
  int32_t group_amps = kNoLimit;
  int64_t next_wake = kNoLimit;
  const SchRule *prev = nullptr;
  for (const SchRule &r : cp.scheduler.rules) {
    if (r.purposes != cur_purpose) {
      LOGINFO("new purposes %s", r.purposes.c_str());
      if (flag_current) {
        LOGINFO("new stacklevel %d matched %d 2 current -> exit", r.stack_level, matched);
        break;
      }
      cur_purpose = r.purposes;
      matched = 0;
      cur_stack = kNoLimit;
    }
    if (r.stack_level < cur_stack) {
      if (flag_current) {
        LOGINFO("new stacklevel %d matched %d 2 current -> exit", r.stack_level, matched);
        break;
      }
      if (matched == 1) {
        LOGINFO("new stacklevel %d matched %d -> continue, find next purpose", r.stack_level, matched);
        continue;
      }
      LOGINFO("new stacklevel %d matched %d -> continue at same purpose", r.stack_level, matched);
      cur_stack = r.stack_level;
    }
    if (r.id != cur_id) {
      LOGINFO("new id %s", r.id.c_str());
      if (prev) apply_group(cp, *prev, group_amps);
      group_amps = kNoLimit;
      closest = 0;
      cur_id = r.id;
    }
    if (r.connector != cur_conn) {
      LOGINFO("new connector %s", r.connector.c_str());
      cur_conn = r.connector;
    }
    if (composite && !r.connector.empty() && !(lc && r.connector == lc)) {
      LOGINFO("filtered");
      continue;
    }
    // Window.
    bool has_from = false, has_to = false;
    int64_t from_at = 0, next_from = 0, to_at = 0;
    time_t dt = 0;
    if (s2datetime(r.from.c_str(), &dt) == 0) {
      has_from = true;
      from_at = next_from = dt;
    } else {
      cron_fields f{};
      const char *err = nullptr;
      cron_parse_expr(r.from.c_str(), &f, &err);
      if (err) {
        LOGINFO("wrong from cron expresion %s", r.from.c_str());
      } else {
        has_from = true;
        from_at = cron_prev_utc(&f, now);
        next_from = cron_next_utc(&f, now);
        if (from_at == -1) LOGINFO("wrong prev cron value");
        if (next_from == -1) LOGINFO("wrong next cron value");
      }
    }
    if (s2datetime(r.to.c_str(), &dt) == 0) {
      has_to = true;
      to_at = dt;
    } else {
      cron_fields f{};
      const char *err = nullptr;
      cron_parse_expr(r.to.c_str(), &f, &err);
      if (err) {
        LOGINFO("wrong to cron expresion %s", r.to.c_str());
      } else {
        has_to = true;
        to_at = cron_next_utc(&f, now);
      }
    }
    LOGINFO("from %d to %d", has_from, has_to);
    bool active;
    if (has_from && has_to)
      active = from_at <= now && now <= to_at;
    else if (has_from)
      active = composite ? now > from_at : now >= from_at;
    else if (has_to)
      active = composite ? now < to_at : now <= to_at;
    else {
      LOGINFO("no from or to");
      active = true;
    }
    // A period start given as a date-time happens once (a profile that does
    // not recur): the rule counts from that moment on and not before.
    time_t once_at = 0;
    const bool one_shot = s2datetime(r.cron.c_str(), &once_at) == 0;
    const int64_t begins = static_cast<int64_t>(once_at) + r.offset;
    if (one_shot && begins > now) {
      if (begins - now < next_wake) next_wake = begins - now;
      active = false;
    }
    if (active && one_shot) {
      if (r.purposes == "1max") flag_max = true;
      if (r.purposes == "2current") flag_current = true;
      if (r.purposes == "3default") flag_default = true;
      matched = 1;
      LOGINFO("prev_rule %lld offset %d", static_cast<long long>(begins), r.offset);
      if (begins > closest) {
        group_amps = r.amps;
        closest = begins;
      } else if (begins == closest) {
        group_amps = std::min(group_amps, r.amps);
      }
      LOGINFO("closest prev rule %lld now %lld -> %dA", static_cast<long long>(closest), static_cast<long long>(now),
              group_amps);
    } else if (active) {
      if (r.purposes == "1max") flag_max = true;
      if (r.purposes == "2current") flag_current = true;
      if (r.purposes == "3default") flag_default = true;
      matched = 1;
      cron_fields f{};
      const char *err = nullptr;
      cron_parse_expr(r.cron.c_str(), &f, &err);
      if (err) {
        LOGINFO("wrong rule cron expresion %s", r.cron.c_str());
      } else {
        int64_t start = static_cast<int64_t>(cron_prev_utc(&f, now + 1 - r.offset)) + r.offset;
        LOGINFO("prev_rule %lld offset %d", static_cast<long long>(start), r.offset);
        time_t nx = cron_next_utc(&f, now - r.offset);
        if (nx == -1) LOGINFO("wrong next cron rule value");
        int64_t wait = static_cast<int64_t>(nx) + r.offset - now;
        if (wait < next_wake) next_wake = wait;
        if (start > closest) {
          group_amps = r.amps;
          closest = start;
          LOGINFO("closest prev rule %lld now %lld -> %dA", static_cast<long long>(start), static_cast<long long>(now),
                  group_amps);
        } else if (start == closest) {
          group_amps = std::min(group_amps, r.amps);
          LOGINFO("closest prev rule %lld now %lld -> %dA", static_cast<long long>(start), static_cast<long long>(now),
                  group_amps);
        }
      }
    }
    if (has_from && next_from - now > 0 && next_from - now < next_wake) next_wake = next_from - now;
    if (has_to && to_at - now >= 1 && to_at - now < next_wake) next_wake = to_at - now;
    prev = &r;
  }
  (void)flag_max;
  (void)flag_default;
  if (prev) apply_group(cp, *prev, group_amps);
  return next_wake;
}

void scheduler_launch_min_timer(ChargingPoint &cp) {
  int64_t next = scheduler_evaluate(cp, clock_now());
  LOGINFO("scheduler %s %d", cp.serial.c_str(), cp.scheduler_limit);
  for (auto &lc : cp.lcs) LOGINFO("  lc %s %d", lc->name.c_str(), lc->scheduler_limit);
  if (next == kNoLimit) {
    LOGINFO("no scheduler timers");
    cp.scheduler.timer.cancel();
    return;
  }
  LOGINFO("min timer %lld", static_cast<long long>(next));
  if (next <= 0) next = 10;
  next = std::min(next, kMaxTimerSeconds);
  ChargingPoint *p = &cp;
  cp.scheduler.timer.cb = [p](loop::Timeout &) {
    LOGINFO("scheduler_launch_min_timer_cb");
    scheduler_launch_min_timer(*p);
  };
  cp.scheduler.timer.set(next * 1000);
}

std::vector<CompositePeriod> scheduler_get_composite_scheduler(ChargingPoint &cp, const char *lc, int32_t duration,
                                                               time_t now) {
  std::vector<CompositePeriod> out;
  int64_t t = now;
  int64_t end = static_cast<int64_t>(now) + duration;
  LOGINFO("now %lld until %lld", static_cast<long long>(t), static_cast<long long>(end));
  const int phases = serialnumber2phases(cp.serial.c_str());
  LogicalConnector *l = nullptr;
  if (lc)
    for (auto &x : cp.lcs)
      if (x->name == lc) l = x.get();
  for (int guard = 0; guard < 100000; ++guard) {
    int64_t next = scheduler_evaluate(cp, static_cast<time_t>(t), true, lc);
    int32_t amps;
    if (!lc) {
      LOGINFO("no connector");
      amps = cp.scheduler_limit;
    } else {
      LOGINFO("sn %s conn %s", cp.serial.c_str(), lc);
      amps = std::min(l ? l->scheduler_limit : kNoLimit, cp.scheduler_limit);
    }
    if (amps == kNoLimit) amps = serialnumber2maxcurrent(cp.serial.c_str(), lc ? lc : "");
    int64_t dur = next;
    if (next == kNoLimit || next <= 0) dur = duration;
    int64_t power = static_cast<int64_t>(amps) * 230 * phases;
    if (power < 0 || power > kNoLimit) power = kNoLimit;
    LOGINFO("add duration, amps and power");
    out.push_back({sat32(dur), amps, static_cast<int32_t>(power)});
    if (dur == kNoLimit || dur <= 0) {
      LOGINFO("no scheduler timers");
      break;
    }
    t += dur;
    LOGINFO("min timer %lld", static_cast<long long>(dur));
    LOGINFO("now %lld until %lld", static_cast<long long>(t), static_cast<long long>(end));
    if (t >= end) break;
  }
  return out;
}

}  // namespace quelmard
