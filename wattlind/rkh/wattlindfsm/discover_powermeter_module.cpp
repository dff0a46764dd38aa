#include "log.h"
#include "uci_wattlind.h"
#include "wattlind.h"
#include "wattlindfsm.h"
#include "wattmeter.h"

namespace wattlindfsm_ns {

// Attempts of discovery per meter, each on the next type of its ring.
static constexpr int kDiscoverAttempts = 10;

static void dump_powermeter_info() {
  for (int i = 0; i < fsm_powermeters(); ++i)
    LOGINFO("powermeter[%d] modbus_id %d type %d ", i, uci_wattlind_powermeter_modbus_id_get(i),
            uci_wattlind_powermeter_powermeter_type_get(i));
}

static void discover_powermeter_module_cb(loop::Timeout &t) {
  auto &fsm = wattlindfsm;
  if (fsm.discover_index >= fsm_powermeters()) {
    post(event_POWERMETER_DISCOVERED);
    return;
  }
  int idx = fsm.discover_index;
  wattmeter_slot &s = wattlind.wattmeters[static_cast<size_t>(idx)];
  LOGINFO("modbus_id %d array_index %d uci_index %d type %d", s.modbus_id, idx, s.uci_index, s.type);
  wattlind_select(s.modbus_id);
  std::string id;
  if (wattlind_report_slave_id(id)) LOGINFO("powermeter modbusid %d 0x11/0x31[%s]", s.modbus_id, id.c_str());
  bool found = false;
  for (int attempt = 0; attempt < kDiscoverAttempts && !found; ++attempt) {
    wattlind_select(s.modbus_id);
    if (s.ops.discover && s.ops.discover(&s)) {
      found = true;
    } else {
      wattmeter_try_next_type(idx);
    }
  }
  ++fsm.discover_index;
  if (found) {
    wattmeter_set_driver(idx, s.type);
    s.retries = uci_wattlind_internal_num_retries_error_get();
    wattmeter_clear_comm_warning(idx);
    t.set(50);
  } else {
    LOGWARN("powermeter comm error %s", s.name.c_str());
    wattmeter_raise_comm_warning(idx);
    s.retries = -1;
    t.set(500);
  }
}

static void entry_discover_powermeter_module(hsm::Machine &m) {
  auto &fsm = static_cast<WattlindFsm &>(m);
  fsm.discover_index = 0;
  wattlind.poll_timer.cb = discover_powermeter_module_cb;
  wattlind.poll_timer.set(1);
}

static void exit_discover_powermeter_module(hsm::Machine &) {
  wattlind.poll_timer.cancel();
  dump_powermeter_info();
}

static constexpr hsm::Row discover_rows[] = {
    {POWERMETER_DISCOVERED, hsm::always, hsm::no_action, &init_powermeter},
};

constinit const hsm::State discover_powermeter_module = {
    .name = "discover_powermeter_module",
    .parent = &check_warnings,
    .entry = entry_discover_powermeter_module,
    .exit = exit_discover_powermeter_module,
    .rows = discover_rows,
};

}  // namespace wattlindfsm_ns
