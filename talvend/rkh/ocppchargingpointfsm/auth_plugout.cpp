#include "cp_includes.h"

namespace cp_fsm {

// The decision for a stop with a card during a session.
static void entry_auth_plugout(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  uci_chargingpoint_rt_ctx *rt = rt_of(m);
  LOGINFO("cp_index %d", m.cp_index);
  const char *u = uci_chargingpoint_rt_common_uid_get(rt);
  const std::string uid = u ? u : "";
  const std::string target = auth_target(m, nullptr);
  if (cp_bus()) send_authorization_in_progress_event(*cp_bus(), target.c_str(), uid.c_str(), "talvend");
  const char *s = uci_chargingpoint_connector_session_uid_get(cfg_of(m), m.connector);
  const std::string session = s ? s : "";
  if (!uci_talvend_internal_local_auth_list_enabled_get()) {
    LOGINFO("local whitelist disabled: session uid %s stop uid %s", session.c_str(), uid.c_str());
    std::string swapped = session;
    swap_uid(swapped);
    if (uid == session) {
      cp_fsm_post(m, event_ACCEPTED);
    } else if (uid == swapped) {
      LOGINFO("swaped session uid %s stop uid %s", session.c_str(), uid.c_str());
      cp_fsm_post(m, event_ACCEPTED);
    } else {
      cp_fsm_post(m, event_REJECTED);
    }
    return;
  }
  const int c = m.connector;
  switch (check_local_plugout_authorization(m.cp_index, c, uid.c_str())) {
    case 0:
      LOGINFO("whitelist acepted!");
      cp_fsm_post(m, event_ACCEPTED);
      return;
    case 1:
    case 2:
      LOGINFO("whitelist blacklisted!");
      uci_chargingpoint_rt_connector_rejected_reason_set(rt, c, "blocked_tag");
      cp_fsm_post(m, event_BLACKLISTED);
      return;
    case 3:
      LOGINFO("whitelist expired!");
      uci_chargingpoint_rt_connector_rejected_reason_set(rt, c, "inactive_tag");
      cp_fsm_post(m, event_REJECTED);
      return;
    case 4:
      LOGINFO("whitelist cache blacklisted!");
      uci_chargingpoint_rt_connector_rejected_reason_set(rt, c, "blocked_tag");
      cp_fsm_post(m, event_REJECTED);
      return;
    default:
      LOGINFO("whitelist non exist!");
      if (is_online(m))
        send_authorize(m, uid);
      else
        cp_fsm_post(m, event_REJECTED);
  }
}
static void exit_auth_plugout(hsm::Machine &mm) {
  LOGINFO("%s", __func__);
  state_timer_stop(fsm_of(mm));
}

static constexpr hsm::Row auth_plugout_rows[] = {
    {REJECTED, hsm::always, set_rejected, &meter},
    {BLACKLISTED, hsm::always, set_rejected, &meter},
    {CP_TIMEOUT_STATE, hsm::always, set_rejected, &meter},
    {ACCEPTED, hsm::always, set_stop_session, hsm::internal},
    // The answer to the session's own StartTransaction, while a card is
    // being checked for its stop.
    {REJECTED_START, hsm::always, refused_start, hsm::internal},
    {DEAUTHORIZED, hsm::always, deauthorize, &stop_transaction},
    {WAIT_PLUGOUT, hsm::always, hsm::no_action, &stop_transaction},
    {AVAILABLE, hsm::always, set_stop_session, &stop_transaction},
};

constinit const hsm::State auth_plugout = {
    .name = "auth_plugout",
    .parent = &occupied,
    .entry = entry_auth_plugout,
    .exit = exit_auth_plugout,
    .rows = auth_plugout_rows,
};

}  // namespace cp_fsm
