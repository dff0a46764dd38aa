// The outgoing message queue: records written by the adders as the
// independent dump tool reads them, read back by the getters; the online
// and offline switching driven by a stand-in sender; a kill between read
// and accept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../../runtime/util/tests/log_record.h"
#include "chargingpoint.h"
#include "kvspool.h"
#include "log.h"
#include "one_point.h"
#include "onliner.h"
#include "queue.h"
#include "spool_dump.h"
#include "testing.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

namespace {

// A 7K unit (OnePoint): connector type 2, whose logical connector 0 maps to
// the OCPP ids 2 and 1 in status notifications (kind 1).

struct Sent {
  std::string action, key;
};
std::vector<Sent> sent;

int stand_in_sender(int, const talvend::kv_set &set, const std::string &action) {
  const talvend::kv_pair *n = talvend::kv_set_find(set, "idTag");
  if (!n) n = talvend::kv_set_find(set, "status");
  sent.push_back({action, n ? n->value : ""});
  return 0;
}

const char *state_of_lc(int, int lc) { return lc == 0 ? "ready" : "meter"; }

class Outgoing : public OnePoint {
 protected:
  void SetUp() override {
    OnePoint::SetUp();
    uci_talvend_internal_backend_url_set("ws://cs.example/ocpp");
    uci_chargingpoint_add_connector(uci, "mennekes");
    uci_chargingpoint_add_connector(uci, "schuko");
    cp_set_logical_connector_count(0, 2);
    cp_lc_set_name(0, 0, "7K0000000001.mennekes");
    cp_lc_set_name(0, 1, "7K0000000001.schuko");
    uci_chargingpoint_rt_common_backend_online_set(rt, true);
    sent.clear();
    queue_register_ws_sender(stand_in_sender);
    onliner_set_lc_state_source(state_of_lc);
  }
  void TearDown() override {
    queue_in_flight_clear();
    OnePoint::TearDown();
  }
  std::vector<std::string> dump(const std::string &dir) { return spool_dump(root, dir); }
  std::vector<std::string> actions(const std::string &dir) {
    std::vector<std::string> a;
    for (const auto &l : dump(dir)) {
      size_t p = l.find("\"action\": \"");
      a.push_back(p == std::string::npos ? "?" : l.substr(p + 11, l.find('"', p + 11) - p - 11));
    }
    return a;
  }
  std::string kv_files(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::string s;
    for (const auto &n : names) s += n + " ";
    return s;
  }
  status_notification_msg status(int st, const char *info = "") {
    status_notification_msg m;
    m.logicalconnector = "7K0000000001.mennekes";
    m.status = st;
    m.errorCode = 6;
    m.info = info;
    m.timestamp = 1700000000;
    m.vendorId = "KORVANTA";
    return m;
  }
};

// ---- records ----

TEST_F(Outgoing, EveryActionRoundTrips) {
  std::string dir = root.path("records");
  std::filesystem::create_directories(dir);
  boot_notification_msg boot{"KORVANTA", "M1M32A", "7K0000000001", "7K0000000001", "1.0", std::nullopt,
                             std::nullopt, "meter", "123"};
  start_transaction_msg start{"7K0000000001.mennekes", 1, "04A1", 1700000000, 1234, 7};
  metervalues_msg mv{"7K0000000001.mennekes", 1, 42, {}};
  metervalue_sample s;
  s.timestamp = 1700000060;
  s.energy = 1500;
  s.power = 7200;
  s.soc = -1;
  s.c_r = 16.5f;
  s.v_r = 230;
  s.power_factor = 0.98f;
  mv.samples = {s};
  stop_transaction_msg stop{"7K0000000001.mennekes", 42, "04A1", 1700003600, 9000, std::nullopt, {}};
  metervalue_sample ss;
  ss.timestamp = 1700003600;
  ss.energy = 9000;
  ss.power = 0;
  ss.soc = 80;
  ss.signed_meter_data = "OCMF|{}";
  stop.samples = {ss};
  struct Case {
    std::function<int()> add;
    std::string line;
  } cases[] = {
      {[&] { return _queue_add_boot_notification(dir, boot); },
       R"({"action": "/BootNotification", "chargePointVendor": "KORVANTA", "chargePointModel": "M1M32A", "chargePointSerialNumber": "7K0000000001", "chargeBoxSerialNumber": "7K0000000001", "firmwareVersion": "1.0", "meterType": "meter", "meterSerialNumber": "123"})"},
      {[&] { return _queue_add_status_notification(dir, status(0)); },
       R"({"action": "/StatusNotification", "logicalconnector": "7K0000000001.mennekes", "connectorId": "0", "status": "0", "errorCode": "6", "info": "", "timestamp": "1700000000", "vendorId": "KORVANTA"})"},
      {[&] { return _queue_add_firmware_status_notification(dir, {2}); },
       R"({"action": "/FirmwareStatusNotification", "status": "2"})"},
      {[&] { return _queue_add_authorize_plugin(dir, {"7K0000000001.mennekes", "04A1"}); },
       R"({"action": "/Authorize", "logicalconnector": "7K0000000001.mennekes", "idTag": "04A1"})"},
      {[&] { return _queue_add_start_transaction(dir, start); },
       R"({"action": "/StartTransaction", "logicalconnector": "7K0000000001.mennekes", "connectorId": "1", "idTag": "04A1", "timestamp": "1700000000", "meterStart": "1234", "reservationId": "7"})"},
      {[&] { return _queue_add_heartbeat(dir, {}); }, R"({"action": "/Heartbeat"})"},
      {[&] { return _queue_add_metervalues(dir, mv); },
       R"({"action": "/MeterValues", "logicalconnector": "7K0000000001.mennekes", "connectorId": "1", "transactionId": "42", "timestamp0": "1700000060", "energy0": "1500", "power0": "7200", "soc0": "-1", "c_r0": "16.500000", "c_s0": "0.000000", "c_t0": "0.000000", "v_r0": "230.000000", "v_s0": "0.000000", "v_t0": "0.000000", "c_DC0": "0.000000", "v_DC0": "0.000000", "offered_current_ac0": "0", "offered_current_dc0": "0", "offered_power0": "0", "reactive_energy0": "0", "reactive_power0": "0", "temperature0": "0", "RPM0": "0", "Frequency0": "0.000000", "PF0": "0.980000"})"},
      {[&] { return _queue_add_stop_transaction(dir, stop); },
       R"({"action": "/StopTransaction", "logicalconnector": "7K0000000001.mennekes", "transactionId": "42", "idTag": "04A1", "timestamp": "1700003600", "meterStop": "9000", "timestamp0": "1700003600", "energy0": "9000", "power0": "0", "signed_data0": "OCMF|{}", "soc0": "80"})"},
      {[&] { return _queue_add_data_transfer(dir, {"7K0000000001.mennekes", "KORV", "m1", "{\"a\":1}"}); },
       R"({"action": "/DataTransfer", "logicalconnector": "7K0000000001.mennekes", "vendorId": "KORV", "messageId": "m1", "data": "{\"a\":1}"})"},
      {[&] { return _queue_add_diagnostics_status_notification(dir, {1}); },
       R"({"action": "/DiagnosticsStatusNotification", "status": "1"})"},
      {[&] { return _queue_add_sign_certificate(dir, {"-----BEGIN CSR-----"}); },
       R"({"action": "/SignCertificate", "csr": "-----BEGIN CSR-----"})"},
      {[&] { return _queue_add_security_event_notification(dir, {1700000001, "StartupOfTheDevice"}); },
       R"({"action": "/SecurityEventNotification", "timestamp": "1700000001", "event": "StartupOfTheDevice"})"},
      {[&] { return _queue_add_signed_firmware_status_notification(dir, {12}); },
       R"({"action": "/SignedFirmwareStatusNotification", "status": "12"})"},
      {[&] { return _queue_add_log_status_notification(dir, {3}); },
       R"({"action": "/LogStatusNotification", "status": "3"})"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.add(), 0);
  auto lines = dump(dir);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(lines[k], cases[k].line);

  // The getters give back what was written.
  std::unique_ptr<talvend::kv_spoolreader> reader;
  std::unique_ptr<talvend::kv_set> set;
  std::string action;
  auto next = [&] {
    EXPECT_EQ(queue_read_action_message(dir, action, reader, set), 1);
    talvend::kv_spool_ack(*reader);
    talvend::kv_spoolreader_free(reader);
  };
  next();
  boot_notification_msg b;
  ASSERT_EQ(queue_get_boot_notification(*set, action.c_str(), b), 0);
  EXPECT_FALSE(b.iccid);
  EXPECT_FALSE(b.imsi);
  EXPECT_EQ(b.meterSerialNumber, "123");
  next();
  status_notification_msg sn;
  ASSERT_EQ(queue_get_status_notification(*set, action.c_str(), sn), 0);
  EXPECT_EQ(sn.info, "");
  EXPECT_EQ(sn.timestamp, 1700000000u);
  EXPECT_FALSE(sn.vendorErrorCode);
  for (int k = 0; k < 2; ++k) next();
  start_transaction_msg st;
  next();
  ASSERT_EQ(queue_get_start_transaction(*set, action.c_str(), st), 0);
  EXPECT_EQ(st.reservationId, 7);
  EXPECT_EQ(st.meterStart, 1234);
  next();
  next();
  metervalues_msg m;
  ASSERT_EQ(queue_get_metervalues(*set, action.c_str(), m), 0);
  ASSERT_EQ(m.samples.size(), 1u);
  EXPECT_EQ(m.samples[0].energy, 1500);
  EXPECT_FLOAT_EQ(m.samples[0].c_r, 16.5f);
  EXPECT_FLOAT_EQ(m.samples[0].power_factor, 0.98f);
  next();
  stop_transaction_msg sp;
  ASSERT_EQ(queue_get_stop_transaction(*set, action.c_str(), sp), 0);
  EXPECT_FALSE(sp.reason);
  ASSERT_EQ(sp.samples.size(), 1u);
  EXPECT_EQ(sp.samples[0].signed_meter_data, "OCMF|{}");
  EXPECT_EQ(sp.samples[0].soc, 80);
  EXPECT_EQ(sp.timestamp, 1700003600u) << "the stop time is not taken for a sample";
}

TEST_F(Outgoing, SampleListsEndWhereTheyShould) {
  std::string dir = root.path("samples");
  std::filesystem::create_directories(dir);
  auto samples = [](int n, int first_time) {
    std::vector<metervalue_sample> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      v[static_cast<size_t>(i)].timestamp = i == 0 ? first_time : 1700000000 + i;
      v[static_cast<size_t>(i)].energy = i;
      v[static_cast<size_t>(i)].signed_meter_data = i == 1 ? "x" : "SIGNED";
    }
    return v;
  };
  struct Case {
    int count, first_time;
    size_t expected;
  } cases[] = {{3, 0, 0}, {55, 1700000000, 50}, {3, 1700000000, 3}};
  for (const Case &c : cases) {
    metervalues_msg mv{"7K0000000001.mennekes", 1, 1, samples(c.count, c.first_time)};
    stop_transaction_msg sp{"7K0000000001.mennekes", 1, "T", 1, 2, 1, samples(c.count, c.first_time)};
    ASSERT_EQ(_queue_add_metervalues(dir, mv), 0);
    ASSERT_EQ(_queue_add_stop_transaction(dir, sp), 0);
    for (int k = 0; k < 2; ++k) {
      std::unique_ptr<talvend::kv_spoolreader> reader;
      std::unique_ptr<talvend::kv_set> set;
      std::string action;
      ASSERT_EQ(queue_read_action_message(dir, action, reader, set), 1);
      talvend::kv_spool_ack(*reader);
      talvend::kv_spoolreader_free(reader);
      if (k == 0) {
        metervalues_msg got;
        ASSERT_EQ(queue_get_metervalues(*set, action.c_str(), got), 0);
        EXPECT_EQ(got.samples.size(), c.expected);
      } else {
        stop_transaction_msg got;
        ASSERT_EQ(queue_get_stop_transaction(*set, action.c_str(), got), 0);
        EXPECT_EQ(got.samples.size(), c.expected);
        // A signed text of one character is not written.
        if (c.expected >= 2) {
          EXPECT_EQ(got.samples[1].signed_meter_data, "");
          EXPECT_EQ(got.samples[2].signed_meter_data, "SIGNED");
          EXPECT_EQ(talvend::kv_set_find(*set, "signed_data1"), nullptr);
        }
      }
    }
  }
  // A record whose last sample lacks its "PF" key yields one sample fewer.
  talvend::kv_set set;
  talvend::kv_add(set, "action", "/MeterValues");
  talvend::kv_add(set, "logicalconnector", "7K0000000001.mennekes");
  talvend::kv_add(set, "connectorId", "1");
  talvend::kv_add(set, "transactionId", "1");
  for (int i = 0; i < 2; ++i) {
    talvend::kv_add(set, "timestamp" + std::to_string(i), "17");
    talvend::kv_add(set, "energy" + std::to_string(i), "5");
    if (i == 0) talvend::kv_add(set, "PF0", "1.0");
  }
  metervalues_msg got;
  ASSERT_EQ(queue_get_metervalues(set, "/MeterValues", got), 0);
  EXPECT_EQ(got.samples.size(), 1u);
  // A record that lacks a key its adder always writes is refused.
  talvend::kv_set bad;
  talvend::kv_add(bad, "action", "/StartTransaction");
  talvend::kv_add(bad, "logicalconnector", "x");
  start_transaction_msg st;
  EXPECT_EQ(queue_get_start_transaction(bad, "/StartTransaction", st), -1);
  EXPECT_FALSE(queue_record_valid(bad, "/StartTransaction"));
}

TEST_F(Outgoing, StatusFanOutAndConnectorIds) {
  // Available goes to both OCPP ids, Charging only to the first; a physical
  // connector of 65535 counts as 0.
  EXPECT_EQ(several_queue_add_status_notification(kSerial, 65535, 1, 0, status(0)), 0);
  EXPECT_EQ(several_queue_add_status_notification(kSerial, 0, 1, 0, status(2)), 0);
  auto lines = dump(online);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("connectorId": "2", "status": "0")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("connectorId": "1", "status": "0")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("connectorId": "2", "status": "2")"), std::string::npos) << lines[2];

  // No OCPP id for logical connector 2: "-1".
  start_transaction_msg st{"7K0000000001.third", 0, "04A1", 1, 0, std::nullopt};
  EXPECT_EQ(queue_add_start_transaction(kSerial, 0, 2, st), 0);
  EXPECT_EQ(queue_add_start_transaction(kSerial, 0, 0, st), 0);
  lines = dump(online);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[3].find(R"("connectorId": "-1")"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find(R"("connectorId": "2")"), std::string::npos) << lines[4];
}

TEST(StatusWords, MatchExactly) {
  struct Case {
    const char *word;
    int status;
  } cases[] = {{"available", 0},   {"preparing", 1},     {"evconnected", 1}, {"EVConnected", 0},
               {"charging", 2},    {"suspendedev", 3},   {"suspendedevse", 4}, {"finishing", 5},
               {"reserved", 6},    {"faulted", 7},       {"unavailable", 8},  {"charging ", 0},
               {"", 0},            {nullptr, 0}};
  for (const Case &c : cases) EXPECT_EQ(status_word_to_number(c.word), c.status) << (c.word ? c.word : "null");
}

// The factory reset empties a point's spool folder in /tmp only when it is
// the daemon's own: a folder another user made under a serial's name, or a
// link planted there, keeps what it holds (and what the link points at).
TEST(Spools, FactoryResetEmptiesOnlyOurOwnFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  char tmpl[] = "/tmp/spools.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  std::filesystem::create_directories(base + "/tmp");
  ASSERT_EQ(chmod((base + "/tmp").c_str(), 01777), 0);
  std::filesystem::create_directories(base + "/etc");
  std::ofstream(base + "/etc/passwd") << "root's file\n";
  struct Case {
    const char *name, *serial;
    bool emptied;
  } cases[] = {{"our own spool", "7K0000000001", true},
               {"another user's folder", "7K0000000002", false},
               {"a link to a folder of root's", "7K0000000003", false}};
  std::string own = base + "/tmp/7K0000000001", theirs = base + "/tmp/7K0000000002", link = base + "/tmp/7K0000000003";
  std::filesystem::create_directories(own);
  std::ofstream(own + "/kv0") << "record";
  std::filesystem::create_directories(theirs);
  std::ofstream(theirs + "/kv0") << "record";
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink((base + "/etc").c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  for (const Case &c : cases) {
    std::string dir = base + "/tmp/" + c.serial;
    queue_empty_dir(dir);
    EXPECT_EQ(std::filesystem::is_empty(dir), c.emptied) << c.name;
  }
  EXPECT_EQ(testkit::slurp(base + "/etc/passwd"), "root's file\n");
  std::filesystem::remove_all(base);
}

// ---- switching ----

TEST_F(Outgoing, OnlineRule) {
  struct Case {
    bool network, reachable, rejected, offline_record;
    int online;
  } cases[] = {
      {true, true, false, false, 1},  {false, true, false, false, 0}, {true, false, false, false, 0},
      {true, true, true, false, 0},   {true, true, false, true, 0},
  };
  for (const Case &c : cases) {
    uci_talvend_rt_internal_network_online_set(c.network);
    uci_chargingpoint_rt_common_backend_online_set(rt, c.reachable);
    uci_chargingpoint_rt_common_message_rejected_set(rt, c.rejected);
    queue_remove_kv_files(offline);
    if (c.offline_record) offline_queue_add_heartbeat(kSerial, {});
    EXPECT_EQ(cp_online(kSerial), c.online);
    EXPECT_EQ(uci_chargingpoint_rt_common_online_get(rt), c.online == 1);
    EXPECT_EQ(uci_chargingpoint_rt_common_offline_messages_get(rt), c.offline_record);
  }
  // A data file that holds only its header keeps nobody offline.
  uci_talvend_rt_internal_network_online_set(true);
  uci_chargingpoint_rt_common_backend_online_set(rt, true);
  uci_chargingpoint_rt_common_message_rejected_set(rt, false);
  queue_remove_kv_files(offline);
  root.write(offline.substr(root.dir().size() + 1) + "/kv.100.0-0.sp", "KV+SPOOL");
  EXPECT_EQ(cp_online(kSerial), 1);
  // The SOAP binding asks talvend_rt whether the central system answers.
  uci_talvend_internal_backend_url_set("http://cs.example/ocpp");
  uci_talvend_rt_internal_backend_online_set(false);
  EXPECT_EQ(cp_online(kSerial), 0);
}

TEST_F(Outgoing, GoOfflineReplayAndBackOnline) {
  online_queue_add_status_notification(kSerial, status(0));
  online_queue_add_heartbeat(kSerial, {});
  online_queue_add_authorize_plugin(kSerial, {"7K0000000001.mennekes", "04A1"});
  online_queue_add_metervalues(kSerial, {"7K0000000001.mennekes", 1, 5, {}});

  // The first record goes out; the transport fails.
  onliner_check_new_online_messages(kSerial);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].action, "/StatusNotification");
  queue_reply_failed(0);
  uci_chargingpoint_rt_common_backend_online_set(rt, false);
  ASSERT_EQ(mv_messages_online_to_offline(kSerial), 0);
  EXPECT_EQ(actions(offline), (std::vector<std::string>{"/StatusNotification", "/MeterValues"}));
  EXPECT_EQ(kv_files(online), "limits ") << "no online record remains";

  // While offline, new records queue behind them.
  queue_add_authorize_plugin(kSerial, "77", "7K0000000001.mennekes");
  EXPECT_EQ(actions(offline),
            (std::vector<std::string>{"/StatusNotification", "/MeterValues", "/Authorize"}));

  // Reachable again: replay in order, one record per accepted reply.
  uci_chargingpoint_rt_common_backend_online_set(rt, true);
  sent.clear();
  for (int k = 0; k < 3; ++k) {
    onliner_check_new_offline_messages(kSerial);
    onliner_check_new_offline_messages(kSerial);  // nothing more while one is in flight
    ASSERT_EQ(sent.size(), static_cast<size_t>(k + 1));
    queue_reply_accepted(0);
  }
  EXPECT_EQ(sent[0].action, "/StatusNotification");
  EXPECT_EQ(sent[1].action, "/MeterValues");
  EXPECT_EQ(sent[2].action, "/Authorize");
  EXPECT_EQ(sent[2].key, "77");
  EXPECT_FALSE(uci_chargingpoint_rt_common_online_get(rt));

  // Empty: the point is online, the offline files are gone but "limits",
  // and the present statuses are queued online.
  onliner_check_new_offline_messages(kSerial);
  EXPECT_TRUE(uci_chargingpoint_rt_common_online_get(rt));
  EXPECT_EQ(kv_files(offline), "limits ");
  auto lines = dump(online);
  ASSERT_EQ(lines.size(), 3u) << "mennekes ready: ids 2 and 1; schuko charging: first id only";
  EXPECT_NE(lines[0].find(R"("status": "0")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("status": "0")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("logicalconnector": "7K0000000001.schuko")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("status": "2", "errorCode": "6", "info": "charging")"), std::string::npos);
  EXPECT_EQ(cp_online(kSerial), 1);
}

// The present status of a metered session, queued when the point is online
// again, is what its connector does now; a word that is no metered state
// leaves it Charging.
TEST_F(Outgoing, PresentStatusOfAMeteredSessionIsItsConnectors) {
  const struct {
    const char *word;  // the connector's state word (nullptr: none yet)
    const char *fields;
  } cases[] = {
      {nullptr, R"("status": "2", "errorCode": "6", "info": "charging")"},
      {"charging", R"("status": "2", "errorCode": "6", "info": "charging")"},
      {"suspendedev", R"("status": "3", "errorCode": "6", "info": "suspendedev")"},
      {"suspendedevse", R"("status": "4", "errorCode": "6", "info": "suspendedevse")"},
      {"available", R"("status": "2", "errorCode": "6", "info": "charging")"},
      {"", R"("status": "2", "errorCode": "6", "info": "charging")"},
  };
  for (const char *section : {"mennekes", "schuko"}) ASSERT_GE(uci_chargingpoint_rt_add_connector(rt, section), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word ? c.word : "(none)");
    queue_remove_kv_files(online);
    if (c.word) uci_chargingpoint_rt_connector_fsm_set(rt, 2, c.word);
    online_queue_actual_status_notification(0);
    const auto lines = dump(online);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(R"("logicalconnector": "7K0000000001.schuko")"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(c.fields), std::string::npos) << lines[2];
  }
}

int probes = 0, probe_rejected = -1, reconnects = 0;

TEST_F(Outgoing, HeartbeatTickWhileNotOnline) {
  onliner_set_probe([](int rejected) {
    ++probes;
    probe_rejected = rejected;
  });
  onliner_set_reconnect([] { ++reconnects; });
  struct Case {
    const char *url;
    bool network, reachable, rejected;
    int rearm, probes, probe_rejected, reconnects;
  } cases[] = {
      {"http://cs/ocpp", true, true, true, 0, 1, 1, 0},   // rejected: probe, no re-arm
      {"ws://cs/ocpp", true, true, true, 0, 0, -1, 0},
      {"http://cs/ocpp", true, false, false, 1, 1, 0, 0}, // unreachable: probe
      {"ws://cs/ocpp", true, false, false, 1, 0, -1, 1},  // unreachable: reconnect
      {"http://cs/ocpp", false, true, false, 1, 1, 0, 0}, // network down
      {"ws://cs/ocpp", false, true, false, 1, 0, -1, 0},  // checks the spools
  };
  for (const Case &c : cases) {
    probes = 0;
    probe_rejected = -1;
    reconnects = 0;
    uci_talvend_internal_backend_url_set(c.url);
    uci_talvend_rt_internal_network_online_set(c.network);
    uci_talvend_rt_internal_backend_online_set(c.reachable);
    uci_chargingpoint_rt_common_backend_online_set(rt, c.reachable);
    uci_chargingpoint_rt_common_message_rejected_set(rt, c.rejected);
    EXPECT_EQ(onliner_offline_tick(kSerial), c.rearm) << c.url;
    EXPECT_EQ(probes, c.probes) << c.url;
    EXPECT_EQ(probe_rejected, c.probe_rejected) << c.url;
    EXPECT_EQ(reconnects, c.reconnects) << c.url;
  }
  onliner_set_probe(nullptr);
  onliner_set_reconnect(nullptr);
}

TEST_F(Outgoing, UnusableRecordsAreDroppedNotStalled) {
  auto w = talvend::kv_spoolwriter_new(online);
  ASSERT_TRUE(w);
  talvend::kv_set no_action, unknown, missing;
  talvend::kv_add(no_action, "status", "1");
  talvend::kv_add(unknown, "action", "/" + std::string(40, 'X'));
  talvend::kv_add(missing, "action", "/StartTransaction");
  for (auto *s : {&no_action, &unknown, &missing}) ASSERT_EQ(talvend::kv_spool_write(*w, *s), 0);
  talvend::kv_spoolwriter_free(w);
  online_queue_add_heartbeat(kSerial, {});
  onliner_check_new_online_messages(kSerial);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].action, "/Heartbeat");
  queue_reply_accepted(0);
  EXPECT_TRUE(dump(online).empty());
}

TEST_F(Outgoing, UnwritableOfflineSpoolLosesNothing) {
  for (int i = 0; i < 3; ++i) online_queue_add_firmware_status_notification(kSerial, {i});
  std::filesystem::remove_all(offline);
  root.write(offline.substr(root.dir().size() + 1), "not a directory");
  EXPECT_EQ(mv_messages_online_to_offline(kSerial), -1);
  EXPECT_EQ(dump(online).size(), 3u);
}

TEST_F(Outgoing, KillBetweenReadAndAcceptLosesNothing) {
  for (int i = 0; i < 3; ++i) online_queue_add_firmware_status_notification(kSerial, {i});
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    onliner_check_new_online_messages(kSerial);  // reads record 0 and sends it
    kill(getpid(), SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The record in flight is back, exactly once, ahead of the rest.
  onliner_check_new_online_messages(kSerial);
  queue_reply_accepted(0);
  onliner_check_new_online_messages(kSerial);
  queue_reply_accepted(0);
  onliner_check_new_online_messages(kSerial);
  queue_reply_accepted(0);
  onliner_check_new_online_messages(kSerial);
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[static_cast<size_t>(i)].key, std::to_string(i));
}

TEST_F(Outgoing, LargeStopTransactionSurvivesItsOwnWrite) {
  stop_transaction_msg sp{"7K0000000001.mennekes", 9, "04A1", 1700003600, 9000, 1, {}};
  for (int i = 0; i < 50; ++i) {
    metervalue_sample s;
    s.timestamp = 1700000000 + i;
    s.signed_meter_data = std::string(2000, 'S');
    sp.samples.push_back(s);
  }
  online_queue_add_heartbeat(kSerial, {});
  ASSERT_EQ(online_queue_add_stop_transaction(kSerial, sp), 0);
  auto lines = dump(online);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"signed_data49\": \"" + std::string(2000, 'S') + "\", \"soc49\""),
            std::string::npos);
}

// An outage longer than the offline spool holds (its limit made small):
// attrition keeps every start and stop, drops the oldest meter values and
// statuses first, then the other records, and says once per attrition what
// went and how many. Starts and stops alone stay beyond the limit up to
// eight times it; past that the oldest go, with an error line.
TEST_F(Outgoing, LongOutageKeepsEveryStartAndStop) {
  const std::string lc = "7K0000000001.mennekes";
  constexpr uint64_t kRecordMax = 1024;  // bytes of a data file of one of these records, at most
  auto start = [&](int k) {
    return offline_queue_add_start_transaction(
        kSerial, {lc, 1, "S" + std::to_string(k), 1700000000u + static_cast<unsigned>(k), 1000 * k, {}});
  };
  auto stop = [&](int k) {
    return offline_queue_add_stop_transaction(
        kSerial, {lc, k, "S" + std::to_string(k), 1700000100u + static_cast<unsigned>(k), 1000 * k + 900, 1, {}});
  };
  auto meter = [&](int k) {
    metervalue_sample m;
    m.timestamp = 1700000050 + k;
    m.energy = 1000 * k + 450;
    return offline_queue_add_metervalues(kSerial, {lc, 1, k, {m}});
  };
  auto field = [](const std::string &line, const std::string &key) {
    size_t p = line.find("\"" + key + "\": \"");
    if (p == std::string::npos) return std::string();
    p += key.size() + 5;
    return line.substr(p, line.find('"', p) - p);
  };
  auto bytes = [&] {
    uint64_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(offline))
      if (e.path().extension() == ".sp") n += e.file_size();
    return n;
  };
  // Counts of an action in the log lines that name what attrition dropped.
  auto dropped = [](const std::vector<std::string> &lines, const std::string &action) {
    int n = 0;
    for (const std::string &l : lines) {
      size_t p = l.find(" " + action);
      if (l.find("unsent records dropped") == std::string::npos || p == std::string::npos) continue;
      size_t b = l.rfind(' ', p - 1);
      n += std::atoi(l.c_str() + b + 1);
    }
    return n;
  };
  struct Case {
    const char *name;
    long limit_kib;
    int sessions, meters;  // per session; 0 meters: starts and stops only
    bool data_transfer;    // one at the start of the outage
  } cases[] = {
      {"sessions with meter values and statuses", 16, 30, 6, true},
      {"one long session", 4, 1, 400, false},
      {"starts and stops only: kept beyond the limit, then the oldest", 2, 100, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    queue_remove_kv_files(offline);
    ASSERT_EQ(queue_init(offline, c.limit_kib), 0);
    LogRecord rec;
    if (c.data_transfer) ASSERT_EQ(offline_queue_add_data_transfer(kSerial, {lc, "KORVANTA", "m", "d"}), 0);
    for (int k = 0; k < c.sessions; ++k) {
      ASSERT_EQ(start(k), 0);
      if (c.meters) ASSERT_EQ(offline_queue_add_status_notification(kSerial, status(2)), 0);
      for (int m = 0; m < c.meters; ++m) ASSERT_EQ(meter(k * 1000 + m), 0);
      ASSERT_EQ(stop(k), 0);
      if (c.meters) ASSERT_EQ(offline_queue_add_status_notification(kSerial, status(0)), 0);
    }
    // However many trims the outage made, a line a minute per spool and
    // kind of drop: one at most so far, the others' counts held back.
    auto dropped_lines = [&] {
      int n = 0;
      for (int level : {LOG_WARNING, LOG_ERR})
        for (const std::string &l : rec.at(level)) n += l.find("records dropped") != std::string::npos;
      return n;
    };
    EXPECT_LE(dropped_lines(), 1);
    queue_dropped_flush();  // the counts held back within the minute
    EXPECT_LE(dropped_lines(), 2);
    std::vector<std::string> lines = dump(offline);
    std::vector<std::string> starts, stops;
    std::vector<int> meters;
    int statuses = 0, transfers = 0;
    for (const std::string &l : lines) {
      const std::string a = field(l, "action");
      if (a == "/StartTransaction") starts.push_back(field(l, "idTag"));
      if (a == "/StopTransaction") stops.push_back(field(l, "idTag"));
      if (a == "/MeterValues") meters.push_back(std::atoi(field(l, "transactionId").c_str()));
      statuses += a == "/StatusNotification";
      transfers += a == "/DataTransfer";
    }
    const uint64_t limit = static_cast<uint64_t>(c.limit_kib) * 1024;
    const std::vector<std::string> warned = rec.at(LOG_WARNING), errors = rec.at(LOG_ERR);
    if (c.meters) {
      // Every start and stop, in order; meter values and statuses went.
      std::vector<std::string> all;
      for (int k = 0; k < c.sessions; ++k) all.push_back("S" + std::to_string(k));
      EXPECT_EQ(starts, all);
      EXPECT_EQ(stops, all);
      const int total_meters = c.sessions * c.meters;
      ASSERT_LT(static_cast<int>(meters.size()), total_meters);
      ASSERT_FALSE(meters.empty());
      // The newest meter values stayed, in order.
      EXPECT_TRUE(std::is_sorted(meters.begin(), meters.end()));
      EXPECT_EQ(meters.back(), (c.sessions - 1) * 1000 + c.meters - 1);
      EXPECT_EQ(transfers, c.data_transfer ? 1 : 0) << "the data transfer goes after meter values";
      EXPECT_EQ(dropped(warned, "/MeterValues"), total_meters - static_cast<int>(meters.size()));
      EXPECT_EQ(dropped(warned, "/StatusNotification"), 2 * c.sessions - statuses);
      for (const std::string &l : warned) EXPECT_EQ(l.find("Transaction"), std::string::npos) << l;
      EXPECT_TRUE(errors.empty()) << errors.front();
      EXPECT_LT(bytes(), limit);
    } else {
      // The newest starts and stops, a suffix of the outage, below eight
      // times the limit; the error lines name the oldest that went.
      ASSERT_FALSE(stops.empty());
      EXPECT_EQ(stops.back(), "S" + std::to_string(c.sessions - 1));
      const int first = std::atoi(starts.empty() ? "0" : starts.front().c_str() + 1);
      EXPECT_GT(first, 0);
      EXPECT_LT(bytes(), 8 * limit);
      EXPECT_GT(bytes() + 2 * kRecordMax, 8 * limit);
      const int gone_starts = dropped(errors, "/StartTransaction"), gone_stops = dropped(errors, "/StopTransaction");
      EXPECT_EQ(gone_starts + static_cast<int>(starts.size()), c.sessions);
      EXPECT_EQ(gone_stops + static_cast<int>(stops.size()), c.sessions);
      EXPECT_TRUE(warned.empty()) << warned.front();
    }
  }
}

TEST_F(Outgoing, WatchSendsNewOnlineRecords) {
  ASSERT_EQ(onliner_init(kSerial), 0);
  online_queue_add_heartbeat(kSerial, {});
  EXPECT_TRUE(testkit::pump_until([] { return sent.size() == 1; }));
  queue_reply_accepted(0);
  // Accepting moves the reader's mark, which wakes the watch: nothing is
  // left, nothing more is sent.
  online_queue_add_firmware_status_notification(kSerial, {5});
  EXPECT_TRUE(testkit::pump_until([] { return sent.size() == 2; }));
  EXPECT_EQ(sent[1].action, "/FirmwareStatusNotification");
  queue_reply_accepted(0);
  testkit::pump_until([] { return false; }, 100);
  EXPECT_EQ(sent.size(), 2u);
}

// The spool watch is the point's own: a second start replaces it and a
// cleared table closes it, so restarts leave no inotify instance behind
// (a user has only 128 of them, shared by all its processes).
TEST_F(Outgoing, SpoolWatchEndsWithItsPoint) {
  auto inotify_fds = [] {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      n += std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:inotify";
    }
    return n;
  };
  ASSERT_EQ(onliner_init(kSerial), 0);  // also makes the process's own spool watch
  const int one_point = inotify_fds();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(onliner_init(kSerial), 0);
    EXPECT_EQ(inotify_fds(), one_point) << "started again, round " << round;
    cp_table_clear();
    EXPECT_EQ(inotify_fds(), one_point - 1) << "table cleared, round " << round;
    ASSERT_EQ(cp_set_serial(0, kSerial), 0);
    cp_set_uci(0, uci);
    cp_set_uci_rt(0, rt);
  }
}

}  // namespace
