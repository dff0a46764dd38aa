#include "testfsm.h"

namespace testfsm {

static void entry_busy(hsm::Machine &m) { note(m, "n:busy"); }
static void exit_busy(hsm::Machine &m) { note(m, "x:busy"); }

constinit const hsm::State busy = {
    .name = "busy",
    .kind = hsm::Kind::composite,
    .parent = &work,
    .initial = &slow,
    .entry = entry_busy,
    .exit = exit_busy,
};

}  // namespace testfsm
