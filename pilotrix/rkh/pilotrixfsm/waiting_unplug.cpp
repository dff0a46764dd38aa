#include "log.h"
#include "pilotrixfsm.h"

namespace pilotrix {

static void entry_waiting_unplug(hsm::Machine &m) {
  LOGINFO("entry_waiting_unplug");
  run_entry(waiting_unplug, m);
}

static void exit_waiting_unplug(hsm::Machine &m) {
  LOGINFO("exit_waiting_unplug");
  run_exit(waiting_unplug, m);
}

static constexpr hsm::Row waiting_unplug_rows[] = {
    {VPILOT, check_m3_12_and_no_proximity_or_proximity_12, hsm::no_action, &available},
    {VPROXIMITY, check_proximity_not_connected, hsm::no_action, &available},
    {SCHUKO_UNPLUGGED, hsm::always, hsm::no_action, &available},
    {REMOTE_START_AUTHORIZE, hsm::always, check_unlock_ac_holder, &waiting_plug},
};

constinit const hsm::State waiting_unplug = {
    .name = "waiting_unplug",
    .entry = entry_waiting_unplug,
    .exit = exit_waiting_unplug,
    .rows = waiting_unplug_rows,
};

}  // namespace pilotrix
