// State no_min_ac of quelmardfsm.
#include "daemon.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"

namespace quelmard {

static void entry_no_min_ac(hsm::Machine &) {
  LOGWARN("entry no_min_ac");
  no_min_ac_timer.cb = update_setpoints_at_no_min_ac_cb;
  no_min_ac_timer.set(1);
}
static void exit_no_min_ac(hsm::Machine &) { no_min_ac_timer.cancel(); }
static constexpr hsm::Row no_min_ac_rows[] = {
    {POSITIVE_MARGIN, hsm::always, hsm::no_action, &maximize_power_consumption},
    {NEW_SESSION, hsm::always, hsm::no_action, &new_session},
    {NEGATIVE_MARGIN, hsm::always, hsm::no_action, hsm::internal},
    {RULE_LIMITS_CHANGED, hsm::always, hold_to_new_limits, hsm::internal},
};
constinit const hsm::State no_min_ac = {.name = "no_min_ac",
                                        .parent = &chasing_charging_points,
                                        .entry = entry_no_min_ac,
                                        .exit = exit_no_min_ac,
                                        .rows = no_min_ac_rows};

}  // namespace quelmard
