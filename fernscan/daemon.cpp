#include "daemon.h"

#include <modbus/modbus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <sys/wait.h>
#include <utility>
#include <string>

#include "filewriter.h"
#include "journals.h"
#include "log.h"
#include "root.h"

namespace fernscan {

daemon_ctx fernscan;

void fernscan_exit(int status) {
  LOGINFO("exit %d", status);
  log_deinit();
  fflush(nullptr);
  _Exit(status);
}

static const char *clock_file() {
  const char *f = getenv("FERNSCAN_CLOCK_FILE");
  return f && *f ? f : nullptr;
}

time_t clock_now() {
  if (const char *f = clock_file()) {
    std::ifstream in(f);
    long long t = 0;
    if (in >> t) return static_cast<time_t>(t);
    return 0;
  }
  return time(nullptr);
}

int clock_set(time_t t) {
  if (const char *f = clock_file()) {
    return write_file_atomic(f, std::to_string(static_cast<long long>(t)) + "\n", 0644) == 0 ? 0 : -1;
  }
  if (station::set_clock(t) != 0) {
    LOGERR("cannot set the clock");
    return -1;
  }
  return 0;
}

// The hwclock program under the root prefix, so that a test or the simulated
// station never writes the machine's own hardware clock; empty when none.
static std::string hwclock_program() {
  for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string p = station::path(std::string(dir) + "hwclock");
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

void hwclock_write() {
  // Runs of hwclock; finished ones are dropped at the next start.
  static std::list<std::pair<loop::Process, bool>> runs;
  runs.remove_if([](const auto &r) { return r.second; });
  auto &run = runs.emplace_back();
  run.first.cb = [&run](loop::Process &, int status) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) LOGWARN("hwclock -u -w failed (%d)", status);
    run.second = true;
  };
  std::string program = hwclock_program();
  if (program.empty() ||
      loop::process_start(run.first, {.argv = {program, "-u", "-w"}, .timeout_ms = 10000}) != 0) {
    LOGWARN("cannot run hwclock");
    run.second = true;
  }
}

std::string uid_for_log(const std::string &uid) {
  return log_get_level() >= LOG_LEVEL_DEBUG ? uid : uid_tail(uid);
}

void modbus_stop_hook() {
  // Only stores a field of the context: safe inside a signal handler.
  if (modbus_t *ctx = fernscan.modbus) modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
}

void step_after(void (*cb)(loop::Timeout &), uint32_t ms) {
  fernscan.step.cancel();
  fernscan.step.cb = cb;
  fernscan.step.set(ms);
}

}  // namespace fernscan
