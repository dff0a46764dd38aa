#include <cerrno>

#include "log.h"
#include "uci_wattlind_rt.h"
#include "wattlind.h"
#include "wattlindfsm.h"
#include "wattmeter.h"

namespace wattlindfsm_ns {

static constexpr uint16_t kKeyTries = 5;

static void get_public_key_timeout_cb(loop::Timeout &t) {
  auto &fsm = wattlindfsm;
  if (fsm.key_index >= fsm_powermeters()) {
    fsm.key_index = 0;
    post(event_DATA_RECEIVED);
    return;
  }
  int idx = fsm.key_index;
  wattmeter_slot &s = wattlind.wattmeters[static_cast<size_t>(idx)];
  if (!s.signing || !s.ops.get_public_key) {
    LOGINFO("Type %i doesn't support digital signing. array_index %i", s.type, idx);
    fsm.key_num_try = 0;
    ++fsm.key_index;
  } else {
    std::vector<uint8_t> key;
    wattlind_select(s.modbus_id);
    int ret = s.ops.get_public_key(key);
    if (ret > 0) {
      fsm.key_num_try = 0;
      store_public_key(idx, key);
      ++fsm.key_index;
    } else if (fsm.key_num_try < kKeyTries) {
      LOGINFO("ret %i num_try %i type %i", ret, fsm.key_num_try, s.type);
      ++fsm.key_num_try;
    } else {
      LOGINFO("errno %i %s", errno, wattlind_modbus_error());
      wattmeter_raise_comm_warning(idx);
      fsm.key_num_try = 0;
      ++fsm.key_index;
    }
  }
  t.set(500);
}

static void entry_get_public_key(hsm::Machine &m) {
  auto &fsm = static_cast<WattlindFsm &>(m);
  fsm.key_index = 0;
  fsm.key_num_try = 0;
  fsm.key_timer.cb = get_public_key_timeout_cb;
  fsm.key_timer.set(1);
}

static void exit_get_public_key(hsm::Machine &m) {
  static_cast<WattlindFsm &>(m).key_timer.cancel();
  uci_wattlind_rt_commit();
}

static constexpr hsm::Row get_public_key_rows[] = {
    {DATA_RECEIVED, hsm::always, hsm::no_action, &check_blackout},
};

constinit const hsm::State get_public_key = {
    .name = "get_public_key",
    .parent = &check_warnings,
    .entry = entry_get_public_key,
    .exit = exit_get_public_key,
    .rows = get_public_key_rows,
};

}  // namespace wattlindfsm_ns
