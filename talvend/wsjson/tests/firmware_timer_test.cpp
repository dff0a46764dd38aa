// The firmware-update timer of a retrieve date beyond one timeout (2^31-1
// ms), run a million times faster: it waits in steps and then checks the
// connectors once.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "chargingpoint.h"
#include "loop.h"
#include "services.h"
#include "testing.h"

namespace {

std::vector<int> checked;

TEST(FirmwareTimer, LongWaitsAreMadeOfSteps) {
  ASSERT_EQ(loop::time_scale(), 1000000u);
  ASSERT_EQ(loop::init(), 0);
  ws_set_firmware_check_hook([](int cp) { checked.push_back(cp); });
  // 40 days: a step of 2^31-1 ms (2.1 s here), then the rest (1.3 s).
  const int64_t forty_days = 40LL * 86400 * 1000;
  const auto armed = std::chrono::steady_clock::now();
  firmware_update_timer_arm(1, forty_days);
  EXPECT_LE(cp_firmware_update_timer(1).remaining(), int64_t{2148000000});
  EXPECT_GT(cp_firmware_update_timer(1).remaining(), 0);
  ASSERT_TRUE(testkit::pump_until([] { return !checked.empty(); }));
  // Not at the end of the first step but of both (3.46 s here): a busy
  // machine can only make it later.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - armed).count(),
            3400);
  testkit::pump_until([] { return false; }, 50);
  EXPECT_EQ(checked, std::vector<int>{1});
  EXPECT_FALSE(cp_firmware_update_timer(1).pending());
  // Armed again before it ran: only the later date counts.
  checked.clear();
  firmware_update_timer_arm(0, forty_days);
  firmware_update_timer_arm(0, 1000);
  ASSERT_TRUE(testkit::pump_until([] { return !checked.empty(); }));
  testkit::pump_until([] { return false; }, 50);
  EXPECT_EQ(checked, std::vector<int>{0});
  loop::done();
}

}  // namespace
