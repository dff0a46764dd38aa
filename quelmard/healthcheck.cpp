#include "healthcheck.h"

#include <sys/stat.h>

#include "log.h"
#include "loop.h"
#include "root.h"
#include "supervisor_client.h"
#include "uci_quelmard.h"

namespace quelmard {

static loop::Timeout g_healthcheck;

void healthcheck_run() {
  if (supervisor::supervisor_client_kick() != 0) supervisor::supervisor_client_init(kWatchdogTimeoutMs);
  struct stat st{};
  std::string delta = ucix_change_file(uci_quelmard_rt_context(), "quelmard_rt");
  if (stat(delta.c_str(), &st) != 0) {
    LOGWARN("stat error on %s", delta.c_str());
    return;
  }
  if (st.st_size > kRtCommitBytes) {
    LOGINFO("commit rt file %s", delta.c_str());
    uci_quelmard_rt_commit();
  }
}

static void healthcheck_cb(loop::Timeout &t) {
  healthcheck_run();
  t.set(kHealthcheckMs);
}

void healthcheck_start() {
  g_healthcheck.cb = healthcheck_cb;
  g_healthcheck.set(kHealthcheckMs);
}

void healthcheck_stop() { g_healthcheck.cancel(); }

}  // namespace quelmard
