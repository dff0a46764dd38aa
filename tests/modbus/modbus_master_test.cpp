// The Modbus TCP server and the load manager as processes on one bus, with
// a scripted peer standing in for the connector objects of a 7K unit, driven
// by an outside master: what a master's reads and writes do to the load
// manager.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "testing.h"

namespace {

const std::string kBuild = STATION_BUILD_DIR;
const std::string kHost = "7K2001000001";

// A connector object as both daemons discover it: a physical one names its
// logical connector, a pure logical one answers nothing to that.
std::string connector(const std::string &name, const std::string &lc) {
  std::string m = R"({"name":")" + name + R"(","methods":{"get_fsm":[{"reply":{"fsm":"available"}}],"set_fsm":[{}],)";
  m += lc.empty() ? R"("get_logical_connector":[{}])"
                  : R"("get_logical_connector":[{"reply":{"logical_connector":")" + lc + R"("}}])";
  m += R"(,"get_plugged":[{"reply":{"plugged":false,"connector":")" + name.substr(13) + R"("}}])";
  return m + "}}";
}

class ModbusMaster : public ::testing::Test {
 protected:
  testkit::TempRoot root{"modbus_master"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  testkit::Process regfeed, quelmard;
  int port = testkit::free_port();
  std::string regfeed_err = root.path("regfeed.err");
  std::string quelmard_err = root.path("quelmard.err");

  void SetUp() override {
    root.write("etc/config/quelmard", "config plant 'plant'\n\toption max_plant_current '32'\n");
    root.write("etc/config/regfeed",
               "config internal 'internal'\n\toption interface '127.0.0.1:" + std::to_string(port) + "'\n");
    root.write("etc/config/korvanta", "config korvanta 'korvanta'\n\toption release '1.2.3'\n");
    ASSERT_TRUE(broker.start());
    const std::string objects =
        R"({"name":")" + kHost + R"(","methods":{"get_configuration":[{"reply":{"remote_auth":true}}]}},)" +
        connector(kHost + ".mennekes", "schukomennekes") + "," + connector(kHost + ".schuko", "schukomennekes") +
        "," + connector(kHost + ".schukomennekes", "");
    ASSERT_TRUE(peer.start(R"({"objects":[)" + objects + R"(],"listen":["plant.*"]})"));
    start_quelmard();
    // 20 s of master silence in 1 s.
    ASSERT_TRUE(start(regfeed, "regfeed", regfeed_err, "20"));
    ASSERT_TRUE(testkit::wait_until([&] { return has(regfeed_err, "entry_communicating"); })) << slurp(regfeed_err);
  }

  static std::string slurp(const std::string &f) { return testkit::slurp(f); }
  static bool has(const std::string &file, const std::string &needle) {
    return slurp(file).find(needle) != std::string::npos;
  }

  ::testing::AssertionResult start(testkit::Process &p, const std::string &program, const std::string &err,
                                   const std::string &scale) {
    testkit::Process::Options o;
    o.err = err;
    o.append_err = true;
    return p.start({"/usr/bin/env", "STATION_HOSTNAME=" + kHost, "STATION_LOG_OUTPUT=stderr",
                    "STATION_TIME_SCALE=" + scale, kBuild + "/" + program + "/" + program},
                   o);
  }
  void start_quelmard() {
    int before = testkit::count(slurp(quelmard_err), "entry maximize_power_consumption");
    ASSERT_TRUE(start(quelmard, "quelmard", quelmard_err, "1"));
    ASSERT_TRUE(testkit::wait_until(
        [&] { return testkit::count(slurp(quelmard_err), "entry maximize_power_consumption") > before; }))
        << slurp(quelmard_err);
  }

  // The pymodbus master: one JSON line per op.
  std::vector<std::string> py(const std::string &ops) {
    std::string out = root.unique("py");
    testkit::Process p;
    testkit::Process::Options o;
    o.out = out;
    EXPECT_TRUE(p.start({"/usr/bin/python3", REGFEED_MASTER, "tcp", std::to_string(port), ops}, o));
    p.wait();
    std::vector<std::string> lines;
    std::string text = slurp(out);
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
  }

  std::string quelmard_status() { return broker.tool({"call", "quelmard", "get_status", "{}"}).out; }
};

// One read of the plant power arms the master's supervision; its silence
// then limits the plant to 1 A for as long as the load manager runs, and the
// configured plant maximum is still there for the next start.
TEST_F(ModbusMaster, SilenceAfterAReadLimitsThePlantWithoutChangingItsConfiguration) {
  auto out = py(R"([{"op":"input","addr":9000,"count":7}])");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rfind(R"({"regs": )", 0), 0u) << out[0];
  ASSERT_TRUE(peer.wait_log(R"("event":"plant.smart_current","data":{"amps":1,"from":"regfeed"})")) << peer.log();
  ASSERT_TRUE(peer.wait_log(R"("event":"plant.current","data":{"amps":1})")) << peer.log() << slurp(quelmard_err);
  EXPECT_NE(quelmard_status().find("\"max_plant_current\": 1,"), std::string::npos) << quelmard_status();
  const std::string conf = slurp(root.path("etc/config/quelmard"));
  EXPECT_NE(conf.find("option max_plant_current '32'"), std::string::npos) << conf;
  // The next start of the load manager has the configured maximum.
  quelmard.stop();
  start_quelmard();
  EXPECT_NE(quelmard_status().find("\"max_plant_current\": 32,"), std::string::npos) << quelmard_status();
}

// Two thousand setpoint writes in a few large writes: every one is answered
// and becomes an event, and the load manager handles every one of them
// without losing a signal of its state machine.
TEST_F(ModbusMaster, WriteFloodLosesNoLoadManagerSignal) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  const int kWrites = 2000;
  // Register 3003: the setpoint of connector 1 (the schuko outlet), 1..31 A
  // over and over, and 32 A last.
  std::vector<uint8_t> frames;
  for (int i = 1; i <= kWrites; ++i) {
    int v = i == kWrites ? 32 : 1 + (i - 1) % 31;
    const uint8_t f[] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 0, 0, 0, 6, 1, 6, 0x0b, 0xbb,
                         static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    frames.insert(frames.end(), f, f + sizeof f);
  }
  // Sent while the answers are read, so that neither side waits on a full
  // buffer.
  size_t sent = 0, received = 0;
  while (received < frames.size()) {
    pollfd p{s, static_cast<short>(POLLIN | (sent < frames.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 30000) <= 0) break;  // only to stop a hang
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(s, frames.data() + sent, std::min<size_t>(frames.size() - sent, 12 * 400), MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buf[4096];
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      received += static_cast<size_t>(n);  // each answer echoes its 12-byte request
    }
  }
  size_t answered = received / 12;
  ::close(s);
  ASSERT_EQ(answered, static_cast<size_t>(kWrites)) << slurp(regfeed_err).substr(0, 4000);
  // The last setpoint reached the load manager's configuration of the
  // logical connector.
  ASSERT_TRUE(testkit::wait_until([&] {
    return broker.tool({"call", "quelmard", "get_configuration", "{}"}).out.find("\"max_current\": 32") !=
           std::string::npos;
  })) << broker.tool({"call", "quelmard", "get_configuration", "{}"}).out;
  const std::string log = slurp(quelmard_err);
  EXPECT_EQ(log.find("event queue full"), std::string::npos) << log.substr(log.find("event queue full"), 300);
  EXPECT_NE(log.find("entry external_smartcharging"), std::string::npos);
  EXPECT_TRUE(quelmard.running());
  EXPECT_TRUE(regfeed.running());
}

// Values no register can mean are refused with exception 3 (illegal data
// value) and change nothing: order codes the map does not know, currents
// beyond what the outlet carries, prices that are not a finite number of 0
// or more, credits below 0 other than -1 (none). A float is judged whole,
// also when only one of its registers is written.
TEST_F(ModbusMaster, OutOfRangeWritesAreRefusedAndChangeNothing) {
  const std::string snapshot =
      R"({"op":"holding","addr":2001,"count":3},{"op":"holding","addr":3002,"count":2},)"
      R"({"op":"holding","addr":4002,"count":9})";
  struct Case {
    const char *op;
    bool refused;
  } cases[] = {
      {R"({"op":"write","addr":2001,"value":1})", true},
      {R"({"op":"write","addr":2002,"value":32767})", true},
      {R"({"op":"write","addr":2003,"value":32768})", true},
      {R"({"op":"write","addr":2001,"value":65534})", true},
      {R"({"op":"writes","addr":2001,"values":[4,0,65535]})", true},  // one bad value refuses the block
      {R"({"op":"write","addr":3002,"value":65534})", true},
      {R"({"op":"write","addr":3003,"value":32767})", true},
      {R"({"op":"write","addr":3003,"value":32768})", true},
      {R"({"op":"writes","addr":3002,"values":[10,65535]})", true},
      {R"({"op":"writes","addr":4002,"values":[0,49024]})", true},    // price -1.0
      {R"({"op":"writes","addr":4004,"values":[0,32704]})", true},    // price NaN
      {R"({"op":"writes","addr":4002,"values":[0,32640]})", true},    // price +infinity
      {R"({"op":"writes","addr":4004,"values":[0,65408]})", true},    // price -infinity
      {R"({"op":"write","addr":4003,"value":65535})", true},          // high word alone: NaN
      {R"({"op":"writes","addr":4006,"values":[0,49152]})", true},    // credit -2.0
      {R"({"op":"write","addr":4009,"value":65408})", true},          // credit -infinity
      {R"({"op":"writes","addr":4000,"values":[0,0,0,49024]})", true},  // a block ending in a bad price
      // values the registers can mean
      {R"({"op":"writes","addr":4002,"values":[0,16000]})", false},   // price 0.25
      {R"({"op":"writes","addr":4008,"values":[0,49024]})", false},   // credit -1: none
      {R"({"op":"write","addr":3003,"value":16})", false},
  };
  std::string ops = "[" + snapshot;
  for (const Case &c : cases) ops += std::string(",") + c.op;
  ops += "," + snapshot + "]";
  auto out = py(ops);
  ASSERT_EQ(out.size(), std::size(cases) + 6) << slurp(regfeed_err).substr(0, 4000);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(out[3 + i], cases[i].refused ? R"({"exc": 3})" : R"({"ok": true})") << cases[i].op;
  // Only the accepted writes changed a register.
  const size_t after = 3 + std::size(cases);
  EXPECT_EQ(out[after], out[0]);
  EXPECT_EQ(out[after + 1], R"({"regs": [0, 16]})");
  EXPECT_EQ(out[after + 2], R"({"regs": [0, 16000, 0, 0, 0, 0, 0, 49024, 0]})");
  EXPECT_EQ(out[2], R"({"regs": [0, 0, 0, 0, 0, 0, 0, 0, 0]})");
  EXPECT_EQ(testkit::count(slurp(regfeed_err), "enery price 1 modbus holding"), 1);
  EXPECT_TRUE(regfeed.running());
}

// Commits of a package file: each one puts a new file in place (renamed
// over the old one), which an inotify watch on the directory counts.
class FileWrites {
 public:
  FileWrites(const std::string &dir, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~FileWrites() { close(fd_); }
  // Writes seen since the watch began.
  int count() {
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;)
      for (char *p = buf; p < buf + n;) {
        auto *e = reinterpret_cast<inotify_event *>(p);
        if (e->len > 0 && name_ == e->name) count_++;
        p += sizeof(inotify_event) + e->len;
      }
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
  std::string name_;
};

// A flood of price writes changes the load manager's price at once but
// reaches its package file at most once a minute; the price still waiting
// is written when the load manager stops.
TEST_F(ModbusMaster, PriceFloodCommitsAtMostOncePerBound) {
  FileWrites writes(root.path("etc/config"), "quelmard");
  auto began = std::chrono::steady_clock::now();
  std::string ops = "[";
  const int kWrites = 300;
  for (int i = 1; i <= kWrites; ++i) {
    float price = i == kWrites ? 42.0f : static_cast<float>(i % 40) + 0.5f;
    uint32_t u;
    memcpy(&u, &price, 4);
    ops += std::string(i > 1 ? "," : "") + R"({"op":"writes","addr":4002,"values":[)" + std::to_string(u & 0xffff) +
           "," + std::to_string(u >> 16) + "]}";
  }
  auto out = py(ops + "]");
  ASSERT_EQ(out.size(), static_cast<size_t>(kWrites));
  EXPECT_EQ(std::count(out.begin(), out.end(), R"({"ok": true})"), kWrites);
  // The last price is live.
  ASSERT_TRUE(testkit::wait_until([&] {
    return broker.tool({"call", "quelmard", "get_configuration", "{}"}).out.find("\"energy_price\": 42") !=
           std::string::npos;
  })) << broker.tool({"call", "quelmard", "get_configuration", "{}"}).out;
  auto minutes = [&] {
    return std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began).count();
  };
  EXPECT_LE(writes.count(), 1 + minutes());
  quelmard.stop();
  EXPECT_LE(writes.count(), 2 + minutes());
  EXPECT_GE(writes.count(), 1);
  const std::string conf = slurp(root.path("etc/config/quelmard"));
  EXPECT_NE(conf.find("option energy_price '42.000000'"), std::string::npos) << conf;
}

}  // namespace
