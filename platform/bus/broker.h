// The broker: accepts clients on a UNIX socket and routes calls, events and
// notifications between them.
#pragma once

#include <string>

namespace bus {

// Listens on path and serves until the loop ends. Clients other than root
// and the broker's own user are held to the access lists of acl_dir (read
// at start and again at SIGHUP; see acl.h). Returns 0, or -1 when the
// socket could not be opened.
int broker_run(const std::string &path, const std::string &acl_dir);

}  // namespace bus
