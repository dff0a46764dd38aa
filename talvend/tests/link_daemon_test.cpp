// The running talvendv16 on its OCPP-J link: discovery finds the unit's
// charging point (ubus-peer), the daemon connects to the central system
// (tests/ocpp/cs.js, ocpp-rpc strict) and registers; a spool replay
// survives kill -9.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

namespace {

// A test CA with a server certificate for 127.0.0.1, and a self-signed
// server certificate for the same address.
bool make_server_certificates(const std::string &dir) {
  std::filesystem::create_directories(dir);
  const std::string d = dir + "/";
  std::ofstream(d + "san.cnf") << "subjectAltName=IP:127.0.0.1\n";
  const std::vector<std::string> cmds = {
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "ca.key -out " + d + "ca.pem -days 2 -subj /CN=TestCA",
      "openssl req -newkey rsa:2048 -nodes -keyout " + d + "server.key -out " + d + "server.csr -subj /CN=localhost",
      "openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " + d +
          "server.pem -days 2 -extfile " + d + "san.cnf",
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "self.key -out " + d +
          "self.pem -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1",
  };
  for (const auto &c : cmds)
    if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) return false;
  return true;
}

// The link's own lines at WARN or ERR (the library's included).
std::vector<std::string> link_warnings(const std::string &log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);)
    if ((l.find("[   WARN]") != std::string::npos || l.find("[    ERR]") != std::string::npos) &&
        l.find("talvend/wsjson/transport.cpp") != std::string::npos)
      out.push_back(l);
  return out;
}

}  // namespace

// Every attempt that does not end in a link is followed by the next one on
// the reconnection schedule, however it ended: a table of central systems
// (or proxies in front of one) that never let the link come up, each
// followed by a real central system on the same port, which the station
// reaches. The heartbeat is an hour: only the schedule (waits of 1, 2, 4,
// 4, ... s) brings the next attempt. Each kind of failure is said once, at
// WARN or ERR, with its cause, the attempts after it are counted, and the
// return is said once; while it is down the link says it is trying.
TEST_F(LinkDaemon, EveryFailedAttemptIsFollowedByTheNextOnTheSchedule) {
  const std::string certs = st.root.path("etc/ecryptfs/ssl/ocpp");
  ASSERT_TRUE(make_server_certificates(certs));
  const std::string broken = std::string(STATION_SOURCE_DIR) + "/tests/ocpp/broken_cs.py";
  struct Case {
    const char *what;
    std::vector<std::string> fake;  // broken_cs.py's mode ({}: nothing listens)
    bool tls;                       // the URL is wss: and the real one answers with the CA's certificate
    bool drop;                      // a real central system first, stopped once the station is accepted
    const char *said;               // the one line of the link at WARN or ERR
    const char *level;
    bool counted;                   // a second attempt's failure is waited for (else its connection)
    bool refusal;                   // a kind of its own: the refused connections after it are said once too
  };
  const Case cases[] = {
      {"refusing", {}, false, false,
       "the central system cannot be reached: the connection was refused or could not be made", "[   WARN]", true,
       false},
      {"closing on accept", {"--mode", "accept-close"}, false, false,
       "the central system cannot be reached: it closed the connection before answering the handshake", "[   WARN]",
       true, false},
      {"closing after the request line", {"--mode", "request-close"}, false, false,
       "the central system cannot be reached: it closed the connection before answering the handshake", "[   WARN]",
       true, false},
      {"silent until the station's time-out", {"--mode", "silent"}, false, false,
       "the central system cannot be reached: no answer to the handshake within 20 s", "[   WARN]", false, false},
      {"answering the handshake with an error", {"--mode", "http-error"}, false, false,
       "the central system refused the link in its handshake (HTTP 503)", "[   WARN]", true, true},
      {"a self-signed TLS server", {}, true, false,
       "TLS failure with the central system: its certificate was refused (self-signed certificate)", "[    ERR]",
       true, true},
      {"dropping after the link", {}, false, true,
       "the established link to the central system was dropped (the connection ended without a close frame)",
       "[   WARN]", true, false},
  };
  const int port = testkit::free_port();
  copy_ocpp16_schemas(st.root);
  ASSERT_TRUE(st.broker.start());
  ASSERT_TRUE(peer.start(peers::description({peers::services(), peers::point(kSerial, {{"left", "mennekesleft"}})})))
      << peer.errors();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = std::string(c.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + "/ocpp/";
    std::string config = "\toption backend_url '" + url +
                         "'\n\toption heartbeat_interval '3600'\n\toption transaction_message_retry_interval '2'\n"
                         "\toption transaction_message_attemps '2'\n";
    if (c.tls) config += "\toption ssl_ca_filepath '/etc/ecryptfs/ssl/ocpp/ca.pem'\n";
    st.write_config(config);
    const std::vector<std::string> at_port = {"--port", std::to_string(port)};
    auto real_args = [&](const char *cert, const char *key) {
      std::vector<std::string> a = at_port;
      if (c.tls) a.insert(a.end(), {"--tls", certs + "/" + cert + "," + certs + "/" + key});
      return a;
    };
    // What never lets the link come up.
    testkit::Process fake;
    CentralSystem first{st.root};
    const std::string fake_out = st.root.path("fake.out");
    if (!c.fake.empty()) {
      std::vector<std::string> argv = {"/usr/bin/python3", broken};
      argv.insert(argv.end(), at_port.begin(), at_port.end());
      argv.insert(argv.end(), c.fake.begin(), c.fake.end());
      testkit::Process::Options o;
      o.out = fake_out;
      ASSERT_TRUE(fake.start(argv, o));
      ASSERT_TRUE(testkit::wait_until([&] { return testkit::slurp(fake_out).find("listening") != std::string::npos; }));
    } else if (c.tls) {
      ASSERT_TRUE(first.start(real_args("self.pem", "self.key")));
    } else if (c.drop) {
      ASSERT_TRUE(first.start(at_port));
    }
    ASSERT_TRUE(st.start(false, true));
    if (c.drop) {
      ASSERT_TRUE(st.wait_log("cp index 0: BootNotification accepted")) << st.log();
      first.stop();
    }
    if (c.counted) {
      ASSERT_TRUE(st.wait_log(std::string("client connection error cp index 0: attempt ") + (c.drop ? "1" : "2") +
                              " failed"))
          << st.log();
    } else {
      ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(testkit::slurp(fake_out), "\"accepted\"") >= 2; },
                                      3 * testkit::kWaitMs))
          << st.log();
    }
    // Nothing listens now: the next attempt is refused. It is waited for,
    // so that no attempt falls between here and the real central system
    // unseen.
    const std::string not_made = "the connection was refused or could not be made";
    const int refused_before = testkit::count(st.log(), not_made);
    first.stop();
    fake.stop();
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(st.log(), not_made) > refused_before; })) << st.log();
    // Down, and trying: an attempt under way or the next one armed.
    const testkit::Run status = st.call("get_status");
    EXPECT_TRUE(status.out.find(R"("link": "waiting")") != std::string::npos ||
                status.out.find(R"("link": "connecting")") != std::string::npos)
        << status.out;
    // The row's own line; after a refusal of the handshake or of TLS the
    // central system going away is another kind, said once as well (an
    // attempt under way as it stopped may find it closed rather than
    // refused).
    const std::vector<std::string> said = link_warnings(st.log());
    ASSERT_EQ(said.size(), c.refusal ? 2u : 1u) << testing::PrintToString(said);
    EXPECT_NE(said[0].find(c.level), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(std::string("cp index 0: ") + c.said + "; trying again until it answers"), std::string::npos)
        << said[0];
    if (c.refusal) {
      EXPECT_NE(said[1].find("[   WARN]"), std::string::npos) << said[1];
      EXPECT_NE(said[1].find("cp index 0: the central system cannot be reached: "), std::string::npos) << said[1];
    }
    // A real central system on the same port.
    CentralSystem cs2{st.root};
    ASSERT_TRUE(cs2.start(real_args("server.pem", "server.key")));
    // The run's BootNotification (after a drop in a run accepted already,
    // what was kept meanwhile).
    ASSERT_TRUE(testkit::wait_until([&] { return !cs2.calls().empty(); })) << st.log();
    if (!c.drop) EXPECT_TRUE(testkit::wait_until([&] { return cs2.count_calls("BootNotification") >= 1; }));
    ASSERT_TRUE(st.wait_log("the link to the central system is back, after ")) << st.log();
    const std::string l = st.log();
    EXPECT_EQ(testkit::count(l, "the link to the central system is back"), 1) << l;
    EXPECT_EQ(link_warnings(l), said) << testing::PrintToString(link_warnings(l));
    EXPECT_NE(st.call("get_status").out.find(R"("link": "established")"), std::string::npos);
    EXPECT_TRUE(cs2.clean());
    EXPECT_EQ(st.stop(), 0);
    cs2.stop();
  }
}

// What the link does now, as get_status gives it: established while its
// BootNotification is Pending; neither trying nor waiting with a URL it
// cannot read (after a run that was online).
TEST_F(LinkDaemon, StatusSaysWhatTheLinkDoesNow) {
  struct Case {
    const char *what;
    bool cs;           // a central system answering the BootNotification Pending
    const char *link;  // get_status's link of the point
  };
  const Case cases[] = {
      {"BootNotification Pending", true, R"("link": "established")"},
      {"a URL it cannot read", false, R"("link": "stopped")"},
  };
  copy_ocpp16_schemas(st.root);
  ASSERT_TRUE(st.broker.start());
  ASSERT_TRUE(peer.start(peers::description({peers::services(), peers::point(kSerial, {{"left", "mennekesleft"}})})))
      << peer.errors();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.cs) {
      ASSERT_TRUE(cs.start());
      ASSERT_TRUE(cs.command(R"({"reply":{"BootNotification":{"status":"Pending","currentTime":"now","interval":60}}})"));
    }
    st.write_config("\toption backend_url '" +
                    (c.cs ? "ws://127.0.0.1:" + std::to_string(cs.port) + "/ocpp/" : std::string("ws://")) + "'\n");
    ASSERT_TRUE(st.start(false, true));
    ASSERT_TRUE(st.wait_log(c.cs ? "BootNotification Pending" : "lws couldn't parse url")) << st.log();
    testkit::Run status;
    EXPECT_TRUE(testkit::wait_until([&] { return (status = st.call("get_status")).out.find(c.link) != std::string::npos; }))
        << status.out;
    EXPECT_EQ(status.out.find("next_attempt_in"), std::string::npos) << status.out;
    EXPECT_EQ(st.stop(), 0);
    cs.stop();
  }
}
