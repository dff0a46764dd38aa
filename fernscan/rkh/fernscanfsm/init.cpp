#include "cp_table.h"
#include "fernscanfsm.h"
#include "log.h"

namespace fernscan {

static void entry_init(hsm::Machine &m) {
  auto &fsm = static_cast<FernscanFsm &>(m);
  LOGINFO("entry init");
  cp_table_clear();
  rkh_tmr_start(&fsm.state_timer, &fsm, 10);
}

static void exit_init(hsm::Machine &m) { rkh_tmr_stop(&static_cast<FernscanFsm &>(m).state_timer); }

static constexpr hsm::Row init_rows[] = {
    {TIMEOUT_STATE, hsm::always, hsm::no_action, &wait_silence},
};

constinit const hsm::State init = {
    .name = "init",
    .entry = entry_init,
    .exit = exit_init,
    .rows = init_rows,
};

}  // namespace fernscan
