#include "fans.h"
#include "log.h"
#include "wattlind.h"
#include "wattlindfsm.h"

namespace wattlindfsm_ns {

static void init_powermeter_timeout_cb(loop::Timeout &t) {
  auto &fsm = wattlindfsm;
  int n = fsm_powermeters();
  if (fsm.init_index >= n) {
    fsm.init_index = 0;
    post(event_POWERMETER_INITIALIZED);
    return;
  }
  wattmeter_slot &s = wattlind.wattmeters[static_cast<size_t>(fsm.init_index)];
  LOGINFO("%s powermeters %i array_index %i modbus %i", __func__, n, fsm.init_index, s.modbus_id);
  wattlind_select(s.modbus_id);
  int ret = s.ops.initialize ? s.ops.initialize() : 0;
  LOGINFO("ret %i array_index %i modbus %i type %i", ret, fsm.init_index, s.modbus_id, s.type);
  ++fsm.init_index;
  t.set(500);
}

static void entry_init_powermeter(hsm::Machine &m) {
  auto &fsm = static_cast<WattlindFsm &>(m);
  fsm.init_index = 0;
  fsm.init_timer.cb = init_powermeter_timeout_cb;
  fsm.init_timer.set(1);
}

static void exit_init_powermeter(hsm::Machine &m) { static_cast<WattlindFsm &>(m).init_timer.cancel(); }

static constexpr hsm::Row init_powermeter_rows[] = {
    {POWERMETER_INITIALIZED, hsm::always, hsm::no_action, &fan_choice},
};

constinit const hsm::State init_powermeter = {
    .name = "init_powermeter",
    .parent = &check_warnings,
    .entry = entry_init_powermeter,
    .exit = exit_init_powermeter,
    .rows = init_powermeter_rows,
};

static bool modbus_fan_conn_support(hsm::Machine &, const hsm::Event &) { return fan_configured() != 0; }

static constexpr hsm::Branch fan_choice_branches[] = {
    {modbus_fan_conn_support, hsm::no_action, &fan_configuration},
    {hsm::otherwise, hsm::no_action, &get_powermeter_info},
};

constinit const hsm::State fan_choice = {
    .name = "fan_choice",
    .kind = hsm::Kind::choice,
    .parent = &check_warnings,
    .branches = fan_choice_branches,
};

}  // namespace wattlindfsm_ns
