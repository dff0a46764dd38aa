// Blocking watchdog client: every request opens a fresh connection to the
// watchdog daemon's socket, writes one record, waits for the one reply record
// and closes, all inside the calling callback (at most about two seconds).
//
// Operations answer 0 (the id for a subscription) on success and the negative
// error number on failure (a missing socket gives -EAGAIN); wdog_ping answers
// 0 or 1. "Caller's integers" are passed by pointer.
#pragma once

#include <array>
#include <cstdint>

namespace wdog_client {

// Connects to the socket: -1 unless the path exists; a connect still in
// progress counts as connected. Returns the non-blocking descriptor.
int wdog_sock_connect();
// Polls fd for events up to timeout_ms (interrupted polls retried, at most 3
// polls); a time-out sets errno to ETIMEDOUT. True only when fd became ready.
bool wdog_sock_wait(int fd, short events, int timeout_ms = 1000);
// One request/reply exchange. value: for commands 2 and 3 the ack sent; for
// any command the reply's next-ack stored back. buf: for commands 13 and 14
// the first 108 bytes of the reply.
int wdog_sock_request(int32_t command, int32_t id, const char *label, int32_t timeout,
                      int32_t *value, std::array<uint8_t, 108> *buf = nullptr);

// 0 when the socket accepts a connection, 1 otherwise.
int wdog_ping();
// Subscribes; *ack receives the next ack. Returns the new id.
int wdog_subscribe(const char *label, int32_t timeout, int32_t *ack);
int wdog_unsubscribe(int32_t id, int32_t ack);
// Sends *ack and replaces it with the next ack.
int wdog_kick(int32_t id, int32_t *ack);
int wdog_kick_timeout(int32_t id, int32_t timeout, int32_t *ack);
// Sends ack; *result receives the next ack on success.
int wdog_kick_timed(int32_t id, int32_t timeout, int32_t ack, int32_t *result);
int wdog_set_enabled(bool enabled);
// *result receives the watchdog's enabled state (the reply's next-ack field).
int wdog_status(int32_t *result);
int wdog_label_command(int32_t id, const char *label);
int wdog_label_command_timed(int32_t id, const char *label, int32_t timeout);
// *result receives the reply's next-ack field; without it: -1, errno EINVAL.
int wdog_query_value(int32_t *result);
int wdog_system_command(int32_t n, int32_t id, const char *label, int32_t timeout);

}  // namespace wdog_client
