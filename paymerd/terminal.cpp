// The terminal server: one terminal connection at a time, its bytes
// reassembled into frames for the callback installed last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "events.h"
#include "log.h"
#include "paymerd.h"
#include "requestsfsm.h"
#include "uci_paymerd.h"

namespace paymerd {

Daemon &daemon() {
  static Daemon d;
  return d;
}

namespace {
void on_terminal_read(loop::Stream &s, size_t) {
  Daemon &d = daemon();
  d.framer.feed(s.rbuf);
  s.consume(s.rbuf.size());
  std::string frame;
  while (d.cl && d.framer.next(frame)) {
    if (d.read_cb) d.read_cb(frame);
  }
}

void on_terminal_state(loop::Stream &s) {
  Daemon &d = daemon();
  if (d.cl.get() != &s) return;
  LOGWARN("terminal connection closed\n");
  // Closed from the loop, not from inside the stream's own callback.
  static loop::Timeout closer([](loop::Timeout &) {
    Daemon &dd = daemon();
    if (dd.cl && (dd.cl->eof || dd.cl->write_error)) {
      dd.cl->close();
      dd.cl.reset();
      dd.framer.clear();
    }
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

void server_cb(loop::Fd &f, unsigned) {
  Daemon &d = daemon();
  for (;;) {
    int fd = accept4(f.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) LOGWARN("Accept failed");
      return;
    }
    std::string allowed = uci_paymerd_internal_terminal_address_get();
    std::string from = peer_address(fd);
    if (!allowed.empty() && from != allowed) {
      LOGWARN("terminal connection from %s refused: only %s may connect\n", from.c_str(), allowed.c_str());
      close(fd);
      continue;
    }
    // A new terminal connection replaces the earlier one.
    if (d.cl) d.cl->close();
    d.cl = std::make_unique<loop::Stream>();
    d.framer.clear();
    d.cl->on_read = on_terminal_read;
    d.cl->on_state = on_terminal_state;
    d.cl->init_fd(fd);
    d.clts = 1;
    d.cc = 0;
    LOGWARN("New connection");
    // Frames until a machine asks go to the idle handler of the request side.
    terminal_route(reqfsm::idle_msg_cb);
    send_card_holder_detected(true);
  }
}
}  // namespace

int start_server(const std::string &port) {
  Daemon &d = daemon();
  std::string host = uci_paymerd_internal_interface_get();
  int fd = loop::usock(loop::SOCK_TCP | loop::SOCK_SERVER | loop::SOCK_IPV4ONLY | loop::SOCK_NONBLOCK, host, port);
  if (fd < 0) {
    fprintf(stderr, "usock: %s\n", strerror(errno));
    return 1;
  }
  LOGINFO("uloop initialized");
  d.server_fd = fd;
  d.server.fd = fd;
  d.server.cb = server_cb;
  d.server.add(loop::READ);
  d.active = 1;
  return 0;
}

void terminal_route(TerminalCallback cb) { daemon().read_cb = cb; }

void terminal_send(const std::string &frame) {
  if (frame.empty()) return;
  Daemon &d = daemon();
  LOGINFO("\nMS: %s\n", h24::h24_printable(frame).c_str());
  if (!d.cl) {
    LOGDEBUG("no terminal connection, frame not sent\n");
    return;
  }
  d.cl->write(frame);
}

void terminal_send_ack() { terminal_send(h24::h24_build_ack()); }

void terminal_close() {
  Daemon &d = daemon();
  if (d.cl) d.cl->close();
  d.cl.reset();
  d.server.remove();
  if (d.server_fd >= 0) close(d.server_fd);
  d.server_fd = -1;
  d.active = 0;
}

}  // namespace paymerd
