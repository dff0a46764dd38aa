#include "log.h"
#include "pilotrixfsm.h"

namespace pilotrix {

static void entry_stop_charging(hsm::Machine &m) {
  LOGINFO("entry_stop_charging");
  run_entry(stop_charging, m);
}

static void exit_stop_charging(hsm::Machine &m) {
  LOGINFO("exit_stop_charging");
  run_exit(stop_charging, m);
}

static constexpr hsm::Row stop_charging_rows[] = {
    {TIMEOUT_INTERVAL, hsm::always, stopped_charge, &waiting_unplug},
    {EV_SIDE_S2_OPENED, hsm::always, stopped_charge, &waiting_unplug},
};

constinit const hsm::State stop_charging = {
    .name = "stop_charging",
    .entry = entry_stop_charging,
    .exit = exit_stop_charging,
    .rows = stop_charging_rows,
};

}  // namespace pilotrix
