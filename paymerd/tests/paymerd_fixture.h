// Fixture of the payment daemon's process tests: the bus broker, connector
// objects played by the scriptable bus peer, the watchdog simulator and a
// simulated payment terminal that connects to the daemon over TCP.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "testing.h"

namespace paymerd_test {

inline constexpr const char *kSerial = "7J2001000001";

// One connector object: its word, the logical connector it reports and
// whether it answers get_logical_connector at all.
struct Obj {
  std::string word;
  std::string logical;
};

// A loopback address whose port 4455 is free now (tests run side by side).
// A loopback address whose port 4455 is free now: tests run side by side,
// each on an address of its own drawn from the whole 127.0.0.0/8 range.
inline std::string free_address() {
  static unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr));
  for (int i = 0; i < 200; i++) {
    seed = seed * 1103515245u + 12345u;
    unsigned v = seed >> 8;
    std::string a = "127." + std::to_string(1 + (v >> 16) % 254) + "." + std::to_string((v >> 8) & 255) + "." +
                    std::to_string(1 + (v & 255) % 254);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(4455);
    inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    if (ok) return a;
  }
  return "127.0.0.9";
}

inline std::string peer_description(const std::vector<Obj> &objs) {
  std::string o = R"({"objects":[)";
  bool first = true;
  for (const Obj &x : objs) {
    if (!first) o += ",";
    first = false;
    o += R"({"name":")" + std::string(kSerial) + "." + x.word + R"(","methods":{)";
    if (!x.logical.empty())
      o += R"("get_logical_connector":[{"reply":{"logical_connector":")" + x.logical + R"("}}],)";
    o += R"("get_plugged":[{"reply":{"plugged":false}}],"get_fsm":[{"reply":{"fsm":"available"}}],)"
         R"("set_configuration":[{"reply":{}}]}})";
  }
  o += R"(],"listen":["7J2001000001.*","paymerd.*"]})";
  return o;
}

struct Paymerd : ::testing::Test {
  testkit::TempRoot root{"paymerd"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  testkit::Process watchdog, daemon, terminal;
  std::string host;

  void SetUp() override {
    // Each test listens on its own loopback address: the port is fixed.
    host = free_address();
    setenv("STATION_HOSTNAME", kSerial, 1);
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    setenv("LIBLOG_LEVEL", "info", 1);
    ASSERT_TRUE(broker.start());
    testkit::Process::Options o;
    o.err = root.path("watchdogd.err");
    mkdir(root.path("var").c_str(), 0755);
    mkdir(root.path("var/run").c_str(), 0755);
    ASSERT_TRUE(watchdog.start({WATCHDOGD_PROGRAM, "-s", root.path("var/run/watchdogd.sock")}, o));
  }
  void TearDown() override {
    terminal.stop();
    daemon.stop();
    unsetenv("STATION_TIME_SCALE");
  }

  void configure(int max_mem = 1000, const std::string &extra = "") {
    root.write("etc/config/paymerd", "\nconfig internal 'internal'\n\toption interface '" + host +
                                         "'\n" + extra + "\nconfig healthcheck 'healthcheck'\n"
                                         "\toption max_megabytes_mem '" + std::to_string(max_mem) + "'\n");
  }
  void start_peer(const std::vector<Obj> &objs = {{"mennekes", "mennekes"}}) {
    ASSERT_TRUE(peer.start(peer_description(objs)));
  }
  void start_daemon(int scale = 10) {
    setenv("STATION_TIME_SCALE", std::to_string(scale).c_str(), 1);
    testkit::Process::Options o;
    o.err = root.path("paymerd.err");
    o.out = root.path("paymerd.out");
    ASSERT_TRUE(daemon.start({PAYMERD_PROGRAM}, o));
  }
  // Returns once the terminal runs and tries the daemon: a terminal started
  // before the daemon is then there as soon as the daemon listens, however
  // long the interpreter took to start.
  void start_terminal(const std::string &script = "{}") {
    std::string s = root.write("terminal.json", script);
    testkit::Process::Options o;
    o.err = root.path("terminal.err");
    const int started = testkit::count(terminal_log(), R"("type": "started")");
    ASSERT_TRUE(terminal.start({"/usr/bin/python3", TERMINAL_PEER, "--host", host, "--script", s, "--log",
                                root.path("terminal.jsonl")},
                               o));
    auto up = [&] { return testkit::count(terminal_log(), R"("type": "started")") > started; };
    testkit::wait_until([&] { return up() || !terminal.running(); });
    ASSERT_TRUE(up()) << testkit::slurp(o.err);
  }
  std::string log() const { return testkit::slurp(root.path("paymerd.err")); }
  std::string terminal_log() const { return testkit::slurp(root.path("terminal.jsonl")); }
  bool wait_log(const std::string &needle, int count = 1, int ms = testkit::kWaitMs) const {
    return testkit::wait_until([&] { return testkit::count(log(), needle) >= count; }, ms);
  }
  bool wait_terminal(const std::string &needle, int count = 1, int ms = testkit::kWaitMs) const {
    return testkit::wait_until([&] { return testkit::count(terminal_log(), needle) >= count; }, ms);
  }
  // Whole start-up: terminal confirmed, connector machines and queue up.
  void start_all(const std::string &script = "{}", const std::vector<Obj> &objs = {{"mennekes", "mennekes"}},
                 int scale = 10) {
    configure();
    start_peer(objs);
    start_terminal(script);
    start_daemon(scale);
    ASSERT_TRUE(wait_log("[QUEUE EMPTY]", 0) && wait_log("exit_init_queue")) << log();
  }
  void send(const std::string &word, const std::string &data) {
    ASSERT_TRUE(peer.command(R"({"cmd":"send","event":")" + std::string(kSerial) + "." + word +
                             R"(.new_task_request","data":)" + data + "}"));
  }
  // Sends "<serial>.<word>.<name>" with a JSON payload from the peer.
  void emit(const std::string &word, const std::string &name, const std::string &data = "{}") {
    ASSERT_TRUE(peer.command(R"({"cmd":"send","event":")" + std::string(kSerial) + "." + word + "." + name +
                             R"(","data":)" + data + "}"));
  }
  std::string config() const { return testkit::slurp(root.path("etc/config/paymerd")); }
  std::string ops_log() const { return testkit::slurp(root.path("etc/paymerd/ops_log.txt")); }
  int exit_status(int ms) {
    int st = 0;
    if (!daemon.wait_for(ms, st)) return -1000;
    return testkit::exit_code(st);
  }
};

}  // namespace paymerd_test
