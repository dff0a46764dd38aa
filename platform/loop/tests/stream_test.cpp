#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "loop_fixture.h"

using loop::Stream;

namespace {
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/loop-test-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    for (const char *f : {"/sock", "/file", "/again"}) unlink((path + f).c_str());
    rmdir(path.c_str());
  }
};
}  // namespace

TEST_F(LoopTest, StreamCarriesBulkDataThenEof) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::string data = pattern(3 << 20);
  Stream tx, rx;
  std::string got;
  int states = 0;
  bool drained = false;
  tx.on_write = [&](Stream &s, size_t pending) {
    if (pending == 0 && !drained) {
      drained = true;
      s.close();  // the reader sees end of file after the last byte
    }
  };
  rx.on_read = [&](Stream &s, size_t n) {
    EXPECT_LE(n, s.rbuf.size());
    got += s.rbuf;
    s.consume(s.rbuf.size());
  };
  rx.on_state = [&](Stream &s) {
    states++;
    EXPECT_TRUE(s.eof);
    loop::end();
  };
  ASSERT_EQ(tx.init_fd(sv[0]), 0);
  ASSERT_EQ(rx.init_fd(sv[1]), 0);
  // Several writes, more than the socket holds: the rest waits in the buffer.
  for (size_t off = 0; off < data.size(); off += 1 << 20)
    ASSERT_EQ(tx.write(data.substr(off, 1 << 20)), 1 << 20);
  EXPECT_GT(tx.pending(), 0u);
  run_loop();
  EXPECT_TRUE(drained);
  EXPECT_EQ(states, 1);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(tx.write("late"), -1);  // closed
}

TEST_F(LoopTest, StreamWriteToClosedPeerReportsError) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  close(sv[1]);
  Stream s;
  int states = 0;
  s.on_state = [&](Stream &st) {
    states++;
    EXPECT_TRUE(st.write_error);
    st.close();
    loop::end();
  };
  ASSERT_EQ(s.init_fd(sv[0]), 0);
  EXPECT_EQ(s.write("x"), -1);
  EXPECT_TRUE(s.write_error);
  EXPECT_EQ(s.write("y"), -1);
  run_loop();
  EXPECT_EQ(states, 1);
}

// A server and a client over usock, echoing one line through streams.
TEST_F(LoopTest, UsockServerClientRoundTrip) {
  TempDir dir;
  struct Case {
    unsigned type;
    std::string host;
  } cases[] = {{loop::SOCK_UNIX, dir.path + "/sock"}, {loop::SOCK_TCP | loop::SOCK_IPV4ONLY, "127.0.0.1"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    int srv = loop::usock(c.type | loop::SOCK_SERVER, c.host, "0");
    ASSERT_GE(srv, 0);
    EXPECT_TRUE(fcntl(srv, F_GETFD) & FD_CLOEXEC);
    std::string service;
    if (!(c.type & loop::SOCK_UNIX)) {
      sockaddr_in sin{};
      socklen_t len = sizeof sin;
      ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr *>(&sin), &len), 0);
      service = std::to_string(ntohs(sin.sin_port));
    }
    Stream peer, client;
    loop::Fd listener;
    listener.fd = srv;
    listener.cb = [&](loop::Fd &f, unsigned) {
      int fd = accept4(f.fd, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(fd, 0);
      peer.on_read = [](Stream &s, size_t) {
        s.write(s.rbuf);  // echo
        s.consume(s.rbuf.size());
      };
      ASSERT_EQ(peer.init_fd(fd), 0);
    };
    ASSERT_EQ(listener.add(loop::READ), 0);
    int cfd = loop::usock(c.type, c.host, service);
    ASSERT_GE(cfd, 0);
    std::string echoed;
    client.on_read = [&](Stream &s, size_t) {
      echoed = s.rbuf;
      if (echoed.size() >= 5) loop::end();
    };
    ASSERT_EQ(client.init_fd(cfd), 0);
    ASSERT_EQ(client.write("ping\n"), 5);
    run_loop();
    EXPECT_EQ(echoed, "ping\n");
    listener.remove();
    close(srv);
  }
}

TEST(Usock, UnixServerReplacesOnlyAStaleSocket) {
  TempDir dir;
  // A socket file left behind by an earlier server is replaced.
  int a = loop::usock(loop::SOCK_UNIX | loop::SOCK_SERVER, dir.path + "/sock", "");
  ASSERT_GE(a, 0);
  // one where a server still listens is not taken over
  EXPECT_TRUE(loop::unix_socket_answers(dir.path + "/sock"));
  EXPECT_EQ(loop::usock(loop::SOCK_UNIX | loop::SOCK_SERVER, dir.path + "/sock", ""), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  close(a);
  EXPECT_FALSE(loop::unix_socket_answers(dir.path + "/sock"));
  int b = loop::usock(loop::SOCK_UNIX | loop::SOCK_SERVER, dir.path + "/sock", "");
  EXPECT_GE(b, 0);
  close(b);
  // Any other file is left alone.
  std::ofstream(dir.path + "/file") << "keep";
  EXPECT_EQ(loop::usock(loop::SOCK_UNIX | loop::SOCK_SERVER, dir.path + "/file", ""), -1);
  struct stat sb;
  ASSERT_EQ(stat((dir.path + "/file").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  // No listener, too long a path, an unknown service.
  EXPECT_EQ(loop::usock(loop::SOCK_UNIX, dir.path + "/again", ""), -1);
  EXPECT_EQ(loop::usock(loop::SOCK_UNIX, std::string(200, 'x'), ""), -1);
  EXPECT_EQ(loop::usock(loop::SOCK_TCP, "127.0.0.1", "no-such-service"), -1);
}

// A server's socket shows under its name only once it listens: the name
// comes by a link, never by the bind itself, so that a client waiting for
// the file can connect the moment it sees it.
TEST(Usock, UnixServerNameShowsOnlyOnceItListens) {
  TempDir dir;
  for (unsigned kind : {loop::SOCK_TCP, loop::SOCK_UDP}) {
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, dir.path.c_str(), IN_CREATE), 0);
    int fd = loop::usock(loop::SOCK_UNIX | loop::SOCK_SERVER | kind, dir.path + "/sock", "");
    ASSERT_GE(fd, 0);
    alignas(inotify_event) char buf[4096];
    ssize_t n = read(in, buf, sizeof buf);
    ASSERT_GT(n, 0);
    // The name of its own is made first (the bind), the socket's name after.
    std::vector<std::string> made;
    for (char *p = buf; p < buf + n;) {
      auto *e = reinterpret_cast<inotify_event *>(p);
      if (e->len > 0) made.push_back(e->name);
      p += sizeof(inotify_event) + e->len;
    }
    ASSERT_EQ(made.size(), 2u) << kind;
    EXPECT_NE(made[0], "sock") << kind;
    EXPECT_EQ(made[1], "sock") << kind;
    // nothing else left in the folder
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator{}), 1);
    close(fd);
    close(in);
    unlink((dir.path + "/sock").c_str());
  }
}

// Handlers that replace themselves, and a stream destroyed in its callback.
TEST_F(LoopTest, StreamCallbacksReplaceAndDestroyTheirStream) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto rx = std::make_unique<Stream>();
  std::string header, body;
  bool closed = false;
  rx->on_read = [&, tag = std::string("header")](Stream &s, size_t) {
    size_t nl = s.rbuf.find('\n');
    if (nl == std::string::npos) return;
    header = s.rbuf.substr(0, nl);
    s.consume(nl + 1);
    s.on_read = [&](Stream &t, size_t) {
      body += t.rbuf;
      t.consume(t.rbuf.size());
    };
    header += "/" + tag;  // this handler's own state, after replacing it
    if (!s.rbuf.empty()) s.on_read(s, s.rbuf.size());
  };
  rx->on_state = [&](Stream &) {
    closed = true;
    rx.reset();
    loop::end();
  };
  ASSERT_EQ(rx->init_fd(sv[1]), 0);
  ASSERT_EQ(write(sv[0], "h1\nbody", 7), 7);
  close(sv[0]);
  run_loop();
  EXPECT_EQ(header, "h1/header");
  EXPECT_EQ(body, "body");
  EXPECT_TRUE(closed);
  EXPECT_EQ(rx, nullptr);
}
