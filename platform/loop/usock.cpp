// Sockets: UNIX, TCP and UDP, client or listening.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "loop.h"

namespace loop {

static int open_socket(int family, int socktype, unsigned type) {
  int t = socktype;
  if (!(type & SOCK_NOCLOEXEC)) t |= SOCK_CLOEXEC;
  if (type & SOCK_NONBLOCK) t |= ::SOCK_NONBLOCK;
  return ::socket(family, t, 0);
}

// Connects, leaving a non-blocking connect in progress. False on failure.
static bool do_connect(int fd, const sockaddr *sa, socklen_t len) {
  if (::connect(fd, sa, len) == 0 || errno == EINPROGRESS) return true;
  // An interrupted connect goes on in the kernel: asking again waits for it,
  // or reports that it is still in progress or already done.
  while (errno == EINTR) {
    if (::connect(fd, sa, len) == 0 || errno == EISCONN) return true;
    if (errno == EALREADY || errno == EINPROGRESS) return true;
  }
  return false;
}

bool unix_socket_answers(const std::string &path, bool datagram) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sun.sun_path) return false;
  std::memcpy(sun.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun);
  } while (r != 0 && errno == EINTR);
  // a listener with a full backlog still answers
  bool live = r == 0 || errno == EAGAIN;
  ::close(fd);
  return live;
}

static int usock_unix(unsigned type, const std::string &path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sun.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sun.sun_path, path.data(), path.size());
  int socktype = (type & SOCK_UDP) ? SOCK_DGRAM : SOCK_STREAM;
  int fd = open_socket(AF_UNIX, socktype, type);
  if (fd < 0) return -1;
  auto *sa = reinterpret_cast<sockaddr *>(&sun);
  if (type & SOCK_SERVER) {
    // Replace a socket left behind by an earlier run, never any other file
    // and never one a live server still answers on.
    struct stat sb;
    if (lstat(path.c_str(), &sb) == 0 && S_ISSOCK(sb.st_mode)) {
      if (unix_socket_answers(path, socktype == SOCK_DGRAM)) {
        ::close(fd);
        errno = EADDRINUSE;
        return -1;
      }
      unlink(path.c_str());
    }
    // Bound and listening under a name of its own first, then linked into
    // place (never over a file that is there): the socket's name never shows
    // before a connect to it works (a client that waits for the file then
    // connects at once).
    const std::string fresh = path + "." + std::to_string(::getpid()) + ".new";
    sockaddr_un tmp = sun;
    const bool linked = fresh.size() < sizeof tmp.sun_path;
    if (linked) {
      std::memcpy(tmp.sun_path, fresh.data(), fresh.size() + 1);
      ::unlink(fresh.c_str());
    }
    if (::bind(fd, linked ? reinterpret_cast<sockaddr *>(&tmp) : sa, sizeof sun) == 0) {
      if ((socktype == SOCK_DGRAM || ::listen(fd, SOMAXCONN) == 0) &&
          (!linked || ::link(fresh.c_str(), path.c_str()) == 0)) {
        if (linked) ::unlink(fresh.c_str());
        return fd;
      }
      int e = errno == EEXIST ? EADDRINUSE : errno;
      if (linked) ::unlink(fresh.c_str());
      errno = e;
    }
  } else if (do_connect(fd, sa, sizeof sun)) {
    return fd;
  }
  int e = errno;
  ::close(fd);
  errno = e;
  return -1;
}

static int usock_inet(unsigned type, const std::string &host, const std::string &service) {
  addrinfo hints{};
  bool udp = type & SOCK_UDP;
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_family = (type & SOCK_IPV4ONLY) ? AF_INET : (type & SOCK_IPV6ONLY) ? AF_INET6 : AF_UNSPEC;
  if (type & SOCK_SERVER) hints.ai_flags = AI_PASSIVE;
  addrinfo *res = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res) != 0) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  int fd = -1, err = EADDRNOTAVAIL;
  for (addrinfo *ai = res; ai; ai = ai->ai_next) {
    fd = open_socket(ai->ai_family, ai->ai_socktype, type);
    if (fd < 0) {
      err = errno;
      continue;
    }
    bool ok;
    if (type & SOCK_SERVER) {
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (ai->ai_family == AF_INET6 && (type & SOCK_IPV6ONLY))
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      ok = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && (udp || ::listen(fd, SOMAXCONN) == 0);
    } else {
      ok = do_connect(fd, ai->ai_addr, ai->ai_addrlen);
    }
    if (ok) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) errno = err;
  return fd;
}

int usock(unsigned type, const std::string &host, const std::string &service) {
  if (type & SOCK_UNIX) return usock_unix(type, host);
  return usock_inet(type, host, service);
}

}  // namespace loop
