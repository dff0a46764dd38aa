// Putting a machine straight into the state that matches its connector
// after a restart of the daemon.
#include "cp_includes.h"
#include "restore.h"

namespace cp_fsm {

namespace {

bool in_boot(const Fsm &m) { return m.current == &boot || m.current == &init_cp; }

bool open_session(const Fsm &m) { return uci_chargingpoint_connector_session_get(cfg_of(m), m.connector); }

void ask_energy(const Fsm &m) {
  if (cp_bus()) send_get_energy_event(*cp_bus(), lc_name_of(m).c_str());
}

// A session that ended while the daemon was down: its StopTransaction goes
// out with the energy the controller reports.
void finished_during_blackout(Fsm &m) {
  uci_chargingpoint_rt_ctx *rt = rt_of(m);
  const int c = m.connector;
  restore_keep_reading(m.cp_index, c);
  uci_chargingpoint_rt_connector_energy_set(rt, c, -1);
  ask_energy(m);
  record_stop_reason(rt, c, kReasonEVDisconnected);
  uci_chargingpoint_rt_connector_power_set(rt, c, 0);
  uci_chargingpoint_rt_connector_soc_set(rt, c, -1);
}

void enter_meter_after_restart(Fsm &m) {
  uci_chargingpoint_rt_ctx *rt = rt_of(m);
  const int c = m.connector;
  LOGINFO("rkh_set_any_state meter");
  restore_keep_reading(m.cp_index, c);
  uci_chargingpoint_rt_connector_energy_set(rt, c, -1);
  ask_energy(m);
  uci_chargingpoint_rt_connector_power_set(rt, c, 0);
  uci_chargingpoint_rt_connector_reactive_energy_set(rt, c, 0);
  uci_chargingpoint_rt_connector_reactive_power_set(rt, c, 0);
  uci_chargingpoint_rt_connector_temperature_set(rt, c, 0);
  uci_chargingpoint_rt_connector_fan_speed_rpm_set(rt, c, 0);
  rt_measurements_unknown(rt, c);
  uci_chargingpoint_rt_connector_frequency_set(rt, c, -1.0f);
  uci_chargingpoint_rt_connector_power_factor_set(rt, c, -1.0f);
  uci_chargingpoint_rt_connector_offered_power_set(rt, c, -1);
  uci_chargingpoint_rt_connector_mennekes_pilot_set(rt, c, 6);
  enter_state(m, meter);
}

void enter_start_transaction(Fsm &m) {
  uci_chargingpoint_connector_connector_id_set(cfg_of(m), m.connector, 0);
  enter_state(m, start_transaction);
}

// The uid of a card being decided when the daemon stopped.
void restore_uid(Fsm &m) {
  std::string uid;
  int st = cp_bus() ? ubus_get_uid_invoke(*cp_bus(), 200, lc_name_of(m).c_str(), uid) : bus::STATUS_NO_DATA;
  if (st != bus::STATUS_OK || uid.empty()) {
    LOGINFO("invoke uid, no response -> fake uid");
    uid = "unknown";
  }
  uci_chargingpoint_rt_common_uid_set(rt_of(m), uid.c_str());
}

}  // namespace

void set_any_state(int i, int j, const char *state) {
  Fsm *m = cp_fsm_of(i, j);
  if (!m || !state) return;
  if (std::strcmp(state, "meter") == 0)
    enter_state(*m, meter);
  else
    enter_state(*m, available);
}

namespace {
void restore_from_word(int i, int j, const char *word_text);
}  // namespace

void set_state_from_boot(int i, int j, const char *word_text) {
  // Taken before the machine leaves boot (which forgets it), applied once
  // it is where its controller's word puts it.
  Fsm *m = cp_fsm_of(i, j);
  const std::string refused = m ? std::move(m->refused_idtag) : std::string();
  if (m) m->refused_idtag.clear();
  restore_from_word(i, j, word_text);
  if (m) refusal_after_restore(*m, refused);
}

namespace {
void restore_from_word(int i, int j, const char *word_text) {
  Fsm *mp = cp_fsm_of(i, j);
  if (!mp || !word_text) {
    LOGERR("no machine %d-%d to restore", i, j);
    return;
  }
  Fsm &m = *mp;
  const std::string word = word_text;
  const int c = m.connector;
  uci_chargingpoint_ctx *cfg = cfg_of(m);
  uci_chargingpoint_rt_connector_fsm_set(rt_of(m), c, word.c_str());
  const int tid = uci_chargingpoint_connector_transaction_id_get(cfg, c);

  if (word == "available") {
    if (in_boot(m)) {
      if (!open_session(m)) {
        LOGINFO("emit event_TRUE");
        cp_fsm_post(m, event_TRUE);
        return;
      }
      LOGINFO("session finished during blackout, tx stopt...");
      // The reading saved at the blackout, read before the one the daemon
      // had is kept in its place: without one the controller is asked.
      int blackout = uci_chargingpoint_connector_energy_blackout_get(cfg, c);
      finished_during_blackout(m);
      if (blackout == -1 || blackout == 0) {
        LOGINFO("try to recover from ubus");
        ask_energy(m);
        state_timer_start(m, 500);
      } else {
        uci_chargingpoint_rt_connector_energy_set(rt_of(m), c, blackout);
        LOGINFO("e %d at %s.%s", blackout, serial_of(m), lc_name_of(m).c_str());
        enter_state(m, stop_transaction);
      }
    } else if (m.current == &ready && !is_plugged(m)) {
      // Already free and reported Available (a restore after a later
      // BootNotification answer): entering it again would only repeat that.
      LOGINFO("already available");
    } else if (hsm::is_ancestor(m, available)) {
      if (m.lconn_index == 0) {
        LOGINFO("emit event_TRUE");
        cp_fsm_post(m, event_TRUE);
      } else {
        LOGINFO("rkh_set_any_state available");
        enter_state(m, available);
      }
    } else {
      enter_state(m, available);
    }
  } else if (word == "auth plugin" || word == "auth plugout") {
    restore_uid(m);
    const bool plugin = word == "auth plugin";
    LOGINFO("rkh_set_any_state  %s", word.c_str());
    enter_state(m, plugin ? auth_plugin : auth_plugout);
  } else if (word == "charging") {
    uci_chargingpoint_rt_connector_rejected_reason_set(rt_of(m), c, "none");
    if ((open_session(m) && tid == 0 && is_online(m)) || !open_session(m)) {
      LOGINFO("rkh_set_any_state start transaction");
      LOGINFO("tid %d", tid);
      enter_start_transaction(m);
    } else {
      enter_meter_after_restart(m);
    }
  } else if (word == "suspendedevse" || word == "suspendedev") {
    if (tid != 0) {
      LOGINFO("rkh_set_any_state  charging standby -> meter state");
      enter_state(m, meter);
    } else {
      LOGINFO("rkh_set_any_state  start transaction");
      enter_start_transaction(m);
    }
  } else if (word == "waiting unplug") {
    if (open_session(m)) {
      LOGINFO("rkh_set_any_state stop_transaction(waiting unplug)");
      enter_state(m, stop_transaction);
    } else {
      LOGINFO("rkh_set_any_state finishing(waiting unplug)");
      enter_state(m, finishing);
    }
  } else if (word == "reserved") {
    LOGINFO("rkh_set_any_state  reserved");
    enter_state(m, reserved);
  } else if (word == "deferred charge") {
    LOGINFO("rkh_set_any_state  deferred state");
    enter_state(m, start_transaction);
  } else if (word == "waiting plug" || word == "start_session") {
    LOGINFO("rkh_set_any_state  check deferred");
    enter_state(m, wait_start_transaction);
  } else if (word == "standby") {
    LOGINFO("rkh_set_any_state  standby");
    enter_state(m, unavailable);
  } else if (word == "faulted") {
    if (in_boot(m) && open_session(m) && !is_plugged(m)) {
      LOGINFO("session finished during blackout");
      finished_during_blackout(m);
      state_timer_start(m, 500);
    } else {
      LOGINFO("rkh_set_any_state  faulted");
      enter_state(m, faulted);
    }
  } else {
    LOGINFO("rkh_set_any_state  available");
    uci_chargingpoint_rt_connector_fsm_set(rt_of(m), c, "available");
    LOGINFO("emit event_TRUE");
    cp_fsm_post(m, event_TRUE);
  }
  // A connector that an update had stopped comes back stopped: it joins
  // the update again rather than staying Unavailable.
  resume_pending_update(m);
}
}  // namespace

}  // namespace cp_fsm
