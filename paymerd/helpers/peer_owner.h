// Who is at the other end of an accepted TCP connection: a host elsewhere
// on the network, or a process of this machine, and then which user owns
// its socket. The kernel's socket tables tell; nothing the peer sends does.
#pragma once

#include <sys/types.h>

#include <string>

namespace paymerd {

struct PeerOwner {
  enum Kind {
    REMOTE,         // another host: no socket of this machine is the peer's
    LOCAL,          // a socket of this machine, owned by `uid`
    LOCAL_UNKNOWN,  // a local address, but no process holds a socket of it
                    // (closed already, or only the kernel keeps it)
    UNREADABLE,     // the connection's IPv4 ends could not be read (getpeername
                    // or getsockname failed, or the peer is not IPv4)
  } kind = REMOTE;
  uid_t uid = 0;
};

// The owner of the peer end of the connected IPv4 socket fd.
PeerOwner peer_owner(int fd);

// Text for logs: "uid 65534", "another host", "a local socket no process
// holds", "a peer whose IPv4 address could not be read".
std::string peer_owner_text(const PeerOwner &o);

}  // namespace paymerd
