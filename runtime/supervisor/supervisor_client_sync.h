// Synchronous supervisor client on the blocking watchdog client: keeps the
// subscription id and the acknowledgement number between calls.
#pragma once

#include <cstdint>

namespace supervisor_client_sync {

// Checks that the daemon answers, then subscribes under the program's short
// name with period_ms. 0, or -1 after logging why.
int supervisor_client_init(int32_t period_ms);
// Reads the status, then kicks with the kept id and ack. 0, or -1.
int supervisor_client_kick();
// Unsubscribes. 0, or 1 after "failed watchdog unsubscribe".
int supervisor_client_close();

// The kept subscription id and acknowledgement number.
int32_t supervisor_client_id();
int32_t supervisor_client_ack();

}  // namespace supervisor_client_sync
