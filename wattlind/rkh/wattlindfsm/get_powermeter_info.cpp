#include "log.h"
#include "uci_wattlind_rt.h"
#include "wattlind.h"
#include "wattlindfsm.h"

namespace wattlindfsm_ns {

static void get_powermeter_info_timeout_cb(loop::Timeout &t) {
  auto &fsm = wattlindfsm;
  if (fsm.info_index >= fsm_powermeters()) {
    fsm.info_index = 0;
    post(event_DATA_RECEIVED);
    return;
  }
  int idx = fsm.info_index;
  wattmeter_slot &s = wattlind.wattmeters[static_cast<size_t>(idx)];
  std::string model = "unknown", serial = "unknown", sw = "unknown", hw = "unknown";
  wattlind_select(s.modbus_id);
  int ret = s.ops.get_information ? s.ops.get_information(model, serial, sw, hw) : 0;
  LOGINFO("ret %i array_index %i modbus %i type %i", ret, idx, s.modbus_id, s.type);
  // The meter's texts are cut to the run-time package's 63 characters.
  uci_wattlind_rt_powermeter_model_set(idx, model.c_str());
  uci_wattlind_rt_powermeter_serialnumber_set(idx, serial.c_str());
  uci_wattlind_rt_powermeter_sw_version_set(idx, sw.c_str());
  uci_wattlind_rt_powermeter_hw_version_set(idx, hw.c_str());
  ++fsm.info_index;
  t.set(500);
}

static void entry_get_powermeter_info(hsm::Machine &m) {
  auto &fsm = static_cast<WattlindFsm &>(m);
  fsm.info_index = 0;
  fsm.info_timer.cb = get_powermeter_info_timeout_cb;
  fsm.info_timer.set(1);
}

static void exit_get_powermeter_info(hsm::Machine &m) {
  static_cast<WattlindFsm &>(m).info_timer.cancel();
  uci_wattlind_rt_commit();
}

static constexpr hsm::Row get_powermeter_info_rows[] = {
    {DATA_RECEIVED, hsm::always, hsm::no_action, &get_public_key},
};

constinit const hsm::State get_powermeter_info = {
    .name = "get_powermeter_info",
    .parent = &check_warnings,
    .entry = entry_get_powermeter_info,
    .exit = exit_get_powermeter_info,
    .rows = get_powermeter_info_rows,
};

}  // namespace wattlindfsm_ns
