#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "loop_fixture.h"

using loop::Fd;

namespace {
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}
}  // namespace

TEST_F(LoopTest, FdWatchReportsDataThenEof) {
  Pipe p;
  ASSERT_EQ(write(p.w, "hello", 5), 5);
  close(p.w);
  p.w = -1;
  std::string got;
  bool eof_at_end = false;
  Fd f;
  f.fd = p.r;
  f.cb = [&](Fd &self, unsigned events) {
    char buf[2];
    ssize_t n = (events & loop::READ) || self.eof ? read(self.fd, buf, sizeof buf) : -1;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) {
      eof_at_end = self.eof;
      self.remove();
      loop::end();
    }
  };
  ASSERT_EQ(f.add(loop::READ), 0);
  EXPECT_TRUE(f.registered());
  run_loop();
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(eof_at_end);
  EXPECT_FALSE(f.registered());
}

TEST_F(LoopTest, FdWatchesDestroyedInsideACallback) {
  Pipe a, b;
  ASSERT_EQ(write(a.w, "x", 1), 1);
  ASSERT_EQ(write(b.w, "x", 1), 1);
  auto fa = std::make_unique<Fd>(), fb = std::make_unique<Fd>();
  int calls = 0;
  auto cb = [&](Fd &, unsigned) {
    calls++;
    fa.reset();  // one of these is the watch being reported
    fb.reset();
    loop::end();
  };
  fa->fd = a.r;
  fa->cb = cb;
  fb->fd = b.r;
  fb->cb = cb;
  ASSERT_EQ(fa->add(loop::READ), 0);
  ASSERT_EQ(fb->add(loop::READ), 0);
  run_loop();
  EXPECT_EQ(calls, 1);
}

TEST_F(LoopTest, EdgeTriggeredReportsOncePerReadiness) {
  Pipe p;
  ASSERT_EQ(write(p.w, "ab", 2), 2);
  int calls = 0, calls_at_check = -1;
  Fd f;
  loop::Timeout check([&](loop::Timeout &) {
    calls_at_check = calls;
    ASSERT_EQ(write(p.w, "c", 1), 1);  // new readiness
  });
  f.fd = p.r;
  f.cb = [&](Fd &self, unsigned events) {
    ASSERT_TRUE(events & loop::READ);
    char c;
    ASSERT_EQ(read(self.fd, &c, 1), 1);  // leaves bytes behind
    if (++calls == 1) check.set(20);
    if (calls == 2) loop::end();
  };
  ASSERT_EQ(f.add(loop::READ | loop::EDGE), 0);
  run_loop();
  EXPECT_EQ(calls_at_check, 1);
  EXPECT_EQ(calls, 2);
}

TEST_F(LoopTest, FdWatchChangedAtRunTime) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::string seen;
  Fd f;
  f.fd = sv[0];
  f.cb = [&](Fd &self, unsigned events) {
    if (events & loop::WRITE) {
      seen += 'W';
      ASSERT_EQ(self.add(loop::READ), 0);  // now only reading
      ASSERT_EQ(write(sv[1], "r", 1), 1);
    } else if (events & loop::READ) {
      seen += 'R';
      loop::end();
    }
  };
  ASSERT_EQ(f.add(loop::WRITE), 0);
  run_loop();
  EXPECT_EQ(seen, "WR");
  EXPECT_EQ(f.add(0), 0);  // no events: the watch stops
  EXPECT_FALSE(f.registered());
  close(sv[0]);
  close(sv[1]);

  // Both ready in one batch: the first callback stops the other's WRITE
  // watch, and the other is then not told it is writable.
  int s1[2], s2[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s1), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s2), 0);
  loop::Timeout finish([](loop::Timeout &) { loop::end(); });
  Fd a, b;
  Fd *restricted = nullptr;
  int unwatched = 0;
  auto cb = [&](Fd &self, unsigned events) {
    if (&self == restricted && (events & loop::WRITE)) unwatched++;
    if (!restricted) {
      restricted = &self == &a ? &b : &a;
      ASSERT_EQ(restricted->add(loop::READ), 0);
      finish.set(5);
    }
  };
  a.fd = s1[0];
  a.cb = cb;
  b.fd = s2[0];
  b.cb = cb;
  ASSERT_EQ(a.add(loop::READ | loop::WRITE), 0);
  ASSERT_EQ(b.add(loop::READ | loop::WRITE), 0);
  run_loop();
  EXPECT_EQ(unwatched, 0);
  a.remove();
  b.remove();
  for (int fd : {s1[0], s1[1], s2[0], s2[1]}) close(fd);
}

// A synchronous caller polls and drains its own blocking fd from inside a
// callback of the same batch: the loop must not report it readable after.
TEST_F(LoopTest, FdDrainedBySynchronousCallerIsNotReportedStale) {
  int s1[2], s2[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s1), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s2), 0);
  ASSERT_EQ(write(s1[1], "1", 1), 1);
  ASSERT_EQ(write(s2[1], "2", 1), 1);
  int calls = 0, stale = 0;
  loop::Timeout finish([](loop::Timeout &) { loop::end(); });
  Fd a, b;
  auto cb = [&](Fd &self, unsigned events) {
    calls++;
    if ((events & loop::READ) && !readable(self.fd)) stale++;
    for (int fd : {s1[0], s2[0]}) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (poll(&p, 1, 100) == 1 && read(fd, &c, 1) != 1) stale++;
    }
    finish.set(0);
  };
  a.fd = s1[0];
  a.cb = cb;
  b.fd = s2[0];
  b.cb = cb;
  ASSERT_EQ(a.add(loop::READ | loop::BLOCKING), 0);
  ASSERT_EQ(b.add(loop::READ | loop::BLOCKING), 0);
  run_loop();
  EXPECT_EQ(stale, 0);
  EXPECT_GE(calls, 1);
  for (int fd : {s1[0], s1[1], s2[0], s2[1]}) close(fd);
}

// end() inside a batch of edge-triggered events: the rest of the batch is
// reported by the next run(), not lost.
TEST_F(LoopTest, BatchLeftByEndIsDeliveredByTheNextRun) {
  Pipe a, b;
  ASSERT_EQ(write(a.w, "x", 1), 1);
  ASSERT_EQ(write(b.w, "x", 1), 1);
  int calls = 0;
  auto cb = [&](Fd &, unsigned) {
    calls++;
    loop::end();
  };
  Fd fa, fb;
  fa.fd = a.r;
  fa.cb = cb;
  fb.fd = b.r;
  fb.cb = cb;
  ASSERT_EQ(fa.add(loop::READ | loop::EDGE), 0);
  ASSERT_EQ(fb.add(loop::READ | loop::EDGE), 0);
  run_loop();
  EXPECT_EQ(calls, 1);
  run_loop();  // delivers the second and ends again
  EXPECT_EQ(calls, 2);
  // A nested run() is refused.
  loop::Timeout nested([](loop::Timeout &) {
    EXPECT_EQ(loop::run(), -1);
    loop::end();
  });
  nested.set(0);
  run_loop();
}

// An fd closed before its watch went, while another descriptor keeps the file
// open: the epoll set still reports it, and the loop must not reach the
// destroyed watch through that report.
TEST_F(LoopTest, FdClosedBeforeItsWatchIsRemovedIsNotReportedToIt) {
  Pipe p;
  int keep = dup(p.r);
  ASSERT_GE(keep, 0);
  int calls = 0;
  {
    auto f = std::make_unique<Fd>();
    f->fd = p.r;
    f->cb = [&](Fd &, unsigned) { calls++; };
    ASSERT_EQ(f->add(loop::READ), 0);
    close(p.r);
    p.r = -1;
  }  // the watch goes after its fd
  ASSERT_EQ(write(p.w, "x", 1), 1);
  loop::Timeout finish([](loop::Timeout &) { loop::end(); });
  finish.set(5);
  run_loop();
  EXPECT_EQ(calls, 0);
  close(keep);
}
