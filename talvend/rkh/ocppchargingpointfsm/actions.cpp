#include "cp_includes.h"
#include "connectors.h"
#include "metervalue_interval.h"
#include "root.h"

namespace cp_fsm {

namespace {

struct fault_row {
  const char *text;
  int code;
};
#if TALVEND_OCPP == 15
// Warning texts to ChargePointErrorCode, first match; anything else OtherError.
constexpr fault_row kFaults[] = {
    {"24 - chademo lock connector error", ocpp::kConnectorLockFailure},
    {"18 - charging sequence fault", ocpp::kMode3Error},
    {"01 - ev: ev side disconnection", ocpp::kMode3Error},
    {"02 - ev: chademo comm error", ocpp::kMode3Error},
    {"03 - ev: homeplug greenphy comm error", ocpp::kMode3Error},
    {"04 - ev: sdp comm error", ocpp::kMode3Error},
    {"05 - ev: handshake comm error", ocpp::kMode3Error},
    {"06 - ev: v2g comm error", ocpp::kMode3Error},
    {"13 - ground fault detection", ocpp::kGroundFailure},
    {"23 - ground fault device malfunction", ocpp::kGroundFailure},
    {"34 - high temperature in ccs connector", ocpp::kHighTemperature},
    {"19 - tilt sensor alarm", ocpp::kOtherError},
    {"32 - charging current out of ev current setpoint", ocpp::kOverCurrentFailure},
    // OCPP 1.5 has no OverVoltage.
    {"30 - output voltage above ev voltage setpoint", ocpp::kUnderVoltage},
    {"31 - output voltage below ev voltage setpoint", ocpp::kUnderVoltage},
    {"17 - ac failure", ocpp::kUnderVoltage},
    {"33 - powermeter comm error", ocpp::kPowerMeterFailure},
    {"22 - ac contactor malfunction", ocpp::kPowerSwitchFailure},
    {"26 - ac schuko contactor malfunction", ocpp::kPowerSwitchFailure},
};
#else
constexpr fault_row kFaults[] = {
    {"24 - chademo lock connector error", 0},
    {"18 - charging sequence fault", 1},
    {"01 - ev: ev side disconnection", 1},
    {"02 - ev: chademo comm error", 1},
    {"03 - ev: homeplug greenphy comm error", 1},
    {"04 - ev: sdp comm error", 1},
    {"05 - ev: handshake comm error", 1},
    {"06 - ev: v2g comm error", 1},
    {"13 - ground fault detection", 2},
    {"23 - ground fault device malfunction", 2},
    {"34 - high temperature in ccs connector", 3},
    {"19 - tilt sensor alarm", 7},
    {"32 - charging current out of ev current setpoint", 8},
    {"30 - output voltage above ev voltage setpoint", 9},
    {"31 - output voltage below ev voltage setpoint", 14},
    {"17 - ac failure", 14},
    {"33 - powermeter comm error", 10},
    {"22 - ac contactor malfunction", 11},
    {"26 - ac schuko contactor malfunction", 11},
    {"20 - rfid reader malfunction", 4},
};
#endif

txprofile_hook txprofile = nullptr;

// Sends an open or close authorization to the session's connector.
void authorization(Fsm &m, bool open, const char *uid, bool accepted, const char *reason,
                   const char *missing_warning) {
  const std::string target = auth_target(m, missing_warning);
  if (!cp_bus()) return;
  if (open)
    send_open_authorization_event(*cp_bus(), target.c_str(), uid, accepted, reason, "talvend");
  else
    send_close_authorization_event(*cp_bus(), target.c_str(), uid, accepted, reason, "talvend");
}

std::string session_uid_of(const Fsm &m) {
  const char *s = uci_chargingpoint_connector_session_uid_get(cfg_of(m), m.connector);
  return s ? s : "";
}

std::string run_time_uid(const Fsm &m) {
  const char *s = uci_chargingpoint_rt_common_uid_get(rt_of(m));
  return s ? s : "";
}

}  // namespace

void cp_fsm_set_txprofile_hook(txprofile_hook hook) { txprofile = hook; }

void update_warnings(hsm::Machine &, const hsm::Event &) { LOGINFO("%s", __func__); }

void set_start_session(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  // Granted: the controller may act on it, opened there again below.
  m.opened_at_controller = false;
  withdrawal_settled(m);
  const std::string uid = session_uid_of(m);
  LOGINFO("start session pcid %d %s", session_pcid(m), uid.c_str());
  authorization(m, true, uid.c_str(), true, "notneeded", "warning: start session without connectorId?? pcid %d pcids %d");
}

void set_stop_session(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  const std::string uid = session_uid_of(m);
  LOGINFO("stop session pcid %d %s", session_pcid(m), uid.c_str());
  authorization(m, false, uid.c_str(), true, "notneeded", "warning: stop session without connectorId?? pcid %d pcids %d");
}

void check_tx_finishing(hsm::Machine &mm, const hsm::Event &) {
#if TALVEND_OCPP == 15
  (void)mm;
  LOGINFO("check_tx_finishing");  // OCPP 1.5 has no Finishing
  return;
#endif
  Fsm &m = fsm_of(mm);
  if (!uci_chargingpoint_connector_txed_finishing_get(cfg_of(m), m.connector))
    queue_status(m, session_pcid(m), 2, 5, 6, "finishing");
  else
    LOGINFO("dont send finishing: already txed");
}

void set_rejected(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  const char *stored = uci_chargingpoint_rt_connector_rejected_reason_get(rt_of(m), m.connector);
  std::string reason = stored ? stored : "";
  LOGINFO("lconn %s reason %s", lc_name_of(m).c_str(), reason.c_str());
  if (reason == "none" || reason.empty()) reason = "unauthorized_tag";
  const hsm::State *leaving = m.current;
  // A start refused: the idTag it decided, whatever card came since.
  const std::string uid = leaving == &auth_plugin && !m.decided_uid.empty() ? m.decided_uid : run_time_uid(m);
  const char *warn = "warning: rejected session without connectorId?? pcid %d pcids %d";
  if (leaving == &auth_plugin) {
    refuse_authorization(m, uid, reason.c_str(), m.opened_at_controller);
    const bool reserved_here = uci_chargingpoint_connector_reservation_id_get(cfg_of(m), m.connector) != 0;
    if (two_sided_model(m) && !reserved_here) {
      for (int k = 0; k < cp_logical_connector_count(m.cp_index); ++k) {
        Fsm *other = cp_fsm_of(m.cp_index, k);
        if (!other || other == &m || other->current != &auth_plugin) continue;
        LOGINFO("reject the other lc -- quorra");
        refuse_authorization(*other, uid, reason.c_str(), other->opened_at_controller);
        cp_fsm_post(*other, event_REJECTED);
      }
    }
  } else if (leaving == &auth_plugout) {
    authorization(m, false, uid.c_str(), false, reason.c_str(), warn);
    LOGINFO("sn %s", serial_of(m));
    if (two_sided_model(m)) {
      bool offered = false;
      for (int k = 0; k < 2 && k < cp_logical_connector_count(m.cp_index); ++k) {
        Fsm *other = cp_fsm_of(m.cp_index, k);
        if (!other || other == &m || !hsm::is_ancestor(*other, available)) continue;
        uci_chargingpoint_rt_common_uid_set(rt_of(m), uid.c_str());
        LOGINFO("quorra after rejected %s %d %d", uid.c_str(), m.lconn_index, k);
        cp_fsm_post(*other, event_UID);
        offered = true;
        break;
      }
      if (!offered) LOGINFO("none available at quorra");
    }
  } else if (leaving == &meter || leaving == &start_transaction) {
    LOGINFO("Rejected start transaction, close session!");
    authorization(m, false, uid.c_str(), true, reason.c_str(), warn);
  } else {
    LOGINFO("rejected on other state? send open authorization rejected anyway");
    authorization(m, true, uid.c_str(), false, reason.c_str(), warn);
  }
}

namespace {

constexpr const char *kRejectedWithoutConnector = "warning: rejected session without connectorId?? pcid %d pcids %d";

bool session_word(const std::string &w) { return w == "charging" || w == "suspendedev" || w == "suspendedevse"; }

// Words of a controller that a cancel of its wait does not answer from.
bool busy_word(const std::string &w) {
  return !(w == "available" || w == "waiting plug" || w == "auth plugin" || w == "reserved");
}

// The controller forgets its wait for a vehicle. Without a vehicle it
// answers with "available" (an idle one too); with one plugged in it keeps
// waiting and begins the session, which is then closed.
void cancel_wait(Fsm &m) {
  set_connector_fsm(m, "cancel_plugin", 100);
  if (!is_plugged(m)) ++m.available_echoes;
}

}  // namespace

void hold_at_controller(Fsm &m, const std::string &uid) {
  m.controller_hold = Fsm::hold::undecided;
  m.held_uid = uid;
  m.held_reason = "authorization_pending";
  if (!m.opened_at_controller) return;
  LOGINFO("authorization %s of %s held back at the controller until it is decided", uid.c_str(),
          lc_name_of(m).c_str());
  // The requester's start may have reached the controller already.
  if (state_word(m) == "waiting plug") cancel_wait(m);
}

void refuse_authorization(Fsm &m, const std::string &uid, const char *reason, bool held) {
  m.opened_at_controller = false;
  authorization(m, true, uid.c_str(), false, reason, kRejectedWithoutConnector);
  if (!held) {
    // Never held there: nothing of it is owed.
    if (m.controller_hold == Fsm::hold::undecided) withdrawal_settled(m);
    return;
  }
  LOGINFO("idTag %s refused: its authorization on %s is withdrawn", uid.c_str(), lc_name_of(m).c_str());
  // Waiting for the vehicle: the controller forgets the authorization.
  cancel_wait(m);
  // A vehicle already there: the session the controller began is closed.
  if (is_plugged(m)) authorization(m, false, uid.c_str(), true, reason, kRejectedWithoutConnector);
  // The requester's start may reach the controller only now: held back
  // until the next decision.
  m.controller_hold = Fsm::hold::refused;
  m.held_uid = uid;
  m.held_reason = reason ? reason : "";
}

void withdrawal_settled(Fsm &m) {
  m.controller_hold = Fsm::hold::none;
  m.held_uid.clear();
  m.held_reason.clear();
  m.held_session_closed = false;
}

bool controller_state_reported(Fsm &m, const std::string &word) {
  if (word == "available" && m.available_echoes > 0) {
    --m.available_echoes;
    LOGINFO("%s available: the wait it was told to cancel, nothing of the session", lc_name_of(m).c_str());
    return true;
  }
  if (busy_word(word)) m.available_echoes = 0;
  if (m.controller_hold == Fsm::hold::none) return false;
  const bool refused = m.controller_hold == Fsm::hold::refused;
  if (!session_word(word)) m.held_session_closed = false;
  if (word == "waiting plug") {
    LOGINFO(refused ? "authorization of %s withdrawn again: the controller waits for a vehicle with it"
                    : "authorization of %s held back: the controller waits for a vehicle with it",
            lc_name_of(m).c_str());
    cancel_wait(m);
  } else if (session_word(word) && !m.held_session_closed) {
    LOGINFO(refused ? "session of %s closed: the controller began it with the refused idTag %s"
                    : "session of %s closed: the controller began it with the idTag %s not yet authorized",
            lc_name_of(m).c_str(), m.held_uid.c_str());
    authorization(m, false, m.held_uid.c_str(), true, m.held_reason.c_str(), kRejectedWithoutConnector);
    if (refused)
      withdrawal_settled(m);
    else
      m.held_session_closed = true;
  }
  return false;
}

bool requester_stopped(Fsm &m, const std::string &from) {
  if (m.current != &auth_plugin || !m.opened_at_controller || m.opened_by != from) return false;
  LOGINFO("%s stopped its authorization %s on %s before it was decided", from.c_str(), m.held_uid.c_str(),
          lc_name_of(m).c_str());
  // Whatever of it still reaches the controller is withdrawn until the next
  // decision.
  m.opened_at_controller = false;
  m.controller_hold = Fsm::hold::refused;
  m.held_reason = "notneeded";
  cp_fsm_post(m, event_AVAILABLE);
  return true;
}

void refused_start(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  if (uci_talvend_internal_stop_transaction_on_invalid_id_get()) {
    cp_fsm_post(m, event_DEAUTHORIZED);
    return;
  }
  LOGINFO("idTag refused, transaction kept: energy of %s suspended", lc_name_of(m).c_str());
  set_connector_fsm(m, "suspendedevse", 100);
}

void deauthorize(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  const std::string uid = session_uid_of(m);
  LOGINFO("idTag %s refused, session of %s stopped", uid.c_str(), lc_name_of(m).c_str());
  authorization(m, false, uid.c_str(), true, "unauthorized_tag",
                "warning: rejected session without connectorId?? pcid %d pcids %d");
}

void update_firmware_status(hsm::Machine &mm, const hsm::Event &) {
  Fsm &m = fsm_of(mm);
  if (m.lconn_index != 0) return;
  firmware_install(m);
}

int warning_error_code(const char *text) {
  for (const fault_row &f : kFaults)
    if (text && std::strcmp(text, f.text) == 0) return f.code;
  return ocpp::kOtherError;
}

void tx_error(int cp, int lc, const char *text) {
  Fsm *m = cp_fsm_of(cp, lc);
  if (!m || !text) return;
  if (warnings_filter_notification(cp, lc, text)) {
    LOGINFO("dont send warning, it's filtered/repeated: %s", text);
    return;
  }
  std::string info = text;
  int code = warning_error_code(text);
#if TALVEND_OCPP != 15
  if (warnings_is_it_manual_emergency_stop(text)) {
    info = uci_talvend_internal_client_get() == 2 ? "EmergencyStop" : "10 - emergency pushbutton";
    code = 7;
    uci_chargingpoint_rt_connector_stop_reason_set(rt_of(*m), m->connector, 0);
  }
#endif
  queue_status(*m, session_pcid(*m, true), 5, ocpp::kFaulted, code, info.c_str(), info.c_str());
  LOGINFO("error %d", code);
}

void faulted_send_warnings(int cp, int lc) {
  std::vector<std::string> texts;
  for (const warning_item *w = warnings_next(cp, lc, nullptr); w; w = warnings_next(cp, lc, w)) {
    size_t at = w->issue.find(": ");
    texts.push_back(at == std::string::npos ? w->issue : w->issue.substr(at + 2));
  }
  for (const std::string &t : texts) tx_error(cp, lc, t.c_str());
}

int tx_stopt(Fsm &m) {
  const int i = m.cp_index, j = m.lconn_index, c = m.connector;
  uci_chargingpoint_ctx *cfg = cfg_of(m);
  uci_chargingpoint_rt_ctx *rt = rt_of(m);
  if (uci_chargingpoint_connector_signed_data_pending_get(cfg, c)) {
    loop::Timeout &t = cp_lc_signed_data_timer(i, j);
    t.cb = signed_data_timer_cb;
    t.set(kSignedDataMs);
    LOGINFO("set sigend data timeout cp: %d, lconn: %d", i, j);
    return 0;
  }
  stop_transaction_msg msg;
#if TALVEND_OCPP != 15
  int reason = uci_chargingpoint_rt_connector_stop_reason_get(rt, c);
  msg.reason = reason == 255 ? kReasonLocal : reason;
#endif
  metervalues_add_from_rt(i, j, 1);
  const bool online = is_online(m);
  if (online) LOGINFO("cp_index and uci_index: %d, %d", i, c);
  msg.transactionId = online ? uci_chargingpoint_connector_transaction_id_get(cfg, c) : 0;
  LOGINFO("stoptrans transid %d", msg.transactionId);
  msg.idTag = session_idtag(m);
  if (station::hostname().rfind("0T4", 0) == 0) {
    LOGINFO("kq37 dont check cp");
  } else if (TALVEND_OCPP != 15) {  // no charging profiles in OCPP 1.5
    if (txprofile) txprofile(i, j, cp_lc_session_ocpp_id(i, j));
  }
  int energy = uci_chargingpoint_rt_connector_energy_get(rt, c);
  // A session's energy only grows: with no reading since a restart (-1),
  // or a lower one, it stops with the reading it had before (kept at the
  // blackout or the restore), else with its meterStart, 0.
  const int kept = uci_chargingpoint_connector_energy_blackout_get(cfg, c);
  if (energy < 0 || energy < kept) {
    const int had = kept > 0 ? kept : 0;
    LOGWARN("%s: energy %d since the restart, meterStop %d", lc_name_of(m).c_str(), energy, had);
    energy = had;
    uci_chargingpoint_rt_connector_energy_set(rt, c, energy);
  }
  int limit = uci_chargingpoint_connector_energy_limit_get(cfg, c);
  if (limit > 0 && energy > limit) {
    LOGINFO("energy limit! energy %d > limit %d", energy, limit);
    energy = limit;
    uci_chargingpoint_rt_connector_energy_set(rt, c, energy);
  }
  msg.logicalconnector = lc_name_of(m);
  msg.timestamp = static_cast<uint64_t>(time(nullptr));
  msg.meterStop = energy;
  for (const metervalue_sample &s : cp_lc_metervalues(i, j)) {
    if (s.timestamp == 0) break;
    msg.samples.push_back(s);
  }
  // The samples went with the StopTransaction: none of them belongs to
  // anything sent later.
  metervalues_clear(i, j);
  queue_add_stop_transaction(serial_of(m), msg);
  uci_chargingpoint_connector_session_set(cfg, c, false);
  uci_chargingpoint_commit(cfg);
  return 1;
}

}  // namespace cp_fsm
