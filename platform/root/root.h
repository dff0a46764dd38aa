// Root prefix and host name of the unit.
//
// Every absolute path the daemons use goes through station_path(), so a test
// or the simulated station can run under its own directory (STATION_ROOT)
// without touching the machine's /etc or /tmp. The host name is the unit's
// serial number; STATION_HOSTNAME overrides gethostname().
#pragma once

#include <string>
#include <string_view>

namespace station {

// The root prefix: $STATION_ROOT, or "/" when unset or empty.
std::string root();

// Maps an absolute system path ("/etc/config") under the root prefix.
// A relative path is returned unchanged.
std::string path(std::string_view absolute);

// The unit's host name: $STATION_HOSTNAME when set, else gethostname().
std::string hostname();

}  // namespace station
