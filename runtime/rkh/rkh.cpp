// The framework's port onto the event loop.
#include "rkh.h"

#include <cstdint>

namespace {

// One dispatch trigger per priority. Allocated once and never freed, so no
// armed record outlives the loop's own state at process exit.
loop::Timeout *triggers() {
  static loop::Timeout *t = new loop::Timeout[hsm::max_priorities];
  return t;
}

// Trigger scheduler: a post arms the machine's trigger unless it is pending.
void arm_on_post(hsm::Machine &m) {
  if (m.prio >= hsm::max_priorities) return;
  loop::Timeout &t = triggers()[m.prio];
  if (t.pending()) return;
  t.cb = rkh_enter_cb;
  t.set(1);
}

void use(hsm::Dispatch d) {
  hsm::set_dispatch(d);
  hsm::set_trigger_hook(d == hsm::Dispatch::trigger ? arm_on_post : nullptr);
}

rkh_uloop_timer *active_timers = nullptr;

void unlink(rkh_uloop_timer *t) {
  for (rkh_uloop_timer **p = &active_timers; *p; p = &(*p)->next)
    if (*p == t) {
      *p = t->next;
      break;
    }
  t->next = nullptr;
  t->active = 0;
}

}  // namespace

// ---- dispatch ----

void rkh_enter_cb(loop::Timeout &) { rkh_dispatch_ready(); }

void rkh_dispatch_ready() {
  hsm::Machine *last = nullptr;
  int n = hsm::run_ready(&last);
  if (n > 0 && last && hsm::dispatch_mode() == hsm::Dispatch::trigger &&
      last->prio < hsm::max_priorities) {
    loop::Timeout &t = triggers()[last->prio];
    t.cb = rkh_enter_cb;
    t.set(10);
  }
}

const loop::Timeout *rkh_trigger(unsigned prio) {
  return prio < hsm::max_priorities ? &triggers()[prio] : nullptr;
}

const char *rkh_get_port_version() { return "1.00"; }
const char *rkh_get_port_desc() { return "Linux uloop"; }

// ---- timers ----

rkh_uloop_timer::~rkh_uloop_timer() {
  if (active) unlink(this);
}

void rkh_tmr_init(rkh_uloop_timer *t, const hsm::Event *e) {
  if (!t || !e) {
    rkh_assert("rkhtim", 141);
    return;
  }
  // Re-initialising a running timer must not leave a dangling list entry.
  t->tmo.cancel();
  if (t->active) unlink(t);
  t->remaining = 0;
  t->evt = e;
  t->tmo.cb = rkh_tmr_uloop_cb;
}

void rkh_tmr_start(rkh_uloop_timer *t, hsm::Machine *m, uint32_t ms) {
  if (!t || !m || ms == 0 || ms > INT32_MAX || !t->evt) {
    rkh_assert("rkhtim", 199);
    return;
  }
  t->target = m;
  t->remaining = ms;
  if (!t->active) {
    t->next = active_timers;
    active_timers = t;
    t->active = 1;
  }
  t->tmo.cb = rkh_tmr_uloop_cb;
  t->tmo.set(ms);
}

void rkh_tmr_stop(rkh_uloop_timer *t) {
  if (!t) {
    rkh_assert("rkhtim", 220);
    return;
  }
  t->remaining = 0;
  t->tmo.cancel();
}

void rkh_tmr_uloop_cb(loop::Timeout &to) {
  rkh_uloop_timer *t = active_timers;
  while (t && &t->tmo != &to) t = t->next;
  if (!t) return;
  if (t->period) {
    t->remaining = t->period;
    t->tmo.set(t->period);
  } else {
    t->tmo.cancel();
    unlink(t);
  }
  rkh_sma_post_fifo(t->target, t->evt);
}

bool rkh_tmr_listed(const rkh_uloop_timer *t) {
  for (const rkh_uloop_timer *p = active_timers; p; p = p->next)
    if (p == t) return true;
  return false;
}

// ---- start glue ----

int rkh_thread_start(hsm::Machine &m, size_t queue_size) {
  use(hsm::Dispatch::trigger);
  rkh_fwk_init();
  if (rkh_sma_activate(&m, queue_size) != 0) return -1;
  rkh_dispatch_ready();
  return 0;
}

int rkh_hk_start(hsm::Machine &m, size_t queue_size) {
  LOGINFO("%s\n", __func__);
  use(hsm::Dispatch::synchronous);
  rkh_fwk_init();
  if (rkh_sma_activate(&m, queue_size) != 0) return -1;
  rkh_dispatch_ready();
  return 0;
}

void rkh_hk_exit() { LOGINFO("%s\n", __func__); }

int rkh_connector_start(ConnectorMachine &m, int cp_index, int lconn_index, int slot,
                        unsigned prio_base, size_t queue_size) {
  if (m.registered) {
    LOGERR("%s: slot %d already started", m.name, slot);
    return -1;
  }
  if (prio_base + static_cast<unsigned>(slot) >= hsm::priorities()) {
    LOGERR("%s: priority %u beyond the table of %u", m.name, prio_base + slot,
           hsm::priorities());
    return -1;
  }
  m.cp_index = cp_index;
  m.lconn_index = lconn_index;
  m.slot = slot;
  m.connector = lconn_index + 1;
  m.prio = static_cast<uint8_t>(prio_base + slot);
  if (rkh_sma_activate(&m, queue_size) != 0) return -1;
  rkh_dispatch_ready();
  return 0;
}
