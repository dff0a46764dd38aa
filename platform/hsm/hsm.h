// Hierarchical state machines: static events, declarative state tables,
// run-to-completion dispatch, active objects with prioritised event queues.
//
// The engine needs no event loop. When queued events are dispatched is the
// scheduler's business: with Dispatch::synchronous a post runs the dispatch
// loop inside the poster's call; with Dispatch::trigger a post only calls the
// trigger hook that the event-loop port installs (runtime/rkh).
//
// Declaring a machine (one file per state):
//   enum : hsm::Signal { GO, STOP };           HSM_EVENT(GO) HSM_EVENT(STOP)
//   extern const hsm::State idle, running;     // in the machine's header
//   static constexpr hsm::Row idle_rows[] = {
//       {GO, can_go, log_go, &running},         // guard, action, target
//       {STOP, hsm::always, count, hsm::internal},
//   };
//   constinit const hsm::State idle = {.name = "idle", .entry = entry_idle,
//                                      .exit = exit_idle, .rows = idle_rows};
//   // composite: .kind = hsm::Kind::composite, .initial = &default_child
//   // choice:    .kind = hsm::Kind::choice, .branches = {{guard, action, &target},
//   //                                                    ..., {hsm::otherwise, ...}}
//   struct Daemon : hsm::Machine { using hsm::Machine::Machine; int field; };
//   Daemon daemonfsm("daemonfsm", /*prio*/ 0, idle, daemonfsm_init);
// Only the first row with the event's signal, in the innermost state that has
// one, is considered: alternatives guarded on the same signal go in a choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hsm {

using Signal = uint8_t;

// A static event without payload; its first byte is the signal. Events are
// never copied into queues, so one object may sit in several queues at once.
struct Event {
  Signal sig;
  uint8_t nref = 0;
  uint8_t pool = 0;
};

// Defines the one event object of a signal: event_<SIGNAL>.
#define HSM_EVENT(SIGNAL) inline constexpr ::hsm::Event event_##SIGNAL{SIGNAL};

struct Machine;
struct State;

// Guards and actions receive the machine (cast it to the daemon's derived
// record) and the event being dispatched.
using Guard = bool (*)(Machine &, const Event &);
using Action = void (*)(Machine &, const Event &);
// Entry and exit actions, and the initial action of a machine.
using Hook = void (*)(Machine &);

// Readable names for the empty cells of a table.
inline constexpr Guard always = nullptr;
inline constexpr Guard otherwise = nullptr;  // the "else" branch of a choice
inline constexpr Action no_action = nullptr;
inline constexpr const State *internal = nullptr;

// One transition: on `sig`, if `guard` holds (or is empty), run `action` and
// go to `target`; an empty target makes it an internal transition.
struct Row {
  Signal sig;
  Guard guard;
  Action action;
  const State *target;
};

// One branch of a choice pseudostate; branches are tried in order and an
// empty guard ("otherwise") always holds, so it goes last.
struct Branch {
  Guard guard;
  Action action;
  const State *target;
};

enum class Kind : uint8_t { basic, composite, choice };

struct State {
  const char *name = "";
  Kind kind = Kind::basic;
  const State *parent = nullptr;   // nullptr: the machine's top level
  const State *initial = nullptr;  // composite: the default child
  Hook entry = nullptr;
  Hook exit = nullptr;
  std::span<const Row> rows = {};
  std::span<const Branch> branches = {};  // choice only
};

// Ring of event pointers owned by one machine.
struct Queue {
  std::vector<const Event *> ring;
  size_t head = 0;   // read position
  size_t count = 0;
  size_t min_free = 0;  // lowest number of free entries seen
  Machine *owner = nullptr;

  size_t size() const { return ring.size(); }
  bool full() const { return count == ring.size(); }
};

inline constexpr unsigned max_priorities = 64;
// Number of priorities a daemon uses (1 to max_priorities; 64 by default, 8
// in the daemons with a small ready table). Registering beyond it is refused.
void set_priorities(unsigned n);
unsigned priorities();
// How long the assertion hook pauses the thread (1000 ms by default; tests
// shorten it).
void set_assert_pause(unsigned ms);

// An active object. Daemons derive their machine record from it and cast the
// Machine & of guards and actions back to it.
struct Machine {
  // Constant part, set before activation.
  const char *name = "";
  uint8_t prio = 0;  // 0 is served first
  const State *initial = nullptr;
  Hook init = nullptr;  // initial action, run before entering `initial`

  // Run-time part, owned by the framework.
  const State *current = nullptr;  // current leaf state
  Queue queue;
  bool registered = false;
  uint32_t dropped = 0;  // events lost to a full queue
  // Set before activation by machines whose events only ask it to look
  // again at state kept elsewhere: a FIFO post of an event that is already
  // waiting in the queue is then absorbed (counted in `coalesced`), so that
  // a burst of posts between two dispatches cannot fill the queue.
  bool coalesce = false;
  uint32_t coalesced = 0;
  uint32_t forced = 0;   // forced entries so far (rkh_sm_clear_history)

  Machine() = default;
  Machine(const char *n, uint8_t p, const State &init_state, Hook init_action = nullptr)
      : name(n), prio(p), initial(&init_state), init(init_action) {}
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;
  ~Machine();
};

// How posted events are dispatched.
enum class Dispatch : uint8_t {
  trigger,      // the post calls the trigger hook; the port dispatches later
  synchronous,  // the post runs the dispatch loop in the poster's call
};
void set_dispatch(Dispatch d);
Dispatch dispatch_mode();
// Called after a post marked a machine ready (trigger mode only).
void set_trigger_hook(void (*hook)(Machine &));

// Result of dispatching one event.
enum class Result : uint8_t {
  transition,  // a state transition was taken
  internal,    // an internal transition ran its action
  dropped,     // a false guard, or a choice with no true branch
  discarded,   // no state of the current configuration has a row for it
};

// Dispatches one ready event after another, highest priority first, until no
// machine is ready. Returns the number of events dispatched and sets *last to
// the machine served last. A call made while the loop runs returns 0 at once:
// the running loop serves what was posted.
int run_ready(Machine **last = nullptr);
// True while run_ready is dispatching.
bool dispatching();

// Queries on the current configuration.
const State *current(const Machine &m);
// True when the current leaf is `s` or lies inside `s`.
bool in_state(const Machine &m, const State &s);
// True when `s` strictly encloses the current leaf.
bool is_ancestor(const Machine &m, const State &s);

}  // namespace hsm

// ---- the framework's operations, under their customary names ----

// Does nothing (kept for the start glue).
void rkh_fwk_init();
// Releases an event; static events need nothing.
void rkh_fwk_gc(const hsm::Event *e);
// Assertion hook: logs "RKHASSERT: [<line>] line from <module> file", pauses
// 1 s and returns; the caller abandons the operation. A full queue logs the
// same text without the pause.
void rkh_assert(const char *module, int line);

// Prepares a queue of `size` entries (allocated once) owned by `owner`.
void rkh_rq_init(hsm::Queue *q, size_t size, hsm::Machine *owner);
// Puts an event at the tail / head. A full queue loses the event (logged,
// counted in the owner's `dropped`). At the tail, an owner with `coalesce`
// set absorbs an event that is already waiting. Returns 0 or -1.
int rkh_rq_put_fifo(hsm::Queue *q, const hsm::Event *e);
int rkh_rq_put_lifo(hsm::Queue *q, const hsm::Event *e);
// Takes the event at the head, or nullptr when empty.
const hsm::Event *rkh_rq_get(hsm::Queue *q);

// Enters a machine in the ready table at its priority. Returns 0, or -1 after
// an assertion when the priority is beyond the table or already taken.
int rkh_sma_register(hsm::Machine *m);
// Leaves the ready table; queued events are forgotten.
void rkh_sma_unregister(hsm::Machine *m);
// rkh_rq_init + rkh_sma_register + rkh_sm_init. Returns 0 or -1.
int rkh_sma_activate(hsm::Machine *m, size_t queue_size);
// Post an event to the machine's queue (tail / head). Returns 0 or -1.
int rkh_sma_post_fifo(hsm::Machine *m, const hsm::Event *e);
int rkh_sma_post_lifo(hsm::Machine *m, const hsm::Event *e);
// Takes the next event; clears the ready bit when the queue becomes empty.
const hsm::Event *rkh_sma_get(hsm::Machine *m);

// Runs the initial action, then the entries from the top down to the initial
// state and its default children down to a leaf.
void rkh_sm_init(hsm::Machine *m);
// Runs one event to completion.
hsm::Result rkh_sm_dispatch(hsm::Machine *m, const hsm::Event *e);
// Forced entry: runs the entry of `s` and of its default descendants only (no
// exits, no ancestor entries, no guards) and makes the leaf current. Made
// from an entry action of a transition (or of the start), it ends that
// transition: the entries still due are skipped and the forced leaf stays
// current.
void rkh_sm_clear_history(hsm::Machine *m, const hsm::State *s);
