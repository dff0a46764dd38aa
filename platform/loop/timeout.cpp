// Timeouts: an ordered set of (deadline, arming order) driving one uv timer.
#include <climits>
#include <cstdlib>

#include "loop_internal.h"

namespace loop {
using namespace detail;

namespace detail {

static void timeouts_fire();

static void on_timer(uv_timer_t *) { timeouts_fire(); }
static void on_idle(uv_idle_t *) { timeouts_fire(); }

// Points the uv timer (or the idle handle when one is due) at the first
// deadline.
void timeouts_arm() {
  State &s = st();
  if (!s.uv) return;
  if (s.timeouts.empty()) {
    uv_timer_stop(&s.timer);
    uv_idle_stop(&s.idle);
    return;
  }
  uint64_t now = now_ms();
  uint64_t first = (*s.timeouts.begin())->deadline_;
  if (first <= now) {
    uv_timer_stop(&s.timer);
    uv_idle_start(&s.idle, on_idle);
  } else {
    uv_idle_stop(&s.idle);
    uv_update_time(s.uv);
    uv_timer_start(&s.timer, on_timer, first - now, 0);
  }
}

// Fires the due timeouts armed before this pass; those armed by the
// callbacks wait for the next pass so a self-rearming timeout cannot starve
// the rest of the loop.
static void timeouts_fire() {
  State &s = st();
  uint64_t now = now_ms();
  uint64_t limit = s.seq;
  while (!s.timeouts.empty() && !s.cancelled) {
    Timeout *t = *s.timeouts.begin();
    if (t->deadline_ > now) break;
    if (t->seq_ >= limit) {
      // Armed during this pass: find an older due one behind it, if any.
      Timeout *older = nullptr;
      for (Timeout *c : s.timeouts) {
        if (c->deadline_ > now) break;
        if (c->seq_ < limit) {
          older = c;
          break;
        }
      }
      if (!older) break;
      t = older;
    }
    s.timeouts.erase(t);
    t->pending_ = false;
    call_guarded(*t, &Timeout::cb);
  }
  timeouts_arm();
}

void timeouts_clear() {
  State &s = st();
  for (Timeout *t : s.timeouts) t->pending_ = false;
  s.timeouts.clear();
  timeouts_arm();
}

}  // namespace detail

Timeout::~Timeout() {
  if (gone_) *gone_ = true;
  cancel();
}

unsigned time_scale() {
  static const unsigned scale = [] {
    const char *v = getenv("STATION_TIME_SCALE");
    if (!v || !*v) return 1u;
    char *end = nullptr;
    unsigned long n = strtoul(v, &end, 10);
    if (*end || n < 1 || n > 1000000) return 1u;
    return static_cast<unsigned>(n);
  }();
  return scale;
}

int Timeout::set(int64_t ms) {
  if (ms > INT_MAX) return -1;
  unsigned n = time_scale();
  if (n == 1 || ms <= 0) return set_real(ms);
  // Rounded up, so a timer armed for a while never becomes due at once.
  int rc = set_real((ms + n - 1) / n);
  scaled_ = true;
  return rc;
}

int Timeout::set_real(int64_t ms) {
  if (ms > INT_MAX) return -1;
  if (ms < 0) ms = 0;
  scaled_ = false;
  State &s = st();
  if (pending_) s.timeouts.erase(this);
  deadline_ = now_ms() + static_cast<uint64_t>(ms);
  seq_ = s.seq++;
  pending_ = true;
  auto it = s.timeouts.insert(this).first;
  if (it == s.timeouts.begin()) timeouts_arm();
  return 0;
}

int Timeout::cancel() {
  if (!pending_) return -1;
  State &s = st();
  bool first = *s.timeouts.begin() == this;
  s.timeouts.erase(this);
  pending_ = false;
  if (first) timeouts_arm();
  return 0;
}

bool Timeout::pending() const { return pending_; }

int64_t Timeout::remaining() const {
  if (!pending_) return -1;
  uint64_t now = now_ms();
  int64_t left = deadline_ > now ? static_cast<int64_t>(deadline_ - now) : 0;
  return scaled_ ? left * time_scale() : left;
}

}  // namespace loop
