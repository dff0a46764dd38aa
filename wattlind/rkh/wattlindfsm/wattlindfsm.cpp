#include "wattlindfsm.h"

#include <sys/stat.h>

#include "log.h"
#include "root.h"
#include "uci_wattlind.h"
#include "uci_wattlind_rt.h"
#include "util.h"
#include "wattlind.h"
#include "wattlind_fsm.h"

namespace wattlindfsm_ns {

static void wattlindfsm_init(hsm::Machine &m) { LOGINFO("%s", m.name); }

WattlindFsm wattlindfsm("wattlindfsm", 0, init, wattlindfsm_init);

int fsm_powermeters() {
  int n = uci_wattlind_internal_powermeters_get();
  return n > kWattmeterSlots ? kWattmeterSlots : n;
}

void post(const hsm::Event &e) { rkh_sma_post_fifo(&wattlindfsm, &e); }

void check_rt_filesize_cb(loop::Timeout &t) {
  struct stat st {};
  const std::string delta = uci_wattlind_rt_change_file();
  if (stat(delta.c_str(), &st) != 0) {
    LOGINFO("stat error on %s", delta.c_str());
  } else if (st.st_size > kRtFileMax) {
    LOGINFO("commit rt file %s", delta.c_str());
    uci_wattlind_rt_commit();
  }
  t.set(kRtCheckMs);
}

void store_public_key(int idx, const std::vector<uint8_t> &key) {
  hexdump(key.data(), key.size());
  std::string text = "3059301306072A8648CE3D020106082A8648CE3D03010703420004" +
                     charBuffer2hexString(key.data(), key.size());
  uci_wattlind_rt_powermeter_public_key_set(idx, text.c_str());
}

}  // namespace wattlindfsm_ns

using namespace wattlindfsm_ns;

int wattlind_fsm_start() {
  wattlind.fsm = &wattlindfsm;
  hsm::set_priorities(8);
  return rkh_thread_start(wattlindfsm);
}

bool wattlind_fsm_in_discovery() { return wattlindfsm.current == &discover_powermeter_module; }
bool wattlind_fsm_in_polling() { return wattlindfsm.current == &polling_powermeter; }
void wattlind_fsm_post_start_energy_session() { post(event_START_ENERGY_SESSION); }
void wattlind_fsm_post_stop_energy_session() { post(event_STOP_ENERGY_SESSION); }
