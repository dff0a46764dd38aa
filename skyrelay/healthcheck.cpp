#include "healthcheck.h"

#include "log.h"
#include "loop.h"
#include "root.h"
#include "supervisor_client_sync.h"

namespace skyrelay {

namespace {

loop::Timeout timer;

void healthcheck_cb(loop::Timeout &t) {
  long mb = station::peak_resident_kb() / 1024;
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

void healthcheck_start() {
  timer.cb = healthcheck_cb;
  timer.set(kHealthcheckMs);
}

void healthcheck_stop() { timer.cancel(); }

}  // namespace skyrelay
