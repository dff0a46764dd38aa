// The running talvendv16 registering with the strict central system
// (tests/ocpp/cs.js, ocpp-rpc in strict schema mode) after a (re)boot:
// nothing but BootNotifications reach the central system until one is
// accepted, whatever the spools hold and however the point was registered
// before; Pending and Rejected are asked again after the answer's interval;
// an accepted one, also one the central system triggered, registers the
// point at once and each outlet reports Available once; a TriggerMessage
// for what would only go out after acceptance is refused. The unit has two
// outlets. The daemon runs 10 times faster, so its intervals are tens of
// seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "central_system.h"
#include "peers.h"
#include "queue.h"
#include "spool_dump.h"
#include "talvend_fixture.h"

namespace {

constexpr const char *kSerial = "7J2001000001";
constexpr unsigned kScale = 10;

// One station: the daemon, the controller's stand-in and the central
// system, each in the station's own root.
struct Station {
  TalvendStation st{kSerial};
  testkit::BusPeer peer{st.root, st.broker};
  CentralSystem cs{st.root};

  ~Station() {
    st.stop();
    cs.stop();
  }
  // The central system listening, with a canned answer for the first
  // BootNotification(s) when one is given.
  ::testing::AssertionResult start_cs(const std::string &first_boot_reply, int times = 1) {
    auto r = cs.start({"--call-timeout", "20000"});
    if (!r || first_boot_reply.empty()) return r;
    if (!cs.command(R"({"reply":{"BootNotification":)" + first_boot_reply + R"(},"times":)" + std::to_string(times) +
                    "}"))
      return ::testing::AssertionFailure() << "canned reply not applied\n" << cs.log();
    return ::testing::AssertionSuccess();
  }
  // The daemon on a registered or a fresh point.
  ::testing::AssertionResult start_daemon(bool registered) {
    copy_ocpp16_schemas(st.root);
    st.root.write(std::string("etc/config/") + kSerial + "o",
                  std::string("config common 'common'\n\toption already_registered '") + (registered ? "on" : "off") +
                      "'\n");
    st.write_config("\toption backend_url 'ws://127.0.0.1:" + std::to_string(cs.port) +
                    "/ocpp/'\n\toption heartbeat_interval '40'\n\toption boot_retry_interval '30'\n"
                    "\toption transaction_message_retry_interval '1'\n");
    auto r = st.broker.start();
    if (!r) return r;
    r = peer.start(peers::description(
        {peers::services(), peers::point(kSerial, {{"mennekesleft", "mennekesleft"}, {"mennekesright", "mennekesright"}})}));
    if (!r) return r << peer.errors();
    return st.start(false, true, kScale);
  }
  // The methods of the calls received, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> m;
    for (const auto &c : cs.calls()) m.push_back(c.first);
    return m;
  }
  // How many BootNotifications came before the first call of another kind.
  size_t boots_first() const {
    std::vector<std::string> m = methods();
    size_t k = 0;
    while (k < m.size() && m[k] == "BootNotification") ++k;
    return k;
  }
  // The Available statuses each connector reported, "<1's>/<2's>".
  std::string availables() const {
    int n[3] = {0, 0, 0};
    for (const auto &[m, p] : cs.calls())
      for (int c : {1, 2})
        n[c] += m == "StatusNotification" && p.find(R"("connectorId":)" + std::to_string(c) + ",") != std::string::npos &&
                p.find(R"("status":"Available")") != std::string::npos;
    return std::to_string(n[1]) + "/" + std::to_string(n[2]);
  }
  // Once the machines are restored after the last acceptance (the right
  // outlet's is asked last: it is found Available already, or its status
  // is queued), whatever they queued has gone: a Heartbeat asked for then
  // arrives behind it.
  ::testing::AssertionResult settled() {
    auto restored = [&] {
      const std::string l = st.log();
      const size_t accepted = l.rfind("BootNotification accepted");
      const size_t right = accepted == std::string::npos ? accepted : l.find("mennekesright set state", accepted);
      if (right == std::string::npos) return false;
      const std::string after = l.substr(right);
      return after.find("already available") != std::string::npos ||
             after.find(std::string("several_queue_add_status_notification online ") + kSerial + ".mennekesright") !=
                 std::string::npos ||
             after.find(std::string("several_queue_add_status_notification offline ") + kSerial + ".mennekesright") !=
                 std::string::npos;
    };
    if (!testkit::wait_until(restored)) return ::testing::AssertionFailure() << "not restored\n" << st.log();
    const int beats = cs.count_calls("Heartbeat");
    const std::string r = cs.request("TriggerMessage", R"({"requestedMessage":"Heartbeat"})");
    if (r != R"({"status":"Accepted"})") return ::testing::AssertionFailure() << r;
    if (!testkit::wait_until([&] { return cs.count_calls("Heartbeat") > beats; }))
      return ::testing::AssertionFailure() << "no Heartbeat\n" << cs.log();
    return ::testing::AssertionSuccess();
  }
  // The records of one action that the point's spools hold.
  int spooled(const std::string &action) {
    int n = 0;
    for (const std::string &dir : {std::string("tmp/") + kSerial, std::string("home/talvend/offline/") + kSerial + "/logs"})
      for (const std::string &record : spool_dump(st.root, st.root.path(dir)))
        n += record.find("\"/" + action + "\"") != std::string::npos;
    return n;
  }
  // The heartbeat interval the daemon holds.
  int heartbeat_interval() {
    static const std::regex re(R"re("heartbeat_interval":\s*(\d+))re");
    const std::string out = st.call("get_configuration").out;
    std::smatch m;
    return std::regex_search(out, m, re) ? std::stoi(m[1].str()) : -1;
  }
};

// Each answer to the first BootNotification and what follows it: the one
// line that says when the next goes out, nothing but BootNotifications until
// one is accepted, the next after the interval, and the heartbeat interval
// only from the accepted one. Once accepted each outlet reports Available
// once, however many answers came before, and once more when the link comes
// back after a loss.
struct AnswerCase {
  const char *name;
  bool registered;
  const char *reply;  // canned for the first BootNotification(s) ("": the default, Accepted)
  const char *line;   // the daemon's line about the answer
  bool again;         // the next BootNotification is waited for
  int times = 1;      // BootNotifications the canned reply answers
};
constexpr AnswerCase answer_cases[] = {
    {"FreshAccepted", false, "", "BootNotification accepted", true, 0},
    {"RegisteredAccepted", true, "", "BootNotification accepted", true, 0},
    {"RegisteredPendingTwice", true, R"({"status":"Pending","currentTime":"now","interval":20})",
     "BootNotification Pending: the next one goes out in 20 s", true, 2},
    {"RegisteredRejectedTwice", true, R"({"status":"Rejected","currentTime":"now","interval":20})",
     "BootNotification Rejected: the next one goes out in 20 s", true, 2},
    {"FreshPending20", false, R"({"status":"Pending","currentTime":"now","interval":20})",
     "BootNotification Pending: the next one goes out in 20 s", true},
    {"FreshPending200", false, R"({"status":"Pending","currentTime":"now","interval":200})",
     "BootNotification Pending: the next one goes out in 200 s", false},
    {"FreshRejected20", false, R"({"status":"Rejected","currentTime":"now","interval":20})",
     "BootNotification Rejected: the next one goes out in 20 s", true},
    {"RegisteredPending20", true, R"({"status":"Pending","currentTime":"now","interval":20})",
     "BootNotification Pending: the next one goes out in 20 s", true},
    {"RegisteredPending200", true, R"({"status":"Pending","currentTime":"now","interval":200})",
     "BootNotification Pending: the next one goes out in 200 s", false},
    {"RegisteredRejected20", true, R"({"status":"Rejected","currentTime":"now","interval":20})",
     "BootNotification Rejected: the next one goes out in 20 s", true},
    {"RegisteredPendingWithoutInterval", true, R"({"status":"Pending","currentTime":"now","interval":0})",
     "BootNotification Pending: the next one goes out in 30 s", true},
    {"FreshCallError", false, R"("error")", "BootNotification not answered: the next one goes out in 30 s", true},
    {"RegisteredCallError", true, R"("error")", "BootNotification not answered: the next one goes out in 30 s",
     true},
};

class BootAnswer : public ::testing::TestWithParam<int> {};

TEST_P(BootAnswer, DecidesWhatFollows) {
  const AnswerCase &c = answer_cases[GetParam()];
  Station s;
  ASSERT_TRUE(s.start_cs(c.reply, c.times));
  ASSERT_TRUE(s.start_daemon(c.registered));
  ASSERT_TRUE(s.st.wait_log(c.line)) << s.st.log();
  // The central system's own requests are answered meanwhile.
  EXPECT_EQ(s.cs.request("GetLocalListVersion", "{}"), R"({"listVersion":0})");
  EXPECT_NE(s.heartbeat_interval(), 20);
  if (!c.again) {
    // A registered point's heartbeat ticks (twice after the answer) without
    // a Heartbeat, whether its restored statuses wait in the online or the
    // offline spool; nothing but the one BootNotification has gone.
    if (c.registered)
      EXPECT_TRUE(testkit::wait_until([&] {
        const std::string l = s.st.log();
        return testkit::count(l.substr(l.find(c.line)), "heartbeat_interval_cb") >= 2;
      })) << s.st.log();
    EXPECT_EQ(s.methods(), std::vector<std::string>{"BootNotification"}) << s.cs.log();
    EXPECT_EQ(s.heartbeat_interval(), 40);
    return;
  }
  // The next one is accepted (the central system's default, interval
  // 300): nothing went before it, the statuses follow it, the heartbeat
  // interval is its.
  const size_t boots = static_cast<size_t>(c.times) + 1;
  ASSERT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("StatusNotification") > 0; })) << s.cs.log();
  EXPECT_EQ(s.boots_first(), boots) << s.cs.log();
  EXPECT_EQ(s.cs.count_calls("BootNotification"), static_cast<int>(boots)) << s.cs.log();
  EXPECT_EQ(s.heartbeat_interval(), 300);
  EXPECT_NE(s.st.file(std::string("etc/config/") + kSerial + "o").find("already_registered 'on'"),
            std::string::npos);
  ASSERT_TRUE(s.settled());
  EXPECT_EQ(s.availables(), "1/1") << s.cs.log();
  // The link lost and back: each outlet's present status once more.
  const int links = testkit::count(s.cs.log(), R"("ev":"connected")");
  ASSERT_TRUE(s.cs.command(R"({"close":true})"));
  ASSERT_TRUE(s.st.wait_log("the established link to the central system was dropped")) << s.st.log();
  ASSERT_TRUE(s.cs.command(R"({"reopen":true})"));
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(s.cs.log(), R"("ev":"connected")") > links; }))
      << s.cs.log();
  const int beats = s.cs.count_calls("Heartbeat");
  EXPECT_EQ(s.cs.request("TriggerMessage", R"({"requestedMessage":"Heartbeat"})"), R"({"status":"Accepted"})");
  ASSERT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("Heartbeat") > beats; })) << s.cs.log();
  EXPECT_EQ(s.availables(), "2/2") << s.cs.log();
  EXPECT_EQ(s.cs.count_calls("BootNotification"), static_cast<int>(boots)) << s.cs.log();
  EXPECT_TRUE(s.cs.clean()) << s.cs.log();
}

INSTANTIATE_TEST_SUITE_P(Registration, BootAnswer, testing::Range(0, static_cast<int>(std::size(answer_cases))),
                         [](const testing::TestParamInfo<int> &i) { return std::string(answer_cases[i.param].name); });

// A reboot during an outage: the offline spool holds records from before,
// and the first call once the central system answers is the
// BootNotification; the records follow, in order, only once one is accepted.
struct OutageCase {
  const char *name;
  bool registered;
  const char *reply;  // canned for the first BootNotification ("" the default)
  size_t boots;       // BootNotifications before anything else
};
constexpr OutageCase outage_cases[] = {
    {"RegisteredAccepted", true, "", 1},
    {"FreshAccepted", false, "", 1},
    {"RegisteredPendingThenAccepted", true, R"({"status":"Pending","currentTime":"now","interval":20})", 2},
    {"FreshRejectedThenAccepted", false, R"({"status":"Rejected","currentTime":"now","interval":20})", 2},
};

class RebootInOutage : public ::testing::TestWithParam<int> {};

TEST_P(RebootInOutage, SendsTheBootFirst) {
  constexpr int kRecords = 12;
  const OutageCase &c = outage_cases[GetParam()];
  Station s;
  std::string dir = s.st.root.path(std::string("home/talvend/offline/") + kSerial + "/logs");
  std::filesystem::create_directories(dir);
  ASSERT_EQ(queue_init(dir, kOfflineQueueKib), 0);
  for (int k = 0; k < kRecords; ++k)
    ASSERT_EQ(_queue_add_data_transfer(dir, {std::string(kSerial) + ".mennekesleft", "KORVANTA", "spooled",
                                             std::to_string(k)}),
              0);
  // The outage: nobody listens when the daemon starts.
  ASSERT_TRUE(s.start_cs(c.reply));
  ASSERT_TRUE(s.cs.command(R"({"close":true})"));
  ASSERT_TRUE(testkit::wait_until([&] { return s.cs.log().find(R"("ev":"stopped")") != std::string::npos; }));
  ASSERT_TRUE(s.start_daemon(c.registered));
  ASSERT_TRUE(s.st.wait_log("the central system cannot be reached")) << s.st.log();
  ASSERT_TRUE(s.cs.command(R"({"reopen":true})"));
  ASSERT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("DataTransfer") >= kRecords; })) << s.cs.log();
  EXPECT_EQ(s.boots_first(), c.boots) << s.cs.log();
  std::vector<int> order;
  for (const auto &[m, p] : s.cs.calls()) {
    size_t at = p.find(R"("data":")");
    if (m == "DataTransfer" && at != std::string::npos) order.push_back(std::stoi(p.substr(at + 8)));
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(kRecords)) << s.cs.log();
  for (int k = 0; k < kRecords; ++k) EXPECT_EQ(order[static_cast<size_t>(k)], k);
  EXPECT_EQ(s.cs.count_calls("BootNotification"), static_cast<int>(c.boots)) << s.cs.log();
  EXPECT_TRUE(s.cs.clean()) << s.cs.log();
}

INSTANTIATE_TEST_SUITE_P(Registration, RebootInOutage, testing::Range(0, static_cast<int>(std::size(outage_cases))),
                         [](const testing::TestParamInfo<int> &i) { return std::string(outage_cases[i.param].name); });


// TriggerMessage while the registration waits (Pending, Rejected) and once
// it is accepted. A triggered BootNotification goes out at once, and its
// Accepted answer registers the point then and there: the statuses follow
// within seconds, not after the retry interval (20 s here). Before that a
// message that would only go out after the acceptance is refused and
// nothing is queued for it; once accepted each is sent. Firmware and
// diagnostics statuses are refused in every phase.
struct TriggerCase {
  const char *name;
  const char *phase;      // the answer to the first BootNotification: "Pending", "Rejected" or "" (Accepted)
  const char *action;     // TriggerMessage or ExtendedTriggerMessage
  const char *requested;  // its requestedMessage
  const char *answer;
  const char *sent;       // the call that follows ("" none)
};
constexpr TriggerCase trigger_cases[] = {
    {"PendingBootNotification", "Pending", "TriggerMessage", "BootNotification", "Accepted", "BootNotification"},
    {"PendingStatusNotification", "Pending", "TriggerMessage", "StatusNotification", "Rejected", ""},
    {"PendingHeartbeat", "Pending", "TriggerMessage", "Heartbeat", "Rejected", ""},
    {"PendingMeterValues", "Pending", "TriggerMessage", "MeterValues", "Rejected", ""},
    {"PendingDiagnosticsStatusNotification", "Pending", "TriggerMessage", "DiagnosticsStatusNotification", "Rejected",
     ""},
    {"PendingFirmwareStatusNotification", "Pending", "TriggerMessage", "FirmwareStatusNotification", "Rejected", ""},
    {"PendingExtendedBootNotification", "Pending", "ExtendedTriggerMessage", "BootNotification", "Accepted",
     "BootNotification"},
    {"PendingExtendedStatusNotification", "Pending", "ExtendedTriggerMessage", "StatusNotification", "Rejected", ""},
    {"PendingExtendedLogStatusNotification", "Pending", "ExtendedTriggerMessage", "LogStatusNotification", "Rejected",
     ""},
    {"RejectedBootNotification", "Rejected", "TriggerMessage", "BootNotification", "Accepted", "BootNotification"},
    {"RejectedStatusNotification", "Rejected", "TriggerMessage", "StatusNotification", "Rejected", ""},
    {"RejectedHeartbeat", "Rejected", "TriggerMessage", "Heartbeat", "Rejected", ""},
    {"RejectedMeterValues", "Rejected", "TriggerMessage", "MeterValues", "Rejected", ""},
    {"RejectedDiagnosticsStatusNotification", "Rejected", "TriggerMessage", "DiagnosticsStatusNotification",
     "Rejected", ""},
    {"RejectedFirmwareStatusNotification", "Rejected", "TriggerMessage", "FirmwareStatusNotification", "Rejected",
     ""},
    {"AcceptedBootNotification", "", "TriggerMessage", "BootNotification", "Accepted", "BootNotification"},
    {"AcceptedStatusNotification", "", "TriggerMessage", "StatusNotification", "Accepted", "StatusNotification"},
    {"AcceptedHeartbeat", "", "TriggerMessage", "Heartbeat", "Accepted", "Heartbeat"},
    {"AcceptedMeterValues", "", "TriggerMessage", "MeterValues", "Accepted", "MeterValues"},
    {"AcceptedDiagnosticsStatusNotification", "", "TriggerMessage", "DiagnosticsStatusNotification", "Rejected", ""},
    {"AcceptedFirmwareStatusNotification", "", "TriggerMessage", "FirmwareStatusNotification", "Rejected", ""},
    {"AcceptedExtendedLogStatusNotification", "", "ExtendedTriggerMessage", "LogStatusNotification", "Accepted",
     "LogStatusNotification"},
};

class Trigger : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(Trigger, AnswersWhatIsSent) {
  const TriggerCase &c = trigger_cases[std::get<0>(GetParam())];
  const bool registered = std::get<1>(GetParam());
  const std::string phase = c.phase;
  Station s;
  // The retry comes 20 s after the answer: long after what is waited for.
  ASSERT_TRUE(s.start_cs(phase.empty() ? "" : R"({"status":")" + phase + R"(","currentTime":"now","interval":200})"));
  ASSERT_TRUE(s.start_daemon(registered));
  // What waits for the acceptance: a registered point restored its
  // outlets at once (the spools are read once their statuses are written),
  // and their statuses are held.
  const int held = phase.empty() || !registered ? 0 : 2;
  if (phase.empty()) {
    ASSERT_TRUE(s.settled());
  } else {
    ASSERT_TRUE(s.st.wait_log("BootNotification " + phase + ": the next one goes out in 200 s")) << s.st.log();
    if (registered)
      for (const char *outlet : {"mennekesleft", "mennekesright"})
        ASSERT_TRUE(testkit::wait_until([&] {
          const std::string l = s.st.log();
          for (const char *spool : {"offline ", "online "})
            if (l.find(std::string("several_queue_add_status_notification ") + spool + kSerial + "." + outlet) !=
                std::string::npos)
              return true;
          return false;
        })) << s.st.log();
    EXPECT_EQ(s.spooled("StatusNotification"), held);
  }
  const std::vector<std::string> before = s.methods();
  EXPECT_EQ(s.cs.request(c.action, std::string(R"({"requestedMessage":")") + c.requested + "\"}"),
            std::string(R"({"status":")") + c.answer + "\"}");
  const std::string sent = c.sent;
  if (sent.empty()) {
    // Nothing queued, nothing sent.
    for (const char *action : {"Heartbeat", "MeterValues", "DiagnosticsStatusNotification",
                               "FirmwareStatusNotification", "LogStatusNotification"})
      EXPECT_EQ(s.spooled(action), 0) << action;
    EXPECT_EQ(s.spooled("StatusNotification"), held);
    EXPECT_EQ(s.methods(), before) << s.cs.log();
  } else {
    const auto was = std::count(before.begin(), before.end(), sent);
    EXPECT_TRUE(testkit::wait_until([&] { return s.cs.count_calls(sent) > was; })) << s.cs.log();
  }
  if (phase.empty() || sent != "BootNotification") {
    EXPECT_EQ(s.cs.count_calls("BootNotification"), phase.empty() ? (sent == "BootNotification" ? 2 : 1) : 1)
        << s.cs.log();
    EXPECT_TRUE(s.cs.clean()) << s.cs.log();
    EXPECT_EQ(s.st.log().find("not answered"), std::string::npos) << s.st.log();
    if (phase.empty()) {
      // A triggered BootNotification leaves the accepted point as it was:
      // no status again.
      ASSERT_TRUE(s.settled());
      EXPECT_EQ(s.availables(), sent == "StatusNotification" ? "2/2" : "1/1") << s.cs.log();
    }
    return;
  }
  // The triggered BootNotification's Accepted answer registers the point:
  // every outlet Available within seconds, by that BootNotification.
  EXPECT_TRUE(testkit::wait_until([&] { return s.availables() == "1/1"; }, 15000)) << s.cs.log() << s.st.log();
  EXPECT_EQ(s.cs.count_calls("BootNotification"), 2) << s.cs.log();
  EXPECT_EQ(s.boots_first(), 2u) << s.cs.log();
  EXPECT_EQ(s.st.log().find("not answered"), std::string::npos) << s.st.log();
  EXPECT_NE(s.st.file(std::string("etc/config/") + kSerial + "o").find("already_registered 'on'"),
            std::string::npos);
  EXPECT_EQ(s.heartbeat_interval(), 300);
  // Registered: the central system's requests that need it are taken.
  EXPECT_EQ(s.cs.request("ChangeAvailability", R"({"connectorId":0,"type":"Operative"})"),
            R"({"status":"Accepted"})");
  ASSERT_TRUE(s.settled());
  EXPECT_EQ(s.availables(), "1/1") << s.cs.log();
  EXPECT_TRUE(s.cs.clean()) << s.cs.log();
}

INSTANTIATE_TEST_SUITE_P(Registration, Trigger,
                         testing::Combine(testing::Range(0, static_cast<int>(std::size(trigger_cases))),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>> &i) {
                           return std::string(trigger_cases[std::get<0>(i.param)].name) +
                                  (std::get<1>(i.param) ? "Registered" : "Fresh");
                         });

}  // namespace
