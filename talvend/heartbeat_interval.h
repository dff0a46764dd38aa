// The heartbeat timer of each charging point: a Heartbeat while the point
// is online; while it is not, the attempts to get it back online.
#pragma once

#include <cstdint>

#include "loop.h"

// Installs heartbeat_interval_cb on point cp's heartbeat timer and arms it.
void heartbeat_timer_start(int cp, int64_t delay_ms);
// Milliseconds left, -1 when not armed.
int64_t heartbeat_timer_remaining(int cp);
void heartbeat_timer_stop(int cp);
void heartbeat_interval_cb(loop::Timeout &t);
