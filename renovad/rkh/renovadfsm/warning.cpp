#include "events.h"
#include "log.h"
#include "renovadfsm.h"

namespace renovad {

static void entry_warning(hsm::Machine &m) {
  auto &fsm = fsm_of(m);
  LOGINFO("entry_warning");
  state_word("warning");
  send_warning(true);
  fsm.getout_tmo.cb = [](loop::Timeout &) { post(event_NO_WARNING); };
  fsm.getout_tmo.set(kWarningMs);
}

// The warning ends with the state: the connectors that went faulted on it
// are told, so none stays faulted (not even across a restart).
static void exit_warning(hsm::Machine &m) {
  LOGINFO("exit_warning");
  fsm_of(m).getout_tmo.cancel();
  send_warning(false);
}

static constexpr hsm::Row warning_rows[] = {
    {NO_WARNING, hsm::always, hsm::no_action, &check_warnings},
    {OPKG_UPDATE, hsm::always, hsm::no_action, &opkg},
};

constinit const hsm::State warning = {
    .name = "warning",
    .entry = entry_warning,
    .exit = exit_warning,
    .rows = warning_rows,
};

}  // namespace renovad
