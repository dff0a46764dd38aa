#include "restore.h"

#include "chargingpoint.h"
#include "log.h"
#include "talvend_events.h"
#include "talvend_global.h"
#include "talvend_invokes.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

namespace {

restore_ops ops;

void set_state_word(int i, int j, const char *word) {
  if (ops.set_state_from_boot)
    ops.set_state_from_boot(i, j, word);
  else
    LOGINFO("restore %d-%d from %s", i, j, word);
}

void set_any_state(int i, int j, const char *state) {
  if (ops.set_any_state)
    ops.set_any_state(i, j, state);
  else
    LOGINFO("restore %d-%d into %s", i, j, state);
}

bool no_started_session(int i, int j) {
  if (ops.no_started_session) return ops.no_started_session(i, j);
  uci_chargingpoint_ctx *u = cp_uci(i);
  return !u || !uci_chargingpoint_connector_session_get(u, j + 1);
}

// The fallback of a connector whose controller gave no state word.
void restore_without_word(bus::Context &ctx, int i, int j, const std::string &lc) {
  if (no_started_session(i, j)) {
    LOGINFO("available??");
    LOGINFO("%s rkh_set_any_state available", lc.c_str());
    set_any_state(i, j, "available");
    return;
  }
  int slot = j + 1;
  if (uci_chargingpoint_rt_ctx *rt = cp_uci_rt(i)) {
    restore_keep_reading(i, slot);
    uci_chargingpoint_rt_connector_energy_set(rt, slot, -1);
    send_get_energy_event(ctx, lc.c_str());
    uci_chargingpoint_rt_connector_power_set(rt, slot, 0);
    rt_measurements_unknown(rt, slot);
    uci_chargingpoint_rt_connector_mennekes_pilot_set(rt, slot, 6);
  } else {
    send_get_energy_event(ctx, lc.c_str());
  }
  LOGINFO("%s rkh_set_any_state meter", lc.c_str());
  set_any_state(i, j, "meter");
}

}  // namespace

void restore_set_ops(const restore_ops &o) { ops = o; }

void restore_keep_reading(int i, int slot) {
  uci_chargingpoint_ctx *cfg = cp_uci(i);
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(i);
  if (!cfg || !rt) return;
  // A session's energy only grows: the larger of the two is its reading.
  const int e = uci_chargingpoint_rt_connector_energy_get(rt, slot);
  if (e <= 0 || e <= uci_chargingpoint_connector_energy_blackout_get(cfg, slot)) return;
  LOGINFO("session of connector %d carried over a restart at %d Wh", slot, e);
  uci_chargingpoint_connector_energy_blackout_set(cfg, slot, e);
  uci_chargingpoint_commit(cfg);
}

void rt_measurements_unknown(uci_chargingpoint_rt_ctx *rt, int slot) {
  for (auto set : {uci_chargingpoint_rt_connector_c_r_set, uci_chargingpoint_rt_connector_c_s_set,
                   uci_chargingpoint_rt_connector_c_t_set, uci_chargingpoint_rt_connector_v_r_set,
                   uci_chargingpoint_rt_connector_v_s_set, uci_chargingpoint_rt_connector_v_t_set,
                   uci_chargingpoint_rt_connector_c_DC_set, uci_chargingpoint_rt_connector_v_DC_set})
    set(rt, slot, -1.0f);
  uci_chargingpoint_rt_connector_soc_set(rt, slot, -1);
  uci_chargingpoint_rt_connector_offered_current_ac_set(rt, slot, -1);
  uci_chargingpoint_rt_connector_offered_current_dc_set(rt, slot, -1);
}

int restore_logical_connector(bus::Context &ctx, int i, int j) {
  const std::string lc = cp_lc_name(i, j);
  int timeouts = 0;
  int st = 0;
  uint8_t plugged = 0;
  for (;;) {
    st = ubus_get_plugged_invoke(ctx, kRestoreQuestionMs, lc.c_str(), plugged);
    if (st != bus::STATUS_TIMEOUT) break;
    if (++timeouts >= kRestoreTimeouts) break;
  }
  if (st == bus::STATUS_OK)
    if (uci_chargingpoint_rt_ctx *rt = cp_uci_rt(i))
      uci_chargingpoint_rt_connector_plugged_set(rt, j + 1, plugged != 0);
  std::string word;
  for (;;) {
    word.clear();
    st = ubus_get_fsm_invoke(ctx, kRestoreQuestionMs, lc.c_str(), word);
    if (st != bus::STATUS_TIMEOUT) break;
    if (++timeouts >= kRestoreTimeouts) break;
  }
  if (st == bus::STATUS_OK && !word.empty()) {
    LOGINFO("%s set state %s", lc.c_str(), word.c_str());
    set_state_word(i, j, word.c_str());
    return 1;
  }
  LOGINFO("ubus invoke error: %s", bus::strerror(st == bus::STATUS_OK ? bus::STATUS_NO_DATA : st));
  restore_without_word(ctx, i, j, lc);
  return 0;
}

void set_all_rkh_states_of_chargingpoint(int i, int delay_ms) {
  if (!talvend.ubus || i < 0 || i >= kChargingPoints || cp_logical_connector_count(i) < 1) {
    LOGERR("nothing to restore on point %d", i);
    return;
  }
  if (restore_logical_connector(*talvend.ubus, i, 0) != 1) return;
  loop::Timeout &t = cp_deferred_status_timer(i);
  t.cb = deferred_status_on_boot_cb;
  LOGINFO("deferred_status_on_boot %d", delay_ms);
  t.set(delay_ms);
}

namespace {

void restore_deferred_connectors(int i) {
  for (int j = 1; j < cp_logical_connector_count(i); ++j) restore_logical_connector(*talvend.ubus, i, j);
}

}  // namespace

void deferred_status_on_boot_cb(loop::Timeout &t) {
  int i = -1;
  for (int k = 0; k < kChargingPoints && i < 0; ++k)
    if (&cp_deferred_status_timer(k) == &t) i = k;
  if (i < 0 || !talvend.ubus) return;
  LOGINFO("deferred_status_on_boot_cb %d", i);
  restore_deferred_connectors(i);
}

bool restore_deferred_now(int i) {
  if (!talvend.ubus || i < 0 || i >= kChargingPoints) return false;
  loop::Timeout &t = cp_deferred_status_timer(i);
  if (!t.pending()) return false;
  t.cancel();
  LOGINFO("deferred status of point %d restored now", i);
  restore_deferred_connectors(i);
  return true;
}

std::string talvend_from_address() {
  std::string address = uci_talvend_internal_talvend_external_ip_get();
  if (address == "none") address = uci_talvend_rt_internal_talvend_external_ip_get();
  return "http://" + address + ":" + std::to_string(uci_talvend_internal_local_port_get());
}
