#include "log.h"
#include "pilotrixfsm.h"

namespace pilotrix {

static void entry_suspended_ev(hsm::Machine &m) {
  LOGINFO("entry_suspended_ev");
  run_entry(suspended_ev, m);
}

static void exit_suspended_ev(hsm::Machine &m) {
  LOGINFO("exit_suspended_ev");
  run_exit(suspended_ev, m);
}

static constexpr hsm::Row suspended_ev_rows[] = {
    {SETPOINT, no_min_setpoint, hsm::no_action, &suspended_evse},
};

constinit const hsm::State suspended_ev = {
    .name = "suspended_ev",
    .parent = &charging_standby,
    .entry = entry_suspended_ev,
    .exit = exit_suspended_ev,
    .rows = suspended_ev_rows,
};

}  // namespace pilotrix
