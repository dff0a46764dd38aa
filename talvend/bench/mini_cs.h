// A minimal OCPP-J central system for the benchmarks: one WebSocket client
// on loopback, every CALL of the charge point answered at once with a fixed
// payload, and round trips of its own CALLs timed. It runs in a forked child
// so that its CPU is not counted with the station's.
#pragma once

#include <sys/types.h>

#include <string>

struct mini_cs {
  pid_t pid = -1;
  int port = 0;
  int cmd = -1;  // commands to the child, one line each
  int res = -1;  // its answers, one line each
};

// Forks the central system; it listens on 127.0.0.1 (port chosen by the
// system). false when it could not start.
bool mini_cs_start(mini_cs &cs);
// Sends a command and returns the child's answer line ("" on failure):
//   "calls"                 -> "<n>": CALLs received so far
//   "trigger <n> [<gap us>]" -> "<n> <p50 us> <p99 us>": n TriggerMessage
//                              (Heartbeat), each timed until the Heartbeat
//                              CALL arrived and the trigger was answered,
//                              the next one gap us after (0: at once)
//   "getconf <n> [<gap us>]" -> the same for n GetConfiguration CALLs of
//                               one key; "getconfall" for CALLs of every key
//   "connected"             -> "1" while a client is connected
std::string mini_cs_command(mini_cs &cs, const std::string &line, int timeout_ms = 120000);
void mini_cs_stop(mini_cs &cs);
