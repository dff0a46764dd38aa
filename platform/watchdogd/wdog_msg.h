// The watchdog daemon's record: 204 bytes, the same layout for request and
// reply, 32-bit signed fields in host byte order.
//
//   0 command   4 error   8 id   12 pid   16 timeout (ms)   20 ack
//  24 next ack  28 label (48 bytes, zero-terminated)   76 rest (128 bytes)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wdog {

constexpr size_t WDOG_MSG_SIZE = 204;
constexpr size_t WDOG_LABEL_SIZE = 48;
constexpr size_t WDOG_REST_SIZE = 128;
// The daemon's socket, mapped under the root prefix by station::path().
constexpr const char *WDOG_SOCKET_PATH = "/var/run/watchdogd.sock";

enum : int32_t {
  WDOG_REFUSED = -1,  // reply: the daemon refuses (or does not know the client)
  WDOG_SUBSCRIBE = 1,
  WDOG_UNSUBSCRIBE = 2,
  WDOG_KICK = 3,
  WDOG_SET_ENABLED = 10,
  WDOG_STATUS = 11,
  WDOG_LABEL = 12,
  WDOG_QUERY_VALUE = 18,
  WDOG_SYSTEM = 20,  // 20 + n: system command n
};

struct wdog_msg {
  int32_t command = 0;
  int32_t error = 0;
  int32_t id = 0;
  int32_t pid = 0;
  int32_t timeout = 0;
  int32_t ack = 0;
  int32_t next_ack = 0;
  std::string label;  // sent as at most 47 characters and a terminating zero
  std::array<uint8_t, WDOG_REST_SIZE> rest{};
};

using wdog_buf = std::array<uint8_t, WDOG_MSG_SIZE>;

// Writes msg into the 204-byte record.
void wdog_msg_encode(const wdog_msg &msg, wdog_buf &out);
// Reads a 204-byte record; the label ends at its first zero (at most 48 bytes).
wdog_msg wdog_msg_decode(const uint8_t *data);
// The label as it goes on the wire: its first 47 characters.
std::string wdog_label_cut(std::string_view label);
// The process's short invocation name, the label of its subscription.
const char *wdog_program_name();

}  // namespace wdog
