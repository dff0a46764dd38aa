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

// Memory the broker holds for what waits to be written to clients of users
// other than root and its own, in bytes, for any one of them and for all of
// them together, whatever their users: one message of the largest size (4
// MiB) and some. Past it an event or a notification for a client is dropped
// and a client owed any other message is closed, unless its own queue is
// empty: then the clients with the most waiting are closed to make room, so
// that clients that stop reading neither pin more than this nor shut out
// those that read.
inline constexpr size_t kMaxOthersOutput = (4u << 20) + (128u << 10);
// The same for the unfinished messages such clients sent: past it the
// clients holding the most are closed.
inline constexpr size_t kMaxOthersInput = (4u << 20) + (128u << 10);
// Calls such a client may have in flight, calls all such clients together
// may have in flight (until the object's owner answers, whether or not the
// caller is still there), and the bytes of their calls that may wait to be
// read by the objects' owners (a call that finds none waiting goes,
// whatever its size): past them the client's further messages wait in its
// socket, unread, until calls end or go out, so that what they ask of the
// station's daemons stays bounded too.
inline constexpr size_t kMaxClientCalls = 16;
inline constexpr size_t kMaxOthersCalls = 256;
inline constexpr size_t kMaxOthersCallBytes = 1u << 20;

// Listens on path and serves until the loop ends. Clients other than root
// and the broker's own user are held to the access lists of acl_dir (read
// at start and again at SIGHUP; see acl.h). Returns 0, or -1 when the
// socket could not be opened.
int broker_run(const std::string &path, const std::string &acl_dir);

}  // namespace bus
