#include "stats.h"

#include "cp_table.h"
#include "cron_delay.h"
#include "daemon.h"
#include "log.h"
#include "ubus/events.h"
#include "uci/chargingpoint.h"

namespace fernscan {

namespace {

loop::Timeout publish_timer, daily_timer;
constexpr const char *kPublishCron = "0 30 * * * *";
constexpr const char *kDailyCron = "0 0 0 * * *";

void arm(loop::Timeout &t, int64_t seconds) { t.set(seconds * 1000); }

// Calls f(serial, run-time package) for table entry 0, the point at slave
// id 1, when it holds one: the day energy is that point's only.
template <typename F>
void first_point(F f) {
  const char *sn = cp_table_get_serial(0);
  uci_chargingpoint_rt_ctx *rt = cp_table_get_uci_rt(0);
  if (cp_table_get_modbus_id(0) <= 0 || !rt || !*sn) return;
  f(sn, rt);
}

}  // namespace

void publish_interval_cb(loop::Timeout &t) {
  LOGINFO("%s", __func__);
  arm(t, next_cronexpr(kPublishCron, clock_now()));
  first_point([](const char *sn, uci_chargingpoint_rt_ctx *rt) {
    int32_t e = uci_chargingpoint_rt_common_daily_energy_get(rt);
    LOGINFO("%s e %d", sn, e);
    send_day_energy(sn, e);
  });
}

void daily_interval_cb(loop::Timeout &t) {
  LOGINFO("%s", __func__);
  int64_t next = next_cronexpr(kDailyCron, clock_now());
  LOGINFO("reset stats in %d seconds", static_cast<int>(next));
  arm(t, next);
  first_point([](const char *sn, uci_chargingpoint_rt_ctx *rt) {
    uci_chargingpoint_rt_common_daily_energy_set(rt, 0);
    send_day_energy(sn, 0);
  });
}

void stats_init() {
  publish_timer.cancel();
  daily_timer.cancel();
  publish_timer.cb = publish_interval_cb;
  daily_timer.cb = daily_interval_cb;
  int64_t d = next_cronexpr(kDailyCron, clock_now());
  LOGINFO("reset stats in %lu seconds", static_cast<unsigned long>(d));
  arm(daily_timer, d);
  int64_t p = next_cronexpr(kPublishCron, clock_now());
  LOGINFO("publish stats in %lu seconds", static_cast<unsigned long>(p));
  arm(publish_timer, p);
}

}  // namespace fernscan
