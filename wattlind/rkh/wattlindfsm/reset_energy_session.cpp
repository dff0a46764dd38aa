#include <cerrno>

#include "log.h"
#include "uci_wattlind.h"
#include "uci_wattlind_rt.h"
#include "wattlind.h"
#include "wattlindfsm.h"
#include "wattmeter.h"

namespace wattlindfsm_ns {

static int session_meter() { return uci_wattlind_rt_internal_start_energy_get(); }

// The session counts from here: the offsets take the present registers.
static void reset_energy_cb(loop::Timeout &) {
  int idx = session_meter();
  if (idx >= kWattmeterSlots) {
    post(event_POWER_RESET);
    return;
  }
  wattmeter_slot &s = wattlind.wattmeters[static_cast<size_t>(idx)];
  int32_t e = uci_wattlind_rt_powermeter_energy_get(idx);
  if (s.ac_meter == 1) wattlind_modbus_flush();
  uci_wattlind_powermeter_energy_offset_set(idx, e);
  uci_wattlind_rt_powermeter_computed_energy_set(idx, static_cast<float>(e));
  if (s.ac_meter == 1)
    uci_wattlind_powermeter_reactive_energy_offset_set(idx, uci_wattlind_rt_powermeter_reactive_energy_get(idx));
  uci_wattlind_commit();
  LOGINFO("nenergy %d offset %d", e, uci_wattlind_powermeter_energy_offset_get(idx));
  if (s.ac_meter == 1)
    LOGINFO("nreactive_energy %d reac_offset %d", uci_wattlind_rt_powermeter_reactive_energy_get(idx),
            uci_wattlind_powermeter_reactive_energy_offset_get(idx));
  uci_wattlind_rt_powermeter_adjust_offset_energy_set(idx, true);
  wattlind_pause_ms(12);
  post(event_POWER_RESET);
}

static void entry_reset_energy_session(hsm::Machine &) {
  uci_wattlind_rt_commit();
  int idx = session_meter();
  LOGINFO("array index %d", idx);
  uci_wattlind_rt_powermeter_computed_energy_set(idx, 0.0f);
  wattlind.poll_timer.cb = reset_energy_cb;
  wattlind.poll_timer.set(1);
}

static void exit_reset_energy_session(hsm::Machine &) { wattlind.poll_timer.cancel(); }

static constexpr hsm::Row reset_energy_session_rows[] = {
    {POWER_RESET, hsm::always, hsm::no_action, &signing_choice},
};

constinit const hsm::State reset_energy_session = {
    .name = "reset_energy_session",
    .parent = &check_warnings,
    .entry = entry_reset_energy_session,
    .exit = exit_reset_energy_session,
    .rows = reset_energy_session_rows,
};

static void reset_signature_data(hsm::Machine &, const hsm::Event &) {
  wattmeter_reset_signature_data(session_meter());
}

static constexpr hsm::Branch signing_choice_branches[] = {
    {watt_support_dig_signing, reset_signature_data, &send_time_billing_info},
    {hsm::otherwise, hsm::no_action, &polling_powermeter},
};

constinit const hsm::State signing_choice = {
    .name = "signing_choice",
    .kind = hsm::Kind::choice,
    .parent = &check_warnings,
    .branches = signing_choice_branches,
};

static constexpr uint16_t kStartTries = 5;

static void send_wattmeter_signing_start_data_cb(loop::Timeout &t) {
  auto &fsm = wattlindfsm;
  int idx = session_meter();
  wattmeter_slot *s = idx < kWattmeterSlots ? &wattlind.wattmeters[static_cast<size_t>(idx)] : nullptr;
  int ret = s ? wattmeter_send_signing_start(s) : 0;
  if (ret == 0 && fsm.session_num_try < kStartTries) {
    ++fsm.session_num_try;
    t.set(500);
    return;
  }
  if (ret == 0) {
    LOGINFO("errno %i %s", errno, wattlind_modbus_error());
    wattmeter_raise_comm_warning(idx);
  }
  fsm.session_num_try = 0;
  post(event_CONTINUE_POLLING);
}

static void entry_send_time_billing_info(hsm::Machine &m) {
  auto &fsm = static_cast<WattlindFsm &>(m);
  fsm.session_num_try = 0;
  fsm.session_timer.cb = send_wattmeter_signing_start_data_cb;
  fsm.session_timer.set(1);
}

static void exit_send_time_billing_info(hsm::Machine &m) { static_cast<WattlindFsm &>(m).session_timer.cancel(); }

static constexpr hsm::Row send_time_billing_info_rows[] = {
    {CONTINUE_POLLING, hsm::always, hsm::no_action, &polling_powermeter},
};

constinit const hsm::State send_time_billing_info = {
    .name = "send_time_billing_info",
    .parent = &check_warnings,
    .entry = entry_send_time_billing_info,
    .exit = exit_send_time_billing_info,
    .rows = send_time_billing_info_rows,
};

}  // namespace wattlindfsm_ns
