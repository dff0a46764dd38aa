// A payment asked for while the connector's machine cannot take it yet
// (starting, in error, busy with a session) is never dropped: it is kept and
// run once the connector is ready, answered by the pre-authorisation already
// running for it, or refused at once with a reason.
#include <functional>
#include <ostream>

#include "paymerd_fixture.h"

using namespace paymerd_test;

namespace {
constexpr const char *kAccepted = R"(["ACK","SYN_H",{"class":"A","opn":123,"uid":42,"nsm":5},"EOT"])";
const std::string kAcceptedEvent =
    R"("event":"7J2001000001.mennekes.open_authorization","data":{"uid":"PAY:0042","accepted":true)";
const std::string kBusyRefusal =
    R"("event":"7J2001000001.mennekes.open_authorization","data":{"uid":"PAY:0000","accepted":false,"reason":"charger")";

enum class Outcome {
  KEPT,      // a pre-authorisation runs once the connector is ready, and is accepted
  JOINED,    // the running pre-authorisation answers it: one at the terminal, one acceptance
  REFUSED,   // refused at once; the session on the connector goes on
};

struct Early;
struct Case {
  const char *name;
  int scale;
  std::string preauth;  // the terminal's answer lists for pre-authorisations
  std::string sale;     // and for sales ("" accept)
  std::function<void(Early &)> reach;  // brings the machine to the state
  Outcome outcome;
  int status = -1;  // state index the connector keeps (REFUSED)
  std::function<void(Early &)> then = nullptr;  // what the session does next
};

struct Early : Paymerd {
  void enable() { emit("mennekes", "enable_visa_reader", R"({"max_cost":20})"); }
  std::string status() { return broker.tool({"call", "paymerd", "get_visa_status"}).out; }
  // Reader enabled, pre-authorisation accepted, charging.
  void charging() {
    enable();
    ASSERT_TRUE(peer.wait_log(kAcceptedEvent)) << log();
    emit("mennekes", "fsm", R"({"fsm":"charging"})");
    ASSERT_TRUE(wait_log("entry_charging")) << log();
  }
};

struct EarlyRequest : Early, ::testing::WithParamInterface<Case> {};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

TEST_P(EarlyRequest, IsAnswered) {
  const Case &c = GetParam();
  std::string script = R"({"answers":{"preauth":[)" + c.preauth + "]";
  if (!c.sale.empty()) script += R"(,"sale":[)" + c.sale + "]";
  script += "}}";
  configure(1000, "\toption terminal_address '127.0.0.1'\n");
  start_peer();
  start_terminal(script);
  start_daemon(c.scale);
  c.reach(*this);
  if (HasFatalFailure()) return;
  int preauths = testkit::count(terminal_log(), R"("kind": "preauth")");
  enable();
  switch (c.outcome) {
    case Outcome::KEPT:
      EXPECT_TRUE(peer.wait_log(kAcceptedEvent)) << log();
      EXPECT_EQ(testkit::count(terminal_log(), R"("kind": "preauth")"), preauths + 1) << terminal_log();
      break;
    case Outcome::JOINED:
      EXPECT_TRUE(peer.wait_log(kAcceptedEvent)) << log();
      EXPECT_TRUE(wait_log("entry_waiting_to_charge")) << log();
      EXPECT_EQ(testkit::count(terminal_log(), R"("kind": "preauth")"), 1) << terminal_log();
      EXPECT_EQ(testkit::count(peer.log(), "open_authorization"), 1) << peer.log();
      break;
    case Outcome::REFUSED:
      EXPECT_TRUE(peer.wait_log(kBusyRefusal)) << log();
      EXPECT_EQ(testkit::count(terminal_log(), R"("kind": "preauth")"), preauths) << terminal_log();
      // The connector's own session is untouched.
      EXPECT_NE(status().find(R"("       Status is -->": )" + std::to_string(c.status)), std::string::npos)
          << status();
      break;
  }
  if (c.then) c.then(*this);
}

const std::string kAcc = kAccepted;

INSTANTIATE_TEST_SUITE_P(
    States, EarlyRequest,
    ::testing::Values(
        // Real time where the machine passes through the state in 2 s.
        Case{"WhileStarting", 1, kAcc, "",
             [](Early &t) {
               ASSERT_TRUE(t.wait_log("event register: 7J2001000001.mennekes.task_request_complete")) << t.log();
             }, Outcome::KEPT},
        Case{"InErrorAfterARefusal", 1, R"(["ACK","SYN_H",{"class":"D","code":"0509"}],)" + kAcc, "",
             [](Early &t) {
               ASSERT_TRUE(t.wait_log("entry_polling")) << t.log();
               t.enable();
               ASSERT_TRUE(t.peer.wait_log(R"("accepted":false,"reason":"host")")) << t.log();
             },
             Outcome::KEPT},
        // The terminal never takes the first request (15 s), then comes back.
        Case{"InErrorAfterAPreauthorisationNeverTaken", 1, R"([{"sleep":20},"SYN"],)" + kAcc, "",
             [](Early &t) {
               ASSERT_TRUE(t.wait_log("entry_polling")) << t.log();
               t.enable();
               ASSERT_TRUE(t.peer.wait_log(R"("accepted":false,"reason":"host")")) << t.log();
             },
             Outcome::KEPT},
        Case{"WhileItsPreauthorisationRuns", 1, R"(["ACK","SYN_H",{"sleep":5},{"class":"A","opn":123,"uid":42,"nsm":5},"EOT"])",
             "",
             [](Early &t) {
               ASSERT_TRUE(t.wait_log("entry_polling")) << t.log();
               t.enable();
               ASSERT_TRUE(t.wait_log("entry_authorizing")) << t.log();
             },
             Outcome::JOINED},
        Case{"WhileWaitingToCharge", 10, kAcc, "",
             [](Early &t) {
               ASSERT_TRUE(t.wait_log("entry_polling")) << t.log();
               t.enable();
               ASSERT_TRUE(t.peer.wait_log(kAcceptedEvent)) << t.log();
             },
             Outcome::REFUSED, 4,
             // Its limit still holds: no charging within 300 s (30 s here)
             // reverses the pre-authorisation.
             [](Early &t) { EXPECT_TRUE(t.wait_terminal(R"("kind": "reversal")")) << t.log(); }},
        Case{"WhileCharging", 10, kAcc, "",
             [](Early &t) {
               ASSERT_TRUE(t.wait_log("entry_polling")) << t.log();
               t.charging();
             },
             Outcome::REFUSED, 5},
        Case{"WhileTheSaleIsAtTheTerminal", 10, kAcc, R"(["ACK",{"sleep":5},{"class":"A","nsm":0},"EOT"])",
             [](Early &t) {
               ASSERT_TRUE(t.wait_log("entry_polling")) << t.log();
               t.charging();
               t.emit("mennekes", "cost", R"({"final_cost":12.34})");
               ASSERT_TRUE(t.wait_log("entry_paying")) << t.log();
             },
             Outcome::REFUSED, 7},
        Case{"InErrorAwaitingTheLostTerminal", 10, kAcc, R"(["silent"])",
             [](Early &t) {
               ASSERT_TRUE(t.wait_log("entry_polling")) << t.log();
               t.charging();
               t.emit("mennekes", "cost", R"({"final_cost":12.34})");
               ASSERT_TRUE(t.peer.wait_log(R"("state":2,"ref":"0001")")) << t.log();
               ASSERT_TRUE(t.wait_log("entry_error")) << t.log();
             },
             Outcome::REFUSED, 6}),

    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// The reader disabled while the connector starts does not hold it in its
// start state: it reaches polling and takes the next payment.
TEST_F(Early, DisabledWhileStartingStillBecomesReady) {
  configure(1000, "\toption terminal_address '127.0.0.1'\n");
  start_peer();
  start_terminal(std::string(R"({"answers":{"preauth":[)") + kAccepted + "]}}");
  start_daemon(1);
  ASSERT_TRUE(wait_log("event register: 7J2001000001.mennekes.task_request_complete")) << log();
  emit("mennekes", "disable_visa_reader");
  ASSERT_TRUE(wait_log("entry_polling")) << log();
  enable();
  EXPECT_TRUE(peer.wait_log(kAcceptedEvent)) << log();
}

// Two connectors that enter their error pause at once both come out of it:
// readers disabled on both while waiting to charge reverse both sessions.
TEST_F(Early, TwoConnectorsInErrorAtOnceBothSettle) {
  configure(1000, "\toption terminal_address '127.0.0.1'\n");
  start_peer({{"mennekesleft", "mennekesleft"}, {"mennekesright", "mennekesright"}});
  start_terminal(R"({"answers":{"preauth":[["ACK","SYN_H",{"class":"A","opn":7,"uid":7},"EOT"],)"
                 R"(["ACK","SYN_H",{"class":"A","opn":8,"uid":8},"EOT"]]}})");
  start_daemon(10);
  ASSERT_TRUE(wait_log("entry_polling", 2)) << log();
  for (const char *w : {"mennekesleft", "mennekesright"}) {
    emit(w, "enable_visa_reader", "{}");
    ASSERT_TRUE(peer.wait_log(std::string(w) + R"(.open_authorization","data":{"uid":"PAY:000)")) << log();
  }
  for (const char *w : {"mennekesleft", "mennekesright"}) emit(w, "disable_visa_reader");
  EXPECT_TRUE(wait_terminal(R"("kind": "reversal")", 2)) << log();
  for (const char *opn : {"000007", "000008"})
    EXPECT_NE(terminal_log().find("\"" + std::string(opn) + "\", \"01\\u0014199\", \"001000\""), std::string::npos)
        << opn << terminal_log();
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::count(status(), R"("       Status is -->": 1)") == 2; }))
      << status();
}

// A pre-authorisation queued behind a sale the terminal never took is
// answered when the daemon ends for the lost terminal.
TEST_F(Early, APreauthorisationWaitingWhenTheDaemonEndsIsRefused) {
  configure(1000, "\toption terminal_address '127.0.0.1'\n");
  start_peer({{"mennekesleft", "mennekesleft"}, {"mennekesright", "mennekesright"}});
  // The terminal answers its start-up, then nothing at all.
  start_terminal(std::string(R"({"answers":{"sale":[["silent"]],)") +
                 R"("info":[[{"class":"C","trade":1234567},"EOT"],["silent"]],"preauth":[)" + kAccepted + "]}}");
  // 5 minutes in 15 s.
  start_daemon(20);
  ASSERT_TRUE(wait_log("entry_polling", 2)) << log();
  emit("mennekesleft", "enable_visa_reader", "{}");
  ASSERT_TRUE(peer.wait_log(R"(mennekesleft.open_authorization","data":{"uid":"PAY:0042","accepted":true)")) << log();
  emit("mennekesleft", "fsm", R"({"fsm":"charging"})");
  ASSERT_TRUE(wait_log("entry_charging")) << log();
  emit("mennekesleft", "cost", R"({"final_cost":12.34})");
  ASSERT_TRUE(peer.wait_log(R"(mennekesleft.visa_error","data":{"state":2,"ref":"0001"})")) << log();
  emit("mennekesright", "enable_visa_reader", "{}");
  ASSERT_TRUE(peer.wait_log("mennekesright.new_task_request")) << log();
  EXPECT_EQ(exit_status(testkit::kWaitMs), 0) << log();
  EXPECT_TRUE(peer.wait_log(
      R"(mennekesright.open_authorization","data":{"uid":"PAY:0000","accepted":false,"reason":"ped")"))
      << log();
}

}  // namespace

namespace {
// A payment asked for from the moment the daemon shows its object, before
// it knows its connectors (no terminal yet), gets an answer: kept and run
// once the connectors are known, withdrawn by a disable, or refused.
struct BeforeCase {
  const char *name;
  std::function<void(Early &)> ask;  // what the charging side sends meanwhile
  bool terminal_comes;               // else the start-up limit ends the daemon
  std::string answer;                // the open_authorization sent ("": none)
  int preauths;                      // pre-authorisations the terminal gets
};

void PrintTo(const BeforeCase &c, std::ostream *os) { *os << c.name; }

struct BeforeTheConnectors : Early, ::testing::WithParamInterface<BeforeCase> {};

TEST_P(BeforeTheConnectors, ARequestIsAnswered) {
  const BeforeCase &c = GetParam();
  configure(1000, "\toption terminal_address '127.0.0.1'\n");
  start_peer();
  // The start-up limit (120 s) is 60 s here, or 6 s when it is to end the daemon.
  start_daemon(c.terminal_comes ? 2 : 20);
  ASSERT_TRUE(testkit::wait_until([&] { return broker.tool({"list", "paymerd"}).code == 0; })) << log();
  c.ask(*this);
  if (!c.terminal_comes) {
    EXPECT_EQ(exit_status(testkit::kWaitMs), 0) << log();
    EXPECT_TRUE(peer.wait_log(c.answer)) << log() << peer.log();
    return;
  }
  ASSERT_TRUE(wait_log("payment asked for on")) << log();
  start_terminal(std::string(R"({"answers":{"preauth":[)") + kAccepted + "]}}");
  ASSERT_TRUE(wait_log("entry_polling")) << log();
  if (!c.answer.empty()) EXPECT_TRUE(peer.wait_log(c.answer)) << log() << peer.log();
  if (c.preauths > 0) EXPECT_TRUE(wait_terminal(R"("kind": "preauth")", c.preauths)) << terminal_log();
  // Taken at the connector's first polling, or never.
  EXPECT_EQ(testkit::count(log(), "BEFORE READY"), c.preauths) << log();
  EXPECT_EQ(testkit::count(peer.log(), "open_authorization"), c.answer.empty() ? 0 : 1) << peer.log();
  // The connector takes the next payment.
  if (c.preauths == 0) {
    enable();
    EXPECT_TRUE(peer.wait_log(kAcceptedEvent)) << log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BeforeTheConnectors,
    ::testing::Values(
        BeforeCase{"Kept", [](Early &t) { t.enable(); }, true, kAcceptedEvent, 1},
        BeforeCase{"AskedTwice",
                   [](Early &t) {
                     t.enable();
                     t.emit("mennekes", "enable_visa_reader", R"({"max_cost":25})");
                   },
                   true, kAcceptedEvent, 1},
        BeforeCase{"WithdrawnByADisable",
                   [](Early &t) {
                     t.enable();
                     ASSERT_TRUE(t.wait_log("payment asked for on")) << t.log();
                     t.emit("mennekes", "disable_visa_reader");
                     ASSERT_TRUE(t.wait_log("withdrawn")) << t.log();
                   },
                   true, "", 0},
        BeforeCase{"NoSuchConnector", [](Early &t) { t.emit("nosuch", "enable_visa_reader", R"({"max_cost":20})"); },
                   true,
                   R"("event":"7J2001000001.nosuch.open_authorization","data":{"uid":"PAY:0000","accepted":false,"reason":"charger")",
                   0},
        BeforeCase{"TheTerminalNeverComes", [](Early &t) { t.enable(); }, false, kBusyRefusal, 0}),
    [](const ::testing::TestParamInfo<BeforeCase> &i) { return std::string(i.param.name); });
}  // namespace

namespace {
// Once the connectors are known, a request for a name of no connector of
// the terminal is refused and its disable ignored; the connector pays on.
TEST_F(Early, ANameOfNoConnectorIsRefusedAndItsDisableIgnored) {
  configure(1000, "\toption terminal_address '127.0.0.1'\n");
  start_peer();
  start_terminal(std::string(R"({"answers":{"preauth":[)") + kAccepted + "]}}");
  start_daemon(10);
  ASSERT_TRUE(wait_log("entry_polling")) << log();
  emit("nosuch", "enable_visa_reader", R"({"max_cost":20})");
  EXPECT_TRUE(peer.wait_log(
      R"("event":"7J2001000001.nosuch.open_authorization","data":{"uid":"PAY:0000","accepted":false,"reason":"charger")"))
      << log();
  emit("nosuch", "disable_visa_reader");
  EXPECT_TRUE(wait_log("reader disabled on 7J2001000001.nosuch ignored")) << log();
  enable();
  EXPECT_TRUE(peer.wait_log(kAcceptedEvent)) << log();
}
}  // namespace
