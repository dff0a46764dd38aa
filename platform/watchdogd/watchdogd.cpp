#include "watchdogd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log.h"

namespace watchdogd {

namespace {

struct ModeName {
  Mode mode;
  const char *name;
};
constexpr ModeName MODES[] = {
    {Mode::normal, "normal"}, {Mode::refuse, "refuse"}, {Mode::silent, "silent"},
    {Mode::short_reply, "short"}, {Mode::split, "split"},
};

wdog::wdog_msg refuse(const wdog::wdog_msg &req, int error) {
  wdog::wdog_msg r = req;
  r.command = wdog::WDOG_REFUSED;
  r.error = error;
  return r;
}

// True when the subscription's process is known to have ended.
bool gone(const Daemon &d, const Subscription &s) {
  return s.started != 0 && d.probe(s.pid) != s.started;
}

Subscription *find(Daemon &d, int32_t id) {
  auto it = d.subs.find(id);
  return it == d.subs.end() ? nullptr : &it->second;
}

}  // namespace

uint64_t process_started(int32_t pid) {
  if (pid <= 0) return 0;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = std::fopen(path, "re");
  if (f == nullptr) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // "pid (comm) state ..." with the start time the 22nd field; comm may hold
  // spaces and parentheses, so the fields are counted after its last ')'.
  std::string text(buf, n);
  size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  at++;
  for (int field = 3; field <= 22; field++) {
    while (at < text.size() && text[at] == ' ') at++;
    if (field == 22) return std::strtoull(text.c_str() + at, nullptr, 10);
    at = text.find(' ', at);
    if (at == std::string::npos) return 0;
  }
  return 0;
}

bool mode_parse(std::string_view text, Mode &mode) {
  for (const auto &m : MODES) {
    if (text == m.name) {
      mode = m.mode;
      return true;
    }
  }
  return false;
}

const char *mode_name(Mode mode) {
  for (const auto &m : MODES)
    if (m.mode == mode) return m.name;
  return "?";
}

std::string printable(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  return out;
}

wdog::wdog_msg handle_request(Daemon &d, const wdog::wdog_msg &req, int64_t now_ms) {
  const std::string label = printable(req.label);
  wdog::wdog_msg r = req;
  r.error = 0;
  switch (req.command) {
    case wdog::WDOG_SUBSCRIBE: {
      if (req.timeout <= 0) {
        LOGWARN("subscribe %s with time-out %d refused\n", label.c_str(), req.timeout);
        return refuse(req, EINVAL);
      }
      if (d.subs.size() >= MAX_SUBSCRIPTIONS) {
        LOGWARN("subscribe %s refused: %zu subscriptions\n", label.c_str(), d.subs.size());
        return refuse(req, ENOSPC);
      }
      Subscription s;
      s.label = label;
      s.pid = req.pid;
      s.started = d.probe(req.pid);
      // Subscriptions this one replaces: of the same label whose process
      // ended (the daemon was started again), or of this very process.
      for (auto it = d.subs.begin(); it != d.subs.end();) {
        const Subscription &o = it->second;
        if (o.label == label && (gone(d, o) || (s.started != 0 && o.pid == s.pid && o.started == s.started))) {
          LOGINFO("dropped %s id %d: replaced by a subscription of pid %d\n", o.label.c_str(), o.id, s.pid);
          it = d.subs.erase(it);
        } else {
          ++it;
        }
      }
      s.id = d.next_id++;
      if (d.next_id <= 0) d.next_id = 1;
      s.timeout = req.timeout;
      s.next_ack = (s.id * 7919) % 10000 + 1;
      s.deadline = now_ms + s.timeout;
      d.subs[s.id] = s;
      LOGINFO("subscribed %s id %d timeout %d\n", label.c_str(), s.id, s.timeout);
      r.id = s.id;
      r.next_ack = s.next_ack;
      return r;
    }
    case wdog::WDOG_UNSUBSCRIBE: {
      Subscription *s = find(d, req.id);
      if (s == nullptr) {
        LOGWARN("unsubscribe %s for unknown id %d\n", label.c_str(), req.id);
        return refuse(req, ENOENT);
      }
      LOGINFO("unsubscribed %s id %d\n", s->label.c_str(), s->id);
      d.subs.erase(req.id);
      return r;
    }
    case wdog::WDOG_KICK: {
      Subscription *s = find(d, req.id);
      if (s == nullptr) {
        LOGWARN("kick %s for unknown id %d\n", label.c_str(), req.id);
        return refuse(req, ENOENT);
      }
      if (req.ack != s->next_ack)
        LOGWARN("kick %s bad ack %d expected %d\n", s->label.c_str(), req.ack, s->next_ack);
      LOGINFO("kick %s id %d ack %d\n", s->label.c_str(), s->id, req.ack);
      if (req.timeout > 0) s->timeout = req.timeout;
      s->deadline = now_ms + s->timeout;
      s->next_ack = s->next_ack == INT32_MAX ? 1 : s->next_ack + 1;
      r.next_ack = s->next_ack;
      return r;
    }
    case wdog::WDOG_SET_ENABLED:
      d.enabled = req.id != 0;
      // A re-enabled watchdog gives every subscription a full period.
      if (d.enabled)
        for (auto &[id, s] : d.subs) s.deadline = now_ms + s.timeout;
      LOGINFO("enabled %d\n", d.enabled ? 1 : 0);
      return r;
    case wdog::WDOG_STATUS:
      r.command = d.enabled ? 1 : 0;
      r.next_ack = d.enabled ? 1 : 0;
      LOGINFO("status %s %d\n", label.c_str(), r.command);
      return r;
    case wdog::WDOG_LABEL: {
      Subscription *s = find(d, req.id);
      if (s == nullptr) {
        LOGWARN("label %s for unknown id %d\n", label.c_str(), req.id);
        return refuse(req, ENOENT);
      }
      LOGINFO("label id %d %s -> %s\n", s->id, s->label.c_str(), label.c_str());
      s->label = label;
      if (req.timeout > 0) s->timeout = req.timeout;
      return r;
    }
    case 13:
    case 14:
    case wdog::WDOG_QUERY_VALUE:
      r.next_ack = static_cast<int32_t>(d.subs.size());
      LOGINFO("query %d %s: %d\n", req.command, label.c_str(), r.next_ack);
      return r;
    default:
      if (req.command >= wdog::WDOG_SYSTEM) {
        LOGINFO("system command %d %s id %d timeout %d\n", req.command - wdog::WDOG_SYSTEM,
                label.c_str(), req.id, req.timeout);
        return r;
      }
      LOGWARN("unknown command %d from %s\n", req.command, label.c_str());
      return refuse(req, EINVAL);
  }
}

int64_t check_deadlines(Daemon &d, int64_t now_ms) {
  if (!d.enabled) return -1;
  int64_t next = -1;
  for (auto it = d.subs.begin(); it != d.subs.end();) {
    Subscription &s = it->second;
    if (now_ms >= s.deadline) {
      if (gone(d, s)) {
        LOGINFO("dropped %s id %d: process %d ended\n", s.label.c_str(), s.id, s.pid);
        it = d.subs.erase(it);
        continue;
      }
      LOGWARN("missed kick %s\n", s.label.c_str());
      s.deadline = now_ms + s.timeout;
    }
    int64_t left = s.deadline - now_ms;
    if (next < 0 || left < next) next = left;
    ++it;
  }
  return next;
}

}  // namespace watchdogd
