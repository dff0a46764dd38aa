// regfeedfsm: finds the charging points and connectors on the bus, subscribes
// to their events, reads their present states into the register map and then
// stays in `communicating` for the life of the process.
#pragma once

#include "hsm.h"
#include "loop.h"
#include "rkh.h"

namespace regfeed {

enum : hsm::Signal { TIMEOUT_STATE = 0, N_CHARGING_POINTS = 1, ALL_CHARGING_POINTS_CONFIGURED = 3 };
HSM_EVENT(TIMEOUT_STATE)
HSM_EVENT(N_CHARGING_POINTS)
HSM_EVENT(ALL_CHARGING_POINTS_CONFIGURED)

// Event queue size of the machine.
inline constexpr size_t kQueueSize = 32;
// Wait before the process ends when discovery found nothing to serve.
inline constexpr int64_t kRestartMs = 30000;

struct RegfeedFsm : hsm::Machine {
  using hsm::Machine::Machine;
  rkh_uloop_timer init_timer;
  loop::Timeout discovery_timeout;
  loop::Timeout init_cps_timeout;
  loop::Timeout restart_timeout;
  bool discovery_pass = false;
};

extern const hsm::State init;
extern const hsm::State discovery;
extern const hsm::State init_charging_points;
extern const hsm::State communicating;
extern RegfeedFsm regfeedfsm;

// Discovery steps (discovery.cpp).
void check_ubus_discovery();
void init_global_chargingpoint(int entry);
void init_logical_connectors(int entry);
void dump_discovery(RegfeedFsm &fsm);
// Stops every timer of the machine (end of the process).
void regfeedfsm_stop();

}  // namespace regfeed
