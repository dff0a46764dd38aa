#include "wdog_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <string>

#include "root.h"
#include "wdog_msg.h"

namespace wdog_client {

namespace {

// Closes fd keeping errno.
void close_keep_errno(int fd) {
  int e = errno;
  ::close(fd);
  errno = e;
}

// A failure whose cause did not set errno (short read or write) still
// answers a negative number.
int fail(int fallback) {
  int e = errno;
  return -(e > 0 ? e : fallback);
}

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int wdog_sock_connect() {
  const std::string path = station::path(wdog::WDOG_SOCKET_PATH);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    close_keep_errno(fd);
    return -1;
  }
  return fd;
}

bool wdog_sock_wait(int fd, short events, int timeout_ms) {
  for (int attempt = 0; attempt < 3; attempt++) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
  return false;
}

int wdog_sock_request(int32_t command, int32_t id, const char *label, int32_t timeout,
                      int32_t *value, std::array<uint8_t, 108> *buf) {
  wdog::wdog_msg req;
  req.command = command;
  req.pid = static_cast<int32_t>(::getpid());
  req.timeout = timeout;
  req.label = (label != nullptr && *label != '\0') ? label : wdog::wdog_program_name();
  req.id = id;
  if ((command == wdog::WDOG_UNSUBSCRIBE || command == wdog::WDOG_KICK) && value != nullptr)
    req.ack = *value;

  errno = 0;
  int fd = wdog_sock_connect();
  if (fd < 0) {
    int e = errno > 0 ? errno : ENOENT;
    return -(e == ENOENT ? EAGAIN : e);
  }

  wdog::wdog_buf rec;
  wdog::wdog_msg_encode(req, rec);
  errno = 0;
  if (!wdog_sock_wait(fd, POLLOUT)) {
    close_keep_errno(fd);
    return fail(EIO);
  }
  ssize_t n;
  do {
    n = ::send(fd, rec.data(), rec.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(rec.size())) {
    if (n >= 0) errno = EIO;
    close_keep_errno(fd);
    return fail(EIO);
  }

  // The reply may arrive in pieces: gather all 204 bytes within one wait
  // period, or fail.
  const int64_t deadline = now_ms() + 1000;
  size_t got = 0;
  while (got < rec.size()) {
    errno = 0;
    int64_t left = deadline - now_ms();
    if (left <= 0) errno = ETIMEDOUT;
    if (left <= 0 || !wdog_sock_wait(fd, POLLIN, static_cast<int>(left))) {
      close_keep_errno(fd);
      return fail(EIO);
    }
    n = ::read(fd, rec.data() + got, rec.size() - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the daemon hung up before a whole record
      close_keep_errno(fd);
      return fail(EIO);
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);

  const wdog::wdog_msg reply = wdog::wdog_msg_decode(rec.data());
  if (reply.command == wdog::WDOG_REFUSED) {
    // A refusal without an error number must still read as a failure.
    errno = reply.error > 0 ? reply.error : EPERM;
    return -errno;
  }
  if (command == 13 || command == 14) {
    if (buf != nullptr) std::memcpy(buf->data(), rec.data(), buf->size());
  } else if (value != nullptr) {
    *value = reply.next_ack;
  }
  return command == wdog::WDOG_SUBSCRIBE ? reply.id : 0;
}

int wdog_ping() {
  int fd = wdog_sock_connect();
  if (fd < 0) return 1;
  bool ready = wdog_sock_wait(fd, POLLIN | POLLOUT);
  int err = 0;
  socklen_t len = sizeof err;
  if (ready && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  ::close(fd);
  return (ready && err == 0) ? 0 : 1;
}

int wdog_subscribe(const char *label, int32_t timeout, int32_t *ack) {
  return wdog_sock_request(wdog::WDOG_SUBSCRIBE, -1, label, timeout, ack);
}

int wdog_unsubscribe(int32_t id, int32_t ack) {
  return wdog_sock_request(wdog::WDOG_UNSUBSCRIBE, id, nullptr, 0, &ack);
}

int wdog_kick(int32_t id, int32_t *ack) {
  return wdog_sock_request(wdog::WDOG_KICK, id, nullptr, 0, ack);
}

int wdog_kick_timeout(int32_t id, int32_t timeout, int32_t *ack) {
  return wdog_sock_request(wdog::WDOG_KICK, id, nullptr, timeout, ack);
}

int wdog_kick_timed(int32_t id, int32_t timeout, int32_t ack, int32_t *result) {
  int32_t v = ack;
  int r = wdog_sock_request(wdog::WDOG_KICK, id, nullptr, timeout, &v);
  if (r >= 0 && result != nullptr) *result = v;
  return r;
}

int wdog_set_enabled(bool enabled) {
  return wdog_sock_request(wdog::WDOG_SET_ENABLED, enabled ? 1 : 0, nullptr, 0, nullptr);
}

int wdog_status(int32_t *result) {
  return wdog_sock_request(wdog::WDOG_STATUS, 0, nullptr, 0, result);
}

int wdog_label_command(int32_t id, const char *label) {
  return wdog_sock_request(wdog::WDOG_LABEL, id, label, 0, nullptr);
}

int wdog_label_command_timed(int32_t id, const char *label, int32_t timeout) {
  return wdog_sock_request(wdog::WDOG_LABEL, id, label, timeout, nullptr);
}

int wdog_query_value(int32_t *result) {
  if (result == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return wdog_sock_request(wdog::WDOG_QUERY_VALUE, 0, nullptr, 0, result);
}

int wdog_system_command(int32_t n, int32_t id, const char *label, int32_t timeout) {
  return wdog_sock_request(wdog::WDOG_SYSTEM + n, id, label, timeout, nullptr);
}

}  // namespace wdog_client
