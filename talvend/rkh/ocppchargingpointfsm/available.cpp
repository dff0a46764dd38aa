#include "cp_includes.h"
#include "restore.h"

namespace cp_fsm {

namespace {

// Expires a list of the point; a long one loses its expired entries.
void expire_list(int cp, whitelist *list, const char *file) {
  if (!list || !list->root) return;
  whitelist_expire(list);
  if (whitelist_count(list) > 5000) whitelist_purge_expired(list);
  if (whitelist_is_dirty(list)) whitelist_save(list, cp_serial(cp).c_str(), file);
}

// Clears the session records of the connector.
void clear_session(Fsm &m) {
  uci_chargingpoint_ctx *cfg = cfg_of(m);
  uci_chargingpoint_rt_ctx *rt = rt_of(m);
  const int c = m.connector;
  uci_chargingpoint_connector_session_set(cfg, c, false);
  uci_chargingpoint_connector_txed_finishing_set(cfg, c, false);
  uci_chargingpoint_connector_energy_blackout_set(cfg, c, -1);
  uci_chargingpoint_rt_connector_energy_set(rt, c, 0);
  uci_chargingpoint_rt_connector_power_set(rt, c, 0);
  rt_measurements_unknown(rt, c);
  uci_chargingpoint_rt_connector_credit_set(rt, c, 0);
  uci_chargingpoint_rt_connector_charge_completed_already_notified_set(rt, c, false);
  uci_chargingpoint_rt_connector_energylimit_already_notified_set(rt, c, false);
  uci_chargingpoint_connector_session_physicalconnector_set(cfg, c, "none");
  uci_chargingpoint_rt_connector_ocmf_set(rt, c, "0");
  uci_chargingpoint_rt_connector_tx_status_available_set(rt, c, true);
}

}  // namespace

// A remote reset waiting for a free connector runs when one becomes free.
bool start_pending_remote_reset(Fsm &m) {
  uci_chargingpoint_ctx *cfg = cfg_of(m);
  if (uci_chargingpoint_common_todo_remote_reset_get(cfg) != 1) return false;
  uci_chargingpoint_common_todo_remote_reset_set(cfg, 0);
  reset_timer_start(m.cp_index);
  queue_status(m, 0, 7, ocpp::kUnavailable, ocpp::kNoError, "reset");
  uci_chargingpoint_commit(cfg);
  uci_chargingpoint_rt_commit(rt_of(m));
  return true;
}

static void entry_available(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  const int i = m.cp_index, j = m.lconn_index, c = m.connector;
  uci_chargingpoint_ctx *cfg = cfg_of(m);
  uci_chargingpoint_rt_ctx *rt = rt_of(m);
  LOGINFO("%s[%d-%d->%d]\n", __func__, i, j, m.slot);
  history(m, "available state");
  clear_session(m);
  m.opened_at_controller = false;
  expire_list(i, cp_cached_whitelist(i), "cached.dot");
  expire_list(i, cp_remote_whitelist(i), "remote.dot");
  if (start_pending_remote_reset(m)) return;

  LOGINFO("cp index %d, lconn_index %d", i, j);
  whitelist *res = cp_lc_reserved_whitelist(i, j);
  LOGINFO("reserved whitelist items %d", whitelist_count(res));
  bool is_reserved = false;
  if (whitelist_count(res) > 1) {
    whitelist_expire(res);
    if (whitelist_count(res) > 1) {
      is_reserved = true;
      if (state_word(m) == "reserved") {
        LOGINFO("already at reserved state -> fake event");
        cp_fsm_post(m, event_RESERVED);
      } else {
        LOGINFO("invoke set reserved (%s)", lc_name_of(m).c_str());
        set_connector_fsm(m, "reserved", 100);
      }
      uci_chargingpoint_rt_connector_tx_status_available_set(rt, c, false);
    }
  }
  if (uci_chargingpoint_connector_todo_scheduled_inoperative_get(cfg, c)) {
    uci_chargingpoint_rt_connector_tx_status_available_set(rt, c, false);
    LOGINFO("set standby due to scheduled inoperative");
    set_connector_fsm(m, "standby", 100);
  }
  uci_chargingpoint_connector_session_uid_set(cfg, c, "");
  if (!is_reserved) {
    uci_chargingpoint_connector_connector_id_set(cfg, c, kNoConnector);
    LOGINFO("clean cid %d", kNoConnector);
    reservation_settle(i, j);
  }
  uci_chargingpoint_connector_energy_limit_set(cfg, c, 9999999);
  uci_chargingpoint_rt_connector_stop_reason_set(rt, c, 255);
  uci_chargingpoint_rt_connector_rejected_reason_set(rt, c, "none");
  uci_chargingpoint_rt_connector_PnC_Tran_set(rt, c, false);

  bool faulted = false;
  if (warnings_count(i, j) > 0) {
    if (state_word(m) == "available") {
      LOGINFO("clean all warnings at real available state");
      warnings_clear(i, j);
      warnings_reset(i, j);
    } else {
      warnings_dump(i, j);
      warnings_remove_from(i, j, "ev");
      if (warnings_count(i, j) > 0) {
        cp_fsm_post(m, event_ANY_WARNING);
        uci_chargingpoint_rt_connector_tx_status_available_set(rt, c, false);
        faulted_send_warnings(i, j);
        faulted = true;
      }
    }
  }
  // The controller says it is faulted (it came up so, or its event was
  // taken before the machine ran): the fault is raised as its "faulted"
  // event raises it, and no Available is reported.
  if (!faulted && state_word(m) == "faulted") {
    const std::string name = lc_name_of(m);
    LOGINFO("%s is faulted at available", name.c_str());
    warnings_add(i, j, (name + ": faulted state").c_str(), name.c_str());
    cp_fsm_post(m, event_ANY_WARNING);
    uci_chargingpoint_rt_connector_tx_status_available_set(rt, c, false);
    tx_error(i, j, "faulted state");
  }
  // A pending update starts when its retrieve date has passed: one that
  // waited for this connector to be free, or one a triggered boot found.
  const char *location = uci_chargingpoint_rt_common_ftp_location_get(rt);
  if ((uci_chargingpoint_rt_common_triggered_bootnotification_get(rt) ||
       uci_chargingpoint_rt_common_todo_update_firmware_get(rt)) &&
      uci_chargingpoint_rt_common_ftp_retrieve_date_get(rt) <= time(nullptr) && location &&
      std::strcmp(location, "unknown") != 0) {
    LOGINFO("Expired retrieve date");
    // The connector goes straight on to the update: no Available before
    // its Unavailable.
    uci_chargingpoint_rt_connector_tx_status_available_set(rt, c, false);
    cp_fsm_post(m, event_UPDATE_FIRMWARE);
  }
  LOGINFO("launch check file size timer %s", serial_of(m));
  loop::Timeout &t = cp_rt_filesize_timer(i);
  t.cb = check_rt_filesize_cb;
  t.set(kRtFileCheckMs);
  LOGINFO("commit rt file %s", serial_of(m));
  uci_chargingpoint_rt_commit(rt);
  uci_chargingpoint_commit(cfg);
}
static void exit_available(hsm::Machine &mm) {
  LOGINFO("%s", __func__);
  cp_rt_filesize_timer(fsm_of(mm).cp_index).cancel();
}

static constexpr hsm::Row available_rows[] = {
    {UNAVAILABLE, hsm::always, hsm::no_action, &unavailable},
    {RESERVED, hsm::always, hsm::no_action, &reserved},
    {UPDATE_FIRMWARE, hsm::always, hsm::no_action, &update_firmware},
    {UID, check_auth_plugin_state, hsm::no_action, &auth_plugin},
};

constinit const hsm::State available = {
    .name = "available",
    .kind = hsm::Kind::composite,
    .parent = &check_warnings,
    .initial = &ready,
    .entry = entry_available,
    .exit = exit_available,
    .rows = available_rows,
};

}  // namespace cp_fsm
