#include "log.h"
#include "pilotrixfsm.h"

namespace pilotrix {

static void entry_warning(hsm::Machine &m) {
  LOGINFO("entry_warning");
  run_entry(warning, m);
}

static void exit_warning(hsm::Machine &m) {
  LOGINFO("exit_warning");
  run_exit(warning, m);
}

static constexpr hsm::Row warning_rows[] = {
    {NO_WARNINGS, hsm::always, hsm::no_action, &choice_after_warning},
    {STANDBY, hsm::always, hsm::no_action, &standby},
    {UID, open_session, hsm::no_action, &waiting_unplug},
    {REMOTE_STOP_AUTHORIZE, open_session, hsm::no_action, &waiting_unplug},
    {EV_SIDE_DISCONNECT, open_session, notify_close_session, &waiting_unplug},
    {DCLEAKAGE_RESET, hsm::always, dc_leakage_reset, hsm::internal},
};

constinit const hsm::State warning = {
    .name = "warning",
    .entry = entry_warning,
    .exit = exit_warning,
    .rows = warning_rows,
};

}  // namespace pilotrix
