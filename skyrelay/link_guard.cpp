#include "link_guard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log.h"
#include "loop.h"

namespace skyrelay {

namespace {

// The library's outgoing bytes held back while the broker's socket is full.
constexpr size_t kOutCap = 64 * 1024;

struct Guard {
  int net = -1;  // the socket to the broker
  int lib = -1;  // our end of the pair; the library reads and writes the other
  loop::Fd net_watch, lib_watch;
  std::string in;      // the broker's bytes of a packet not yet whole
  std::string to_lib;  // whole checked packets the pair did not take yet
  std::string to_net;  // the library's bytes the broker's socket did not take yet
};
Guard g;

void close_fd(loop::Fd &w, int &fd) {
  if (w.registered()) w.remove();
  w.fd = -1;
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The link ends: the broker's socket is closed and the library, once it has
// read the packets passed on, reads the end of its stream and reports a lost
// connection.
void end_link() {
  close_fd(g.net_watch, g.net);
  close_fd(g.lib_watch, g.lib);
  g.in.clear();
  g.to_lib.clear();
  g.to_net.clear();
}

// Writes what it can of buf to fd; false when the fd failed.
bool flush(int fd, std::string &buf) {
  while (!buf.empty()) {
    ssize_t n = ::write(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    buf.erase(0, static_cast<size_t>(n));
  }
  return true;
}

void update() {
  if (g.net >= 0) g.net_watch.add((g.to_lib.empty() ? loop::READ : 0u) | (g.to_net.empty() ? 0u : loop::WRITE));
  if (g.lib >= 0)
    g.lib_watch.add((g.to_net.size() < kOutCap ? loop::READ : 0u) | (g.to_lib.empty() ? 0u : loop::WRITE));
}

// Moves the whole packets at the front of in to to_lib; false after a
// packet the link must not carry.
bool take_packets() {
  for (;;) {
    uint32_t remaining = 0;
    int header = mqtt_fixed_header(reinterpret_cast<const unsigned char *>(g.in.data()), g.in.size(), remaining);
    if (header < 0) {
      LOGERR("MQTT broker sent a malformed packet length: link dropped");
      return false;
    }
    if (header == 0) return true;
    if (remaining > kMaxBrokerPacket) {
      LOGERR("MQTT broker announced a packet of %u bytes (type %u), more than %u: link dropped",
             static_cast<unsigned>(remaining), static_cast<unsigned>(static_cast<unsigned char>(g.in[0]) >> 4),
             static_cast<unsigned>(kMaxBrokerPacket));
      return false;
    }
    size_t whole = static_cast<size_t>(header) + remaining;
    if (g.in.size() < whole) return true;
    g.to_lib.append(g.in, 0, whole);
    g.in.erase(0, whole);
  }
}

void on_net(loop::Fd &, unsigned events) {
  if ((events & loop::WRITE) && !flush(g.net, g.to_net)) return end_link();
  if (events & loop::READ) {
    // Reads stop as soon as whole packets wait for the library, so in and
    // to_lib stay within a packet and one read.
    char buf[4096];
    while (g.to_lib.empty()) {
      ssize_t n = ::read(g.net, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        // The broker closed or the socket failed: the packets already whole
        // still reach the library, then the end of the stream.
        flush(g.lib, g.to_lib);
        return end_link();
      }
      g.in.append(buf, static_cast<size_t>(n));
      if (!take_packets()) return end_link();
    }
    if (!flush(g.lib, g.to_lib)) return end_link();
  }
  update();
}

void on_lib(loop::Fd &, unsigned events) {
  if ((events & loop::WRITE) && !flush(g.lib, g.to_lib)) return end_link();
  if (events & loop::READ) {
    char buf[4096];
    while (g.to_net.size() < kOutCap) {
      ssize_t n = ::read(g.lib, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return end_link();  // the library closed its socket
      g.to_net.append(buf, static_cast<size_t>(n));
    }
    if (!flush(g.net, g.to_net)) return end_link();
  }
  update();
}

}  // namespace

int mqtt_fixed_header(const unsigned char *p, size_t n, uint32_t &remaining) {
  remaining = 0;
  // The remaining length: at most four bytes of seven bits, low ones first.
  for (size_t i = 1; i <= 4; ++i) {
    if (n <= i) return 0;
    remaining |= static_cast<uint32_t>(p[i] & 0x7f) << (7 * (i - 1));
    if (!(p[i] & 0x80)) return static_cast<int>(i + 1);
  }
  return -1;
}

int guard_attach(int library_fd) {
  guard_detach();
  int pair[2];
  int net = ::fcntl(library_fd, F_DUPFD_CLOEXEC, 0);
  if (net < 0) return -1;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    ::close(net);
    return -1;
  }
  // The library's fd number now names its end of the pair; the broker's
  // socket stays open under net.
  if (::dup3(pair[0], library_fd, O_CLOEXEC) < 0) {
    int e = errno;
    ::close(net);
    ::close(pair[0]);
    ::close(pair[1]);
    errno = e;
    return -1;
  }
  ::close(pair[0]);
  ::fcntl(library_fd, F_SETFL, ::fcntl(library_fd, F_GETFL) | O_NONBLOCK);
  g.net = net;
  g.lib = pair[1];
  g.net_watch.fd = g.net;
  g.net_watch.cb = on_net;
  g.lib_watch.fd = g.lib;
  g.lib_watch.cb = on_lib;
  update();
  return 0;
}

void guard_detach() {
  // What the library wrote last (its DISCONNECT) still reaches the broker.
  if (g.lib >= 0 && g.net >= 0) {
    char buf[4096];
    ssize_t n;
    while (g.to_net.size() < kOutCap && (n = ::read(g.lib, buf, sizeof buf)) > 0)
      g.to_net.append(buf, static_cast<size_t>(n));
    flush(g.net, g.to_net);
  }
  end_link();
}

}  // namespace skyrelay
