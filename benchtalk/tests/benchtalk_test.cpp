// benchtalk as a process on a temporary root, driven over TCP as the bench
// drives it: evsim with a bench layout behind the device layer, the real
// broker with a peer standing in for the network service, the point object
// and the display, stand-in start scripts and programs on PATH, and socat
// pseudo-terminals for the RS-485 lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "testing.h"

namespace {

const char kSerial[] = "7J2001000001";

// The bench layout shipped beside the daemon: the board's 32 outputs, six
// PWM chips, both ADCs and the key device after another input device.
const std::string kLayout = std::string(STATION_SOURCE_DIR) + "/benchtalk/bench-layout.json";

const char kInterfaces[] = R"({"interface": [
  {"interface": "loopback", "ipv4-address": [{"address": "127.0.0.1", "mask": 8}]},
  {"interface": "lan", "ipv4-address": [{"address": "192.168.1.20", "mask": 24}]},
  {"interface": "wwan", "ipv4-address": [{"address": "10.64.3.7", "mask": 30}], "ipv6-address": []}]})";

const char kLanOnly[] = R"({"interface": [
  {"interface": "lan", "ipv4-address": [{"address": "192.168.1.20", "mask": 24}]}]})";

// Programs that only note how they were called.
const char kStandin[] = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$STATION_ROOT/standins.log\"\n";
const char kPing[] =
    "#!/bin/sh\necho \"ping $*\" >> \"$STATION_ROOT/standins.log\"\n"
    "exit \"$(cat \"$STATION_ROOT/ping.rc\" 2>/dev/null || echo 0)\"\n";

class Bench : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("STATION_HOSTNAME", kSerial, 1);
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    unsetenv("STATION_TIME_SCALE");
    for (const char *s : {"pilotrix", "healthcheck", "sparkwell", "talvendv16", "norvid", "hmi", "mbusd", "wattlind"})
      script(std::string("etc/init.d/") + s, kStandin);
    for (const char *s : {"reboot", "hwclock", "fbv"}) script(std::string("bin/") + s, kStandin);
    script("bin/ping", kPing);
    path_ = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (root_.path("bin") + ":" + path_).c_str(), 1);
    root_.write("etc/config/korvanta",
                "config korvanta 'korvanta'\n\toption release '2.4.1'\n\toption factory_code 'FC-0042'\n"
                "\toption serialnumber '7J2001000001'\n\toption production 'on'\n");
    root_.write("etc/config/talvend", "config ocpp 'ocpp'\n\toption url 'ws://cs.example/ocpp'\n");
  }

  void TearDown() override {
    for (int fd : fds_) close(fd);
    daemon_.stop();
    setenv("PATH", path_.c_str(), 1);
    unsetenv("STATION_TIME_SCALE");
  }

  void script(const std::string &rel, const char *text) {
    std::string p = root_.write(rel, text);
    chmod(p.c_str(), 0755);
  }

  // Broker, peer, evsim and the daemon; the daemon's time may run faster.
  // listening: wait until it listens (else until it said it will not).
  void start(const std::string &interfaces = kInterfaces, int time_scale = 1, bool listening = true) {
    ASSERT_TRUE(broker_.start());
    std::string desc = std::string(R"({"objects":[)") +
                       R"({"name":"network.interface","methods":{"dump":[{"reply":)" + interfaces + "}]}}," +
                       R"({"name":")" + kSerial + R"(","methods":{"set_configuration":[{}]}},)" +
                       R"({"name":")" + kSerial + R"(.mennekesleft","methods":{}},)" +
                       R"({"name":")" + kSerial + R"(.schukoright","methods":{}},)" +
                       R"({"name":"hmi","methods":{"set_configuration":[{}]}}]})";
    ASSERT_TRUE(peer_.start(desc));
    testkit::Process::Options eo;
    eo.err = root_.path("evsim.err");
    std::string obs = root_.path("evsim.log");
    ASSERT_TRUE(evsim_.start({EVSIM_PROGRAM, "--layout", kLayout, "--log", obs}, eo));
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::slurp(obs).find("\"ready\"") != std::string::npos; }))
        << testkit::slurp(root_.path("evsim.err"));
    // A port of its own: other tests and a simulated station may hold 5000.
    port_ = testkit::free_port();
    setenv("BENCHTALK_PORT", std::to_string(port_).c_str(), 1);
    if (time_scale > 1) setenv("STATION_TIME_SCALE", std::to_string(time_scale).c_str(), 1);
    testkit::Process::Options o;
    o.err = root_.path("benchtalk.err");
    o.out = root_.path("benchtalk.out");
    ASSERT_TRUE(daemon_.start({BENCHTALK_PROGRAM}, o));
    unsetenv("STATION_TIME_SCALE");
    unsetenv("BENCHTALK_PORT");
    if (!listening) {
      ASSERT_TRUE(testkit::wait_until([&] { return log().find("no test server") != std::string::npos; })) << log();
      return;
    }
    ASSERT_TRUE(testkit::wait_until([&] { return log().find("listen on " + std::to_string(port_)) != std::string::npos; }))
        << log();
    client_ = connect_bench();
    ASSERT_GE(client_, 0);
  }

  std::string log() const { return testkit::slurp(root_.path("benchtalk.err")); }
  bool wait_log(const std::string &text) const {
    return testkit::wait_until([&] { return log().find(text) != std::string::npos; });
  }

  // Sends the event until an answer comes on fd (an event before a wait
  // began is forgotten when it begins).
  std::string event_until_answer(int fd, const char *event, const char *data) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.empty() && std::chrono::steady_clock::now() < end) {
      auto r = broker_.tool({"send", event, data});
      EXPECT_EQ(r.code, 0) << r.err;
      got = read_answer(fd, 300);
    }
    return got;
  }

  // True once the daemon has ended the connection.
  static bool ended_by_daemon(int fd) {
    return testkit::wait_until([&] {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) return false;
      char buf[256];
      return read(fd, buf, sizeof buf) <= 0;
    });
  }
  std::string standins() const { return testkit::slurp(root_.path("standins.log")); }

  // A client on the daemon's port at address, once the daemon has taken
  // it; -1 when the connection is refused.
  int connect_bench(const char *address = nullptr) {
    if (address == nullptr) address = address_;
    // Taken: a new connection, or one refused (the daemon is full).
    auto taken = [&] { return testkit::count(log(), "new connection") + testkit::count(log(), " clients connected"); };
    int before = taken();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    fds_.push_back(fd);
    // in the socket before the daemon takes the connection
    if (!first_bytes_.empty()) send_raw(fd, first_bytes_);
    testkit::wait_until([&] { return taken() > before; }, testkit::kWaitMs);
    return fd;
  }

  static void send_raw(int fd, const std::string &s) { ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

  // What arrives until an answer is complete, or nothing more for
  // timeout_ms. A line's answer ends with CR LF when it wrote a result; a
  // line that only failed writes "ERR!\n" for each error and nothing after.
  static std::string read_answer(int fd, int timeout_ms = testkit::kWaitMs) {
    std::string got;
    for (;;) {
      bool only_errors = !got.empty() && got.size() % 5 == 0;
      for (size_t i = 0; only_errors && i < got.size(); i += 5) only_errors = got.compare(i, 5, "ERR!\n") == 0;
      bool done = only_errors || (got.size() >= 2 && got.compare(got.size() - 2, 2, "\r\n") == 0);
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, done ? 0 : timeout_ms) <= 0) return got;
      char buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  std::string ask(const std::string &line, int timeout_ms = testkit::kWaitMs) { return ask(client_, line, timeout_ms); }
  std::string ask(int fd, const std::string &line, int timeout_ms = testkit::kWaitMs) {
    send_raw(fd, line + "\r\n");
    return read_answer(fd, timeout_ms);
  }

  std::string evsim(const std::string &line) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = root_.path("var/run/evsim.sock");
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return "no connection";
    }
    std::string l = line + "\n", r;
    (void)!write(fd, l.data(), l.size());
    char c;
    struct pollfd pf = {fd, POLLIN, 0};
    while (poll(&pf, 1, 30000) > 0 && read(fd, &c, 1) == 1 && c != '\n') r += c;
    close(fd);
    return r;
  }

  // A device file's value, without a line end.
  std::string sys(const std::string &rel) {
    std::string v = testkit::slurp(root_.path(rel));
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  testkit::TempRoot root_{"benchtalk"};
  testkit::BusBroker broker_{root_};
  testkit::BusPeer peer_{root_, broker_};
  testkit::Process evsim_, daemon_;
  std::string path_;
  std::vector<int> fds_;
  int client_ = -1;
  // What each client connect_bench() makes sends at once ("": nothing).
  std::string first_bytes_;
  int port_ = 0;
  const char *address_ = "127.0.0.1";  // where connect_bench() connects
};

// ---- the link ----

TEST_F(Bench, LinesSplitMergedAndPending) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(ask("*IDN?"), "7J2001000001,mennekesleft,schukoright,2.4.1\r\n");

  // one command over two writes runs once, when its CR LF arrives
  send_raw(client_, "*OP");
  usleep(100000);
  send_raw(client_, "C?\r\n");
  EXPECT_EQ(read_answer(client_), "1\r\n");
  EXPECT_EQ(read_answer(client_, 200), "");

  // two lines in one write: two answers in order
  send_raw(client_, "*OPT?\r\nSYST:VERS?\r\n");
  std::string both = read_answer(client_);
  if (both.find("1999.0") == std::string::npos) both += read_answer(client_);
  EXPECT_EQ(both, "\"FC-0042\"\r\n1999.0\r\n");

  // a bare line feed does not end a line
  send_raw(client_, "*OPC?\n");
  EXPECT_EQ(read_answer(client_, 300), "");
  send_raw(client_, "\r\n");
  EXPECT_EQ(read_answer(client_), "1\r\n");

  // unknown header: ERR! at once, -113 queued
  EXPECT_EQ(ask("TST:POWERMODULE 1,2,3"), "ERR!\n");
  EXPECT_EQ(ask("SYST:ERR?"), "-113,\"Undefined header\"\r\n");
  EXPECT_EQ(ask("SYST:ERR:COUN?"), "0\r\n");
  EXPECT_EQ(ask("SYSTem:COMMunication:TCPIP:CONTROL?"), "ERR!\n");
  EXPECT_TRUE(wait_log("**SCPI_SystemCommTcpipControlQ not implemented")) << log();

  std::string help = ask("*HELP");
  EXPECT_EQ(help.rfind("\"*IDN? Get connectivity info\n*RST Reset charger\n", 0), 0u) << help;
  EXPECT_NE(help.find("TST:GLOWPANEL Check if there is an advertising screen <ip address>\n\n\"\r\n"), std::string::npos);

  // a second client gets the answers to its own lines, and only those;
  // each has its own error queue
  int second = connect_bench();
  ASSERT_GE(second, 0);
  send_raw(client_, "*OPT?\r\n");
  EXPECT_EQ(read_answer(client_), "\"FC-0042\"\r\n");
  EXPECT_EQ(ask(second, "SYST:VERS?"), "1999.0\r\n");
  EXPECT_EQ(ask(second, "NO:SUCH"), "ERR!\n");
  send_raw(client_, "*CLS\r\n");
  EXPECT_EQ(ask(client_, "SYST:ERR:COUN?"), "0\r\n");
  EXPECT_EQ(ask(second, "SYST:ERR:COUN?"), "1\r\n");
  EXPECT_EQ(read_answer(client_, 200), "");

  // the second client leaves: the first goes on
  close(second);
  fds_.pop_back();
  ASSERT_TRUE(testkit::wait_until([&] { return log().find("connection closed") != std::string::npos; }));
  EXPECT_EQ(ask("*OPT?"), "\"FC-0042\"\r\n");

  // lines and the end of the stream in one go: every answer before the close
  int third = connect_bench();
  ASSERT_GE(third, 0);
  send_raw(third, "*OPC?\r\n*OPT?\r\nSYST:VERS?\r\n");
  shutdown(third, SHUT_WR);
  std::string all;
  char buf[256];
  for (;;) {
    struct pollfd p = {third, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = read(third, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(all, "1\r\n\"FC-0042\"\r\n1999.0\r\n");

  // socat as a bench client
  testkit::Process socat;
  testkit::Process::Options so;
  so.out = root_.path("socat.out");
  so.stdin_pipe = true;
  ASSERT_TRUE(socat.start({"socat", "-", "TCP:127.0.0.1:" + std::to_string(port_) + ",crlf"}, so));
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(log(), "new connection") >= 4; }));
  socat.write("*OPT?\n");
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::slurp(root_.path("socat.out")) == "\"FC-0042\"\n"; }))
      << testkit::slurp(root_.path("socat.out"));
  socat.close_stdin();
}

TEST_F(Bench, OverlongLineIsDroppedAndTheLinkGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string big(600000, 'A');
  send_raw(client_, big);
  send_raw(client_, big + "\r\n*OPC?\r\n");
  EXPECT_EQ(read_answer(client_), "1\r\n");
  EXPECT_NE(log().find("line longer than 538688 bytes dropped"), std::string::npos);
}

TEST_F(Bench, OneCommandAtATimeAndEachAnswerToItsOwnClient) {
  ASSERT_NO_FATAL_FAILURE(start());
  int other = connect_bench();
  ASSERT_GE(other, 0);
  const char *card = R"({"tag_uid":"04A1B2C3","tag_type":1,"accepted":true})";

  // The first client's command waits for a card: the other's line waits
  // for it, then each gets its own answer and nothing of the other's.
  send_raw(client_, "TST:UID?\r\n");
  ASSERT_TRUE(testkit::wait_until([&] { return log().find("TST:UID? waiting") != std::string::npos; })) << log();
  send_raw(other, "*OPT?\r\n");
  EXPECT_EQ(read_answer(other, 300), "");
  EXPECT_EQ(event_until_answer(client_, "rfid.tag", card), "\"ok\"\r\n");
  EXPECT_EQ(read_answer(other), "\"FC-0042\"\r\n");
  EXPECT_EQ(read_answer(client_, 200), "");

  // A client that leaves while its command waits: the command and its
  // held line end on their own, and the first client goes on.
  send_raw(other, "TST:UID?\r\n*OPT?\r\n");
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(log(), "TST:UID? waiting") == 2; })) << log();
  close(other);
  fds_.erase(std::find(fds_.begin(), fds_.end(), other));
  ASSERT_TRUE(testkit::wait_until([&] { return log().find("connection closed") != std::string::npos; }));
  send_raw(client_, "*OPC?\r\n");
  EXPECT_EQ(event_until_answer(client_, "rfid.tag", card), "1\r\n");
  EXPECT_EQ(ask("SYST:VERS?"), "1999.0\r\n");
}

TEST_F(Bench, IdleClientsAreClosedAndTheBenchGetsIn) {
  // 60 s of silence are 1 s here.
  ASSERT_NO_FATAL_FAILURE(start(kInterfaces, 60));
  for (int i = 1; i < 8; i++) ASSERT_GE(connect_bench(), 0) << i;
  for (int fd : fds_) EXPECT_TRUE(ended_by_daemon(fd)) << fd;
  EXPECT_EQ(testkit::count(log(), "connection from 127.0.0.1 closed: idle for 60 s"), 8);
  client_ = connect_bench();
  ASSERT_GE(client_, 0);
  EXPECT_EQ(ask("*OPT?"), "\"FC-0042\"\r\n");
}

// Eight clients that each dribble a line that never ends, a byte at a
// time, are closed one time-out after their line began, as silent ones are;
// the bench, trying all along, then gets in and is served.
TEST_F(Bench, DribblingClientsAreClosedAndTheBenchGetsIn) {
  // 60 s are 1 s here. Each line begins before the daemon takes the
  // client, so that no time-out finds one of them still silent.
  first_bytes_ = "*";
  ASSERT_NO_FATAL_FAILURE(start(kInterfaces, 60));
  for (int i = 1; i < 8; i++) ASSERT_GE(connect_bench(), 0) << i;
  first_bytes_.clear();
  const std::vector<int> dribblers = fds_;
  std::string answer;
  EXPECT_TRUE(testkit::wait_until([&] {
    for (int fd : dribblers) (void)send(fd, "*", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Taken into the kept place; its command closes the oldest dribbler.
    int bench = connect_bench();
    if (bench < 0) return false;
    if (send(bench, "*OPT?\r\n", 7, MSG_NOSIGNAL) == 7) answer = read_answer(bench);
    if (!answer.empty()) return true;
    close(bench);
    fds_.pop_back();
    return false;
  })) << log();
  EXPECT_EQ(answer, "\"FC-0042\"\r\n");
  for (int fd : dribblers) EXPECT_TRUE(ended_by_daemon(fd)) << fd;
  // Each closed after its time-out, or one of them for the bench.
  EXPECT_EQ(testkit::count(log(), "connection from 127.0.0.1 closed: no whole line within 60 s") +
                testkit::count(log(), "connection from 127.0.0.1 closed: no command since it connected"),
            8)
      << log();
  // No other client was closed for silence: at most the bench itself, once
  // its answer was out and the test took a second (of the daemon's time) to
  // look.
  EXPECT_LE(testkit::count(log(), "idle for"), 1) << log();
}

// Slow clients of every kind beside a client that keeps sending commands:
// only a line that names a command of the table (answered or failed) keeps
// a client; each slow one is closed one time-out after it connected, and
// the bench then gets in.
TEST_F(Bench, OnlyCommandsKeepAClient) {
  // 60 s are 6 s here: the keeper's commands come far more often.
  ASSERT_NO_FATAL_FAILURE(start(kInterfaces, 10));
  struct Slow {
    const char *kind;
    std::string each_round;  // what it sends at every round
    const char *closed;      // the daemon's log line when it closes it
  };
  const Slow slow[] = {
      {"silent", "", "closed: idle for 60 s"},
      {"empty lines", "\r\n", "closed: no command within 60 s"},
      {"blank lines", " \t \r\n", "closed: no command within 60 s"},
      {"an unknown command", "TST:POWERMODULE 1,2,3\r\n", "closed: no command within 60 s"},
      {"bare line feeds", "\n", "closed: no whole line within 60 s"},
      {"a line dribbled", "*", "closed: no whole line within 60 s"},
      {"a line of carriage returns", "\r", "closed: no whole line within 60 s"},
  };
  std::vector<int> fds;
  for (const Slow &k : slow) {
    fds.push_back(connect_bench());
    ASSERT_GE(fds.back(), 0) << k.kind;
  }
  // The keeper's commands: one answered, one that fails.
  const std::pair<const char *, const char *> keep[] = {{"*OPC?", "1\r\n"},
                                                        {"GET:SETTING talvend,ocpp,missing", "\"unknown\"ERR!\n\r\n"}};
  std::vector<bool> open(fds.size(), true);
  size_t round = 0;
  auto all_closed = [&] { return std::none_of(open.begin(), open.end(), [](bool o) { return o; }); };
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(testkit::kWaitMs);
  while (!all_closed() && std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < fds.size(); i++) {
      if (!open[i]) continue;
      char buf[4096];
      ssize_t n;
      while ((n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        open[i] = false;
        continue;
      }
      if (!slow[i].each_round.empty())
        (void)send(fds[i], slow[i].each_round.data(), slow[i].each_round.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    const auto &k = keep[round++ % 2];
    ASSERT_EQ(ask(k.first), k.second) << "round " << round << "\n" << log();
    poll(nullptr, 0, 100);  // the pace of the slow clients
  }
  for (size_t i = 0; i < fds.size(); i++) EXPECT_FALSE(open[i]) << slow[i].kind;
  std::string l = log();
  for (const char *line : {"closed: idle for 60 s", "closed: no command within 60 s", "closed: no whole line within 60 s"}) {
    int want = 0;
    for (const Slow &k : slow) want += std::string(k.closed) == line;
    EXPECT_EQ(testkit::count(l, line), want) << line << "\n" << l;
  }
  // The keeper outlived them all; the bench gets a place.
  EXPECT_EQ(ask("*OPT?"), "\"FC-0042\"\r\n");
  int bench = connect_bench();
  ASSERT_GE(bench, 0);
  EXPECT_EQ(ask(bench, "*OPT?"), "\"FC-0042\"\r\n");
  EXPECT_EQ(testkit::count(log(), "clients connected"), 0);
}

// Eight places and a kept one: a ninth client is taken, a tenth refused,
// and the ninth's first command closes the client idle the longest.
TEST_F(Bench, EightPlacesAndOneKeptForACommand) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (int i = 1; i < 8; i++) ASSERT_GE(connect_bench(), 0) << i;
  const std::vector<int> holders = fds_;  // client_ first, the oldest
  int ninth = connect_bench();
  ASSERT_GE(ninth, 0);
  int tenth = connect_bench();
  ASSERT_GE(tenth, 0);  // taken by the kernel, then closed by the daemon
  EXPECT_TRUE(ended_by_daemon(tenth));
  EXPECT_TRUE(testkit::wait_until([&] { return log().find("refused: 9 clients connected") != std::string::npos; }));
  EXPECT_EQ(ask(ninth, "*OPT?"), "\"FC-0042\"\r\n");
  EXPECT_TRUE(ended_by_daemon(holders[0]));
  EXPECT_NE(log().find("closed: no command since it connected, and a new client sent a command"), std::string::npos);
  // The place is free again; the ninth keeps its own.
  int next = connect_bench();
  ASSERT_GE(next, 0);
  EXPECT_EQ(ask(next, "*OPT?"), "\"FC-0042\"\r\n");
  EXPECT_TRUE(ended_by_daemon(holders[1]));
  EXPECT_EQ(ask(ninth, "SYST:VERS?"), "1999.0\r\n");
}

// A client that sends a command now and then (every 20 s) keeps its place
// beside eight that send one every second and reconnect, at once when they
// are closed and of their own after a few commands: their new connections
// never close it, whenever they come.
TEST_F(Bench, ACommandNowAndThenKeepsAPlaceBesideClientsThatReconnect) {
  // 60 s are 15 s here.
  constexpr int kScale = 4;
  ASSERT_NO_FATAL_FAILURE(start(kInterfaces, kScale));
  ASSERT_EQ(ask("*OPC?"), "1\r\n");
  const std::string py =
      "import socket,sys,threading,time\n"
      "port,scale=int(sys.argv[1]),int(sys.argv[2])\n"
      "def churn():\n"
      "  while True:\n"
      "    try:\n"
      "      s=socket.create_connection(('127.0.0.1',port))\n"
      "      for i in range(3):\n"
      "        s.sendall(b'*OPC?\\r\\n')\n"
      "        if not s.recv(64): break\n"
      "        time.sleep(1.0/scale)\n"
      "      s.close()\n"
      "    except OSError: pass\n"
      "for i in range(8): threading.Thread(target=churn,daemon=True).start()\n"
      "threading.Event().wait()\n";
  testkit::Process churners;
  ASSERT_TRUE(churners.start({"/usr/bin/python3", "-c", py, std::to_string(port_), std::to_string(kScale)}));
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(log(), "new connection") >= 9; })) << log();
  for (int round = 0; round < 4; round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20000 / kScale));
    ASSERT_EQ(ask("*OPC?"), "1\r\n") << "round " << round << "\n" << log();
  }
  churners.stop();
  // The churners came and went all along.
  EXPECT_GT(testkit::count(log(), "new connection"), 20) << log();
}

// A peer that connects over and over while every place is held is refused
// each time and logged once a minute, then counted.
TEST_F(Bench, RefusalsAreLoggedOnceAMinute) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (int i = 1; i < 9; i++) ASSERT_GE(connect_bench(), 0) << i;
  constexpr int kConnections = 200;
  const auto began = std::chrono::steady_clock::now();
  const std::string py =
      "import socket,sys\n"
      "port,n=int(sys.argv[1]),int(sys.argv[2])\n"
      "for i in range(n):\n"
      "  s=socket.create_connection(('127.0.0.1',port))\n"
      "  s.settimeout(30)\n"
      "  if s.recv(1)!=b'': sys.exit(1)\n"
      "  s.close()\n";
  testkit::Process flooder;
  ASSERT_TRUE(flooder.start({"/usr/bin/python3", "-c", py, std::to_string(port_), std::to_string(kConnections)}));
  int st = 0;
  ASSERT_TRUE(flooder.wait_for(testkit::kWaitMs, st));
  EXPECT_EQ(testkit::exit_code(st), 0);
  const auto minutes =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() / 60 + 2;
  int lines = testkit::count(log(), "clients connected") + testkit::count(log(), "every place held:");
  EXPECT_GE(lines, 1) << log();
  EXPECT_LE(lines, 2 * minutes) << log();
  EXPECT_LT(lines, 10) << log();
  EXPECT_EQ(ask("*OPT?"), "\"FC-0042\"\r\n");
}

// A client that sends bad lines over and over gets every error answered
// and queued; the log gets one line a minute.
TEST_F(Bench, ErrorsOfAChattyClientAreLoggedOnceAMinute) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kLines = 200;
  const auto began = std::chrono::steady_clock::now();
  const char *bad[] = {"TST:NOSUCH", "GET:SETTING", "SET:SETTING talvend,ocpp,url,'a\x01'", "*ESE x"};
  for (int i = 0; i < kLines; i++) ASSERT_EQ(ask(bad[i % 4]), "ERR!\n") << i;
  EXPECT_EQ(ask("SYST:ERR:COUN?"), "17\r\n");  // the queue is full
  const auto minutes =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() / 60 + 2;
  int lines = testkit::count(log(), "**ERROR") + testkit::count(log(), "command errors:");
  EXPECT_GE(lines, 1) << log();
  EXPECT_LE(lines, 2 * minutes) << log();
  EXPECT_EQ(ask("*OPT?"), "\"FC-0042\"\r\n");
}

// Refused settings by the hundred, each from a client that leaves before
// its answer is written, add a few lines to the log: each kind of refusal,
// the errors and the answers lost once a minute, then counted.
TEST_F(Bench, RefusedSettingsAndLostAnswersAreLoggedOnceAMinute) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kClients = 500;
  const std::string py =
      "import socket,sys\n"
      "port,n=int(sys.argv[1]),int(sys.argv[2])\n"
      "refused=[b\"'ws://a\\x01'\", b\"' ws://a'\", b\"'ws://a\\xff'\", b\"'ws://a\\xc2\\x85'\"]\n"
      "for i in range(n):\n"
      "  s=socket.create_connection(('127.0.0.1',port))\n"
      "  s.settimeout(30)\n"
      "  s.sendall(b'SET:SETTING talvend,ocpp,url,'+refused[i%4]+b'\\r\\nSET:SETTING talvend,ocpp,nosuch,1\\r\\n')\n"
      "  s.recv(1)\n"  // the first answer has begun: the second will find the client gone
      "  s.close()\n";
  testkit::Process flooder;
  ASSERT_TRUE(flooder.start({"/usr/bin/python3", "-c", py, std::to_string(port_), std::to_string(kClients)}));
  int st = 0;
  ASSERT_TRUE(flooder.wait_for(testkit::kWaitMs, st));
  EXPECT_EQ(testkit::exit_code(st), 0);
  // Every client it made is closed again.
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(log(), "connection closed") >= kClients; })) << log();
  EXPECT_EQ(ask("*OPC?"), "1\r\n");
  const std::string l = log();
  int logged = 0;
  for (const char *what : {"SET:SETTING", "**ERROR", "Failed to write", "errno"}) logged += testkit::count(l, what);
  EXPECT_LT(logged, 10) << l;
  EXPECT_GE(testkit::count(l, "refused: the value"), 2) << l;
  EXPECT_EQ(testkit::slurp(root_.path("etc/config/talvend")).find("ws://a"), std::string::npos);
}

// Eight clients of each slow kind hold every place; a client that sends a
// command gets in at once, is served, and keeps its place. The client idle
// the longest is closed for it, unless every one sent a command within the
// last 30 s.
struct HolderCase {
  const char *name;
  const char *first;        // sent once when it connects ("": nothing)
  std::string answer;       // what that first line is answered ("": nothing,
                            // and it is sent with its line end)
  bool reconnecting;        // the eight reconnect the moment they are closed
  bool held = false;        // their command keeps them: none is closed
  int time_scale = 1;
  int idle_ms = 0;          // how long (of the daemon's time) they wait
};

void PrintTo(const HolderCase &c, std::ostream *os) { *os << c.name; }

class BenchHolders : public Bench, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(BenchHolders, AClientThatSendsACommandGetsIn) {
  const HolderCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(kInterfaces, c.time_scale));
  close(client_);
  fds_.clear();
  ASSERT_TRUE(testkit::wait_until([&] { return log().find("connection closed") != std::string::npos; }));
  testkit::Process loopers;
  std::vector<int> holders;
  if (c.reconnecting) {
    const std::string py =
        "import socket,sys,threading\n"
        "port=int(sys.argv[1])\n"
        "def hold():\n"
        "  while True:\n"
        "    try:\n"
        "      s=socket.create_connection(('127.0.0.1',port))\n"
        "      while s.recv(4096): pass\n"
        "      s.close()\n"
        "    except OSError: pass\n"
        "for i in range(8): threading.Thread(target=hold,daemon=True).start()\n"
        "threading.Event().wait()\n";
    ASSERT_TRUE(loopers.start({"/usr/bin/python3", "-c", py, std::to_string(port_)}));
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(log(), "new connection") >= 9; })) << log();
  } else {
    for (int i = 0; i < 8; i++) {
      int fd = connect_bench();
      ASSERT_GE(fd, 0) << i;
      if (c.answer.empty())
        send_raw(fd, c.first);
      else
        EXPECT_EQ(ask(fd, c.first), c.answer) << i;
      holders.push_back(fd);
    }
  }
  // At least this long after the holders' last line (a bound from below).
  std::this_thread::sleep_for(std::chrono::milliseconds(c.idle_ms / c.time_scale));
  int bench = connect_bench();
  ASSERT_GE(bench, 0);
  EXPECT_EQ(ask(bench, "*OPT?"), "\"FC-0042\"\r\n") << log();
  if (!holders.empty() && !c.held) EXPECT_TRUE(ended_by_daemon(holders[0])) << log();
  // It keeps its place, whatever the others do meanwhile.
  for (int i = 0; i < 3; i++) EXPECT_EQ(ask(bench, "SYST:VERS?"), "1999.0\r\n") << i << log();
  EXPECT_EQ(testkit::count(log(), "and a new client sent a command"), c.held ? 0 : 1) << log();
  if (c.held) {
    // Every holder is still served; the kept place stays taken meanwhile.
    for (int fd : holders) EXPECT_EQ(ask(fd, "*OPC?"), "1\r\n") << log();
    int tenth = connect_bench();
    ASSERT_GE(tenth, 0);
    EXPECT_TRUE(ended_by_daemon(tenth));
  }
  loopers.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BenchHolders,
    ::testing::Values(HolderCase{"Silent", "", "", false}, HolderCase{"EmptyLines", "\r\n", "", false},
                      HolderCase{"UnknownCommand", "TST:POWERMODULE 1,2,3", "ERR!\n", false},
                      HolderCase{"OneCommandJustNow", "*OPC?", "1\r\n", false, true},
                      // past the 30 s a command holds a place, before the 60 s of the time-out
                      HolderCase{"OneCommandThenIdle", "*OPC?", "1\r\n", false, false, 4, 32000},
                      HolderCase{"Reconnecting", "", "", true}),
    [](const ::testing::TestParamInfo<HolderCase> &i) { return std::string(i.param.name); });

// ---- reach ----

struct ReachCase {
  const char *name;
  const char *interface;  // option interface of package benchtalk, or none
  std::vector<const char *> reached, refused;
  const char *production = "on";  // the maker package's switch, or none
};

void PrintTo(const ReachCase &c, std::ostream *os) { *os << c.name; }

class BenchReach : public Bench, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(BenchReach, ServesOnlyOnTheAddressItsSettingNames) {
  const ReachCase &c = GetParam();
  std::string korvanta = "config korvanta 'korvanta'\n\toption release '2.4.1'\n\toption factory_code 'FC-0042'\n";
  if (c.production) korvanta += std::string("\toption production '") + c.production + "'\n";
  root_.write("etc/config/korvanta", korvanta);
  if (c.interface) root_.write("etc/config/benchtalk", std::string("config internal 'internal'\n\toption interface '") +
                                                        c.interface + "'\n");
  if (!c.reached.empty()) address_ = c.reached.front();
  ASSERT_NO_FATAL_FAILURE(start(kInterfaces, 1, !c.reached.empty()));
  for (const char *a : c.reached) {
    int fd = connect_bench(a);
    ASSERT_GE(fd, 0) << a;
    EXPECT_EQ(ask(fd, "*OPT?"), "\"FC-0042\"\r\n") << a;
  }
  for (const char *a : c.refused) EXPECT_EQ(connect_bench(a), -1) << a;
  if (c.reached.empty()) EXPECT_EQ(testkit::count(log(), "no test server"), 1) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, BenchReach,
    ::testing::Values(ReachCase{"none_every_address", nullptr, {"127.0.0.1", "127.0.0.3"}, {}},
                      ReachCase{"one_address", "127.0.0.2", {"127.0.0.2"}, {"127.0.0.1", "127.0.0.3"}},
                      ReachCase{"not_an_address", "eth0", {}, {"127.0.0.1"}},
                      ReachCase{"released_unit", nullptr, {}, {"127.0.0.1", "127.0.0.3"}, "off"},
                      ReachCase{"never_in_production", nullptr, {}, {"127.0.0.1"}, nullptr}),
    [](const ::testing::TestParamInfo<ReachCase> &i) { return std::string(i.param.name); });

TEST_F(Bench, ItsOwnReachIsNotWritableOverTheBench) {
  root_.write("etc/config/benchtalk", "config internal 'internal'\n\toption interface '127.0.0.1'\n");
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string before = testkit::slurp(root_.path("etc/config/benchtalk"));
  const char *refused[] = {
      "SET:SETTING benchtalk,internal,interface,0.0.0.0",
      "SET:SETTING benchtalk,internal,other,1",
      "SET:SETTING korvanta,korvanta,production,on",
      "SET:SETTING korvanta,@korvanta[0],production,yes",
  };
  for (const char *line : refused) {
    EXPECT_EQ(ask(line), "ERR!\n") << line;
    EXPECT_EQ(ask("SYST:ERR?"), "-203,\"Command protected\"\r\n") << line;
  }
  EXPECT_EQ(testkit::slurp(root_.path("etc/config/benchtalk")), before);
  EXPECT_NE(testkit::slurp(root_.path("etc/config/korvanta")).find("production 'on'"), std::string::npos);
  // The end-of-line step releases the unit: at its next start it serves nothing.
  EXPECT_EQ(ask("SET:SETTING korvanta,korvanta,production,off"), "\"off\"\r\n");
  EXPECT_EQ(ask("SET:SETTING korvanta,korvanta,release,2.4.2"), "\"2.4.2\"\r\n");
  daemon_.stop();
  testkit::Process::Options o;
  o.err = root_.path("benchtalk.err");
  setenv("BENCHTALK_PORT", std::to_string(port_).c_str(), 1);
  ASSERT_TRUE(daemon_.start({BENCHTALK_PROGRAM}, o));
  unsetenv("BENCHTALK_PORT");
  ASSERT_TRUE(testkit::wait_until([&] { return log().find("no test server") != std::string::npos; })) << log();
  EXPECT_EQ(connect_bench(), -1);
}

// ---- secrets ----

TEST_F(Bench, SecretsAreAnsweredAndLoggedMasked) {
  root_.write("etc/config/talvend",
              "config internal 'internal'\n\toption http_auth_username 'bench'\n\toption http_auth_password 's3cret'\n"
              "\toption ssl_key_passphrase 'phr4se'\n\toption ssl_key_filepath '/etc/talvend/key.pem'\n");
  root_.write("etc/config/skyrelay",
              "config device 'device'\n\toption provision_secret 'pr0v'\n\toption provision_key 'k3y'\n"
              "\toption token 't0ken'\n\toption public_key 'pub'\n");
  root_.write("etc/config/wireless", "config wifi-iface 'ap'\n\toption psk 'wp4'\n\toption key 'wk3y'\n");
  root_.write("tmp/.config/talvend_rt", "config common 'common'\n\toption AuthorizationKey '0011223344556677'\n");
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char *line;
    const char *answer;
  } cases[] = {
      {"GET:SETTING talvend,internal,http_auth_password", "********"},
      {"GET:SETTING talvend,internal,ssl_key_passphrase", "********"},
      {"GET:SETTING skyrelay,device,provision_secret", "********"},
      {"GET:SETTING skyrelay,device,provision_key", "********"},
      {"GET:SETTING skyrelay,device,token", "********"},
      {"GET:SETTING wireless,ap,psk", "********"},
      {"GET:SETTING wireless,ap,key", "********"},
      {"GET:RUNTIME talvend_rt,common,AuthorizationKey", "********"},
      {"SET:SETTING talvend,internal,http_auth_password,n3wpass", "********"},
      // not secrets
      {"GET:SETTING talvend,internal,http_auth_username", "bench"},
      {"GET:SETTING talvend,internal,ssl_key_filepath", "/etc/talvend/key.pem"},
      {"GET:SETTING skyrelay,device,public_key", "pub"},
  };
  for (const Case &c : cases) EXPECT_EQ(ask(c.line), std::string("\"") + c.answer + "\"\r\n") << c.line;
  // the value set is the one written
  EXPECT_NE(testkit::slurp(root_.path("etc/config/talvend")).find("'n3wpass'"), std::string::npos);

  // a bus call carries its secrets, its log line does not
  EXPECT_EQ(ask(R"(SET:UBUS_SETTING hmi,set_configuration,'{"password":"b4sic","auth":{"token":"t0k"},"language":"de"}')"),
            "\"call ok\"\r\n");
  EXPECT_TRUE(peer_.wait_log(R"("args":{"password":"b4sic","auth":{"token":"t0k"},"language":"de"})")) << peer_.log();
  ASSERT_TRUE(testkit::wait_until([&] { return log().find(R"("language": "de")") != std::string::npos ||
                                               log().find(R"("language":"de")") != std::string::npos; })) << log();
  for (const char *secret : {"s3cret", "phr4se", "pr0v", "k3y", "t0ken", "wp4", "wk3y", "0011223344556677", "n3wpass",
                             "b4sic", "t0k\""})
    EXPECT_EQ(log().find(secret), std::string::npos) << secret;
}

// ---- settings ----

TEST_F(Bench, SettingsAndRuntimeOptions) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string uci = std::string(STATION_BUILD_DIR) + "/platform/uci/uci";
  EXPECT_EQ(ask("GET:SETTING talvend,ocpp,url"), "\"ws://cs.example/ocpp\"\r\n");
  EXPECT_EQ(ask("SET:SETTING talvend,ocpp,url,'ws://other:9000/x,y'"), "\"ws://other:9000/x,y\"\r\n");
  testkit::Process tool;
  testkit::Process::Options o;
  o.out = root_.path("uci.out");
  ASSERT_TRUE(tool.start({uci, "get", "talvend.ocpp.url"}, o));
  tool.wait();
  EXPECT_EQ(testkit::slurp(o.out), "ws://other:9000/x,y\n");
  EXPECT_EQ(ask("GET:SETTING talvend,ocpp,url"), "\"ws://other:9000/x,y\"\r\n");

  EXPECT_EQ(ask("GET:SETTING talvend,ocpp,missing"), "\"unknown\"ERR!\n\r\n");
  EXPECT_EQ(ask("SET:SETTING talvend,nosection,x,1"), "\"unknown\"ERR!\n\r\n");
  root_.write("x", "config x 'x'\n\toption y 'secret'\n");
  EXPECT_EQ(ask("GET:SETTING ../x,x,y"), "ERR!\n");
  EXPECT_EQ(ask("GET:SETTING nopackage,x,y"), "ERR!\n");
  EXPECT_EQ(ask("GET:SETTING talvend,ocpp"), "ERR!\n");
  EXPECT_EQ(ask("SYST:ERR?"), "-200,\"Execution error\"\r\n");
  EXPECT_EQ(ask("SYST:ERR?"), "-200,\"Execution error\"\r\n");
  EXPECT_EQ(ask("SYST:ERR?"), "-200,\"Execution error\"\r\n");
  EXPECT_EQ(ask("SYST:ERR?"), "-200,\"Execution error\"\r\n");
  EXPECT_EQ(ask("SYST:ERR?"), "-109,\"Missing parameter\"\r\n");
  EXPECT_EQ(ask("GET:SETTING " + std::string(64, 'p') + ",a,b"), "ERR!\n");
  EXPECT_EQ(ask("SYST:ERR?"), "-224,\"Illegal parameter value\"\r\n");

  // a saved, uncommitted run-time value
  root_.write("tmp/.config/talvend_rt", "config common 'common'\n\toption state 'idle'\n");
  testkit::Process set;
  ASSERT_TRUE(set.start({uci, "-c", root_.path("tmp/.config"), "set", "talvend_rt.common.state=charging"}));
  set.wait();
  EXPECT_EQ(ask("GET:RUNTIME talvend_rt,common,state"), "\"charging\"\r\n");
  EXPECT_EQ(ask("GET:RUNTIME talvend_rt,common,nothing"), "\"unknown\"ERR!\n\r\n");
  EXPECT_EQ(ask("GET:RUNTIME missing_rt,common,state"), "ERR!\n");

  // any bus method with a JSON message
  EXPECT_EQ(ask(R"(SET:UBUS_SETTING hmi,set_configuration,'{"rfid_enabled": false, "language": "de"}')"),
            "\"call ok\"\r\n");
  EXPECT_TRUE(peer_.wait_log(R"("object":"hmi","method":"set_configuration","args":{"rfid_enabled":false,"language":"de"})"))
      << peer_.log();
  EXPECT_EQ(ask("SET:UBUS_SETTING hmi,no_such_method,'{}'"), "\"could not make call!\"ERR!\n\r\n");
  EXPECT_EQ(ask("SET:UBUS_SETTING nobody,x,'{}'"), "ERR!\n");
  EXPECT_EQ(ask("SET:UBUS_SETTING hmi,set_configuration,'not json'"), "ERR!\n");
}

// SET:SETTING changes only an option the package holds, named exactly as
// the package spells it, in a section named in the package, and stores the
// value as given: a value that begins or ends with white space or holds a
// control byte is refused, never trimmed. A refused line writes nothing.
TEST_F(Bench, SetSettingTakesOnlyOptionsAsThePackageSpellsThem) {
  root_.write("etc/config/talvend", "config ocpp 'ocpp'\n\toption url 'ws://cs.example/ocpp'\n"
                                    "\tlist peer '10.0.0.1'\n\tlist peer '10.0.0.2'\n");
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string unknown = "\"unknown\"ERR!\n\r\n";
  struct Case {
    const char *args;      // package, section, option, value
    std::string answer;
    const char *error;     // the error queued, or none
    const char *stored;    // what the package file holds then, or none: nothing written
  } cases[] = {
      // names exactly as the package spells them
      {"korvanta,korvanta,Production,on", unknown, "-200", nullptr},
      {"korvanta,korvanta,Production,off", unknown, "-200", nullptr},
      {"korvanta,korvanta,PRODUCTION,off", unknown, "-200", nullptr},
      {"korvanta,Korvanta,production,off", unknown, "-200", nullptr},
      {"korvanta,@Korvanta[0],release,2.5", unknown, "-200", nullptr},
      {"Korvanta,korvanta,production,off", "ERR!\n", "-200", nullptr},
      {"talvend,ocpp,Url,ws://x", unknown, "-200", nullptr},
      // options the package lacks, or that GET:SETTING does not read
      {"korvanta,korvanta,newoption,1", unknown, "-200", nullptr},
      {"korvanta,korvanta,'',1", unknown, "-200", nullptr},
      {"talvend,ocpp,peer,10.0.0.3", unknown, "-200", nullptr},
      // white space at an end of a quoted value
      {"korvanta,korvanta,production,'off '", "ERR!\n", "-224", nullptr},
      {"korvanta,korvanta,production,' off'", "ERR!\n", "-224", nullptr},
      {"korvanta,korvanta,production,'off\t'", "ERR!\n", "-224", nullptr},
      {"korvanta,korvanta,release,\"2.4.2 \"", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,' '", "ERR!\n", "-224", nullptr},
      // control bytes anywhere in a value: one line of text is stored
      {"talvend,ocpp,url,'ws://a\nb'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,\"ws://a\nconfig x 'y'\"", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\rb'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\tb'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\x1b[2Jb'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\x01" "b'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\x7f'", "ERR!\n", "-224", nullptr},
      // valid UTF-8 only, no control character of any kind anywhere (C0,
      // DEL, C1, the line and paragraph separators) and no white space of
      // any kind at either end
      {"talvend,ocpp,url,'ws://a\xc2\x85" "b'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\xc2\x9f'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\xe2\x80\xa8" "b'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\xe2\x80\xa9" "b'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'\xc2\xa0ws://a'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\xc2\xa0'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\xe3\x80\x80'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'\xe2\x80\x83ws://a'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\xe1\x9a\x80'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\xff\xfe'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\xc3'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\xc0\xaf'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\xed\xa0\x80'", "ERR!\n", "-224", nullptr},
      {"talvend,ocpp,url,'ws://a\xf4\x90\x80\x80'", "ERR!\n", "-224", nullptr},
      // a section or option name as the configuration tool takes it
      {"talvend,' ocpp',url,ws://x", unknown, "-200", nullptr},
      {"talvend,'ocpp ',url,ws://x", unknown, "-200", nullptr},
      {"talvend,'ocpp\t',url,ws://x", unknown, "-200", nullptr},
      {"talvend,'\xc2\xa0ocpp',url,ws://x", unknown, "-200", nullptr},
      {"talvend,ocpp,' url',ws://x", unknown, "-200", nullptr},
      {"talvend,ocpp,'url ',ws://x", unknown, "-200", nullptr},
      // only a section named in the package, never one given by its place
      {"korvanta,@korvanta[0],release,2.4.3", unknown, "-200", nullptr},
      {"korvanta,@korvanta[-1],release,2.4.3", unknown, "-200", nullptr},
      {"talvend,@ocpp[0],url,ws://x", unknown, "-200", nullptr},
      {"talvend,'ocpp.url',url,ws://x", unknown, "-200", nullptr},
      // the switch is only turned off
      {"korvanta,korvanta,production,on", "ERR!\n", "-203", nullptr},
      // written as given; a blank after an unquoted value only ends it
      {"talvend,ocpp,url,'ws://a b/c'", "\"ws://a b/c\"\r\n", nullptr, "option url 'ws://a b/c'\n"},
      {"korvanta,korvanta,release,2.4.2 ", "\"2.4.2\"\r\n", nullptr, "option release '2.4.2'\n"},
      {"korvanta,korvanta,production,off ", "\"off\"\r\n", nullptr, "option production 'off'\n"},
      {"talvend,ocpp,url,'ws://caf\xc3\xa9'", "\"ws://caf\xc3\xa9\"\r\n", nullptr, "option url 'ws://caf\xc3\xa9'\n"},
      {"talvend,ocpp,url,'ws://a\xc2\xa0" "b\xf0\x9f\x94\x8c'", "\"ws://a\xc2\xa0" "b\xf0\x9f\x94\x8c\"\r\n", nullptr,
       "option url 'ws://a\xc2\xa0" "b\xf0\x9f\x94\x8c'\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const std::string korvanta = testkit::slurp(root_.path("etc/config/korvanta"));
    const std::string talvend = testkit::slurp(root_.path("etc/config/talvend"));
    EXPECT_EQ(ask(std::string("SET:SETTING ") + c.args), c.answer);
    std::string queued = ask("SYST:ERR?");
    if (c.error)
      EXPECT_EQ(queued.rfind(c.error, 0), 0u) << queued;
    else
      EXPECT_EQ(queued, "0,\"No error\"\r\n");
    if (c.stored == nullptr) {
      EXPECT_EQ(testkit::slurp(root_.path("etc/config/korvanta")), korvanta);
      EXPECT_EQ(testkit::slurp(root_.path("etc/config/talvend")), talvend);
    } else {
      std::string file = std::string(c.args).rfind("korvanta", 0) == 0 ? "korvanta" : "talvend";
      EXPECT_NE(testkit::slurp(root_.path("etc/config/" + file)).find(c.stored), std::string::npos)
          << testkit::slurp(root_.path("etc/config/" + file));
    }
  }
  EXPECT_EQ(testkit::count(testkit::slurp(root_.path("etc/config/korvanta")), "roduction"), 1);
}

TEST_F(Bench, ServicesRebootAndClock) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(ask("TST:ENABLE"), "\"ok\"\r\n");
  EXPECT_EQ(standins(), "pilotrix stop\nhealthcheck stop\nsparkwell stop\n");

  EXPECT_EQ(ask("TST:DISABLE talvendv16"), "\"ok\"\r\n");
  EXPECT_NE(standins().find("talvendv16 stop\n"), std::string::npos);
  EXPECT_TRUE(peer_.wait_log(R"("object":"7J2001000001","method":"set_configuration","args":{"remote_auth":false})"))
      << peer_.log();
  EXPECT_EQ(ask("TST:DISABLE NORVID"), "\"ok\"\r\n");
  EXPECT_TRUE(peer_.wait_log(R"("object":"hmi","method":"set_configuration","args":{"rfid_enabled":false})"));
  EXPECT_EQ(ask("TST:DISABLE chademo"), "ERR!\n");  // no such start script
  EXPECT_EQ(ask("TST:DISABLE nobody"), "ERR!\n");
  // The parameter's error is answered as it is found, before the line.
  EXPECT_TRUE(wait_log("TST:DISABLE is missing first parameter.")) << log();

  EXPECT_EQ(ask("*SET_DATE? 1700000000"), "\"ok\"\r\n");
  EXPECT_EQ(sys("var/run/clock_set"), "1700000000");
  EXPECT_NE(standins().find("hwclock -u -w\n"), std::string::npos);
  EXPECT_EQ(ask("*SET_DATE?"), "ERR!\n");

  // reboot runs a second after the command: the stand-in notes the clock
  script("bin/reboot", (std::string(kStandin) + "date +%s.%N > \"$STATION_ROOT/reboot.time\"\n").c_str());
  timespec sent{};
  clock_gettime(CLOCK_REALTIME, &sent);
  EXPECT_EQ(ask("*RST"), "\"ok\"\r\n");
  EXPECT_TRUE(testkit::wait_until([&] { return standins().find("reboot \n") != std::string::npos; }));
  ASSERT_TRUE(testkit::wait_until([&] { return !sys("reboot.time").empty(); }));
  double after = std::stod(sys("reboot.time")) - (static_cast<double>(sent.tv_sec) + sent.tv_nsec / 1e9);
  EXPECT_GE(after, 0.99);
}

TEST_F(Bench, JournalTails) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(ask("GET:SESSIONS"), "ERR!\n");  // no journal yet
  auto rows = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; i++) s += "\"left\",\"row " + std::to_string(i) + "\",\"12\",\"\"\n";
    return s;
  };
  root_.write("etc/sessions.csv", rows(1, 30));
  struct Case {
    const char *line;
    std::string answer;
  } cases[] = {
      {"GET:SESSIONS", rows(11, 30)},
      {"GET:SESSIONS 5", rows(26, 30)},
      {"GET:SESSIONS 50", rows(11, 30)},
      {"GET:SESSIONS 0", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(ask(c.line), c.answer + "\r\n") << c.line;
  EXPECT_EQ(ask("GET:SESSIONS -1"), "ERR!\n");
  root_.write("etc/warnings.csv", rows(1, 3));
  EXPECT_EQ(ask("STATUS:WARNINGS? 20"), rows(1, 3) + "\r\n");
  EXPECT_EQ(ask("STATUS:WARNINGS? 2"), rows(2, 3) + "\r\n");
  EXPECT_EQ(ask("STATUS:WARNINGS?"), "ERR!\n");
}

// ---- hardware ----

TEST_F(Bench, InputsOutputsAndPwm) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(ask("DIG:PIN? config3"), "0\r\n");
  evsim("key keyspolled 4 1");
  ASSERT_TRUE(testkit::wait_until([&] { return ask("DIG:PIN? config3") == "0\r\n"; }));
  evsim("key keyspolled 4 0");
  EXPECT_TRUE(testkit::wait_until([&] { return ask("DIG:PIN? CONFIG3") == "1\r\n"; }));
  evsim("key keyspolled 4 1");
  EXPECT_TRUE(testkit::wait_until([&] { return ask("DIG:PIN? config3") == "0\r\n"; }));
  evsim("key gpio_keys 5 0");  // another device: no effect
  usleep(100000);
  EXPECT_EQ(ask("DIG:PIN? config4"), "0\r\n");
  EXPECT_EQ(ask("DIG:PIN? fanwarning"), "ERR!\n");
  EXPECT_EQ(ask("DIG:PIN?"), "ERR!\n");
  EXPECT_EQ(ask("TST:I2C?"), "\"ok\"\r\n");

  EXPECT_EQ(ask("DIG:PIN lcdenable,1"), "\"ok\"\r\n");
  EXPECT_EQ(sys("sys/class/leds/lcdenable/brightness"), "1");
  EXPECT_EQ(ask("DIG:PIN lcdenable,0"), "\"ok\"\r\n");
  EXPECT_EQ(sys("sys/class/leds/lcdenable/brightness"), "0");
  EXPECT_EQ(ask("DIG:PIN lcdenable"), "ERR!\n");

  // start values, then a duty in per cent of the period
  EXPECT_EQ(sys("sys/class/pwm/pwmchip1/pwm0/period"), "50000");
  EXPECT_EQ(sys("sys/class/pwm/pwmchip1/pwm0/duty_cycle"), "25000");
  EXPECT_EQ(sys("sys/class/pwm/pwmchip3/pwm0/enable"), "1");
  EXPECT_EQ(ask("PWM:DUTY fan,50"), "\"ok\"\r\n");
  EXPECT_EQ(sys("sys/class/pwm/pwmchip3/pwm0/duty_cycle"), "500000");
  EXPECT_EQ(ask("PWM:DUTY led1,12.5"), "\"ok\"\r\n");
  EXPECT_EQ(sys("sys/class/pwm/pwmchip4/pwm0/duty_cycle"), "12500");
  EXPECT_EQ(ask("PWM:DUTY fan,150"), "ERR!\n");
  EXPECT_EQ(ask("PWM:DUTY fan"), "ERR!\n");
}

TEST_F(Bench, AnalogReadings) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char *raw : {"raw 1 1 1000", "raw 1 2 2000", "raw 0 0 781", "raw 0 1 780", "raw 0 3 20", "raw 0 4 650"})
    ASSERT_EQ(evsim(raw).rfind("ok", 0), 0u) << raw;
  struct Case {
    const char *name;
    const char *answer;
  } cases[] = {
      {"amb_temp", "1.2079"},              // 1000 × 0.0012079
      {"v_ultracaps", "7.55566"},          // 2000 × 0.0012079 × 3.1276
      {"pilot1", "11.9962"},               // 781 × 0.01536
      {"pilot2", "-9"},                    // 20 × 0.01536 ≤ 0.5: 650 × -0.01536, truncated
      {"v_pc1_peak_neg", "-11.9808"},
      {"v_pc2_peak", "0.3072"},
      {"PWM_LED1", "2.4158"},
      {"pwm_out_dif1", "1.2079"},
      {"TEA1_IN4", "5.16981"},             // 2000 × 0.0012079 × 2.14
      {"TEA1_IN1", "10.7262"},             // × 4.44
      {"TEA1_IN16", "2.89896"},            // × 1.2
  };
  for (const auto &c : cases) EXPECT_EQ(ask(std::string("ANALOG:PIN? ") + c.name), std::string(c.answer) + "\r\n") << c.name;
  // TEA1_IN4 selects input 3: "gright" and "bleft" on, "bright" and "rright" off
  // evsim notes writes in the order they happen, but later than the
  // answers: a write of another output marks where the earlier ones end.
  const std::string mark = R"("name":"lcdenable","file":"brightness","value":1)";
  EXPECT_EQ(ask("DIG:PIN lcdenable,1"), "\"ok\"\r\n");
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::slurp(root_.path("evsim.log")).find(mark) != std::string::npos; }));
  size_t before = testkit::slurp(root_.path("evsim.log")).size();
  EXPECT_EQ(ask("ANALOG:PIN? TEA1_IN4"), "5.16981\r\n");
  const std::string end = R"("name":"lcdenable","file":"brightness","value":0)";
  EXPECT_EQ(ask("DIG:PIN lcdenable,0"), "\"ok\"\r\n");
  ASSERT_TRUE(testkit::wait_until(
      [&] { return testkit::slurp(root_.path("evsim.log")).find(end, before) != std::string::npos; }));
  std::string all = testkit::slurp(root_.path("evsim.log"));
  std::string writes = all.substr(before, all.find(end, before) - before);
  auto on = [&](const char *name) {
    return testkit::count(writes, std::string("\"name\":\"") + name + "\",\"file\":\"brightness\",\"value\":1");
  };
  EXPECT_EQ(on("anamux"), 1) << writes;
  EXPECT_EQ(on("gright"), 1);
  EXPECT_EQ(on("bleft"), 1);
  EXPECT_EQ(on("bright"), 0);
  EXPECT_EQ(on("rright"), 0);
  EXPECT_EQ(sys("sys/class/leds/anamux/brightness"), "0");
  for (const char *s : {"bright", "rright", "gright", "bleft"}) EXPECT_EQ(sys(std::string("sys/class/leds/") + s + "/brightness"), "0");
  EXPECT_EQ(ask("ANALOG:PIN? v_pc2_peak_neg"), "-9.984\r\n");
  EXPECT_EQ(ask("ANALOG:PIN? nothing"), "ERR!\n");
}

TEST_F(Bench, InterfaceTests) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char *line;
    const char *absent;
    const char *file;
    const char *content;
    const char *present;
  } cases[] = {
      {"TST:SPI_METER? meter2", "\"nok\"ERR!\n\r\n", "sys/bus/iio/devices/iio:device3/avrms", "0\n", "\"ok\"\r\n"},
      {"TST:PLC? plc1", "\"nok\"ERR!\n\r\n", "sys/class/net/eth2/operstate", "up\n", "\"ok\"\r\n"},
      {"TST:MAC?", "ERR!\n", "sys/class/net/eth0/address", "00:1e:c0:aa:bb:cc\n", "\"00:1e:c0:aa:bb:cc\n\"\r\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ask(c.line), c.absent) << c.line;
    root_.write(c.file, c.content);
    EXPECT_EQ(ask(c.line), c.present) << c.line;
  }
  root_.write("sys/class/net/eth2/operstate", "down\n");
  EXPECT_EQ(ask("TST:PLC? plc2"), "\"nok\"ERR!\n\r\n");

  EXPECT_EQ(ask("TST:DISPLAY? 2"), "\"ok\"\r\n");
  EXPECT_NE(standins().find("hmi stop\nfbv -d 1 " + root_.path("etc/benchtalk/test_2.png") + "\n"), std::string::npos);

  // cellular address: the ping stand-in passes, then fails
  EXPECT_EQ(ask("TST:IP3G?"), "\"10.64.3.7\"\r\n");
  EXPECT_NE(standins().find("ping -c 1"), std::string::npos);
  root_.write("ping.rc", "1\n");
  EXPECT_EQ(ask("TST:IP3G?"), "\"Private IP: 10.64.3.7\"\r\n");
}

TEST_F(Bench, CellularWithOnlyPrivateAddresses) {
  ASSERT_NO_FATAL_FAILURE(start(kLanOnly));
  EXPECT_EQ(ask("TST:IP3G?"), "\"No IP address\"ERR!\n\r\n");
  EXPECT_EQ(standins().find("ping"), std::string::npos);
}

TEST_F(Bench, Rs485LoopBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  testkit::Process pair;
  ASSERT_TRUE(pair.start({"socat", "pty,raw,echo=0,link=" + root_.path("dev/ttymxc2"),
                          "pty,raw,echo=0,link=" + root_.path("dev/ttymxc3")}));
  ASSERT_TRUE(testkit::wait_until([&] { return access(root_.path("dev/ttymxc3").c_str(), F_OK) == 0 &&
                                               access(root_.path("dev/ttymxc2").c_str(), F_OK) == 0; }));
  EXPECT_EQ(ask("TST:RS485?"), "\"ok\"\r\n");
  EXPECT_NE(standins().find("mbusd stop\nwattlind stop\n"), std::string::npos);
  EXPECT_NE(log().find("Error: TIOCSRS485 ioctl not supported."), std::string::npos);
  pair.stop();

  // two lines that do not meet: the read gives up after 2 s
  testkit::Process a, b;
  unlink(root_.path("dev/ttymxc2").c_str());
  unlink(root_.path("dev/ttymxc3").c_str());
  ASSERT_TRUE(a.start({"socat", "pty,raw,echo=0,link=" + root_.path("dev/ttymxc2"),
                       "pty,raw,echo=0,link=" + root_.path("dev/ttymxc4")}));
  ASSERT_TRUE(b.start({"socat", "pty,raw,echo=0,link=" + root_.path("dev/ttymxc3"),
                       "pty,raw,echo=0,link=" + root_.path("dev/ttymxc5")}));
  ASSERT_TRUE(testkit::wait_until([&] { return access(root_.path("dev/ttymxc3").c_str(), F_OK) == 0 &&
                                               access(root_.path("dev/ttymxc2").c_str(), F_OK) == 0; }));
  EXPECT_EQ(ask("TST:RS485?"), "ERR!\n");
  EXPECT_TRUE(wait_log("timeout rs485 [/dev/ttymxc3] 0 bytes")) << log();
  EXPECT_EQ(ask("*OPC?"), "1\r\n");
}

TEST_F(Bench, CardAndStickEventsEndTheWait) {
  ASSERT_NO_FATAL_FAILURE(start());
  send_raw(client_, "TST:UID?\r\n*OPT?\r\n");  // the second line waits for the first
  EXPECT_EQ(read_answer(client_, 300), "");
  std::string got = event_until_answer(client_, "rfid.tag", R"({"tag_uid":"04A1B2C3","tag_type":1,"accepted":true})");
  if (got.find("FC-0042") == std::string::npos) got += read_answer(client_);
  EXPECT_EQ(got, "\"ok\"\r\n\"FC-0042\"\r\n");
  EXPECT_NE(log().find("uid 04A1B2C3"), std::string::npos);

  send_raw(client_, "TST:PENDRIVE?\r\n");
  EXPECT_EQ(event_until_answer(client_, "mountd", R"({"mount":"sda1"})"), "\"ok\"\r\n");
  EXPECT_NE(log().find("pendrive sda1"), std::string::npos);

  root_.write("tmp/run/mountd/sda1/file", "x");
  EXPECT_EQ(ask("TST:PENDRIVE?"), "\"ok\"\r\n");  // already mounted: no wait
}

TEST_F(Bench, WaitsEndAfterTenSeconds) {
  ASSERT_NO_FATAL_FAILURE(start(kInterfaces, 20));  // 10 s pass in 0.5 s
  send_raw(client_, "TST:UID?\r\n*OPC?\r\n");
  std::string got = read_answer(client_);
  if (got.find("1\r\n") == std::string::npos) got += read_answer(client_);
  EXPECT_EQ(got, "ERR!\n1\r\n");
  EXPECT_EQ(ask("TST:PENDRIVE?"), "ERR!\n");
  EXPECT_EQ(ask("SYST:ERR?"), "-200,\"Execution error\"\r\n");

  // a client that ends its stream right after its lines still gets every answer
  testkit::Process socat;
  testkit::Process::Options so;
  so.out = root_.path("socat.out");
  so.stdin_pipe = true;
  ASSERT_TRUE(socat.start({"socat", "-t", "5", "-", "TCP:127.0.0.1:" + std::to_string(port_) + ",crlf"}, so));
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(log(), "new connection") >= 2; }));
  socat.write("TST:UID?\n*OPT?\n");
  socat.close_stdin();
  int status = 0;
  EXPECT_TRUE(socat.wait_for(30000, status));
  EXPECT_EQ(testkit::slurp(so.out), "ERR!\n\"FC-0042\"\n");
}

}  // namespace
