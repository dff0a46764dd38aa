// The meter-value timers of each logical connector and its buffer of 50
// samples: during a metered session the periodic timer, at every multiple
// of the meter interval (MeterValueSampleInterval), adds a last sample,
// queues one MeterValues with the whole buffer and empties it; the
// clock-aligned data timer, at every multiple of the clock-aligned data
// interval (ClockAlignedDataInterval) counted from midnight (UTC), queues a
// MeterValues of its own with one clock-aligned sample.
#pragma once

#include <cstdint>
#include <string>

#include "chargingpoint.h"
#include "loop.h"

// Milliseconds from now (seconds since the epoch) to the next multiple of
// interval seconds; 0 for an interval of 0 or less.
int64_t meter_aligned_delay_ms(int interval, int64_t now);

void aligned_meter_timer_start(int cp, int lc, int64_t delay_ms);
void aligned_meter_timer_stop(int cp, int lc);
// Arms the clock-aligned data timer for the next multiple of the
// clock-aligned data interval counted from midnight; an interval of 0
// leaves it stopped.
void clock_aligned_timer_start(int cp, int lc);
void sampled_meter_timer_stop(int cp, int lc);
// The next multiple of interval seconds after now (seconds since the
// epoch) counted from now's UTC midnight, the day's last period ending at
// the next midnight; now for an interval of 0 or less.
int64_t clock_aligned_next(int interval, int64_t now);
// The multiple counted so nearest to now (the earlier one on a tie).
int64_t clock_aligned_nearest(int interval, int64_t now);

// Stores one sample: the slot used, or 0 when it was dropped. A sample with
// the energy of the last used slot replaces that slot; a final sample into
// a full buffer replaces slot 49.
int metervalues_add(int cp, int lc, int final_sample, const metervalue_sample &sample);
// Frees all 50 slots.
void metervalues_clear(int cp, int lc);
// A sample of the connector's run-time values, stamped now, or at the given
// time when it is not 0 (metervalues_add).
int metervalues_add_from_rt(int cp, int lc, int final_sample, int64_t stamp = 0);
// The multiple of interval seconds nearest to now: the time a clock-aligned
// timer that fired late (a busy loop) stands for. now for an interval of 0.
int64_t meter_aligned_stamp(int interval, int64_t now);
// Milliseconds from now_ms (milliseconds since the epoch) to the next
// multiple of interval seconds; 0 for an interval of 0 or less.
int64_t meter_aligned_delay_precise_ms(int interval, int64_t now_ms);

// The clock (milliseconds since the epoch) the clock-aligned timers read;
// nullptr for the system's. For tests.
void metervalue_clock_set(int64_t (*now_ms_fn)());

void metervalue_sample_interval_cb(loop::Timeout &t);
void metervalue_interval_cb(loop::Timeout &t);
