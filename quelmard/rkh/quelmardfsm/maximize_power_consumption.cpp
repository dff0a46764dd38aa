// State maximize_power_consumption of quelmardfsm.
#include "daemon.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"

namespace quelmard {

static void entry_maximize_power_consumption(hsm::Machine &) {
  LOGINFO("entry maximize_power_consumption");
  restart_maximize_timer(1);
}
static void exit_maximize_power_consumption(hsm::Machine &) { maximize_timer.cancel(); }
static constexpr hsm::Row maximize_rows[] = {
    {NEGATIVE_MARGIN, hsm::always, hsm::no_action, &negative_margin},
    {NO_MIN_AC, hsm::always, hsm::no_action, &no_min_ac},
    {NEW_SESSION, hsm::always, hsm::no_action, &new_session},
    {RULE_LIMITS_CHANGED, hsm::always, maximize_for_new_limits, hsm::internal},
};
constinit const hsm::State maximize_power_consumption = {.name = "maximize_power_consumption",
                                                         .parent = &chasing_charging_points,
                                                         .entry = entry_maximize_power_consumption,
                                                         .exit = exit_maximize_power_consumption,
                                                         .rows = maximize_rows};

}  // namespace quelmard
