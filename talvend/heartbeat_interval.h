// The heartbeat timer of each charging point: a Heartbeat while the point
// is online; while it is not, the attempts to get it back online.
#pragma once

#include <cstdint>

#include "loop.h"
#include "uci_talvend.h"

// A timer's period from a setting in seconds: a setting below one second
// counts as one, so no timer fires on every turn of the loop.
inline int64_t timer_period_ms(int seconds) { return static_cast<int64_t>(seconds < 1 ? 1 : seconds) * 1000; }
// The periods of the heartbeat and of the BootNotification retry.
inline int64_t heartbeat_period_ms() { return timer_period_ms(uci_talvend_internal_heartbeat_interval_get()); }
inline int64_t boot_retry_period_ms() { return timer_period_ms(uci_talvend_internal_boot_retry_interval_get()); }

// Installs heartbeat_interval_cb on point cp's heartbeat timer and arms it
// (for at least a second).
void heartbeat_timer_start(int cp, int64_t delay_ms);
// Milliseconds left, -1 when not armed.
int64_t heartbeat_timer_remaining(int cp);
void heartbeat_timer_stop(int cp);
void heartbeat_interval_cb(loop::Timeout &t);
