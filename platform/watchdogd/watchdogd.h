// The watchdog daemon simulator's bookkeeping: subscriptions with their
// time-outs and acknowledgement numbers, the answer to each request, and the
// report of missed kicks. The program (main.cpp) does the socket I/O.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "wdog_msg.h"

namespace watchdogd {

// How the simulator answers, for tests of the clients.
enum class Mode {
  normal,
  refuse,  // every request answered -1 (error EPERM)
  silent,  // requests read, never answered
  short_reply,  // only the first 100 bytes of the answer, then hang up
  split,  // the answer in two writes 50 ms apart
};

// "normal", "refuse", "silent", "short", "split".
bool mode_parse(std::string_view text, Mode &mode);
const char *mode_name(Mode mode);

struct Subscription {
  int32_t id = 0;
  std::string label;
  int32_t pid = 0;
  // The process's start time (/proc/<pid>/stat, clock ticks since boot) when
  // it was seen at subscribe; 0: its pid is not followed.
  uint64_t started = 0;
  int32_t timeout = 0;   // ms
  int32_t next_ack = 0;  // the ack the next kick should carry
  int64_t deadline = 0;  // ms on the caller's clock
};

// The start time of process pid (clock ticks since boot), 0 when no such
// process runs. A pid reused by another process gives another start time.
using ProcessProbe = uint64_t (*)(int32_t pid);
uint64_t process_started(int32_t pid);

struct Daemon {
  std::map<int32_t, Subscription> subs;
  int32_t next_id = 1;
  bool enabled = true;
  ProcessProbe probe = process_started;
};

constexpr size_t MAX_SUBSCRIPTIONS = 256;

// Answers one request received at now_ms (normal mode), logging it.
wdog::wdog_msg handle_request(Daemon &d, const wdog::wdog_msg &req, int64_t now_ms);
// A subscribe drops the subscriptions of the same label whose process is gone
// (a daemon started again is watched under its new subscription only) and an
// earlier one of the same process and label.
// Logs "missed kick <label>" for every subscription whose time-out passed and
// starts its next period; a subscription whose process is gone is dropped
// instead. Returns ms until the next deadline, or -1.
int64_t check_deadlines(Daemon &d, int64_t now_ms);
// Text from a peer made safe for one log line.
std::string printable(std::string_view text);

}  // namespace watchdogd
