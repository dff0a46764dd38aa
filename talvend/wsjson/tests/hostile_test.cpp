// The running talvendv16 against a hostile central system (tests/ocpp/cs.js,
// ocpp-rpc strict, with raw frames past its own checks): frames and replies
// nested far beyond any stack, integers beyond their range, and requests
// the station must answer whatever they hold. After each the daemon still
// runs and answers the next CALL, also after a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "central_system.h"
#include "peers.h"
#include "queue.h"
#include "talvend_fixture.h"

namespace {

constexpr const char *kSerial = "7J2001000001";

// A raw frame as a cs.js command (quotes and backslashes escaped).
std::string raw(const std::string &frame, int nest = 0) {
  std::string e;
  for (char c : frame) {
    if (c == '"' || c == '\\') e += '\\';
    e += c;
  }
  return R"({"raw":")" + e + "\"" + (nest ? ",\"nest\":" + std::to_string(nest) : "") + "}";
}

struct Hostile : ::testing::Test {
  TalvendStation st{kSerial};
  testkit::BusPeer peer{st.root, st.broker};
  CentralSystem cs{st.root};

  // The central system (with canned replies), then the daemon; connected
  // and registered.
  ::testing::AssertionResult start(const std::string &replies = "") {
    auto r = cs.start();
    if (!r) return r;
    if (!cs.command(R"({"reply":{"BootNotification":{"status":"Accepted","currentTime":"now","interval":2}}})") ||
        (!replies.empty() && !cs.command(replies)))
      return ::testing::AssertionFailure() << "central system commands";
    copy_ocpp16_schemas(st.root);
    st.write_config("\toption backend_url 'ws://127.0.0.1:" + std::to_string(cs.port) +
                    "/ocpp/'\n\toption heartbeat_interval '2'\n\toption boot_retry_interval '1'\n");
    r = st.broker.start();
    if (!r) return r;
    r = peer.start(peers::description({peers::services(), peers::point(kSerial, {{"left", "mennekesleft"}})}));
    if (!r) return r << peer.errors();
    return restart();
  }
  ::testing::AssertionResult restart() {
    int boots = cs.count_calls("BootNotification");
    auto r = st.start(false, true);
    if (!r) return r;
    if (!testkit::wait_until([&] { return cs.count_calls("BootNotification") > boots; }))
      return ::testing::AssertionFailure() << "no BootNotification\n" << st.log();
    return ::testing::AssertionSuccess();
  }
  void TearDown() override {
    st.stop();
    cs.stop();
  }
  // The daemon runs and answers a CALL.
  ::testing::AssertionResult answering() {
    if (st.wait_exit(0) != -2) return ::testing::AssertionFailure() << "the daemon ended\n" << st.log();
    const std::string done = R"("ev":"answer","method":"GetLocalListVersion")";
    int n = testkit::count(cs.log(), done);
    if (!cs.command(R"({"call":"GetLocalListVersion","params":{}})")) return ::testing::AssertionFailure();
    if (!testkit::wait_until([&] { return testkit::count(cs.log(), done) > n; }))
      return ::testing::AssertionFailure() << "no answer\n" << cs.log() << st.log();
    return ::testing::AssertionSuccess();
  }
  // The station's answer to the raw CALL of this id, as the central system
  // got it ("" while there is none).
  std::string answer_to(const std::string &id) const {
    const std::string head = R"({"ev":"rawAnswer","frame":")";
    std::istringstream in(cs.log());
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(head, 0) != 0) continue;
      std::string frame;
      for (size_t p = head.size(); p < l.size() && l[p] != '"'; ++p) frame += l[p] == '\\' ? l[++p] : l[p];
      if (frame.rfind("[3,\"" + id + "\",", 0) == 0 || frame.rfind("[4,\"" + id + "\",", 0) == 0) return frame;
    }
    return "";
  }
  std::string ask(const std::string &id, const std::string &command) {
    EXPECT_TRUE(cs.command(command));
    EXPECT_TRUE(testkit::wait_until([&] { return !answer_to(id).empty(); })) << id << "\n" << cs.log();
    return answer_to(id);
  }
};

// A CALL nested 100000 deep is answered FormationViolation; the data of a
// schema-valid DataTransfer holding 100000 '[' is read bounded and the
// request answered.
TEST_F(Hostile, DeepCallsAreAnswered) {
  ASSERT_TRUE(start());
  EXPECT_EQ(ask("deep", raw(R"([2,"deep","Reset",{"type":$NEST}])", 100000)).rfind(
                R"([4,"deep","FormationViolation",)", 0),
            0u);
  ASSERT_TRUE(answering());
  EXPECT_EQ(ask("data", raw(R"([2,"data","DataTransfer",{"vendorId":"KORVANTA","messageId":"QrCode","data":"$OPEN"}])",
                            100000))
                .rfind(R"([3,"data",{"status":)", 0),
            0u);
  ASSERT_TRUE(answering());
}

// A Heartbeat reply nested 200000 deep is an unreadable reply: nothing
// changes, the next message follows, and the daemon runs on, also when it
// starts again and meets the same reply.
TEST_F(Hostile, DeepReplySurvivesRestarts) {
  ASSERT_TRUE(start(R"({"reply":{"Heartbeat":{"$raw":"[3,\"$ID\",$NEST]","nest":200000}}})"));
  for (int run = 0; run < 2; ++run) {
    if (run) {
      st.stop();
      ASSERT_TRUE(restart());
    }
    ASSERT_TRUE(st.wait_log("reply to Heartbeat unreadable")) << st.log();
    ASSERT_TRUE(answering());
  }
}

// A StartTransaction reply with transactionId 2147483648 (beyond OCPP's
// 32-bit integer) fails its schema: no transaction id is stored, the record
// is consumed, and a restart does not meet it again.
TEST_F(Hostile, TransactionIdBeyondRangeIsAnInvalidReply) {
  std::string dir = st.root.path("home/talvend/offline/7J2001000001/logs");
  std::filesystem::create_directories(dir);
  ASSERT_EQ(queue_init(dir, kOfflineQueueKib), 0);
  start_transaction_msg m;
  m.logicalconnector = "7J2001000001.mennekesleft";
  m.connectorId = 1;
  m.idTag = "TAG1";
  m.timestamp = static_cast<uint64_t>(time(nullptr));
  ASSERT_EQ(_queue_add_start_transaction(dir, m), 0);
  st.root.write("etc/config/7J2001000001o", "config common 'common'\n\toption already_registered '1'\n");
  ASSERT_TRUE(start(
      R"({"reply":{"StartTransaction":{"$raw":"[3,\"$ID\",{\"transactionId\":2147483648,\"idTagInfo\":{\"status\":\"Accepted\"}}]"}}})"));
  ASSERT_TRUE(st.wait_log("Validation StartTransaction Rx Response failed")) << st.log();
  ASSERT_TRUE(answering());
  st.stop();
  ASSERT_TRUE(restart());
  ASSERT_TRUE(answering());
  EXPECT_EQ(cs.count_calls("StartTransaction"), 1) << cs.log();
  EXPECT_EQ(st.file("etc/config/7J2001000001o").find("2147483648"), std::string::npos);
}

// A CALL too long to be read (above 1 MiB) is answered by its id; one
// whose id cannot be read is logged and left; a CALL naming a key twice is
// refused. The connection stays up throughout.
TEST_F(Hostile, OversizedAndAmbiguousCallsAreAnswered) {
  ASSERT_TRUE(start());
  struct {
    const char *id;
    std::string command;
    const char *answer;
  } cases[] = {
      {"big", raw(R"([2,"big","DataTransfer",{"vendorId":"KORVANTA","data":"$OPEN"}])", 3 << 20),
       R"([4,"big","GenericError",)"},
      {"dup", raw(R"([2,"dup","ChangeAvailability",{"connectorId":0,"type":"Inoperative","type":"Operative"}])"),
       R"([4,"dup","FormationViolation",)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ask(c.id, c.command).rfind(c.answer, 0), 0u);
    ASSERT_TRUE(answering());
  }
  ASSERT_TRUE(cs.command(raw("[2,$NEST]", 600000)));
  ASSERT_TRUE(st.wait_log("without a readable id: not answered")) << st.log();
  ASSERT_TRUE(answering());
  EXPECT_EQ(testkit::count(cs.log(), R"("ev":"closed")"), 0) << cs.log();
  // Nothing of the ambiguous request was carried out.
  for (const auto &c : cs.calls()) EXPECT_EQ(c.second.find("Unavailable"), std::string::npos) << c.second;
  EXPECT_TRUE(cs.clean());
}

// An orderly end, and a Soft Reset, close the connection with the
// WebSocket close code 1000.
TEST_F(Hostile, OrderlyEndsSendACloseFrame) {
  ASSERT_TRUE(start());
  const std::string normal = R"("ev":"closed","identity":"KORV-7J2001000001","code":1000)";
  EXPECT_EQ(st.stop(), 0);
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(cs.log(), normal) == 1; })) << cs.log();
  ASSERT_TRUE(restart());
  ASSERT_TRUE(cs.command(R"({"call":"Reset","params":{"type":"Soft"}})"));
  EXPECT_EQ(st.wait_exit(testkit::kWaitMs), 0) << st.log();
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(cs.log(), normal) == 2; })) << cs.log();
  EXPECT_EQ(testkit::count(cs.log(), R"("ev":"closed")"), 2) << cs.log();
}

// Every CALL gets an answer: the request types sent as {}, an unknown
// action, absurd values, and the requests that once went unanswered. Codes
// are OCPP-J's; where the request has its own refusal it is that.
TEST_F(Hostile, EveryCallIsAnswered) {
  ASSERT_TRUE(start());
  const std::string occurrence = "OccurenceConstraintViolation";
  struct Case {
    std::string action, payload;
    std::string answer;  // a CALLERROR code, or the beginning of the result payload
  } cases[] = {
      {"CancelReservation", "{}", occurrence},
      {"CertificateSigned", "{}", R"({"status":"Rejected"})"},
      {"ChangeAvailability", "{}", R"({"status":"Rejected"})"},
      {"ChangeConfiguration", "{}", occurrence},
      {"ClearCache", "{}", R"({"status":"Accepted"})"},
      {"ClearChargingProfile", "{}", R"({"status":")"},
      {"DataTransfer", "{}", occurrence},
      {"DeleteCertificate", "{}", R"({"status":"Failed"})"},
      {"ExtendedTriggerMessage", "{}", occurrence},
      {"GetCompositeSchedule", "{}", occurrence},
      {"GetConfiguration", "{}", R"({"configurationKey":[)"},
      {"GetDiagnostics", "{}", occurrence},
      {"GetInstalledCertificateIds", "{}", R"({"status":"NotFound"})"},
      {"GetLocalListVersion", "{}", R"({"listVersion":)"},
      {"GetLog", "{}", occurrence},
      {"InstallCertificate", "{}", R"({"status":"Rejected"})"},
      {"RemoteStartTransaction", "{}", occurrence},
      {"RemoteStopTransaction", "{}", R"({"status":"Rejected"})"},
      {"ReserveNow", "{}", occurrence},
      {"Reset", "{}", R"({"status":"Rejected"})"},
      {"SendLocalList", "{}", occurrence},
      {"SetChargingProfile", "{}", occurrence},
      {"SignedUpdateFirmware", "{}", occurrence},
      {"TriggerMessage", "{}", occurrence},
      {"UnlockConnector", "{}", R"({"status":"UnlockFailed"})"},
      {"UpdateFirmware", "{}", occurrence},
      {"Nonsense", "{}", "NotImplemented"},
      {"Reset", "", "FormationViolation"},
      {"Reset", "[]", "FormationViolation"},
      {"TriggerMessage", R"({"requestedMessage":"Everything"})", "PropertyConstraintViolation"},
      {"ChangeConfiguration", R"({"key":"HeartbeatInterval","value":3})", "TypeConstraintViolation"},
      // Integers beyond OCPP's 32 bits, and values beyond what the station
      // takes.
      {"RemoteStartTransaction", R"({"connectorId":18446744073709551615,"idTag":"AB12"})",
       "PropertyConstraintViolation"},
      {"RemoteStartTransaction", R"({"connectorId":2147483647,"idTag":"AB12"})", R"({"status":"Rejected"})"},
      {"RemoteStopTransaction", R"({"transactionId":2147483648})", R"({"status":"Rejected"})"},
      {"ChangeConfiguration", R"({"key":"HeartbeatInterval","value":"1e309"})", R"({"status":"Rejected"})"},
      {"ChangeConfiguration", R"({"key":"HeartbeatInterval","value":"65537"})", R"({"status":"Rejected"})"},
      {"ChangeConfiguration", R"({"key":"WebSocketPingInterval","value":"-1"})", R"({"status":"Rejected"})"},
      // Once never answered: a malformed measurand list, absurd profiles on
      // connector 0.
      {"ChangeConfiguration", R"({"key":"MeterValuesSampledData","value":["SoC","Voltage"]})",
       "TypeConstraintViolation"},
      {"ChangeConfiguration", R"({"key":"MeterValuesSampledData","value":")" + std::string(501, ',') + "\"}",
       "PropertyConstraintViolation"},
      {"ChangeConfiguration", R"({"key":"MeterValuesSampledData","value":",;SoC,,Voltage;\t,"})",
       R"({"status":"Rejected"})"},
      {"SetChargingProfile",
       R"({"connectorId":0,"csChargingProfiles":{"chargingProfileId":2147483647,"stackLevel":2147483647,)"
       R"("chargingProfilePurpose":"ChargePointMaxProfile","chargingProfileKind":"Recurring","recurrencyKind":"Daily",)"
       R"("validFrom":"9999-12-31T23:59:59Z","validTo":"1970-01-01T00:00:00Z","chargingSchedule":{"duration":-2147483648,)"
       R"("startSchedule":"0001-01-01T00:00:00Z","chargingRateUnit":"W","minChargingRate":-1e300,)"
       R"("chargingSchedulePeriod":[{"startPeriod":2147483647,"limit":1e300,"numberPhases":-5}]}}})",
       R"({"status":")"},
      {"SetChargingProfile",
       R"({"connectorId":0,"csChargingProfiles":{"chargingProfileId":-1,"stackLevel":-1,)"
       R"("chargingProfilePurpose":"TxProfile","chargingProfileKind":"Relative","transactionId":-2147483648,)"
       R"("chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":-1,"limit":-1e300}]}}})",
       R"({"status":")"},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string id = "q" + std::to_string(++n);
    std::string frame = "[2,\"" + id + "\",\"" + c.action + "\"" + (c.payload.empty() ? "" : "," + c.payload) + "]";
    std::string got = ask(id, raw(frame));
    std::string want = c.answer[0] == '{' ? "[3,\"" + id + "\"," + c.answer : "[4,\"" + id + "\",\"" + c.answer + "\"";
    EXPECT_EQ(got.substr(0, want.size()), want) << frame;
  }
  // Nothing of the refused values took effect.
  EXPECT_NE(st.file("etc/config/talvend").find("option heartbeat_interval '2'"), std::string::npos)
      << st.file("etc/config/talvend");
  // Of the three RemoteStartTransaction calls only one passes its schema
  // and reaches the handler.
  EXPECT_EQ(testkit::count(st.log(), "\"RemoteStartTransaction\""), 3) << st.log();
  EXPECT_EQ(testkit::count(st.log(), "Validation RemoteStartTransaction Rx failed"), 2) << st.log();
  ASSERT_TRUE(answering());
}

}  // namespace
