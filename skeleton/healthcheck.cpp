#include "healthcheck.h"

#include <cstdlib>

#include "log.h"
#include "loop.h"
#include "root.h"
#include "supervisor_client.h"

namespace skeleton {

static loop::Timeout g_healthcheck;
static long g_max_megabytes = 40;

static void healthcheck_cb(loop::Timeout &t) {
  if (supervisor::supervisor_client_kick() != 0)
    supervisor::supervisor_client_init(kWatchdogTimeoutMs);
  long mb = station::peak_resident_kb() / 1024;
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
