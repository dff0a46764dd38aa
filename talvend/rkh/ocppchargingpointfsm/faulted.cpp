#include "cp_includes.h"

namespace cp_fsm {

static void entry_faulted(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  LOGINFO("cp_index %d", m.cp_index);
  history(m, "faulted state");
  if (warnings_count(m.cp_index, m.lconn_index) == 0) {
    LOGINFO("retry get warnings");
    if (cp_bus()) send_get_warnings_event(*cp_bus(), lc_name_of(m).c_str());
  }
  loop::Timeout &t = cp_lc_reservation_delete_timer(m.cp_index, m.lconn_index);
  t.cb = deferred_reservation_del_cb;
  t.set(kFaultTimerMs);
  // Unplugged, the fault may end the session or free the connector. With
  // warnings and nothing to close, the choice would only lead back here,
  // entering the state again and again.
  static const hsm::Event none{0};
  const bool nothing_to_close = !started_session(m, none) && !started_session_txed_stopt_no_txed_finishing(m, none);
  if (!is_plugged(m) && !(nothing_to_close && warnings_count(m.cp_index, m.lconn_index) > 0))
    cp_fsm_post(m, event_PLUGOUT);
}
static void exit_faulted(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row faulted_rows[] = {
    {ANY_WARNING, hsm::always, update_warnings, hsm::internal},
    {UNAVAILABLE, hsm::always, hsm::no_action, &unavailable},
    {RESERVED, hsm::always, hsm::no_action, &reserved},
    {UPDATE_FIRMWARE, hsm::always, hsm::no_action, &update_firmware},
    {STOP_CHARGING, hsm::always, hsm::no_action, &after_fault},
    {PLUGOUT, hsm::always, hsm::no_action, &after_fault},
    {UID, check_auth_plugout_state_and_started_session, hsm::no_action, &auth_plugout},
    {CHARGING, check_no_warnings, hsm::no_action, &after_charging},
    {AVAILABLE, check_no_warnings, hsm::no_action, &after_fault},
};

constinit const hsm::State faulted = {
    .name = "faulted",
    .entry = entry_faulted,
    .exit = exit_faulted,
    .rows = faulted_rows,
};

// Where a fault ends: the session's stop, its Finishing, the fault again,
// or the idle states.
static constexpr hsm::Branch after_fault_branches[] = {
    {started_session, hsm::no_action, &stop_transaction},
    {started_session_txed_stopt_no_txed_finishing, hsm::no_action, &finishing},
    {any_warning, hsm::no_action, &faulted},
    {no_started_session, hsm::no_action, &available},
};

constinit const hsm::State after_fault = {
    .name = "after_fault",
    .kind = hsm::Kind::choice,
    .branches = after_fault_branches,
};

// Charging again after a fault: a new transaction, or the running one.
static constexpr hsm::Branch after_charging_branches[] = {
    {no_started_session, hsm::no_action, &start_transaction},
    {hsm::otherwise, hsm::no_action, &meter},
};

constinit const hsm::State after_charging = {
    .name = "after_charging",
    .kind = hsm::Kind::choice,
    .branches = after_charging_branches,
};

}  // namespace cp_fsm
