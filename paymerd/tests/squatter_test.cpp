// A process of another local user that connects to the terminal port is
// never taken as the payment terminal, whatever it answers and whenever it
// comes; the genuine terminal keeps or gets the link and takes payments.
#include <unistd.h>

#include <chrono>
#include <regex>

#include "other_user.h"
#include "paymerd_fixture.h"

using namespace paymerd_test;

namespace {
constexpr uid_t kNobody = 65534;

enum class Genuine { NOT_YET, CONNECTED, AWAY };

// What the other user's process does.
enum class Fake {
  TERMINAL,     // the simulated terminal: answers and approves everything
  SILENT,       // connects and sends nothing
  DUAL_STACK,   // an IPv6 socket connected to the IPv4-mapped address
  OTHER_SOURCE  // bound to another loopback address than the daemon's
};

struct Case {
  const char *what;
  Genuine genuine;
  Fake fake;
};

struct Squatter : Paymerd {
  int refusals = 0;

  // Runs the fake as uid nobody until the daemon has closed its connection.
  void run_fake(const Case &c, int n) {
    std::string out = root.path("fake" + std::to_string(n) + ".out");
    // Connects, says so, then waits for the daemon's end of the stream.
    const std::string py =
        "import socket,sys\n"
        "fam,dst,src=sys.argv[1],sys.argv[2],sys.argv[3]\n"
        "s=socket.socket(socket.AF_INET6 if fam=='6' else socket.AF_INET)\n"
        "if src: s.bind((src,0))\n"
        "s.connect((dst,4455))\n"
        "print('connected',flush=True)\n"
        "print('closed' if s.recv(1)==b'' else 'data',flush=True)\n";
    std::vector<std::string> argv = {"/usr/bin/python3"};
    switch (c.fake) {
      case Fake::TERMINAL:
        // nobody may be unable to reach the source tree
        argv.insert(argv.end(), {testkit::reachable_copy(TERMINAL_PEER), "--host", host});
        break;
      case Fake::SILENT:
        argv.insert(argv.end(), {"-c", py, "4", host, ""});
        break;
      case Fake::DUAL_STACK:
        argv.insert(argv.end(), {"-c", py, "6", "::ffff:" + host, ""});
        break;
      case Fake::OTHER_SOURCE:
        argv.insert(argv.end(), {"-c", py, "4", host, host == "127.0.0.1" ? "127.0.0.2" : "127.0.0.1"});
        break;
    }
    testkit::Process fake;
    testkit::Process::Options o;
    o.out = out;
    o.err = out + ".err";
    ASSERT_TRUE(fake.start(testkit::as_user(kNobody, kNobody, argv), o)) << c.what;
    // The first refusal of a minute is logged in full, the others counted.
    refusals++;
    EXPECT_TRUE(wait_log("refused: its socket belongs to uid 65534, not to root or this daemon's user"))
        << c.what << "\n" << log();
    int st = 0;
    ASSERT_TRUE(fake.wait_for(testkit::kWaitMs, st)) << c.what;
    std::string said = testkit::slurp(out);
    EXPECT_EQ(testkit::exit_code(st), 0) << c.what << " " << said << testkit::slurp(out + ".err");
    // Closed at once, and nothing was ever sent to it.
    EXPECT_NE(said.find("closed"), std::string::npos) << c.what << " " << said;
    EXPECT_EQ(said.find("frame"), std::string::npos) << c.what << " " << said;
    EXPECT_EQ(said.find("data"), std::string::npos) << c.what << " " << said;
  }
};
}  // namespace

TEST_F(Squatter, ALocalPeerOfAnotherUserIsRefusedAtOnceAndTheTerminalPays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // No terminal address configured: the owner of the socket alone decides.
  configure();
  start_peer();
  // Real time: the start-up cases fit well within the 120 s start-up limit.
  start_daemon(1);

  const Case cases[] = {
      {"approving fake at start-up", Genuine::NOT_YET, Fake::TERMINAL},
      {"silent fake at start-up", Genuine::NOT_YET, Fake::SILENT},
      {"approving fake beside the terminal", Genuine::CONNECTED, Fake::TERMINAL},
      {"silent fake beside the terminal", Genuine::CONNECTED, Fake::SILENT},
      {"dual-stack fake beside the terminal", Genuine::CONNECTED, Fake::DUAL_STACK},
      {"fake from another loopback address", Genuine::CONNECTED, Fake::OTHER_SOURCE},
      {"approving fake while the terminal is away", Genuine::AWAY, Fake::TERMINAL},
      {"dual-stack fake while the terminal is away", Genuine::AWAY, Fake::DUAL_STACK},
  };
  int n = 0, connections = 0;
  for (const Case &c : cases) {
    if (c.genuine == Genuine::CONNECTED && !terminal.running()) {
      start_terminal();
      connections++;
      ASSERT_TRUE(wait_log("New connection", connections)) << log();
      ASSERT_TRUE(wait_log("exit_init_queue")) << log();
    }
    if (c.genuine == Genuine::AWAY && terminal.running()) {
      terminal.stop();
      ASSERT_TRUE(wait_log(" closed\n")) << log();
    }
    run_fake(c, ++n);
    if (HasFatalFailure()) return;
    EXPECT_EQ(testkit::count(log(), "New connection"), connections) << c.what << "\n" << log();
  }

  // The terminal comes back, is taken at once and carries a payment.
  start_terminal();
  ASSERT_TRUE(wait_log("New connection", connections + 1)) << log();
  ASSERT_TRUE(wait_log("entry_polling")) << log();
  emit("mennekes", "enable_visa_reader", R"({"max_cost":20})");
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.open_authorization","data":{"uid":"PAY:0101","accepted":true)"))
      << log();
  EXPECT_GE(refusals, testkit::count(log(), "refused: its socket belongs to"));
}

namespace {
// A peer that connects to the terminal port over and over, and is refused
// each time, writes one line a minute of its kind and then their count:
// every refusal is counted, and the log grows by two lines a minute.
struct FloodCase {
  const char *name;
  bool as_nobody;            // the flooder runs as another local user
  bool from_other_address;   // it connects from another loopback address
  const char *line;          // the full refusal line
  const char *what;          // its count's name
};

void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.name; }

struct RefusalFlood : Paymerd, ::testing::WithParamInterface<FloodCase> {};

TEST_P(RefusalFlood, OneLineAMinuteThenACount) {
  const FloodCase &c = GetParam();
  if (c.as_nobody && geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  constexpr int kConnections = 200;
  constexpr int kScale = 10;  // the minute is 6 s
  // The terminal connects from 127.0.0.1, the source of a loopback
  // connection that names none.
  configure(1000, "\toption terminal_address '127.0.0.1'\n");
  start_peer();
  start_terminal();
  start_daemon(kScale);
  ASSERT_TRUE(wait_log("exit_init_queue")) << log();
  const auto began = std::chrono::steady_clock::now();
  std::string other = host == "127.0.0.1" ? "127.0.0.2" : host;
  const std::string py =
      "import socket,sys\n"
      "dst,src,n=sys.argv[1],sys.argv[2],int(sys.argv[3])\n"
      "for i in range(n):\n"
      "  s=socket.socket(socket.AF_INET)\n"
      "  if src: s.bind((src,0))\n"
      "  s.connect((dst,4455))\n"
      "  if s.recv(1)!=b'': sys.exit(1)\n"
      "  s.close()\n"
      "print('refused',n,flush=True)\n";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", py, host, c.from_other_address ? other : "",
                                    std::to_string(kConnections)};
  if (c.as_nobody) argv = testkit::as_user(kNobody, kNobody, argv);
  testkit::Process flooder;
  testkit::Process::Options o;
  o.out = root.path("flooder.out");
  o.err = root.path("flooder.err");
  ASSERT_TRUE(flooder.start(argv, o));
  int st = 0;
  ASSERT_TRUE(flooder.wait_for(testkit::kWaitMs, st));
  ASSERT_EQ(testkit::exit_code(st), 0) << testkit::slurp(o.out) << testkit::slurp(o.err);

  // Every refusal is accounted for: the full lines and the counts.
  const std::regex counted(std::string(c.what) + R"(: (\d+) more in 6 s)");
  int lines = 0;
  auto accounted = [&] {
    std::string l = log();
    int sum = testkit::count(l, c.line);
    lines = sum;
    for (std::sregex_iterator m(l.begin(), l.end(), counted), end; m != end; ++m) {
      sum += std::stoi((*m)[1].str());
      lines++;
    }
    return sum;
  };
  EXPECT_TRUE(testkit::wait_until([&] { return accounted() == kConnections; })) << accounted() << "\n" << log();
  // Two lines a minute at most (a minute begun at each end of the flood).
  const auto minutes =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count() /
          (60000 / kScale) + 2;
  EXPECT_LE(lines, 2 * minutes) << log();
  EXPECT_LT(lines, 10) << log();
  // Not one of them was taken; the terminal's link is the only one.
  EXPECT_EQ(testkit::count(log(), "New connection"), 1) << log();
  EXPECT_NE(broker.tool({"call", "paymerd", "get_visa_status"}).out.find(R"("ingenico terminal status": "connected")"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, RefusalFlood,
    ::testing::Values(
        FloodCase{"AnotherLocalUser", true, false, "refused: its socket belongs to uid 65534",
                  "terminal connections refused for the owner of their socket"},
        FloodCase{"AnotherAddress", false, true, "may connect",
                  "terminal connections refused for their address"},
        FloodCase{"BesideTheTerminal", false, false, "refused: a terminal is connected",
                  "terminal connections refused while a terminal is connected"}),
    [](const ::testing::TestParamInfo<FloodCase> &i) { return std::string(i.param.name); });
}  // namespace
