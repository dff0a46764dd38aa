// State init_cp of plinthdfsm: subscriptions, initial connector state and
// the configuration merge.
#include "daemon.h"
#include "log.h"
#include "plinthdfsm.h"

namespace plinthd {

static void entry_init_cp(hsm::Machine &) {
  LOGINFO("entry init_cp");
  run_init_cp();
}
static void exit_init_cp(hsm::Machine &) { LOGINFO("exit init_cp"); }
static constexpr hsm::Row init_cp_rows[] = {{CONFIGURED, hsm::always, hsm::no_action, &listening}};
constinit const hsm::State init_cp = {
    .name = "init_cp", .entry = entry_init_cp, .exit = exit_init_cp, .rows = init_cp_rows};

}  // namespace plinthd
