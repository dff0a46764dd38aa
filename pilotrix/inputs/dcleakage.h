// The DC-leakage sensor: resets, the self-test before charging, the alarm
// masked while the AC contactor closes, warnings 35 and 25 and the hold
// before the next reset (the machine's leakage_reset_timer).
#pragma once

// Start-up with the sensor fitted: timers, test output high, one reset.
// 0, or -1 when the test output fails.
int dcleakage_init();
// One reset (limited to 5 in a row while in warning). 0 or -1.
int dcleakage_reset();
// Starts the self-test. 0 or -1.
int dcleakage_test();
void dcleakage_relay_closing_set(bool on);
bool dcleakage_relay_closing_get();
// The AC contactor closes: mask the alarm, reset 40 ms later.
void dcleakage_contactor_closing();
// The sensor's error line and alarm line (value as the key reports it);
// initial: the start-up pass.
void dcleakage_error_line(int value);
void dcleakage_alarm_line(int value, bool initial);
// The sequence timer (tests call it).
void dcleakage_cb();
void dcleakage_stop();
// Test view.
int dcleakage_retries();
bool dcleakage_alarm_seen();
