#include "testfsm.h"

namespace testfsm {

static void entry_fault(hsm::Machine &m) { note(m, "n:fault"); }
static void exit_fault(hsm::Machine &m) { note(m, "x:fault"); }

static constexpr hsm::Row fault_rows[] = {
    {GO, hsm::always, act, &busy},
};

constinit const hsm::State fault = {
    .name = "fault",
    .entry = entry_fault,
    .exit = exit_fault,
    .rows = fault_rows,
};

}  // namespace testfsm
