#include "supervisor_client.h"

#include "log.h"
#include "wdog.h"
#include "wdog_msg.h"

namespace supervisor {

namespace {
// The unsubscribe and at most two requests queued before it.
constexpr int64_t kFlushBoundMs = 3500;
}  // namespace

int supervisor_client_init(int32_t timeout_ms) {
  if (wdog::wdog_subscribe(wdog::wdog_program_name(), timeout_ms) < 0) {
    LOGWARN("failed connecting to watchdog");
    return -1;
  }
  return 0;
}

int supervisor_client_kick() {
  if (wdog::wdog_kick2() < 0) {
    LOGWARN("failed watchdog kicking");
    return -1;
  }
  return 0;
}

int supervisor_client_close() {
  LOGVERBOSE("=> Exiting ...");
  if (wdog::wdog_unsubscribe() < 0) {
    LOGWARN("failed watchdog unsubscribe");
    return 1;
  }
  // Called after the daemon's loop ended: nothing else would write the
  // request, and the watchdog would keep the subscription of a program that
  // is gone. Each request waits at most 1 s for its reply.
  wdog::wdog_flush(kFlushBoundMs);
  return 0;
}

}  // namespace supervisor
