#include <cstdio>

#include "renovadfsm.h"

namespace renovad {

static void entry_sysupgrade(hsm::Machine &) {
  printf("entry_sysupgrade\n");
  fflush(stdout);
}

static void exit_sysupgrade(hsm::Machine &) {
  printf("exit_sysupgrade\n");
  fflush(stdout);
}

static constexpr hsm::Row sysupgrade_rows[] = {
    {SYSUPGRADE_DONE, hsm::always, hsm::no_action, &ready},
    {SYSUPGRADE_DOWNLOAD_FAILED, hsm::always, hsm::no_action, &ready},
};

constinit const hsm::State sysupgrade = {
    .name = "sysupgrade",
    .kind = hsm::Kind::composite,
    .parent = &check_warnings,
    .initial = &sysupgrade_downloading,
    .entry = entry_sysupgrade,
    .exit = exit_sysupgrade,
    .rows = sysupgrade_rows,
};

}  // namespace renovad
