#include "metervalue_interval.h"

#include <algorithm>
#include <array>
#include <vector>
#include <ctime>

#include "log.h"
#include "ocppchargingpointfsm.h"
#include "onliner.h"
#include "queue.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"

namespace {

bool metering(int cp, int lc) {
  cp_fsm::Fsm *m = cp_fsm::cp_fsm_of(cp, lc);
  return m && m->current == &cp_fsm::meter;
}

bool valid(int cp, int lc) { return cp >= 0 && cp < kChargingPoints && lc >= 0 && lc < kLogicalConnectors; }

// The multiple of the meter interval (seconds since the epoch) that each
// clock-aligned timer is armed for once it runs on its own; 0 after an arm
// from outside, whose first period is stamped from the clock.
std::array<std::array<int64_t, kLogicalConnectors>, kChargingPoints> aligned_due{};
// The grid point (seconds since the epoch) each clock-aligned data timer is
// armed for; 0 when it is not armed.
std::array<std::array<int64_t, kLogicalConnectors>, kChargingPoints> clock_due{};

int64_t &due_of(int cp, int lc) { return aligned_due[static_cast<size_t>(cp)][static_cast<size_t>(lc)]; }
int64_t &clock_due_of(int cp, int lc) { return clock_due[static_cast<size_t>(cp)][static_cast<size_t>(lc)]; }

// A loop that stood still (a blocking call) for whole periods has the
// periodic samples it missed taken when it runs again, stamped with their
// own times, up to this many seconds back; a longer gap is a clock that was
// set, not a pause, and is not filled.
constexpr int64_t kCatchUpSeconds = 120;

}  // namespace

int64_t meter_aligned_delay_ms(int interval, int64_t now) {
  if (interval <= 0) return 0;
  return (interval - now % interval) * 1000;
}

int64_t meter_aligned_delay_precise_ms(int interval, int64_t now_ms) {
  if (interval <= 0) return 0;
  const int64_t period = static_cast<int64_t>(interval) * 1000;
  return period - now_ms % period;
}

int64_t meter_aligned_stamp(int interval, int64_t now) {
  if (interval <= 0) return now;
  return (now + interval / 2) / interval * interval;
}

namespace {
int64_t utc_midnight(int64_t t) { return t - ((t % 86400) + 86400) % 86400; }
}  // namespace

int64_t clock_aligned_next(int interval, int64_t now) {
  if (interval <= 0) return now;
  const int64_t day = utc_midnight(now);
  return std::min(day + ((now - day) / interval + 1) * interval, day + 86400);
}

int64_t clock_aligned_nearest(int interval, int64_t now) {
  if (interval <= 0) return now;
  const int64_t day = utc_midnight(now);
  const int64_t before = day + (now - day) / interval * interval;  // at or before now
  const int64_t next = clock_aligned_next(interval, now);
  return now - before <= next - now ? before : next;
}

void aligned_meter_timer_start(int cp, int lc, int64_t delay_ms) {
  if (!valid(cp, lc)) return;
  loop::Timeout &t = cp_lc_aligned_meter_timer(cp, lc);
  t.cb = metervalue_interval_cb;
  due_of(cp, lc) = 0;
  t.set(delay_ms);
}
void aligned_meter_timer_stop(int cp, int lc) {
  if (!valid(cp, lc)) return;
  cp_lc_aligned_meter_timer(cp, lc).cancel();
  due_of(cp, lc) = 0;
}
void sampled_meter_timer_stop(int cp, int lc) {
  if (!valid(cp, lc)) return;
  cp_lc_sampled_meter_timer(cp, lc).cancel();
  clock_due_of(cp, lc) = 0;
}

int metervalues_add(int cp, int lc, int final_sample, const metervalue_sample &sample) {
  if (!valid(cp, lc)) return 0;
  auto &buf = cp_lc_metervalues(cp, lc);
  LOGDEBUG("metervalues_add timestamp: %ld", static_cast<long>(sample.timestamp));
  LOGDEBUG("metervalues_add energy: %d", sample.energy);
  metervalue_sample s = sample;
  if (s.signed_meter_data.size() > kSignedMeterDataMax) s.signed_meter_data.resize(kSignedMeterDataMax);
  const int last = kMeterValueSamples - 1;
  if (buf[static_cast<size_t>(last)].timestamp != 0 && final_sample) {
    LOGINFO("meters struct full, add final sampled values");
    buf[static_cast<size_t>(last)] = s;
    return last;
  }
  int free_slot = -1;
  for (int k = 0; k < kMeterValueSamples; ++k)
    if (buf[static_cast<size_t>(k)].timestamp == 0) {
      free_slot = k;
      break;
    }
  if (free_slot < 0) return 0;
  if (free_slot > 0 && buf[static_cast<size_t>(free_slot - 1)].energy == s.energy) {
    buf[static_cast<size_t>(free_slot - 1)] = s;
    LOGDEBUG("cpy1 signed data to pos: %d, mvs: %s", free_slot - 1, s.signed_meter_data.c_str());
    return free_slot - 1;
  }
  buf[static_cast<size_t>(free_slot)] = s;
  LOGDEBUG("cpy2 signed data to pos: %d, mvs: %s", free_slot, s.signed_meter_data.c_str());
  return free_slot;
}

void metervalues_clear(int cp, int lc) {
  if (!valid(cp, lc)) return;
  for (metervalue_sample &s : cp_lc_metervalues(cp, lc)) s = metervalue_sample{};
}

namespace {

metervalue_sample sample_from_rt(int cp, int lc, int64_t stamp) {
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(cp);
  const int c = lc + 1;
  metervalue_sample s;
  s.timestamp = static_cast<int32_t>(stamp != 0 ? stamp : time(nullptr));
  s.energy = uci_chargingpoint_rt_connector_energy_get(rt, c);
  s.power = uci_chargingpoint_rt_connector_power_get(rt, c);
  s.c_r = uci_chargingpoint_rt_connector_c_r_get(rt, c);
  s.c_s = uci_chargingpoint_rt_connector_c_s_get(rt, c);
  s.c_t = uci_chargingpoint_rt_connector_c_t_get(rt, c);
  s.v_r = uci_chargingpoint_rt_connector_v_r_get(rt, c);
  s.v_s = uci_chargingpoint_rt_connector_v_s_get(rt, c);
  s.v_t = uci_chargingpoint_rt_connector_v_t_get(rt, c);
  s.c_DC = uci_chargingpoint_rt_connector_c_DC_get(rt, c);
  s.v_DC = uci_chargingpoint_rt_connector_v_DC_get(rt, c);
  s.soc = uci_chargingpoint_rt_connector_soc_get(rt, c);
  s.offered_current_ac = uci_chargingpoint_rt_connector_offered_current_ac_get(rt, c);
  s.offered_current_dc = uci_chargingpoint_rt_connector_offered_current_dc_get(rt, c);
  s.offered_power = uci_chargingpoint_rt_connector_offered_power_get(rt, c);
  s.reactive_energy = uci_chargingpoint_rt_connector_reactive_energy_get(rt, c);
  s.reactive_power = uci_chargingpoint_rt_connector_reactive_power_get(rt, c);
  s.fan_speed = uci_chargingpoint_rt_connector_fan_speed_rpm_get(rt, c);
  s.temperature = uci_chargingpoint_rt_connector_temperature_get(rt, c);
  s.frequency = uci_chargingpoint_rt_connector_frequency_get(rt, c);
  s.power_factor = uci_chargingpoint_rt_connector_power_factor_get(rt, c);
  const char *ocmf = uci_chargingpoint_rt_connector_ocmf_get(rt, c);
  s.signed_meter_data = ocmf ? ocmf : "";
  return s;
}

}  // namespace

int metervalues_add_from_rt(int cp, int lc, int final_sample, int64_t stamp) {
  return metervalues_add(cp, lc, final_sample, sample_from_rt(cp, lc, stamp));
}

namespace {

// One sample of a metering connector; an energy of -1 (not known yet) adds
// none.
void sample(int cp, int lc, int final_sample, int64_t stamp = 0) {
  if (uci_chargingpoint_rt_connector_energy_get(cp_uci_rt(cp), lc + 1) == -1) {
    LOGINFO("dont add metervalues, uint max value");
    return;
  }
  metervalues_add_from_rt(cp, lc, final_sample, stamp);
}

int64_t (*clock_ms)() = nullptr;

int64_t now_ms() {
  if (clock_ms) return clock_ms();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void metervalue_clock_set(int64_t (*now_ms_fn)()) { clock_ms = now_ms_fn; }

namespace {

// Queues one MeterValues of the connector with the given samples; clock
// marks clock-aligned data.
void queue_samples(int cp, int lc, std::vector<metervalue_sample> samples, bool clock) {
  const char *sn = cp_serial(cp).c_str();
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  const int tid = cp_online(sn) ? uci_chargingpoint_connector_transaction_id_get(cfg, lc + 1) : 0;
  LOGDEBUG("tid %d", tid);
  metervalues_msg msg;
  msg.logicalconnector = cp_lc_name(cp, lc);
  msg.transactionId = tid;
  if (clock) msg.clockAligned = 1;
  msg.samples = std::move(samples);
  int pc = uci_chargingpoint_connector_connector_id_get(cfg, lc + 1);
  queue_add_metervalues(sn, pc == cp_fsm::kNoConnector ? 0 : pc, lc, msg);
}

// Arms the clock-aligned data timer for the grid point after `after`
// (seconds), now_ms being the clock.
void clock_timer_arm(int cp, int lc, int64_t after, int64_t now) {
  const int interval = uci_talvend_internal_clock_aligned_data_interval_get();
  loop::Timeout &t = cp_lc_sampled_meter_timer(cp, lc);
  t.cb = metervalue_sample_interval_cb;
  if (interval <= 0) {
    t.cancel();
    clock_due_of(cp, lc) = 0;
    return;
  }
  int64_t next = clock_aligned_next(interval, after);
  // A clock set forward meanwhile: the grid point after now.
  if (next * 1000 <= now) next = clock_aligned_next(interval, now / 1000);
  clock_due_of(cp, lc) = next;
  t.set(next * 1000 - now);
}

// The stamp of a timer's run at now (milliseconds): the multiple it was
// armed for (due, seconds) when it runs less than half an interval before
// or after it; else (a loop that stood still, a clock that was set) the
// multiple nearest to now, to the millisecond, by the timer's own grid.
int64_t stamp_of_run(int64_t due, int64_t now, int interval, int64_t (*nearest)(int, int64_t)) {
  const int64_t half = static_cast<int64_t>(interval) * 500;
  if (due != 0 && now > due * 1000 - half && now < due * 1000 + half) return due;
  return nearest(interval, (now + 500) / 1000);
}

}  // namespace

void clock_aligned_timer_start(int cp, int lc) {
  if (!valid(cp, lc)) return;
  const int64_t now = now_ms();
  clock_timer_arm(cp, lc, now / 1000, now);
}

void metervalue_sample_interval_cb(loop::Timeout &t) {
  int cp = 0, lc = 0;
  if (cp_lc_of_field(&t, &cp, &lc) != 0) return;
  const int interval = uci_talvend_internal_clock_aligned_data_interval_get();
  const int64_t due = clock_due_of(cp, lc), now = now_ms();
  // The grid point the timer was armed for, or the one nearest to now.
  const int64_t stamp = stamp_of_run(due, now, interval, clock_aligned_nearest);
  // Clock-aligned values go in a MeterValues of their own.
  if (metering(cp, lc)) {
    if (uci_chargingpoint_rt_connector_energy_get(cp_uci_rt(cp), lc + 1) == -1)
      LOGINFO("dont add metervalues, uint max value");
    else
      queue_samples(cp, lc, {sample_from_rt(cp, lc, stamp)}, true);
  }
  clock_timer_arm(cp, lc, stamp, now);
}

void metervalue_interval_cb(loop::Timeout &t) {
  int cp = 0, lc = 0;
  if (cp_lc_of_field(&t, &cp, &lc) != 0 || !metering(cp, lc)) return;
  const int interval = uci_talvend_internal_meter_interval_get();
  // The period's sample carries the multiple the timer was armed for when
  // the loop ran this callback less than half an interval before or after
  // it; else (the first period after an arm from outside, a loop that stood
  // still) the multiple nearest to now, to the millisecond: the whole
  // seconds of time() may still show the second before when a timer fires
  // on the boundary.
  const int64_t due = due_of(cp, lc), now = now_ms();
  const int64_t stamp = stamp_of_run(due, now, interval, meter_aligned_stamp);
  // Periods the loop missed while it stood still are each sampled, with
  // the values it knows now (nothing could change them meanwhile).
  if (due != 0 && interval > 0 && stamp > due && stamp - due <= kCatchUpSeconds &&
      uci_chargingpoint_rt_connector_energy_get(cp_uci_rt(cp), lc + 1) != -1) {
    LOGINFO("loop stood still: %lld periods sampled late", static_cast<long long>((stamp - due) / interval));
    for (int64_t missed = due; missed < stamp; missed += interval)
      queue_samples(cp, lc, {sample_from_rt(cp, lc, missed)}, false);
  }
  sample(cp, lc, 1, stamp);
  std::vector<metervalue_sample> samples;
  for (const metervalue_sample &s : cp_lc_metervalues(cp, lc)) {
    if (s.timestamp == 0) break;
    samples.push_back(s);
  }
  queue_samples(cp, lc, std::move(samples), false);
  metervalues_clear(cp, lc);
  if (interval == 0) {
    // The interval was switched off during the session.
    LOGINFO("meter interval 0: aligned meter values stop");
    due_of(cp, lc) = 0;
    return;
  }
  // One interval on from this multiple, on a schedule of its own so that no
  // early or late run shifts the stamps; the multiple after now when the
  // clock was set.
  const int64_t period = static_cast<int64_t>(interval) * 1000;
  int64_t next = meter_aligned_stamp(interval, stamp) + interval;
  if (next * 1000 <= now || next * 1000 - now > 2 * period) next = (now / period + 1) * interval;
  due_of(cp, lc) = next;
  t.set(next * 1000 - now);
}
