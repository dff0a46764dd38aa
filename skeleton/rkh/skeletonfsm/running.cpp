#include "log.h"
#include "skeletonfsm.h"

namespace skeleton {

static void entry_running(hsm::Machine &m) {
  auto &fsm = static_cast<SkeletonFsm &>(m);
  LOGINFO("entry running");
  rkh_tmr_start(&fsm.tick_timer, &fsm, kTickMs);
}

static void exit_running(hsm::Machine &m) { rkh_tmr_stop(&static_cast<SkeletonFsm &>(m).tick_timer); }

static void count_tick(hsm::Machine &m, const hsm::Event &) {
  auto &fsm = static_cast<SkeletonFsm &>(m);
  ++fsm.ticks;
  LOGDEBUG("tick %u", fsm.ticks);
}

static constexpr hsm::Row running_rows[] = {
    {TICK, hsm::always, count_tick, hsm::internal},
};

constinit const hsm::State running = {
    .name = "running",
    .entry = entry_running,
    .exit = exit_running,
    .rows = running_rows,
};

}  // namespace skeleton
