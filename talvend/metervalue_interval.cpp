#include "metervalue_interval.h"

#include <array>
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

int64_t &due_of(int cp, int lc) { return aligned_due[static_cast<size_t>(cp)][static_cast<size_t>(lc)]; }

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
void sampled_meter_timer_start(int cp, int lc, int64_t delay_ms) {
  if (!valid(cp, lc)) return;
  loop::Timeout &t = cp_lc_sampled_meter_timer(cp, lc);
  t.cb = metervalue_sample_interval_cb;
  t.set(delay_ms);
}
void sampled_meter_timer_stop(int cp, int lc) {
  if (valid(cp, lc)) cp_lc_sampled_meter_timer(cp, lc).cancel();
}

int metervalues_add(int cp, int lc, int final_sample, const metervalue_sample &sample) {
  if (!valid(cp, lc)) return 0;
  auto &buf = cp_lc_metervalues(cp, lc);
  LOGINFO("metervalues_add timestamp: %ld", static_cast<long>(sample.timestamp));
  LOGINFO("metervalues_add energy: %d", sample.energy);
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
    LOGINFO("cpy1 signed data to pos: %d, mvs: %s", free_slot - 1, s.signed_meter_data.c_str());
    return free_slot - 1;
  }
  buf[static_cast<size_t>(free_slot)] = s;
  LOGINFO("cpy2 signed data to pos: %d, mvs: %s", free_slot, s.signed_meter_data.c_str());
  return free_slot;
}

void metervalues_clear(int cp, int lc) {
  if (!valid(cp, lc)) return;
  for (metervalue_sample &s : cp_lc_metervalues(cp, lc)) s = metervalue_sample{};
}

int metervalues_add_from_rt(int cp, int lc, int final_sample, int64_t stamp) {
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
  return metervalues_add(cp, lc, final_sample, s);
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

void metervalue_sample_interval_cb(loop::Timeout &t) {
  int cp = 0, lc = 0;
  if (cp_lc_of_field(&t, &cp, &lc) != 0) return;
  if (metering(cp, lc)) sample(cp, lc, 0);
  const int every = uci_talvend_internal_clock_aligned_data_interval_get();
  if (every != 0) t.set(static_cast<int64_t>(every) * 1000);
}

void metervalue_clock_set(int64_t (*now_ms_fn)()) { clock_ms = now_ms_fn; }

void metervalue_interval_cb(loop::Timeout &t) {
  int cp = 0, lc = 0;
  if (cp_lc_of_field(&t, &cp, &lc) != 0 || !metering(cp, lc)) return;
  // The period's last sample carries the multiple the timer was armed for
  // when the loop ran this callback less than half an interval before or
  // after it; else (the first period after an arm from outside, a loop that
  // stood still) the multiple nearest to now, to the millisecond: the whole
  // seconds of time() may still show the second before when a timer fires
  // on the boundary.
  const int64_t due = due_of(cp, lc), now = now_ms();
  const int64_t half = static_cast<int64_t>(uci_talvend_internal_meter_interval_get()) * 500;
  const int64_t stamp = due != 0 && now > due * 1000 - half && now < due * 1000 + half
                            ? due
                            : meter_aligned_stamp(uci_talvend_internal_meter_interval_get(), (now + 500) / 1000);
  sample(cp, lc, 1, stamp);
  const char *sn = cp_serial(cp).c_str();
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  const int tid = cp_online(sn) ? uci_chargingpoint_connector_transaction_id_get(cfg, lc + 1) : 0;
  LOGINFO("tid %d", tid);
  metervalues_msg msg;
  msg.logicalconnector = cp_lc_name(cp, lc);
  msg.transactionId = tid;
  for (const metervalue_sample &s : cp_lc_metervalues(cp, lc)) {
    if (s.timestamp == 0) break;
    msg.samples.push_back(s);
  }
  int pc = uci_chargingpoint_connector_connector_id_get(cfg, lc + 1);
  queue_add_metervalues(sn, pc == cp_fsm::kNoConnector ? 0 : pc, lc, msg);
  metervalues_clear(cp, lc);
  const int interval = uci_talvend_internal_meter_interval_get();
  if (interval == 0) {
    // The interval was switched off during the session.
    LOGINFO("meter interval 0: aligned meter values stop");
    due_of(cp, lc) = 0;
    return;
  }
  // One interval on from this multiple, on a schedule of its own so that no
  // early or late run shifts the stamps; the multiple after now when the
  // loop stood still for a whole period or the clock was set.
  const int64_t period = static_cast<int64_t>(interval) * 1000;
  int64_t next = meter_aligned_stamp(interval, stamp) + interval;
  if (next * 1000 <= now || next * 1000 - now > 2 * period) next = (now / period + 1) * interval;
  due_of(cp, lc) = next;
  t.set(next * 1000 - now);
  const int every = uci_talvend_internal_clock_aligned_data_interval_get();
  if (every != 0) sampled_meter_timer_start(cp, lc, static_cast<int64_t>(every) * 1000);
}
