// The simulator as a process: a second one on a live socket does not take
// it over; a socket left behind by a dead one is replaced.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "loop.h"
#include "testing.h"

namespace {

const std::string kProgram = STATION_BUILD_DIR "/platform/watchdogd/watchdogd";

TEST(WatchdogdProcess, SecondOneRefusesALiveSocket) {
  testkit::TempRoot root("watchdogd_process");
  std::string sock = root.path("wd.sock");
  testkit::Process first, second, third;
  ASSERT_TRUE(first.start({kProgram, "-s", sock}, {"", root.path("first.err"), false, false}));
  ASSERT_TRUE(testkit::wait_until([&] { return loop::unix_socket_answers(sock); }));
  ASSERT_TRUE(second.start({kProgram, "-s", sock}, {"", root.path("second.err"), false, false}));
  int st = second.wait();
  EXPECT_EQ(testkit::exit_code(st), 1);
  EXPECT_NE(testkit::slurp(root.path("second.err")).find("another watchdogd answers on " + sock + " already"),
            std::string::npos)
      << testkit::slurp(root.path("second.err"));
  EXPECT_TRUE(loop::unix_socket_answers(sock));
  // killed without cleaning up: the next one starts on the stale socket
  first.kill(SIGKILL);
  first.wait();
  ASSERT_TRUE(third.start({kProgram, "-s", sock}, {"", root.path("third.err"), false, false}));
  EXPECT_TRUE(testkit::wait_until([&] { return loop::unix_socket_answers(sock); }));
  EXPECT_TRUE(third.running());
  EXPECT_EQ(testkit::exit_code(third.stop()), 0);
}

}  // namespace
