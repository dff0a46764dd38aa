#include "regfeedfsm.h"

#include "log.h"

namespace regfeed {

static void regfeedfsm_init(hsm::Machine &m) {
  auto &fsm = static_cast<RegfeedFsm &>(m);
  LOGINFO("%s", fsm.name);
  rkh_tmr_init(&fsm.init_timer, &event_TIMEOUT_STATE);
}

RegfeedFsm regfeedfsm("regfeedfsm", 0, init, regfeedfsm_init);

void regfeedfsm_stop() {
  rkh_tmr_stop(&regfeedfsm.init_timer);
  regfeedfsm.discovery_timeout.cancel();
  regfeedfsm.init_cps_timeout.cancel();
  regfeedfsm.restart_timeout.cancel();
}

}  // namespace regfeed
