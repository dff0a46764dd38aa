// main() of every test program. A process that ends through exit() before
// its tests ended (code under test calling exit, e.g. a reset) would leave
// with the status it was given, 0 counting as a pass with the rest of the
// test never run: here it fails instead.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

pid_t g_main_pid = 0;
std::atomic<bool> g_tests_ended{false};

void exit_before_the_end() {
  // Children forked by a test (and "fast" death tests) exit as they please.
  if (g_tests_ended || ::getpid() != g_main_pid) return;
  std::fputs("test program: exit() called before the tests ended\n", stderr);
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  g_main_pid = ::getpid();
  // A death test's own process (the "threadsafe" style runs this program
  // again for it) exits as its test asks.
  if (GTEST_FLAG_GET(internal_run_death_test).empty()) std::atexit(exit_before_the_end);
  const int rc = RUN_ALL_TESTS();
  g_tests_ended = true;
  return rc;
}
