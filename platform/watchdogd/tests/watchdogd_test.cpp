// The simulator's bookkeeping: answers, acks and missed kicks.
#include "watchdogd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace watchdogd;

namespace {

// The log goes to stderr; this reads what a block of code wrote there.
struct Capture {
  int saved;
  char path[32] = "/tmp/wdogd_log.XXXXXX";
  Capture() {
    int fd = mkstemp(path);
    fflush(stderr);
    saved = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~Capture() {
    dup2(saved, 2);
    close(saved);
    unlink(path);
  }
  std::string text() {
    fflush(stderr);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

wdog::wdog_msg request(int32_t command, int32_t id, int32_t timeout = 0, int32_t ack = 0,
                       const char *label = "daemon") {
  wdog::wdog_msg m;
  m.command = command;
  m.id = id;
  m.timeout = timeout;
  m.ack = ack;
  m.label = label;
  return m;
}

}  // namespace

TEST(Watchdogd, AcksAdvanceAndUnknownIdsAreRefused) {
  Daemon d;
  wdog::wdog_msg r = handle_request(d, request(wdog::WDOG_SUBSCRIBE, -1, 1000), 0);
  ASSERT_EQ(r.command, wdog::WDOG_SUBSCRIBE);
  const int32_t id = r.id;
  int32_t ack = r.next_ack;
  for (int i = 0; i < 3; i++) {
    r = handle_request(d, request(wdog::WDOG_KICK, id, 0, ack), 10);
    EXPECT_EQ(r.command, wdog::WDOG_KICK);
    EXPECT_NE(r.next_ack, ack);
    ack = r.next_ack;
  }
  struct {
    wdog::wdog_msg req;
    int error;
  } refused[] = {
      {request(wdog::WDOG_KICK, id + 1), ENOENT},
      {request(wdog::WDOG_UNSUBSCRIBE, id + 1), ENOENT},
      {request(wdog::WDOG_LABEL, id + 1), ENOENT},
      {request(wdog::WDOG_SUBSCRIBE, -1, 0), EINVAL},
      {request(7, 0), EINVAL},
  };
  for (const auto &c : refused) {
    r = handle_request(d, c.req, 20);
    EXPECT_EQ(r.command, wdog::WDOG_REFUSED) << c.req.command;
    EXPECT_EQ(r.error, c.error) << c.req.command;
  }
  EXPECT_EQ(handle_request(d, request(wdog::WDOG_UNSUBSCRIBE, id), 30).command,
            wdog::WDOG_UNSUBSCRIBE);
  EXPECT_TRUE(d.subs.empty());
}

TEST(Watchdogd, MissedKickIsReportedOncePerPeriod) {
  Daemon d;
  Capture cap;
  const int32_t id = handle_request(d, request(wdog::WDOG_SUBSCRIBE, -1, 1000, 0, "slow"), 0).id;
  EXPECT_EQ(check_deadlines(d, 999), 1);
  EXPECT_EQ(cap.text().find("missed kick"), std::string::npos);
  EXPECT_EQ(check_deadlines(d, 1000), 1000);
  EXPECT_EQ(check_deadlines(d, 1500), 500);
  EXPECT_NE(cap.text().find("missed kick slow"), std::string::npos);

  // A kick restarts the period; a disabled watchdog reports nothing.
  handle_request(d, request(wdog::WDOG_KICK, id, 0, 0), 1900);
  EXPECT_EQ(check_deadlines(d, 2500), 400);
  handle_request(d, request(wdog::WDOG_SET_ENABLED, 0), 2500);
  EXPECT_EQ(check_deadlines(d, 9000), -1);
  const std::string text = cap.text();
  size_t first = text.find("missed kick slow");
  EXPECT_EQ(text.find("missed kick slow", first + 1), std::string::npos) << text;
}

TEST(Watchdogd, PeerLabelIsMadePrintable) {
  EXPECT_EQ(printable(std::string("a\nb\x1b[31m\xff", 9)), "a?b?[31m?");
}
