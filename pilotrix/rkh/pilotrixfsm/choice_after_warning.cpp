#include "pilotrixfsm.h"

namespace pilotrix {

static constexpr hsm::Branch choice_after_warning_branches[] = {
    {no_session, hsm::no_action, &check_warnings},
    {hsm::otherwise, hsm::no_action, &occupied},
};

constinit const hsm::State choice_after_warning = {
    .name = "choice_after_warning",
    .kind = hsm::Kind::choice,
    .branches = choice_after_warning_branches,
};

}  // namespace pilotrix
