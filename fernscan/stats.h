// Day energy of the polled point at slave id 1 (table entry 0): published at
// minute 30 of every hour and reset at local midnight, under its serial
// number. The other points' counters are neither published nor reset.
#pragma once

#include <cstdint>

#include "loop.h"

namespace fernscan {

// Arms both timers from the daemon's clock; called once at start.
void stats_init();
// The timer callbacks: each re-arms itself, then publishes (or resets and
// publishes 0) the day energy of table entry 0 when it holds a point.
void publish_interval_cb(loop::Timeout &t);
void daily_interval_cb(loop::Timeout &t);

}  // namespace fernscan
