// The 30-second health check: ends the process from a peak resident size of
// 40 MB, otherwise kicks the watchdog (subscribing again after a failed kick).
#pragma once

#include <cstdint>

namespace skyrelay {

inline constexpr int64_t kHealthcheckMs = 30000;
inline constexpr int32_t kWatchdogTimeoutMs = 180000;

void healthcheck_start();
void healthcheck_stop();

}  // namespace skyrelay
