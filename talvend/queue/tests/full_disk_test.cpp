// A full file system under the offline spool: a transaction's records are
// never lost. Room is made by dropping the oldest records that are not a
// transaction's; without any, they are kept in memory and written, in
// order, once there is room, and the replay sends them. The same through
// the running talvendv16 during a session, against the central system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "central_system.h"
#include "chargingpoint.h"
#include "kvspool.h"
#include "../../../runtime/util/tests/log_record.h"
#include "one_point.h"
#include "onliner.h"
#include "peers.h"
#include "queue.h"
#include "small_fs.h"
#include "spool_dump.h"
#include "talvend_fixture.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"

namespace {

std::vector<std::string> sent;

int stand_in_sender(int, const talvend::kv_set &set, const std::string &action) {
  const talvend::kv_pair *n = talvend::kv_set_find(set, "meterStop");
  sent.push_back(action + (n ? " " + n->value : ""));
  return 0;
}

bool contains(const std::vector<std::string> &lines, const std::string &text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

class FullDisk : public OnePoint {
 protected:
  void SetUp() override {
    OnePoint::SetUp();
    std::string why = smallfs::mount_tmpfs(offline, 64 * 1024);
    if (!why.empty()) GTEST_SKIP() << "no small file system to fill: " << why;
    mounted = true;
    // What the process knew of the directory it covers is forgotten.
    queue_remove_kv_files(offline);
    ASSERT_EQ(queue_init(offline, kOfflineQueueKib), 0);
    uci_talvend_internal_backend_url_set("ws://cs.example/ocpp");
    uci_chargingpoint_add_connector(uci, "mennekes");
    cp_set_logical_connector_count(0, 1);
    cp_lc_set_name(0, 0, "7K0000000001.mennekes");
    // The central system is away: records go to the offline spool.
    uci_chargingpoint_rt_common_backend_online_set(rt, false);
    sent.clear();
    queue_register_ws_sender(stand_in_sender);
  }
  void TearDown() override {
    queue_in_flight_clear();
    if (mounted) {
      queue_remove_kv_files(offline);
      smallfs::unmount(offline);
    }
    OnePoint::TearDown();
  }
  std::vector<std::string> actions() {
    std::vector<std::string> a;
    for (const auto &l : spool_dump(root, offline)) {
      size_t p = l.find("\"action\": \"");
      a.push_back(p == std::string::npos ? "?" : l.substr(p + 11, l.find('"', p + 11) - p - 11));
    }
    return a;
  }
  void fill() { ASSERT_GT(smallfs::fill(offline + "/filler"), 0u); }
  void unfill() { ASSERT_EQ(unlink((offline + "/filler").c_str()), 0); }
  status_notification_msg status(int st) {
    return status_notification_msg{"7K0000000001.mennekes", 1, st, 6, "", 1700000000, "KORVANTA", std::nullopt};
  }
  start_transaction_msg start() { return {"7K0000000001.mennekes", 1, "04A1", 1700000000, 1000, std::nullopt}; }
  stop_transaction_msg stop() { return {"7K0000000001.mennekes", 42, "04A1", 1700003600, 2500, 1, {}}; }
  // Replays the offline spool as the link does, one record per accepted reply.
  void replay() {
    uci_chargingpoint_rt_common_backend_online_set(rt, true);
    for (int i = 0; i < 50 && talvend::kv_spool_is_empty(offline) != 1; ++i) {
      onliner_check_new_offline_messages(kSerial);
      queue_reply_accepted(0);
    }
  }
  bool mounted = false;
};

TEST_F(FullDisk, StopMakesRoomByDroppingTheOldestOtherRecords) {
  ASSERT_EQ(offline_queue_add_status_notification(kSerial, status(0)), 0);
  ASSERT_EQ(offline_queue_add_status_notification(kSerial, status(1)), 0);
  ASSERT_EQ(queue_add_start_transaction(kSerial, 0, 0, start()), 0);
  fill();
  LogRecord rec;
  // Not a transaction's record: lost as before, and said so.
  EXPECT_EQ(offline_queue_add_status_notification(kSerial, status(2)), -1);
  EXPECT_TRUE(contains(rec.at(LOG_ERR), "kv_spoolwriter_new error"));
  EXPECT_EQ(queue_add_stop_transaction(kSerial, stop()), 0);
  EXPECT_TRUE(contains(rec.at(LOG_WARNING), "1 records dropped to make room for /StopTransaction (1 writes): 1 /StatusNotification"))
      << testing::PrintToString(rec.all());
  // The oldest status went; the transaction's records stay, in order.
  EXPECT_EQ(actions(), (std::vector<std::string>{"/StatusNotification", "/StartTransaction", "/StopTransaction"}));
  unfill();
  replay();
  EXPECT_EQ(sent, (std::vector<std::string>{"/StatusNotification", "/StartTransaction", "/StopTransaction 2500"}));
}

TEST_F(FullDisk, WithoutRoomTheRecordsWaitInMemoryInOrder) {
  fill();
  LogRecord rec;
  EXPECT_EQ(queue_add_stop_transaction(kSerial, stop()), 0);
  EXPECT_TRUE(contains(rec.at(LOG_WARNING), "/StopTransaction kept in memory until it can be written"))
      << testing::PrintToString(rec.all());
  // Whatever follows waits behind it, so the order holds.
  EXPECT_EQ(offline_queue_add_status_notification(kSerial, status(5)), 0);
  EXPECT_TRUE(contains(rec.at(LOG_WARNING), "/StatusNotification kept in memory behind 1 held records"));
  EXPECT_TRUE(actions().empty());
  // Held records count: the spool is not empty, the point not online.
  EXPECT_EQ(talvend::kv_spool_is_empty(offline), 0);
  uci_chargingpoint_rt_common_backend_online_set(rt, true);
  EXPECT_EQ(cp_online(kSerial), 0);
  // Still no room: nothing can be sent.
  replay();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(talvend::kv_spool_held(offline), 2u);
  // Room again: the held records are written and sent, in order.
  unfill();
  replay();
  EXPECT_EQ(sent, (std::vector<std::string>{"/StopTransaction 2500", "/StatusNotification"}));
  EXPECT_TRUE(contains(rec.at(LOG_INFO), "2 held records written"));
  EXPECT_EQ(talvend::kv_spool_is_empty(offline), 1);
  EXPECT_EQ(cp_online(kSerial), 1);
}

// ---- the running daemon ----

constexpr const char *kUnit = "7J2001000001";

// A session whose stop comes while the central system is away and the
// offline spool's file system is full: once there is room and the central
// system is back, it has the StopTransaction.
TEST(FullDiskDaemon, StopOfASessionReachesTheCentralSystemAfterwards) {
  TalvendStation st{kUnit};
  const std::string logs = st.root.path(std::string("home/talvend/offline/") + kUnit + "/logs");
  std::filesystem::create_directories(logs);
  std::string why = smallfs::mount_tmpfs(logs, 128 * 1024);
  if (!why.empty()) GTEST_SKIP() << "no small file system to fill: " << why;
  testkit::BusPeer peer{st.root, st.broker};
  CentralSystem cs{st.root};
  copy_ocpp16_schemas(st.root);
  ASSERT_TRUE(cs.start());
  ASSERT_TRUE(cs.command(R"({"reply":{"BootNotification":{"status":"Accepted","currentTime":"now","interval":60}}})"));
  st.root.write(std::string("etc/config/") + kUnit + "o", "config common 'common'\n\toption already_registered 'on'\n");
  st.write_config("\toption backend_url 'ws://127.0.0.1:" + std::to_string(cs.port) +
                  "/ocpp/'\n\toption heartbeat_interval '2'\n\toption transaction_message_retry_interval '1'\n"
                  "\toption AllowOfflineTxForUnknownId 'on'\n");
  ASSERT_TRUE(st.broker.start());
  ASSERT_TRUE(peer.start(
      peers::description({peers::services(), peers::point(kUnit, {{"mennekesleft", "mennekesleft"}})})))
      << peer.errors();
  ASSERT_TRUE(st.start(false, true));
  auto send = [&](const std::string &word, const std::string &data) {
    ASSERT_TRUE(peer.command(std::string(R"({"cmd":"send","event":")") + kUnit + ".mennekesleft." + word +
                             R"(","data":)" + data + "}"));
  };
  ASSERT_TRUE(testkit::wait_until([&] { return cs.count_calls("StatusNotification") >= 1; })) << st.log();
  // A session the central system hears the start of.
  send("plugged", R"({"connector":true})");
  ASSERT_TRUE(st.wait_log("start session pcid 0", 1)) << st.log();
  send("fsm", R"({"fsm":"charging"})");
  ASSERT_TRUE(testkit::wait_until([&] { return cs.count_calls("StartTransaction") == 1; })) << st.log();
  // The central system goes; the link notices and is offline.
  ASSERT_TRUE(cs.command(R"({"close":true})"));
  ASSERT_TRUE(st.wait_log("a offline!!", 1)) << st.log();
  // The spool's file system fills up; then the session ends.
  ASSERT_GT(smallfs::fill(logs + "/filler"), 0u);
  send("energy", R"({"energy":1500,"computed_energy":0})");
  send("fsm", R"({"fsm":"waiting unplug"})");
  ASSERT_TRUE(testkit::wait_until([&] {
    std::string l = st.log();
    return l.find("full: ") != std::string::npos && l.find("/StopTransaction") != std::string::npos &&
           (l.find("kept in memory") != std::string::npos || l.find("dropped to make room") != std::string::npos);
  })) << st.log();
  // Room again, and the central system back.
  ASSERT_EQ(unlink((logs + "/filler").c_str()), 0);
  ASSERT_TRUE(cs.command(R"({"reopen":true})"));
  ASSERT_TRUE(testkit::wait_until([&] { return cs.count_calls("StopTransaction") == 1; }, 60000)) << st.log();
  const auto calls = cs.calls();
  auto stop = std::find_if(calls.begin(), calls.end(), [](const auto &c) { return c.first == "StopTransaction"; });
  ASSERT_NE(stop, calls.end());
  EXPECT_NE(stop->second.find("\"meterStop\":1500"), std::string::npos) << stop->second;
  EXPECT_EQ(cs.count_calls("StartTransaction"), 1);
  EXPECT_TRUE(cs.clean());
  st.stop();
  cs.stop();
  smallfs::unmount(logs);
}

// Only the backend link uses /home/talvend/offline (its spools, lists and
// schedule): the directory is made private to it, whatever the umask.
TEST(OfflineDirectory, IsCreatedPrivate) {
  TalvendStation st{kUnit};
  std::filesystem::remove_all(st.root.path("home/talvend/offline"));
  testkit::BusPeer peer{st.root, st.broker};
  st.write_config("\toption backend_url 'ws://127.0.0.1:1/ocpp/'\n");
  ASSERT_TRUE(st.broker.start());
  ASSERT_TRUE(peer.start(peers::description({peers::services(), peers::point(kUnit, {{"left", "mennekesleft"}})})))
      << peer.errors();
  mode_t old = umask(0);
  auto started = st.start(false, true);
  umask(old);
  ASSERT_TRUE(started);
  const std::string dir = st.root.path("home/talvend/offline");
  ASSERT_TRUE(testkit::wait_until(
      [&] { return std::filesystem::exists(dir + "/" + kUnit + "/logs/limits"); }))
      << st.log();
  struct stat s {};
  ASSERT_EQ(stat(dir.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0700u);
  st.stop();
}

}  // namespace
