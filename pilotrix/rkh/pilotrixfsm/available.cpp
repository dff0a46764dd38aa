#include "log.h"
#include "pilotrixfsm.h"

namespace pilotrix {

static void entry_available(hsm::Machine &m) {
  LOGINFO("entry_available");
  run_entry(available, m);
}

static void exit_available(hsm::Machine &m) {
  LOGINFO("exit_available");
  run_exit(available, m);
}

static constexpr hsm::Row available_rows[] = {
    {CANCEL_PLUGIN, hsm::always, publish_available_state, hsm::internal},
    {REMOTE_START_AUTHORIZE, hsm::always, check_unlock_ac_holder, &waiting_plug},
    {LOCAL_AUTHORIZE, disabled_remote_validation, notify_uid_physical_connector_and_unlock_ac_holder, &waiting_plug},
};

constinit const hsm::State available = {
    .name = "available",
    .parent = &check_warnings,
    .entry = entry_available,
    .exit = exit_available,
    .rows = available_rows,
};

}  // namespace pilotrix
