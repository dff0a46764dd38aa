#include "heartbeat.h"

#include <string>

#include "chargingpoint.h"
#include "history.h"
#include "korvanta.h"
#include "log.h"
#include "onliner.h"
#include "queue.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"
#include "wsjson.h"

namespace {

// The point whose record holds this timer (-1 when none).
int point_of(const loop::Timeout &t, loop::Timeout &(*field)(int)) {
  for (int i = 0; i < kChargingPoints; ++i)
    if (&field(i) == &t) return i;
  return -1;
}

int64_t heartbeat_ms() { return static_cast<int64_t>(uci_talvend_internal_heartbeat_interval_get()) * 1000; }

}  // namespace

void heartbeat_timer_start(int i, int64_t delay_ms) {
  if (i < 0 || i >= kChargingPoints) return;
  loop::Timeout &t = cp_heartbeat_timer(i);
  t.cb = heartbeat_interval_cb;
  t.set(delay_ms);
}

int64_t heartbeat_timer_remaining(int i) {
  if (i < 0 || i >= kChargingPoints) return 0;
  int64_t r = cp_heartbeat_timer(i).remaining();
  return r > 0 ? r : 0;
}

void heartbeat_timer_stop(int i) {
  if (i >= 0 && i < kChargingPoints) cp_heartbeat_timer(i).cancel();
}

void heartbeat_interval_cb(loop::Timeout &t) {
  LOGINFO("%s", __func__);
  int i = point_of(t, cp_heartbeat_timer);
  if (i < 0) return;
  const std::string &sn = cp_serial(i);
  if (sn.empty()) return;
  if (cp_online(sn.c_str())) {
    online_queue_add_heartbeat(sn.c_str(), {});
    t.set(heartbeat_ms());
    return;
  }
  // A connect that never reports back does not block the reconnects forever.
  if (ubox_io *io = cp_transport(i); io && ws_io_is_connecting(i)) {
    LOGINFO("cp index: %d is connecting, retry: %d", i, io->connecting_ticks);
    if (++io->connecting_ticks > kConnectingTicks) {
      ws_io_set_connecting(i, false);
      io->connecting_ticks = 0;
    }
  }
  if (onliner_offline_tick(sn.c_str())) t.set(heartbeat_ms());
}

void queue_boot_notification_of_point(int i) {
  const std::string &sn = cp_serial(i);
  uci_chargingpoint_ctx *u = cp_uci(i);
  if (sn.empty() || !u) return;
  LOGINFO("get iccid&imsi");
  boot_notification_msg m;
  std::string iccid = uci_cellmond_iccid_get(), imsi = uci_cellmond_imsi_get();
  if (iccid.size() > 5 && imsi.size() > 5) {
    m.iccid = iccid;
    m.imsi = imsi;
  } else {
    LOGINFO("empty iccid&imsi");
  }
  m.chargePointVendor = uci_talvend_internal_chargePointVendor_get();
  m.chargePointModel = uci_chargingpoint_common_chargePointModel_get(u);
  m.chargePointSerialNumber = uci_chargingpoint_common_chargePointSerialNumber_get(u);
  m.chargeBoxSerialNumber = uci_talvend_internal_chargeBoxSerialNumber_get();
  m.firmwareVersion = uci_chargingpoint_common_firmwareVersion_get(u);
  m.meterType = "meterType";
  m.meterSerialNumber = "meterSerialNumber";
  events_add(i, "bootnotification", "all", "all");
  queue_add_boot_notification(sn.c_str(), m);
}

void bootnotification_timer_start(int i) {
  if (i < 0 || i >= kChargingPoints) return;
  loop::Timeout &t = cp_boot_timer(i);
  t.cb = bootnotification_interval_cb;
  t.set(static_cast<int64_t>(uci_talvend_internal_boot_retry_interval_get()) * 1000);
}

void bootnotification_interval_cb(loop::Timeout &t) {
  LOGINFO("%s", __func__);
  int i = point_of(t, cp_boot_timer);
  if (i < 0) return;
  const std::string &sn = cp_serial(i);
  queue_boot_notification_of_point(i);
  if (!onliner_json_backend()) {
    t.set(static_cast<int64_t>(uci_talvend_internal_boot_retry_interval_get()) * 1000);
    return;
  }
  int pct = 100, empty = 1;
  uint64_t total = 0;
  offline_queue_stats(sn.c_str(), pct, total, empty);
  LOGINFO("check offline pct_consumed %d", pct);
  if (!empty)
    onliner_check_new_offline_messages(sn.c_str());
  else
    onliner_check_new_online_messages(sn.c_str());
}
