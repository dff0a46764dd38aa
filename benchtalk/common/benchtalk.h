// benchtalk: the factory test server. The production bench connects over
// TCP port 5000 and sends SCPI lines; answers go to the newest client.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "loop.h"
#include "scpi.h"

namespace benchtalk {

constexpr int kPort = 5000;
constexpr size_t kInputBuffer = 538688;  // the longest line taken
constexpr size_t kErrorQueue = 17;

struct Client {
  loop::Stream stream;
  bool dropping = false;  // inside a line that was too long, until its CR LF
  bool closed = false;
  bool reading = false;  // its lines are being passed to the parser
};

// The daemon context.
struct Daemon {
  scpi::Context scpi;  // its user data: the client that receives answers
  int listen_fd = -1;
  loop::Fd listener;
  bus::Context ubus;
  loop::Timeout read_timer;
  loop::Timeout keepalive;
  loop::Timeout reaper;  // frees closed clients outside their callbacks
  std::string hostname;
  std::string lconnector[2];  // left and right connector words
  std::list<std::unique_ptr<Client>> clients;
};

extern Daemon benchtalk;

// Creates the listener on every IPv4 address. 0, or -1 (logged).
int benchtalk_run(int port);
// Closes every client and the listener.
void benchtalk_stop();
// The command table, in order.
std::vector<scpi::Command> scpi_commands();
// The kit's interface callbacks.
scpi::Interface scpi_interface();

// Runs programs one after the other (argument vectors, no shell); done gets
// the raw wait status of the last one (-1 when it could not start).
void run_programs(std::vector<std::vector<std::string>> programs, std::function<void(int status)> done);
// "/etc/init.d/<name>" under the root prefix.
std::string init_script(const std::string &name);

// Part of the settings commands: start-up of their event and lookup state.
// Hardware (quorra/): opens the devices at start.
void hardware_open();
// Registers the "rfid.tag" and "mountd" handlers.
void events_register();

}  // namespace benchtalk
