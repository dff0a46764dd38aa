// The platform services of the simulated station: the bus objects that the
// board's system layer provides (the configuration and file services, the
// system and service manager, the network interfaces, the mount service and
// the websocket proxy), answered from the station root and the processes of
// the run command instead of the machine's own.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "bus.h"
#include "log.h"

namespace services {

// True when an argument that the policy names has another type: such a call
// gets INVALID_ARGUMENT rather than being served as if it were absent.
// Booleans and integers of any width count as one kind, as callers send a
// boolean as a byte or an int32 as a smaller integer.
inline bool wrong_types(const bus::Blob &msg, std::span<const bus::Policy> policy) {
  auto numeric = [](bus::Type t) {
    return t == bus::BOOL || t == bus::INT8 || t == bus::INT16 || t == bus::INT32 || t == bus::INT64;
  };
  for (const bus::Attr &a : msg)
    for (const bus::Policy &p : policy)
      if (a.name == p.name && p.type != bus::UNSPEC && a.type != p.type && !(numeric(a.type) && numeric(p.type)))
        return true;
  return false;
}

// A method handler that logs the calls it refuses for their arguments, so
// that a caller's mistake shows in the log; the service carries on.
inline bus::Handler checked(const char *object, bus::Handler h) {
  return [object, h](bus::Context &c, bus::Request &req, const std::string &method, const bus::Blob &msg) {
    int st = h(c, req, method, msg);
    if (st == bus::STATUS_INVALID_ARGUMENT)
      LOGWARN("%s %s: invalid arguments %s", object, method.c_str(), bus::to_json(msg).c_str());
    return st;
  };
}

// Registers "uci": get, set, commit and configs over the packages under the
// root prefix. Returns a bus status.
int uci_init(bus::Context &ctx);

// Registers "file": exec of programs under the root prefix.
int file_init(bus::Context &ctx);

// Registers "system" (board, info, reboot) and "service" (list).
int system_init(bus::Context &ctx);

// Registers "network.interface" (dump) and one "network.interface.<name>"
// (status, up, down) per interface of the host.
int network_init(bus::Context &ctx);

// Registers "sim.mountd", whose insert and remove put a simulated USB stick
// in place and send the mount service's events.
int mountd_init(bus::Context &ctx);

// Registers "owsd.ubusproxy" (list) with the remote units of the layout.
int owsd_init(bus::Context &ctx, const std::vector<std::string> &remote_units);

// A process that the station's supervisor runs.
struct Daemon {
  int pid = 0;
  std::string name;                 // its service name (the program name of a daemon)
  std::vector<std::string> argv;    // its command line
};

// The programs the supervisor of this root's station runs (one service
// directory each under <root>/var/run/service) whose environment names the
// same root. Empty when no station runs.
std::vector<Daemon> supervised_daemons();

}  // namespace services
