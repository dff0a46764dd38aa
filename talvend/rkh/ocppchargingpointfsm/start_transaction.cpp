#include "cp_includes.h"

namespace cp_fsm {

// The idTag of the session as it is sent: "PAY" tags unswapped.
std::string session_idtag(const Fsm &m) {
  const char *s = uci_chargingpoint_connector_session_uid_get(cfg_of(m), m.connector);
  std::string tag = s ? s : "";
  if (tag.size() > 64) tag.resize(64);
  LOGINFO("uid %s", tag.c_str());
  if (tag.rfind("PAY", 0) == 0)
    LOGINFO("PAY visa, dont swap");
  else if (uci_talvend_internal_swap_uid_get())
    swap_uid(tag);
  return tag;
}

static void entry_start_transaction(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  uci_chargingpoint_ctx *cfg = cfg_of(m);
  uci_chargingpoint_rt_ctx *rt = rt_of(m);
  const int i = m.cp_index, j = m.lconn_index, c = m.connector;
  LOGINFO("cp_index %d", i);
  start_transaction_msg msg;
  int rid = uci_chargingpoint_connector_reservation_id_get(cfg, c);
  if (rid >= 1) msg.reservationId = rid;
  int pc = uci_chargingpoint_connector_connector_id_get(cfg, c);
  if (pc == kNoConnector) {
    pc = 0;
    uci_chargingpoint_connector_connector_id_set(cfg, c, 0);
  }
  const std::string &pc_name = cp_lc_physical_connector_name(i, j, pc < kPhysicalConnectors ? pc : 0);
  uci_chargingpoint_connector_session_physicalconnector_set(cfg, c, pc_name.c_str());
  LOGINFO("starttrans pcid %d %s", pc, pc_name.c_str());
  msg.idTag = session_idtag(m);
  const char *key = uci_chargingpoint_rt_connector_public_key_get(rt, c);
  if (key && std::strlen(key) > 1) {
    LOGINFO("signed powermeter");
    uci_chargingpoint_connector_signed_data_pending_set(cfg, c, true);
  }
  uci_chargingpoint_rt_connector_energy_set(rt, c, 0);
  uci_chargingpoint_connector_session_set(cfg, c, true);
  uci_chargingpoint_connector_txed_finishing_set(cfg, c, false);
  if (is_online(m)) uci_chargingpoint_connector_transaction_id_set(cfg, c, 0);
  msg.logicalconnector = lc_name_of(m);
  msg.timestamp = static_cast<uint64_t>(time(nullptr));
  msg.meterStart = 0;
  queue_add_start_transaction(serial_of(m), pc, j, msg);
  // The reservation is used: it ends with its StartTransaction.
  if (rid != 0 || whitelist_count(cp_lc_reserved_whitelist(i, j)) > 1) reservation_clear(i, j);
  if (state_word(m) == "charging") cp_fsm_post(m, event_CHARGING);
  uci_chargingpoint_commit(cfg);
}
static void exit_start_transaction(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row start_transaction_rows[] = {
    {CHARGING, hsm::always, hsm::no_action, &meter},
    {REJECTED, hsm::always, set_rejected, &stop_transaction},
    {REJECTED_START, hsm::always, refused_start, hsm::internal},
    {DEAUTHORIZED, hsm::always, set_rejected, &stop_transaction},
    {BLACKLISTED, hsm::always, set_rejected, &stop_transaction},
    {UID, check_auth_plugout_state, set_stop_session, &stop_transaction},
    {STOP_CHARGING, hsm::always, hsm::no_action, &stop_transaction},
    {PLUGOUT, hsm::always, set_stop_session, &stop_transaction},
    {AVAILABLE, hsm::always, hsm::no_action, &stop_transaction},
};

constinit const hsm::State start_transaction = {
    .name = "start_transaction",
    .parent = &occupied,
    .entry = entry_start_transaction,
    .exit = exit_start_transaction,
    .rows = start_transaction_rows,
};

}  // namespace cp_fsm
