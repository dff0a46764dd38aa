// The clock check: the central system's time (Boot and Heartbeat replies)
// is the station's reference. A difference beyond the threshold sets the
// system and hardware clocks, tells the other daemons and sets the clocks of
// the installation's other units; while a spool holds messages the
// correction waits (todo_sync_datetime, diff_sync_datetime) until they drain.
#pragma once

#include <ctime>

inline constexpr int kBootClockTolerance = 20;
inline constexpr int kHeartbeatClockTolerance = 40;
inline constexpr int kRemoteClockTimeoutMs = 500;

// Compares reference with the local clock; corrects now or records the
// correction when a spool is not empty.
void check_date_and_update(time_t reference, int threshold);
// Carries out a recorded correction once every spool is empty.
void check_empty_queue_and_update();
// Sets the clocks to t (system clock, "hwclock -u -w" under the root prefix,
// the event "chargingpoints.sync_datetime", the other units' "date" and
// "hwclock" through their file service) and clears the pending correction.
void update_datetime(time_t t);
// The last time update_datetime set (0 before the first).
time_t check_date_last_set();
// Whether the hardware clock tool started last has not been reaped yet (a
// correction meanwhile leaves the hardware clock alone).
bool check_date_hwclock_running();
