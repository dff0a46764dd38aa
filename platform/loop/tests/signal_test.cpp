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
