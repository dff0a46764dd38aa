// The running talvendv16 on its OCPP-J link: discovery finds the unit's
// charging point (ubus-peer), the daemon connects to the central system
// (tests/ocpp/cs.js, ocpp-rpc strict) and registers; a spool replay
// survives kill -9.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "central_system.h"
#include "peers.h"
#include "queue.h"
#include "spool_dump.h"
#include "talvend_fixture.h"

namespace {

constexpr const char *kSerial = "7J2001000001";

struct LinkDaemon : ::testing::Test {
  TalvendStation st{kSerial};
  testkit::BusPeer peer{st.root, st.broker};
  CentralSystem cs{st.root};

  ::testing::AssertionResult start(const std::string &extra = "") {
    auto r = cs.start();
    if (!r) return r;
    return start_daemon(extra);
  }
  ::testing::AssertionResult start_daemon(const std::string &extra = "") {
    copy_ocpp16_schemas(st.root);
    st.write_config("\toption backend_url 'ws://127.0.0.1:" + std::to_string(cs.port) +
                    "/ocpp/'\n\toption heartbeat_interval '2'\n\toption boot_retry_interval '1'\n" + extra);
    auto r = st.broker.start();
    if (!r) return r;
    r = peer.start(peers::description({peers::services(), peers::point(kSerial, {{"left", "mennekesleft"}})}));
    if (!r) return r << peer.errors();
    return st.start(false, true);
  }
  bool until_calls(const std::string &method, int n, int ms = testkit::kWaitMs) {
    return testkit::wait_until([&] { return cs.count_calls(method) >= n; }, ms);
  }
  void TearDown() override {
    st.stop();
    cs.stop();
  }
};

TEST_F(LinkDaemon, ConnectsAfterDiscoveryAndRegisters) {
  ASSERT_TRUE(cs.start());
  ASSERT_TRUE(cs.command(R"({"reply":{"BootNotification":{"status":"Accepted","currentTime":"now","interval":2}}})"));
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(testkit::wait_until([&] { return cs.log().find(R"("ev":"connected")") != std::string::npos; }))
      << st.log();
  EXPECT_NE(cs.log().find(R"("identity":"KORV-7J2001000001","endpoint":"/ocpp")"), std::string::npos) << cs.log();
  // Unregistered: the first reply arms the boot retry.
  ASSERT_TRUE(until_calls("BootNotification", 1)) << st.log();
  ASSERT_TRUE(st.wait_log("already registered 0 cp_index: 0")) << st.log();
  // Accepted: registered, and the heartbeat runs on.
  int hb = cs.count_calls("Heartbeat");
  EXPECT_TRUE(until_calls("Heartbeat", hb + 2)) << cs.log();
  EXPECT_NE(st.file("etc/config/7J2001000001o").find("already_registered 'on'"), std::string::npos)
      << st.file("etc/config/7J2001000001o");
  EXPECT_TRUE(cs.clean());
}

TEST_F(LinkDaemon, KillDuringReplayLosesNothing) {
  constexpr int kRecords = 120;
  std::string dir = st.root.path("home/talvend/offline/7J2001000001/logs");
  std::filesystem::create_directories(dir);
  ASSERT_EQ(queue_init(dir, kOfflineQueueKib), 0);
  for (int k = 0; k < kRecords; ++k)
    ASSERT_EQ(_queue_add_data_transfer(dir, {"7J2001000001.mennekesleft", "KORVANTA", "replay", std::to_string(k)}), 0);
  // Registered already, so nothing but the replay goes out first.
  st.root.write("etc/config/7J2001000001o", "config common 'common'\n\toption already_registered 'on'\n");
  ASSERT_TRUE(cs.start());
  ASSERT_TRUE(cs.command(R"({"delay":{"DataTransfer":20}})"));
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(until_calls("DataTransfer", kRecords / 4)) << st.log();
  st.daemon.kill(SIGKILL);
  ASSERT_EQ(st.wait_exit(testkit::kWaitMs), -1);
  ASSERT_TRUE(st.start(false, true));
  // Each record's data is its number: every one arrives, in order, and only
  // the one in flight at the kill may come twice.
  std::vector<int> seen;
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        seen.clear();
        for (const auto &c : cs.calls()) {
          size_t p = c.second.find(R"("data":")");
          if (c.first == "DataTransfer" && p != std::string::npos) seen.push_back(std::stoi(c.second.substr(p + 8)));
        }
        return !seen.empty() && seen.back() == kRecords - 1;
      }))
      << cs.log();
  int repeats = 0;
  std::vector<int> order;
  for (size_t k = 0; k < seen.size(); ++k) {
    if (k > 0 && seen[k] == seen[k - 1]) {
      ++repeats;
      continue;
    }
    order.push_back(seen[k]);
  }
  EXPECT_LE(repeats, 1);
  ASSERT_EQ(order.size(), static_cast<size_t>(kRecords));
  for (int k = 0; k < kRecords; ++k) EXPECT_EQ(order[static_cast<size_t>(k)], k);
  EXPECT_TRUE(cs.clean());
}

// An outage longer than the offline spool holds: the spool the daemon finds
// over its limit loses its oldest meter values first, with one line that
// says what went, and every start and stop still reaches the central
// system, in order, with its meter readings.
TEST_F(LinkDaemon, LongOutageReplaysEveryStartAndStop) {
  constexpr int kSessions = 8, kMeters = 8;
  const std::string lc = "7J2001000001.mennekesleft";
  std::string dir = st.root.path("home/talvend/offline/7J2001000001/logs");
  std::filesystem::create_directories(dir);
  // Written without a limit, as a process with a larger one left it.
  ASSERT_EQ(queue_init(dir, 0), 0);
  for (int k = 0; k < kSessions; ++k) {
    const uint64_t t = 1700000000u + static_cast<uint64_t>(k) * 3600;
    ASSERT_EQ(_queue_add_start_transaction(dir, {lc, 1, "S" + std::to_string(k), t, 1000 * k, {}}), 0);
    status_notification_msg charging;
    charging.logicalconnector = lc;
    charging.connectorId = 1;
    charging.status = 2;
    charging.errorCode = 6;
    charging.timestamp = t + 1;
    charging.vendorId = "KORVANTA";
    ASSERT_EQ(_queue_add_status_notification(dir, charging), 0);
    for (int m = 0; m < kMeters; ++m) {
      metervalues_msg mv{lc, 1, 0, {}};
      for (int i = 0; i < 50; ++i) {
        metervalue_sample x;
        x.timestamp = static_cast<int32_t>(t + 60 + static_cast<uint64_t>(m) * 60 + static_cast<uint64_t>(i));
        x.energy = 1000 * k + m;
        x.power = 7400;
        mv.samples.push_back(x);
      }
      ASSERT_EQ(_queue_add_metervalues(dir, mv), 0);
    }
    ASSERT_EQ(_queue_add_stop_transaction(dir, {lc, 0, "S" + std::to_string(k), t + 3000, 1000 * k + 900, {}, {}}), 0);
  }
  uint64_t bytes = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".sp") bytes += e.file_size();
  ASSERT_GT(bytes, static_cast<uint64_t>(kOfflineQueueKib) * 1024) << "the outage must outgrow the spool";
  st.root.write("etc/config/7J2001000001o", "config common 'common'\n\toption already_registered 'on'\n");
  ASSERT_TRUE(cs.start());
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(st.wait_log("unsent records dropped")) << st.log();
  // Some fifty records to replay on a loaded machine: a generous bound.
  ASSERT_TRUE(until_calls("StopTransaction", kSessions, 3 * testkit::kWaitMs)) << cs.log();
  std::string line = st.log().substr(st.log().find("over its limit"));
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(line.find("/MeterValues"), std::string::npos) << line;
  EXPECT_EQ(line.find("Transaction"), std::string::npos) << line;
  EXPECT_EQ(testkit::count(st.log(), "unsent records dropped"), 1) << st.log();
  std::vector<std::string> starts, stops;
  int meters = 0;
  for (const auto &c : cs.calls()) {
    size_t p = c.second.find(R"("idTag":")");
    std::string tag = p == std::string::npos ? "" : c.second.substr(p + 9, c.second.find('"', p + 9) - p - 9);
    if (c.first == "StartTransaction") starts.push_back(tag);
    if (c.first == "StopTransaction") {
      size_t m = c.second.find(R"("meterStop":)");
      stops.push_back(tag + "@" + (m == std::string::npos ? "" : std::to_string(std::atoi(c.second.c_str() + m + 12))));
    }
    meters += c.first == "MeterValues";
  }
  std::vector<std::string> want_starts, want_stops;
  for (int k = 0; k < kSessions; ++k) {
    want_starts.push_back("S" + std::to_string(k));
    want_stops.push_back("S" + std::to_string(k) + "@" + std::to_string(1000 * k + 900));
  }
  EXPECT_EQ(starts, want_starts);
  EXPECT_EQ(stops, want_stops);
  EXPECT_LT(meters, kSessions * kMeters);
  EXPECT_TRUE(cs.clean());
}

// Every record an outage drops from the offline spool is told, also those
// of the last minute before the daemon stops: the counts held back for the
// once-a-minute line are written at the end. The spool the daemon finds
// over its limit is trimmed at the start (the first line, at once); the
// statuses it queues offline afterwards trim it again within the minute,
// and only the stop tells those.
TEST_F(LinkDaemon, EveryDroppedRecordIsToldByTheStop) {
  const std::string lc = "7J2001000001.mennekesleft";
  const std::string dir = st.root.path("home/talvend/offline/7J2001000001/logs");
  std::filesystem::create_directories(dir);
  // Written without a limit, as a process with a larger one left it:
  // small records, so that the statuses queued later overflow it again.
  ASSERT_EQ(queue_init(dir, 0), 0);
  int written = 0;
  auto bytes = [&] {
    uint64_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".sp") n += e.file_size();
    return n;
  };
  while (bytes() < static_cast<uint64_t>(kOfflineQueueKib) * 1024 + 16 * 1024)
    for (int k = 0; k < 50; ++k, ++written) {
      metervalue_sample x;
      x.timestamp = 1700000000 + written;
      x.energy = written;
      ASSERT_EQ(_queue_add_metervalues(dir, {lc, 1, 0, {x}}), 0);
    }
  auto meter_values_left = [&] {
    int n = 0;
    for (const std::string &r : spool_dump(st.root, dir)) n += r.find("\"/MeterValues\"") != std::string::npos;
    return n;
  };
  // Told so far: the MeterValues counts of the drop lines.
  auto told = [&] {
    static const std::regex count(R"((\d+) /MeterValues)");
    int n = 0;
    std::istringstream in(st.log());
    for (std::string line; std::getline(in, line);) {
      if (line.find("unsent records dropped") == std::string::npos) continue;
      for (std::sregex_iterator it(line.begin(), line.end(), count), end; it != end; ++it) n += std::stoi((*it)[1]);
    }
    return n;
  };
  st.root.write("etc/config/7J2001000001o", "config common 'common'\n\toption already_registered 'on'\n");
  // The outage: nobody listens.
  ASSERT_TRUE(cs.start());
  ASSERT_TRUE(cs.command(R"({"close":true})"));
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(st.wait_log("unsent records dropped")) << st.log();
  // The outlet restored (Available queued offline): its events are heard.
  ASSERT_TRUE(st.wait_log("add ready status notifications")) << st.log();
  // The controller's outlet goes out of service and back, again and again:
  // each status is queued offline.
  for (int k = 0; k < 20; ++k)
    ASSERT_TRUE(peer.command(std::string(R"({"cmd":"send","event":")") + lc + R"(.fsm","data":{"fsm":")" +
                             (k % 2 ? "available" : "standby") + R"("}})"));
  // Every status written (the spool is read once the daemon is gone).
  ASSERT_TRUE(st.wait_log("several_queue_add_status_notification offline", 21)) << st.log();
  EXPECT_EQ(testkit::count(st.log(), "unsent records dropped"), 1) << "within the minute: held\n" << st.log();
  const int told_at_start = told();
  EXPECT_EQ(st.stop(), 0) << st.log();
  const int dropped = written - meter_values_left();
  EXPECT_GT(dropped, told_at_start) << "the statuses made room again";
  EXPECT_EQ(told(), dropped) << st.log();
  EXPECT_EQ(testkit::count(st.log(), "unsent records dropped"), 2) << st.log();
}

// Settings that take effect in a new process: the answer goes out, then the
// daemon ends with status 0 (2000 ms later, or when the card-reader script
// is done) and starts again with them.
TEST_F(LinkDaemon, RestartKeysEndTheDaemonAfterTheAnswer) {
  st.root.write("usr/bin/enable_rfid.sh", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/../../rfid.calls\"\n");
  std::filesystem::permissions(st.root.path("usr/bin/enable_rfid.sh"), std::filesystem::perms::owner_all);
  struct Case {
    const char *key, *value, *config;
  } cases[] = {
      {"WebSocketPingInterval", "120", "option ping_pong_interval '120'"},
      {"RfidAccess", "5", nullptr},
      {"SecurityProfile", "1", "option security_profile '1'"},
  };
  ASSERT_TRUE(cs.start());
  ASSERT_TRUE(cs.command(R"({"reply":{"BootNotification":{"status":"Accepted","currentTime":"now","interval":60}}})"));
  ASSERT_TRUE(start_daemon());
  int answers = 0;
  for (const auto &c : cases) {
    // This run's statuses went out: it is connected.
    ASSERT_TRUE(until_calls("StatusNotification", answers + 1)) << st.log();
    ASSERT_TRUE(cs.command(std::string(R"({"call":"ChangeConfiguration","params":{"key":")") + c.key +
                           R"(","value":")" + c.value + R"("}})"));
    ASSERT_TRUE(testkit::wait_until(
        [&] { return testkit::count(cs.log(), R"("method":"ChangeConfiguration","result":{"status":"Accepted"})") > answers; }))
        << cs.log();
    ++answers;
    EXPECT_EQ(st.wait_exit(testkit::kWaitMs), 0) << c.key << st.log();
    if (c.config) {
      EXPECT_NE(st.file("etc/config/talvend").find(c.config), std::string::npos) << c.key;
    }
    ASSERT_TRUE(st.start(false, true));
  }
  EXPECT_EQ(st.file("rfid.calls"), "5\n");
  EXPECT_TRUE(cs.clean());
}

// factory_reset: the unit's spools and lists go, another unit's stay; the
// answer goes out, then the daemon ends.
TEST_F(LinkDaemon, FactoryResetEndsTheDaemon) {
  ASSERT_TRUE(cs.start());
  ASSERT_TRUE(cs.command(R"({"reply":{"BootNotification":{"status":"Accepted","currentTime":"now","interval":60}}})"));
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(until_calls("StatusNotification", 1)) << st.log();
  st.root.write("home/talvend/offline/7J2001000001/remote.dot", "digraph {}\n");
  st.root.write("home/talvend/offline/7J2009000009/remote.dot", "digraph {}\n");
  st.root.write("tmp/7J2001000001/kv_left", "x");
  ASSERT_TRUE(cs.command(R"({"call":"DataTransfer","params":{"vendorId":"KORVANTA","messageId":"factory_reset"}})"));
  ASSERT_TRUE(testkit::wait_until(
      [&] { return cs.log().find(R"("method":"DataTransfer","result":{"status":"Accepted"})") != std::string::npos; }))
      << cs.log() << st.log();
  EXPECT_EQ(st.wait_exit(testkit::kWaitMs), 0) << st.log();
  EXPECT_FALSE(std::filesystem::exists(st.root.path("home/talvend/offline/7J2001000001/remote.dot")));
  EXPECT_FALSE(std::filesystem::exists(st.root.path("tmp/7J2001000001/kv_left")));
  EXPECT_TRUE(std::filesystem::exists(st.root.path("home/talvend/offline/7J2009000009/remote.dot")));
  EXPECT_TRUE(cs.clean());
}

}  // namespace

// The link's loss is said once at WARN, naming what happened, and its
// return once; the attempts in between are not warned of again.
TEST_F(LinkDaemon, LossOfTheLinkIsNamedAndItsReturnSaidOnce) {
  const char *kDropped = "the established link to the central system was dropped";
  const char *kUnreachable = "the central system cannot be reached";
  const char *kBack = "the link to the central system is back";
  ASSERT_TRUE(cs.start());
  ASSERT_TRUE(cs.command(R"({"reply":{"BootNotification":{"status":"Accepted","currentTime":"now","interval":2}}})"));
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(st.wait_log("connection established")) << st.log();
  // Registered first: a point still waiting for its BootNotification's
  // answer reconnects on the slower retry of its registration.
  ASSERT_TRUE(st.wait_log("cp index 0: BootNotification accepted")) << st.log();
  EXPECT_EQ(st.log().find(kBack), std::string::npos) << "nothing was lost yet";
  struct Round {
    const char *loss;  // said at WARN
    int connections;   // of the station, at its return
  };
  const Round rounds[] = {{kDropped, 2}, {kDropped, 3}};
  for (const Round &r : rounds) {
    const int warns = testkit::count(st.log(), "[   WARN]"), backs = testkit::count(st.log(), kBack);
    const int losses = testkit::count(st.log(), r.loss);
    const int attempts = testkit::count(st.log(), "client connection error cp index 0");
    // Dropped while established, then refused while the server is closed.
    ASSERT_TRUE(cs.command(R"({"close":true})"));
    ASSERT_TRUE(st.wait_log(r.loss, losses + 1)) << st.log();
    ASSERT_TRUE(st.wait_log("client connection error cp index 0", attempts + 1)) << st.log();
    ASSERT_TRUE(cs.command(R"({"reopen":true})"));
    ASSERT_TRUE(st.wait_log(kBack, backs + 1)) << st.log();
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(cs.log(), R"("ev":"connected")") >= r.connections; }))
        << cs.log();
    const std::string l = st.log();
    EXPECT_EQ(testkit::count(l, "[   WARN]"), warns + 1) << l;
    EXPECT_EQ(testkit::count(l, kUnreachable), 0) << "a refused attempt after the drop is not a new loss\n" << l;
    EXPECT_EQ(testkit::count(l, kBack), backs + 1) << l;
  }
}

// A central system that never answered: refused is said once, at WARN; the
// attempts after it are not warned of again.
TEST_F(LinkDaemon, RefusedLinkIsSaidOnce) {
  const char *kRefused = "cp index 0: the central system cannot be reached: the connection was refused";
  ASSERT_TRUE(cs.start());
  ASSERT_TRUE(cs.command(R"({"close":true})"));
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(st.wait_log(kRefused)) << st.log();
  ASSERT_TRUE(st.wait_log("client connection error cp index 0")) << st.log();
  const std::string l = st.log();
  EXPECT_EQ(testkit::count(l, kRefused), 1) << l;
  EXPECT_EQ(testkit::count(l, "cp index 0: the"), 1) << "its loss, nothing else\n" << l;
}
