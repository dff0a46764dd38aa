// Start-up pieces of the charge controller that main uses and tests reach:
// the instance name, the fatal-signal path and the partner discovery.
#pragma once

#include <string>

namespace bus {
class Context;
}
namespace loop {
struct Timeout;
}

// The base name of argv[0]: "pilotrix" or "pilotrixright".
std::string program_name(const char *argv0);
// Prepares the fatal-signal path: the lock outputs 2 to 4 that are
// configured and the message, ready for use in a signal handler.
void exit_signal_prepare(const std::string &program);
// SIGINT, SIGHUP (and SIGSEGV outside sanitizer builds): switches the lock
// outputs off with plain open/write/close and ends the process with 255.
void exit_signal_cb(int sig);
void exit_signal_install();
// Finds the partner logical connector on the bus ("<host>*"), the last
// candidate in byte order winning; without one, from the factory code.
// model_test: skip the look-up on schuko-mennekes models (start-up).
void discovery_other_logical_connector(bus::Context &ctx, const std::string &host, const std::string &own,
                                       const std::string &factory_code, bool model_test = true);

// The hourly size check of the run-time package: in `available` only,
// commits it when its delta (uci_pilotrix_rt_delta_path) is over 99999 bytes;
// re-arms itself for an hour in every state.
void check_rt_filesize_cb(loop::Timeout &t);
