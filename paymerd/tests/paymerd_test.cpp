// The payment daemon as a process, with the bus broker, connector objects
// played by the scriptable bus peer, the watchdog simulator and a simulated
// payment terminal that connects to it over TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>
#include <thread>
#include <utility>

#include "paymerd_fixture.h"

using namespace paymerd_test;


TEST_F(Paymerd, StartUpConfirmsTheTerminalAndReadsTheTradeNumber) {
  start_all();
  EXPECT_TRUE(peer.wait_log(R"("event":"paymerd.card_holder_detected","data":{"detected":true})"));
  // The last operation was recorded, then the terminal information asked.
  std::string last = testkit::slurp(root.path("etc/paymerd/last_op.txt"));
  EXPECT_EQ(last.rfind("------LAST OPERATION INFO------\n", 0), 0u) << last;
  EXPECT_NE(log().find("Trade number is: 1234567"), std::string::npos);
  EXPECT_NE(log().find("rkh_cp_hk_start [0-0->0]"), std::string::npos);
  std::string t = terminal_log();
  EXPECT_LT(t.find(R"("kind": "lastop")"), t.find(R"("kind": "info")")) << t;
  EXPECT_TRUE(peer.wait_log(R"("method":"set_configuration")"));
  // Watchdog subscription made.
  EXPECT_TRUE(testkit::wait_until(
      [&] { return testkit::slurp(root.path("watchdogd.err")).find("paymerd") != std::string::npos; }));
}

// The terminal's port held by another program: one error line names the
// address, the port and why, and no other line is a warning or an error.
TEST_F(Paymerd, TerminalPortHeldIsOneErrorLineNamingIt) {
  configure();
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(4455);
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  const int one = 1;
  setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(held, 1), 0);
  start_peer();
  start_daemon();
  const std::string said = "] Failed STARTING SERVER: usock: cannot listen on " + host + ":4455: Address already in use\n";
  EXPECT_TRUE(wait_log(said)) << log();
  close(held);
  std::istringstream lines(log());
  std::vector<std::string> faults;
  for (std::string l; std::getline(lines, l);)
    if (l.find("[    ERR]") != std::string::npos || l.find("[   WARN]") != std::string::npos) faults.push_back(l);
  ASSERT_EQ(faults.size(), 1u) << log();
  EXPECT_NE((faults[0] + "\n").find(said), std::string::npos) << faults[0];
  EXPECT_EQ(testkit::slurp(root.path("paymerd.out")), "");
}

TEST_F(Paymerd, WithoutATerminalItWaitsThenEnds) {
  configure();
  start_peer();
  start_daemon(100);
  EXPECT_TRUE(peer.wait_log(R"("event":"paymerd.card_holder_detected","data":{"detected":false})", 2));
  // 120 s at a hundredfold speed.
  EXPECT_EQ(exit_status(testkit::kWaitMs), 0);
  EXPECT_NE(log().find("Terminating paymerd service because initialization was not completed"), std::string::npos);
}

TEST_F(Paymerd, ATerminalThatOnlyRefusesNeverCompletesStartUp) {
  configure();
  start_peer();
  // The terminal is there first and the start-up's limit is 12 s, so its
  // refusal is heard however slow the machine.
  start_terminal(R"({"answers":{"lastop":[["NACK"]]}})");
  start_daemon(10);
  EXPECT_EQ(exit_status(testkit::kWaitMs), 0);
  EXPECT_NE(log().find("PED: NACK"), std::string::npos);
  EXPECT_EQ(log().find("init_lconnectors"), std::string::npos);
}

TEST_F(Paymerd, TwoSocketsOfOneLogicalConnectorShareOneMachine) {
  start_all("{}", {{"schuko", "schukomennekes"}, {"mennekes", "schukomennekes"}, {"schukomennekes", ""}});
  EXPECT_NE(log().find("add physical connector[1]"), std::string::npos) << log();
  EXPECT_NE(log().find("pure logical connector 7J2001000001.schukomennekes"), std::string::npos);
  EXPECT_EQ(testkit::count(log(), "rkh_cp_hk_start ["), 1);
  testkit::Run r = broker.tool({"call", "paymerd", "get_visa_status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find(R"("number of logical connectors": 1)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("ingenico terminal status": "connected")"), std::string::npos) << r.out;
  // The new logical connector was configured once, with its fields.
  EXPECT_TRUE(peer.wait_log(R"("object":"7J2001000001.schukomennekes","method":"set_configuration","args":{"remote_auth":false,"client":0,"timeout_plugin_detection":0,"connection_timeout":0,"unlock_connector_on_ev_side_disconnect":false})"))
      << peer.log();
}

TEST_F(Paymerd, PreauthorisationRunsAndCompletesWithItsOperationNumber) {
  // The first request is answered with EOT: it is sent again at once.
  start_all(R"({"answers":{"preauth":[["EOT"],["ACK","SYN_H",{"class":"A","opn":123,"uid":42,"nsm":8},"EOT"]]}})");
  send("mennekes", R"({"type":"preauth","amount":999})");
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.task_request_run","data":{"type":"preauth"})"))
      << log();
  EXPECT_TRUE(peer.wait_log(
      R"("event":"7J2001000001.mennekes.task_request_complete","data":{"type":"preauth","opn":123})"))
      << log();
  EXPECT_EQ(testkit::count(terminal_log(), R"("kind": "preauth")"), 2);
  // The amount is the configured pre-authorisation amount, not the event's.
  EXPECT_NE(terminal_log().find(R"("050000", "000005000")"), std::string::npos) << terminal_log();
  EXPECT_TRUE(wait_log("TASKS IN QUEUE: 0"));
}

TEST_F(Paymerd, WrongSequenceNumberInASaleIsResentWithTheTerminalsNumber) {
  start_all(R"({"answers":{"sale":[["ACK",{"class":"D","mark":"K#","code":"0104","nsm":9}],)"
            R"(["ACK",{"class":"A","nsm":10},"EOT"]]}})");
  send("mennekes", R"({"type":"sale","opn":123})");
  ASSERT_TRUE(wait_terminal(R"("kind": "sale")", 2)) << log();
  std::string t = terminal_log();
  size_t second = t.rfind(R"("kind": "sale")");
  EXPECT_NE(t.find(R"("000009", "000123")", second), std::string::npos) << t;
  EXPECT_TRUE(peer.wait_log(
      R"("event":"7J2001000001.mennekes.task_request_complete","data":{"type":"sale","opn":123})"))
      << log();
}

TEST_F(Paymerd, ReadingTimeoutReportsAndFreesTheQueue) {
  start_all(R"({"answers":{"preauth":[["ACK",{"class":"D","code":"0204","nsm":3}],)"
            R"(["ACK","SYN_H",{"class":"A","opn":5,"uid":1},"EOT"]]}})");
  send("mennekes", R"({"type":"preauth"})");
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.visa_error","data":{"state":3,"ref":"0204"})"))
      << log();
  EXPECT_TRUE(wait_terminal(R"("kind": "ack")"));
  // A task asked for meanwhile runs once the machine is back in its queue.
  send("mennekes", R"({"type":"preauth"})");
  EXPECT_TRUE(peer.wait_log(
      R"("event":"7J2001000001.mennekes.task_request_complete","data":{"type":"preauth","opn":5})"))
      << log();
  // The failed reading never completed with an operation number.
  EXPECT_EQ(testkit::count(peer.log(), "task_request_complete"), 1);
}

TEST_F(Paymerd, HostRefusalClosesAndOtherDeclinesOnlyAcknowledge) {
  start_all(R"({"answers":{"preauth":[["ACK","SYN_H",{"class":"D","code":"0509"}],)"
            R"(["ACK","SYN_H",{"class":"D","code":"0527"}]]}})");
  send("mennekes", R"({"type":"preauth"})");
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.visa_error","data":{"state":4,"ref":"0509"})"))
      << log();
  EXPECT_TRUE(wait_terminal(R"("kind": "refusal")"));
  EXPECT_TRUE(wait_log("exit_request_error"));
  // "0527" is only acknowledged: the 30 s timer (3 s here) ends the wait as
  // a pre-authorisation timeout.
  send("mennekes", R"({"type":"preauth"})");
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.visa_error","data":{"state":4,"ref":"0002"})"))
      << log();
  EXPECT_EQ(testkit::count(terminal_log(), R"("kind": "refusal")"), 1);
}

TEST_F(Paymerd, TerminalSilentAfterASaleIsAskedThenTheDaemonEnds) {
  // The terminal answers its start-up, then nothing at all: the sale is not
  // taken, every information request of the wait goes unanswered.
  configure();
  start_peer();
  // The terminal tries first: it is there within the start-up limit (12 s).
  start_terminal(R"({"answers":{"sale":[["silent"]],"info":[[{"class":"C","trade":1234567},"EOT"],["silent"]]}})");
  start_daemon(10);
  ASSERT_TRUE(wait_log("exit_init_queue")) << log();
  send("mennekes", R"({"type":"sale","opn":123})");
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.visa_error","data":{"state":2,"ref":"0001"})"))
      << log();
  // 5 minutes at a tenfold speed.
  EXPECT_EQ(exit_status(30000 + testkit::kWaitMs), 0);
  EXPECT_NE(log().find("NO CONNECTION WITH TERMINAL. Waiting"), std::string::npos);
  EXPECT_NE(log().find("connection was not restored in 5 mins"), std::string::npos);
  EXPECT_GE(testkit::count(terminal_log(), R"("kind": "info")"), 3) << terminal_log();
}

TEST_F(Paymerd, TerminalBackWithSynReportsTheRestoredLink) {
  // The sale is not taken within 15 s (1.5 s here); the terminal comes back
  // later with SYN.
  start_all(R"({"answers":{"sale":[[{"sleep":3},"SYN"]]}})");
  send("mennekes", R"({"type":"sale","opn":123})");
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.visa_error","data":{"state":2,"ref":"0001"})"))
      << log();
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.visa_error","data":{"state":6,"ref":"0000"})"))
      << log();
  EXPECT_TRUE(wait_log("Queue - Killing ingenico running task"));
  EXPECT_EQ(peer.log().find("task_request_complete"), std::string::npos);
  EXPECT_TRUE(daemon.running());
}

TEST_F(Paymerd, ARequestQueuedDuringTheWaitRunsOnceTheRecoveryHasAskedTheTerminal) {
  // The left sale is not taken (1.5 s here); the right pre-authorisation is
  // asked for meanwhile; the terminal comes back with SYN.
  start_all(R"({"answers":{"sale":[[{"sleep":2.5},"SYN"]]}})",
            {{"mennekesleft", "mennekesleft"}, {"mennekesright", "mennekesright"}});
  send("mennekesleft", R"({"type":"sale","opn":123})");
  ASSERT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekesleft.visa_error","data":{"state":2,"ref":"0001"})"))
      << log();
  send("mennekesright", R"({"type":"preauth"})");
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekesleft.visa_error","data":{"state":6,"ref":"0000"})"))
      << log();
  // The last operation is asked first; the pre-authorisation follows and
  // gets its own answers.
  EXPECT_TRUE(peer.wait_log(
      R"("event":"7J2001000001.mennekesright.task_request_complete","data":{"type":"preauth","opn":101})"))
      << log();
  std::string t = terminal_log();
  size_t lastop = t.find(R"("kind": "lastop")", t.find(R"("kind": "sale")"));
  ASSERT_NE(lastop, std::string::npos) << t;
  EXPECT_LT(lastop, t.find(R"("kind": "preauth")")) << t;
}

TEST_F(Paymerd, TerminalReconnectingDuringASaleIsAskedAtOnce) {
  // Real time: the new connection must be asked before the 15 s a silent
  // one is given, not at the 30 s mark of the wait.
  start_all(R"({"answers":{"sale":[["reconnect"],["ACK",{"class":"A","nsm":4},"EOT"]]}})",
            {{"mennekes", "mennekes"}}, 1);
  send("mennekes", R"({"type":"sale","opn":123})");
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.visa_error","data":{"state":2,"ref":"0001"})"))
      << log();
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.visa_error","data":{"state":6,"ref":"0000"})"))
      << log();
  std::string t = terminal_log();
  size_t back = t.find(R"("type": "connected")", t.find(R"("type": "closed")"));
  ASSERT_NE(back, std::string::npos) << t;
  EXPECT_NE(t.find(R"("kind": "info")", back), std::string::npos) << t;
  // The recovery asks for the last operation; then the next sale goes
  // through on the new connection.
  ASSERT_TRUE(wait_log("Queue - Killing ingenico running task")) << log();
  ASSERT_TRUE(wait_terminal(R"("kind": "lastop")", 2)) << terminal_log();
  send("mennekes", R"({"type":"sale","opn":124})");
  EXPECT_TRUE(peer.wait_log(
      R"("event":"7J2001000001.mennekes.task_request_complete","data":{"type":"sale","opn":124})"))
      << log();
  EXPECT_EQ(log().find("no frame within"), std::string::npos) << log();
  EXPECT_EQ(log().find("NO CONNECTION WITH TERMINAL"), std::string::npos) << log();
  EXPECT_EQ(testkit::count(log(), "-----PAYMERD-----"), 1);
}

TEST_F(Paymerd, TwoTasksRunInTurn) {
  start_all(R"({"answers":{"preauth":[["ACK","SYN_H",{"sleep":0.5},{"class":"A","opn":7,"uid":7},"EOT"],)"
            R"(["ACK","SYN_H",{"class":"A","opn":8,"uid":8},"EOT"]]}})",
            {{"mennekesleft", "mennekesleft"}, {"mennekesright", "mennekesright"}});
  send("mennekesleft", R"({"type":"preauth"})");
  send("mennekesright", R"({"type":"preauth"})");
  EXPECT_TRUE(peer.wait_log(
      R"("event":"7J2001000001.mennekesleft.task_request_complete","data":{"type":"preauth","opn":7})"))
      << log();
  EXPECT_TRUE(peer.wait_log(
      R"("event":"7J2001000001.mennekesright.task_request_complete","data":{"type":"preauth","opn":8})"))
      << log();
  std::string p = peer.log();
  EXPECT_LT(p.find("mennekesleft.task_request_complete"), p.find("mennekesright.task_request_run"));
}

TEST_F(Paymerd, MemoryLimitEndsTheDaemonOnlyWhenIdle) {
  configure(0);
  start_peer();
  start_terminal();
  start_daemon(10);
  // 30 s at a tenfold speed: the first check finds every machine idle.
  EXPECT_EQ(exit_status(testkit::kWaitMs), 0) << log();
  EXPECT_NE(log().find("restart paymerd due to memory usage"), std::string::npos) << log();
}

TEST_F(Paymerd, MemoryLimitNeverEndsADaemonWithoutConnectors) {
  configure(0);
  start_peer({{"mennekes", ""}});
  start_terminal();
  start_daemon(10);
  EXPECT_TRUE(wait_log("Checking if charger is idle", 2)) << log();
  EXPECT_TRUE(daemon.running()) << log();
}

TEST_F(Paymerd, ATerminalFromAnotherAddressIsRefused) {
  configure(1000, "\toption terminal_address '127.0.0.2'\n");
  start_peer();
  start_daemon();
  start_terminal();
  EXPECT_TRUE(wait_log("refused: only 127.0.0.2 may connect")) << log();
  EXPECT_EQ(log().find("New connection"), std::string::npos);
}

namespace {
// A TCP connection to the daemon's terminal server from a chosen loopback
// address; -1 when it cannot be made.
int connect_from(const std::string &from, const std::string &to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  dst.sin_port = htons(4455);
  if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True once the daemon has closed the connection (end of stream).
bool closed_by_daemon(int fd) {
  return testkit::wait_until([&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return false;
    char buf[256];
    return read(fd, buf, sizeof buf) <= 0;
  });
}

// The sum of the byte counts of the daemon's "bytes outside a frame" lines,
// and their number.
std::pair<size_t, int> skipped_lines(const std::string &log) {
  size_t sum = 0;
  int lines = 0;
  const std::string tail = " bytes outside a frame skipped";
  for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
    size_t b = at;
    while (b > 0 && std::isdigit(static_cast<unsigned char>(log[b - 1]))) b--;
    sum += std::stoull(log.substr(b, at - b));
    lines++;
  }
  return {sum, lines};
}
}  // namespace

TEST_F(Paymerd, OnlyTheConfiguredTerminalIsTakenAndNeverReplaced) {
  configure(1000, "\toption terminal_address '127.0.0.1'\n");
  start_peer();
  start_terminal();
  start_daemon();
  ASSERT_TRUE(wait_log("exit_init_queue")) << log();

  struct Case {
    const char *from;
    const char *logged;
  } cases[] = {
      {"127.0.0.2", "terminal connection from 127.0.0.2 refused: only 127.0.0.1 may connect"},
      {"127.0.0.1", "terminal connection from 127.0.0.1 refused: a terminal is connected"},
  };
  for (const Case &c : cases) {
    int fd = connect_from(c.from, host);
    ASSERT_GE(fd, 0) << c.from;
    const std::string ack = std::string("\x02" "0005" "01\x06" "0\x03");
    (void)!write(fd, ack.data(), ack.size());
    EXPECT_TRUE(closed_by_daemon(fd)) << c.from;
    close(fd);
    EXPECT_TRUE(wait_log(c.logged)) << log();
  }
  EXPECT_EQ(testkit::count(log(), "New connection"), 1);

  // The genuine terminal still carries a pre-authorisation to its end.
  send("mennekes", R"({"type":"preauth"})");
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.task_request_complete","data":{"type":"preauth","opn":101})"))
      << log();

  // A terminal that hangs up and comes back is taken again.
  terminal.stop();
  start_terminal();
  EXPECT_TRUE(wait_log("New connection", 2)) << log();
}

TEST_F(Paymerd, ASilentOrGarbagePeerCannotKeepTheTerminalOut) {
  configure(1000, "\toption terminal_address '127.0.0.1'\n");
  start_peer();
  // Real time: the bound is the peer's (15 s), the start-up limit 120 s.
  start_daemon(1);
  const std::string expired = "terminal connection from 127.0.0.1 closed: no frame within 15 s";
  struct Case {
    const char *what;
    std::string sent;  // what the peer sends: nothing, or bytes outside any frame
  } cases[] = {
      {"silent peer during start-up", ""},
      {"garbage peer while idle", std::string(300, 'x') + "\x03\r\n"},
  };
  int n = 0;
  for (const Case &c : cases) {
    n++;
    int fd = -1;
    ASSERT_TRUE(testkit::wait_until([&] { return (fd = connect_from("127.0.0.1", host)) >= 0; })) << c.what;
    ASSERT_TRUE(wait_log("New connection", 2 * n - 1)) << c.what << log();
    if (!c.sent.empty()) ASSERT_EQ(write(fd, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    // The terminal tries meanwhile and is refused while the peer holds the slot.
    start_terminal(R"({"retry":true})");
    EXPECT_TRUE(closed_by_daemon(fd)) << c.what;
    close(fd);
    EXPECT_TRUE(wait_log(expired, n)) << c.what << log();
    // The terminal is taken at its next try and completes the exchange.
    EXPECT_TRUE(wait_log("New connection", 2 * n)) << c.what << log();
    // It answers what the daemon asks a new terminal: the start-up goes on,
    // or, once idle, its information is asked.
    if (n == 1) {
      EXPECT_TRUE(wait_log("exit_init_queue")) << log();
      terminal.stop();
    } else {
      EXPECT_TRUE(wait_terminal(R"("kind": "info")", 2)) << terminal_log();
    }
  }
  // The genuine terminal is kept and carries a pre-authorisation.
  send("mennekes", R"({"type":"preauth"})");
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.task_request_complete","data":{"type":"preauth")"))
      << log();
  EXPECT_EQ(testkit::count(log(), expired), 2);
}

TEST_F(Paymerd, AnStxFloodIsSkippedInBulkAndTheBusKeepsAnswering) {
  configure();
  start_peer();
  auto began = std::chrono::steady_clock::now();
  start_daemon(1);
  // The test is the terminal: it floods the link with STX bytes.
  int fd = -1;
  ASSERT_TRUE(testkit::wait_until([&] { return (fd = connect_from("127.0.0.1", host)) >= 0; }));
  // It acknowledges the daemon's first request, as the terminal does, so it
  // is the terminal for the whole flood: a link that sends no frame at all
  // is closed after 15 s, and on a busy machine the flood may last longer.
  ASSERT_TRUE(wait_log("MS: ")) << log();
  const std::string ack = std::string("\x02" "0005" "01\x06" "0\x03");
  ASSERT_EQ(write(fd, ack.data(), ack.size()), static_cast<ssize_t>(ack.size()));
  ASSERT_TRUE(wait_log("PED: ACK")) << log();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::thread flood([&] {
    const std::string chunk(65536, '\x02');
    // bounded: at most 256 MiB, and only while the daemon reads
    while (!stop && sent < (256u << 20)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = write(fd, chunk.data(), chunk.size());
      if (n > 0) sent += static_cast<size_t>(n);
    }
  });
  ASSERT_TRUE(testkit::wait_until([&] { return sent >= (1u << 20); })) << sent;
  // While the flood goes on, every bus call is answered.
  for (int i = 0; i < 3; i++) {
    testkit::Run r = broker.tool({"call", "paymerd", "get_visa_status"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("ingenico terminal status"), std::string::npos) << r.out;
  }
  stop = true;
  flood.join();

  // A frame ends the run of garbage: every flooded byte is accounted for
  // in a few lines, not one line per byte.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ASSERT_EQ(write(fd, ack.data(), ack.size()), static_cast<ssize_t>(ack.size()));
  ASSERT_TRUE(testkit::wait_until([&] { return skipped_lines(log()).first == sent.load(); }))
      << skipped_lines(log()).first << " of " << sent.load();
  // one line for the run, and one more per health check (30 s) it spanned
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LE(skipped_lines(log()).second, 1 + secs / 30);
  EXPECT_LT(testkit::count(log(), "\n"), 2000);
  EXPECT_TRUE(daemon.running());
  close(fd);
}
