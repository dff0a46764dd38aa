// The broker under abuse: memory and descriptors stay bounded, everyone
// else keeps being served. Figures are counts and resident memory with
// generous bounds, never times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bus_fixture.h"

namespace {

using namespace bustest;

const char *kEcho = R"({"objects":[{"name":"echo","methods":{"get":[{"reply":{"ok":true}}]}}]})";

// Writes a frame; false when the connection is gone.
bool put(int fd, uint16_t type, uint32_t seq, const bus::Blob &body) {
  std::string f = bus::proto::frame(type, seq, body);
  size_t off = 0;
  while (off < f.size()) {
    ssize_t n = write(fd, f.data() + off, f.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads frames up to the broker's status answer to request `seq` of this
// connection and counts those of one type (that answer included). The broker
// answers a connection's requests in order, after whatever it queued for the
// connection before them: the answer closes the count. -1 if it never comes.
int count_frames(int fd, uint16_t type, uint32_t seq) {
  std::string buf;
  char chunk[65536];
  int n = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, testkit::kWaitMs) <= 0) return -1;
    ssize_t r = read(fd, chunk, sizeof chunk);
    if (r <= 0) return -1;
    buf.append(chunk, static_cast<size_t>(r));
    while (buf.size() >= bus::proto::kHeader) {
      bus::proto::Header h = bus::proto::read_header(buf.data());
      if (buf.size() < bus::proto::kHeader + h.len) break;
      if (h.type == type) n++;
      buf.erase(0, bus::proto::kHeader + h.len);
      if (h.type == bus::proto::STATUS && h.seq == seq) return n;
    }
  }
}

// The broker frees what it freed at once (with the sanitizers too), so that
// its resident memory tells what it holds.
class Abuse : public Bus {
 protected:
  void SetUp() override {
    const char *old = getenv("ASAN_OPTIONS");
    std::string saved = old ? old : "";
    setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    Bus::SetUp();
    if (old) setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
  }

  bool still_serving(bus::Context &c) {
    uint32_t id = 0;
    if (c.lookup_id("echo", id) != bus::STATUS_OK) return false;
    return c.invoke(id, "get", {}, {}, 5000) == bus::STATUS_OK;
  }
};

// One client with 1,000 registrations that match and one 1 MiB event: the
// event is queued once, and the client gets it once.
TEST_F(Abuse, EventHeldOnceHoweverManyRegistrationsMatch) {
  peer(kEcho);
  bus::Context good;
  connect(good);
  ASSERT_TRUE(still_serving(good));
  int lazy = raw_connect(sock);
  ASSERT_GE(lazy, 0);
  for (uint32_t i = 1; i <= 1000; i++) {
    bus::Blob reg;
    reg.add_string("pattern", i % 2 ? "big.*" : "big.ev");
    reg.add_u32("handler", i);
    ASSERT_TRUE(put(lazy, bus::proto::EVENT_REG, i, reg));
  }
  // the registrations are in once their answers came back
  EXPECT_EQ(count_frames(lazy, bus::proto::STATUS, 1000), 1000);
  long before = rss_kib(broker.pid());
  bus::Blob big;
  big.add_string("pad", std::string(1 << 20, 'x'));
  ASSERT_EQ(good.send_event("big.ev", big, true), bus::STATUS_OK);
  EXPECT_TRUE(still_serving(good));
  long after = rss_kib(broker.pid());
  // 1,000 copies would be a GiB
  EXPECT_LT(after - before, 24 * 1024) << before << " KiB before, " << after << " KiB after";
  // A look-up of its own, answered after the event: one event before it.
  ASSERT_TRUE(put(lazy, bus::proto::LOOKUP, 1001, bus::Blob()));
  EXPECT_EQ(count_frames(lazy, bus::proto::EVENT, 1001), 1);
  close(lazy);
}

// A listener that stops reading is dropped, and the broker's memory goes
// back to its idle figure.
TEST_F(Abuse, MemoryBackToIdleAfterASlowListenerGoes) {
  peer(kEcho);
  bus::Context good;
  connect(good);
  ASSERT_TRUE(still_serving(good));
  usleep(200000);
  long idle = rss_kib(broker.pid());
  int lazy = raw_connect(sock);
  bus::Blob reg;
  reg.add_string("pattern", "*");
  reg.add_u32("handler", 1);
  ASSERT_TRUE(put(lazy, bus::proto::EVENT_REG, 1, reg));
  // the registration is in once its answer came back
  ASSERT_EQ(count_frames(lazy, bus::proto::STATUS, 1), 1);
  bus::Blob big;
  big.add_string("pad", std::string(64 * 1024, 'x'));
  long peak = 0;
  for (int i = 0; i < 400; i++) {
    ASSERT_EQ(good.send_event("flood", big), bus::STATUS_OK);
    if (i % 50 == 0) peak = std::max(peak, rss_kib(broker.pid()));
  }
  // Answered after the broker took every event of this connection: only then
  // is the listener read (reading it earlier would empty its queue).
  EXPECT_TRUE(still_serving(good));
  EXPECT_TRUE(sees_eof(lazy));
  close(lazy);
  long now = 0;
  EXPECT_TRUE(testkit::wait_until([&] {
    now = rss_kib(broker.pid());
    return now < idle + 4 * 1024;
  })) << idle << " KiB idle, " << peak << " KiB at the peak, " << now << " KiB after";
  EXPECT_TRUE(testkit::wait_until([&] { return broker.log().find("not reading, output queue full") != std::string::npos; }))
      << broker.log();
}

// Each kind of warning a client can cause with every message is logged
// once, however often and from however many clients it comes; the rest is
// counted (in a line a minute), and every message is still answered.
TEST_F(Abuse, RepeatedWarningsSaidOnce) {
  peer(kEcho);
  bus::Context good;
  connect(good);
  ASSERT_TRUE(still_serving(good));
  struct Case {
    std::string what, line;
    uint16_t type;
    std::string body;  // raw bytes of the message's body
  };
  bus::Blob bad_name, taken, reserved;
  bad_name.add_string("name", "a*b");
  taken.add_string("name", "echo");
  reserved.add_string("event", "ubus.object.add");
  const std::vector<Case> cases = {
      {"invalid object name", "invalid object name refused", bus::proto::ADD_OBJECT, bad_name.bytes()},
      {"name taken", "object \"echo\" exists already", bus::proto::ADD_OBJECT, taken.bytes()},
      {"the broker's own event", "event \"ubus.object.add\" refused", bus::proto::EVENT_SEND, reserved.bytes()},
      {"unknown type", "unknown message type 99", 99, ""},
      {"malformed", "malformed message (type 4) refused", bus::proto::LOOKUP, std::string(8, '\xff')},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // two clients, 50 messages each
    for (int client = 0; client < 2; client++) {
      int fd = raw_connect(sock);
      ASSERT_GE(fd, 0);
      std::string frames;
      for (uint32_t seq = 1; seq <= 50; seq++) {
        bus::proto::Header h{static_cast<uint32_t>(k.body.size()), k.type, 0, seq};
        frames.append(reinterpret_cast<const char *>(&h), sizeof h).append(k.body);
      }
      ASSERT_EQ(write(fd, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
      // each answered
      EXPECT_EQ(count_frames(fd, bus::proto::STATUS, 50), 50);
      close(fd);
    }
    EXPECT_EQ(testkit::count(broker.log(), k.line), 1) << broker.log();
  }
  EXPECT_EQ(testkit::count(broker.log(), "more like it are counted once a minute"), static_cast<int>(cases.size()));
  EXPECT_TRUE(still_serving(good));
}

// 40 clients each holding an unfinished 3 MiB message: the total the broker
// holds stays bounded, the clients holding the most are dropped.
TEST_F(Abuse, UnfinishedInputOfAllClientsBounded) {
  peer(kEcho);
  bus::Context good;
  connect(good);
  ASSERT_TRUE(still_serving(good));
  long idle = rss_kib(broker.pid());
  const size_t body = 3u << 20;
  std::vector<int> fds;
  std::vector<size_t> sent;
  std::string head(bus::proto::kHeader, '\0');
  bus::proto::Header h{bus::proto::kMaxBody - 1, bus::proto::LOOKUP, 0, 1};
  std::memcpy(head.data(), &h, sizeof h);
  for (int i = 0; i < 40; i++) {
    int fd = raw_connect(sock);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    fds.push_back(fd);
    sent.push_back(0);
  }
  std::string chunk(256 * 1024, 'y');
  long peak = 0;
  int dropped = 0, quiet = 0;
  for (;;) {
    std::vector<pollfd> ps;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i] < 0 || sent[i] >= body) continue;
      ps.push_back(pollfd{fds[i], POLLOUT, 0});
      which.push_back(i);
    }
    if (ps.empty()) break;
    // Nothing writable for a while: the broker stopped reading the rest, once
    // it has dropped the clients holding the most (a slow broker may only be
    // busy: its word on the drops ends the wait).
    if (poll(ps.data(), ps.size(), 5000) <= 0) {
      if (broker.log().find("bytes of unfinished messages") != std::string::npos || ++quiet * 5000 >= testkit::kWaitMs)
        break;
      continue;
    }
    quiet = 0;
    for (size_t k = 0; k < ps.size(); k++) {
      if (ps[k].revents == 0) continue;
      size_t i = which[k];
      ssize_t n = send(fds[i], chunk.data(), std::min(chunk.size(), body - sent[i]), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) {
        close(fds[i]);
        fds[i] = -1;
        dropped++;
      } else if (n > 0) {
        sent[i] += static_cast<size_t>(n);
      }
    }
    peak = std::max(peak, rss_kib(broker.pid()));
  }
  EXPECT_TRUE(still_serving(good));
  peak = std::max(peak, rss_kib(broker.pid()));
  // unbounded it would hold 120 MiB
  EXPECT_LT(peak - idle, 80 * 1024) << idle << " KiB idle, " << peak << " KiB at the peak";
  int open = 0;
  for (int fd : fds) {
    if (fd < 0) continue;
    // by now a dropped client has its end of file waiting
    char c;
    pollfd p{fd, POLLIN, 0};
    ssize_t n = poll(&p, 1, 0) > 0 ? read(fd, &c, 1) : -1;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) dropped++;
    else open++;
    close(fd);
  }
  EXPECT_GE(dropped, 20);
  EXPECT_GE(open, 1);
  EXPECT_TRUE(testkit::wait_until([&] { return broker.log().find("bytes of unfinished messages") != std::string::npos; }))
      << broker.log();
}

// Out of descriptors, the broker waits for one to free: it says so once,
// does not spin, and serves again afterwards.
TEST_F(Abuse, OutOfDescriptorsPausesAcceptingAndSaysSoOnce) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
  std::string small = root.path("small.sock");
  std::string err = root.path("small.err");
  testkit::Process b;
  ASSERT_TRUE(b.start({"/usr/bin/prlimit", "--nofile=48", testkit::ubusd_program(), "-s", small},
                      {"", err, false, false}));
  ASSERT_TRUE(testkit::wait_until([&] { return loop::unix_socket_answers(small); }));
  std::vector<int> fds;
  for (int i = 0; i < 100; i++) {
    int fd = raw_connect(small);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::count(slurp(err), "Too many open files") > 0; }));
  usleep(300000);  // a spinning broker would say it again and again
  EXPECT_TRUE(b.running());
  EXPECT_EQ(testkit::count(slurp(err), "Too many open files"), 1) << slurp(err);
  // clients that were waiting and go away, and those served: all freed
  for (int fd : fds) close(fd);
  bus::Context c;
  ASSERT_TRUE(testkit::wait_until([&] { return c.connect(small) == bus::STATUS_OK; }));
  uint32_t id;
  EXPECT_EQ(c.lookup_id("nothing", id), bus::STATUS_NOT_FOUND);
  c.disconnect();
  EXPECT_EQ(testkit::count(slurp(err), "Too many open files"), 1) << slurp(err);
  EXPECT_EQ(slurp(err).find("dropped"), std::string::npos) << slurp(err);
  b.kill(SIGTERM);
  int st = b.wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// Clients that ask and go away before the answer: no warning.
TEST_F(Abuse, ClientClosingEarlyIsNoWarning) {
  bus::Blob q;
  q.add_string("pattern", "*");
  for (int i = 0; i < 50; i++) {
    int fd = raw_connect(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(put(fd, bus::proto::LOOKUP, 1, q));
    close(fd);
  }
  bus::Context c;
  connect(c);
  uint32_t id;
  EXPECT_EQ(c.lookup_id("nothing", id), bus::STATUS_NOT_FOUND);
  EXPECT_EQ(broker.log().find("dropped"), std::string::npos) << broker.log();
}

}  // namespace
