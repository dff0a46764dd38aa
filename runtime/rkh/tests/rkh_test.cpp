#include "rkh.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

enum : hsm::Signal { A, B, PROBE, SECOND };
HSM_EVENT(A)
HSM_EVENT(B)
HSM_EVENT(PROBE)
HSM_EVENT(SECOND)

// Assertions pause the thread for a second; the tests need no pause.
const bool no_pause = (hsm::set_assert_pause(0), true);

std::string journal;  // "<machine>:<signal>" per dispatched event
int dispatched = 0;
int end_after = 0;  // ends the loop after this many dispatched events
loop::Timeout probe;  // armed by PROBE, must not fire before SECOND

void record(hsm::Machine &m, const hsm::Event &e) {
  if (!journal.empty()) journal += ' ';
  journal += std::string(m.name) + ':' + std::to_string(e.sig);
  if (++dispatched == end_after) loop::end();
}
void arm_probe(hsm::Machine &m, const hsm::Event &e) {
  probe.cb = [](loop::Timeout &) { journal += " probe"; };
  probe.set(0);
  record(m, e);
}

constexpr hsm::Row only_rows[] = {
    {A, hsm::always, record, hsm::internal},
    {B, hsm::always, record, hsm::internal},
    {PROBE, hsm::always, arm_probe, hsm::internal},
    {SECOND, hsm::always, record, hsm::internal},
};
constinit const hsm::State only = {.name = "only", .rows = only_rows};

struct M : ConnectorMachine {
  M(const char *name, uint8_t prio) : ConnectorMachine(name, prio, only) {}
  M() : M("cp", 0) {}
};

class Port : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(loop::init(), 0);
    journal.clear();
    dispatched = 0;
    end_after = 0;
  }
  void TearDown() override {
    probe.cancel();
    loop::done();
  }
  // Runs the loop until a callback ends it; fails after 5 s.
  static void run() {
    loop::Timeout guard([](loop::Timeout &) {
      ADD_FAILURE() << "loop did not end";
      loop::end();
    });
    guard.set(5000);
    loop::run();
  }
};

TEST_F(Port, TriggerDispatchesAfterThePostInOneCallbackThenArmsTheTenMsPass) {
  M m("d", 0);
  ASSERT_EQ(rkh_thread_start(m), 0);
  const loop::Timeout *trigger = rkh_trigger(0);
  EXPECT_FALSE(trigger->pending());  // the start dispatched nothing
  rkh_sma_post_fifo(&m, &event_PROBE);
  rkh_sma_post_fifo(&m, &event_SECOND);
  EXPECT_EQ(journal, "");  // never inside the posting call
  EXPECT_TRUE(trigger->pending());
  EXPECT_LE(trigger->remaining(), 1);
  uint64_t first_deadline = trigger->deadline_;
  end_after = 2;
  run();
  // Both in one trigger callback: the probe armed by the first, due at once,
  // only fires after the second.
  EXPECT_EQ(journal, "d:2 d:3");
  EXPECT_TRUE(trigger->pending());  // the 10 ms pass, armed when it fired
  EXPECT_GE(trigger->deadline_, first_deadline + 10);
  EXPECT_LE(trigger->remaining(), 10);
}

TEST_F(Port, TriggerServesTheHighestPriorityFirst) {
  M daemon("d", 0), cp("c", 1);
  ASSERT_EQ(rkh_thread_start(daemon), 0);
  ASSERT_EQ(rkh_sma_activate(&cp, 64), 0);
  rkh_sma_post_fifo(&cp, &event_A);  // its trigger is armed first
  rkh_sma_post_fifo(&daemon, &event_B);
  rkh_sma_post_fifo(&cp, &event_B);
  end_after = 3;
  run();
  EXPECT_EQ(journal, "d:1 c:0 c:1");
}

TEST_F(Port, SynchronousDispatchesInsideThePostAndArmsNothing) {
  M m("p", 0);
  ASSERT_EQ(rkh_hk_start(m, 32), 0);
  rkh_sma_post_fifo(&m, &event_A);
  rkh_sma_post_lifo(&m, &event_B);
  EXPECT_EQ(journal, "p:0 p:1");
  EXPECT_FALSE(rkh_trigger(0)->pending());
}

TEST_F(Port, ConnectorMachinesStartFromThePackedArgument) {
  std::array<M, 3> table;
  uint32_t packed = (2u << 24) | (1u << 16) | 2u;
  ASSERT_EQ(rkh_cp_hk_start(std::span<M>(table), packed), 0);
  EXPECT_EQ(table[2].cp_index, 2);
  EXPECT_EQ(table[2].lconn_index, 1);
  EXPECT_EQ(table[2].slot, 2);
  EXPECT_EQ(table[2].connector, 2);
  EXPECT_EQ(table[2].prio, 3);
  EXPECT_EQ(table[2].current, &only);
  EXPECT_EQ(rkh_cp_hk_start(std::span<M>(table), packed), -1);  // already running
  EXPECT_EQ(rkh_cp_hk_start(std::span<M>(table), 3u), -1);      // beyond the table
  EXPECT_EQ(rkh_cp_hk_start(std::span<M>(table), 0xffffu), -1);
  EXPECT_FALSE(table[0].registered);
}

// ---- timers ----

TEST_F(Port, OneShotFiresOnceLeavesTheListAndCanStartAgain) {
  M m("t", 0);
  ASSERT_EQ(rkh_thread_start(m), 0);
  rkh_uloop_timer t;
  rkh_tmr_init(&t, &event_A);
  rkh_tmr_start(&t, &m, 5);
  EXPECT_TRUE(rkh_tmr_listed(&t));
  end_after = 1;
  run();
  EXPECT_EQ(journal, "t:0");
  EXPECT_FALSE(rkh_tmr_listed(&t));
  EXPECT_FALSE(t.tmo.pending());

  rkh_tmr_start(&t, &m, 5);
  end_after = 2;
  run();
  EXPECT_EQ(journal, "t:0 t:0");
}

TEST_F(Port, StoppedTimerStaysListedAndPostsNothing) {
  M m("t", 0);
  ASSERT_EQ(rkh_thread_start(m), 0);
  rkh_uloop_timer stopped, restarted, end;
  rkh_tmr_init(&stopped, &event_A);
  rkh_tmr_init(&restarted, &event_B);
  rkh_tmr_init(&end, &event_SECOND);
  rkh_tmr_start(&stopped, &m, 1);
  rkh_tmr_stop(&stopped);
  rkh_tmr_start(&restarted, &m, 60000);
  rkh_tmr_start(&restarted, &m, 1);  // a restart replaces the time
  rkh_tmr_start(&end, &m, 30);
  end_after = 2;
  run();
  EXPECT_EQ(journal, "t:1 t:3");
  EXPECT_TRUE(rkh_tmr_listed(&stopped));
  EXPECT_EQ(stopped.active, 1);
}

TEST_F(Port, PeriodicTimerRepeatsUntilStopped) {
  M m("t", 0);
  ASSERT_EQ(rkh_thread_start(m), 0);
  rkh_uloop_timer t;
  rkh_tmr_init(&t, &event_A);
  t.period = 2;
  rkh_tmr_start(&t, &m, 2);
  // Posts made while the 10 ms pass is pending wait for it, so one pass may
  // serve several expiries.
  end_after = 3;
  run();
  EXPECT_GE(dispatched, 3);
  EXPECT_EQ(journal.find("t:0 t:0 t:0"), 0u);
  EXPECT_EQ(journal.find_first_not_of("t:0 "), std::string::npos);
  EXPECT_TRUE(t.tmo.pending());
  EXPECT_TRUE(rkh_tmr_listed(&t));
  rkh_tmr_stop(&t);
  EXPECT_FALSE(t.tmo.pending());
}

TEST_F(Port, TimerMisuseIsRefusedAndTheListStaysSound) {
  M m("t", 0);
  ASSERT_EQ(rkh_thread_start(m), 0);
  rkh_tmr_init(nullptr, &event_A);
  rkh_tmr_start(nullptr, &m, 5);
  rkh_tmr_stop(nullptr);
  rkh_uloop_timer t;
  rkh_tmr_start(&t, &m, 5);  // never initialised
  EXPECT_FALSE(rkh_tmr_listed(&t));
  rkh_tmr_init(&t, &event_A);
  rkh_tmr_start(&t, nullptr, 5);
  rkh_tmr_start(&t, &m, 0);
  EXPECT_FALSE(rkh_tmr_listed(&t));

  // Re-initialising a running timer stops and unlinks it.
  rkh_tmr_start(&t, &m, 5);
  rkh_tmr_init(&t, &event_B);
  EXPECT_FALSE(rkh_tmr_listed(&t));
  EXPECT_FALSE(t.tmo.pending());
  {
    rkh_uloop_timer gone;
    rkh_tmr_init(&gone, &event_A);
    rkh_tmr_start(&gone, &m, 1);
    rkh_tmr_start(&t, &m, 20);
  }  // a destroyed timer leaves the list
  end_after = 1;
  run();
  EXPECT_EQ(journal, "t:1");
}

}  // namespace
