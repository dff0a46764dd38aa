// Figures of the outgoing queue: records per second through the choosers,
// the move of a full online spool to the offline spool, and the replay of a
// full offline spool through a sender that accepts at once.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "chargingpoint.h"
#include "log.h"
#include "onliner.h"
#include "queue.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

namespace {

constexpr const char *kSerial = "7K0000000001";
int accepted = 0;

int accept_sender(int cp, const talvend::kv_set &, const std::string &) {
  ++accepted;
  (void)cp;
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

template <class F>
void rate(const char *what, int n, F f) {
  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f(i);
  double s = seconds_since(t);
  std::printf("%-44s %8.0f records/s\n", what, n / s);
}

std::vector<metervalue_sample> samples(int n, size_t signed_size) {
  std::vector<metervalue_sample> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    v[static_cast<size_t>(i)].timestamp = 1700000000 + i;
    v[static_cast<size_t>(i)].signed_meter_data = std::string(signed_size, 'S');
  }
  return v;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/talvend_queue_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  setenv("STATION_ROOT", root.c_str(), 1);
  setenv("STATION_HOSTNAME", kSerial, 1);
  setenv("STATION_LOG_OUTPUT", "stderr", 1);
  log_init(LOG_OUTPUT_STDERR, "queue_bench");
  log_set_level(LOG_LEVEL_ERR);
  for (const char *d : {"/etc/config", "/tmp/.uci", "/tmp/.config"})
    std::filesystem::create_directories(root + d);
  uci_talvend_init();
  uci_talvend_rt_init();
  uci_talvend_rt_internal_chargingpoints_set(1);
  cp_table_clear();
  cp_set_serial(0, kSerial);
  auto *uci = uci_chargingpoint_init("7K0000000001o");
  auto *rt = uci_chargingpoint_rt_init("7K0000000001ort");
  cp_set_uci(0, uci);
  cp_set_uci_rt(0, rt);
  uci_chargingpoint_rt_common_backend_online_set(rt, true);
  online_queue_init(kSerial, kOnlineQueueKib);
  offline_queue_init(kSerial, kOfflineQueueKib);
  queue_register_ws_sender(accept_sender);
  std::string online = online_queue_dir(kSerial), offline = offline_queue_dir(kSerial);

  status_notification_msg st{"7K0000000001.mennekes", 0, 0, 6, "", 1700000000, "KORVANTA", {}};
  rate("status fan-out (calls of 2 records)", 150,
       [&](int) { several_queue_add_status_notification(kSerial, 0, 1, 0, st); });
  queue_remove_kv_files(online);
  metervalues_msg mv{"7K0000000001.mennekes", 0, 1, samples(50, 0)};
  rate("MeterValues with 50 samples", 100, [&](int) { queue_add_metervalues(kSerial, 0, 0, mv); });
  queue_remove_kv_files(online);
  stop_transaction_msg sp{"7K0000000001.mennekes", 1, "T", 1, 2, 1, samples(50, 400)};
  rate("signed StopTransaction (50 x 400 bytes)", 100,
       [&](int) { queue_add_stop_transaction(kSerial, sp); });
  queue_remove_kv_files(online);

  // A full online spool (100 KiB of status records) moved offline.
  int n = 0;
  while (true) {
    int pct = 0;
    uint64_t total = 0;
    talvend::kv_spool_stats(online, pct, total);
    if (total >= 95 * 1024) break;
    online_queue_add_status_notification(kSerial, st);
    ++n;
  }
  auto t = std::chrono::steady_clock::now();
  mv_messages_online_to_offline(kSerial);
  std::printf("%-44s %8.1f ms (%d records)\n", "move a full online spool offline", seconds_since(t) * 1000, n);

  // A full offline spool (about 500 KiB) replayed, one record per accept.
  queue_remove_kv_files(offline);
  n = 0;
  while (true) {
    int pct = 0;
    uint64_t total = 0;
    talvend::kv_spool_stats(offline, pct, total);
    if (total >= 480 * 1024) break;
    offline_queue_add_metervalues(kSerial, {"7K0000000001.mennekes", 1, 1, samples(2, 0)});
    ++n;
  }
  accepted = 0;
  t = std::chrono::steady_clock::now();
  while (talvend::kv_spool_is_empty(offline) != 1) {
    onliner_check_new_offline_messages(kSerial);
    queue_reply_accepted(0);
  }
  std::printf("%-44s %8.1f ms (%d records, %d accepted)\n", "replay a full offline spool",
              seconds_since(t) * 1000, n, accepted);

  queue_in_flight_clear();
  cp_table_clear();
  uci_chargingpoint_free(uci);
  uci_chargingpoint_rt_free(rt);
  uci_talvend_free();
  uci_talvend_rt_free();
  std::filesystem::remove_all(root);
  return 0;
}
