#include "log.h"
#include "pilotrixfsm.h"

namespace pilotrix {

static void entry_charging_standby(hsm::Machine &m) {
  LOGINFO("entry_charging_standby");
  run_entry(charging_standby, m);
}

static void exit_charging_standby(hsm::Machine &m) {
  LOGINFO("exit_charging_standby");
  run_exit(charging_standby, m);
}

static constexpr hsm::Row charging_standby_rows[] = {
    {VPILOT, m3_6volt, hsm::no_action, &charging},
    {SCHUKO_PLUGGED, hsm::always, hsm::no_action, &charging},
};

constinit const hsm::State charging_standby = {
    .name = "charging_standby",
    .kind = hsm::Kind::composite,
    .parent = &occupied,
    .initial = &suspended_ev,
    .entry = entry_charging_standby,
    .exit = exit_charging_standby,
    .rows = charging_standby_rows,
};

}  // namespace pilotrix
