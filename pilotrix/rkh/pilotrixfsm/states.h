// The entry and exit work of the states of pilotrixfsm and the periodic
// checks they start: pilot and proximity supervision, toggle report, board
// temperature, the warning duty, the over-current allowance of charging and
// the wake-up sequence of suspended_ev.
#pragma once

#include <string>

namespace loop {
struct Timeout;
}

// Installs the hooks of every state and the warning procedures' hooks.
void pilotrix_states_install();
// Cancels every loop timer of the states (exit, tests).
void pilotrix_states_stop();

// Warnings of the supervision (texts as published).
inline constexpr const char *kW15 = "15 - control pilot shortcircuit";
inline constexpr const char *kW16 = "16 - control pilot no diode";
inline constexpr const char *kW32 = "32 - charging current out of ev current setpoint";
inline constexpr const char *kW01 = "01 - ev: ev side disconnection";
inline constexpr const char *kW35 = "35 - DC leakage error";
inline constexpr const char *kWAcLeak = "AC leakage error";

// Pilot class of a reading: 0 none or short, 1 connected, 2 asks for charge.
int pilot_class(float p);
// Cable current from the proximity level (13, 20 or 32 A).
int proximity_max_current(float x);

void check_pilot_cb(loop::Timeout &t);
// A state that acts on a pilot level it read itself hands it to the pilot
// supervision, which would otherwise miss the vehicle's quick return to the
// level it saw last (and the session would wait for a change that came).
void pilot_level_taken(float p);
void bcb_toggle_timer_cb(loop::Timeout &t);
void check_temperature_cb(loop::Timeout &t);
void clear_warning_duty_cb(loop::Timeout &t);
// Over-current allowance of charging (also run by the meter and setpoint
// handlers).
void check_overcurrent_cb();
// The allowance's state, for tests: start (-1 fresh, 0 idle), remaining, base.
void overcurrent_state(long &start, long &remaining, long &base);
void overcurrent_reset();
bool overcurrent_armed();
// The wake-up steps of suspended_ev.
void wake_up_minus12v_cb();
void wake_up_12v_cb();
void wake_up_open_s2_cb();
// How long a session waits for its first setpoint before the wait is
// logged as a warning (ms); it goes on waiting.
inline constexpr int kFirstSetpointWaitMs = 10000;
// True while the session waits for its first setpoint (its pilot offers no
// current, its contactor stays open).
bool session_waits_first_setpoint();
// A setpoint was stored: the first one ends the session's wait; in charging
// the contactor follows it.
void session_setpoint_applied();
// Forced entry into waiting_plug: the session timers are cancelled first.
void session_cancel_timers();
// Supervision state, for tests.
void supervision_reset();
int pilot_toggle_count();
