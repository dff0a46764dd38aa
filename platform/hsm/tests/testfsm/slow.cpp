#include "testfsm.h"

namespace testfsm {

static void entry_slow(hsm::Machine &m) { note(m, "n:slow"); }
static void exit_slow(hsm::Machine &m) { note(m, "x:slow"); }

static constexpr hsm::Row slow_rows[] = {
    {NEXT, hsm::always, act, &fast},
    {ARMED, guard_armed, act, &fast},  // shadows the row of work even when false
};

constinit const hsm::State slow = {
    .name = "slow",
    .parent = &busy,
    .entry = entry_slow,
    .exit = exit_slow,
    .rows = slow_rows,
};

}  // namespace testfsm
