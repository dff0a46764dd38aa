#include "log.h"
#include "pilotrixfsm.h"

namespace pilotrix {

static void entry_charging(hsm::Machine &m) {
  LOGINFO("entry_charging");
  run_entry(charging, m);
}

static void exit_charging(hsm::Machine &m) {
  LOGINFO("exit_charging");
  run_exit(charging, m);
}

static constexpr hsm::Row charging_rows[] = {
    {SETPOINT, no_min_setpoint, hsm::no_action, &suspended_evse},
    {VPILOT, m3_9v_or_m3_3v, hsm::no_action, &charging_standby},
};

constinit const hsm::State charging = {
    .name = "charging",
    .parent = &occupied,
    .entry = entry_charging,
    .exit = exit_charging,
    .rows = charging_rows,
};

}  // namespace pilotrix
