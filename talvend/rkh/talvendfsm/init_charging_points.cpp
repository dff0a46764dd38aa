#include <ctime>

#include "chargingpoint.h"
#include "log.h"
#include "ocppchargingpointfsm.h"
#include "talvend_global.h"
#include "talvend_events.h"
#include "talvendfsm.h"
#include "uci_talvend_rt.h"

namespace talvend_fsm {

namespace {

constexpr int kFirstSyncMs = 10;
constexpr int kSyncPeriodMs = 86400000;

void sync_datetime_cb(loop::Timeout &t) {
  time_t now = time(nullptr);
  char text[32] = {};
  ctime_r(&now, text);
  for (char &c : text)
    if (c == '\n') c = '\0';
  LOGINFO("%s now %ld %s", __func__, static_cast<long>(now), text);
  if (talvend.ubus) send_sync_datetime_event(*talvend.ubus);
  t.set(kSyncPeriodMs);
}

}  // namespace

static void entry_init_charging_points(hsm::Machine &m) {
  LOGINFO("%s", __func__);
  int count = uci_talvend_rt_internal_chargingpoints_get();
  int slot_base = 0;
  for (int i = 0; i < count && i < kChargingPoints; ++i) {
    if (cp_serial(i).empty()) continue;
    LOGINFO("[%d] %s", i, cp_serial(i).c_str());
    for (int j = 0; j < cp_logical_connector_count(i); ++j) {
      LOGINFO("  %d-%d->%d", i, j, j + slot_base);
      cp_fsm::cp_fsm_start(i, j, j + slot_base);
    }
    slot_base += cp_logical_connector_count(i);
  }
  talvend.sync_datetime_timer.cb = sync_datetime_cb;
  talvend.sync_datetime_timer.set(kFirstSyncMs);
  rkh_sma_post_fifo(&m, &event_ALL_CHARGING_POINTS_CONFIGURED);
}
static void exit_init_charging_points(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row init_charging_points_rows[] = {
    {ALL_CHARGING_POINTS_CONFIGURED, hsm::always, hsm::no_action, &chasing_charging_points},
};

constinit const hsm::State init_charging_points = {
    .name = "init_charging_points",
    .entry = entry_init_charging_points,
    .exit = exit_init_charging_points,
    .rows = init_charging_points_rows,
};

}  // namespace talvend_fsm
