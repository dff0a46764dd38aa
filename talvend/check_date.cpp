/*
 * Moves the station's clocks to a reference time, at once or later. check_date_and_update measures
 * the difference and either goes straight to update_datetime or stores a flag and a signed number
 * of seconds in the talvend configuration. check_empty_queue_and_update picks these up again and
 * takes the same path. On both paths the security event follows update_datetime, so it is queued
 * after the clock call.
 */
#include "check_date.h"

#include <cstdlib>
#include <string>

#include "bushelpers.h"
#include "chargingpoint.h"
#include "log.h"
#include "loop.h"
#include "queue.h"
#include "root.h"
#include "talvend_events.h"
#include "talvend.h"
#include "talvendfsm.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

namespace {

// The daemon's bus connection (none in tests that run without one).
bus::Context *daemon_bus() { return talvend_fsm::talvendfsm.ctx ? talvend_fsm::talvendfsm.ctx->ubus : nullptr; }

time_t last_set = 0;
// One process record serves every run: pid above 0 means a run is in progress, and only the exit
// callback sets it back to 0.
loop::Process hwclock;

// The unit's own hardware clock from the system clock. The tool is found by
// its absolute path under the root prefix, never on PATH.
void run_hwclock() {
  if (hwclock.pid > 0) {
    LOGINFO("hwclock still running");
    return;
  }
  hwclock.cb = [](loop::Process &p, int status) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) LOGERR("hwclock failed: %d", status);
    p.pid = 0;
  };
  if (loop::process_start(hwclock, {.argv = {station::path("/sbin/hwclock"), "-u", "-w"}, .timeout_ms = 5000}) != 0)
    LOGERR("hwclock cannot be started");
}

void setting_system_time_event(time_t t) {
#if TALVEND_OCPP == 15
  (void)t;  // OCPP 1.5 has no security events
  return;
#endif
  // With security profile 0, or with no serial in record 0, nothing is queued; the event goes out
  // under the first charging point's serial only.
  if (uci_talvend_internal_security_profile_get() == 0) return;
  const std::string &sn = cp_serial(0);
  if (sn.empty()) return;
  queue_add_security_event_notification(sn.c_str(), static_cast<uint64_t>(t), "SettingSystemTime");
  LOGINFO("Security Event Notification: SettingSystemTime");
}

}  // namespace

time_t check_date_last_set() { return last_set; }

bool check_date_hwclock_running() { return hwclock.pid > 0; }

void update_datetime(time_t t) {
  LOGINFO("set local datetime %s", station::hostname().c_str());
  if (station::set_clock(t) != 0) LOGERR("settimeofday error");
  run_hwclock();
  bus::Context *ctx = daemon_bus();
  if (ctx) send_sync_datetime_event(*ctx);
  for (int i = 0; ctx && i < kChargingPoints; ++i) {
    const std::string &sn = cp_serial(i);
    // The loop ends at the first serial that is not 12 characters starting with 7, so records
    // behind such a gap are not reached.
    if (sn.size() != 12 || sn[0] != '7') break;
    uint32_t id = 0;
    if (ctx->lookup_id(sn + "/file", id) != bus::STATUS_OK) {
      LOGDEBUG("Failed to look up %s object", (sn + "/file").c_str());
      continue;
    }
    LOGINFO("set datetime %s", sn.c_str());
    // The clock is read again for each unit, so the time spent on earlier units does not make the
    // later ones late.
    time_t now = time(nullptr);
    struct tm tm {};
    char text[32];
    if (!localtime_r(&now, &tm) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
      LOGWARN("localtime error");
      continue;
    }
    ubus_exec_invoke(*ctx, kRemoteClockTimeoutMs, sn, "date", {"-s", text});
    ubus_exec_invoke(*ctx, kRemoteClockTimeoutMs, sn, "hwclock", {"-u", "-w"});
  }
  last_set = t;
  uci_talvend_internal_todo_sync_datetime_set(false);
  uci_talvend_internal_diff_sync_datetime_set(0);
}

void check_date_and_update(time_t reference, int threshold) {
  LOGINFO("%s", __func__);
  long long diff = static_cast<long long>(reference) - static_cast<long long>(time(nullptr));
  // The difference is clamped to what the stored int can hold: 3,000,000,000 seconds becomes
  // 2147483647. The threshold test below uses the unclamped value, and a difference equal to the
  // threshold counts as in sync.
  int d = static_cast<int>(diff > 0x7fffffff ? 0x7fffffff : diff < -0x7fffffff ? -0x7fffffff : diff);
  if (std::llabs(diff) <= threshold) {
    LOGINFO("no sync delta seconds %d", d);
    return;
  }
  LOGINFO("sync delta seconds %d", d);
  if (!all_queues_empty()) {
    uci_talvend_internal_todo_sync_datetime_set(true);
    uci_talvend_internal_diff_sync_datetime_set(d);
    return;
  }
  LOGINFO("sync now! delta seconds %d", d);
  update_datetime(reference);
  setting_system_time_event(reference);
}

void check_empty_queue_and_update() {
  LOGDEBUG("%s", __func__);
  if (!uci_talvend_internal_todo_sync_datetime_get() || !all_queues_empty()) return;
  int d = uci_talvend_internal_diff_sync_datetime_get();
  // The stored difference is applied to the present clock, so waiting costs no accuracy: reference
  // 1000 at clock 940 stores 60, and at clock 1540 the result is 1600.
  time_t t = time(nullptr) + d;
  LOGINFO("sync now! delta seconds %d", d);
  update_datetime(t);
  setting_system_time_event(t);
}
