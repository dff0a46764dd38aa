// State negative_margin of quelmardfsm.
#include "daemon.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"

namespace quelmard {

static void entry_negative_margin(hsm::Machine &) {
  LOGWARN("entry negative_margin");
  negative_margin_timer.cb = update_setpoints_at_negative_margin_cb;
  negative_margin_timer.set(1);
}
static void exit_negative_margin(hsm::Machine &) { negative_margin_timer.cancel(); }
static constexpr hsm::Row negative_margin_rows[] = {
    {POSITIVE_MARGIN, hsm::always, hsm::no_action, &maximize_power_consumption},
    {NEGATIVE_MARGIN, hsm::always, hsm::no_action, hsm::internal},
    {NEW_SESSION, hsm::always, hsm::no_action, &new_session},
    {NO_MIN_AC, hsm::always, hsm::no_action, &no_min_ac},
    {RULE_LIMITS_CHANGED, hsm::always, hold_to_new_limits, hsm::internal},
};
constinit const hsm::State negative_margin = {.name = "negative_margin",
                                              .parent = &chasing_charging_points,
                                              .entry = entry_negative_margin,
                                              .exit = exit_negative_margin,
                                              .rows = negative_margin_rows};

}  // namespace quelmard
