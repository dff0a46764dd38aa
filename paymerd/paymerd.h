// Daemon-wide records of the payment daemon: the two bus connections, the
// terminal server and the one terminal connection, and the flags that tell
// how far the terminal link has come.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bus.h"
#include "h24.h"
#include "loop.h"

namespace paymerd {

// Port of the terminal server.
inline constexpr const char *kTerminalPort = "4455";
inline constexpr int kHealthcheckMs = 30000;
inline constexpr int32_t kWatchdogTimeoutMs = 180000;
// A new terminal connection must send a whole frame within this time, the
// time the terminal has to take a request, or it is closed (a time-out of
// the peer: real time, whatever the machines' time scale).
inline constexpr uint32_t kTerminalStartupMs = 15000;
// Before the daemon ends, what it still has queued for the broker (the
// refusals of waiting payments) goes out within this time.
inline constexpr int kExitDrainMs = 3000;
// A refused terminal connection is logged in full once in this time; the
// others are counted (the period runs STATION_TIME_SCALE times faster).
inline constexpr uint64_t kRefusalLogMs = 60000;

// Handles one whole frame from the terminal.
using TerminalCallback = void (*)(const std::string &frame);

struct Daemon {
  bus::Context a;  // "paymerd": the charging side and the connector machines
  bus::Context b;  // "requests": the request machine and the task queue
  bus::Object obj_paymerd;
  bus::Object obj_requests;
  std::string hostname;

  // Terminal server and the current terminal connection.
  int server_fd = -1;
  loop::Fd server;
  std::unique_ptr<loop::Stream> cl;
  h24::Framer framer;
  TerminalCallback read_cb = nullptr;
  std::string cl_from;        // the peer's address
  bool cl_confirmed = false;  // it has sent a whole frame
  loop::Timeout startup;      // closes it when it has not, in time

  uint8_t active = 0;  // listening socket open
  uint8_t clts = 0;    // a terminal has connected
  uint8_t com = 1;     // communication established with the bank side
  uint8_t cc = 0;      // the terminal confirmed itself during initialisation

  loop::Timeout poll;    // initialisation poll
  loop::Timeout health;  // 30 s health check
};

Daemon &daemon();

// Opens the terminal server on the configured interface. 0, or 1 after logging
// the address, the port and why it cannot be taken.
int start_server(const std::string &port);
// Frames from the terminal go to cb from now on.
void terminal_route(TerminalCallback cb);
// Sends one frame to the terminal; an empty frame sends nothing.
void terminal_send(const std::string &frame);
// Sends the ACK control frame.
void terminal_send_ack();
// Writes the counts of refused terminal connections whose minute has ended
// (from the health check).
void terminal_log_flush();
// Closes the terminal connection and the server (at exit).
void terminal_close();

// True when no connector machine is busy.
bool check_if_paymerdlconnfsm_is_idle();
void healthcheck_cb(loop::Timeout &t);

}  // namespace paymerd
