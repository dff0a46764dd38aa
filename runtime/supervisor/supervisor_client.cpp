#include "supervisor_client.h"

#include "log.h"
#include "wdog.h"
#include "wdog_msg.h"

namespace supervisor {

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
  return 0;
}

}  // namespace supervisor
