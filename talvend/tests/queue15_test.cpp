// The outgoing queue of the OCPP 1.5 build: the 1.5 status numbers and
// words, the fan-out of every status to all OCPP ids of a connector, the
// statuses queued on reconnection, the StopTransaction record without a
// reason, and the spools left by the other build.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "connectors.h"
#include "one_point.h"
#include "onliner.h"
#include "queue.h"
#include "spool_dump.h"
#include "testing.h"

namespace {

const char *lc_state = "ready";
const char *state_of_lc(int, int) { return lc_state; }

class Queue15 : public OnePoint {
 protected:
  void SetUp() override {
    OnePoint::SetUp();
    uci_chargingpoint_add_connector(uci, "mennekes");
    cp_set_logical_connector_count(0, 1);
    cp_lc_set_name(0, 0, "7K0000000001.mennekes");
    uci_chargingpoint_rt_common_online_set(rt, true);
    onliner_set_lc_state_source(state_of_lc);
  }
  std::vector<std::string> dump(const std::string &dir) { return spool_dump(root, dir); }
  static status_notification_msg status(int st) {
    status_notification_msg m;
    m.logicalconnector = "7K0000000001.mennekes";
    m.status = st;
    m.errorCode = ocpp::kNoError;
    m.timestamp = 1700000000;
    m.vendorId = "KORVANTA";
    return m;
  }
};

TEST(Ocpp15Numbers, StatusFromWord) {
  struct Case {
    const char *word;
    int status;
  } cases[] = {{"available", 0},   {"reserved", 4},  {"faulted", 2},     {"unavailable", 3},
               {"charging", 1},    {"suspendedev", 1}, {"suspendedevse", 1}, {"evconnected", 1},
               {"Available", 1},   {"available ", 1}, {"", 1},            {nullptr, 1}};
  for (const Case &c : cases) EXPECT_EQ(ocpp_status_from_word(c.word), c.status) << (c.word ? c.word : "null");
  EXPECT_STREQ(status_number_to_word(1), "Occupied");
  EXPECT_STREQ(status_number_to_word(4), "Reserved");
  EXPECT_STREQ(status_number_to_word(5), "");
}

TEST_F(Queue15, EveryStatusGoesToEveryOcppIdOfTheConnector) {
  // Logical connector 0 of a 7K unit is OCPP ids 2 and 1 (kind 1): Occupied
  // and Faulted reach both, unlike the in-use statuses of the 1.6 build.
  for (int st : {ocpp::kAvailable, ocpp::kOccupied, ocpp::kFaulted})
    ASSERT_EQ(several_queue_add_status_notification(kSerial, 65535, 1, 0, status(st)), 0);
  // The point is not online here: the records go to the offline spool.
  auto lines = dump(offline);
  ASSERT_EQ(lines.size(), 6u);
  const char *want[] = {R"("connectorId": "2", "status": "0")", R"("connectorId": "1", "status": "0")",
                        R"("connectorId": "2", "status": "1")", R"("connectorId": "1", "status": "1")",
                        R"("connectorId": "2", "status": "2")", R"("connectorId": "1", "status": "2")"};
  for (size_t i = 0; i < 6; ++i) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
  EXPECT_NE(lines[0].find(R"("errorCode": "3")"), std::string::npos) << lines[0];
}

int g_conversion = 0;

TEST_F(Queue15, StatusFanOutFollowsTheConversionType) {
  // Logical connector 0, physical 0 of a 7K unit: two OCPP ids by default,
  // one when presented per physical or per logical connector; the connector
  // tables map no connector to more than two ids.
  const struct {
    int conversion;
    std::vector<std::string> ids;
  } cases[] = {{0, {"2", "1"}}, {1, {"2"}}, {2, {"1"}}};
  connectors_set_conversion_type_source([] { return g_conversion; });
  for (const auto &c : cases) {
    SCOPED_TRACE(c.conversion);
    g_conversion = c.conversion;
    queue_remove_kv_files(offline);
    ASSERT_EQ(several_queue_add_status_notification(kSerial, 0, 1, 0, status(ocpp::kOccupied)), 0);
    auto lines = dump(offline);
    ASSERT_EQ(lines.size(), c.ids.size());
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find(R"("connectorId": ")" + c.ids[i] + R"(", "status": "1")"), std::string::npos)
          << lines[i];
  }
  connectors_set_conversion_type_source(nullptr);
}

TEST_F(Queue15, ReconnectionReportsEachStateInOcpp15Terms) {
  struct Case {
    const char *state;
    const char *fields;  // status, errorCode, info; nullptr: nothing queued
  } cases[] = {
      {"ready", R"("status": "0", "errorCode": "3", "info": "available")"},
      {"ev_connected", R"("status": "0", "errorCode": "3", "info": "EVConnected")"},
      {"meter", R"("status": "1", "errorCode": "3", "info": "charging")"},
      {"faulted", R"("status": "2", "errorCode": "12", "info": "faulted")"},
      {"unavailable", R"("status": "3", "errorCode": "3", "info": "unavailable")"},
      {"reserved", R"("status": "4", "errorCode": "3", "info": "reserved")"},
      {"update_firmware", R"("status": "3", "errorCode": "3", "info": "update_firmware")"},
      {"auth_plugin", nullptr},
      {"finishing", nullptr},
  };
  for (const Case &c : cases) {
    queue_remove_kv_files(online);
    lc_state = c.state;
    online_queue_actual_status_notification(0);
    auto lines = dump(online);
    if (!c.fields) {
      EXPECT_TRUE(lines.empty()) << c.state;
      continue;
    }
    ASSERT_FALSE(lines.empty()) << c.state;
    EXPECT_NE(lines[0].find(c.fields), std::string::npos) << c.state << ": " << lines[0];
    EXPECT_NE(lines[0].find(R"("vendorId": "KORVANTA")"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("vendorErrorCode"), std::string::npos) << lines[0];
  }
}

TEST_F(Queue15, StopTransactionRecordHasNoReason) {
  stop_transaction_msg sp{"7K0000000001.mennekes", 9, "04A1", 1700003600, 9000, 3, {}};
  for (int i = 0; i < 60; ++i) {
    metervalue_sample s;
    s.timestamp = 1700000000 + i;
    s.energy = i;
    s.power = 7000;
    s.soc = 50;
    s.signed_meter_data = i == 0 ? "" : i == 1 ? "x" : "SD";
    sp.samples.push_back(s);
  }
  ASSERT_EQ(online_queue_add_stop_transaction(kSerial, sp), 0);
  auto lines = dump(online);
  ASSERT_EQ(lines.size(), 1u);
  const std::string &l = lines[0];
  EXPECT_EQ(l.find("reason"), std::string::npos) << l;
  EXPECT_NE(l.find(R"("action": "/StopTransaction", "logicalconnector": "7K0000000001.mennekes", )"
                   R"("transactionId": "9", "idTag": "04A1", "timestamp": "1700003600", "meterStop": "9000", )"
                   R"("timestamp0": "1700000000", "energy0": "0", "power0": "7000", "soc0": "50", )"
                   R"("timestamp1": "1700000001", "energy1": "1", "power1": "7000", "soc1": "50", )"
                   R"("timestamp2": "1700000002", "energy2": "2", "power2": "7000", "signed_data2": "SD", )"
                   R"("soc2": "50")"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find(R"("soc49": "50")"), std::string::npos);
  EXPECT_EQ(l.find("timestamp50"), std::string::npos);

  // Read back: fifty samples, the stop reason absent.
  std::string action;
  std::unique_ptr<talvend::kv_spoolreader> reader;
  std::unique_ptr<talvend::kv_set> set;
  ASSERT_EQ(queue_read_action_message(online, action, reader, set), 1);
  stop_transaction_msg back;
  ASSERT_EQ(queue_get_stop_transaction(*set, action.c_str(), back), 0);
  EXPECT_EQ(back.samples.size(), 50u);
  EXPECT_FALSE(back.reason.has_value());
  EXPECT_EQ(back.samples[2].signed_meter_data, "SD");
}

TEST_F(Queue15, SpoolsOfTheOtherBuildAreEmptied) {
  // Spools without a marker were written by the 1.6 build.
  online_queue_add_heartbeat(kSerial, {});
  offline_queue_add_heartbeat(kSerial, {});
  const std::string marker = root.path("home/talvend/offline/7K0000000001/ocpp_version");
  ASSERT_EQ(queue_ocpp_version_check(kSerial), 0);
  EXPECT_TRUE(dump(online).empty());
  EXPECT_TRUE(dump(offline).empty());
  EXPECT_EQ(testkit::slurp(marker), "1.5\n");
  EXPECT_TRUE(std::filesystem::exists(online + "/limits"));

  // Records of this build stay.
  offline_queue_add_heartbeat(kSerial, {});
  ASSERT_EQ(queue_ocpp_version_check(kSerial), 0);
  EXPECT_EQ(dump(offline).size(), 1u);

  root.write("home/talvend/offline/7K0000000001/ocpp_version", "1.6\n");
  ASSERT_EQ(queue_ocpp_version_check(kSerial), 0);
  EXPECT_TRUE(dump(offline).empty());
  EXPECT_EQ(testkit::slurp(marker), "1.5\n");
}

}  // namespace
