// The running talvendv16 on its OCPP-J link against tests/ocpp/cs.js
// (ocpp-rpc, strict): the daemon's memory with the full table of 30
// charging points connected and registered, the replay of a full
// 500 KiB offline spool of one point, and the memory before and after
// rounds of big frames and floods of CALLs.
//   talvend_link_bench [points|replay|frames]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "central_system.h"
#include "peers.h"
#include "queue.h"
#include "talvend_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;

long status_kib(pid_t pid, const char *field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

std::string config(int port, const std::string &extra) {
  return "\toption backend_url 'ws://127.0.0.1:" + std::to_string(port) +
         "/ocpp/'\n\toption heartbeat_interval '2'\n\toption boot_retry_interval '1'\n" + extra;
}

int thirty_points() {
  TalvendStation st{"7J2001000001"};
  CentralSystem cs{st.root};
  copy_ocpp16_schemas(st.root);
  std::vector<std::string> parts = {peers::services()};
  parts.push_back(peers::point("7J2001000001", {{"left", "mennekesleft"}, {"right", "mennekesright"}}));
  for (int n = 2; n <= 30; ++n) {
    char sn[16];
    snprintf(sn, sizeof sn, "7K00000000%02d", n);
    parts.push_back(peers::point(sn, {{"left", "mennekes"}}));
  }
  testkit::BusPeer peer{st.root, st.broker};
  if (!cs.start() || !st.broker.start() || !peer.start(peers::description(parts))) return 1;
  st.write_config(config(cs.port, "\toption discover_burgan_binna_hollin 'on'\n"));
  auto t0 = clock_type::now();
  if (!st.start(false, true)) return 1;
  bool ok = testkit::wait_until([&] { return cs.count_calls("BootNotification") >= 30; }, 60000);
  double s = std::chrono::duration<double>(clock_type::now() - t0).count();
  int connected = testkit::count(cs.log(), R"("ev":"connected")");
  if (!ok) {
    fprintf(stderr, "only %d BootNotifications; the daemon's errors:\n", cs.count_calls("BootNotification"));
    std::string l = st.log();
    for (size_t p = l.find("json, try"); p != std::string::npos; p = l.find("json, try", p + 4))
      fprintf(stderr, "%s\n", l.substr(p, l.find('\n', p) - p).c_str());
  }
  // Some heartbeats on every connection before the figure is taken.
  testkit::wait_until([] { return false; }, 5000);
  printf("30 charging points: %d connections, %d BootNotifications in %.1f s; RSS %.1f MiB, peak %.1f MiB "
         "(target: under 20 MiB; health-check limit 40)%s\n",
         connected, cs.count_calls("BootNotification"), s, status_kib(st.daemon.pid(), "VmRSS:") / 1024.0,
         status_kib(st.daemon.pid(), "VmHWM:") / 1024.0, cs.clean() ? "" : " [strict failures]");
  st.stop();
  cs.stop();
  return ok ? 0 : 1;
}

// The central system, the broker, one point of one outlet and the daemon
// linked to it, heartbeats far apart.
bool start_one_point(TalvendStation &st, CentralSystem &cs, testkit::BusPeer &peer) {
  if (!cs.start() || !st.broker.start() ||
      !peer.start(peers::description({peers::services(), peers::point("7J2001000001", {{"left", "mennekesleft"}})})))
    return false;
  st.write_config(config(cs.port, "\toption heartbeat_interval '900'\n"));
  return static_cast<bool>(st.start(false, true));
}

int full_spool_replay() {
  TalvendStation st{"7J2001000001"};
  CentralSystem cs{st.root};
  copy_ocpp16_schemas(st.root);
  std::string dir = st.root.path("home/talvend/offline/7J2001000001/logs");
  std::filesystem::create_directories(dir);
  if (queue_init(dir, kOfflineQueueKib) != 0) return 1;
  // StatusNotifications until the spool is full (it drops its oldest
  // records beyond 500 KiB).
  int records = 0;
  uint64_t total = 0, before = 0;
  for (;;) {
    status_notification_msg m{"7J2001000001.mennekesleft", 1, records % 2 ? 2 : 1, 6, "replay", 1709283600u + records,
                              "KORVANTA", std::nullopt};
    if (_queue_add_status_notification(dir, m) != 0) break;
    ++records;
    if (records % 100 != 0) continue;
    int pct = 0, empty = 1;
    _queue_stats(dir, pct, total, empty);
    if (total <= before) break;
    before = total;
  }
  // What the spool holds after its trims.
  records = 0;
  {
    auto r = talvend::kv_spoolreader_new(dir);
    talvend::kv_set one;
    while (r && talvend::kv_spool_read(*r, one) == 1) ++records;
    talvend::kv_spoolreader_free(r);
  }
  st.root.write("etc/config/7J2001000001o", "config common 'common'\n\toption already_registered '1'\n");
  testkit::BusPeer peer{st.root, st.broker};
  if (!start_one_point(st, cs, peer)) return 1;
  clock_type::time_point first{}, last{};
  int n = 0;
  bool ok = testkit::wait_until(
      [&] {
        n = testkit::count(cs.log(), R"("ev":"call","identity":"KORV-7J2001000001","method":"StatusNotification")");
        if (n >= 1 && first == clock_type::time_point{}) first = clock_type::now();
        if (n >= records) last = clock_type::now();
        return n >= records;
      },
      240000);
  if (!ok) fprintf(stderr, "%d of %d records replayed\n", n, records);
  double s = std::chrono::duration<double>(last - first).count();
  printf("offline spool replay: %d records, %.0f KiB, %.2f s from the first to the last, %.0f records/s%s%s\n", records,
         total / 1024.0, s, s > 0 ? records / s : 0.0, ok ? "" : " [incomplete]",
         cs.clean() ? "" : " [strict failures]");
  st.stop();
  cs.stop();
  return ok ? 0 : 1;
}

// Three rounds of CALLs of 1 to 16 MiB and of 500 CALLs sent without
// waiting: the resident memory at idle, at its peak and after each round.
int big_frames() {
  TalvendStation st{"7J2001000001"};
  CentralSystem cs{st.root};
  copy_ocpp16_schemas(st.root);
  testkit::BusPeer peer{st.root, st.broker};
  if (!start_one_point(st, cs, peer)) return 1;
  if (!testkit::wait_until([&] { return cs.count_calls("StatusNotification") >= 1; })) return 1;
  testkit::wait_until([] { return false; }, 2000);
  const pid_t pid = st.daemon.pid();
  printf("frames: idle RSS %.1f MiB\n", status_kib(pid, "VmRSS:") / 1024.0);
  int answers = 0;
  for (int round = 1; round <= 3; ++round) {
    for (int mib : {1, 2, 4, 8, 16}) {
      const std::string id = "big" + std::to_string(round) + "_" + std::to_string(mib);
      cs.command(R"({"raw":"[2,\")" + id + R"(\",\"DataTransfer\",{\"vendorId\":\"KORVANTA\",\"data\":\"$OPEN\"}]","nest":)" +
                 std::to_string(mib << 20) + "}");
      ++answers;
    }
    for (int i = 0; i < 500; ++i) {
      const std::string id = "f" + std::to_string(round) + "_" + std::to_string(i);
      cs.command(R"({"raw":"[2,\")" + id + R"(\",\"DataTransfer\",{\"vendorId\":\"KORVANTA\",\"messageId\":\"x\",\"data\":\")" +
                 std::string(2000, 'd') + R"(\"}]"})");
      ++answers;
    }
    testkit::wait_until([&] { return testkit::count(cs.log(), R"("ev":"rawAnswer")") >= answers; }, 15000);
    testkit::wait_until([] { return false; }, 1000);
    printf("frames: after round %d (%d of %d CALLs answered) RSS %.1f MiB, peak %.1f MiB\n", round,
           testkit::count(cs.log(), R"("ev":"rawAnswer")"), answers, status_kib(pid, "VmRSS:") / 1024.0,
           status_kib(pid, "VmHWM:") / 1024.0);
  }
  st.stop();
  cs.stop();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string only = argc > 1 ? argv[1] : "";
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int r = 0;
  if (only.empty() || only == "points") r |= thirty_points();
  if (only.empty() || only == "replay") r |= full_spool_replay();
  if (only.empty() || only == "frames") r |= big_frames();
  return r;
}
