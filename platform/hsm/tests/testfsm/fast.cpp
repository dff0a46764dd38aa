#include "testfsm.h"

namespace testfsm {

static void entry_fast(hsm::Machine &m) { note(m, "n:fast"); }
static void exit_fast(hsm::Machine &m) { note(m, "x:fast"); }

static constexpr hsm::Row fast_rows[] = {
    {PICK, hsm::always, act, &pick},
    {STRICT, hsm::always, act, &strict},
    {RESET, hsm::always, act, &busy},  // to the enclosing composite
};

constinit const hsm::State fast = {
    .name = "fast",
    .parent = &busy,
    .entry = entry_fast,
    .exit = exit_fast,
    .rows = fast_rows,
};

}  // namespace testfsm
