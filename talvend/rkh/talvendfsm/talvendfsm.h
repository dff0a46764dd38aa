// talvendfsm: the backend link's daemon machine. It prepares the unit,
// discovers the installation, starts the charge-point machines and then
// stays in chasing_charging_points for the life of the process.
#pragma once

#include "hsm.h"
#include "rkh.h"

struct talvend_context;

namespace talvend_fsm {

enum : hsm::Signal {
  TIMEOUT_STATE = 0,
  N_CHARGING_POINTS = 1,
  ALL_CHARGING_POINTS_CONFIGURED = 3,
};
HSM_EVENT(TIMEOUT_STATE)
HSM_EVENT(N_CHARGING_POINTS)
HSM_EVENT(ALL_CHARGING_POINTS_CONFIGURED)

struct TalvendFsm : hsm::Machine {
  using hsm::Machine::Machine;
  talvend_context *ctx = nullptr;
  rkh_uloop_timer timer;  // bound to TIMEOUT_STATE, used by init
};

extern const hsm::State init, discovery, init_charging_points, chasing_charging_points;
extern TalvendFsm talvendfsm;

// True once discovery is over and the charge-point machines run.
bool talvendfsm_is_chasing();

}  // namespace talvend_fsm
