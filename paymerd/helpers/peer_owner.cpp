#include "peer_owner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace paymerd {

namespace {
// An address as the kernel's tables print it: the raw 32-bit words of the
// address, each in hexadecimal, then the port.
struct Endpoint {
  std::array<uint32_t, 4> words{};
  unsigned port = 0;
  bool operator==(const Endpoint &) const = default;
};

// "0100007F:1167" (tcp, one word) or 32 hex digits and the port (tcp6).
bool parse_endpoint(const std::string &text, size_t nwords, Endpoint &e) {
  if (text.size() != nwords * 8 + 5 || text[nwords * 8] != ':') return false;
  for (size_t i = 0; i < nwords; i++) {
    char *end = nullptr;
    std::string w = text.substr(i * 8, 8);
    e.words[i] = static_cast<uint32_t>(strtoul(w.c_str(), &end, 16));
    if (*end) return false;
  }
  char *end = nullptr;
  e.port = static_cast<unsigned>(strtoul(text.c_str() + nwords * 8 + 1, &end, 16));
  return *end == '\0';
}

// One word for the tcp table; the IPv4-mapped IPv6 address for tcp6, as a
// dual-stack socket connected to an IPv4 address shows there.
Endpoint endpoint_of(const sockaddr_in &sa, bool v6) {
  Endpoint e;
  e.port = ntohs(sa.sin_port);
  if (v6) {
    e.words = {0, 0, htonl(0xffffu), sa.sin_addr.s_addr};
  } else {
    e.words[0] = sa.sin_addr.s_addr;
  }
  return e;
}

enum class Found { NONE, ORPHAN, OPEN };

// Looks for the socket whose own end is `local` and whose far end is
// `remote`. OPEN with its owner when a process holds it (an inode), ORPHAN
// when only the kernel does (closed, or time-wait).
Found find_socket(const std::string &table, size_t nwords, const Endpoint &local, const Endpoint &remote,
                  uid_t &uid) {
  std::ifstream in(table);
  std::string line;
  Found found = Found::NONE;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid_text, timeout, inode;
    if (!(row >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid_text >> timeout >> inode)) continue;
    Endpoint l, r;
    if (!parse_endpoint(loc, nwords, l) || !parse_endpoint(rem, nwords, r) || !(l == local) || !(r == remote))
      continue;
    if (inode == "0") {
      found = Found::ORPHAN;
      continue;
    }
    uid = static_cast<uid_t>(strtoul(uid_text.c_str(), nullptr, 10));
    return Found::OPEN;
  }
  return found;
}

// True for a loopback address or one of this machine's interfaces.
bool local_address(const in_addr &a) {
  if ((ntohl(a.s_addr) >> 24) == 127) return true;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return true;  // cannot tell: treated as local, so checked
  bool local = false;
  for (ifaddrs *i = list; i && !local; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      local = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == a.s_addr;
  freeifaddrs(list);
  return local;
}
}  // namespace

PeerOwner peer_owner(int fd) {
  PeerOwner o;
  sockaddr_in peer{}, self{};
  socklen_t pl = sizeof peer, sl = sizeof self;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&self), &sl) != 0 || peer.sin_family != AF_INET) {
    o.kind = PeerOwner::UNREADABLE;
    return o;
  }
  // The peer's socket, if it is on this machine, has the peer's address as
  // its own end and ours as its far end: in either table, whatever address
  // the peer bound its socket to.
  bool orphan = false;
  for (bool v6 : {false, true}) {
    uid_t uid = 0;
    Found f = find_socket(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", v6 ? 4 : 1, endpoint_of(peer, v6),
                          endpoint_of(self, v6), uid);
    if (f == Found::OPEN) {
      o.kind = PeerOwner::LOCAL;
      o.uid = uid;
      return o;
    }
    orphan = orphan || f == Found::ORPHAN;
  }
  o.kind = orphan || local_address(peer.sin_addr) ? PeerOwner::LOCAL_UNKNOWN : PeerOwner::REMOTE;
  return o;
}

std::string peer_owner_text(const PeerOwner &o) {
  switch (o.kind) {
    case PeerOwner::REMOTE:
      return "another host";
    case PeerOwner::LOCAL:
      return "uid " + std::to_string(o.uid);
    case PeerOwner::UNREADABLE:
      return "a peer whose IPv4 address could not be read";
    case PeerOwner::LOCAL_UNKNOWN:
      break;
  }
  return "a local socket no process holds";
}

}  // namespace paymerd
