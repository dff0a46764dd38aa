// The fixture of the bus tests: a broker on a temporary root, peers, the
// command-line tool and raw connections that speak the wire protocol.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "bus.h"
#include "loop.h"
#include "other_user.h"
#include "proto.h"
#include "testing.h"

namespace bustest {

using Clock = std::chrono::steady_clock;
using testkit::pump_until;
using testkit::slurp;

class Bus : public ::testing::Test {
 protected:
  testkit::TempRoot root{"bus_test"};
  testkit::BusBroker broker{root};
  std::list<testkit::BusPeer> peers;
  std::string dir = root.dir();
  std::string sock = broker.socket();

  void SetUp() override { ASSERT_TRUE(broker.start()); }

  void TearDown() override {
    peers.clear();
    // the broker survived everything the test did to it
    int st = broker.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << broker.log();
    loop::done();
  }

  // Starts a peer with a JSON configuration.
  testkit::BusPeer &peer(const std::string &config) {
    testkit::BusPeer &p = peers.emplace_back(root, broker);
    EXPECT_TRUE(p.start(config));
    return p;
  }

  static bool wait_log(const std::string &log, const std::string &needle, int count = 1) {
    return testkit::wait_until([&] { return testkit::count(slurp(log), needle) >= count; });
  }

  static void command(testkit::BusPeer &p, const std::string &line) { ASSERT_TRUE(p.command(line)); }

  testkit::Run tool(const std::vector<std::string> &args) { return broker.tool(args); }

  void connect(bus::Context &c) { ASSERT_TRUE(broker.connect(c)); }
};

// Raw connections that misbehave; everyone else keeps being served.
inline int raw_connect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads whole frames from a raw connection until one of the type comes
// (true) or the connection ends or testkit::kWaitMs pass (false).
inline bool sees_frame(int fd, uint16_t type) {
  std::string in;
  auto end = Clock::now() + std::chrono::milliseconds(testkit::kWaitMs);
  while (Clock::now() < end) {
    while (in.size() >= bus::proto::kHeader) {
      const bus::proto::Header h = bus::proto::read_header(in.data());
      if (in.size() < bus::proto::kHeader + h.len) break;
      if (h.type == type) return true;
      in.erase(0, bus::proto::kHeader + h.len);
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  return false;
}

// Reads until EOF (true) or 5 s pass (false).
inline bool sees_eof(int fd) {
  char buf[65536];
  auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

// A figure of a process's memory in KiB ("VmRSS": resident now, "VmHWM":
// the most resident since it started or since reset_peak()).
inline long status_kib(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}
inline long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }
inline long peak_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }
// Starts VmHWM afresh from what is resident now.
inline bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The ubus tool on socket sock as another user (setpriv), with its output;
// groups: its supplementary groups (none when empty).
inline testkit::Run tool_as(testkit::TempRoot &root, uid_t uid, gid_t gid, const std::string &sock,
                            const std::vector<std::string> &args, const std::vector<gid_t> &groups = {}) {
  std::vector<std::string> tool{testkit::ubus_program(), "-s", sock};
  tool.insert(tool.end(), args.begin(), args.end());
  const std::vector<std::string> argv = testkit::as_user(uid, gid, tool, groups);
  std::string base = root.unique("as_user");
  testkit::Process p;
  testkit::Run run;
  if (p.start(argv, {base + ".out", base + ".err", false, false})) run.code = testkit::exit_code(p.wait());
  run.out = slurp(base + ".out");
  run.err = slurp(base + ".err");
  return run;
}

}  // namespace bustest
