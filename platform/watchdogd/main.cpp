// watchdogd: a watchdog daemon simulator for the station on Debian.
//
//   watchdogd [-s <socket>] [-m normal|refuse|silent|short|split]
//
// Listens on <root>/var/run/watchdogd.sock (or <socket>), answers the
// 204-byte records one per connection, keeps the subscriptions and logs
// "missed kick <label>" when a time-out passes without a kick. SIGINT or
// SIGTERM ends it and removes the socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "loop.h"
#include "root.h"
#include "watchdogd.h"
#include "wdog_msg.h"

namespace {

constexpr size_t MAX_CONNECTIONS = 64;
constexpr int64_t IDLE_MS = 10000;   // a connection without a whole request is dropped
constexpr int64_t SPLIT_MS = 50;     // pause between the two halves in split mode
constexpr size_t SHORT_BYTES = 100;  // what short mode sends

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Conn {
  int fd = -1;
  std::string in;
  std::string out;    // what is left to send
  std::string later;  // split mode: the second half, sent at send_at
  int64_t send_at = 0;
  int64_t idle_until = 0;
  bool answered = false;  // a request was read; no further input is taken
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

int listen_on(const std::string &path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    LOGERR("socket path too long: %s\n", path.c_str());
    return -1;
  }
  // Replace a stale socket, never another kind of file nor the socket of a
  // simulator that still answers.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      LOGERR("%s exists and is not a socket\n", path.c_str());
      return -1;
    }
    if (loop::unix_socket_answers(path)) {
      LOGERR("another watchdogd answers on %s already; not starting\n", path.c_str());
      return -1;
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOGERR("socket: %s\n", strerror(errno));
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    LOGERR("cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends what is due; true when the connection is finished.
bool flush(Conn &c, int64_t now) {
  if (!c.later.empty() && now >= c.send_at) {
    c.out += c.later;
    c.later.clear();
  }
  while (!c.out.empty()) {
    ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (w < 0) return errno != EAGAIN && errno != EINTR;
    c.out.erase(0, static_cast<size_t>(w));
  }
  return c.answered && c.later.empty();
}

void answer(Conn &c, watchdogd::Daemon &d, watchdogd::Mode mode, int64_t now) {
  const wdog::wdog_msg req =
      wdog::wdog_msg_decode(reinterpret_cast<const uint8_t *>(c.in.data()));
  c.answered = true;
  wdog::wdog_msg reply;
  switch (mode) {
    case watchdogd::Mode::refuse:
      LOGINFO("refused cmd %d from %s\n", req.command, watchdogd::printable(req.label).c_str());
      reply = req;
      reply.command = wdog::WDOG_REFUSED;
      reply.error = EPERM;
      break;
    case watchdogd::Mode::silent:
      LOGINFO("silent: cmd %d from %s not answered\n", req.command,
              watchdogd::printable(req.label).c_str());
      c.answered = false;  // held open until the client hangs up
      c.idle_until = now + IDLE_MS;
      return;
    default:
      reply = watchdogd::handle_request(d, req, now);
      break;
  }
  wdog::wdog_buf buf;
  wdog::wdog_msg_encode(reply, buf);
  c.out.assign(reinterpret_cast<const char *>(buf.data()), buf.size());
  if (mode == watchdogd::Mode::short_reply) {
    LOGINFO("short: cmd %d answered with %zu bytes\n", req.command, SHORT_BYTES);
    c.out.resize(SHORT_BYTES);
  }
  if (mode == watchdogd::Mode::split) {
    c.later = c.out.substr(wdog::WDOG_MSG_SIZE / 2);
    c.out.resize(wdog::WDOG_MSG_SIZE / 2);
    c.send_at = now + SPLIT_MS;
  }
}

// Reads what the client sent; true when the connection is finished.
bool take_input(Conn &c, watchdogd::Daemon &d, watchdogd::Mode mode, int64_t now) {
  char buf[wdog::WDOG_MSG_SIZE];
  for (;;) {
    ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n < 0) return errno != EAGAIN && errno != EINTR;
    if (n == 0) {
      if (c.in.empty())
        LOGINFO("connection closed without a request\n");
      else if (c.in.size() < wdog::WDOG_MSG_SIZE)
        LOGWARN("short request: %zu bytes\n", c.in.size());
      return true;
    }
    if (c.answered || c.in.size() >= wdog::WDOG_MSG_SIZE) continue;  // one request only
    size_t room = wdog::WDOG_MSG_SIZE - c.in.size();
    c.in.append(buf, std::min(room, static_cast<size_t>(n)));
    if (c.in.size() == wdog::WDOG_MSG_SIZE) answer(c, d, mode, now);
  }
}

void usage() {
  fprintf(stderr, "usage: watchdogd [-s <socket>] [-m normal|refuse|silent|short|split]\n");
}

}  // namespace

int main(int argc, char **argv) {
  log_init(LOG_OUTPUT_STDERR, "watchdogd");
  std::string path = station::path(wdog::WDOG_SOCKET_PATH);
  watchdogd::Mode mode = watchdogd::Mode::normal;
  int opt;
  while ((opt = getopt(argc, argv, "s:m:h")) != -1) {
    switch (opt) {
      case 's':
        path = optarg;
        break;
      case 'm':
        if (!watchdogd::mode_parse(optarg, mode)) {
          LOGERR("unknown mode %s\n", optarg);
          usage();
          return 2;
        }
        break;
      default:
        usage();
        return opt == 'h' ? 0 : 2;
    }
  }

  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The signals are taken only inside ppoll, so none is lost between checks.
  sigset_t blocked, waitmask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, &waitmask);
  sigdelset(&waitmask, SIGINT);
  sigdelset(&waitmask, SIGTERM);

  int lfd = listen_on(path);
  if (lfd < 0) return 1;
  LOGINFO("listening on %s, mode %s\n", path.c_str(), watchdogd::mode_name(mode));

  watchdogd::Daemon daemon;
  std::vector<std::unique_ptr<Conn>> conns;
  while (!g_stop) {
    int64_t now = now_ms();
    int64_t wait = watchdogd::check_deadlines(daemon, now);
    for (auto &c : conns) {
      int64_t due = !c->later.empty() ? c->send_at - now : c->idle_until - now;
      if (due < 0) due = 0;
      if (wait < 0 || due < wait) wait = due;
    }
    std::vector<pollfd> pfds;
    pfds.push_back({lfd, POLLIN, 0});
    for (auto &c : conns)
      pfds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    timespec ts{}, *tsp = nullptr;
    if (wait >= 0) {
      ts.tv_sec = wait / 1000;
      ts.tv_nsec = (wait % 1000) * 1000000;
      tsp = &ts;
    }
    int n = ppoll(pfds.data(), pfds.size(), tsp, &waitmask);
    if (n < 0 && errno != EINTR) {
      LOGERR("poll: %s\n", strerror(errno));
      break;
    }
    now = now_ms();
    // Existing connections first: conns grows below.
    std::vector<std::unique_ptr<Conn>> keep;
    for (size_t i = 0; i < conns.size(); i++) {
      Conn &c = *conns[i];
      short re = n > 0 ? pfds[i + 1].revents : 0;
      bool done = false;
      if (re & (POLLIN | POLLHUP | POLLERR)) done = take_input(c, daemon, mode, now);
      if (!done) done = flush(c, now);
      if (!done && !c.answered && now >= c.idle_until) {
        LOGWARN("connection idle, closed\n");
        done = true;
      }
      if (!done) keep.push_back(std::move(conns[i]));
    }
    conns = std::move(keep);
    if (n > 0 && (pfds[0].revents & POLLIN)) {
      for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (conns.size() >= MAX_CONNECTIONS) {
          LOGWARN("too many connections, one dropped\n");
          ::close(fd);
          continue;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->idle_until = now + IDLE_MS;
        conns.push_back(std::move(c));
      }
    }
  }
  conns.clear();
  ::close(lfd);
  ::unlink(path.c_str());
  LOGINFO("stopped\n");
  log_deinit();
  return 0;
}
