// State init of quelmardfsm.
#include "daemon.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"

namespace quelmard {

static void entry_init(hsm::Machine &m) {
  LOGINFO("entry init");
  rkh_tmr_start(&static_cast<QuelmardFsm &>(m).state_timer, &m, kInitMs);
}
static void exit_init(hsm::Machine &m) { rkh_tmr_stop(&static_cast<QuelmardFsm &>(m).state_timer); }
static constexpr hsm::Row init_rows[] = {{TIMEOUT_STATE, hsm::always, hsm::no_action, &discovery}};
constinit const hsm::State init = {.name = "init", .entry = entry_init, .exit = exit_init, .rows = init_rows};

}  // namespace quelmard
