#include "testfsm.h"

namespace testfsm {

static void entry_idle(hsm::Machine &m) { note(m, "n:idle"); }
static void exit_idle(hsm::Machine &m) { note(m, "x:idle"); }

static constexpr hsm::Row idle_rows[] = {
    {GO, hsm::always, act, &work},
    {PICK, hsm::always, act, &pick},
};

constinit const hsm::State idle = {
    .name = "idle",
    .entry = entry_idle,
    .exit = exit_idle,
    .rows = idle_rows,
};

}  // namespace testfsm
