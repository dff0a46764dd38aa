// The charging point's heartbeat timer (a Heartbeat while online, else the
// attempts to get back online) and its BootNotification retry timer.
#pragma once

#include <cstdint>

#include "loop.h"

// Connect attempts a heartbeat tick waits before it clears a connecting
// mark that stayed set.
inline constexpr int kConnectingTicks = 3;

// Installs heartbeat_interval_cb on point i's heartbeat timer and arms it.
void heartbeat_timer_start(int i, int64_t delay_ms);
// Milliseconds left (0 when not armed).
int64_t heartbeat_timer_remaining(int i);
void heartbeat_timer_stop(int i);
void heartbeat_interval_cb(loop::Timeout &t);

// Queues point i's BootNotification as the boot state does (iccid and imsi
// from the modem package when both are longer than 5 characters).
void queue_boot_notification_of_point(int i);
// Arms point i's BootNotification retry timer for boot_retry_interval s.
void bootnotification_timer_start(int i);
void bootnotification_interval_cb(loop::Timeout &t);
