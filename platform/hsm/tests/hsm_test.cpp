/*
 * Checks the state-machine engine by running a small test machine and comparing the text trace its
 * callbacks write, the current leaf and the return values. Engine tests activate a machine, force
 * it into a starting leaf, clear the trace and then dispatch one event directly; queue tests post
 * events and let run_ready deliver them. The ready table, dispatch mode and priority limit are
 * shared by the whole process, so fixtures set the mode and each machine frees its priority when
 * destroyed.
 */
#include "hsm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log.h"
#include "testfsm.h"

using namespace testfsm;

namespace {

// Assertions pause the thread for a second; the tests need no pause.
const bool no_pause = (hsm::set_assert_pause(0), true);

// Starts a machine and puts it into `from` by forced entry, trace cleared.
void start_in(Fsm &m, const hsm::State &from) {
  // Activation must come first: it allocates the queue and takes the priority, which forced entry
  // does not do. It also enters the default leaf, hence the trace is cleared at the end.
  ASSERT_EQ(rkh_sma_activate(&m, 8), 0);
  rkh_sm_clear_history(&m, &from);
  // Holds only when `from` is a leaf. Forcing busy, for example, would go on to its default child
  // and leave slow current.
  ASSERT_EQ(m.current, &from);
  m.trace.clear();
}

}  // namespace

TEST(Hsm, InitRunsInitialActionThenEntriesDownToTheDefaultLeaf) {
  Fsm m("t", 0);
  ASSERT_EQ(rkh_sma_activate(&m, 8), 0);
  EXPECT_EQ(m.trace, "init n:work n:ready");
  EXPECT_EQ(m.current, &ready);
}

// In a trace, "?" marks a guard, "x:" an exit and "n:" an entry. The engine's order is guards,
// exits from the leaf up, the row's action, branch actions, then entries from the outside in.
// RESET in slow targets a state enclosing it, so lca returns that state's parent: slow, busy and
// work are exited, then work and its default child ready are entered.
TEST(Hsm, DispatchRules) {
  struct Case {
    const char *what;
    const hsm::State *from;
    hsm::Signal sig;
    bool a, b, armed;
    const char *trace;
    const hsm::State *leaf;
    hsm::Result result;
  } cases[] = {
      {"composite target enters its default child", &idle, GO, 0, 0, 0,
       "x:idle a n:work n:ready", &ready, hsm::Result::transition},
      {"exits stop below the common ancestor", &ready, NEXT, 0, 0, 0,
       "x:ready a n:busy n:slow", &slow, hsm::Result::transition},
      {"sibling", &slow, NEXT, 0, 0, 0, "x:slow a n:fast", &fast, hsm::Result::transition},
      {"row of an ancestor exits from the leaf up", &fast, FAULT, 0, 0, 0,
       "x:fast x:busy x:work a n:fault", &fault, hsm::Result::transition},
      {"entering from outside runs the ancestors' entries", &fault, GO, 0, 0, 0,
       "x:fault a n:work n:busy n:slow", &slow, hsm::Result::transition},
      {"target enclosing the source is exited and re-entered", &slow, RESET, 0, 0, 0,
       "x:slow x:busy x:work a n:work n:ready", &ready, hsm::Result::transition},
      {"enclosing composite from a row of the leaf", &fast, RESET, 0, 0, 0,
       "x:fast x:busy a n:busy n:slow", &slow, hsm::Result::transition},
      {"false guard drops, no search further up", &slow, ARMED, 0, 0, 0, "?armed", &slow,
       hsm::Result::dropped},
      {"true guard", &slow, ARMED, 0, 0, 1, "?armed x:slow a n:fast", &fast,
       hsm::Result::transition},
      {"leaf without the signal: the ancestor decides", &ready, ARMED, 0, 0, 0,
       "x:ready x:work a n:fault", &fault, hsm::Result::transition},
      {"internal transition runs only its action", &ready, TICK, 0, 0, 0, "tick", &ready,
       hsm::Result::internal},
      {"signal known nowhere is discarded", &ready, UNKNOWN, 0, 0, 0, "", &ready,
       hsm::Result::discarded},
      {"choice: first branch, to the source itself", &fast, PICK, 1, 1, 0,
       "?a x:fast a b n:fast", &fast, hsm::Result::transition},
      {"choice: branches before any exit", &fast, PICK, 0, 1, 0,
       "?a ?b x:fast x:busy x:work a n:fault", &fault, hsm::Result::transition},
      {"choice: else last", &fast, PICK, 0, 0, 0, "?a ?b x:fast x:busy x:work a n:idle", &idle,
       hsm::Result::transition},
      {"choice target entered from outside", &idle, PICK, 1, 0, 0,
       "?a x:idle a b n:work n:busy n:fast", &fast, hsm::Result::transition},
      {"choice without a true branch drops", &fast, STRICT, 0, 0, 0, "?a", &fast,
       hsm::Result::dropped},
      {"choice with a true branch", &fast, STRICT, 1, 0, 0, "?a x:fast x:busy a n:ready", &ready,
       hsm::Result::transition},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case can reuse priority 0 because the previous one was unregistered
    // by its destructor at the end of the iteration.
    Fsm m("t", 0);
    start_in(m, *c.from);
    m.a = c.a;
    m.b = c.b;
    m.armed = c.armed;
    // Set after start_in, since the entries run during the start see another current state.
    m.expect = c.from;  // guards, actions, exits and entries see the source
    // A local event is enough here: the direct dispatch bypasses the queue, so no pointer to it
    // outlives the call.
    const hsm::Event e{c.sig};
    EXPECT_EQ(rkh_sm_dispatch(&m, &e), c.result);
    EXPECT_EQ(m.trace, c.trace);
    EXPECT_EQ(m.current, c.leaf);
    // Stays zero because the engine assigns `current` once, after the last entry has returned.
    EXPECT_EQ(m.wrong_current, 0);
  }
}

TEST(Hsm, ForcedEntryRunsOnlyTheStateAndItsDefaults) {
  Fsm m("t", 0);
  start_in(m, idle);
  m.expect = &idle;
  rkh_sm_clear_history(&m, &busy);  // no exit of idle, no entry of work
  EXPECT_EQ(m.trace, "n:busy n:slow");
  EXPECT_EQ(m.current, &slow);
  EXPECT_EQ(m.wrong_current, 0);

  m.trace.clear();
  // The first forced entry made slow current, so the expected source has to move along with it.
  m.expect = &slow;
  rkh_sm_clear_history(&m, &ready);  // no exits of slow and busy
  EXPECT_EQ(m.trace, "n:ready");
  EXPECT_EQ(m.current, &ready);

  rkh_sm_clear_history(&m, &pick);  // a choice cannot be current: refused
  EXPECT_EQ(m.current, &ready);
}

// A forced entry made by an entry action ends the transition (or the
// start) that ran it: the entries still due are skipped and the forced state
// stays current.
TEST(Hsm, ForcedEntryFromAnEntryActionWins) {
  // Each forced entry increments `forced`, and the interrupted enter_path notices that its saved
  // count no longer matches. With GO from idle, the start left the count at 1; the entry of work
  // forces fault and makes it 2, so ready is never entered and fault is not overwritten.
  struct Case {
    const char *what;
    const hsm::State *from;  // nullptr: the start of the machine
    hsm::Signal sig;
    const char *force_on;
    const hsm::State *force_to;
    const char *trace;
    const hsm::State *leaf;
  } cases[] = {
      {"entry of the target leaf", &slow, NEXT, "n:fast", &idle, "x:slow a n:fast n:idle", &idle},
      {"entry of a composite: its default child is not entered", &idle, GO, "n:work", &fault,
       "x:idle a n:work n:fault", &fault},
      {"entry of the target, entered from outside", &fault, GO, "n:busy", &ready, "x:fault a n:work n:busy n:ready", &ready},
      {"forced into the source leaf itself", &slow, NEXT, "n:fast", &slow, "x:slow a n:fast n:slow", &slow},
      {"entry during the start", nullptr, GO, "n:work", &idle, "init n:work n:idle", &idle},
      {"forced entry inside a forced entry", &idle, GO, "n:busy", &fast, "n:busy n:fast", &fast},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fsm m("t", 0);
    m.force_on = c.force_on;
    m.force_to = c.force_to;
    if (!c.from) {
      ASSERT_EQ(rkh_sma_activate(&m, 8), 0);
    } else if (std::string(c.what) == "forced entry inside a forced entry") {
      start_in(m, *c.from);
      m.force_on = c.force_on;
      // The outer call raises the count to 2 and the one made by busy's entry to 3. The outer call
      // sees the mismatch and returns without entering slow.
      rkh_sm_clear_history(&m, &busy);
    } else {
      // The start itself enters work, so a trigger on "n:work" left in place would fire before the
      // event under test.
      m.force_on = nullptr;
      start_in(m, *c.from);
      m.force_on = c.force_on;
      const hsm::Event e{c.sig};
      // A diverted transition still reports `transition`: exits and actions have already run, and
      // the result does not depend on how the entries ended.
      EXPECT_EQ(rkh_sm_dispatch(&m, &e), hsm::Result::transition);
    }
    EXPECT_EQ(m.trace, c.trace);
    EXPECT_EQ(m.current, c.leaf);
  }
}

TEST(Hsm, Queries) {
  Fsm m("t", 0);
  // The forced start never ran busy's entry. The queries still count busy as active because they
  // only follow parent links from the current leaf.
  start_in(m, slow);
  EXPECT_EQ(hsm::current(m), &slow);
  EXPECT_TRUE(hsm::in_state(m, slow));
  EXPECT_TRUE(hsm::in_state(m, busy));
  EXPECT_TRUE(hsm::in_state(m, work));
  EXPECT_FALSE(hsm::in_state(m, fast));
  EXPECT_FALSE(hsm::in_state(m, idle));
  EXPECT_TRUE(hsm::is_ancestor(m, busy));
  EXPECT_TRUE(hsm::is_ancestor(m, work));
  // The leaf itself is excluded here, whereas in_state includes it.
  EXPECT_FALSE(hsm::is_ancestor(m, slow));
  EXPECT_FALSE(hsm::is_ancestor(m, ready));
}

// ---- queues and the ready table (no scheduler hook: dispatch by run_ready) ----

class Queues : public ::testing::Test {
 protected:
  void SetUp() override {
    // With trigger mode and no hook, a post only sets the ready bit, so each test decides when
    // events run.
    hsm::set_dispatch(hsm::Dispatch::trigger);
    hsm::set_trigger_hook(nullptr);
  }
};

TEST_F(Queues, HighestPriorityFirstFifoAndLifo) {
  Fsm low("low", 5), high("high", 0);
  start_in(low, ready);
  start_in(high, ready);
  ASSERT_EQ(rkh_sma_post_fifo(&low, &event_TICK), 0);
  ASSERT_EQ(rkh_sma_post_fifo(&low, &event_NEXT), 0);
  ASSERT_EQ(rkh_sma_post_fifo(&high, &event_TICK), 0);
  // Stepping the head back from 0 wraps to (0 + 8 - 1) % 8 = 7, so NEXT is read before the TICK in
  // slot 0.
  ASSERT_EQ(rkh_sma_post_lifo(&high, &event_NEXT), 0);  // goes before the TICK
  // Nothing runs inside a post without a synchronous scheduler.
  EXPECT_EQ(low.trace, "");
  EXPECT_EQ(high.trace, "");

  low.expect = high.expect = nullptr;
  hsm::Machine *last = nullptr;
  // The lowest set bit is served first, so priority 0 is emptied before priority 5.
  EXPECT_EQ(hsm::run_ready(&last), 4);
  EXPECT_EQ(last, &low);
  EXPECT_EQ(high.trace, "x:ready a n:busy n:slow");  // NEXT first, then TICK discarded
  EXPECT_EQ(low.trace, "tick x:ready a n:busy n:slow");
  EXPECT_EQ(high.ticks, 0);
  EXPECT_EQ(hsm::run_ready(), 0);
}

TEST_F(Queues, PriorityOrderAcrossMachines) {
  std::string journal;
  // Priority 40 needs the ready word's 64-bit shift; bits 2, 7 and 40 give an order unlike both
  // declaration and posting.
  Fsm a("a", 7), b("b", 2), c("c", 40);
  for (Fsm *m : {&a, &b, &c}) {
    start_in(*m, ready);
    m->journal = &journal;
  }
  for (Fsm *m : {&c, &a, &b, &c, &a}) rkh_sma_post_fifo(m, &event_TICK);
  EXPECT_EQ(hsm::run_ready(), 5);
  // A machine's bit stays set until its queue is empty, so its two ticks run back to back.
  EXPECT_EQ(journal, "b:tick a:tick a:tick c:tick c:tick");
}

TEST_F(Queues, FullQueueLosesTheEventAndKeepsItsContent) {
  log_init(LOG_OUTPUT_STDERR, "hsm_test");
  Fsm m("t", 0);
  ASSERT_EQ(rkh_sma_activate(&m, 2), 0);  // in ready
  m.trace.clear();
  ASSERT_EQ(rkh_sma_post_fifo(&m, &event_TICK), 0);
  ASSERT_EQ(rkh_sma_post_fifo(&m, &event_NEXT), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rkh_sma_post_fifo(&m, &event_FAULT), -1);
  EXPECT_EQ(rkh_sma_post_lifo(&m, &event_FAULT), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // 191 and 230 are constants passed by the put functions, not __LINE__, so they do not shift when
  // hsm.cpp is edited.
  EXPECT_NE(err.find("RKHASSERT: [191] line from rkhrq file"), std::string::npos) << err;
  EXPECT_NE(err.find("RKHASSERT: [230] line from rkhrq file"), std::string::npos) << err;
  EXPECT_EQ(m.dropped, 2u);
  // The two accepted posts took the low-water mark from 2 to 1 to 0; refused posts return before
  // reaching it.
  EXPECT_EQ(m.queue.min_free, 0u);
  EXPECT_EQ(hsm::run_ready(), 2);
  EXPECT_EQ(m.trace, "tick x:ready a n:busy n:slow");  // FAULT never arrived
}

TEST_F(Queues, CoalescingMachineAbsorbsAnEventAlreadyWaiting) {
  Fsm m("t", 0), plain("plain", 1);
  m.coalesce = true;
  ASSERT_EQ(rkh_sma_activate(&m, 2), 0);  // in ready
  ASSERT_EQ(rkh_sma_activate(&plain, 2), 0);
  m.trace.clear();
  plain.trace.clear();
  // A burst of two alternating signals into a queue of two loses nothing.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(rkh_sma_post_fifo(&m, i % 2 ? &event_NEXT : &event_TICK), 0);
    ASSERT_EQ(rkh_sma_post_fifo(&m, i % 2 ? &event_TICK : &event_NEXT), 0);
  }
  EXPECT_EQ(m.dropped, 0u);
  // 200 posts less the two that were queued. The search for a waiting event comes before the full
  // check, otherwise these would count as dropped.
  EXPECT_EQ(m.coalesced, 198u);
  // A LIFO post and a machine without the flag queue as before.
  EXPECT_EQ(rkh_sma_post_lifo(&m, &event_TICK), -1);
  ASSERT_EQ(rkh_sma_post_fifo(&plain, &event_TICK), 0);
  ASSERT_EQ(rkh_sma_post_fifo(&plain, &event_TICK), 0);
  EXPECT_EQ(plain.coalesced, 0u);
  EXPECT_EQ(hsm::run_ready(), 4);
  EXPECT_EQ(m.trace, "tick x:ready a n:busy n:slow");  // in the order first posted
  EXPECT_EQ(plain.trace, "tick tick");
  // Once dispatched, the same event queues again.
  ASSERT_EQ(rkh_sma_post_fifo(&m, &event_NEXT), 0);
  // Only the waiting entries are searched, so an event already taken out does not absorb a new
  // post.
  EXPECT_EQ(m.coalesced, 198u);
}

TEST_F(Queues, BadArgumentsAreRefusedWithoutCrashing) {
  Fsm m("t", 0), inactive("inactive", 1);
  ASSERT_EQ(rkh_sma_activate(&m, 4), 0);
  EXPECT_EQ(rkh_sma_post_fifo(nullptr, &event_GO), -1);
  EXPECT_EQ(rkh_sma_post_fifo(&m, nullptr), -1);
  EXPECT_EQ(rkh_sma_post_lifo(nullptr, nullptr), -1);
  // A machine that was never activated has an empty ring, which put refuses just like a null
  // queue.
  EXPECT_EQ(rkh_sma_post_fifo(&inactive, &event_GO), -1);
  EXPECT_EQ(rkh_sm_dispatch(&inactive, &event_GO), hsm::Result::discarded);
  rkh_sm_clear_history(nullptr, &ready);
  rkh_sm_init(nullptr);

  log_init(LOG_OUTPUT_STDERR, "hsm_test");
  // Valid priorities run from 0 to limit - 1, so 64 is the first one beyond the full table and 8
  // the first beyond a table of eight.
  Fsm beyond("beyond", 64), twin("twin", 0), ninth("ninth", 8);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rkh_sma_activate(&beyond, 4), -1);  // beyond the table
  EXPECT_EQ(rkh_sma_activate(&twin, 4), -1);    // priority taken
  hsm::set_priorities(8);
  EXPECT_EQ(rkh_sma_activate(&ninth, 4), -1);  // beyond a table of eight
  // The limit is process-wide and would otherwise restrict the machines of later tests.
  hsm::set_priorities(hsm::max_priorities);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rkh_sma_activate(&m, 4), -1);  // already active
  // Activation stops at the failed registration, before rkh_sm_init, so no state was entered.
  EXPECT_EQ(twin.current, nullptr);
  EXPECT_EQ(ninth.current, nullptr);
  EXPECT_EQ(hsm::run_ready(), 0);
  // Each refused registration reports an assertion of the active-object module.
  size_t n = 0;
  for (size_t at = err.find("line from rkhsma file"); at != std::string::npos;
       at = err.find("line from rkhsma file", at + 1))
    ++n;
  EXPECT_EQ(n, 3u) << err;
}

TEST_F(Queues, DestroyedMachineLeavesTheReadyTable) {
  {
    Fsm gone("gone", 3);
    start_in(gone, ready);
    rkh_sma_post_fifo(&gone, &event_TICK);
  }
  // The destructor cleared both the table slot and the ready bit, so the pending TICK is not
  // delivered to a dead machine.
  EXPECT_EQ(hsm::run_ready(), 0);
  Fsm again("again", 3);  // the priority is free again
  EXPECT_EQ(rkh_sma_activate(&again, 4), 0);
}

// ---- synchronous variant ----

class Synchronous : public ::testing::Test {
 protected:
  void SetUp() override { hsm::set_dispatch(hsm::Dispatch::synchronous); }
  // Tests without a fixture rely on the mode in force, so trigger mode is put back.
  void TearDown() override { hsm::set_dispatch(hsm::Dispatch::trigger); }
};

TEST_F(Synchronous, PostDispatchesInsideThePostersCall) {
  Fsm m("t", 0);
  start_in(m, idle);
  rkh_sma_post_fifo(&m, &event_GO);
  EXPECT_EQ(m.current, &ready);
  EXPECT_EQ(m.trace, "x:idle a n:work n:ready");
}

TEST_F(Synchronous, PostFromInsideADispatchIsQueuedNotReentered) {
  Fsm m("t", 0);
  start_in(m, ready);
  // The action's own post calls run_ready, which returns 0 because the loop is already running. It
  // has set the ready bit again, though, so the outer loop picks NEXT up on its next pass.
  rkh_sma_post_fifo(&m, &event_ECHO);
  // The NEXT posted by the action runs after the internal transition ended,
  // and before the outer post returns.
  EXPECT_EQ(m.trace, "echo< echo> x:ready a n:busy n:slow");
  EXPECT_EQ(m.current, &slow);
}

TEST_F(Synchronous, PostDuringTheInitialEntriesWaitsForThem) {
  Fsm m("t", 0);
  // Registration precedes the initial action, so this post is accepted. The Entering guard holds
  // dispatch back until ready is current; dispatched earlier, NEXT would find no current state and
  // be discarded.
  m.post_on_init = &event_NEXT;
  ASSERT_EQ(rkh_sma_activate(&m, 4), 0);
  EXPECT_EQ(m.trace, "init n:work n:ready x:ready a n:busy n:slow");
  EXPECT_EQ(m.current, &slow);
}

TEST_F(Synchronous, AssertionTextEndsWithALineFeed) {
  log_init(LOG_OUTPUT_STDERR, "hsm_test");
  testing::internal::CaptureStderr();
  rkh_sma_post_fifo(nullptr, &event_GO);
  std::string err = testing::internal::GetCapturedStderr();
  // The line feed belongs to the message only in synchronous mode, which the fixture selects; 189
  // is the code for a missing queue or event.
  EXPECT_NE(err.find("RKHASSERT: [189] line from rkhrq file\n"), std::string::npos) << err;
}
