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

// The parts of the central system's URL (parsed with libcurl's URL API).
struct backend_url_parts {
  std::string scheme, host, path, query, fragment;
  int port = 0;  // 0: none given
};
// Parses url and logs each part present ("scheme:\t%s\n", ...). 0, or -1
// after "Could not parse url!\n".
int backend_url_parse(const char *url, backend_url_parts &out);

// The local IPv4 address the system would use to reach the IPv4 address
// ipv4 (a connected UDP socket; nothing is sent). Empty when there is no
// route or ipv4 is not a dotted IPv4 address.
std::string route_source_address(const std::string &ipv4);

// The local address toward the central system's host: a numeric host goes
// through the route look-up; a name is resolved (the last IPv4 answer)
// first, and without an answer the network service's address
// (get_external_ip) stands in. "0.0.0.0" for an answer that is not IPv4;
// empty when a numeric host has no route (nothing is to be stored).
std::string external_ip_toward(bus::Context &ctx, const std::string &host);
