#include "log.h"
#include "pilotrixfsm.h"

namespace pilotrix {

static void entry_waiting_plug(hsm::Machine &m) {
  LOGINFO("entry_waiting_plug");
  run_entry(waiting_plug, m);
}

static void exit_waiting_plug(hsm::Machine &m) {
  LOGINFO("exit_waiting_plug");
  run_exit(waiting_plug, m);
}

static constexpr hsm::Row waiting_plug_rows[] = {
    {TIMEOUT_STATE, check_plug_timeout, hsm::no_action, &available},
    {CANCEL_PLUGIN, check_plug_timeout, hsm::no_action, &available},
    {VPILOT, m3_lt_12_and_no_proximity_or_proximity_lt12, hsm::no_action, &diff_test},
    {SCHUKO_PLUGGED, hsm::always, hsm::no_action, &occupied},
};

constinit const hsm::State waiting_plug = {
    .name = "waiting_plug",
    .entry = entry_waiting_plug,
    .exit = exit_waiting_plug,
    .rows = waiting_plug_rows,
};

}  // namespace pilotrix
