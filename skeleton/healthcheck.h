// The 30-second health check: kicks the watchdog (subscribing again after a
// failed kick) and ends the process when the peak resident memory reaches the
// limit, so that the service manager starts it afresh.
#pragma once

#include <cstdint>

namespace skeleton {

inline constexpr int64_t kHealthcheckMs = 30000;
inline constexpr int32_t kWatchdogTimeoutMs = 180000;

// Arms the periodic health check with a memory limit in megabytes.
void healthcheck_start(long max_megabytes);
void healthcheck_stop();

}  // namespace skeleton
