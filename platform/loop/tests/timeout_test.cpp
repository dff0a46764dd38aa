#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "loop_fixture.h"

using loop::Timeout;

TEST_F(LoopTest, TimeoutsFireByDeadlineThenArmingOrder) {
  const std::vector<std::pair<char, int>> plan = {{'a', 30}, {'b', 0}, {'c', 10}, {'d', 0},
                                                  {'e', 10}, {'f', 30}, {'g', 0}};
  std::string fired;
  std::vector<std::unique_ptr<Timeout>> ts;
  for (auto [name, ms] : plan) {
    ts.push_back(std::make_unique<Timeout>([&fired, name = name](Timeout &) {
      fired += name;
      if (fired.size() == 7) loop::end();
    }));
    ASSERT_EQ(ts.back()->set(ms), 0);
  }
  std::vector<Timeout *> expect;
  for (auto &t : ts) expect.push_back(t.get());
  std::stable_sort(expect.begin(), expect.end(),
                   [](Timeout *x, Timeout *y) { return x->deadline_ < y->deadline_; });
  std::string want;
  for (Timeout *t : expect) want += plan[static_cast<size_t>(std::find_if(ts.begin(), ts.end(), [t](auto &u) { return u.get() == t; }) - ts.begin())].first;
  run_loop();
  EXPECT_EQ(fired, want);
  // Equal delays always keep the order they were armed in.
  EXPECT_LT(fired.find('b'), fired.find('d'));
  EXPECT_LT(fired.find('d'), fired.find('g'));
  EXPECT_LT(fired.find('c'), fired.find('e'));
  EXPECT_LT(fired.find('a'), fired.find('f'));
}

TEST_F(LoopTest, TimeoutRearmedFromItsCallback) {
  int count = 0;
  Timeout t([&](Timeout &self) {
    if (++count < 5)
      EXPECT_EQ(self.set(count % 2), 0);
    else
      loop::end();
  });
  t.set(1);
  run_loop();
  EXPECT_EQ(count, 5);
  EXPECT_FALSE(t.pending());
}

TEST_F(LoopTest, SelfRearmingZeroTimeoutDoesNotStarveFds) {
  Timeout spin([](Timeout &self) { self.set(0); });
  spin.set(0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  bool seen = false;
  loop::Fd f;
  f.fd = p[0];
  f.cb = [&](loop::Fd &, unsigned) {
    seen = true;
    loop::end();
  };
  ASSERT_EQ(f.add(loop::READ), 0);
  run_loop();
  EXPECT_TRUE(seen);
  f.remove();
  close(p[0]);
  close(p[1]);
}

TEST_F(LoopTest, CancelPendingRemainingAndRestart) {
  bool fired_cancelled = false, fired_destroyed = false;
  Timeout t([&](Timeout &) { fired_cancelled = true; });
  EXPECT_FALSE(t.pending());
  EXPECT_EQ(t.remaining(), -1);
  EXPECT_EQ(t.cancel(), -1);

  ASSERT_EQ(t.set(100000), 0);
  EXPECT_TRUE(t.pending());
  EXPECT_GT(t.remaining(), 0);
  EXPECT_LE(t.remaining(), 100000);
  ASSERT_EQ(t.set(50000), 0);  // restarts with the new delay
  EXPECT_LE(t.remaining(), 50000);
  EXPECT_EQ(t.cancel(), 0);
  EXPECT_FALSE(t.pending());
  EXPECT_EQ(t.remaining(), -1);
  EXPECT_EQ(t.cancel(), -1);

  // Range: up to 2^31-1 ms; a negative delay is due at once.
  EXPECT_EQ(t.set(INT_MAX), 0);
  EXPECT_GT(t.remaining(), INT_MAX - 60000);
  EXPECT_EQ(t.set(int64_t{INT_MAX} + 1), -1);
  EXPECT_TRUE(t.pending());
  t.set(0);
  t.cancel();
  {
    Timeout gone([&](Timeout &) { fired_destroyed = true; });
    gone.set(0);
  }
  // A long timeout re-armed to 0 restarts and ends the loop.
  Timeout end_it([](Timeout &) { loop::end(); });
  end_it.set(100000);
  end_it.set(0);
  run_loop();
  EXPECT_FALSE(fired_cancelled);
  EXPECT_FALSE(fired_destroyed);
}

TEST(Loop, InitRunDoneSeveralTimesAndForeignHandles) {
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(loop::init(), 0);
    ASSERT_EQ(loop::init(), 0);  // idempotent
    ASSERT_NE(loop::uv(), nullptr);
    // A library's own handle on the same uv loop.
    static int foreign_fired;
    foreign_fired = 0;
    auto *h = new uv_timer_t;
    uv_timer_init(loop::uv(), h);
    uv_timer_start(h, [](uv_timer_t *) { foreign_fired++; }, 0, 0);
    int fired = 0;
    Timeout t([&](Timeout &) {
      fired++;
      loop::end();
    });
    t.set(1);
    EXPECT_EQ(loop::run(), 0);
    EXPECT_TRUE(loop::cancelled());
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(foreign_fired, 1);
    uv_close(reinterpret_cast<uv_handle_t *>(h),
             [](uv_handle_t *x) { delete reinterpret_cast<uv_timer_t *>(x); });
    loop::done();
    EXPECT_EQ(loop::uv(), nullptr);
  }
}

// STATION_TIME_SCALE shortens set() but not set_real(); remaining() answers
// in the units the timeout was armed with. Run in a fresh process, since the
// factor is read once.
TEST(TimeScale, ShortensSetButNotSetReal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("STATION_TIME_SCALE", "100", 1);
  EXPECT_EXIT(
      {
        if (loop::time_scale() != 100) _exit(2);
        loop::init();
        std::string order;
        Timeout scaled([&](Timeout &) { order += 's'; });
        Timeout real([&](Timeout &) {
          order += 'r';
          loop::end();
        });
        Timeout guard([&](Timeout &) { loop::end(); });
        scaled.set(20000);   // 200 ms real
        real.set_real(2000);  // 2 s real
        guard.set_real(10000);
        int64_t left = scaled.remaining();
        if (left < 15000 || left > 20000) _exit(3);
        loop::run();
        _exit(order == "sr" ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("STATION_TIME_SCALE");
}

TEST(TimeScale, InvalidValuesMeanOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char *v : {"0", "-3", "abc", "10x", "2000000", ""}) {
    setenv("STATION_TIME_SCALE", v, 1);
    EXPECT_EXIT(_exit(loop::time_scale() == 1 ? 0 : 1), ::testing::ExitedWithCode(0), "") << v;
  }
  unsetenv("STATION_TIME_SCALE");
}
