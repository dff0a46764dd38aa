#include "cp_includes.h"

namespace cp_fsm {

// Authorized; the controller's events move the machine on from here.
static void entry_wait_start_transaction(hsm::Machine &) { LOGINFO("%s", __func__); }
static void exit_wait_start_transaction(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row wait_start_transaction_rows[] = {
    {AVAILABLE, hsm::always, hsm::no_action, &available},
    {PLUGOUT, hsm::always, hsm::no_action, &available},
    {CHARGING, hsm::always, hsm::no_action, &start_transaction},
    {CHARGING_STANDBY, hsm::always, hsm::no_action, &start_transaction},
    {DEFERRED_SESSION, hsm::always, hsm::no_action, &start_transaction},
    {UNAVAILABLE, hsm::always, hsm::no_action, &unavailable},
};

constinit const hsm::State wait_start_transaction = {
    .name = "wait_start_transaction",
    .parent = &occupied,
    .entry = entry_wait_start_transaction,
    .exit = exit_wait_start_transaction,
    .rows = wait_start_transaction_rows,
};

}  // namespace cp_fsm
