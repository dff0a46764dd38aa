#include "testfsm.h"

namespace testfsm {

static void entry_work(hsm::Machine &m) { note(m, "n:work"); }
static void exit_work(hsm::Machine &m) { note(m, "x:work"); }

static constexpr hsm::Row work_rows[] = {
    {FAULT, hsm::always, act, &fault},
    {RESET, hsm::always, act, &work},  // to itself: exits and re-enters
    {ARMED, hsm::always, act, &fault},
};

constinit const hsm::State work = {
    .name = "work",
    .kind = hsm::Kind::composite,
    .initial = &ready,
    .entry = entry_work,
    .exit = exit_work,
    .rows = work_rows,
};

}  // namespace testfsm
