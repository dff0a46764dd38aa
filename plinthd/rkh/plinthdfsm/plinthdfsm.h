// plinthdfsm: a short pause, discovery of the point's connectors, their
// initial state and configuration merge, then listening.
#pragma once

#include "hsm.h"
#include "rkh.h"

namespace plinthd {

enum : hsm::Signal { TIMEOUT_STATE = 0, SAVED_CONNECTORS = 1, CONFIGURED = 2 };
HSM_EVENT(TIMEOUT_STATE)
HSM_EVENT(SAVED_CONNECTORS)
HSM_EVENT(CONFIGURED)

inline constexpr uint32_t kInitMs = 10;

struct PlinthdContext;

struct PlinthdFsm : hsm::Machine {
  using hsm::Machine::Machine;
  rkh_uloop_timer state_timer;  // the one-shot timer of init
  PlinthdContext *ctx = nullptr;
};

extern const hsm::State init, discovery, init_cp, listening;
extern PlinthdFsm plinthdfsm;

void post(const hsm::Event &e);

}  // namespace plinthd
