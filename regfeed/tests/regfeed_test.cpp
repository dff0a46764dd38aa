// regfeed as a process on a real bus, driven by real Modbus masters
// (libmodbus, pymodbus, mbpoll, raw frames) over TCP and over a socat pty pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing.h"

namespace {

using testkit::slurp;

using testkit::free_port;

testkit::Run run(testkit::TempRoot &root, const std::vector<std::string> &argv) {
  std::string base = root.unique("run");
  testkit::Process p;
  testkit::Run r;
  if (!p.start(argv, {base + ".out", base + ".err", false, false})) return r;
  r.code = testkit::exit_code(p.wait());
  r.out = slurp(base + ".out");
  r.err = slurp(base + ".err");
  return r;
}

// A connector object of the peer: a physical one answers get_logical_connector.
std::string connector(const std::string &name, const std::string &logical, const std::string &fsm,
                      int set_fsm_delay = 0) {
  std::string m = R"("get_fsm":[{"reply":{"fsm":")" + fsm + R"("}}],"set_fsm":[{"delay_ms":)" +
                  std::to_string(set_fsm_delay) + "}]";
  if (!logical.empty()) m += R"(,"get_logical_connector":[{"reply":{"logical_connector":")" + logical + R"("}}])";
  return R"({"name":")" + name + R"(","methods":{)" + m + "}}";
}

std::string point(const std::string &serial) {
  return R"({"name":")" + serial + R"(","methods":{"get_configuration":[{"reply":{"remote_auth":true}}]}})";
}

struct Options {
  std::string host = "7K2001000001";
  std::string factory_code;
  std::string interface;  // empty: 127.0.0.1 and a free port
  std::string extra_options;
  int max_plant_current = 0;
  int time_scale = 0;
  bool shim = false;
  std::vector<std::string> objects;  // peer objects (JSON)
};

// The layout most tests use: a 7K point with one logical connector of two
// outlets: mennekes is connector 2, schuko connector 1.
std::vector<std::string> layout_7k(const std::string &lfsm = "available", int set_fsm_delay = 0) {
  return {point("7K2001000001"),
          connector("7K2001000001.mennekes", "schukomennekes", "available"),
          connector("7K2001000001.schuko", "schukomennekes", "available"),
          connector("7K2001000001.schukomennekes", "", lfsm, set_fsm_delay),
          R"({"name":"quelmard","methods":{"get_status":[{"reply":{"role":"master","cps_available":3}}]}})"};
}

class Station {
 public:
  explicit Station(Options o) : opt(std::move(o)) {}

  ::testing::AssertionResult start() {
    auto r = broker.start();
    if (!r) return r;
    std::string objs;
    for (const std::string &o : opt.objects) objs += (objs.empty() ? "" : ",") + o;
    r = peer.start(R"({"objects":[)" + objs + R"(],"listen":["7*","plant.*"]})");
    if (!r) return r;
    if (!port) port = free_port();
    std::string itf = opt.interface.empty() ? "127.0.0.1:" + std::to_string(port) : opt.interface;
    root.write("etc/config/regfeed", "config internal 'internal'\n\toption interface '" + itf + "'\n" +
                                         opt.extra_options);
    if (opt.max_plant_current)
      root.write("etc/config/quelmard", "config plant 'plant'\n\toption max_plant_current '" +
                                            std::to_string(opt.max_plant_current) + "'\n");
    root.write("etc/config/korvanta",
               "config korvanta 'korvanta'\n\toption release '1.2.3'\n\toption factory_code '" + opt.factory_code + "'\n");
    return launch();
  }

  ::testing::AssertionResult launch() {
    std::vector<std::string> argv{"/usr/bin/env", "STATION_HOSTNAME=" + opt.host, "STATION_LOG_OUTPUT=stderr"};
    if (opt.time_scale) argv.push_back("STATION_TIME_SCALE=" + std::to_string(opt.time_scale));
    if (opt.shim) {
      const char *asan = std::getenv("ASAN_OPTIONS");
      argv.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
      argv.push_back(std::string("LD_PRELOAD=") + REGFEED_SHIM);
    }
    argv.push_back(REGFEED_PROGRAM);
    err = root.unique("regfeed") + ".err";
    return daemon.start(argv, {root.path("regfeed.out"), err, false, false});
  }

  bool wait_log(const std::string &needle, int timeout_ms = testkit::kWaitMs) {
    return testkit::wait_until([&] { return slurp(err).find(needle) != std::string::npos; }, timeout_ms);
  }
  bool communicating() { return wait_log("entry_communicating"); }

  // A libmodbus master connected to the daemon.
  modbus_t *master() {
    if (!mb) {
      mb = modbus_new_tcp("127.0.0.1", port);
      // The daemon under the sanitizers on a loaded machine may take longer
      // than libmodbus's half second to answer.
      modbus_set_response_timeout(mb, 5, 0);
      if (modbus_connect(mb) != 0) {
        modbus_free(mb);
        mb = nullptr;
      }
    }
    return mb;
  }
  std::vector<uint16_t> input(int addr, int n) {
    std::vector<uint16_t> v(static_cast<size_t>(n));
    if (!master()) return {};
    if (modbus_read_input_registers(mb, addr, n, v.data()) != n) {
      drop_master();  // a broken connection is not reused
      return {};
    }
    return v;
  }
  std::vector<uint16_t> holding(int addr, int n) {
    std::vector<uint16_t> v(static_cast<size_t>(n));
    if (!master()) return {};
    if (modbus_read_registers(mb, addr, n, v.data()) != n) {
      drop_master();  // a broken connection is not reused
      return {};
    }
    return v;
  }
  void drop_master() {
    if (!mb) return;
    modbus_close(mb);
    modbus_free(mb);
    mb = nullptr;
  }
  bool write(int addr, uint16_t value) { return master() && modbus_write_register(mb, addr, value) == 1; }
  bool writes(int addr, const std::vector<uint16_t> &v) {
    return master() && modbus_write_registers(mb, addr, static_cast<int>(v.size()), v.data()) ==
                           static_cast<int>(v.size());
  }
  // Sends an event from the peer.
  void send(const std::string &event, const std::string &data) {
    peer.command(R"({"cmd":"send","event":")" + event + R"(","data":)" + data + "}");
  }
  // Runs the pymodbus master; one JSON line per op.
  std::vector<std::string> py(const std::string &ops) {
    testkit::Run r = run(root, {"/usr/bin/python3", REGFEED_MASTER, "tcp", std::to_string(port), ops});
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < r.out.size()) {
      size_t nl = r.out.find('\n', pos);
      lines.push_back(r.out.substr(pos, nl - pos));
      pos = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    return lines;
  }
  std::string bus_call(const std::string &object, const std::string &method, const std::string &args = "{}") {
    return broker.tool({"call", object, method, args}).out;
  }

  ~Station() {
    if (mb) {
      modbus_close(mb);
      modbus_free(mb);
    }
  }

  Options opt;
  testkit::TempRoot root{"regfeed"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  testkit::Process daemon;
  std::string err;
  int port = 0;
  modbus_t *mb = nullptr;
};

Options with(std::vector<std::string> objects) {
  Options o;
  o.objects = std::move(objects);
  return o;
}

float to_float(const std::vector<uint16_t> &r, size_t at) {
  uint32_t u = r[at] | (static_cast<uint32_t>(r[at + 1]) << 16);
  float f;
  memcpy(&f, &u, 4);
  return f;
}

// A raw TCP client of the daemon: frames as the test writes them.
int raw_connect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  timeval tv{10, 0};  // only to stop a hang
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

std::vector<uint8_t> unhex(const std::string &h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

bool send_hex(int s, const std::string &h) {
  std::vector<uint8_t> b = unhex(h);
  return ::send(s, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// Reads whole Modbus TCP answers until `count` of them arrived (or the
// connection ended); each as hex.
std::vector<std::string> answers(int s, size_t count) {
  std::vector<std::string> out;
  std::vector<uint8_t> buf;
  uint8_t chunk[512];
  while (out.size() < count) {
    while (buf.size() >= 6 && buf.size() >= 6u + ((buf[4] << 8) | buf[5])) {
      size_t len = 6u + ((buf[4] << 8) | buf[5]);
      out.push_back(hex(buf.data(), len));
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
    }
    if (out.size() >= count) break;
    ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.insert(buf.end(), chunk, chunk + n);
  }
  return out;
}

// True once the daemon closed the connection (all it sent is read).
bool closed_by_peer(int s) {
  uint8_t c[64];
  while (true) {
    ssize_t n = ::recv(s, c, sizeof c, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

std::vector<uint16_t> float_regs(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return {static_cast<uint16_t>(u & 0xFFFF), static_cast<uint16_t>(u >> 16)};
}

// ---- requests and values ----

TEST(Regfeed, ServedRequestsAndExceptions) {
  Station st(with(layout_7k()));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  auto out = st.py(R"([{"op":"input","addr":4490,"count":10},{"op":"input","addr":4491,"count":10},
      {"op":"coils","addr":0,"count":1},{"op":"rw","addr":0,"count":1},{"op":"input","addr":9000,"count":7},
      {"op":"holding","addr":8000,"count":6},{"op":"write","addr":4500,"value":1},{"op":"id"}])");
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0], R"({"regs": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]})");
  EXPECT_EQ(out[1], R"({"exc": 2})");
  EXPECT_EQ(out[2], R"({"exc": 2})");
  EXPECT_EQ(out[3], R"({"exc": 2})");
  EXPECT_EQ(out[4], R"({"exc": 2})") << "FC 4 at 9000 with only map 1";
  EXPECT_EQ(out[5], R"({"regs": [65535, 65535, 65535, 65535, 65535, 65535]})");
  EXPECT_EQ(out[6], R"({"exc": 2})") << "passes the test, beyond the map";
  // 12 characters of the serial number, a part-number field, "UNKNOWN".
  std::string id = out[7];
  EXPECT_NE(id.find(R"("count": 29)"), std::string::npos) << id;
  EXPECT_NE(id.find("55, 75, 50, 48, 48, 49, 48, 48, 48, 48, 48, 49"), std::string::npos) << id;
  EXPECT_NE(id.find("85, 78, 75, 78, 79, 87, 78]"), std::string::npos) << id;
  // The start values, read by mbpoll.
  testkit::Run r = run(st.root, {"mbpoll", "-m", "tcp", "-p", std::to_string(st.port), "-0", "-1", "-t", "4",
                                 "-r", "1002", "-c", "2", "127.0.0.1"});
  EXPECT_NE(r.out.find("[1002]: \t1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[1003]: \t8"), std::string::npos) << r.out;
}

// Requests the library would refuse only after sleeping its response
// time-out and flushing the connection: each gets its exception at once and
// the requests sent behind it in the same write are answered too.
TEST(Regfeed, IllegalValuesAreAnsweredWithoutFlushing) {
  Station st(with(layout_7k()));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  // pymodbus: counts beyond the limits, then a read that is served.
  auto out = st.py(R"([{"op":"holding","addr":0,"count":126},{"op":"input","addr":0,"count":0},
      {"op":"holding","addr":1002,"count":2}])");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], R"({"exc": 3})");
  EXPECT_EQ(out[1], R"({"exc": 3})");
  EXPECT_EQ(out[2], R"({"regs": [1, 8]})");
  // Raw frames in one write: each bad one answered with exception 3, each
  // good one behind it served.
  struct Case {
    const char *what, *frame, *answer;
  } cases[] = {
      {"read 200", "0001000000060103000000c8", "000100000003018303"},
      {"read 1002", "000200000006010303ea0001", "0002000000050103020001"},
      {"write 2 registers, byte count 3", "00030000000b0110000a0002030001" "0002", "000300000003019003"},
      {"read 1003", "000400000006010303eb0001", "0004000000050103020008"},
      {"read with a byte too many", "00050000000701030000000100", "000500000003018303"},
      {"write 1 register, 7 bytes", "0006000000080106000a00010000", "000600000003018603"},
      {"read 1002 again", "000700000006010303ea0001", "0007000000050103020001"},
  };
  std::string all;
  for (const Case &c : cases) all += c.frame;
  int s = raw_connect(st.port);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(send_hex(s, all));
  auto got = answers(s, std::size(cases));
  ASSERT_EQ(got.size(), std::size(cases)) << slurp(st.err);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].answer) << cases[i].what;
  ::close(s);
  // Nothing written by the refused write.
  EXPECT_EQ(st.holding(10, 2), (std::vector<uint16_t>{0, 0}));
}

// A master that keeps sending requests the server refuses, and connecting
// past the sixteen slots, gets every answer; the log gets each kind of line
// once a minute, then its count.
TEST(Regfeed, RefusedRequestsAreLoggedOnceAMinute) {
  Station st(with(layout_7k()));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  struct Case {
    const char *what, *frame, *answer, *line;
  } cases[] = {
      {"read 200", "0001000000060103000000c8", "000100000003018303", "illegal data value"},
      {"write 2 registers, byte count 3", "00020000000b0110000a0002030001" "0002", "000200000003019003",
       "illegal data value"},
      {"order 99", "00030000000601060" "7d10063", "000300000003018603", "write to holding 2001 refused"},
      {"read a coil", "000400000006010100000001", "000400000003018102", "check failed"},
  };
  constexpr int kRounds = 300;
  std::string round;
  for (const Case &c : cases) round += c.frame;
  int s = raw_connect(st.port);
  ASSERT_GE(s, 0);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(send_hex(s, round));
    auto got = answers(s, std::size(cases));
    ASSERT_EQ(got.size(), std::size(cases)) << slurp(st.err);
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], cases[k].answer) << cases[k].what;
  }
  // Connections past the sixteenth, over and over.
  std::vector<int> socks;
  for (int i = 0; i < 15; ++i) socks.push_back(raw_connect(st.port));
  for (int i = 0; i < 100; ++i) {
    int extra = raw_connect(st.port);
    ASSERT_GE(extra, 0);
    char c;
    EXPECT_EQ(::recv(extra, &c, 1, 0), 0);
    ::close(extra);
  }
  for (int fd : socks) ::close(fd);
  ::close(s);
  // Served again once the server has seen its slots freed.
  EXPECT_TRUE(testkit::wait_until([&] { return st.holding(1002, 1) == std::vector<uint16_t>{1}; })) << slurp(st.err);
  const std::string err = slurp(st.err);
  int lines = 0;
  for (const char *l : {"illegal data value", "write to holding", "check failed", "try to read", "max tcp",
                        "Connection failed"})
    lines += testkit::count(err, l);
  EXPECT_LT(lines, 10) << err;
  for (const Case &c : cases) EXPECT_NE(err.find(c.line), std::string::npos) << c.what << "\n" << err;
  EXPECT_NE(err.find("max tcp connections"), std::string::npos) << err;
}

// A request that arrives in pieces waits for its rest without holding the
// other masters; a header whose length cannot be a request closes only its
// own connection.
TEST(Regfeed, PartialRequestsWaitAndBadHeadersCloseTheirConnection) {
  Station st(with(layout_7k()));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  int slow = raw_connect(st.port);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(send_hex(slow, "0009000000"));
  EXPECT_EQ(st.holding(1002, 1), std::vector<uint16_t>{1});
  EXPECT_EQ(st.py(R"([{"op":"holding","addr":1003,"count":1}])")[0], R"({"regs": [8]})");
  ASSERT_TRUE(send_hex(slow, "06010303ea00"));
  EXPECT_EQ(st.holding(1003, 1), std::vector<uint16_t>{8});
  ASSERT_TRUE(send_hex(slow, "01"));
  EXPECT_EQ(answers(slow, 1), std::vector<std::string>{"0009000000050103020001"});
  ::close(slow);
  for (const char *header : {"000a00000000", "000a00000001", "000a000000ff", "000affff0fff"}) {
    SCOPED_TRACE(header);
    int s = raw_connect(st.port);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(send_hex(s, header));
    EXPECT_TRUE(closed_by_peer(s));
    ::close(s);
  }
  EXPECT_EQ(st.holding(1002, 1), std::vector<uint16_t>{1});
  EXPECT_TRUE(st.daemon.running());
}

TEST(Regfeed, EventsReadBackWithCrc) {
  Station st(with(layout_7k()));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  const std::string lc = "7K2001000001.schukomennekes";
  st.send(lc + ".energy", R"({"computed_energy":305419896,"mid_energy":70000})");
  st.send(lc + ".power", R"({"power":-7400})");
  st.send(lc + ".cost", R"({"cost":12.345})");
  st.send(lc + ".currents", R"({"c_r":16.5,"c_t":2.25})");
  st.send(lc + ".soc", R"({"percent":81})");
  st.send(lc + ".uid", R"({"uid":"abcdefghijklmnopqrstuvwxy"})");
  st.send(lc + ".fsm", R"({"fsm":"charging"})");
  // Connector 2 of this layout: the block from 0.
  ASSERT_TRUE(testkit::wait_until([&] { auto r = st.input(1, 1); return !r.empty() && r[0] == 5; }));
  auto r = st.input(0, 46);
  ASSERT_EQ(r.size(), 46u);
  EXPECT_EQ(r[2], static_cast<uint16_t>(-7400 & 0xFFFF));
  EXPECT_EQ(r[3], 0xFFFF);
  EXPECT_EQ(r[4], 0x5678);
  EXPECT_EQ(r[5], 0x1234);
  EXPECT_FLOAT_EQ(to_float(r, 6), 12.35f);
  EXPECT_EQ(r[21] | (r[22] << 16), 70000);
  EXPECT_EQ(r[23], 81);
  EXPECT_FLOAT_EQ(to_float(r, 34), 16.5f);
  EXPECT_EQ(r[38], 0);  // c_s not sent
  EXPECT_FLOAT_EQ(to_float(r, 42), 2.25f);
  auto uid = st.input(110, 11);
  std::string text;
  for (size_t i = 0; i < 10; ++i) text += {static_cast<char>(uid[i] & 0xFF), static_cast<char>(uid[i] >> 8)};
  EXPECT_EQ(text, "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(uid[10], 0);
  auto crc = st.py(R"([{"op":"crc","addr":4}])");
  ASSERT_EQ(crc.size(), 1u);
  auto c = crc[0];
  auto num = [&](const char *key) {
    size_t p = c.find(key);
    return p == std::string::npos ? -1LL : std::atoll(c.c_str() + p + std::strlen(key));
  };
  EXPECT_GT(num("\"crc\": "), 0) << c;
  EXPECT_EQ(num("\"crc\": "), num("\"regs\": ")) << c;
  // "available" clears the uid and acknowledges 14 on both outlets.
  st.send(lc + ".fsm", R"({"fsm":"available"})");
  ASSERT_TRUE(testkit::wait_until([&] { auto h = st.holding(2001, 3); return !h.empty() && h[0] == 14; }));
  EXPECT_EQ(st.holding(2003, 1)[0], 14);
  EXPECT_EQ(st.input(110, 1)[0], 0);
}

// ---- orders ----

TEST(Regfeed, OrdersBecomeEventsAndCalls) {
  Station st(with(layout_7k("standby")));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  // "standby" read at start acknowledges 14 on both outlets (the event: 17).
  ASSERT_TRUE(testkit::wait_until([&] { auto r = st.input(1, 1); return !r.empty() && r[0] == 12; }));
  EXPECT_EQ(st.holding(2001, 3), (std::vector<uint16_t>{14, 0, 14}));
  st.send("7K2001000001.schukomennekes.fsm", R"({"fsm":"standby"})");
  ASSERT_TRUE(testkit::wait_until([&] { return st.holding(2001, 3) == std::vector<uint16_t>{17, 0, 17}; }));
  const std::string P2 = "7K2001000001.mennekes";
  ASSERT_TRUE(st.write(2001, 4));
  ASSERT_TRUE(st.write(2001, 4));  // no change: no second session
  ASSERT_TRUE(st.peer.wait_log(R"("event":")" + P2 + R"(.open_authorization")"));
  // Prices and credits of an 8-register write, in order.
  std::vector<uint16_t> v;
  for (float f : {0.25f, 5.5f, 0.5f, 7.0f})
    for (uint16_t w : float_regs(f)) v.push_back(w);
  ASSERT_TRUE(st.writes(4002, v));
  ASSERT_TRUE(st.write(4003, 0x4000));  // a lone high word: nothing
  ASSERT_TRUE(st.write(2001, 16));
  ASSERT_TRUE(st.write(2003, 17));  // reads 17 already: no order
  ASSERT_TRUE(st.write(2003, 0));   // no order either
  ASSERT_TRUE(st.write(2003, 17));
  ASSERT_TRUE(st.peer.wait_log(R"("method":"set_fsm")", 2));
  ASSERT_TRUE(st.write(4010, 1));  // stop for connector 0: mennekes, status not "waiting plug"
  ASSERT_TRUE(st.peer.wait_log(R"(.close_authorization")"));
  std::string log = st.peer.log();
  EXPECT_EQ(testkit::count(log, R"(.authorization_in_progress")"), 1) << log;
  EXPECT_EQ(testkit::count(log, R"(.open_authorization")"), 1);
  EXPECT_EQ(testkit::count(log, R"("method":"set_fsm")"), 2);
  EXPECT_NE(log.find(R"("uid":"7e0b91c4","accepted":true,"reason":"notneeded","from":"regfeed")"), std::string::npos);
  const std::string L = "7K2001000001.schukomennekes";
  size_t a = log.find(L + R"(.energy_price","data":{"energy_price":0.25)");
  size_t b = log.find(L + R"(.credit","data":{"credit":0.5)");
  size_t c = log.find(L + R"(.energy_price","data":{"energy_price":5.5)");
  size_t d = log.find(L + R"(.credit","data":{"credit":7)");
  ASSERT_NE(a, std::string::npos) << log;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_EQ(testkit::count(log, ".energy_price"), 2);
  EXPECT_NE(log.find(R"("object":")" + P2 + R"(","method":"set_fsm","args":{"fsm":"available"})"), std::string::npos);
  EXPECT_NE(log.find(R"("object":"7K2001000001.schuko","method":"set_fsm","args":{"fsm":"standby"})"),
            std::string::npos);
  EXPECT_NE(log.find(R"(")" + P2 + R"(.close_authorization")"), std::string::npos);
}

TEST(Regfeed, StopWhileWaitingForThePlugCancelsWithRetries) {
  // The logical connector answers set_fsm after 300 ms: every try times out.
  Station st(with(layout_7k("waiting plug", 300)));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  ASSERT_TRUE(testkit::wait_until([&] { auto r = st.input(1, 1); return !r.empty() && r[0] == 8; }));
  EXPECT_EQ(st.holding(2001, 1)[0], 4);  // "waiting plug" acknowledges 4
  ASSERT_TRUE(st.write(2001, 14));
  ASSERT_TRUE(st.peer.wait_log(R"("args":{"fsm":"cancel_plugin"})", 4));
  testkit::wait_until([] { return false; }, 500);
  EXPECT_EQ(testkit::count(st.peer.log(), "cancel_plugin"), 4);
  EXPECT_EQ(testkit::count(st.peer.log(), "close_authorization"), 0);
}

TEST(Regfeed, SharedOutletSetpoint) {
  Station st(with(layout_7k()));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  const std::string P1 = "7K2001000001.schuko", P2 = "7K2001000001.mennekes";
  auto sc = [&](const std::string &p, int a) {
    return testkit::count(st.peer.log(), R"(")" + p + R"(.smart_current","data":{"amps":)" + std::to_string(a) + "}");
  };
  // Nothing plugged: the value waits.
  ASSERT_TRUE(st.write(3002, 10));
  ASSERT_TRUE(st.write(3002, 12));  // pending: the saved 10 stays
  // A plug-in sends the saved value to what is plugged now.
  st.send(P2 + ".plugged", R"({"connector":true})");
  ASSERT_TRUE(st.peer.wait_log(R"(mennekes.smart_current","data":{"amps":10})"));
  EXPECT_EQ(st.holding(2001, 1)[0], 18);
  // Plugged: sent at once, to the plugged outlet only.
  ASSERT_TRUE(st.write(3002, 20));
  ASSERT_TRUE(st.peer.wait_log(R"(mennekes.smart_current","data":{"amps":20})"));
  st.send(P1 + ".plugged", R"({"connector":true})");
  ASSERT_TRUE(testkit::wait_until([&] { return st.holding(2003, 1)[0] == 18; }));
  ASSERT_TRUE(st.write(3002, 21));
  ASSERT_TRUE(st.peer.wait_log(R"(mennekes.smart_current","data":{"amps":21})"));
  ASSERT_TRUE(st.peer.wait_log(R"(schuko.smart_current","data":{"amps":21})"));
  // Connector 1's own register.
  ASSERT_TRUE(st.write(3003, 44));
  ASSERT_TRUE(st.write(3003, 300));
  ASSERT_TRUE(st.peer.wait_log(R"(schuko.smart_current","data":{"amps":300})"));
  EXPECT_EQ(sc(P2, 12), 0);
  EXPECT_EQ(sc(P1, 0) + sc(P2, 0), 0) << "never 0 A from the pending path";
  // Unplugging the outlet that showed 18 acknowledges 14.
  st.send(P1 + ".plugged", R"({"connector":false})");
  ASSERT_TRUE(testkit::wait_until([&] { return st.holding(2003, 1)[0] == 14; }));
}

TEST(Regfeed, PowerLimitsOfMap1) {
  Station st(with(layout_7k()));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  // Connector 2 at 8000: 131072 W, then 65536 W (only the high word differs).
  ASSERT_TRUE(st.writes(8000, {0, 2}));
  ASSERT_TRUE(st.peer.wait_log(R"(schukomennekes.smart_current","data":{"amps":569})"));
  ASSERT_TRUE(st.write(8001, 1));
  ASSERT_TRUE(st.peer.wait_log(R"(schukomennekes.smart_current","data":{"amps":284})"));
  // The voltage event changes the divisor.
  st.send("7K2001000001.schukomennekes.voltages", R"({"v_r":400})");
  // Events reach the daemon in order: a state of charge sent after it shows
  // in its register once the voltages are taken.
  st.send("7K2001000001.schukomennekes.soc", R"({"percent":77})");
  ASSERT_TRUE(testkit::wait_until([&] { auto r = st.input(23, 1); return !r.empty() && r[0] == 77; }));
  ASSERT_TRUE(st.writes(8002, {4000, 0}));
  ASSERT_TRUE(st.peer.wait_log(R"(schukomennekes.smart_current","data":{"amps":10})"));
}

// ---- supervision ----

TEST(Regfeed, SilentMasterStopsOnlyItsOwnSessions) {
  Options o = with(layout_7k());
  o.extra_options = "\toption backend_enabled 'on'\n\toption timeout_comm_error_ms '1000'\n";
  Station st(o);
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  const std::string L = "7K2001000001.schukomennekes";
  // A card session: the order register reads 4, but the master did not start it.
  st.send(L + ".fsm", R"({"fsm":"charging"})");
  ASSERT_TRUE(testkit::wait_until([&] { auto h = st.holding(2001, 1); return !h.empty() && h[0] == 4; }));
  testkit::wait_until([] { return false; }, 1500);
  EXPECT_EQ(testkit::count(st.peer.log(), "close_authorization"), 0);
  // A session of the master: stopped 1 s after its last request.
  st.send(L + ".fsm", R"({"fsm":"available"})");
  ASSERT_TRUE(testkit::wait_until([&] { return st.holding(2001, 1)[0] == 14; }));
  ASSERT_TRUE(st.write(2001, 4));
  st.send(L + ".fsm", R"({"fsm":"charging"})");
  ASSERT_TRUE(st.peer.wait_log(R"(mennekes.close_authorization")"));
  EXPECT_NE(slurp(st.err).find("close auth due to comm error"), std::string::npos);
}

// With the backend link authorizing (remote_auth on), a master's start is
// its decision, and it holds the controller back meanwhile: the
// controller's "available" (or "waiting unplug") then keeps the order 4
// and the master's session, as it does after a grant until the controller
// starts again; a refusal stops it (the order reads 14), the master's own
// stop too. A session started so is still stopped when the master falls
// silent.
TEST(Regfeed, MasterStartDecidedByTheBackendLink) {
  Options o = with(layout_7k());
  o.extra_options = "\toption backend_enabled 'on'\n\toption timeout_comm_error_ms '5000'\n";
  Station st(o);
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  const std::string L = "7K2001000001.schukomennekes", P2 = "7K2001000001.mennekes";
  // Connector 2's status (input 1) and order (2001), as the master reads them.
  auto reads = [&](uint16_t status, uint16_t order) {
    return testkit::wait_until([&] {
      auto i = st.input(1, 1);
      auto h = st.holding(2001, 1);
      return !i.empty() && !h.empty() && i[0] == status && h[0] == order;
    });
  };
  auto decision = [&](const std::string &to, bool accepted) {
    st.send(to + ".open_authorization", std::string(R"({"uid":"7E0B91C4","accepted":)") +
                                            (accepted ? "true" : "false") + R"(,"reason":"x","from":"talvend"})");
  };
  enum end { REFUSED, REFUSED_TO_THE_OUTLET, GRANTED, STOPPED };
  const struct {
    const char *name;
    end how;
  } cases[] = {
      {"refused", REFUSED},
      {"refused, told to the outlet", REFUSED_TO_THE_OUTLET},
      {"stopped by the master", STOPPED},
      // Last: the master then falls silent.
      {"granted", GRANTED},
  };
  int starts = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    st.send(L + ".fsm", R"({"fsm":"available"})");
    ASSERT_TRUE(reads(1, 14));
    ASSERT_TRUE(st.write(2001, 4));
    ASSERT_TRUE(st.peer.wait_log(R"("event":")" + P2 + R"(.open_authorization","data":{"uid":"7e0b91c4")", ++starts));
    // The requester's start reaches the controller, the backend link
    // cancels it while it decides.
    st.send(L + ".fsm", R"({"fsm":"waiting plug"})");
    ASSERT_TRUE(reads(8, 4));
    st.send(L + ".fsm", R"({"fsm":"available"})");
    ASSERT_TRUE(reads(1, 4));
    st.send(L + ".fsm", R"({"fsm":"waiting unplug"})");
    ASSERT_TRUE(reads(9, 4));
    st.send(L + ".fsm", R"({"fsm":"available"})");
    ASSERT_TRUE(reads(1, 4));
    switch (c.how) {
      case REFUSED:
      case REFUSED_TO_THE_OUTLET:
        decision(c.how == REFUSED ? L : P2, false);
        ASSERT_TRUE(reads(1, 14));
        break;
      case STOPPED: {
        const int closes = testkit::count(st.peer.log(), ".close_authorization\"");
        ASSERT_TRUE(st.write(2001, 14));
        ASSERT_TRUE(st.peer.wait_log(".close_authorization\"", closes + 1));
        // Decided after the stop: nothing changes. The daemon takes bus
        // events and the master's writes on ways of their own: the next
        // row's start waits until this decision was handled.
        const int handled = testkit::count(slurp(st.err), "accepted 1");
        decision(L, true);
        ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(slurp(st.err), "accepted 1") > handled; }));
        st.send(L + ".fsm", R"({"fsm":"available"})");
        ASSERT_TRUE(reads(1, 14));
        EXPECT_EQ(testkit::count(slurp(st.err), "grants the master's start"), 0) << slurp(st.err);
        break;
      }
      case GRANTED:
        decision(P2, true);
        // The cancel's "available" may come after the grant.
        st.send(L + ".fsm", R"({"fsm":"available"})");
        ASSERT_TRUE(reads(1, 4));
        st.send(L + ".fsm", R"({"fsm":"waiting plug"})");
        ASSERT_TRUE(reads(8, 4));
        st.send(L + ".fsm", R"({"fsm":"charging"})");
        ASSERT_TRUE(reads(5, 4));
        // The master falls silent: its session is stopped.
        st.drop_master();
        ASSERT_TRUE(st.wait_log("close auth due to comm error", 30000)) << slurp(st.err);
        break;
    }
  }
}

TEST(Regfeed, Map2DeltasAndSilence) {
  Options o = with(layout_7k());
  o.max_plant_current = 32;
  o.time_scale = 20;  // 20 s of silence in 1 s
  Station st(o);
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  ASSERT_TRUE(st.wait_log("cps available 3"));
  st.send("plant.power_consumption", R"({"w_r":70000,"w_s":2,"w_t":-1})");
  ASSERT_TRUE(testkit::wait_until([&] { auto r = st.input(9000, 2); return r.size() == 2 && r[1] == 4464; }));
  auto out = st.py(R"([{"op":"input","addr":9000,"count":7},{"op":"write","addr":9019,"value":0},
      {"op":"write","addr":9020,"value":0}])");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], R"({"regs": [1, 4464, 0, 2, 65535, 65535, 3]})");  // high word first
  EXPECT_EQ(out[1], R"({"ok": true})");
  EXPECT_EQ(out[2], R"({"exc": 2})");
  // Deltas, high word first (mbpoll -B): the smallest becomes the plant
  // current; -1 is no delta. All three are written, for a silence may
  // have cleared them since the last request.
  testkit::Run r = run(st.root, {"mbpoll", "-m", "tcp", "-p", std::to_string(st.port), "-0", "-1", "-B", "-t",
                                 "4:int", "-r", "9000", "127.0.0.1", "--", "2300", "4600", "-1"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string amps10 = R"("event":"plant.smart_current","data":{"amps":10,"from":"regfeed"})";
  ASSERT_TRUE(st.peer.wait_log(amps10));
  // Silence after it: 300 W, that is 1 A, and the deltas read 0.
  ASSERT_TRUE(testkit::wait_until([&] {
    std::string log = st.peer.log();
    return log.find(R"("event":"plant.smart_current","data":{"amps":1,"from":"regfeed"})", log.find(amps10)) !=
           std::string::npos;
  }));
  EXPECT_EQ(st.py(R"([{"op":"holding","addr":9000,"count":6}])")[0], R"({"regs": [0, 0, 0, 0, 0, 0]})");
}

// ---- discovery and lifecycle ----

TEST(Regfeed, LeftAndRightSlotsWhateverTheOrder) {
  Options o = with({point("7J2001000001"),
                    connector("7J2001000001.mennekesright", "mennekesright", "available"),
                    connector("7J2001000001.schukoleft", "schukoleft", "charging"),
                    // Answers get_logical_connector only after 4 time-outs: a logical connector.
                    R"({"name":"7J2001000001.slow","methods":{"get_fsm":[{"reply":{"fsm":"standby"}}],
                       "get_logical_connector":[{"delay_ms":600,"reply":{"logical_connector":"x"}}]}})"});
  o.host = "7J2001000001";
  Station st(o);
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  // Type 4: connector 2 is the left one (slot 0), connector 1 the right one.
  ASSERT_TRUE(testkit::wait_until([&] { auto r = st.input(1, 1); return !r.empty() && r[0] == 5; }));
  EXPECT_EQ(st.input(101, 1)[0], 1);
  EXPECT_EQ(st.holding(2001, 1)[0], 4);
  EXPECT_EQ(st.holding(2003, 1)[0], 14);
  EXPECT_EQ(testkit::count(st.peer.log(), R"("object":"7J2001000001.slow","method":"get_logical_connector")"), 4);
  EXPECT_NE(slurp(st.err).find("pure logical connector 7J2001000001.slow"), std::string::npos);
  // The third logical connector finds no slot.
  EXPECT_NE(slurp(st.err).find("more than 2 logical connectors"), std::string::npos);
  // An open authorization of a 7J writes the uid.
  st.send("7J2001000001.schukoleft.open_authorization", R"({"uid":"card1","accepted":true})");
  ASSERT_TRUE(testkit::wait_until([&] { return st.input(110, 1)[0] == ('C' | ('A' << 8)); }));
}

// A call that times out is asked again, four calls at most: each time-out
// asked again is an INFO line, only the last an error, none a warning (a busy
// object, such as the poller's between two Modbus exchanges, is no fault).
TEST(Regfeed, TimedOutCallsAskedAgainAreInfoOnlyTheLastIsAnError) {
  std::vector<std::string> objects = layout_7k();
  // The logical connector answers get_fsm past its 200 ms; a second object
  // answers get_logical_connector past its 400 ms (so a pure logical connector).
  objects[3] = R"({"name":"7K2001000001.schukomennekes",
                   "methods":{"get_fsm":[{"delay_ms":600,"reply":{"fsm":"available"}}]}})";
  objects.push_back(R"({"name":"7K2001000001.slow","methods":{"get_fsm":[{"reply":{"fsm":"available"}}],
                       "get_logical_connector":[{"delay_ms":900,"reply":{"logical_connector":"x"}}]}})");
  Station st(with(objects));
  ASSERT_TRUE(st.start());
  struct Row {
    const char *function, *message;
  } rows[] = {{"init_logical_connectors", "ubus invoke error: Request timed out"},
              {"initial_fsm", "7K2001000001.schukomennekes get fsm error: Request timed out"}};
  auto lines = [&](const char *level, const Row &r) {
    const std::string err = slurp(st.err);
    const std::regex line(std::string("\\[ *") + level + "\\]\\[[^\\]]*: " + r.function + "\\] " + r.message + "\n");
    return std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator());
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.function);
    ASSERT_TRUE(testkit::wait_until([&] { return lines("ERR", r) == 1; })) << slurp(st.err);
    EXPECT_EQ(lines("INFO", r), 3);
  }
  const std::string err = slurp(st.err);
  EXPECT_EQ(err.find("WARN]"), std::string::npos) << err;
  EXPECT_NE(err.find("pure logical connector 7K2001000001.slow"), std::string::npos);
}

TEST(Regfeed, NothingToServeExits) {
  // An inverter host alone with a 7A point: neither is served.
  Options o = with({point("7M0001000001"), point("7A2001000009")});
  o.host = "7M0001000001";
  o.time_scale = 30;
  Station st(o);
  ASSERT_TRUE(st.start());
  int status = 0;
  ASSERT_TRUE(st.daemon.wait_for(8000, status));
  EXPECT_EQ(testkit::exit_code(status), 0);
  std::string log = slurp(st.err);
  EXPECT_NE(log.find("inverter 7M0001000001, it's not under regfeed"), std::string::npos);
  EXPECT_NE(log.find("restart, no cps"), std::string::npos);
  EXPECT_EQ(log.find("[0][7A2001000009]"), std::string::npos);
}

TEST(Regfeed, NewObjectOfTheServedPointRestarts) {
  Options o = with({point("7K2001000001"), connector("7K2001000001.mennekes", "mennekes", "available"),
                    point("7K2001000002"), connector("7K2001000002.mennekes", "mennekes", "available")});
  o.host = "0T4001000001";
  Station st(o);
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  testkit::BusPeer second(st.root, st.broker);
  ASSERT_TRUE(second.start(R"({"objects":[{"name":"7K2001000002.schuko","methods":{"get_fsm":[{}]}}]})"));
  testkit::wait_until([] { return false; }, 300);
  EXPECT_TRUE(st.daemon.running()) << "position 1 does not restart";
  testkit::BusPeer third(st.root, st.broker);
  ASSERT_TRUE(third.start(R"({"objects":[{"name":"7K2001000001.schuko","methods":{"get_fsm":[{}]}}]})"));
  int status = 0;
  ASSERT_TRUE(st.daemon.wait_for(5000, status));
  EXPECT_EQ(testkit::exit_code(status), 0);
}

// ---- clients, package, RTU ----

TEST(Regfeed, SixteenClientsAtMost) {
  Station st(with(layout_7k()));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  std::vector<int> socks;
  for (int i = 0; i < 17; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(st.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socks.push_back(s);
  }
  // The seventeenth is accepted and closed at once.
  char c;
  timeval tv{2, 0};
  setsockopt(socks[16], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(socks[16], &c, 1, 0), 0);
  auto clients = [&] { return st.bus_call("regfeed", "get_status"); };
  ASSERT_TRUE(testkit::wait_until([&] { return clients().find("\"connected_clients\": 16") != std::string::npos; }))
      << clients();
  // A freed slot serves the next master.
  ::close(socks[3]);
  ASSERT_TRUE(testkit::wait_until([&] { return clients().find("\"connected_clients\": 15") != std::string::npos; }));
  EXPECT_EQ(st.holding(1002, 1), std::vector<uint16_t>{1});
  EXPECT_NE(clients().find("\"connected_clients\": 16"), std::string::npos) << clients();
  for (int s : socks) ::close(s);
}

// A client that sends no request for the idle time (60 s, a tenth of it
// here) loses its slot; a master that keeps polling keeps its connection.
TEST(Regfeed, SilentClientsLoseTheirSlotsPollingMastersKeepThem) {
  Options o = with(layout_7k());
  o.time_scale = 10;
  Station st(o);
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  ASSERT_EQ(st.holding(1002, 1), std::vector<uint16_t>{1});  // the poller's slot
  std::vector<int> silent;
  for (int i = 0; i < 15; ++i) {
    int s = raw_connect(st.port);
    ASSERT_GE(s, 0);
    silent.push_back(s);
  }
  auto clients = [&] { return st.bus_call("regfeed", "get_status"); };
  ASSERT_TRUE(testkit::wait_until([&] { return clients().find("\"connected_clients\": 16") != std::string::npos; }))
      << clients();
  int refused = raw_connect(st.port);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(closed_by_peer(refused)) << "no slot left";
  ::close(refused);
  // The poller asks on and on, on its one connection, until every silent
  // client is gone.
  size_t gone = 0;
  std::vector<bool> done(silent.size());
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        EXPECT_EQ(st.holding(1003, 1), std::vector<uint16_t>{8});
        for (size_t i = 0; i < silent.size(); ++i) {
          uint8_t c;
          if (!done[i] && ::recv(silent[i], &c, 1, MSG_DONTWAIT) == 0) {
            done[i] = true;
            ++gone;
          }
        }
        return gone == silent.size();
      },
      60000))
      << gone << " closed\n" << slurp(st.err);
  EXPECT_NE(slurp(st.err).find("silent for 60000 ms, closed"), std::string::npos);
  EXPECT_NE(clients().find("\"connected_clients\": 1"), std::string::npos) << clients();
  // A new master finds a slot.
  EXPECT_EQ(st.py(R"([{"op":"holding","addr":1002,"count":2}])")[0], R"({"regs": [1, 8]})");
  for (int s : silent) ::close(s);
}

TEST(Regfeed, BusyPortIsRetried) {
  Options o = with(layout_7k());
  o.time_scale = 60;  // the 60 s retry in 1 s
  Station st(o);
  st.port = free_port();
  o.interface = "127.0.0.1:" + std::to_string(st.port);
  st.opt.interface = o.interface;
  // Another program holds the port at start-up.
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by the processes
  int one = 1;
  setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(st.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_TRUE(st.start());
  // Said once as an error, with the port and why; the retries that fail
  // alike are noted at INFO; the port taken at last is said.
  const std::string cannot =
      "] try reconnect TCP IP: cannot listen on 127.0.0.1:" + std::to_string(st.port) + ": Address already in use\n";
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(slurp(st.err), cannot) >= 3; })) << slurp(st.err);
  ::close(busy);
  ASSERT_TRUE(testkit::wait_until([&] { return st.holding(1002, 1) == std::vector<uint16_t>{1}; }));
  ASSERT_TRUE(st.wait_log("] listening on 127.0.0.1:" + std::to_string(st.port) + "\n")) << slurp(st.err);
  std::istringstream lines(slurp(st.err));
  int errors = 0;
  for (std::string l; std::getline(lines, l);)
    if (l.find("[    ERR]") != std::string::npos || l.find("[   WARN]") != std::string::npos) {
      ++errors;
      EXPECT_NE((l + "\n").find(cannot), std::string::npos) << l;
    }
  EXPECT_EQ(errors, 1) << slurp(st.err);
}

TEST(Regfeed, PackageDefaultsAndConfiguration) {
  Options o = with(layout_7k());
  Station st(o);
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.communicating());
  std::string pkg = slurp(st.root.path("etc/config/regfeed"));
  for (const char *opt : {"option backend_enabled 'off'", "option modbus_baudrate '9600'",
                          "option timeout_comm_error_ms '1000'", "option interface '127.0.0.1:"})
    EXPECT_NE(pkg.find(opt), std::string::npos) << opt << "\n" << pkg;
  // Only the log threshold: nothing stored.
  st.bus_call("regfeed", "set_configuration", R"({"debuglevel":7})");
  EXPECT_EQ(slurp(st.root.path("etc/config/regfeed")), pkg);
  std::string cfg = st.bus_call("regfeed", "get_configuration");
  EXPECT_NE(cfg.find("\"remote_auth\": false"), std::string::npos) << cfg;
  st.bus_call("regfeed", "set_configuration", R"({"remote_auth":true,"communication_timeout":2500})");
  pkg = slurp(st.root.path("etc/config/regfeed"));
  EXPECT_NE(pkg.find("option backend_enabled 'on'"), std::string::npos) << pkg;
  EXPECT_NE(pkg.find("option timeout_comm_error_ms '2500'"), std::string::npos) << pkg;
  EXPECT_NE(st.bus_call("regfeed", "get_status").find("\"backend\": true"), std::string::npos);
}

TEST(Regfeed, RtuSlaveOnAPtyPair) {
  testkit::TempRoot pre{"regfeed-pty"};
  std::string a = pre.path("ttyA"), b = pre.path("ttyB");
  testkit::Process socat;
  ASSERT_TRUE(socat.start({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}));
  ASSERT_TRUE(testkit::wait_until([&] { return access(a.c_str(), F_OK) == 0 && access(b.c_str(), F_OK) == 0; }));
  Options o = with(layout_7k());
  o.interface = a;
  o.shim = true;
  Station st(o);
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.wait_log("RTU interface: " + a));
  ASSERT_TRUE(st.communicating());
  testkit::Run r = run(st.root, {"mbpoll", "-m", "rtu", "-b", "9600", "-P", "none", "-a", "1", "-0", "-1", "-t",
                                 "4", "-r", "1002", "-c", "2", b});
  EXPECT_NE(r.out.find("[1002]: \t1"), std::string::npos) << r.out << r.err << slurp(st.err);
  // Raw frames: write 2001 := 4 for slave 2, then with a bad CRC, then a good one.
  // Last, a read of 200 registers and a good read in one write: exception
  // 3, then the read is answered (nothing flushed).
  testkit::Run raw = run(st.root, {"/usr/bin/python3", REGFEED_MASTER, "raw", b, "020607d10004" "d977",
                                   "010607d10004" "0000", "010307d10001" "d547/7",
                                   "0103000000c8" "445c" "010307d10001" "d547/12"});
  std::vector<std::string> lines;
  for (size_t p = 0; p < raw.out.size();) {
    size_t nl = raw.out.find('\n', p);
    lines.push_back(raw.out.substr(p, nl - p));
    p = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << raw.out << raw.err;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2].substr(0, 10), "010302000e") << "2001 keeps its acknowledgement 14";
  EXPECT_EQ(lines[3].substr(0, 20), "0183030131" "010302000e") << lines[3];
  EXPECT_EQ(testkit::count(st.peer.log(), "authorization"), 0);
  st.daemon.stop();
  socat.stop();
}

}  // namespace
