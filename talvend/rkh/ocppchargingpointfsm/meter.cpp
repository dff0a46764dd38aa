/*
 * Runs the metering part of a session: entry clears the old meter values, starts the timers and
 * reports the connector's status, and exit stops the aligned and sampled timers. Events that end
 * the session go to stop_transaction, with the action recording the cause first, while a uid that
 * passes its guard goes to auth_plugout.
 */
#include "cp_includes.h"
#include "metervalue_interval.h"

namespace cp_fsm {

// The session is metered: the meter timers run and the connector's status
// is that of its state word.
static void entry_meter(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  const int i = m.cp_index, j = m.lconn_index, c = m.connector;
  LOGINFO("%d,%d", i, j);
  metervalues_clear(i, j);
  const int interval = uci_talvend_internal_meter_interval_get();
  // An interval of 0 turns the aligned timer off; otherwise the first delay is computed from the
  // current time.
  if (interval != 0) aligned_meter_timer_start(i, j, meter_aligned_delay_ms(interval, time(nullptr)));
  clock_aligned_timer_start(i, j);
  int pc = uci_chargingpoint_connector_connector_id_get(cfg_of(m), c);
  if (pc == kNoConnector) {
    LOGINFO("warning: charging without connectorId?? pcid %d", pc);
    pc = 0;
  }
  refused_session_metered(m);
  const char *reason = uci_chargingpoint_rt_connector_rejected_reason_get(rt_of(m), c);
  if (reason && std::strcmp(reason, "none") != 0) {
    LOGINFO("coming from rejected reason? [%s]", reason);
    // Resetting the reason makes this a one-time detour: this entry queues no status, and a later
    // one with "none" stored does.
    uci_chargingpoint_rt_connector_rejected_reason_set(rt_of(m), c, "none");
    return;
  }
  const std::string word = state_word(m);
#if TALVEND_OCPP == 15
  queue_status(m, pc, 6, ocpp_status_from_word(word.c_str()), ocpp::kNoError, word.c_str());
#else
  queue_status(m, pc, 6, status_word_to_number(word.c_str()), ocpp::kNoError, word.c_str());
#endif
  uci_chargingpoint_commit(cfg_of(m));
}
static void exit_meter(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  aligned_meter_timer_stop(m.cp_index, m.lconn_index);
  sampled_meter_timer_stop(m.cp_index, m.lconn_index);
}

static constexpr hsm::Row meter_rows[] = {
    {REJECTED_START, hsm::always, refused_start, hsm::internal},
    {DEAUTHORIZED, hsm::always, set_rejected, &stop_transaction},
    {STOP_CHARGING, hsm::always, set_stop_session, &stop_transaction},
    {PLUGOUT, hsm::always, set_stop_session, &stop_transaction},
    {AVAILABLE, hsm::always, set_stop_session, &stop_transaction},
    {UID, check_auth_plugout_state, hsm::no_action, &auth_plugout},
};

constinit const hsm::State meter = {
    .name = "meter",
    .parent = &occupied,
    .entry = entry_meter,
    .exit = exit_meter,
    .rows = meter_rows,
};

}  // namespace cp_fsm
