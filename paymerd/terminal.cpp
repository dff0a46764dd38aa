// The terminal server: one terminal connection at a time, from the address
// the package names, never replaced while it lasts. A peer on this machine
// is taken only when its socket belongs to root or to the daemon's own user:
// any local user can reach the port, only those can be the terminal (on a
// unit the terminal is another host of the LAN). Its bytes reassembled
// into frames for the callback installed last, a bounded number per turn.
// A connection that sends no whole frame within kTerminalStartupMs of its
// accept is closed, so a silent or garbage peer cannot keep the terminal out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "events.h"
#include "h24.h"
#include "log.h"
#include "paymerd.h"
#include "paymerdfsm.h"
#include "peer_owner.h"
#include "requestsfsm.h"
#include "uci_paymerd.h"

namespace paymerd {

Daemon &daemon() {
  static Daemon d;
  return d;
}

namespace {
// Frames handed to the callbacks in one turn of the loop; more wait for the
// next turn, so a terminal that floods the link never holds up the bus.
constexpr int kFramesPerTurn = 16;

void pump_frames();
loop::Timeout &resume_timer() {
  static loop::Timeout t([](loop::Timeout &) { pump_frames(); });
  return t;
}

void pump_frames() {
  Daemon &d = daemon();
  std::string frame;
  int n = 0;
  while (d.cl && d.framer.next(frame)) {
    if (!d.cl_confirmed) {
      d.cl_confirmed = true;
      d.startup.cancel();
    }
    if (d.read_cb) d.read_cb(frame);
    if (++n == kFramesPerTurn) {
      // Stop reading until the frames held are handled.
      if (d.cl) d.cl->set_read_blocked(true);
      resume_timer().set_real(0);
      return;
    }
  }
  if (d.cl) d.cl->set_read_blocked(false);
}

void on_terminal_read(loop::Stream &s, size_t) {
  Daemon &d = daemon();
  d.framer.feed(s.rbuf);
  s.consume(s.rbuf.size());
  pump_frames();
}

void drop_terminal() {
  Daemon &d = daemon();
  d.startup.cancel();
  if (!d.cl) return;
  d.cl->close();
  d.cl.reset();
  d.framer.clear();
}

// The connection has not spoken H24 within the bound: the slot is freed.
void startup_expired(loop::Timeout &) {
  Daemon &d = daemon();
  if (!d.cl || d.cl_confirmed) return;
  LOGWARN("terminal connection from %s closed: no frame within %u s\n", d.cl_from.c_str(),
          kTerminalStartupMs / 1000);
  drop_terminal();
}

// Has the new connection answer something at once: during initialisation
// the last-operation query goes out now instead of at the next poll; after
// that the request side asks it (and ends a request the old link carried).
void ask_new_terminal() {
  if (mainfsm::in_init())
    mainfsm::arm_poll(0);
  else
    reqfsm::terminal_reconnected();
}

void on_terminal_state(loop::Stream &s) {
  Daemon &d = daemon();
  if (d.cl.get() != &s) return;
  LOGWARN("terminal connection from %s closed", d.cl_from.c_str());
  // Closed from the loop, not from inside the stream's own callback.
  static loop::Timeout closer([](loop::Timeout &) {
    Daemon &dd = daemon();
    if (dd.cl && (dd.cl->eof || dd.cl->write_error)) drop_terminal();
  });
  closer.set_real(0);
}

std::string peer_address(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0 || sa.sin_family != AF_INET) return {};
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf) ? std::string(buf) : std::string();
}

// True when the configured terminal address (empty: any) is the peer's.
bool allowed_peer(const std::string &from) {
  std::string allowed = uci_paymerd_internal_terminal_address_get();
  if (allowed.empty()) return true;
  in_addr a{}, b{};
  return inet_pton(AF_INET, allowed.c_str(), &a) == 1 && inet_pton(AF_INET, from.c_str(), &b) == 1 &&
         a.s_addr == b.s_addr;
}

// True when the peer may be the terminal as far as who runs it goes: a
// host elsewhere, or a local socket of root or of this daemon's user.
bool trusted_owner(const PeerOwner &o) {
  if (o.kind == PeerOwner::REMOTE) return true;
  return o.kind == PeerOwner::LOCAL && (o.uid == 0 || o.uid == geteuid());
}

// True while the current terminal connection is open at both ends. A peer
// that hung up (the terminal reconnecting) no longer holds the link even
// before its end of stream has been read.
bool terminal_connected() {
  Daemon &d = daemon();
  if (!d.cl || d.cl->eof || d.cl->write_error || d.cl->fd() < 0) return false;
  pollfd p{d.cl->fd(), POLLRDHUP, 0};
  return !(poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

// A terminal that vanishes without closing (power cut, cable) is noticed
// within a minute, so that its next connection is taken.
void keep_alive(int fd) {
  int on = 1, idle = 20, intvl = 10, cnt = 3;
  unsigned int user_timeout_ms = 60000;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

// Lines a peer can repeat at will, one limiter each: a peer that connects
// over and over writes one line of each kind a minute, then their count.
enum Refused { NOT_ITS_ADDRESS, NOT_TRUSTED, TERMINAL_HELD, ACCEPT_FAILED, kRefusedKinds };
log_limiter &refused(Refused kind) {
  static log_limiter limiters[kRefusedKinds] = {
      {.what = "terminal connections refused for their address"},
      {.what = "terminal connections refused for the owner of their socket"},
      {.what = "terminal connections refused while a terminal is connected"},
      {.what = "terminal connections that could not be accepted"},
  };
  static const bool scaled = [] {
    for (log_limiter &l : limiters) l.period_ms = kRefusalLogMs / loop::time_scale();
    return true;
  }();
  (void)scaled;
  return limiters[kind];
}

void server_cb(loop::Fd &f, unsigned) {
  Daemon &d = daemon();
  for (;;) {
    int fd = accept4(f.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        LOG_LIMITED(refused(ACCEPT_FAILED), LOG_LEVEL_ERR, "Accept failed: %s", strerror(errno));
      return;
    }
    std::string from = peer_address(fd);
    if (!allowed_peer(from)) {
      LOG_LIMITED(refused(NOT_ITS_ADDRESS), LOG_LEVEL_WARN, "terminal connection from %s refused: only %s may connect\n",
                  from.c_str(), uci_paymerd_internal_terminal_address_get());
      close(fd);
      continue;
    }
    PeerOwner owner = peer_owner(fd);
    if (!trusted_owner(owner)) {
      LOG_LIMITED(refused(NOT_TRUSTED), LOG_LEVEL_WARN,
                  "terminal connection from %s refused: its socket belongs to %s, not to root or this daemon's user\n",
                  from.c_str(), peer_owner_text(owner).c_str());
      close(fd);
      continue;
    }
    // The established terminal is never replaced by another connection.
    if (terminal_connected()) {
      LOG_LIMITED(refused(TERMINAL_HELD), LOG_LEVEL_WARN, "terminal connection from %s refused: a terminal is connected\n",
                  from.c_str());
      close(fd);
      continue;
    }
    if (d.cl) {
      LOGINFO("earlier terminal connection from %s dropped: it hung up", d.cl_from.c_str());
      drop_terminal();
    }
    keep_alive(fd);
    d.cl = std::make_unique<loop::Stream>();
    d.framer.clear();
    d.cl->on_read = on_terminal_read;
    d.cl->on_state = on_terminal_state;
    d.cl->init_fd(fd);
    d.cl_from = from;
    d.cl_confirmed = false;
    d.startup.cb = startup_expired;
    d.startup.set_real(kTerminalStartupMs);
    d.clts = 1;
    d.cc = 0;
    LOGINFO("New connection from %s", from.c_str());
    // Frames until a machine asks go to the idle handler of the request side.
    terminal_route(reqfsm::idle_msg_cb);
    send_card_holder_detected(true);
    ask_new_terminal();
  }
}
}  // namespace

int start_server(const std::string &port) {
  Daemon &d = daemon();
  std::string host = uci_paymerd_internal_interface_get();
  int fd = loop::usock(loop::SOCK_TCP | loop::SOCK_SERVER | loop::SOCK_IPV4ONLY | loop::SOCK_NONBLOCK, host, port);
  if (fd < 0) {
    // One line: the port and why (the caller adds nothing).
    LOGERR("Failed STARTING SERVER: usock: cannot listen on %s:%s: %s", host.empty() ? "0.0.0.0" : host.c_str(),
           port.c_str(), strerror(errno));
    return 1;
  }
  LOGINFO("uloop initialized");
  if (*uci_paymerd_internal_terminal_address_get() == '\0')
    LOGWARN("paymerd.internal.terminal_address is not set: the first host to connect is taken as the terminal\n");
  d.server_fd = fd;
  d.server.fd = fd;
  d.server.cb = server_cb;
  d.server.add(loop::READ);
  d.active = 1;
  return 0;
}

void terminal_log_flush() {
  const int levels[kRefusedKinds] = {LOG_LEVEL_WARN, LOG_LEVEL_WARN, LOG_LEVEL_WARN, LOG_LEVEL_ERR};
  for (int k = 0; k < kRefusedKinds; k++)
    log_limiter_flush(&refused(static_cast<Refused>(k)), levels[k], log_monotonic_ms());
}

void terminal_route(TerminalCallback cb) { daemon().read_cb = cb; }

void terminal_send(const std::string &frame) {
  if (frame.empty()) return;
  Daemon &d = daemon();
  LOGINFO("MS: %s\n", h24::h24_printable(frame).c_str());
  if (!d.cl) {
    LOGDEBUG("no terminal connection, frame not sent\n");
    return;
  }
  d.cl->write(frame);
}

void terminal_send_ack() { terminal_send(h24::h24_build_ack()); }

void terminal_close() {
  Daemon &d = daemon();
  d.startup.cancel();
  if (d.cl) d.cl->close();
  d.cl.reset();
  d.server.remove();
  if (d.server_fd >= 0) close(d.server_fd);
  d.server_fd = -1;
  d.active = 0;
}

}  // namespace paymerd
