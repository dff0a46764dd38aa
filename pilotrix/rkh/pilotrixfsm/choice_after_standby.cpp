#include "pilotrixfsm.h"

namespace pilotrix {

static constexpr hsm::Branch choice_after_standby_branches[] = {
    {no_session, hsm::no_action, &check_warnings},
    {hsm::otherwise, hsm::no_action, &occupied},
};

constinit const hsm::State choice_after_standby = {
    .name = "choice_after_standby",
    .kind = hsm::Kind::choice,
    .branches = choice_after_standby_branches,
};

}  // namespace pilotrix
