#include "healthcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "loop.h"
#include "root.h"
#include "supervisor_client.h"

namespace skeleton {

static loop::Timeout g_healthcheck;
static long g_max_megabytes = 40;

long peak_resident_megabytes() {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmHWM:", 6) == 0) {
      kb = strtol(line + 6, nullptr, 10);
      break;
    }
  }
  fclose(f);
  return kb < 0 ? -1 : kb / 1024;
}

static void healthcheck_cb(loop::Timeout &t) {
  if (supervisor::supervisor_client_kick() != 0)
    supervisor::supervisor_client_init(kWatchdogTimeoutMs);
  long mb = peak_resident_megabytes();
  if (mb >= g_max_megabytes) {
    LOGERR("restart due to memory usage %ldMB", mb);
    exit(0);
  }
  t.set(kHealthcheckMs);
}

void healthcheck_start(long max_megabytes) {
  g_max_megabytes = max_megabytes;
  g_healthcheck.cb = healthcheck_cb;
  g_healthcheck.set(kHealthcheckMs);
}

void healthcheck_stop() { g_healthcheck.cancel(); }

}  // namespace skeleton
