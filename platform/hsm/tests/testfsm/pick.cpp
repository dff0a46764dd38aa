#include "testfsm.h"

namespace testfsm {

static constexpr hsm::Branch pick_branches[] = {
    {guard_a, act_branch, &fast},
    {guard_b, hsm::no_action, &fault},
    {hsm::otherwise, hsm::no_action, &idle},
};

constinit const hsm::State pick = {
    .name = "pick",
    .kind = hsm::Kind::choice,
    .branches = pick_branches,
};

}  // namespace testfsm
