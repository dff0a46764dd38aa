#include "log.h"
#include "talvendfsm.h"

namespace talvend_fsm {

static void entry_init_charging_points(hsm::Machine &m) {
  LOGINFO("%s", __func__);
  rkh_sma_post_fifo(&m, &event_ALL_CHARGING_POINTS_CONFIGURED);
}
static void exit_init_charging_points(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row init_charging_points_rows[] = {
    {ALL_CHARGING_POINTS_CONFIGURED, hsm::always, hsm::no_action, &chasing_charging_points},
};

constinit const hsm::State init_charging_points = {
    .name = "init_charging_points",
    .entry = entry_init_charging_points,
    .exit = exit_init_charging_points,
    .rows = init_charging_points_rows,
};

}  // namespace talvend_fsm
