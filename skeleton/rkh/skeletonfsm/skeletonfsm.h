// The skeleton daemon's one machine: it idles and counts a periodic tick.
#pragma once

#include "hsm.h"
#include "rkh.h"

namespace skeleton {

enum : hsm::Signal { TICK = 0 };
HSM_EVENT(TICK)

// Period of the tick timer.
inline constexpr uint32_t kTickMs = 60000;

struct SkeletonFsm : hsm::Machine {
  using hsm::Machine::Machine;
  rkh_uloop_timer tick_timer;
  unsigned ticks = 0;
};

extern const hsm::State running;
extern SkeletonFsm skeletonfsm;

}  // namespace skeleton
