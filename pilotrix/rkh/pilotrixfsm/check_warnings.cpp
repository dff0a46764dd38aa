#include "log.h"
#include "pilotrixfsm.h"

namespace pilotrix {

static void entry_check_warnings(hsm::Machine &m) {
  LOGINFO("entry_check_warnings");
  run_entry(check_warnings, m);
}

static void exit_check_warnings(hsm::Machine &m) {
  LOGINFO("exit_check_warnings");
  run_exit(check_warnings, m);
}

static constexpr hsm::Row check_warnings_rows[] = {
    {ANY_WARNING, hsm::always, hsm::no_action, &warning},
    {STANDBY, hsm::always, hsm::no_action, &standby},
    {DCLEAKAGE_RESET, hsm::always, dc_leakage_reset, hsm::internal},
};

constinit const hsm::State check_warnings = {
    .name = "check_warnings",
    .kind = hsm::Kind::composite,
    .initial = &available,
    .entry = entry_check_warnings,
    .exit = exit_check_warnings,
    .rows = check_warnings_rows,
};

}  // namespace pilotrix
