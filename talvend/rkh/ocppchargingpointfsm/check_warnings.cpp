#include "cp_includes.h"

namespace cp_fsm {

// The parent of the idle and session states: a warning of the connector
// leads to faulted from any of them.
static void entry_check_warnings(hsm::Machine &) { LOGINFO("%s", __func__); }
static void exit_check_warnings(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row check_warnings_rows[] = {
    {ANY_WARNING, hsm::always, hsm::no_action, &faulted},
};

constinit const hsm::State check_warnings = {
    .name = "check_warnings",
    .kind = hsm::Kind::composite,
    .initial = &available,
    .entry = entry_check_warnings,
    .exit = exit_check_warnings,
    .rows = check_warnings_rows,
};

}  // namespace cp_fsm
