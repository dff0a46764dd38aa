#include "supervisor_client_sync.h"

#include "log.h"
#include "wdog_client.h"
#include "wdog_msg.h"

namespace supervisor_client_sync {

namespace {
int32_t g_id = 0;
int32_t g_ack = 0;
}  // namespace

int supervisor_client_init(int32_t period_ms) {
  LOGVERBOSE("=> Checking connectivity with watchdogd ...");
  if (wdog_client::wdog_ping() != 0) {
    LOGWARN("failed connectivity check to watchdog");
    return -1;
  }
  LOGVERBOSE("=> OK!");
  int32_t ack = 0;
  int id = wdog_client::wdog_subscribe(wdog::wdog_program_name(), period_ms, &ack);
  g_id = id;
  g_ack = ack;
  if (id < 0) {
    LOGWARN("failed connecting to watchdog");
    return -1;
  }
  return 0;
}

int supervisor_client_kick() {
  int32_t status = 0;
  if (wdog_client::wdog_status(&status) < 0) {
    LOGWARN("Failed reading wdog status");
    return -1;
  }
  LOGVERBOSE("=> Kicking ack:%d ... (%sABLED)", g_ack, status != 0 ? "EN" : "DIS");
  if (wdog_client::wdog_kick(g_id, &g_ack) < 0) {
    LOGWARN("failed watchdog kicking");
    return -1;
  }
  return 0;
}

int supervisor_client_close() {
  LOGVERBOSE("=> Exiting ...");
  if (wdog_client::wdog_unsubscribe(g_id, g_ack) < 0) {
    LOGWARN("failed watchdog unsubscribe");
    return 1;
  }
  return 0;
}

int32_t supervisor_client_id() { return g_id; }
int32_t supervisor_client_ack() { return g_ack; }

}  // namespace supervisor_client_sync
