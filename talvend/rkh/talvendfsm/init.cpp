#include "log.h"
#include "talvendfsm.h"

namespace talvend_fsm {

// The unit's set-up (identity options, network addresses, subscriptions,
// SOAP server) and the 10 ms step into discovery come with discovery; until
// then the machine waits here.
static void entry_init(hsm::Machine &m) {
  auto &fsm = static_cast<TalvendFsm &>(m);
  LOGINFO("%s", __func__);
  rkh_tmr_init(&fsm.timer, &event_TIMEOUT_STATE);
  fsm.timer.period = 0;
}

static void exit_init(hsm::Machine &m) { rkh_tmr_stop(&static_cast<TalvendFsm &>(m).timer); }

static constexpr hsm::Row init_rows[] = {
    {TIMEOUT_STATE, hsm::always, hsm::no_action, &discovery},
};

constinit const hsm::State init = {
    .name = "init",
    .entry = entry_init,
    .exit = exit_init,
    .rows = init_rows,
};

}  // namespace talvend_fsm
