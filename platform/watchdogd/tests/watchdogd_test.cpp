// The simulator's bookkeeping: answers, acks and missed kicks.
#include "watchdogd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>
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

namespace {
// Processes for the probe: pid -> start time (0: none runs).
std::map<int32_t, uint64_t> g_procs;
uint64_t fake_probe(int32_t pid) {
  auto it = g_procs.find(pid);
  return it == g_procs.end() ? 0 : it->second;
}

wdog::wdog_msg subscribe(const char *label, int32_t pid, int32_t timeout = 1000) {
  wdog::wdog_msg m = request(wdog::WDOG_SUBSCRIBE, -1, timeout, 0, label);
  m.pid = pid;
  return m;
}
}  // namespace

// A daemon that ended is dropped instead of reported; one started again is
// watched under its new subscription only; a pid reused by another process
// does not keep a dead subscription; a pid that cannot be seen is kept.
TEST(Watchdogd, SubscriptionOfAProcessThatEndedIsDropped) {
  Daemon d;
  d.probe = fake_probe;
  Capture cap;
  g_procs = {{100, 5}, {200, 7}, {300, 9}};
  const int32_t first = handle_request(d, subscribe("quelmard", 100), 0).id;
  handle_request(d, subscribe("fernscan", 200), 0);
  handle_request(d, subscribe("skyrelay", 300), 0);
  handle_request(d, subscribe("talvend", 400), 0);  // not seen: kept, reported
  ASSERT_EQ(d.subs.size(), 4u);

  // quelmard restarts as pid 101: the old subscription goes at once.
  g_procs.erase(100);
  g_procs[101] = 6;
  const int32_t second = handle_request(d, subscribe("quelmard", 101), 10).id;
  EXPECT_EQ(d.subs.count(first), 0u);
  EXPECT_EQ(d.subs.count(second), 1u);
  // The same process subscribing again replaces its own subscription.
  const int32_t third = handle_request(d, subscribe("quelmard", 101), 20).id;
  EXPECT_EQ(d.subs.count(second), 0u);
  EXPECT_EQ(d.subs.count(third), 1u);

  // fernscan ends for good; skyrelay's pid is taken by another process.
  g_procs.erase(200);
  g_procs[300] = 11;
  handle_request(d, request(wdog::WDOG_KICK, third, 0, d.subs[third].next_ack), 900);
  check_deadlines(d, 1500);
  std::vector<std::string> left;
  for (const auto &[id, s] : d.subs) left.push_back(s.label);
  EXPECT_EQ(left, (std::vector<std::string>{"talvend", "quelmard"}));
  const std::string text = cap.text();
  for (const char *label : {"quelmard", "fernscan", "skyrelay"})
    EXPECT_EQ(text.find(std::string("missed kick ") + label), std::string::npos) << text;
  EXPECT_NE(text.find("missed kick talvend"), std::string::npos) << text;
  EXPECT_NE(text.find("dropped fernscan id 2: process 200 ended"), std::string::npos) << text;
}

TEST(Watchdogd, StartTimeOfThisProcessIsReadAndAMissingPidGivesNone) {
  EXPECT_GT(process_started(static_cast<int32_t>(getpid())), 0u);
  EXPECT_EQ(process_started(-5), 0u);
  EXPECT_EQ(process_started(0x7ffffff0), 0u);
}
