#include "log.h"
#include "talvendfsm.h"

namespace talvend_fsm {

static void entry_chasing_charging_points(hsm::Machine &) { LOGINFO("%s", __func__); }
static void exit_chasing_charging_points(hsm::Machine &) { LOGINFO("%s", __func__); }

constinit const hsm::State chasing_charging_points = {
    .name = "chasing_charging_points",
    .entry = entry_chasing_charging_points,
    .exit = exit_chasing_charging_points,
};

}  // namespace talvend_fsm
