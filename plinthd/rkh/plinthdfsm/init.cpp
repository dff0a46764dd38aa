// State init of plinthdfsm: a 10 ms pause before discovery.
#include "log.h"
#include "plinthdfsm.h"

namespace plinthd {

static void entry_init(hsm::Machine &m) {
  LOGINFO("entry init");
  rkh_tmr_start(&static_cast<PlinthdFsm &>(m).state_timer, &m, kInitMs);
}
static void exit_init(hsm::Machine &) { LOGINFO("exit init"); }
static constexpr hsm::Row init_rows[] = {{TIMEOUT_STATE, hsm::always, hsm::no_action, &discovery}};
constinit const hsm::State init = {.name = "init", .entry = entry_init, .exit = exit_init, .rows = init_rows};

}  // namespace plinthd
