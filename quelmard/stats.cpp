// Daily energy of the plant: published at minute 30 of every hour with the
// plant maximum current, reset at local midnight. Plant mode only.
#include "cron_delay.h"
#include "daemon.h"
#include "log.h"
#include "plant.h"
#include "uci_quelmard.h"

namespace quelmard {

namespace {

loop::Timeout publish_timer, daily_timer;
constexpr const char *kPublishCron = "0 30 * * * *";
constexpr const char *kDailyCron = "0 0 0 * * *";

void arm(loop::Timeout &t, int64_t seconds) {
  if (seconds < 1) seconds = 1;
  if (seconds > kMaxTimerSeconds) seconds = kMaxTimerSeconds;
  t.set(seconds * 1000);
}

void publish_interval_cb(loop::Timeout &t) {
  LOGINFO("%s", __func__);
  arm(t, next_cronexpr(kPublishCron, clock_now()));
  int32_t e = uci_quelmard_rt_stats_daily_energy_get();
  LOGINFO("%s e %d", __func__, e);
  send_plant_day_energy_event(e);
  send_plant_current_event(local.max_current);
}

void daily_interval_cb(loop::Timeout &t) {
  LOGINFO("%s", __func__);
  int64_t next = next_cronexpr(kDailyCron, clock_now());
  LOGINFO("reset stats in %d seconds", static_cast<int>(next));
  arm(t, next);
  uci_quelmard_rt_stats_daily_energy_set(0);
  send_plant_day_energy_event(0);
}

}  // namespace

void stats_init() {
  LOGINFO("%s", __func__);
  publish_timer.cancel();
  daily_timer.cancel();
  if (uci_quelmard_plant_max_plant_current_get() == 0) {
    LOGINFO("%s stats dont publish", __func__);
    uci_quelmard_rt_stats_daily_energy_set(0);
    return;
  }
  publish_timer.cb = publish_interval_cb;
  daily_timer.cb = daily_interval_cb;
  int64_t d = next_cronexpr(kDailyCron, clock_now());
  LOGINFO("reset stats in %lu seconds", static_cast<unsigned long>(d));
  arm(daily_timer, d);
  int64_t p = next_cronexpr(kPublishCron, clock_now());
  LOGINFO("publish stats in %lu seconds", static_cast<unsigned long>(p));
  arm(publish_timer, p);
}

void stats_add_energy(int32_t wh) {
  int64_t v = static_cast<int64_t>(uci_quelmard_rt_stats_daily_energy_get()) + wh;
  uci_quelmard_rt_stats_daily_energy_set(sat32(v));
}

}  // namespace quelmard
