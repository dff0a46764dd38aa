// quelmardfsm: discovery of the charging points, their configuration, then
// the periodic sharing of the plant current in chasing_charging_points, or
// for good external_smartcharging once an outside controller took over.
#pragma once

#include "hsm.h"
#include "loop.h"
#include "rkh.h"

namespace quelmard {

enum : hsm::Signal {
  TIMEOUT_STATE = 0,
  N_CHARGING_POINTS = 1,
  ALL_CHARGING_POINTS_CONFIGURED = 3,
  RX_LC_PC_SETPOINT = 5,
  NEGATIVE_MARGIN = 9,
  NEW_SESSION = 10,
  POSITIVE_MARGIN = 12,
  NO_MIN_AC = 13,
  STABILIZED_POWER_CONSUMPTION = 14,
  NEW_CHARGING_PROFILE = 15,
  RULE_LIMITS_CHANGED = 16,
};
HSM_EVENT(TIMEOUT_STATE)
HSM_EVENT(N_CHARGING_POINTS)
HSM_EVENT(ALL_CHARGING_POINTS_CONFIGURED)
HSM_EVENT(RX_LC_PC_SETPOINT)
HSM_EVENT(NEGATIVE_MARGIN)
HSM_EVENT(NEW_SESSION)
HSM_EVENT(POSITIVE_MARGIN)
HSM_EVENT(NO_MIN_AC)
HSM_EVENT(STABILIZED_POWER_CONSUMPTION)
HSM_EVENT(NEW_CHARGING_PROFILE)
HSM_EVENT(RULE_LIMITS_CHANGED)

inline constexpr uint32_t kInitMs = 10;
inline constexpr int64_t kDiscoverySettleMs = 1000;
inline constexpr int64_t kNewSessionMs = 60000;
inline constexpr int64_t kNegativeMarginMs = 5000;
inline constexpr int64_t kNoMinAcMs = 3000;

struct QuelmardFsm : hsm::Machine {
  using hsm::Machine::Machine;
  rkh_uloop_timer state_timer;  // the 10 ms timer of init
};

extern const hsm::State init, discovery, init_charging_points, chasing_charging_points,
    external_smartcharging, maximize_power_consumption, negative_margin, new_session, no_min_ac;
extern QuelmardFsm quelmardfsm;

// The timers of the passes.
extern loop::Timeout maximize_timer, new_session_timer, negative_margin_timer, no_min_ac_timer;
// Set while a deferred window's stop is near: the next maximize pass waits
// 20000 ms instead of 10000 ms.
extern bool deferred_update_pending;

void post(const hsm::Event &e);
// Arms maximize_timer for ms, whatever the state.
void restart_maximize_timer(int64_t ms);
void set_timeout_update_deferred_setpoints();
// The action of NEW_SESSION inside new_session.
void add_new_session(hsm::Machine &m, const hsm::Event &e);
// The actions of RULE_LIMITS_CHANGED (a charging-profile limit changed at
// its moment, or with the rules): each state brings the setpoints to the
// new limits at once in its own way.
inline constexpr int64_t kLimitsChangedMs = 100;
void maximize_for_new_limits(hsm::Machine &m, const hsm::Event &e);
void split_for_new_limits(hsm::Machine &m, const hsm::Event &e);
void hold_to_new_limits(hsm::Machine &m, const hsm::Event &e);

// Timer callbacks.
void update_setpoints_at_maximize_cb(loop::Timeout &t);
void update_setpoints_at_new_cb(loop::Timeout &t);
void update_setpoints_at_negative_margin_cb(loop::Timeout &t);
void update_setpoints_at_no_min_ac_cb(loop::Timeout &t);

}  // namespace quelmard
