// Day energy of the polled points: published at minute 30 of every hour and
// reset at local midnight, each point under its own serial number.
#pragma once

#include <cstdint>

#include "loop.h"

namespace fernscan {

// Arms both timers from the daemon's clock; called once at start.
void stats_init();
// The timer callbacks: each re-arms itself, then publishes (or resets and
// publishes 0) the day energy of every table entry that holds a point.
void publish_interval_cb(loop::Timeout &t);
void daily_interval_cb(loop::Timeout &t);

}  // namespace fernscan
