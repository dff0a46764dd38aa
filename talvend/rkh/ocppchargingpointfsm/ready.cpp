#include "cp_includes.h"

namespace cp_fsm {

// Free and unplugged: Available, unless a reservation, a scheduled
// inoperative or a warning holds the statuses back.
static void entry_ready(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  if (is_plugged(m)) {
    cp_fsm_post(m, event_PLUGIN);
    return;
  }
  if (uci_chargingpoint_rt_connector_tx_status_available_get(rt_of(m), m.connector)) {
    LOGINFO("add ready status notifications");
    history(m, "statusnotification available");
    queue_status(m, session_pcid(m), 1, ocpp::kAvailable, ocpp::kNoError, "available");
  }
}
static void exit_ready(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row ready_rows[] = {
    {PLUGIN, hsm::always, hsm::no_action, &ev_connected},
};

constinit const hsm::State ready = {
    .name = "ready",
    .parent = &available,
    .entry = entry_ready,
    .exit = exit_ready,
    .rows = ready_rows,
};

}  // namespace cp_fsm
