// Engine, queues and ready table of the state-machine framework.
#include "hsm.h"

#include <unistd.h>

#include <bit>

#include "log.h"

namespace hsm {
namespace {

// Deepest nesting of states the engine follows; deeper tables are refused.
constexpr int max_depth = 16;
// Longest chain of choices one transition may pass through.
constexpr int max_choices = 8;

struct Framework {
  Machine *table[max_priorities] = {};
  uint64_t ready = 0;  // bit p: the machine of priority p has events
  bool running = false;
  int entering = 0;  // initial or forced entries in progress
  Dispatch mode = Dispatch::trigger;
  void (*trigger_hook)(Machine &) = nullptr;
  unsigned limit = max_priorities;  // priorities in use
  unsigned assert_pause_ms = 1000;
};

Framework &fw() {
  static Framework f;
  return f;
}

bool encloses(const State *outer, const State *s) {
  for (; s; s = s->parent)
    if (s == outer) return true;
  return false;
}

// Runs the entries of the states strictly below `from` down to and including
// `to` (outermost first). `from` must enclose `to` (nullptr: the top). False
// when the path is broken or an entry forced the machine elsewhere.
bool enter_path(Machine &m, const State *from, const State *to) {
  const State *path[max_depth];
  int n = 0;
  for (const State *s = to; s != from; s = s->parent) {
    if (!s || n == max_depth) {
      rkh_assert("rkhsm", __LINE__);
      return false;
    }
    path[n++] = s;
  }
  const uint32_t forced = m.forced;
  while (n > 0) {
    const State *s = path[--n];
    if (s->entry) s->entry(m);
    if (m.forced != forced) return false;
  }
  return true;
}

// From an entered state, enters default children down to a leaf; returns it.
const State *enter_defaults(Machine &m, const State *s) {
  for (int depth = 0; s->kind == Kind::composite; ++depth) {
    const State *child = s->initial;
    if (!child || child->kind == Kind::choice || !encloses(s, child) || child == s ||
        depth == max_depth) {
      LOGERR("%s: composite state %s has no valid default child", m.name, s->name);
      rkh_assert("rkhsm", __LINE__);
      return s;
    }
    const uint32_t forced = m.forced;
    if (!enter_path(m, s, child)) return m.forced != forced ? m.current : s;
    s = child;
  }
  return s;
}

// The state below which a transition from `leaf` to `target` exits and enters.
// A target that is the leaf or encloses it is exited and entered again.
const State *lca(const State *leaf, const State *target) {
  if (encloses(target, leaf)) return target->parent;
  for (const State *a = target->parent; a; a = a->parent)
    if (encloses(a, leaf)) return a;
  return nullptr;
}

// Brackets entries run outside a dispatch; in the synchronous variant what
// they posted is dispatched once they are done.
struct Entering {
  Entering() { ++fw().entering; }
  ~Entering() {
    if (--fw().entering == 0 && fw().mode == Dispatch::synchronous) run_ready();
  }
};

void mark_ready(Machine &m) { fw().ready |= uint64_t{1} << m.prio; }
void clear_ready(Machine &m) { fw().ready &= ~(uint64_t{1} << m.prio); }

}  // namespace

Machine::~Machine() {
  if (registered) rkh_sma_unregister(this);
}

void set_dispatch(Dispatch d) { fw().mode = d; }
void set_priorities(unsigned n) {
  fw().limit = n == 0 ? 1 : n > max_priorities ? max_priorities : n;
}
unsigned priorities() { return fw().limit; }
void set_assert_pause(unsigned ms) { fw().assert_pause_ms = ms; }
Dispatch dispatch_mode() { return fw().mode; }
void set_trigger_hook(void (*hook)(Machine &)) { fw().trigger_hook = hook; }
bool dispatching() { return fw().running; }

int run_ready(Machine **last) {
  Framework &f = fw();
  // Never dispatch a machine whose entries are still running: what they post
  // waits until the entries are done.
  if (f.running || f.entering > 0) return 0;
  f.running = true;
  int n = 0;
  while (f.ready) {
    unsigned prio = static_cast<unsigned>(std::countr_zero(f.ready));
    Machine *m = f.table[prio];
    if (!m) {
      f.ready &= ~(uint64_t{1} << prio);
      continue;
    }
    const Event *e = rkh_sma_get(m);
    if (!e) continue;
    rkh_sm_dispatch(m, e);
    rkh_fwk_gc(e);
    if (last) *last = m;
    ++n;
  }
  f.running = false;
  return n;
}

const State *current(const Machine &m) { return m.current; }
bool in_state(const Machine &m, const State &s) { return encloses(&s, m.current); }
bool is_ancestor(const Machine &m, const State &s) {
  return m.current && m.current != &s && encloses(&s, m.current);
}

}  // namespace hsm

using namespace hsm;

void rkh_fwk_init() {}
void rkh_fwk_gc(const Event *) {}

namespace {

void assert_text(const char *module, int line) {
  if (fw().mode == Dispatch::synchronous)
    LOGINFO("RKHASSERT: [%d] line from %s file\n", line, module ? module : "?");
  else
    LOGINFO("RKHASSERT: [%d] line from %s file", line, module ? module : "?");
}

}  // namespace

void rkh_assert(const char *module, int line) {
  assert_text(module, line);
  if (fw().assert_pause_ms) usleep(fw().assert_pause_ms * 1000u);
}

// ---- queues ----

void rkh_rq_init(Queue *q, size_t size, Machine *owner) {
  if (!q || size == 0) {
    rkh_assert("rkhrq", __LINE__);
    return;
  }
  q->ring.assign(size, nullptr);
  q->head = 0;
  q->count = 0;
  q->min_free = size;
  q->owner = owner;
}

namespace {

int put(Queue *q, const Event *e, bool lifo, int line_missing, int line_full) {
  if (!q || !e || q->ring.empty()) {
    rkh_assert("rkhrq", line_missing);
    return -1;
  }
  if (!lifo && q->owner && q->owner->coalesce) {
    size_t n = q->size();
    for (size_t k = 0; k < q->count; ++k)
      if (q->ring[(q->head + k) % n] == e) {
        ++q->owner->coalesced;
        return 0;
      }
  }
  if (q->full()) {
    // No pause here: a burst of posts must not stall the loop.
    assert_text("rkhrq", line_full);
    uint32_t lost = q->owner ? ++q->owner->dropped : 0;
    LOGERR("%s: event queue full (%zu entries), signal %u lost (%u lost so far)",
           q->owner ? q->owner->name : "?", q->size(), e->sig, lost);
    return -1;
  }
  size_t n = q->size();
  if (lifo) {
    q->head = (q->head + n - 1) % n;
    q->ring[q->head] = e;
  } else {
    q->ring[(q->head + q->count) % n] = e;
  }
  ++q->count;
  if (n - q->count < q->min_free) q->min_free = n - q->count;
  Machine *m = q->owner;
  if (m && m->registered) {
    mark_ready(*m);
    if (fw().mode == Dispatch::synchronous)
      run_ready();
    else if (fw().trigger_hook)
      fw().trigger_hook(*m);
  }
  return 0;
}

}  // namespace

int rkh_rq_put_fifo(Queue *q, const Event *e) { return put(q, e, false, 189, 191); }
int rkh_rq_put_lifo(Queue *q, const Event *e) { return put(q, e, true, 228, 230); }

const Event *rkh_rq_get(Queue *q) {
  if (!q || q->count == 0) return nullptr;
  const Event *e = q->ring[q->head];
  q->ring[q->head] = nullptr;
  q->head = (q->head + 1) % q->size();
  --q->count;
  return e;
}

// ---- active objects ----

int rkh_sma_register(Machine *m) {
  if (!m) {
    rkh_assert("rkhsma", __LINE__);
    return -1;
  }
  if (m->prio >= fw().limit) {
    LOGERR("%s: priority %u beyond the table of %u, not registered", m->name, m->prio,
           fw().limit);
    rkh_assert("rkhsma", __LINE__);
    return -1;
  }
  Machine *&slot = fw().table[m->prio];
  if (slot && slot != m) {
    LOGERR("%s: priority %u already taken by %s, not registered", m->name, m->prio, slot->name);
    rkh_assert("rkhsma", __LINE__);
    return -1;
  }
  slot = m;
  m->registered = true;
  if (m->queue.count) mark_ready(*m);
  return 0;
}

void rkh_sma_unregister(Machine *m) {
  if (!m || !m->registered) return;
  if (m->prio < max_priorities && fw().table[m->prio] == m) {
    fw().table[m->prio] = nullptr;
    clear_ready(*m);
  }
  m->registered = false;
  while (rkh_rq_get(&m->queue)) {
  }
}

int rkh_sma_activate(Machine *m, size_t queue_size) {
  if (!m || !m->initial) {
    rkh_assert("rkhsma", __LINE__);
    return -1;
  }
  if (m->registered) {
    LOGERR("%s: already active", m->name);
    return -1;
  }
  rkh_rq_init(&m->queue, queue_size, m);
  if (m->queue.ring.empty() || rkh_sma_register(m) != 0) return -1;
  rkh_sm_init(m);
  return 0;
}

int rkh_sma_post_fifo(Machine *m, const Event *e) {
  return rkh_rq_put_fifo(m ? &m->queue : nullptr, e);
}
int rkh_sma_post_lifo(Machine *m, const Event *e) {
  return rkh_rq_put_lifo(m ? &m->queue : nullptr, e);
}

const Event *rkh_sma_get(Machine *m) {
  if (!m) return nullptr;
  const Event *e = rkh_rq_get(&m->queue);
  if (m->queue.count == 0 && m->registered && m->prio < max_priorities &&
      fw().table[m->prio] == m)
    clear_ready(*m);
  return e;
}

// ---- the engine ----

void rkh_sm_init(Machine *m) {
  if (!m || !m->initial || m->initial->kind == Kind::choice) {
    rkh_assert("rkhsm", __LINE__);
    return;
  }
  Entering guard;
  if (m->init) m->init(*m);
  if (!enter_path(*m, nullptr, m->initial)) return;
  const uint32_t forced = m->forced;
  const State *leaf = enter_defaults(*m, m->initial);
  if (m->forced == forced) m->current = leaf;
}

Result rkh_sm_dispatch(Machine *m, const Event *e) {
  if (!m || !e || !m->current) {
    rkh_assert("rkhsm", __LINE__);
    return Result::discarded;
  }
  const State *leaf = m->current;
  const Row *row = nullptr;
  for (const State *s = leaf; s && !row; s = s->parent)
    for (const Row &r : s->rows)
      if (r.sig == e->sig) {
        row = &r;
        break;
      }
  if (!row) return Result::discarded;
  if (row->guard && !row->guard(*m, *e)) return Result::dropped;
  if (!row->target) {
    if (row->action) row->action(*m, *e);
    return Result::internal;
  }

  // Choices are resolved before anything runs; no true branch drops the event.
  const State *target = row->target;
  Action branch_actions[max_choices];
  int nactions = 0;
  for (int depth = 0; target->kind == Kind::choice; ++depth) {
    if (depth == max_choices) {
      rkh_assert("rkhsm", __LINE__);
      return Result::dropped;
    }
    const Branch *taken = nullptr;
    for (const Branch &b : target->branches)
      if (!b.guard || b.guard(*m, *e)) {
        taken = &b;
        break;
      }
    if (!taken) return Result::dropped;
    if (!taken->target) {
      LOGERR("%s: branch of choice %s has no target", m->name, target->name);
      rkh_assert("rkhsm", __LINE__);
      return Result::dropped;
    }
    if (taken->action) branch_actions[nactions++] = taken->action;
    target = taken->target;
  }

  const State *top = lca(leaf, target);
  for (const State *s = leaf; s != top; s = s->parent)
    if (s->exit) s->exit(*m);
  if (row->action) row->action(*m, *e);
  for (int i = 0; i < nactions; ++i) branch_actions[i](*m, *e);
  const uint32_t forced = m->forced;
  if (enter_path(*m, top, target)) {
    const State *entered = enter_defaults(*m, target);
    if (m->forced == forced) m->current = entered;
  }
  return Result::transition;
}

void rkh_sm_clear_history(Machine *m, const State *s) {
  if (!m || !s || s->kind == Kind::choice) {
    rkh_assert("rkhsm", __LINE__);
    return;
  }
  Entering guard;
  const uint32_t forced = ++m->forced;
  if (s->entry) s->entry(*m);
  if (m->forced != forced) return;  // its entry forced it elsewhere
  const State *leaf = enter_defaults(*m, s);
  if (m->forced == forced) m->current = leaf;
}
