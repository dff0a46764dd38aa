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

namespace {

// The rules of one profile: same purpose, stack level, id and connector.
struct Group {
  const std::string *purposes, *connector, *id;
  int32_t stack_level;
  std::vector<const SchRule *> rules;
};

std::vector<Group> groups_of(const ChargingPoint &cp) {
  std::vector<Group> groups;
  for (const SchRule &r : cp.scheduler.rules) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group &x) {
      return *x.purposes == r.purposes && x.stack_level == r.stack_level && *x.id == r.id &&
             *x.connector == r.connector;
    });
    if (g == groups.end()) {
      groups.push_back({&r.purposes, &r.connector, &r.id, r.stack_level, {}});
      g = groups.end() - 1;
    }
    g->rules.push_back(&r);
  }
  return groups;
}

void wake_at(int64_t &wake, int64_t at, time_t t) {
  if (at > t && at - t < wake) wake = at - t;
}

// What one profile gives at t: in force when t lies in its validity window
// and one of its periods has begun, and the latest begun period is not the
// end of its schedule (kNoLimit: the profile then gives way to the next
// lower one). wake: seconds to its next window edge or period start.
struct GroupAt {
  bool in_force = false;
  int32_t amps = kNoLimit;
  int64_t wake = kNoLimit;
};

GroupAt group_at(const Group &g, time_t t) {
  GroupAt out;
  bool begun = false;
  int64_t closest = 0;
  for (const SchRule *r : g.rules) {
    // Validity window [from, to): a date-time, or a cron expression whose
    // last match opens it and next match closes it; empty is open.
    bool has_from = false, has_to = false, valid = true;
    time_t dt = 0;
    if (s2datetime(r->from.c_str(), &dt) == 0) {
      has_from = true;
      valid = valid && t >= dt;
      wake_at(out.wake, dt, t);
    } else if (!r->from.empty()) {
      cron_fields f{};
      const char *err = nullptr;
      cron_parse_expr(r->from.c_str(), &f, &err);
      if (err) {
        LOGINFO("wrong from cron expresion %s", r->from.c_str());
      } else {
        has_from = true;
        const time_t prev = cron_prev_utc(&f, t + 1), next = cron_next_utc(&f, t);
        if (prev == -1) LOGINFO("wrong prev cron value");
        if (next == -1) LOGINFO("wrong next cron value");
        valid = valid && prev != -1;
        if (next != -1) wake_at(out.wake, next, t);
      }
    }
    if (s2datetime(r->to.c_str(), &dt) == 0) {
      has_to = true;
      valid = valid && t < dt;
      wake_at(out.wake, dt, t);
    } else if (!r->to.empty()) {
      cron_fields f{};
      const char *err = nullptr;
      cron_parse_expr(r->to.c_str(), &f, &err);
      if (err) {
        LOGINFO("wrong to cron expresion %s", r->to.c_str());
      } else {
        has_to = true;
        const time_t next = cron_next_utc(&f, t);
        // A recurring window closes at the next match after its opening.
        valid = valid && next != -1;
        if (next != -1) wake_at(out.wake, next, t);
      }
    }
    if (!has_from && !has_to) LOGVERBOSE("no from or to");
    // The period start: a date-time starts once, a cron expression recurs.
    int64_t start = 0;
    bool started = false;
    time_t once_at = 0;
    if (s2datetime(r->cron.c_str(), &once_at) == 0) {
      start = static_cast<int64_t>(once_at) + r->offset;
      started = start <= t;
      wake_at(out.wake, start, t);
    } else {
      cron_fields f{};
      const char *err = nullptr;
      cron_parse_expr(r->cron.c_str(), &f, &err);
      if (err) {
        LOGINFO("wrong rule cron expresion %s", r->cron.c_str());
        continue;
      }
      const time_t prev = cron_prev_utc(&f, t + 1 - r->offset), next = cron_next_utc(&f, t - r->offset);
      if (next == -1) LOGINFO("wrong next cron rule value");
      else wake_at(out.wake, static_cast<int64_t>(next) + r->offset, t);
      started = prev != -1;
      start = static_cast<int64_t>(prev) + r->offset;
    }
    if (!valid || !started) continue;
    if (!begun || start > closest) {
      out.amps = r->amps;
      closest = start;
    } else if (start == closest) {
      out.amps = std::min(out.amps, r->amps);
    }
    begun = true;
  }
  out.in_force = begun && out.amps != kNoLimit;
  return out;
}

struct StackAt {
  int32_t amps = kNoLimit;
  int64_t wake = kNoLimit;
};

// The limit that the profiles of the given purposes (in order of
// precedence) aimed at `connector` give at t, with those of the whole point
// too when with_point: the first purpose that has a profile in force
// decides, and within it the highest stack level with a profile in force
// (the smallest of them at that level). Its wake counts every profile that
// ranks at or above the deciding one, as any of them may take over next.
StackAt stack_at(const std::vector<Group> &groups, time_t t, std::initializer_list<const char *> purposes,
                 const std::string &connector, bool with_point) {
  StackAt out;
  for (const char *purpose : purposes) {
    std::vector<const Group *> mine;
    for (const Group &g : groups)
      if (*g.purposes == purpose && (*g.connector == connector || (with_point && g.connector->empty())))
        mine.push_back(&g);
    std::stable_sort(mine.begin(), mine.end(),
                     [](const Group *a, const Group *b) { return a->stack_level > b->stack_level; });
    for (size_t i = 0; i < mine.size();) {
      const int32_t level = mine[i]->stack_level;
      bool found = false;
      for (; i < mine.size() && mine[i]->stack_level == level; ++i) {
        const GroupAt g = group_at(*mine[i], t);
        out.wake = std::min(out.wake, g.wake);
        if (!g.in_force) continue;
        found = true;
        out.amps = std::min(out.amps, g.amps);
      }
      if (found) return out;
    }
  }
  return out;
}

// The charge-point maximum: the ChargePointMax profiles of the whole point,
// a cap on the sum of its connectors.
StackAt point_cap_at(const std::vector<Group> &groups, time_t t) { return stack_at(groups, t, {"1max"}, "", false); }

// The limit of one connector on its own: its transaction's profile, else its
// default (a TxProfile or TxDefaultProfile of the whole point applies to
// each connector alone), and a maximum profile aimed at that connector.
StackAt connector_at(const std::vector<Group> &groups, time_t t, const std::string &connector) {
  StackAt tx = stack_at(groups, t, {"2current", "3default"}, connector, true);
  if (connector.empty()) return tx;
  StackAt mx = stack_at(groups, t, {"1max"}, connector, false);
  return {std::min(tx.amps, mx.amps), std::min(tx.wake, mx.wake)};
}

// What the rules give at t, the one computation behind both the live limits
// and the composite schedule: the cap of the point's ChargePointMax profiles
// on the sum of its connectors, the own limit of each named connector (""
// names the point's own profiles), and the seconds to the next moment one of
// them may change (kNoLimit: none).
struct LimitsAt {
  int32_t cap = kNoLimit;
  std::vector<int32_t> own;
  int64_t wake = kNoLimit;
};

LimitsAt limits_at(const std::vector<Group> &groups, time_t t, const std::vector<std::string> &connectors) {
  LimitsAt out;
  const StackAt cap = point_cap_at(groups, t);
  out.cap = cap.amps;
  out.wake = cap.wake;
  for (const std::string &c : connectors) {
    const StackAt own = connector_at(groups, t, c);
    out.own.push_back(own.amps);
    out.wake = std::min(out.wake, own.wake);
  }
  return out;
}

}  // namespace

int64_t scheduler_evaluate(ChargingPoint &cp, time_t now) {
  LOGINFO("%s %s", __func__, cp.serial.c_str());
  std::vector<std::string> names;
  for (auto &lc : cp.lcs) names.push_back(lc->name);
  const LimitsAt at = limits_at(groups_of(cp), now, names);
  cp.scheduler_limit = at.cap;
  for (size_t i = 0; i < cp.lcs.size(); ++i) cp.lcs[i]->scheduler_limit = at.own[i];
  return at.wake;
}

void scheduler_launch_min_timer(ChargingPoint &cp) {
  int32_t before = cp.scheduler_limit;
  std::vector<int32_t> lcs_before;
  for (auto &lc : cp.lcs) lcs_before.push_back(lc->scheduler_limit);
  // One reading of the clock: the rules are evaluated at its whole second,
  // and the timer lands on the next moment from its milliseconds.
  const int64_t now_ms = clock_now_ms();
  const time_t now = seconds_of(now_ms);
  int64_t next = scheduler_evaluate(cp, now);
  bool changed = before != cp.scheduler_limit;
  LOGINFO("scheduler %s %d", cp.serial.c_str(), cp.scheduler_limit);
  for (size_t i = 0; i < cp.lcs.size(); ++i) {
    LOGINFO("  lc %s %d", cp.lcs[i]->name.c_str(), cp.lcs[i]->scheduler_limit);
    changed = changed || lcs_before[i] != cp.lcs[i]->scheduler_limit;
  }
  // The setpoints follow a limit that changed at once, not at the next
  // periodic pass.
  if (changed && hooks.limits_changed) hooks.limits_changed();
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
  // The moment is a whole second of the wall clock: the timer is armed for
  // the milliseconds left to it (real time, as the wall clock runs), plus a
  // little so that it does not wake just before and evaluate twice.
  const int64_t into_second = now_ms - static_cast<int64_t>(now) * 1000;
  cp.scheduler.timer.set_real(next * 1000 - into_second + kScheduleSlackMs);
}

std::vector<CompositePeriod> scheduler_get_composite_scheduler(ChargingPoint &cp, const char *lc, int32_t duration,
                                                               time_t now) {
  std::vector<CompositePeriod> out;
  int64_t t = now;
  int64_t end = static_cast<int64_t>(now) + duration;
  LOGINFO("now %lld until %lld", static_cast<long long>(t), static_cast<long long>(end));
  const int phases = serialnumber2phases(cp.serial.c_str());
  if (lc)
    LOGINFO("sn %s conn %s", cp.serial.c_str(), lc);
  else
    LOGINFO("no connector");
  const std::vector<Group> groups = groups_of(cp);
  const std::vector<std::string> asked = {lc ? lc : ""};
  for (int guard = 0; guard < 100000; ++guard) {
    // A connector is offered its own limit under the charge-point maximum.
    const LimitsAt at = limits_at(groups, static_cast<time_t>(t), asked);
    int32_t amps = std::min(at.cap, at.own[0]);
    if (amps == kNoLimit) amps = serialnumber2maxcurrent(cp.serial.c_str(), lc ? lc : "");
    int64_t dur = at.wake;
    if (at.wake == kNoLimit || at.wake <= 0) dur = duration;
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
