#include "quelmardfsm.h"

#include <cstdlib>

#include "log.h"
#include "plant.h"

namespace quelmard {

loop::Timeout maximize_timer, new_session_timer, negative_margin_timer, no_min_ac_timer;
bool deferred_update_pending = false;

static void quelmardfsm_init(hsm::Machine &m) {
  auto &fsm = static_cast<QuelmardFsm &>(m);
  LOGINFO("%s", fsm.name);
  // Every signal asks the machine to look again at the plant model, which
  // the handlers update before they post: one waiting copy of a signal is
  // enough, so a flood of bus events cannot overflow the queue.
  fsm.coalesce = true;
  rkh_tmr_init(&fsm.state_timer, &event_TIMEOUT_STATE);
}

QuelmardFsm quelmardfsm("quelmardfsm", 0, init, quelmardfsm_init);

void post(const hsm::Event &e) { rkh_sma_post_fifo(&quelmardfsm, &e); }

void restart_maximize_timer(int64_t ms) {
  maximize_timer.cb = update_setpoints_at_maximize_cb;
  maximize_timer.set(ms);
}

void set_timeout_update_deferred_setpoints() {
  LOGINFO("%s", __func__);
  deferred_update_pending = true;
}

void update_setpoints_at_maximize_cb(loop::Timeout &t) {
  // Outside maximize_power_consumption a left-over expiry does nothing: the
  // passes of the other states own the setpoints there.
  if (!hsm::in_state(quelmardfsm, maximize_power_consumption)) {
    LOGINFO("maximize timer outside maximize_power_consumption");
    return;
  }
  PassResult r = maximize_pass(deferred_update_pending);
  if (r.exit_process) {
    LOGERR("restart");
    std::exit(-1);
  }
  if (r.negative_margin) post(event_NEGATIVE_MARGIN);
  if (r.no_min_ac) post(event_NO_MIN_AC);
  if (r.rearm_ms > 0) t.set(r.rearm_ms);
}

void update_setpoints_at_new_cb(loop::Timeout &) { post(event_STABILIZED_POWER_CONSUMPTION); }

void update_setpoints_at_negative_margin_cb(loop::Timeout &t) {
  PassResult r = negative_margin_pass();
  if (r.positive_margin) post(event_POSITIVE_MARGIN);
  if (r.no_min_ac) post(event_NO_MIN_AC);
  if (r.rearm_ms > 0) t.set(r.rearm_ms);
}

void update_setpoints_at_no_min_ac_cb(loop::Timeout &t) {
  PassResult r = no_min_ac_pass();
  if (r.positive_margin) post(event_POSITIVE_MARGIN);
  if (r.rearm_ms > 0) t.set(r.rearm_ms);
}

// The maximize pass, brought forward: it raises and lowers every setpoint
// under the limits in force. (The short delay gathers the limits of several
// charging points that change at the same moment into one pass.)
void maximize_for_new_limits(hsm::Machine &, const hsm::Event &) {
  LOGINFO("limits changed: maximize in %lld ms", static_cast<long long>(kLimitsChangedMs));
  restart_maximize_timer(kLimitsChangedMs);
}

// While new sessions settle, their even split is made again under the new
// limits; the wait for their consumption goes on.
void split_for_new_limits(hsm::Machine &, const hsm::Event &) {
  LOGINFO("limits changed: new session split again");
  new_session_pass(false);
}

// The overload passes only take current back: the setpoints are brought
// under the new limits now, and the state's own pass goes on from there.
void hold_to_new_limits(hsm::Machine &, const hsm::Event &) {
  LOGINFO("limits changed: setpoints held under them");
  hold_setpoints_to_limits();
}

void add_new_session(hsm::Machine &, const hsm::Event &) {
  LOGINFO("add_new_session");
  new_session_pass(false);
  new_session_timer.cancel();
  new_session_timer.cb = update_setpoints_at_new_cb;
  new_session_timer.set(kNewSessionMs);
}

}  // namespace quelmard
