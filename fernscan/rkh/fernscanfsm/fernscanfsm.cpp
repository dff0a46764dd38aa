#include "fernscanfsm.h"

#include "log.h"

namespace fernscan {

static void fernscanfsm_init(hsm::Machine &m) {
  auto &fsm = static_cast<FernscanFsm &>(m);
  LOGINFO("%s", fsm.name);
  rkh_tmr_init(&fsm.state_timer, &event_TIMEOUT_STATE);
}

FernscanFsm fernscanfsm("fernscanfsm", 0, init, fernscanfsm_init);

}  // namespace fernscan
