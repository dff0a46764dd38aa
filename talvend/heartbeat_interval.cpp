#include "heartbeat_interval.h"

#include <array>

#include "chargingpoint.h"
#include "log.h"
#include "onliner.h"
#include "queue.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "wsjson.h"

namespace {

// Heartbeats seen while the point's connection was being made.
std::array<int, kChargingPoints> connecting_retries{};

int point_of(const loop::Timeout &t) {
  for (int i = 0; i < kChargingPoints; ++i)
    if (&cp_heartbeat_timer(i) == &t) return i;
  return -1;
}

}  // namespace

void heartbeat_timer_start(int cp, int64_t delay_ms) {
  if (cp < 0 || cp >= kChargingPoints) return;
  loop::Timeout &t = cp_heartbeat_timer(cp);
  t.cb = heartbeat_interval_cb;
  t.set(delay_ms);
}

int64_t heartbeat_timer_remaining(int cp) {
  if (cp < 0 || cp >= kChargingPoints) return -1;
  return cp_heartbeat_timer(cp).remaining();
}

void heartbeat_timer_stop(int cp) {
  if (cp >= 0 && cp < kChargingPoints) cp_heartbeat_timer(cp).cancel();
}

void heartbeat_interval_cb(loop::Timeout &t) {
  LOGINFO("%s", __func__);
  int i = point_of(t);
  if (i < 0) return;
  const char *sn = cp_serial(i).c_str();
  if (cp_online(sn)) {
    // None piles up while the BootNotification waits for its acceptance.
    if (queue_registration_accepted(i)) online_queue_add_heartbeat(sn, heartbeat_msg{});
    else LOGINFO("cp index %d: no Heartbeat before the BootNotification is accepted", i);
  } else {
    if (ws_io_is_connecting(i)) {
      int &retry = connecting_retries[static_cast<size_t>(i)];
      LOGINFO("cp index: %d is connecting, retry: %d", i, retry);
      if (++retry > 3) {
        ws_io_set_connecting(i, false);
        retry = 0;
      }
    }
    // The offline tick of the switching: reconnects, probes or replays.
    if (!onliner_offline_tick(sn)) return;
  }
  t.set(heartbeat_period_ms());
}
