// Authorization lists: time to insert, save, load and look up 1,000, 20,000
// and 100,000 entries (one top-level family per 50 entries), printed per
// size. Run a Release build for figures worth comparing.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "log.h"
#include "whitelist.h"

using clk = std::chrono::steady_clock;

namespace {

double ms_since(clk::time_point t0) {
  return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "whitelistbenchXXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    perror("mkdtemp");
    return 1;
  }
  setenv("STATION_ROOT", tmpl.c_str(), 1);
  const char *serial = "7K0300000001";
  std::filesystem::create_directories(tmpl + "/home/talvend/offline/" + serial);
  log_init(LOG_OUTPUT_STDERR, nullptr);
  log_set_level(LOG_LEVEL_ERR);
  const int64_t expiry = time(nullptr) + 86400 * 365;

  std::printf("%9s %12s %12s %12s %16s\n", "entries", "insert ms", "save ms", "load ms",
              "status us/call");
  for (int n : {1000, 20000, 100000}) {
    std::vector<std::string> tags;
    tags.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) tags.push_back("04" + std::to_string(1000000 + i) + "A1B2");
    whitelist l;
    whitelist_init(&l);
    auto t0 = clk::now();
    for (int i = 0; i < n; ++i) {
      const char *parent = i % 50 == 0 ? nullptr : tags[static_cast<size_t>(i - i % 50)].c_str();
      whitelist_insert(&l, tags[static_cast<size_t>(i)].c_str(), parent, expiry, 0);
    }
    double insert_ms = ms_since(t0);

    t0 = clk::now();
    if (whitelist_save(&l, serial, "remote.dot") != 0) return 1;
    double save_ms = ms_since(t0);

    whitelist r;
    t0 = clk::now();
    if (whitelist_load(&r, serial, "remote.dot") != 0 || whitelist_count(&r) != n + 1) return 1;
    double load_ms = ms_since(t0);

    const int lookups = 200000;
    int accepted = 0;
    t0 = clk::now();
    for (int k = 0; k < lookups; ++k)
      accepted += whitelist_status(&r, tags[static_cast<size_t>((k * 7919) % n)].c_str()) == 0;
    double status_us = ms_since(t0) * 1000 / lookups;
    if (accepted != lookups) return 1;
    std::printf("%9d %12.1f %12.1f %12.1f %16.3f\n", n, insert_ms, save_ms, load_ms, status_us);
  }
  if (!getenv("KEEP")) std::filesystem::remove_all(tmpl); else printf("%s\n", tmpl.c_str());
  return 0;
}
