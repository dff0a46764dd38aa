// Asynchronous watchdog client on the event loop. Every request uses a
// connection of its own: connect, write one record, wait at most 1000 ms for
// the one reply, close. One request is in flight at a time; requests made
// meanwhile wait in a queue and go out in order. A reply -1 ("not
// subscribed") to a kick or status makes the client subscribe again.
#pragma once

#include <cstdint>

namespace wdog {

// Subscribes under label (the program name when null or empty).
int wdog_subscribe(const char *label, int32_t timeout_ms);
// Kicks with the subscription's id and last next-ack.
int wdog_kick2();
int wdog_unsubscribe();
// Asks for the status (kept from the reply's command field).
int wdog_status();
// Connects and closes without writing. Returns what wdog_init returns (0
// when queued behind a request in flight).
int wdog_ping();
// Fills the request and starts it: 0 when started or queued, or the negated
// errno when the socket cannot be opened (ENOENT is reported as -EAGAIN).
int wdog_doit(int32_t command, int32_t id, const char *label, int32_t timeout, int32_t ack);
// Opens the non-blocking socket and watches it for the connection. Returns
// the descriptor, or -1 after "usock error".
int wdog_init();

// Client state, for the supervisor and for tests.
int32_t wdog_id();           // subscription id
int32_t wdog_last_ack();     // last next-ack received
int32_t wdog_last_status();  // last status value
int32_t wdog_timeout();      // time-out of the last subscribe
// True while a request is in flight or queued.
bool wdog_busy();
// Runs the loop until nothing is in flight or queued, at most bound_ms: for
// a daemon whose loop has ended. Nothing to do from inside a callback (the
// running loop carries the requests out).
void wdog_flush(int64_t bound_ms);
// Drops the connection, the queue and the subscription state (before
// loop::done(), and between tests).
void wdog_reset();

}  // namespace wdog
