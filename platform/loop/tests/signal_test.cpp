#include <signal.h>

#include "loop_fixture.h"

namespace {
volatile sig_atomic_t own_handler_ran = 0;
void own_handler(int) { own_handler_ran = 1; }
}  // namespace

TEST(LoopSignals, TerminatingSignalsEndRunWhenHandlerIsDefault) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    signal(sig, SIG_DFL);  // a background job starts with SIGINT ignored
    ASSERT_EQ(loop::init(), 0);
    bool hung = false;
    loop::Timeout guard([&](loop::Timeout &) {
      hung = true;
      loop::end();
    });
    loop::Timeout raise_it([sig](loop::Timeout &) { raise(sig); });
    raise_it.set(0);
    guard.set(30000);
    EXPECT_EQ(loop::run(), 0);
    EXPECT_FALSE(hung);
    EXPECT_TRUE(loop::cancelled());
    loop::done();
    // The loop gives the default disposition back.
    struct sigaction sa{};
    sigaction(sig, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
  }
}

namespace {
volatile sig_atomic_t hook_ran = 0;
void note_hook() { hook_ran = 1; }
}  // namespace

// A TERM that arrives while a callback still runs (a blocking exchange) is
// known at once inside it, its hook has run in the handler, and the loop
// ends once the callback returns; a new loop starts without it.
TEST(LoopSignals, TerminatingSignalIsKnownInsideARunningCallback) {
  signal(SIGTERM, SIG_DFL);
  ASSERT_EQ(loop::init(), 0);
  loop::on_stop_signal(note_hook);
  hook_ran = 0;
  bool known_before = true, known_after = false, hook_in_callback = false;
  int later_callbacks = 0;
  loop::Timeout blocking([&](loop::Timeout &) {
    known_before = loop::stop_signalled();
    raise(SIGTERM);
    // Still inside the callback: the loop has not run since.
    known_after = loop::stop_signalled();
    hook_in_callback = hook_ran != 0;
  });
  loop::Timeout later([&](loop::Timeout &) { ++later_callbacks; });
  loop::Timeout guard([](loop::Timeout &) { loop::end(); });
  blocking.set(0);
  later.set(200);
  guard.set(30000);
  EXPECT_EQ(loop::run(), 0);
  EXPECT_FALSE(known_before);
  EXPECT_TRUE(known_after);
  EXPECT_TRUE(hook_in_callback);
  EXPECT_TRUE(loop::cancelled());
  EXPECT_EQ(later_callbacks, 0) << "the loop ran on after the TERM";
  EXPECT_TRUE(guard.pending()) << "ended by the guard, not by the TERM";
  loop::on_stop_signal(nullptr);
  loop::done();
  ASSERT_EQ(loop::init(), 0);
  EXPECT_FALSE(loop::stop_signalled());
  loop::done();
}

TEST(LoopSignals, OwnHandlerIsLeftAlone) {
  struct sigaction sa{};
  sa.sa_handler = own_handler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGTERM, &sa, nullptr), 0);
  ASSERT_EQ(loop::init(), 0);
  bool ended_by_us = false;
  loop::Timeout watch([&](loop::Timeout &self) {
    if (own_handler_ran) {
      ended_by_us = true;
      loop::end();
    } else {
      self.set(1);
    }
  });
  loop::Timeout raise_it([](loop::Timeout &) { raise(SIGTERM); });
  raise_it.set(0);
  watch.set(0);
  EXPECT_EQ(loop::run(), 0);
  EXPECT_TRUE(ended_by_us);
  loop::done();
  struct sigaction now{};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, own_handler);
  signal(SIGTERM, SIG_DFL);
  // SIGPIPE is ignored once the loop exists.
  struct sigaction pipe_sa{};
  sigaction(SIGPIPE, nullptr, &pipe_sa);
  EXPECT_EQ(pipe_sa.sa_handler, SIG_IGN);
}
