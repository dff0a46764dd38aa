// The broker: accepts clients on a UNIX socket and routes calls, events and
// notifications between them.
#pragma once

#include <cstddef>
#include <string>

namespace bus {

// Connections one user other than root and the broker's own may hold at
// once; more are closed as they come. The station's daemons run as root
// and hold one or two connections each (about twenty for all of them); a
// client under another user (a display or card-reader daemon, a script or
// web back end running the tool) holds one or a few while it runs. 256 is
// ten times what the whole station holds, and a quarter of the usual 1024
// descriptors of a process, so that one user cannot take the broker's
// descriptors (and the memory of their clients) from everyone else.
inline constexpr size_t kMaxUserConnections = 256;

// Output the broker holds for all connections of one such user together,
// in bytes: one message of the largest size (4 MiB) and some. Past it an
// event or a notification for them is dropped and a connection owed any
// other message is closed, so that connections that stop reading pin at
// most this much of the broker's memory whatever their number.
inline constexpr size_t kMaxUserQueue = (4u << 20) + 12 + (64u << 10);

// Listens on path and serves until the loop ends. Clients other than root
// and the broker's own user are held to the access lists of acl_dir (read
// at start and again at SIGHUP; see acl.h). Returns 0, or -1 when the
// socket could not be opened.
int broker_run(const std::string &path, const std::string &acl_dir);

}  // namespace bus
