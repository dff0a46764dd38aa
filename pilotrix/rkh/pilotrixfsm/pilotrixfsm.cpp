#include "pilotrixfsm.h"

#include <map>

#include "log.h"

namespace pilotrix {

static void pilotrixfsm_init(hsm::Machine &) { LOGINFO("pilotrixfsm_init"); }

PilotrixFsm pilotrixfsm("pilotrixfsm", 0, init, pilotrixfsm_init);

state_hooks &hooks_of(const hsm::State &s) {
  static std::map<const hsm::State *, state_hooks> hooks;
  return hooks[&s];
}

void run_entry(const hsm::State &s, hsm::Machine &m) {
  if (StateHook h = hooks_of(s).entry) h(s, m);
}

void run_exit(const hsm::State &s, hsm::Machine &m) {
  if (StateHook h = hooks_of(s).exit) h(s, m);
}

}  // namespace pilotrix

bool pilotrix_in(const hsm::State &s) { return hsm::in_state(pilotrix::pilotrixfsm, s); }

void pilotrix_post(const hsm::Event &e) { rkh_sma_post_fifo(&pilotrix::pilotrixfsm, &e); }

void pilotrix_force_waiting_plug() { rkh_sm_clear_history(&pilotrix::pilotrixfsm, &pilotrix::waiting_plug); }
