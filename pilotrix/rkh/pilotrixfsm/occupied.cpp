#include "log.h"
#include "pilotrixfsm.h"

namespace pilotrix {

static void entry_occupied(hsm::Machine &m) {
  LOGINFO("entry_occupied");
  run_entry(occupied, m);
}

static void exit_occupied(hsm::Machine &m) {
  LOGINFO("exit_occupied");
  run_exit(occupied, m);
}

static constexpr hsm::Row occupied_rows[] = {
    {REMOTE_STOP_AUTHORIZE, hsm::always, notify_close_session, &stop_charging},
    {LOCAL_AUTHORIZE, disabled_remote_validation, notify_uid_physical_connector, &stop_charging},
    {FORCE_WAITING_UNPLUG, hsm::always, notify_close_session, &stop_charging},
    {EV_SIDE_DISCONNECT, check_unplugged_and_stoptransaction_onevsidedisconnect, notify_close_session, &stop_charging},
    {SCHUKO_UNPLUGGED, hsm::always, notify_close_session, &stop_charging},
};

constinit const hsm::State occupied = {
    .name = "occupied",
    .kind = hsm::Kind::composite,
    .parent = &check_warnings,
    .initial = &charging_standby,
    .entry = entry_occupied,
    .exit = exit_occupied,
    .rows = occupied_rows,
};

}  // namespace pilotrix
