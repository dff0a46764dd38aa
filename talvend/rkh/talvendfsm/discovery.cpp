#include "log.h"
#include "talvendfsm.h"

namespace talvend_fsm {

static void entry_discovery(hsm::Machine &) { LOGINFO("%s", __func__); }
static void exit_discovery(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row discovery_rows[] = {
    {N_CHARGING_POINTS, hsm::always, hsm::no_action, &init_charging_points},
};

constinit const hsm::State discovery = {
    .name = "discovery",
    .entry = entry_discovery,
    .exit = exit_discovery,
    .rows = discovery_rows,
};

}  // namespace talvend_fsm
