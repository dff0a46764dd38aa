// The broker: accepts clients on a UNIX socket and routes calls, events and
// notifications between them.
#pragma once

#include <string>

namespace bus {

// Listens on path and serves until the loop ends. Returns 0, or -1 when the
// socket could not be opened.
int broker_run(const std::string &path);

}  // namespace bus
