#include "daemon.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <sys/wait.h>
#include <utility>
#include <string>

#include "journals.h"
#include "log.h"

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
    std::ofstream out(f, std::ios::trunc);
    out << static_cast<long long>(t) << "\n";
    return out ? 0 : -1;
  }
  struct timeval tv {};
  tv.tv_sec = t;
  if (settimeofday(&tv, nullptr) != 0) {
    LOGERR("cannot set the clock");
    return -1;
  }
  return 0;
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
  if (loop::process_start(run.first, {.argv = {"hwclock", "-u", "-w"}, .timeout_ms = 10000}) != 0) {
    LOGWARN("cannot run hwclock");
    run.second = true;
  }
}

std::string uid_for_log(const std::string &uid) {
  return log_get_level() >= LOG_LEVEL_DEBUG ? uid : uid_tail(uid);
}

void step_after(void (*cb)(loop::Timeout &), uint32_t ms) {
  fernscan.step.cancel();
  fernscan.step.cb = cb;
  fernscan.step.set(ms);
}

}  // namespace fernscan
