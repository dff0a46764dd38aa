// State new_session of quelmardfsm.
#include "daemon.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"

namespace quelmard {

static void entry_new_session(hsm::Machine &) {
  LOGINFO("entry new_session");
  new_session_pass(true);
  new_session_timer.cb = update_setpoints_at_new_cb;
  new_session_timer.set(kNewSessionMs);
}
static void exit_new_session(hsm::Machine &) { new_session_timer.cancel(); }
static constexpr hsm::Row new_session_rows[] = {
    {STABILIZED_POWER_CONSUMPTION, hsm::always, hsm::no_action, &maximize_power_consumption},
    {NEW_CHARGING_PROFILE, hsm::always, hsm::no_action, &maximize_power_consumption},
    {NEGATIVE_MARGIN, hsm::always, hsm::no_action, &negative_margin},
    {NEW_SESSION, hsm::always, add_new_session, hsm::internal},
    {RULE_LIMITS_CHANGED, hsm::always, split_for_new_limits, hsm::internal},
};
constinit const hsm::State new_session = {.name = "new_session",
                                          .parent = &chasing_charging_points,
                                          .entry = entry_new_session,
                                          .exit = exit_new_session,
                                          .rows = new_session_rows};

}  // namespace quelmard
