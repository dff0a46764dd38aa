#include "testfsm.h"

namespace testfsm {

// No "otherwise": when no branch holds the event is dropped.
static constexpr hsm::Branch strict_branches[] = {
    {guard_a, hsm::no_action, &ready},
};

constinit const hsm::State strict = {
    .name = "strict",
    .kind = hsm::Kind::choice,
    .branches = strict_branches,
};

}  // namespace testfsm
