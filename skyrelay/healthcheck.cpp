#include "healthcheck.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "log.h"
#include "loop.h"
#include "root.h"
#include "supervisor_client_sync.h"

namespace skyrelay {

namespace {

loop::Timeout timer;

void healthcheck_cb(loop::Timeout &t) {
  long mb = peak_resident_kb() / 1024;
  if (mb > 39) {
    LOGERR("restart skyrelay due to memory usage %ldMB", mb);
    loop::end();
    return;
  }
  if (supervisor_client_sync::supervisor_client_kick() != 0) {
    supervisor_client_sync::supervisor_client_close();
    supervisor_client_sync::supervisor_client_init(kWatchdogTimeoutMs);
  }
  t.set(kHealthcheckMs);
}

}  // namespace

long peak_resident_kb() {
  std::string rooted = station::path("/proc/self/status");
  std::ifstream in(::access(rooted.c_str(), R_OK) == 0 ? rooted : std::string("/proc/self/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

void healthcheck_start() {
  timer.cb = healthcheck_cb;
  timer.set(kHealthcheckMs);
}

void healthcheck_stop() { timer.cancel(); }

}  // namespace skyrelay
