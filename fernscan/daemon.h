// The daemon context of the poller and the counters its steps share.
#pragma once

#include <ctime>
#include <string>

#include "bus.h"
#include "loop.h"
#include "modbus_link.h"

namespace fernscan {

struct daemon_ctx {
  bus::Context *ubus = nullptr;
  // The one step timer; each state swaps its callback.
  loop::Timeout step;
  modbus_t *modbus = nullptr;

  // discovery
  int slave_id = 1;
  int new_lan_configuration = 0;
  int few_retries = 3;  // never reset in the life of the process
  // initialisation
  int init_index = 0;
  int configured = 0;
  // polling
  int poll_index = 0;
  int polled = 0;
  int too_much_modbus_errors = 0;
};

extern daemon_ctx fernscan;

// Ends the process with status (closing what must be closed first).
[[noreturn]] void fernscan_exit(int status);

// The system clock through one seam: tests point FERNSCAN_CLOCK_FILE at a
// file that holds the seconds since the epoch, read and written instead.
time_t clock_now();
int clock_set(time_t t);
// Writes the system time to the hardware clock ("hwclock -u -w", the program
// found under the root prefix).
void hwclock_write();

// A card identifier as log lines show it: whole at debug level, else its
// last four characters.
std::string uid_for_log(const std::string &uid);

// Sets the state machine's step timer to run cb after ms.
void step_after(void (*cb)(loop::Timeout &), uint32_t ms);

// A TERM or INT arrived: the process is ending. No new exchange with the
// gateway starts (each fails at once), and a failure then says nothing of
// the points, so it is not reported.
inline bool stopping() { return loop::stop_signalled(); }
// Run in the handler of that signal: the library's link recovery, which
// retries a request without end while the gateway cannot be reached, is
// switched off, so the exchange under way ends within its time-out.
void modbus_stop_hook();

}  // namespace fernscan
