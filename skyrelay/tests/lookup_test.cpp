// Name look-ups off the loop: a look-up that cannot start is reported to
// its own request only, never to the one that replaced it.
#include "lookup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "loop.h"
#include "testing.h"

using namespace skyrelay;

namespace {
// Holds every free descriptor while it lives (or until release()), so that
// the look-up's eventfd cannot be made.
struct NoDescriptors {
  rlimit old{};
  std::vector<int> fds;
  NoDescriptors() {
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  void release() {
    for (int fd : fds) close(fd);
    fds.clear();
    setrlimit(RLIMIT_NOFILE, &old);
  }
  ~NoDescriptors() { release(); }
};
}  // namespace

TEST(SkyrelayLookup, FailedStartIsReportedToItsOwnRequestOnly) {
  enum class Next { NONE, STARTS, FAILS_TOO };
  struct Case {
    const char *what;
    Next next;      // a second request, made before the failure is reported
    int second_rc;  // what the second request gets
  };
  const Case cases[] = {
      {"no request after it: it gets the failure", Next::NONE, 0},
      {"a new request that starts gets its own result", Next::STARTS, 0},
      {"a new request that cannot start either gets one failure", Next::FAILS_TOO, EAI_SYSTEM},
  };
  loop::init();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int first = 0, first_rc = 1, second = 0, second_rc = 1;
    bool second_list = false;
    {
      NoDescriptors none;
      lookup_start("127.0.0.1", 1883, [&](int rc, AddrList &) {
        first++;
        first_rc = rc;
      });
      if (c.next != Next::FAILS_TOO) none.release();
      if (c.next != Next::NONE)
        lookup_start("127.0.0.1", 8883, [&](int rc, AddrList &l) {
          second++;
          second_rc = rc;
          second_list = l.head != nullptr;
        });
    }
    if (c.next == Next::NONE) {
      EXPECT_TRUE(testkit::pump_until([&] { return first > 0; }));
      EXPECT_EQ(first_rc, EAI_SYSTEM);
      continue;
    }
    EXPECT_TRUE(testkit::pump_until([&] { return second > 0; }));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(second_rc, c.second_rc);
    EXPECT_EQ(second_list, c.second_rc == 0);
  }
  lookup_cancel();
  loop::done();
}
