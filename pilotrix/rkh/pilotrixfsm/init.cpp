#include "log.h"
#include "pilotrixfsm.h"
#include "uci_pilotrix_rt.h"

namespace pilotrix {

static void entry_init(hsm::Machine &m) {
  LOGINFO("entry_init");
  auto &fsm = static_cast<PilotrixFsm &>(m);
  rkh_tmr_init(&fsm.state_timer, &event_TIMEOUT_STATE);
  rkh_tmr_init(&fsm.interval_timer, &event_TIMEOUT_INTERVAL);
  rkh_tmr_init(&fsm.leakage_reset_timer, &event_DCLEAKAGE_RESET);
  run_entry(init, m);
  uci_pilotrix_rt_session_wake_up_set(true);
  rkh_sma_post_fifo(&fsm, &event_TRUE);
}

static void exit_init(hsm::Machine &m) {
  LOGINFO("exit_init");
  run_exit(init, m);
}

static constexpr hsm::Row init_rows[] = {
    {TRUE, hsm::always, hsm::no_action, &choice_after_init},
};

constinit const hsm::State init = {
    .name = "init",
    .entry = entry_init,
    .exit = exit_init,
    .rows = init_rows,
};

}  // namespace pilotrix
