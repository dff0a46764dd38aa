// Name look-ups of the cloud connector off the loop thread: getaddrinfo
// blocks for as long as a name server takes to answer (or not), so it runs
// on a worker thread whose result comes back to the loop.
#pragma once

#include <netdb.h>

#include <functional>
#include <string>

namespace skyrelay {

// The addresses of a look-up; freed with it.
struct AddrList {
  addrinfo *head = nullptr;
  AddrList() = default;
  AddrList(const AddrList &) = delete;
  AddrList &operator=(const AddrList &) = delete;
  ~AddrList();
};

// rc is getaddrinfo's (0 with list filled, else an EAI_ code).
using lookup_done = std::function<void(int rc, AddrList &list)>;

// Looks host up for TCP to port. done runs later from the loop, never from
// within this call. One look-up runs at a time: while an earlier one has
// not ended (a name server that never answers holds it until the
// resolver's own time-out), a new request waits for it, so worker threads
// never pile up. A new request replaces one that waits.
void lookup_start(const std::string &host, int port, lookup_done done);
// Forgets the request (done is not called); a running look-up is left to
// end on its own.
void lookup_cancel();

}  // namespace skyrelay
