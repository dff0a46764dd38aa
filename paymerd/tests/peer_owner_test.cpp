// The owner of a terminal connection's far end, and the text the refusal
// line gives for it, for each kind of socket the server may hold.
#include "peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace paymerd;

namespace {
// A loopback connection of this process: the accepted end (the daemon's)
// and the connecting one (the peer's).
struct Loopback {
  int server = -1, peer = -1;
  Loopback() {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &al) != 0) {
      ADD_FAILURE() << "no listening socket";
      close(l);
      return;
    }
    peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(peer, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
    server = accept(l, nullptr, nullptr);
    close(l);
  }
  ~Loopback() {
    if (server >= 0) close(server);
    if (peer >= 0) close(peer);
  }
};
}  // namespace

TEST(PeerOwner, KindAndRefusalTextOfEachPeer) {
  enum class Sock { UNCONNECTED_TCP, UNIX_PAIR, LOOPBACK_OPEN, LOOPBACK_PEER_CLOSED };
  struct Case {
    const char *what;
    Sock sock;
    PeerOwner::Kind kind;
    std::string text;
  };
  const std::string self = "uid " + std::to_string(geteuid());
  const Case cases[] = {
      {"getpeername fails (not connected)", Sock::UNCONNECTED_TCP, PeerOwner::UNREADABLE,
       "a peer whose IPv4 address could not be read"},
      {"not an IPv4 peer", Sock::UNIX_PAIR, PeerOwner::UNREADABLE, "a peer whose IPv4 address could not be read"},
      {"local peer holding its socket", Sock::LOOPBACK_OPEN, PeerOwner::LOCAL, self},
      {"local peer that closed its socket", Sock::LOOPBACK_PEER_CLOSED, PeerOwner::LOCAL_UNKNOWN,
       "a local socket no process holds"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PeerOwner o;
    switch (c.sock) {
      case Sock::UNCONNECTED_TCP: {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        o = peer_owner(fd);
        close(fd);
        break;
      }
      case Sock::UNIX_PAIR: {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        o = peer_owner(sv[0]);
        close(sv[0]);
        close(sv[1]);
        break;
      }
      case Sock::LOOPBACK_OPEN:
      case Sock::LOOPBACK_PEER_CLOSED: {
        Loopback lo;
        ASSERT_GE(lo.server, 0);
        if (c.sock == Sock::LOOPBACK_PEER_CLOSED) {
          close(lo.peer);  // only the kernel keeps its end now (FIN-WAIT), or nothing
          lo.peer = -1;
        }
        o = peer_owner(lo.server);
        break;
      }
    }
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(peer_owner_text(o), c.text);
  }
  // Another host cannot be made here: its text alone.
  EXPECT_EQ(peer_owner_text(PeerOwner{PeerOwner::REMOTE, 0}), "another host");
}
