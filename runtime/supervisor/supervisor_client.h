// Supervisor client on the asynchronous watchdog client: the three calls the
// daemons make. Each returns once the request was started (or queued);
// close also waits for it.
#pragma once

#include <cstdint>

namespace supervisor {

// Subscribes under the program's short name. 0, or -1 after
// "failed connecting to watchdog".
int supervisor_client_init(int32_t timeout_ms);
// 0, or -1 after "failed watchdog kicking"; the caller then subscribes again.
int supervisor_client_kick();
// 0, or 1 after "failed watchdog unsubscribe". Outside a callback it runs
// the loop until the unsubscribe is answered (a few seconds at most), so a
// daemon whose loop has ended still leaves the watchdog.
int supervisor_client_close();

}  // namespace supervisor
