#include "cp_includes.h"

namespace cp_fsm {

static void entry_finishing(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
#if TALVEND_OCPP != 15
  if (uci_talvend_internal_client_get() == 2 && warnings_count(m.cp_index, m.lconn_index) > 0 && is_plugged(m)) {
    LOGINFO("dont send finishing: tessalora&faulted closing session");
    return;
  }
  queue_status(m, session_pcid(m), 2, 5, 6, "finishing");
#endif
  uci_chargingpoint_connector_txed_finishing_set(cfg_of(m), m.connector, true);
  uci_chargingpoint_commit(cfg_of(m));
  history(m, "statusnotification finishing");
  const std::string word = state_word(m);
  LOGINFO("fsm %s", word.c_str());
  if (word == "available") cp_fsm_post(m, event_AVAILABLE);
  if (!is_plugged(m)) {
    LOGINFO("already unplugged! fsm %s", word.c_str());
    cp_fsm_post(m, event_PLUGOUT);
  }
  start_pending_remote_reset(m);
}
static void exit_finishing(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row finishing_rows[] = {
    {AVAILABLE, hsm::always, check_tx_finishing, &available},
    {PLUGOUT, hsm::always, check_tx_finishing, &available},
    {UID, lookup_on_reserved_whitelist, hsm::no_action, &auth_plugin},
    {RETRY, just_ev_warnings, check_tx_finishing, hsm::internal},
};

constinit const hsm::State finishing = {
    .name = "finishing",
    .parent = &occupied,
    .entry = entry_finishing,
    .exit = exit_finishing,
    .rows = finishing_rows,
};

}  // namespace cp_fsm
