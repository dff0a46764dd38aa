#include "cp_includes.h"

namespace cp_fsm {

void post_stop_followups(Fsm &m, bool signed_timer) {
  const std::string word = state_word(m);
  if (word == "waiting unplug") {
    if (signed_timer) LOGINFO("insert waiting plugout event");
    cp_fsm_post(m, event_WAIT_PLUGOUT);
  }
  if (!is_plugged(m)) {
    LOGINFO("already unplugged! fsm %s", word.c_str());
    cp_fsm_post(m, event_PLUGOUT);
  }
  if (word == "available") {
    if (signed_timer) LOGINFO("already available");
    cp_fsm_post(m, event_AVAILABLE);
  }
}

static void entry_stop_transaction(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  LOGINFO("cp_index %d", m.cp_index);
  uci_chargingpoint_connector_soc_limit_set(cfg_of(m), m.connector, 99);
  if (uci_talvend_internal_client_get() == 2) {
    loop::Timeout &cc = cp_lc_charge_complete_timer(m.cp_index, m.lconn_index);
    if (cc.pending()) {
      LOGINFO("stop charge complete timer!");
      cc.cancel();
    }
    loop::Timeout &tl = cp_lc_time_limit_timer(m.cp_index, m.lconn_index);
    if (tl.pending()) {
      LOGINFO("stop timeLimit timer!");
      tl.cancel();
    }
  }
  LOGINFO("fsm %s", state_word(m).c_str());
  LOGINFO("send stopt");
  tx_stopt(m);
  post_stop_followups(m, false);
}
static void exit_stop_transaction(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  uci_chargingpoint_connector_energy_limit_set(cfg_of(m), m.connector, 9999999);
  uci_chargingpoint_connector_energy_blackout_set(cfg_of(m), m.connector, -1);
}

static constexpr hsm::Row stop_transaction_rows[] = {
    {WAIT_PLUGOUT, check_powermeter_signed_data, hsm::no_action, &finishing},
    {PLUGOUT, check_powermeter_signed_data, hsm::no_action, &finishing},
    {AVAILABLE, check_powermeter_signed_data, hsm::no_action, &finishing},
};

constinit const hsm::State stop_transaction = {
    .name = "stop_transaction",
    .parent = &occupied,
    .entry = entry_stop_transaction,
    .exit = exit_stop_transaction,
    .rows = stop_transaction_rows,
};

}  // namespace cp_fsm
