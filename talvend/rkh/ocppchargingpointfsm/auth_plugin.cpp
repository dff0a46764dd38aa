#include "cp_includes.h"
#include "wsjson.h"

namespace cp_fsm {

namespace {

// The idTag as the central system gets it: "PAY" tags as they are, others
// byte-swapped when swap_uid is set.
std::string idtag_for_central_system(const std::string &uid) {
  std::string tag = uid;
  if (tag.rfind("PAY", 0) == 0) {
    LOGINFO("PAY visa, dont swap");
  } else if (uci_talvend_internal_swap_uid_get()) {
    swap_uid(tag);
    LOGINFO("uid %s swap uid %d %s", uid.c_str(), 1, tag.c_str());
  }
  return tag;
}

void accept(Fsm &m, const std::string &uid) {
  uci_chargingpoint_connector_session_uid_set(cfg_of(m), m.connector, uid.c_str());
  LOGINFO("clean accepted tag");
  uci_chargingpoint_rt_connector_rejected_reason_set(rt_of(m), m.connector, "none");
  cp_fsm_post(m, event_ACCEPTED);
}

void refuse(Fsm &m, const char *reason, const hsm::Event &e) {
  uci_chargingpoint_rt_connector_rejected_reason_set(rt_of(m), m.connector, reason);
  cp_fsm_post(m, e);
}

// The reply handler finds this machine through the point's transport.
void mark_transport(const Fsm &m) {
  if (ubox_io *io = cp_transport(m.cp_index)) io->fsm_index = m.slot;
}

enum class decision { accepted, refused, undecided };

// A decision from a list result, as the local lists give it.
decision list_result(Fsm &m, int r, bool local_rule, bool offline, const std::string &uid) {
  switch (r) {
    case 0:
      if (local_rule) {
        accept(m, uid);
        return decision::accepted;
      }
      return decision::undecided;
    case 1:
    case 2:
      LOGINFO("blacklisted");
      refuse(m, "blocked_tag", event_BLACKLISTED);
      return decision::refused;
    case 3:
      uci_chargingpoint_rt_connector_rejected_reason_set(rt_of(m), m.connector, "inactive_tag");
      return decision::undecided;
    case 4:
      LOGINFO("not valid cached");
      uci_chargingpoint_rt_connector_rejected_reason_set(rt_of(m), m.connector, "blocked_tag");
      return decision::undecided;
    default:
      LOGINFO("whitelist non exist");
      if (uci_talvend_internal_AllowOfflineTxForUnknownId_get() && offline) {
        LOGINFO("allow unknown id");
        accept(m, uid);
        return decision::accepted;
      }
      uci_chargingpoint_rt_connector_rejected_reason_set(rt_of(m), m.connector, "inactive_tag");
      return decision::undecided;
  }
}

// The one local decision of a start, for a card and every other way in
// alike: the reservation, the local list and the cache under the local
// rule (LocalAuthorizeOffline offline, LocalPreAuthorize online), unknown
// idTags under AllowOfflineTxForUnknownId offline. `offline`: the central
// system cannot answer (the point is offline, or its Authorize got no
// answer).
decision local_decision(Fsm &m, const std::string &uid, bool offline) {
  const bool local_rule = offline ? uci_talvend_internal_local_authorize_offline_get()
                                  : uci_talvend_internal_local_preauthorize_online_get();
  const bool lists = uci_talvend_internal_local_auth_list_enabled_get();
  const int rid = uci_chargingpoint_connector_reservation_id_get(cfg_of(m), m.connector);
  if (rid != 0) {
    LOGINFO("rid %d", rid);
    if (check_reserved_authorization(m.cp_index, m.lconn_index, uid.c_str()) == 0) {
      accept(m, uid);
      return decision::accepted;
    }
    if (!lists) return decision::undecided;
    int r = check_reserved_family_authorization(m.cp_index, m.lconn_index, uid.c_str());
    return list_result(m, r, local_rule, offline, uid);
  }
  if (!lists) return decision::undecided;
  return list_result(m, check_local_plugin_authorization(m.cp_index, uid.c_str()), local_rule, offline, uid);
}

// Nothing decided it and the central system cannot answer: refused, as
// the stored reason says (at once, or by the state timer's 1 ms).
void refuse_offline(Fsm &m) {
  LOGINFO("offline -> reject auth");
  const char *reason = uci_chargingpoint_rt_connector_rejected_reason_get(rt_of(m), m.connector);
  if (reason && std::strcmp(reason, "blocked_tag") == 0)
    cp_fsm_post(m, event_BLACKLISTED);
  else
    state_timer_start(m, kRejectMs);
}

}  // namespace

// Queues the Authorize of the connector and waits for its reply.
void send_authorize(Fsm &m, const std::string &uid) {
  state_timer_start(m, kAuthorizeWaitMs);
  m.answer_awaited = true;
  std::string tag = idtag_for_central_system(uid);
  if (uid.rfind("PAY", 0) == 0) uci_chargingpoint_connector_session_uid_set(cfg_of(m), m.connector, uid.c_str());
  mark_transport(m);
  queue_add_authorize_plugin(serial_of(m), tag.c_str(), lc_name_of(m).c_str());
}

// The decision for a start: local lists, the central system, or a reject.
static void entry_auth_plugin(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  uci_chargingpoint_ctx *cfg = cfg_of(m);
  uci_chargingpoint_rt_ctx *rt = rt_of(m);
  const int c = m.connector;
  LOGINFO("cp_index %d", m.cp_index);
  mark_transport(m);
  m.answer_awaited = false;
  // A new decision: no earlier withdrawal applies to it.
  withdrawal_settled(m);
  if (uci_chargingpoint_connector_todo_scheduled_inoperative_get(cfg, c)) {
    LOGINFO("set standby due to scheduled inoperative");
    set_connector_fsm(m, "standby", 100);
    cp_fsm_post(m, event_BLACKLISTED);
    return;
  }
  const char *u = uci_chargingpoint_rt_common_uid_get(rt);
  const std::string uid = u ? u : "";
  m.decided_uid = uid;
  // The controller acts on nothing of it before it is granted, whoever
  // opened it there (a requester's start, or a refused one's late start).
  hold_at_controller(m, uid);
  const std::string target = auth_target(m, nullptr);
  if (cp_bus()) send_authorization_in_progress_event(*cp_bus(), target.c_str(), uid.c_str(), "talvend");
  if (uid == "00000000") {
    LOGINFO("uid 00000000 always rejected");
    cp_fsm_post(m, event_BLACKLISTED);
    return;
  }
#if TALVEND_OCPP != 15
  // OCPP 1.5 has no Preparing: the connector stays Available until meter.
  queue_status(m, session_pcid(m), 2, 1, 6, is_plugged(m) ? "EVConnected" : "preparing");
  history(m, "statusnotification preparing");
#endif
  const bool online = is_online(m);
  // A payment reader's idTag goes to the central system whatever the lists
  // say; offline it is decided as a card's.
  if (uid.rfind("PAY", 0) == 0 && online) {
    LOGINFO("PAY visa, send authorize");
    send_authorize(m, uid);
    uci_chargingpoint_rt_connector_RemoteStart_Tran_set(rt, c, false);
    return;
  }
#if TALVEND_OCPP == 15
  const bool pnc = false;  // no Plug and Charge
#else
  const bool pnc = uci_chargingpoint_rt_connector_PnC_Tran_get(rt, c);
#endif
  if (pnc && online) {
    state_timer_start(m, kAuthorizeWaitMs);
    m.answer_awaited = true;
    LOGINFO("comming from contract PnC auth, wait authorization");
    return;
  }
  if (local_decision(m, uid, !online) == decision::undecided) {
    if (uci_chargingpoint_rt_connector_RemoteStart_Tran_get(rt, c) &&
        !uci_talvend_internal_AuthorizeRemoteTxRequests_get()) {
      accept(m, uid);
    } else if (online && !pnc) {
      send_authorize(m, uid);
    } else {
      refuse_offline(m);
    }
  }
  uci_chargingpoint_rt_connector_RemoteStart_Tran_set(rt, c, false);
}

void decide_unanswered(hsm::Machine &mm, const hsm::Event &e) {
  Fsm &m = fsm_of(mm);
  if (!m.answer_awaited) {
    // Nothing awaited: the state timer of a refusal (or the link lost
    // before anything was asked).
    cp_fsm_post(m, event_REJECTED);
    return;
  }
  m.answer_awaited = false;
  state_timer_stop(m);
  const std::string uid = m.decided_uid;
  LOGINFO("no answer to the authorization of %s on %s (%s): decided offline", uid.c_str(), lc_name_of(m).c_str(),
          e.sig == OFFLINE ? "lost with the link" : "none in time");
  uci_chargingpoint_rt_connector_rejected_reason_set(rt_of(m), m.connector, "none");
  if (local_decision(m, uid, true) == decision::undecided) refuse_offline(m);
}

void authorize_unanswered(int cp, const std::string &lc_name) {
  const int lc = cp_lc_index_by_name(cp, lc_name.c_str());
  Fsm *m = lc < 0 ? nullptr : cp_fsm_of(cp, lc);
  if (!m || m->current != &auth_plugin || !m->answer_awaited) return;
  cp_fsm_post(*m, event_OFFLINE);
}
static void exit_auth_plugin(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  uci_chargingpoint_rt_connector_RemoteStart_Tran_set(rt_of(m), m.connector, false);
  state_timer_stop(m);
  m.answer_awaited = false;
  uci_chargingpoint_rt_commit(rt_of(m));
}

static constexpr hsm::Row auth_plugin_rows[] = {
    {BLACKLISTED, hsm::always, set_rejected, &available},
    {REJECTED, hsm::always, set_rejected, &available},
    // No answer to the Authorize (none in time, or lost with the link):
    // the offline rules decide, for every way a session opens.
    {OFFLINE, hsm::always, decide_unanswered, hsm::internal},
    {CP_TIMEOUT_STATE, hsm::always, decide_unanswered, hsm::internal},
    {AVAILABLE, hsm::always, hsm::no_action, &available},
    {ACCEPTED, hsm::always, set_start_session, &occupied},
};

constinit const hsm::State auth_plugin = {
    .name = "auth_plugin",
    .parent = &check_warnings,
    .entry = entry_auth_plugin,
    .exit = exit_auth_plugin,
    .rows = auth_plugin_rows,
};

}  // namespace cp_fsm
