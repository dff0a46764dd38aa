// pilotrixfsm: the charge-control state machine of one AC logical connector.
// One file per state; guards and transition actions in guards.cpp and
// actions.cpp. The work of the entry and exit actions beyond their log line
// is attached per state with pilotrix_state_hooks().
#pragma once

#include "hsm.h"
#include "rkh.h"

namespace pilotrix {

enum : hsm::Signal {
  TRUE = 0,
  NO_WARNINGS = 1,
  STANDBY = 2,
  UID = 3,
  REMOTE_START_AUTHORIZE = 4,
  REMOTE_STOP_AUTHORIZE = 5,
  OPERATIVE = 6,
  CANCEL_PLUGIN = 7,
  LOCAL_AUTHORIZE = 8,
  TIMEOUT_STATE = 9,
  TIMEOUT_INTERVAL = 10,
  VPILOT = 11,
  SETPOINT = 12,
  SCHUKO_PLUGGED = 13,
  VPROXIMITY = 14,
  SCHUKO_UNPLUGGED = 15,
  EV_SIDE_S2_OPENED = 16,
  ANY_WARNING = 17,
  FORCE_WAITING_UNPLUG = 21,
  EV_SIDE_DISCONNECT = 22,
  DCLEAKAGE_RESET = 24,
  DCLEAKAGE_TEST_ERROR = 25,
};
HSM_EVENT(TRUE)
HSM_EVENT(NO_WARNINGS)
HSM_EVENT(STANDBY)
HSM_EVENT(UID)
HSM_EVENT(REMOTE_START_AUTHORIZE)
HSM_EVENT(REMOTE_STOP_AUTHORIZE)
HSM_EVENT(OPERATIVE)
HSM_EVENT(CANCEL_PLUGIN)
HSM_EVENT(LOCAL_AUTHORIZE)
HSM_EVENT(TIMEOUT_STATE)
HSM_EVENT(TIMEOUT_INTERVAL)
HSM_EVENT(VPILOT)
HSM_EVENT(SETPOINT)
HSM_EVENT(SCHUKO_PLUGGED)
HSM_EVENT(VPROXIMITY)
HSM_EVENT(SCHUKO_UNPLUGGED)
HSM_EVENT(EV_SIDE_S2_OPENED)
HSM_EVENT(ANY_WARNING)
HSM_EVENT(FORCE_WAITING_UNPLUG)
HSM_EVENT(EV_SIDE_DISCONNECT)
HSM_EVENT(DCLEAKAGE_RESET)
HSM_EVENT(DCLEAKAGE_TEST_ERROR)

struct PilotrixFsm : hsm::Machine {
  using hsm::Machine::Machine;
  rkh_uloop_timer state_timer;          // posts TIMEOUT_STATE
  rkh_uloop_timer interval_timer;       // posts TIMEOUT_INTERVAL
  rkh_uloop_timer leakage_reset_timer;  // posts DCLEAKAGE_RESET
};

extern const hsm::State init, check_warnings, available, diff_test, occupied, charging_standby, suspended_ev,
    suspended_evse, charging, waiting_plug, stop_charging, waiting_unplug, warning, standby, choice_after_init,
    choice_after_warning, choice_after_standby;

extern PilotrixFsm pilotrixfsm;

// Queue size of the machine.
inline constexpr size_t kQueue = 64;

// ---- guards (guards.cpp) ----
bool no_session(hsm::Machine &, const hsm::Event &);
bool open_session(hsm::Machine &, const hsm::Event &);
bool resume_open_session(hsm::Machine &, const hsm::Event &);
bool no_resume_open_session(hsm::Machine &, const hsm::Event &);
bool waiting_unplug_pending(hsm::Machine &, const hsm::Event &);
bool check_m3_12_and_no_proximity_or_proximity_12(hsm::Machine &, const hsm::Event &);
bool check_proximity_not_connected(hsm::Machine &, const hsm::Event &);
bool m3_lt_12_and_no_proximity_or_proximity_lt12(hsm::Machine &, const hsm::Event &);
bool m3_6volt(hsm::Machine &, const hsm::Event &);
bool m3_9v_or_m3_3v(hsm::Machine &, const hsm::Event &);
bool min_setpoint(hsm::Machine &, const hsm::Event &);
bool no_min_setpoint(hsm::Machine &, const hsm::Event &);
bool disabled_remote_validation(hsm::Machine &, const hsm::Event &);
bool check_plug_timeout(hsm::Machine &, const hsm::Event &);
bool check_unplugged_and_stoptransaction_onevsidedisconnect(hsm::Machine &, const hsm::Event &);

// Pilot-level tests on a reading in volts.
bool m3_12v(float p);
bool m3_9v(float p);
bool m3_6v(float p);
bool m3_3v(float p);
bool m3_gt_9v(float p);
// No warning in the table.
bool check_no_warning();

// ---- transition actions (actions.cpp) ----
void publish_available_state(hsm::Machine &, const hsm::Event &);
void check_unlock_ac_holder(hsm::Machine &, const hsm::Event &);
void notify_uid_physical_connector(hsm::Machine &, const hsm::Event &);
void notify_uid_physical_connector_and_unlock_ac_holder(hsm::Machine &, const hsm::Event &);
void dc_leakage_reset(hsm::Machine &, const hsm::Event &);
void notify_close_session(hsm::Machine &, const hsm::Event &);
void stopped_charge(hsm::Machine &, const hsm::Event &);
// Cable-holder unlock of the tethered-cable models (7F, 7E, 7D).
void check_and_unlock_ac_holder();
// The pilot current from the configured, cable, setpoint and minimum limits;
// no current while the session waits for its first setpoint.
void set_duty_pilot();

// ---- entry and exit work of the states ----
using StateHook = void (*)(const hsm::State &, hsm::Machine &);
struct state_hooks {
  StateHook entry = nullptr;
  StateHook exit = nullptr;
};
// The hooks of a state (a stable record per state).
state_hooks &hooks_of(const hsm::State &s);
// Runs the hook (the entry/exit functions of the state files call it).
void run_entry(const hsm::State &s, hsm::Machine &m);
void run_exit(const hsm::State &s, hsm::Machine &m);

}  // namespace pilotrix

// True when the machine's current leaf is s or lies inside s.
bool pilotrix_in(const hsm::State &s);
// Queues a signal for the machine.
void pilotrix_post(const hsm::Event &e);
// Forced entry into waiting_plug (set_fsm "waiting plug").
void pilotrix_force_waiting_plug();
