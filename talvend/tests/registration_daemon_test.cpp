// The running talvendv16 registering with the strict central system
// (tests/ocpp/cs.js, ocpp-rpc in strict schema mode) after a (re)boot:
// nothing but BootNotifications reach the central system until one is
// accepted, whatever the spools hold and however the point was registered
// before; Pending and Rejected are asked again after the answer's interval.
// The daemon runs 10 times faster, so its intervals are tens of seconds.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "central_system.h"
#include "peers.h"
#include "queue.h"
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
  // BootNotification when one is given.
  ::testing::AssertionResult start_cs(const std::string &first_boot_reply) {
    auto r = cs.start({"--call-timeout", "20000"});
    if (!r || first_boot_reply.empty()) return r;
    if (!cs.command(R"({"reply":{"BootNotification":)" + first_boot_reply + R"(},"times":1})"))
      return ::testing::AssertionFailure() << "canned reply not applied\n" << cs.log();
    return ::testing::AssertionSuccess();
  }
  // The daemon on a registered or a fresh point.
  ::testing::AssertionResult start_daemon(bool registered) {
    copy_ocpp16_schemas(st.root);
    st.root.write(std::string("etc/config/") + kSerial + "o",
                  std::string("config common 'common'\n\toption already_registered '") + (registered ? "1" : "0") +
                      "'\n");
    st.write_config("\toption backend_url 'ws://127.0.0.1:" + std::to_string(cs.port) +
                    "/ocpp/'\n\toption heartbeat_interval '40'\n\toption boot_retry_interval '30'\n"
                    "\toption transaction_message_retry_interval '1'\n");
    auto r = st.broker.start();
    if (!r) return r;
    r = peer.start(peers::description({peers::services(), peers::point(kSerial, {{"left", "mennekesleft"}})}));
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
// only from the accepted one.
struct AnswerCase {
  const char *name;
  bool registered;
  const char *reply;  // canned for the first BootNotification
  const char *line;   // the daemon's line about the answer
  bool again;         // the next BootNotification is waited for
};
constexpr AnswerCase answer_cases[] = {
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
  ASSERT_TRUE(s.start_cs(c.reply));
  ASSERT_TRUE(s.start_daemon(c.registered));
  ASSERT_TRUE(s.st.wait_log(c.line)) << s.st.log();
  // The central system's own requests are answered meanwhile.
  EXPECT_EQ(s.cs.request("GetLocalListVersion", "{}"), R"({"listVersion":0})");
  EXPECT_NE(s.heartbeat_interval(), 20);
  if (!c.again) {
    // A registered point's heartbeat ticks without a Heartbeat; nothing
    // but the one BootNotification has gone.
    if (c.registered)
      EXPECT_TRUE(s.st.wait_log("no Heartbeat before the BootNotification is accepted", 2)) << s.st.log();
    EXPECT_EQ(s.methods(), std::vector<std::string>{"BootNotification"}) << s.cs.log();
    EXPECT_EQ(s.heartbeat_interval(), 40);
    return;
  }
  // The next one is accepted (the central system's default, interval
  // 300): nothing went before it, the statuses follow it, the heartbeat
  // interval is its.
  ASSERT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("StatusNotification") > 0; })) << s.cs.log();
  EXPECT_EQ(s.boots_first(), 2u) << s.cs.log();
  EXPECT_EQ(s.cs.count_calls("BootNotification"), 2) << s.cs.log();
  EXPECT_EQ(s.heartbeat_interval(), 300);
  EXPECT_NE(s.st.file(std::string("etc/config/") + kSerial + "o").find("already_registered 'on'"),
            std::string::npos);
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

}  // namespace
