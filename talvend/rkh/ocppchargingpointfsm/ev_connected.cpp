#include "cp_includes.h"

namespace cp_fsm {

// Free and plugged: Preparing with "EVConnected".
static void entry_ev_connected(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
#if TALVEND_OCPP == 15
  // OCPP 1.5 has no Preparing: nothing changes for the central system.
  LOGINFO("%s[%d-%d->%d]\n", __func__, m.cp_index, m.lconn_index, m.slot);
#else
  LOGINFO("%s", __func__);
  if (uci_chargingpoint_rt_connector_tx_status_available_get(rt_of(m), m.connector)) {
    LOGINFO("add ev_connected status notifications");
    queue_status(m, session_pcid(m), 1, 1, 6, "EVConnected");
    history(m, "statusnotification preparing");
  }
#endif
}
static void exit_ev_connected(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row ev_connected_rows[] = {
    {PLUGOUT, hsm::always, hsm::no_action, &ready},
};

constinit const hsm::State ev_connected = {
    .name = "ev_connected",
    .parent = &available,
    .entry = entry_ev_connected,
    .exit = exit_ev_connected,
    .rows = ev_connected_rows,
};

}  // namespace cp_fsm
