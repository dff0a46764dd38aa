// The address under which the station is reachable, picked from the network
// service's interface dump ("network.interface" "dump" on the bus).
#pragma once

#include <string>

#include "blob.h"

namespace bus {
class Context;
}

// Asks the network service for its interfaces (2 s time-out) and picks one
// IPv4 address: a "wan" interface's address wins, then any address outside
// 10.0.0.0/8 and 192.168.0.0/16 (the last seen), then a "10." address, then
// a "192.168." one; loopback never. Empty when none or the call fails.
std::string get_external_ip(bus::Context &ctx);
// The choice over one dump reply (the "interface" array of tables).
std::string external_ip_from_dump(const bus::Blob &reply);
