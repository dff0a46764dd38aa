#include "log.h"
#include "pilotrixfsm.h"

namespace pilotrix {

static void entry_diff_test(hsm::Machine &m) {
  LOGINFO("entry_diff_test");
  run_entry(diff_test, m);
}

static void exit_diff_test(hsm::Machine &m) {
  LOGINFO("exit_diff_test");
  run_exit(diff_test, m);
}

static constexpr hsm::Row diff_test_rows[] = {
    {DCLEAKAGE_TEST_ERROR, hsm::always, notify_close_session, &waiting_unplug},
    {TIMEOUT_STATE, hsm::always, hsm::no_action, &occupied},
};

constinit const hsm::State diff_test = {
    .name = "diff_test",
    .parent = &check_warnings,
    .entry = entry_diff_test,
    .exit = exit_diff_test,
    .rows = diff_test_rows,
};

}  // namespace pilotrix
