/*
 * Guards that decide whether a transition of the charging point machine may be taken. They ignore
 * the event's content and judge by the machine's current state and by what the point's config and
 * runtime packages and its warning list hold for the connector. Several also act while judging:
 * they send refusals over the bus, correct the stored state word, drop the opened_at_controller
 * flag or clear warnings. So calling one twice, or moving it before another check, can change what
 * is sent or stored.
 */
#include "cp_includes.h"

namespace cp_fsm {

namespace {

// An unset uid and an empty one both count as no session uid.
bool has_session_uid(const Fsm &m) {
  const char *s = uci_chargingpoint_connector_session_uid_get(cfg_of(m), m.connector);
  return s && *s;
}

int connector_id(const Fsm &m) { return uci_chargingpoint_connector_connector_id_get(cfg_of(m), m.connector); }

// Whichever way a uid came (reader, connector event, Modbus master, payment
// reader, button), one that cannot be an idTag is refused before anything
// is shown or sent: the outlet hears why at once (an open refused on a free
// outlet, a close refused on a busy one) and the machine keeps its state.
bool uid_can_be_idtag(Fsm &m, bool busy) {
  const char *u = uci_chargingpoint_rt_common_uid_get(rt_of(m));
  const std::string uid = u ? u : "";
  // A null answer means the uid can be an idTag; otherwise the text is the reason, passed on
  // unchanged in the refusal.
  const char *why = uid_refused_as_idtag(uid, uci_talvend_internal_swap_uid_get());
  if (!why) return true;
  if (busy) {
    if (cp_bus()) {
      const std::string target = auth_target(m, nullptr);
      send_close_authorization_event(*cp_bus(), target.c_str(), uid.c_str(), false, why, "talvend");
    }
  } else {
    refuse_authorization(m, uid, why, m.opened_at_controller);
  }
  // The flag belongs to the attempt just refused. Left set, it would let a later uid pass
  // check_auth_plugin_state in "waiting plug".
  m.opened_at_controller = false;
  return false;
}

}  // namespace

// Three things must hold together: a connector id is stored, a session uid is stored and the
// session flag is set. A missing connector id alone is enough for false.
bool started_session(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  if (connector_id(m) == kNoConnector) {
    LOGWARN("pcid %d", kNoConnector);
    return false;
  }
  return has_session_uid(m) && uci_chargingpoint_connector_session_get(cfg_of(m), m.connector);
}

// The exact opposite of started_session, so a condition added to one must be added to the other.
// The restore also calls it, through the hook in restore_no_started_session.
bool no_started_session(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  return connector_id(m) == kNoConnector || !has_session_uid(m) ||
         !uci_chargingpoint_connector_session_get(cfg_of(m), m.connector);
}

// True while the session flag is already down but the uid and connector id are still stored and
// txed_finishing is not set. It can't hold together with started_session, which needs the flag up.
bool started_session_txed_stopt_no_txed_finishing(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  return !uci_chargingpoint_connector_session_get(cfg_of(m), m.connector) &&
         !uci_chargingpoint_connector_txed_finishing_get(cfg_of(m), m.connector) &&
         connector_id(m) != kNoConnector && has_session_uid(m);
}

bool check_auth_plugin_state(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  // Checked first, so that a uid that can't be an idTag is answered without asking the controller
  // for its state.
  if (!uid_can_be_idtag(m, false)) return false;
  std::string word = state_word(m);
  if (word == "charging" && cp_bus()) {
    // The controller's events may have come in disorder: ask it.
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::string now;
      // At most four tries with a limit of 250 ms, so a silent controller holds this guard for
      // about a second; the stored word then decides.
      int st = ubus_get_fsm_invoke(*cp_bus(), 250, lc_name_of(m).c_str(), now);
      if (st == bus::STATUS_TIMEOUT) {
        LOGINFO("%s get fsm error: %s", lc_name_of(m).c_str(), bus::strerror(st));
        continue;
      }
      // Only a timeout is tried again; any other result ends the loop. With "charging" stored and
      // "available" answered, the word is replaced and the guard returns true; with "charging"
      // answered nothing is stored and it returns false.
      if (st == bus::STATUS_OK && !now.empty() && now != word) {
        word = now;
        LOGINFO("Ubus fsm events have been handled in disorder, correct fsm %s", word.c_str());
        uci_chargingpoint_rt_connector_fsm_set(rt_of(m), m.connector, word.c_str());
      }
      break;
    }
  }
  if (word == "available" || word == "auth plugin") return true;
  // The requester's own start may reach the controller before its
  // authorization reaches this machine.
  if (word == "waiting plug" && m.opened_at_controller) return true;
  LOGINFO("%s fsm state %s", lc_name_of(m).c_str(), word.c_str());
  return false;
}

bool lookup_on_reserved_whitelist(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  if (!uid_can_be_idtag(m, false)) return false;
  int pc = connector_id(m);
  std::string target;
  // The id may be absent or beyond the physical connectors. With none configured, id 0 fails 0 < 0
  // and the logical connector's name is used; with two configured, id 2 falls back to the first
  // one's name.
  if (pc == kNoConnector || pc >= cp_lc_physical_connector_count(m.cp_index, m.lconn_index)) {
    LOGINFO("warning: start session without connectorId?? pcid %d", pc);
    LOGINFO("no conn detected, send logiconn");
    target = cp_lc_physical_connector_count(m.cp_index, m.lconn_index) > 0
                 ? cp_lc_physical_connector_name(m.cp_index, m.lconn_index, 0)
                 : lc_name_of(m);
  } else {
    target = cp_lc_physical_connector_name(m.cp_index, m.lconn_index, pc);
  }
  const char *uid = uci_chargingpoint_rt_common_uid_get(rt_of(m));
  int r = check_reserved_authorization(m.cp_index, m.lconn_index, uid ? uid : "");
  // Both 0 and -127 let the start go on; any other result refuses it. Without a bus the refusal is
  // not sent, but the answer is still false.
  if (r == 0 || r == -127) return true;
  const char *session = uci_chargingpoint_connector_session_uid_get(cfg_of(m), m.connector);
  if (cp_bus())
    send_open_authorization_event(*cp_bus(), target.c_str(), session ? session : "", false,
                                  "unauthorized_tag", "talvend");
  return false;
}

bool check_auth_plugout_state(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  // The state is tested before the uid because the uid check sends a close refusal; in other
  // states nothing must go out.
  if (m.current != &meter && m.current != &start_transaction && m.current != &faulted) return false;
  return uid_can_be_idtag(m, true);
}

bool check_auth_plugout_state_and_started_session(hsm::Machine &mm, const hsm::Event &e) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  // Stricter than check_auth_plugout_state only in faulted, where a started session is needed as
  // well.
  if (m.current != &meter && m.current != &start_transaction && !(m.current == &faulted && started_session(mm, e)))
    return false;
  return uid_can_be_idtag(m, true);
}

bool check_no_warnings(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  if (warnings_count(m.cp_index, m.lconn_index) == 0) return true;
  // Dumped before the clearing, which would otherwise leave no trace of them in the log. The count
  // is then read again, so the guard fails only if warnings remain after the clearing.
  warnings_dump(m.cp_index, m.lconn_index);
  LOGINFO("clean pending warnings anyway");
  warnings_clear(m.cp_index, m.lconn_index);
  return warnings_count(m.cp_index, m.lconn_index) == 0;
}

bool any_warning(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  return warnings_count(m.cp_index, m.lconn_index) > 0;
}

bool check_powermeter_signed_data(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  const char *key = uci_chargingpoint_rt_connector_public_key_get(rt_of(m), m.connector);
  // A key of one character counts as no key. False is returned only while a longer key is present
  // and signed data is still pending.
  if (key && std::strlen(key) > 1 && uci_chargingpoint_connector_signed_data_pending_get(cfg_of(m), m.connector)) {
    LOGINFO("signed powermeter");
    return false;
  }
  LOGINFO("no signed powermeter");
  return true;
}

bool just_ev_warnings(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  // Passing null gets the first warning and passing the last one gets the next. An empty list
  // returns true, and the first warning whose source lacks "ev" ends the walk with false.
  for (const warning_item *w = warnings_next(m.cp_index, m.lconn_index, nullptr); w;
       w = warnings_next(m.cp_index, m.lconn_index, w)) {
    LOGINFO("%s from %s", w->issue.c_str(), w->from.c_str());
    if (w->from.find("ev") == std::string::npos) {
      LOGINFO("found warning != ev");
      return false;
    }
  }
  return true;
}

}  // namespace cp_fsm
