// Daily energy of the charging point: published as "<host>.day_energy" at
// minute 30 of every hour, reset and published as 0 at local midnight.
#include <ctime>

#include "cron_delay.h"
#include "daemon.h"
#include "log.h"
#include "root.h"
#include "uci_plinthd.h"

namespace plinthd {

namespace {

loop::Timeout publish_timer, daily_timer;
std::string stats_host;
constexpr const char *kPublishCron = "0 30 * * * *";
constexpr const char *kDailyCron = "0 0 0 * * *";

void publish_interval_cb(loop::Timeout &t) {
  LOGINFO("%s", __func__);
  t.set(next_cronexpr(kPublishCron, station::now()) * 1000);
  int32_t e = uci_plinthd_rt_stats_daily_energy_get();
  LOGINFO("%s e %d", __func__, e);
  send_day_energy_event(g_plinthd.ubus, stats_host, e);
}

void daily_interval_cb(loop::Timeout &t) {
  LOGINFO("%s", __func__);
  int64_t delay = next_cronexpr(kDailyCron, station::now());
  LOGINFO("reset stats in %d seconds", static_cast<int>(delay));
  t.set(delay * 1000);
  uci_plinthd_rt_stats_daily_energy_set(0);
  send_day_energy_event(g_plinthd.ubus, stats_host, 0);
}

}  // namespace

void stats_init() {
  stats_host = station::hostname().substr(0, 31);
  publish_timer.cb = publish_interval_cb;
  daily_timer.cb = daily_interval_cb;
  int64_t d = next_cronexpr(kDailyCron, station::now());
  daily_timer.set(d * 1000);
  LOGINFO("reset stats in %lu seconds", static_cast<unsigned long>(d));
  int64_t p = next_cronexpr(kPublishCron, station::now());
  LOGINFO("publish stats in %lu seconds", static_cast<unsigned long>(p));
  publish_timer.set(p * 1000);
}

void stats_add_energy(int32_t wh) {
  int64_t v = static_cast<int64_t>(uci_plinthd_rt_stats_daily_energy_get()) + wh;
  if (v > INT32_MAX) v = INT32_MAX;
  uci_plinthd_rt_stats_daily_energy_set(static_cast<int32_t>(v));
}

void send_day_energy_event(bus::Context *ctx, const std::string &host, int32_t value) {
  if (!ctx || !ctx->connected()) return;
  bus::Blob b;
  b.add_int("total_energy", value);
  ctx->send_event(host + ".day_energy", b);
}

}  // namespace plinthd
