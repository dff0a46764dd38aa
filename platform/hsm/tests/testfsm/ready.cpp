#include "testfsm.h"

namespace testfsm {

static void entry_ready(hsm::Machine &m) { note(m, "n:ready"); }
static void exit_ready(hsm::Machine &m) { note(m, "x:ready"); }

static constexpr hsm::Row ready_rows[] = {
    {NEXT, hsm::always, act, &busy},
    {TICK, hsm::always, count_tick, hsm::internal},
    {ECHO, hsm::always, post_next, hsm::internal},
};

constinit const hsm::State ready = {
    .name = "ready",
    .parent = &work,
    .entry = entry_ready,
    .exit = exit_ready,
    .rows = ready_rows,
};

}  // namespace testfsm
