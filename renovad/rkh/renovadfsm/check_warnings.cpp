#include <cstdio>

#include "renovadfsm.h"

namespace renovad {

static void entry_check_warnings(hsm::Machine &) {
  printf("entry_check_warnings\n");
  fflush(stdout);
}

static void exit_check_warnings(hsm::Machine &) {
  printf("exit_check_warnings\n");
  fflush(stdout);
}

static constexpr hsm::Row check_warnings_rows[] = {
    {ANY_WARNING, hsm::always, hsm::no_action, &warning},
};

constinit const hsm::State check_warnings = {
    .name = "check_warnings",
    .kind = hsm::Kind::composite,
    .initial = &ready,
    .entry = entry_check_warnings,
    .exit = exit_check_warnings,
    .rows = check_warnings_rows,
};

}  // namespace renovad
