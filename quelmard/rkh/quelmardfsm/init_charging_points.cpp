// State init_charging_points of quelmardfsm.
#include "daemon.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"

namespace quelmard {

static void entry_init_charging_points_state(hsm::Machine &) { entry_init_charging_points(); }
static void exit_init_charging_points(hsm::Machine &) { LOGINFO("exit init_charging_points"); }
static constexpr hsm::Row init_charging_points_rows[] = {
    {ALL_CHARGING_POINTS_CONFIGURED, hsm::always, hsm::no_action, &chasing_charging_points}};
constinit const hsm::State init_charging_points = {.name = "init_charging_points",
                                                   .entry = entry_init_charging_points_state,
                                                   .exit = exit_init_charging_points,
                                                   .rows = init_charging_points_rows};

}  // namespace quelmard
