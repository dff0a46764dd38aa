#include "log.h"
#include "regfeedfsm.h"

namespace regfeed {

static void entry_init(hsm::Machine &m) {
  LOGINFO("%s", __func__);
  auto &fsm = static_cast<RegfeedFsm &>(m);
  fsm.init_timer.period = 0;
  rkh_tmr_start(&fsm.init_timer, &fsm, 10);
}

static void exit_init(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row init_rows[] = {
    {TIMEOUT_STATE, hsm::always, hsm::no_action, &discovery},
};

constinit const hsm::State init = {
    .name = "init",
    .entry = entry_init,
    .exit = exit_init,
    .rows = init_rows,
};

}  // namespace regfeed
