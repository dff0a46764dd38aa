#include "fernscanfsm.h"
#include "log.h"
#include "uci/fernscan.h"

namespace fernscan {

static void entry_wait_silence(hsm::Machine &m) {
  auto &fsm = static_cast<FernscanFsm &>(m);
  int seconds = uci_fernscan_rt_internal_silence_seconds_get() + 1;
  if (seconds > 30) seconds = 30;
  LOGINFO("wait %d seconds...", seconds);
  uci_fernscan_rt_internal_silence_seconds_set(static_cast<uint8_t>(seconds));
  rkh_tmr_start(&fsm.state_timer, &fsm, static_cast<uint32_t>(seconds) * 1000);
}

static void exit_wait_silence(hsm::Machine &m) { rkh_tmr_stop(&static_cast<FernscanFsm &>(m).state_timer); }

static constexpr hsm::Row wait_silence_rows[] = {
    {TIMEOUT_STATE, hsm::always, hsm::no_action, &discovery},
    {SILENCE, hsm::always, hsm::no_action, &discovery},
};

constinit const hsm::State wait_silence = {
    .name = "wait_silence",
    .entry = entry_wait_silence,
    .exit = exit_wait_silence,
    .rows = wait_silence_rows,
};

}  // namespace fernscan
