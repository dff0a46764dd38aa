// The initialisation machine: opens the terminal server, discovers the
// unit's connectors, has the terminal confirm itself, then starts the
// connector machines and the request machine.
#pragma once

#include <cstdint>

#include "hsm.h"
#include "rkh.h"

namespace paymerd::mainfsm {

enum : hsm::Signal { CHECK_REQUEST = 0, CHECKED = 1, CHECK_CONFIRMATION = 2, CHECK_ERROR = 3 };
HSM_EVENT(CHECK_REQUEST)
HSM_EVENT(CHECKED)
HSM_EVENT(CHECK_CONFIRMATION)
HSM_EVENT(CHECK_ERROR)

inline constexpr uint32_t kInitLimitMs = 120000;
inline constexpr uint32_t kPollMs = 3000;
inline constexpr uint32_t kNoTerminalPollMs = 30000;
inline constexpr uint32_t kAnswerPollMs = 15000;
inline constexpr uint32_t kA2cMs = 1000;
inline constexpr uint32_t kCheckMs = 10000;

struct PaymerdFsm : hsm::Machine {
  using hsm::Machine::Machine;
  rkh_uloop_timer timer;
};

extern PaymerdFsm paymerdfsm;
extern const hsm::State init, check, init_lconnectors;

void post(const hsm::Event &e);
// The initialisation poll (also armed from `check`).
void arm_poll(uint32_t ms);
// True while the machine waits for the terminal in `init`.
bool in_init();
// Ends the process when initialisation takes too long.
void initialization_timeout_cb(loop::Timeout &t);

}  // namespace paymerd::mainfsm
