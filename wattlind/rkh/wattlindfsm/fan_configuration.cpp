#include "fans.h"
#include "gpio_inputs.h"
#include "log.h"
#include "modbus_rtu.h"
#include "uci_wattlind.h"
#include "warnings_table.h"
#include "wattlind.h"
#include "wattlind_ubus.h"
#include "wattlindfsm.h"

namespace wattlindfsm_ns {

static constexpr const char *kFanWarning = "37 - fan comm error";

static void entry_fan_configuration(hsm::Machine &) { LOGINFO("%s", __func__); }
static void exit_fan_configuration(hsm::Machine &) { LOGINFO("%s", __func__); }

constinit const hsm::State fan_configuration = {
    .name = "fan_configuration",
    .kind = hsm::Kind::composite,
    .parent = &check_warnings,
    .initial = &detect_fan,
    .entry = entry_fan_configuration,
    .exit = exit_fan_configuration,
};

// ---- detect_fan ----

static void entry_detect_fan(hsm::Machine &) {
  selectFan();
  int r = wattlind.fan_detect ? wattlind.fan_detect() : -1;
  if (r == 1) {
    LOGINFO("Fan detected and correct conn POST FAN_DETECTED_AND_CORRECT_COMM");
    post(event_FAN_DETECTED_AND_CORRECT_COMM);
  } else if (r == 2) {
    LOGINFO("Fan detected. POST FAN_DETECTED");
    post(event_FAN_DETECTED);
  } else {
    LOGINFO("Fan NOT detected. POST FAN_NOT_DETECTED");
    post(event_FAN_NOT_DETECTED);
  }
}

static void exit_detect_fan(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row detect_fan_rows[] = {
    {FAN_DETECTED, hsm::always, hsm::no_action, &config_comm_fan},
    {FAN_DETECTED_AND_CORRECT_COMM, hsm::always, hsm::no_action, &init_fan},
    {FAN_NOT_DETECTED, hsm::always, hsm::no_action, &next_fan_choice},
};

constinit const hsm::State detect_fan = {
    .name = "detect_fan",
    .parent = &fan_configuration,
    .entry = entry_detect_fan,
    .exit = exit_detect_fan,
    .rows = detect_fan_rows,
};

// Once per make: the first call switches to the other make, the second
// gives up.
static bool check_next_fan(hsm::Machine &m, const hsm::Event &) {
  auto &fsm = static_cast<WattlindFsm &>(m);
  if (++fsm.next_fan >= 2) {
    fsm.next_fan = 0;
    return false;
  }
  uci_wattlind_fan_fan_type_set(fan_type_rotate(uci_wattlind_fan_fan_type_get()));
  return true;
}

static constexpr hsm::Branch next_fan_branches[] = {
    {check_next_fan, hsm::no_action, &fan_configuration},
    {hsm::otherwise, hsm::no_action, &fan_error},
};

constinit const hsm::State next_fan_choice = {
    .name = "next_fan_choice",
    .kind = hsm::Kind::choice,
    .parent = &fan_configuration,
    .branches = next_fan_branches,
};

// ---- config_comm_fan ----

static void entry_config_comm_fan(hsm::Machine &) {
  if (!wattlind.fan_comm_config_supported) {
    LOGINFO("Default communication config not supported. FAN_COMM_OK");
    post(event_FAN_COMM_OK);
    return;
  }
  if (wattlind.fan_config_comm() < 0) {
    LOGERR("Error configuring fan comm parameters. POST FAN_COMM_ERROR");
    post(event_FAN_COMM_ERROR);
  } else {
    LOGINFO("Fan conn parameters configured. POST FAN_COMM_OK");
    post(event_FAN_COMM_OK);
  }
}

// Whatever happened, the line goes back to the configured settings.
static void exit_config_comm_fan(hsm::Machine &) {
  if (connect_modbus_rtu_rs485(uci_wattlind_internal_modbus_interface_get(),
                               uci_wattlind_internal_modbus_baudrate_get(), 'N') < 0)
    LOGERR("ERROR CHANGING TO DEFAULT MODBUS SETTINGS");
}

static void remove_fan_comm_error(hsm::Machine &, const hsm::Event &) { remove_fan_error(kFanWarning); }

static constexpr hsm::Row config_comm_fan_rows[] = {
    {FAN_COMM_OK, hsm::always, remove_fan_comm_error, &init_fan},
    {FAN_COMM_ERROR, hsm::always, hsm::no_action, &fan_error},
};

constinit const hsm::State config_comm_fan = {
    .name = "config_comm_fan",
    .parent = &fan_configuration,
    .entry = entry_config_comm_fan,
    .exit = exit_config_comm_fan,
    .rows = config_comm_fan_rows,
};

// ---- init_fan ----

static void entry_init_fan(hsm::Machine &) {
  if (wattlind.fan_init && wattlind.fan_init() >= 0) {
    LOGINFO("Delete %s", kFanWarning);
    warnings_remove(kFanWarning);
    ubus_send_warning_event(wattlind_hostname(), kFanWarning, false);
    LOGINFO("Fan initialized correctly. POST FAN_INITIALIZED");
    post(event_FAN_INITIALIZED);
  } else {
    LOGINFO("Error initializing fan parameters. POST event_FAN_INIT_ERROR");
    post(event_FAN_INIT_ERROR);
  }
}

static void exit_init_fan(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row init_fan_rows[] = {
    {FAN_INITIALIZED, hsm::always, hsm::no_action, &get_powermeter_info},
    {FAN_INIT_ERROR, hsm::always, hsm::no_action, &fan_error},
};

constinit const hsm::State init_fan = {
    .name = "init_fan",
    .parent = &fan_configuration,
    .entry = entry_init_fan,
    .exit = exit_init_fan,
    .rows = init_fan_rows,
};

// ---- fan_error ----

static void entry_fan_error(hsm::Machine &m) {
  auto &fsm = static_cast<WattlindFsm &>(m);
  add_fan_error(kFanWarning);
  LOGINFO("sleep %i before next try", fsm.fan_wait_s);
  // The wait runs on the loop, so the bus is served meanwhile.
  fsm.fan_timer.cb = [](loop::Timeout &) { post(event_TRUE); };
  fsm.fan_timer.set(static_cast<int64_t>(fsm.fan_wait_s) * 1000);
  fsm.fan_wait_s = fsm.fan_wait_s < 300 ? fsm.fan_wait_s * 2 : 300;
}

static void exit_fan_error(hsm::Machine &m) { static_cast<WattlindFsm &>(m).fan_timer.cancel(); }

static constexpr hsm::Row fan_error_rows[] = {
    {TRUE, hsm::always, hsm::no_action, &fan_choice},
};

constinit const hsm::State fan_error = {
    .name = "fan_error",
    .parent = &fan_configuration,
    .entry = entry_fan_error,
    .exit = exit_fan_error,
    .rows = fan_error_rows,
};

}  // namespace wattlindfsm_ns
