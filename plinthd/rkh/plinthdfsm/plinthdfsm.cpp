#include "plinthdfsm.h"

#include "log.h"

namespace plinthd {

static void plinthdfsm_init(hsm::Machine &m) {
  auto &fsm = static_cast<PlinthdFsm &>(m);
  LOGINFO("%s", fsm.name);
  rkh_tmr_init(&fsm.state_timer, &event_TIMEOUT_STATE);
}

PlinthdFsm plinthdfsm("plinthdfsm", 0, init, plinthdfsm_init);

void post(const hsm::Event &e) { rkh_sma_post_fifo(&plinthdfsm, &e); }

}  // namespace plinthd
