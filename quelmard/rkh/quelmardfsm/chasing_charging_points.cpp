// State chasing_charging_points of quelmardfsm.
#include "daemon.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"

namespace quelmard {

static void entry_chasing_charging_points(hsm::Machine &) {
  LOGINFO("entry chasing_charging_points");
  send_plant_current_event(local.max_current);
}
static void exit_chasing_charging_points(hsm::Machine &) { LOGINFO("exit chasing_charging_points"); }
static constexpr hsm::Row chasing_rows[] = {
    {RX_LC_PC_SETPOINT, hsm::always, hsm::no_action, &external_smartcharging}};
constinit const hsm::State chasing_charging_points = {.name = "chasing_charging_points",
                                                      .kind = hsm::Kind::composite,
                                                      .initial = &maximize_power_consumption,
                                                      .entry = entry_chasing_charging_points,
                                                      .exit = exit_chasing_charging_points,
                                                      .rows = chasing_rows};

}  // namespace quelmard
