#include "schedule.h"

#include <ctime>

#include "cronexpr.h"
#include "log.h"
#include "loop.h"
#include "renovadfsm.h"
#include "uci_renovad.h"

namespace renovad {

namespace {

// The longest time one timeout may be armed for, in seconds.
constexpr int64_t kChunkSeconds = 2147483;

loop::Timeout g_auto_tmo;

void automagically_cb(loop::Timeout &) {
  if (uci_renovad_common_automagically_get()) post(event_OPKG_UPDATE);
  enable_automagically_timer_upgrade();
}

void just_launch_again_timer_cb(loop::Timeout &) { enable_automagically_timer_upgrade(); }

}  // namespace

void enable_automagically_timer_upgrade() {
  g_auto_tmo.cancel();
  if (!uci_renovad_common_automagically_get()) return;
  cron_fields expr{};
  const char *error = nullptr;
  cron_parse_expr(uci_renovad_common_auto_expr_get(), &expr, &error);
  if (error) {
    LOGERR("wrong cron expresion");
    return;
  }
  time_t now = time(nullptr);
  time_t next = cron_next(&expr, now);
  if (next == static_cast<time_t>(-1)) {
    LOGERR("wrong next cron value -> 1d");
    g_auto_tmo.cb = automagically_cb;
    g_auto_tmo.set_real(86400000);
    return;
  }
  int64_t s = static_cast<int64_t>(next - now);
  if (s <= 0) return;
  if (s < kChunkSeconds + 1) {
    LOGINFO("try to update fw in %d seconds", static_cast<int>(s));
    // To the millisecond, so that the next schedule starts past this match.
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t ms = static_cast<int64_t>(next) * 1000 - (static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    g_auto_tmo.cb = automagically_cb;
    g_auto_tmo.set_real(ms > 0 ? ms + 1 : 1);
  } else {
    LOGINFO("try to update fw in %d ->+ seconds", static_cast<int>(kChunkSeconds));
    g_auto_tmo.cb = just_launch_again_timer_cb;
    g_auto_tmo.set_real(kChunkSeconds * 1000);
  }
}

void cancel_automagically_timer() { g_auto_tmo.cancel(); }

bool automagically_pending() { return g_auto_tmo.pending(); }

}  // namespace renovad
