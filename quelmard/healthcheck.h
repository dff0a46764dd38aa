// The 30-second health check: kicks the watchdog (subscribing again when the
// kick fails) and commits the run-time package once its pending changes
// pass 99999 bytes.
#pragma once

#include <cstdint>

namespace quelmard {

inline constexpr int64_t kHealthcheckMs = 30000;
inline constexpr int32_t kWatchdogTimeoutMs = 180000;
inline constexpr long kRtCommitBytes = 99999;

void healthcheck_start();
void healthcheck_stop();
// One check (the timer's callback without re-arming).
void healthcheck_run();

}  // namespace quelmard
