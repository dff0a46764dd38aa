// A small machine that exercises every dispatch rule of the framework, laid
// out the way the daemons lay out theirs: this header declares signals,
// events, the machine record and the states; each state lives in its own file.
//
//   work (composite, default ready)        idle        fault
//   ├── ready                              pick  (choice: a -> fast, b -> fault, else idle)
//   └── busy (composite, default slow)     strict (choice: a -> ready, no else)
//       ├── slow
//       └── fast
#pragma once

#include <string>

#include "hsm.h"

namespace testfsm {

enum : hsm::Signal { GO, NEXT, FAULT, RESET, ARMED, TICK, PICK, STRICT, ECHO, UNKNOWN };
HSM_EVENT(GO)
HSM_EVENT(NEXT)
HSM_EVENT(FAULT)
HSM_EVENT(RESET)
HSM_EVENT(ARMED)
HSM_EVENT(TICK)
HSM_EVENT(PICK)
HSM_EVENT(STRICT)
HSM_EVENT(ECHO)
HSM_EVENT(UNKNOWN)

extern const hsm::State work, ready, busy, slow, fast, idle, fault, pick, strict;

// The machine record: the framework's part plus what guards and actions use.
struct Fsm : hsm::Machine {
  Fsm(const char *name, uint8_t prio) : hsm::Machine(name, prio, work, fsm_init) {}

  std::string trace;  // what ran, in order: "?guard", "x:exit", "n:entry", "a", ...
  bool a = false, b = false, armed = false;
  int ticks = 0;
  // The current state every callback must see (set by the test before a
  // dispatch); callbacks that see another one count here.
  const hsm::State *expect = nullptr;
  int wrong_current = 0;
  // Posted to itself by the initial action when set.
  const hsm::Event *post_on_init = nullptr;
  // When the trace gets the word `force_on` (e.g. "n:busy"), that callback
  // forces the machine into `force_to` (once).
  const char *force_on = nullptr;
  const hsm::State *force_to = nullptr;
  // When set, every word is also appended here as "<machine>:<word>".
  std::string *journal = nullptr;

  static void fsm_init(hsm::Machine &m);
};

inline Fsm &self(hsm::Machine &m) { return static_cast<Fsm &>(m); }
// Appends one word to the trace and checks the current state.
void note(hsm::Machine &m, const char *word);

// Guards and actions shared by several states.
bool guard_a(hsm::Machine &m, const hsm::Event &e);
bool guard_b(hsm::Machine &m, const hsm::Event &e);
bool guard_armed(hsm::Machine &m, const hsm::Event &e);
void act(hsm::Machine &m, const hsm::Event &e);
void act_branch(hsm::Machine &m, const hsm::Event &e);
void count_tick(hsm::Machine &m, const hsm::Event &e);
void post_next(hsm::Machine &m, const hsm::Event &e);

}  // namespace testfsm
