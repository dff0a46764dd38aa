#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "log.h"
#include "uci_wattlind.h"
#include "uci_wattlind_rt.h"
#include "util.h"
#include "warnings_table.h"
#include "wattlind.h"
#include "wattlind_ubus.h"
#include "wattlindfsm.h"
#include "wattmeter.h"

namespace wattlindfsm_ns {

static constexpr int kIntegrationMs = 1000;
static constexpr int kPublishMs = 10000;
static constexpr int kThrottle = 4;

static void send_sn_power() {
  int64_t power = 0, reactive = 0;
  for (int i = 0; i < fsm_powermeters(); ++i) {
    power += uci_wattlind_rt_powermeter_power_get(i);
    reactive += uci_wattlind_rt_powermeter_reactive_power_get(i);
  }
  ubus_send_power_event(wattlind_hostname(), sat32(power), sat32(reactive));
}

static int64_t monotonic_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Integration of a meter's power into its computed energy, every second.
static void get_energy_from_power_cb(int idx, loop::Timeout &t) {
  wattmeter_slot &s = wattlind.wattmeters[static_cast<size_t>(idx)];
  struct timespec now = wall_now();
  int64_t elapsed = elapsed_ms(s.last_integration, now);
  float delta = static_cast<float>(uci_wattlind_rt_powermeter_power_get(idx)) * static_cast<float>(elapsed) /
                3600000.0f;
  if (delta > 5000.0f) {
    LOGINFO("wrong delta energy %f, elapsed time %d, skip?", static_cast<double>(delta), static_cast<int>(elapsed));
  } else {
    float k = uci_wattlind_rt_powermeter_computed_energy_get(idx) + delta;
    if (std::fabs(k - static_cast<float>(uci_wattlind_rt_powermeter_tx_computed_energy_get(idx))) >= 5.0f) {
      int32_t offset = uci_wattlind_powermeter_energy_offset_get(idx);
      ubus_send_energy_event(uci_wattlind_powermeter_publisher_get(idx),
                             sat32(int64_t{uci_wattlind_rt_powermeter_energy_get(idx)} - offset),
                             sat32(int64_t{float_to_i32(k)} - offset),
                             sat32(int64_t{uci_wattlind_rt_powermeter_reactive_energy_get(idx)} -
                                   uci_wattlind_powermeter_reactive_energy_offset_get(idx)));
      uci_wattlind_rt_powermeter_tx_computed_energy_set(idx, float_to_i32(k));
    }
    uci_wattlind_rt_powermeter_computed_energy_set(idx, k);
  }
  s.last_integration = now;
  t.set(kIntegrationMs);
}

// Publishes what changed beyond its threshold (and everything every 10 s).
static void publish(int idx, wattmeter_slot &s, const wattmeter_data &d) {
  std::string pub = uci_wattlind_powermeter_publisher_get(idx);
  int32_t E = d.energy, R = d.reactive_energy;
  if (std::llabs(static_cast<int64_t>(E) - uci_wattlind_rt_powermeter_energy_get(idx)) >= 10) {
    if (uci_wattlind_rt_powermeter_adjust_offset_energy_get(idx)) {
      uci_wattlind_rt_powermeter_adjust_offset_energy_set(idx, false);
      int32_t k = float_to_i32(uci_wattlind_rt_powermeter_computed_energy_get(idx));
      uci_wattlind_powermeter_energy_offset_set(
          idx, sat32(int64_t{uci_wattlind_powermeter_energy_offset_get(idx)} + E - k));
      uci_wattlind_rt_powermeter_computed_energy_set(idx, static_cast<float>(E));
      uci_wattlind_powermeter_reactive_energy_offset_set(idx, R);
    }
    int32_t k = float_to_i32(uci_wattlind_rt_powermeter_computed_energy_get(idx));
    int32_t offset = uci_wattlind_powermeter_energy_offset_get(idx);
    int32_t computed = sat32(int64_t{k} - offset);
    if (computed < 0) computed = 0;
    ubus_send_energy_event(pub, sat32(int64_t{E} - offset), computed,
                           sat32(int64_t{R} - uci_wattlind_powermeter_reactive_energy_offset_get(idx)));
    uci_wattlind_rt_powermeter_energy_set(idx, E);
    uci_wattlind_rt_powermeter_reactive_energy_set(idx, R);
    uci_wattlind_rt_powermeter_computed_energy_set(idx, static_cast<float>(E));
    s.last_integration = wall_now();
  }
  if (std::llabs(static_cast<int64_t>(d.power) - uci_wattlind_rt_powermeter_power_get(idx)) >= 2) {
    ubus_send_power_event(pub, d.power, d.reactive_power);
    uci_wattlind_rt_powermeter_power_set(idx, d.power);
    uci_wattlind_rt_powermeter_reactive_power_set(idx, d.reactive_power);
    send_sn_power();
  }
  if (std::fabs(d.PF - uci_wattlind_rt_powermeter_PF_get(idx)) > 0.2f ||
      std::fabs(d.Frequency - uci_wattlind_rt_powermeter_Frequency_get(idx)) > 0.1f) {
    ubus_send_grid_metervalues_event(pub, d.Frequency, d.PF);
    uci_wattlind_rt_powermeter_PF_set(idx, d.PF);
    uci_wattlind_rt_powermeter_Frequency_set(idx, d.Frequency);
  }
  if (std::fabs(d.c_r - uci_wattlind_rt_powermeter_c_r_get(idx)) > 0.2f ||
      std::fabs(d.c_s - uci_wattlind_rt_powermeter_c_s_get(idx)) > 0.2f ||
      std::fabs(d.c_t - uci_wattlind_rt_powermeter_c_t_get(idx)) > 0.2f ||
      std::fabs(d.c_dc - uci_wattlind_rt_powermeter_c_dc_get(idx)) > 0.2f) {
    ubus_send_currents_event(pub, d.c_r, d.c_s, d.c_t, d.c_dc);
    uci_wattlind_rt_powermeter_c_r_set(idx, d.c_r);
    uci_wattlind_rt_powermeter_c_s_set(idx, d.c_s);
    uci_wattlind_rt_powermeter_c_t_set(idx, d.c_t);
    uci_wattlind_rt_powermeter_c_dc_set(idx, d.c_dc);
  }
  if (std::llabs(int64_t{d.v_r} - uci_wattlind_rt_powermeter_v_r_get(idx)) >= 2 ||
      std::llabs(int64_t{d.v_s} - uci_wattlind_rt_powermeter_v_s_get(idx)) >= 2 ||
      std::llabs(int64_t{d.v_t} - uci_wattlind_rt_powermeter_v_t_get(idx)) >= 2 ||
      std::llabs(int64_t{d.v_dc} - uci_wattlind_rt_powermeter_v_dc_get(idx)) >= 2) {
    ubus_send_voltages_event(pub, d.v_r, d.v_s, d.v_t, d.v_dc);
    uci_wattlind_rt_powermeter_v_r_set(idx, d.v_r);
    uci_wattlind_rt_powermeter_v_s_set(idx, d.v_s);
    uci_wattlind_rt_powermeter_v_t_set(idx, d.v_t);
    uci_wattlind_rt_powermeter_v_dc_set(idx, d.v_dc);
  }
  struct timespec now = wall_now();
  int64_t since = elapsed_ms(s.last_publish, now);
  if (since > kPublishMs) {
    LOGINFO("elapsed %d", static_cast<int>(since));
    ubus_send_voltages_event(pub, d.v_r, d.v_s, d.v_t, d.v_dc);
    ubus_send_currents_event(pub, d.c_r, d.c_s, d.c_t, d.c_dc);
    ubus_send_power_event(pub, d.power, d.reactive_power);
    send_sn_power();
    if (uci_wattlind_internal_test_mode_get()) powermeter_csv_log(idx, d);
    s.last_publish = now;
  }
}

static void poll_modbus_cb(loop::Timeout &t) {
  auto &fsm = wattlindfsm;
  int n = fsm_powermeters();
  if (n <= 0) {
    t.set(500);
    return;
  }
  wattmeter_data d{};
  int64_t t0 = monotonic_ms();
  int idx = fsm.poll_index + 1 >= n ? 0 : fsm.poll_index + 1;
  if (wattlind.slow_ac_polling && wattlind.wattmeters[static_cast<size_t>(idx)].ac_meter == 1) {
    LOGINFO("type %i, count %i", wattlind.wattmeters[static_cast<size_t>(idx)].type, fsm.throttle);
    if (fsm.throttle > 0) {
      --fsm.throttle;
      idx = idx + 1 >= n ? 0 : idx + 1;
    } else {
      fsm.throttle = kThrottle;
    }
  }
  fsm.poll_index = idx;
  wattmeter_slot &s = wattlind.wattmeters[static_cast<size_t>(idx)];
  wattlind_select(s.modbus_id);
  LOGINFO("modbus_id %d type %d wattmeters[%d]", s.modbus_id, s.type, idx);
  int ok = s.ops.get_polling_data ? s.ops.get_polling_data() : 0;
  if (!ok) {
    const char *why = wattlind_modbus_error();
    if (s.retries >= 0) {
      --s.retries;
      if (s.retries > 0) {
        LOGWARN("%s retries %d index %i", why, s.retries, idx);
      } else if (s.retries == 0) {
        LOGWARN("%s retries %d index %i", why, s.retries, idx);
        s.retries = -1;
        wattmeter_raise_comm_warning(idx);
        s.integration_timer.cancel();
      }
    }
    t.set(500);
    return;
  }
  if (s.ops.process_data) s.ops.process_data(&d);
  if (wattmeter_has_comm_warning(idx)) {
    LOGINFO("Return from warning %s", s.name.c_str());
    warnings_remove_from(s.name.c_str());
    wattmeter_clear_comm_warning(idx);
    s.last_integration = wall_now();
    s.integration_timer.set(kIntegrationMs);
    uci_wattlind_rt_internal_start_energy_set(static_cast<uint8_t>(idx));
    post(event_CONTINUE_DIG_SIGNING);
  }
  publish(idx, s, d);
  s.retries = uci_wattlind_internal_num_retries_error_get();
  int64_t period = s.type == 31 || s.type == 41 ? 150 : 500;
  int64_t spent = monotonic_ms() - t0;
  t.set(spent >= period ? 1 : period - spent);
}

static void entry_polling_powermeter(hsm::Machine &m) {
  auto &fsm = static_cast<WattlindFsm &>(m);
  LOGINFO("%s", __func__);
  check_start_stop_orders();
  fsm.poll_index = -1;
  fsm.throttle = kThrottle;
  wattlind.poll_timer.cb = poll_modbus_cb;
  wattlind.poll_timer.set(500);
  int retries = uci_wattlind_internal_num_retries_error_get();
  for (int i = 0; i < fsm_powermeters(); ++i) {
    wattmeter_slot &s = wattlind.wattmeters[static_cast<size_t>(i)];
    s.integration_timer.cb = [i](loop::Timeout &t) { get_energy_from_power_cb(i, t); };
    s.last_integration = wall_now();
    if (s.retries >= 0) {
      s.retries = retries;
      s.integration_timer.set(kIntegrationMs);
    }
    s.last_publish = wall_now();
  }
}

static void exit_polling_powermeter(hsm::Machine &) {
  wattlind.poll_timer.cancel();
  for (auto &s : wattlind.wattmeters) s.integration_timer.cancel();
}

bool watt_support_dig_signing(hsm::Machine &, const hsm::Event &) {
  int idx = uci_wattlind_rt_internal_start_energy_get();
  return idx < kWattmeterSlots && wattlind.wattmeters[static_cast<size_t>(idx)].signing;
}

bool watt_support_dig_signing_stop(hsm::Machine &, const hsm::Event &) {
  int idx = uci_wattlind_rt_internal_stop_energy_get();
  return idx < kWattmeterSlots && wattlind.wattmeters[static_cast<size_t>(idx)].signing;
}

static constexpr hsm::Row polling_rows[] = {
    {CONTINUE_DIG_SIGNING, watt_support_dig_signing, hsm::no_action, &check_blackout},
    {START_ENERGY_SESSION, hsm::always, hsm::no_action, &reset_energy_session},
    {STOP_ENERGY_SESSION, watt_support_dig_signing_stop, hsm::no_action, &generate_billing},
};

constinit const hsm::State polling_powermeter = {
    .name = "polling_powermeter",
    .parent = &check_warnings,
    .entry = entry_polling_powermeter,
    .exit = exit_polling_powermeter,
    .rows = polling_rows,
};

}  // namespace wattlindfsm_ns
