// libFuzzer harness of the charging-profile conversion: a mode byte, then a
// chargingProfile JSON text as the central system sends it (no schema
// check first). Whatever is installed must be in the store within its
// limits, and the package must read back exactly as it is held in memory;
// a transaction's start and end then walk the store.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chargingpoint.h"
#include "json_read.h"
#include "log.h"
#include "smart_charging.h"
#include "uci_charging_profiles.h"

namespace {

using Profiles = std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>>;

Profiles held() {
  Profiles p;
  for (const std::string &id : uci_charging_profiles_list()) {
    int slot = uci_charging_profiles_slot(std::stoi(id));
    if (slot < 0) std::abort();
    p[id] = {uci_charging_profiles_properties(slot), uci_charging_profiles_schedule(slot)};
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = [] {
    log_init(LOG_OUTPUT_STDERR, "profile_fuzz");
    log_set_level(LOG_LEVEL_EMERG);
    // Every entry is committed with fsync: memory-backed when possible.
    char shm[] = "/dev/shm/profile_fuzz.XXXXXX", tmp[] = "/tmp/profile_fuzz.XXXXXX";
    const char *dir = mkdtemp(shm);
    if (!dir) dir = mkdtemp(tmp);
    if (!dir) std::abort();
    static const std::string root = dir;
    std::atexit([] { std::filesystem::remove_all(root); });
    setenv("STATION_ROOT", dir, 1);
    setenv("STATION_HOSTNAME", "7K0000000001", 1);
    cp_table_clear();
    cp_set_serial(0, "7K0000000001");
    cp_set_logical_connector_count(0, 1);
    cp_lc_set_name(0, 0, "7K0000000001.left");
    if (uci_charging_profiles_init() != 0) std::abort();
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  // As the dispatcher hands a payload on: read bounded.
  rapidjson::Document d;
  if (json_read(std::string_view(reinterpret_cast<const char *>(data + 1), size - 1), d) != 0) return 0;
  const int connector = (mode >> 2) % 4;
  if (mode & 1) {
    remote_start_charging_profile(0, d, connector, connector ? "7K0000000001.left" : "");
  } else {
    charging_profile_options opt;
    opt.connector_id = connector;
    opt.default_weekly = (mode >> 1) & 1;
    charging_profile_install(0, d, opt);
  }
  if (uci_charging_profiles_free() + static_cast<int>(uci_charging_profiles_list().size()) != kChargingProfileSlots)
    std::abort();
  const Profiles before = held();
  for (const auto &[id, lists] : before)
    for (const auto *l : {&lists.first, &lists.second})
      for (const std::string &e : *l)
        if (e.size() > kChargingProfileEntryMax) std::abort();
  // What was committed reads back the same.
  if (uci_charging_profiles_init() != 0 || held() != before) std::abort();
  // A transaction starts and ends: stored Relative profiles become its rules.
  charging_profiles_session_start("7K0000000001", 0, connector, 1893456000);
  charging_profiles_session_end(0, 0, connector);
  if (uci_charging_profiles_free() < 2) {
    std::vector<std::string> all = uci_charging_profiles_list();
    for (const std::string &id : all) uci_charging_profiles_CP_list_delete(std::stoi(id));
  }
  return 0;
}
