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
  // The start time names the session: the central system's answer to this
  // StartTransaction, however late it comes, is matched with it.
  uci_chargingpoint_connector_session_start_set(cfg, c, static_cast<int32_t>(msg.timestamp));
  uci_chargingpoint_connector_session_refused_set(cfg, c, false);
  queue_add_start_transaction(serial_of(m), pc, j, msg);
  // The reservation is used: it ends with its StartTransaction.
  if (rid != 0 || whitelist_count(cp_lc_reserved_whitelist(i, j)) > 1) reservation_clear(i, j);
  if (state_word(m) == "charging") cp_fsm_post(m, event_CHARGING);
  uci_chargingpoint_commit(cfg);
}
static void exit_start_transaction(hsm::Machine &) { LOGINFO("%s", __func__); }

namespace {

// The reason word of the authorization events for a refused status.
const char *refusal_reason(int status) {
  return status == ocpp::kAuthBlocked   ? "blocked_tag"
         : status == ocpp::kAuthExpired ? "inactive_tag"
                                        : "unauthorized_tag";
}

// The authorization of another outlet that still waits for its vehicle with
// an idTag the central system has just refused is withdrawn: the charge
// controller forgets it and the connector is Available again.
void withdraw_pending(Fsm &m, const std::string &idtag, int status) {
  refuse_authorization(m, idtag, refusal_reason(status), true);
  cp_fsm_post(m, event_AVAILABLE);
}

// The connector of machine m holds the session that a StartTransaction sent
// at `started` (seconds; 0 unknown) opened, and the session still runs,
// metered or held elsewhere (faulted, or a machine not yet restored after a
// restart).
bool session_started_at(const Fsm &m, int64_t started) {
  if (!m.current || hsm::is_ancestor(m, available) || m.current == &wait_start_transaction ||
      m.current == &stop_transaction || m.current == &finishing)
    return false;
  if (!uci_chargingpoint_connector_session_get(cfg_of(m), m.connector)) return false;
  const int64_t own = uci_chargingpoint_connector_session_start_get(cfg_of(m), m.connector);
  return started == 0 || own == 0 || own == started;
}

// Machine m, in wait_start_transaction, waits for a session other than the
// one the StartTransaction sent at `started` opened: none has started on
// it since, or one with another start time.
bool waits_for_another_session(const Fsm &m, int64_t started) {
  if (!uci_chargingpoint_connector_session_get(cfg_of(m), m.connector)) return true;
  const int64_t own = uci_chargingpoint_connector_session_start_get(cfg_of(m), m.connector);
  return started != 0 && own != 0 && own != started;
}

// The refused idTag's session loses its energy: DeAuthorized under
// StopTransactionOnInvalidId, else suspended (refused_start).
void take_energy_of_refused(Fsm &m) {
#if TALVEND_OCPP != 15
  if (uci_talvend_internal_stop_transaction_on_invalid_id_get())
    uci_chargingpoint_rt_connector_stop_reason_set(rt_of(m), m.connector, 10);  // DeAuthorized
#endif
  cp_fsm_post(m, event_REJECTED_START);
}

}  // namespace

void start_transaction_answered(int cp, int lc, const std::string &idtag, int status, int64_t started) {
  Fsm *m = cp_fsm_of(cp, lc);
  if (!m) return;
  if (status == ocpp::kAuthAccepted) {
    if (uci_chargingpoint_rt_common_online_get(rt_of(*m))) {
      uci_chargingpoint_rt_connector_rejected_reason_set(rt_of(*m), m->connector, "none");
      cp_fsm_post(*m, event_ACCEPTED);
    }
    return;
  }
  // No outlet may start with an idTag now known to be refused: neither
  // another one nor this one, where the same card may wait again for its
  // vehicle after the session answered has ended.
  for (int k = 0; k < cp_logical_connector_count(cp); ++k) {
    Fsm *other = cp_fsm_of(cp, k);
    if (!other) continue;
    // The session answered is dealt with below.
    if (other == m && session_started_at(*m, started)) continue;
    // A machine not yet restored after a restart withdraws it once restored.
    if (other->current == &boot || other->current == &init_cp) other->refused_idtag = idtag;
    if (other->current != &wait_start_transaction) continue;
    if (other == m && !waits_for_another_session(*m, started)) continue;
    const char *uid = uci_chargingpoint_connector_session_uid_get(cfg_of(*other), other->connector);
    if (uid && idtag == uid) withdraw_pending(*other, idtag, status);
  }
  if (!session_started_at(*m, started)) {
    LOGINFO("idTag %s refused for a session of %s that no longer runs: nothing to stop", idtag.c_str(),
            lc_name_of(*m).c_str());
    return;
  }
  // Kept with the session: each entry into meter applies it again, so a
  // session held elsewhere meanwhile (faulted, or not yet restored after a
  // restart) loses its energy once it is metered.
  uci_chargingpoint_connector_session_refused_set(cfg_of(*m), m->connector, true);
  uci_chargingpoint_commit(cfg_of(*m));
  if (m->current != &start_transaction && m->current != &meter && m->current != &auth_plugout) {
    LOGINFO("idTag %s refused: applied when %s is metered again", idtag.c_str(), lc_name_of(*m).c_str());
    return;
  }
  take_energy_of_refused(*m);
}

void refused_session_metered(Fsm &m) {
  uci_chargingpoint_ctx *cfg = cfg_of(m);
  if (!uci_chargingpoint_connector_session_get(cfg, m.connector) ||
      !uci_chargingpoint_connector_session_refused_get(cfg, m.connector))
    return;
  LOGINFO("session of %s has a refused idTag", lc_name_of(m).c_str());
  take_energy_of_refused(m);
}

void refusal_after_restore(Fsm &m, const std::string &refused) {
  if (refused.empty() || m.current != &wait_start_transaction) return;
  const char *own = uci_chargingpoint_connector_session_uid_get(cfg_of(m), m.connector);
  if (own && refused == own) withdraw_pending(m, refused, ocpp::kAuthInvalid);
}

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
