// Cost of one log call: file output (size check + gathered write), a filtered
// call, and the syslog path with the syslog calls stubbed out.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log.h"

namespace {

template <typename F>
double ns_per_call(int n, F &&f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f(i);
  std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
  return d.count() / n;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "log_bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  fs::path path = fs::path(tmpl) / "bench.log";
  const int n = 200000;

  log_init(LOG_OUTPUT_FILE, path.c_str());
  double file_ns = ns_per_call(n, [](int i) { LOGERR("message %d of the benchmark\n", i); });
  double filtered_ns = ns_per_call(n, [](int i) { LOGDEBUG("filtered %d\n", i); });
  log_deinit();

  static const log_syslog_ops stub = {[](const char *, int, int) {}, [](int, const char *) {},
                                      [] {}};
  log_set_syslog_ops(&stub);
  log_init(LOG_OUTPUT_SYSLOG, "local0");
  double syslog_ns = ns_per_call(n, [](int i) { LOGERR("message %d of the benchmark\n", i); });
  log_deinit();

  printf("file output:     %8.0f ns/message (%d messages, split at 10 MiB)\n", file_ns, n);
  printf("filtered:        %8.0f ns/message\n", filtered_ns);
  printf("syslog (stub):   %8.0f ns/message\n", syslog_ns);
  fs::remove_all(tmpl);
  return 0;
}
