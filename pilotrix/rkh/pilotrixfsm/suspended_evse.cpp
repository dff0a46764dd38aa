#include "log.h"
#include "pilotrixfsm.h"

namespace pilotrix {

static void entry_suspended_evse(hsm::Machine &m) {
  LOGINFO("entry_suspended_evse");
  run_entry(suspended_evse, m);
}

static void exit_suspended_evse(hsm::Machine &m) {
  LOGINFO("exit_suspended_evse");
  run_exit(suspended_evse, m);
}

static constexpr hsm::Row suspended_evse_rows[] = {
    {SETPOINT, min_setpoint, hsm::no_action, &suspended_ev},
};

constinit const hsm::State suspended_evse = {
    .name = "suspended_evse",
    .parent = &charging_standby,
    .entry = entry_suspended_evse,
    .exit = exit_suspended_evse,
    .rows = suspended_evse_rows,
};

}  // namespace pilotrix
