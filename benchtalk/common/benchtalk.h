// benchtalk: the factory test server. The production bench connects over
// TCP port 5000 and sends SCPI lines; each client gets the answers to its
// own lines, and one command runs at a time across all clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bus.h"
#include "log.h"
#include "loop.h"
#include "scpi.h"
#include "util.h"

struct ucix_context;

namespace benchtalk {

constexpr int kPort = 5000;
constexpr size_t kInputBuffer = 538688;  // the longest line taken
constexpr size_t kErrorQueue = 17;
// Clients that may hold a place, idle or not. When they are all held, one
// more client is taken into a kept place, and once it sends a command the
// client idle the longest is closed for it: first those that never sent one
// (the oldest connection first), then those whose last command is older
// than kHeldMs. Clients that only hold places, reconnecting the moment they
// are closed, cannot keep the bench out, and clients that keep sending
// commands cannot push out one that sends its own now and then. While the
// kept place is held too, a new connection is refused; the next command
// while it is held tries again to free it.
constexpr size_t kMaxClients = 8;
// A client that sends no command for this long, counted from its last line
// that named a command of the table (answered or failed) or from its
// connect, with no command of its own running, is closed. Blank lines,
// lines of unknown headers and the bytes of a line not yet ended do not
// count: idle clients, clients that dribble a line byte by byte and clients
// that send only empty or unknown lines cannot keep the bench out.
constexpr int kIdleMs = 60000;
// A client that sent a command this recently keeps its place whoever else
// sends one.
constexpr int kHeldMs = kIdleMs / 2;
// A refused connection, an idle client closed for another, a command error
// (a refused setting, a missing parameter, an answer the client did not take)
// or a failed accept is logged in full once in this time and then counted
// (STATION_TIME_SCALE times faster).
constexpr uint64_t kLimitedLogMs = 60000;
// The listen address when the package "benchtalk" names none: every IPv4
// address, as the production bench reaches the unit over the network.
constexpr const char *kDefaultInterface = "0.0.0.0";
// What a secret option is answered as.
constexpr const char *kMask = kSecretMask;

struct Client {
  loop::Stream stream;
  scpi::Context scpi;  // its own parser: answers, error queue, held lines
  bool dropping = false;  // inside a line that was too long, until its CR LF
  bool closed = false;
  bool reading = false;   // its lines are being passed to the parser
  bool deferred = false;  // complete lines wait for another client's command
  std::string from;       // the peer's address
  bool no_command = false;  // its last line named no command
  bool commanded = false;   // it sent a line that names a command
  uint64_t active = 0;      // order of its connect or last command
  loop::Timeout idle;     // closes it after kIdleMs without a command
};

// The daemon context.
struct Daemon {
  std::vector<scpi::Command> commands;  // the table every client's parser gets
  std::string idn[4];                   // the texts of *IDN?
  int listen_fd = -1;
  loop::Fd listener;
  bus::Context ubus;
  loop::Timeout keepalive;
  loop::Timeout reaper;  // frees closed clients outside their callbacks
  loop::Timeout resume;  // runs lines that waited for another client
  std::string hostname;
  std::string lconnector[2];  // left and right connector words
  std::list<std::unique_ptr<Client>> clients;
  uint64_t activity = 0;  // counts connects and commands (Client::active)
};

extern Daemon benchtalk;

// The listen address: option interface of section internal of the package
// "benchtalk", kDefaultInterface when there is none.
std::string benchtalk_interface();
// True while the unit is in production: option production "on" in a section
// of type korvanta of the maker package (the last such section wins). The
// factory sets it; the bench's end-of-line step or the installer turns it
// off, and a unit without it is taken as released.
bool benchtalk_in_production();
// True when the bench may write package.section.option with value: the
// server's own reach (every option of package "benchtalk", and the
// production switch but for turning it off) is not writable over the bench.
bool benchtalk_writable(ucix_context *u, const std::string &package, const std::string &section,
                        const std::string &option, const std::string &value);
// Creates the listener on address (an IPv4 address). 0, or -1 (logged).
int benchtalk_run(const std::string &address, int port);
// Writes the counts of the lines above whose minute has ended (from the
// keep-alive timer).
void benchtalk_log_flush();
// Closes every client and the listener.
void benchtalk_stop();
// A line that a client's commands cause (a refused setting, a missing or
// invalid parameter, a failed command, an answer not written): a bench that
// repeats a bad line at will adds one line a minute of each kind to the log.
#define LOG_COMMAND_ERROR(...) LOG_LIMITED_LINE(LOG_LEVEL_ERR, __VA_ARGS__)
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
