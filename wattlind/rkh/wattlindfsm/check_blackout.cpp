#include <cerrno>

#include "log.h"
#include "wattlind.h"
#include "wattlindfsm.h"
#include "wattmeter.h"

namespace wattlindfsm_ns {

static constexpr uint16_t kRestartTries = 5;

static void check_blackout_timeout_cb(loop::Timeout &t) {
  auto &fsm = wattlindfsm;
  if (fsm.blackout_index >= fsm_powermeters()) {
    fsm.blackout_index = 0;
    post(event_START_POLLING);
    return;
  }
  int idx = fsm.blackout_index;
  wattmeter_slot &s = wattlind.wattmeters[static_cast<size_t>(idx)];
  if (!s.signing) {
    LOGINFO("Type %i doesn't support digital signing. array_index %i", s.type, idx);
    ++fsm.blackout_index;
  } else {
    LOGINFO("Type %i, restart digital signing. array_index %i", s.type, idx);
    int ret = wattmeter_restart_signing(&s);
    if (ret > 0) {
      fsm.blackout_num_try = 0;
      LOGINFO("ret %i array_index %i type %i", ret, idx, s.type);
      ++fsm.blackout_index;
    } else if (fsm.blackout_num_try < kRestartTries) {
      LOGINFO("ret %i num_try %i type %i", ret, fsm.blackout_num_try, s.type);
      ++fsm.blackout_num_try;
    } else {
      LOGINFO("errno %i %s", errno, wattlind_modbus_error());
      wattmeter_raise_comm_warning(idx);
      fsm.blackout_num_try = 0;
      ++fsm.blackout_index;
    }
  }
  t.set(500);
}

static void entry_check_blackout(hsm::Machine &m) {
  auto &fsm = static_cast<WattlindFsm &>(m);
  fsm.blackout_index = 0;
  fsm.blackout_num_try = 0;
  fsm.blackout_timer.cb = check_blackout_timeout_cb;
  fsm.blackout_timer.set(1);
}

static void exit_check_blackout(hsm::Machine &m) { static_cast<WattlindFsm &>(m).blackout_timer.cancel(); }

static constexpr hsm::Row check_blackout_rows[] = {
    {START_POLLING, hsm::always, hsm::no_action, &polling_powermeter},
};

constinit const hsm::State check_blackout = {
    .name = "check_blackout",
    .parent = &check_warnings,
    .entry = entry_check_blackout,
    .exit = exit_check_blackout,
    .rows = check_blackout_rows,
};

}  // namespace wattlindfsm_ns
