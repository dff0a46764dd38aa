#include "skeletonfsm.h"

#include "log.h"

namespace skeleton {

static void skeletonfsm_init(hsm::Machine &m) {
  auto &fsm = static_cast<SkeletonFsm &>(m);
  LOGINFO("%s", fsm.name);
  rkh_tmr_init(&fsm.tick_timer, &event_TICK);
  fsm.tick_timer.period = kTickMs;
}

SkeletonFsm skeletonfsm("skeletonfsm", 0, running, skeletonfsm_init);

}  // namespace skeleton
