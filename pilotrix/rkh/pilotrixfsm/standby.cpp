#include "log.h"
#include "pilotrixfsm.h"

namespace pilotrix {

static void entry_standby(hsm::Machine &m) {
  LOGINFO("entry_standby");
  run_entry(standby, m);
}

static void exit_standby(hsm::Machine &m) {
  LOGINFO("exit_standby");
  run_exit(standby, m);
}

static constexpr hsm::Row standby_rows[] = {
    {OPERATIVE, hsm::always, hsm::no_action, &choice_after_standby},
};

constinit const hsm::State standby = {
    .name = "standby",
    .entry = entry_standby,
    .exit = exit_standby,
    .rows = standby_rows,
};

}  // namespace pilotrix
