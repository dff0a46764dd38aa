/*
 * Groups the session states under check_warnings, starting them in wait_start_transaction; it adds
 * a history line on entry and has no rows of its own.
 */
#include "cp_includes.h"

namespace cp_fsm {

// The parent of the session states.
static void entry_occupied(hsm::Machine &mm) {
  LOGINFO("%s", __func__);
  history(fsm_of(mm), "occupied state");
}
static void exit_occupied(hsm::Machine &) { LOGINFO("%s", __func__); }

constinit const hsm::State occupied = {
    .name = "occupied",
    .kind = hsm::Kind::composite,
    .parent = &check_warnings,
    .initial = &wait_start_transaction,
    .entry = entry_occupied,
    .exit = exit_occupied,
};

}  // namespace cp_fsm
