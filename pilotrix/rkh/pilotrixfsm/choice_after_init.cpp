#include "pilotrixfsm.h"

namespace pilotrix {

static constexpr hsm::Branch choice_after_init_branches[] = {
    {resume_open_session, hsm::no_action, &occupied},
    {no_resume_open_session, hsm::no_action, &stop_charging},
    {waiting_unplug_pending, hsm::no_action, &waiting_unplug},
    {hsm::otherwise, hsm::no_action, &check_warnings},
};

constinit const hsm::State choice_after_init = {
    .name = "choice_after_init",
    .kind = hsm::Kind::choice,
    .branches = choice_after_init_branches,
};

}  // namespace pilotrix
