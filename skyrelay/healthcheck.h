// The 30-second health check: ends the process from a peak resident size of
// 40 MB, otherwise kicks the watchdog (subscribing again after a failed kick).
#pragma once

#include <cstdint>

namespace skyrelay {

inline constexpr int64_t kHealthcheckMs = 30000;
inline constexpr int32_t kWatchdogTimeoutMs = 180000;

// Peak resident size in KB from "VmHWM:" of the process status (the file
// under the station root when one is there, as tests provide), or -1.
long peak_resident_kb();
void healthcheck_start();
void healthcheck_stop();

}  // namespace skyrelay
