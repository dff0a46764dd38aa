// Card-paid charging sessions through the payment daemon: the connector
// payment machine against the simulated terminal, with the charging side
// and the load manager played by events from the bus peer.
#include <sstream>

#include "paymerd_fixture.h"

using namespace paymerd_test;

namespace {
// Answer script of an accepted pre-authorisation. Its numbers return in other forms in the
// expectations: opn 123 as "000123" in the sale and reversal frames and as '123' in the
// configuration, uid 42 as "PAY:0042". A change here needs the same change in those strings.
constexpr const char *kAccepted = R"(["ACK","SYN_H",{"class":"A","opn":123,"uid":42,"nsm":5},"EOT"])";

// Plays one connector's payment on top of the process fixture. ready() comes first, then
// authorized() or a bare enable event, then the test's own charging events. The restart and bus
// tests start the processes themselves instead, because they need another configuration or another
// order.
struct Payment : Paymerd {
  // Start-up, then the connector machine leaves its start state (2 s). The
  // terminal's address is configured, as on a station, and the terminal
  // tries before the daemon listens, so it is there well within the start-up
  // limit (120 s, 12 s at a tenfold speed).
  void ready(const std::string &script = "{}", int scale = 10) {
    // 1000 is already configure()'s default memory limit; it is written out only to reach the
    // second argument.
    configure(1000, "\toption terminal_address '127.0.0.1'\n");
    start_peer();
    start_terminal(script);
    start_daemon(scale);
    // An ASSERT returns from the function it stands in, so this helper has to be void, and a
    // failure here ends the helper while the test body goes on to its next line.
    ASSERT_TRUE(wait_log("exit_init_queue")) << log();
    // wait_log counts matches over the whole log, and this wait takes the first "entry_polling".
    // Tests that want to see the machine back in polling therefore wait for a count of 2.
    ASSERT_TRUE(wait_log("entry_polling")) << log();
  }
  // Reader enabled and the pre-authorisation accepted.
  void authorized(double max_cost = 20) {
    // std::to_string writes six decimals: 20 goes out as {"max_cost":20.000000}, which is still a
    // JSON number.
    emit("mennekes", "enable_visa_reader", R"({"max_cost":)" + std::to_string(max_cost) + "}");
    ASSERT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.open_authorization","data":{"uid":"PAY:0042","accepted":true,"reason":"notneeded","from":"paymerd"})"))
        << log();
  }
  std::string status() { return broker.tool({"call", "paymerd", "get_visa_status"}).out; }
  // The daemon's lines at WARN or a graver level.
  std::vector<std::string> fault_lines() const {
    // The tags below are matched with their padding, seven characters between the brackets, so the
    // word ERR inside a message does not count. A message of several lines counts only by the line
    // that carries the tag.
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      for (const char *level : {"[   WARN]", "[    ERR]", "[   CRIT]", "[  ALERT]", "[  EMERG]"})
        if (line.find(level) != std::string::npos) out.push_back(line);
    return out;
  }
};
}  // namespace

TEST_F(Payment, PaidSessionFromPreauthorisationToSale) {
  ready(std::string(R"({"answers":{"preauth":[)") + kAccepted + "]}}");
  authorized(20);
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.authorization_in_progress","data":{"uid":"PAY:0042","from":"paymerd"})"));
  // The amount travels twice: 20 is "020000" in thousandths and "000002000" in hundredths. The
  // sale of 12.34 below follows the same pattern with "012340" and "000001234".
  EXPECT_NE(terminal_log().find(R"("020000", "000002000")"), std::string::npos) << terminal_log();

  emit("mennekes", "fsm", R"({"fsm":"charging"})");
  // The operation number is kept in the configuration from the start of charging, so an unpaid
  // session outlives the process. The restart test below begins from such a stored number.
  ASSERT_TRUE(testkit::wait_until(
      [&] { return config().find("option last_bank_operation_id '123'") != std::string::npos; }))
      << config();
  // A running cost changes nothing.
  emit("mennekes", "cost", R"({"cost":3.5})");
  // The absence of a sale cannot be waited for, so the daemon gets a fixed time: 300 ms, or 3 s at
  // the tenfold speed.
  usleep(300 * 1000);
  EXPECT_EQ(terminal_log().find(R"("kind": "sale")"), std::string::npos);

  emit("mennekes", "cost", R"({"final_cost":12.34})");
  ASSERT_TRUE(wait_terminal(R"("kind": "sale")")) << log();
  std::string t = terminal_log();
  EXPECT_NE(t.find(R"("000123", "01\u0014199", "012340", "000001234")"), std::string::npos) << t;
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.recipe","data":{"recipe":)")) << log();
  EXPECT_NE(peer.log().find(R"("tradeNumber":1234567,"operationNumber":123,"cost":12.34)"), std::string::npos)
      << peer.log();
  // Once the sale is settled the number goes back to '0'; left in place, it would mark the session
  // as still unpaid.
  ASSERT_TRUE(testkit::wait_until(
      [&] { return config().find("option last_bank_operation_id '0'") != std::string::npos; }));
  std::string ops = ops_log();
  size_t pre = ops.find("\tPREAUTH\t20.00\n");
  EXPECT_NE(pre, std::string::npos) << ops;
  // The search starts at the PREAUTH entry, so the sale must come after it. If that entry was not
  // found, pre is npos and this check fails as well.
  EXPECT_NE(ops.find("\tPAY:0042\t000123\t0000\tSALE\t12.34\n", pre), std::string::npos) << ops;
  std::string st = status();
  EXPECT_NE(st.find(R"("ingenico terminal status": "connected")"), std::string::npos) << st;
  EXPECT_NE(st.find(R"("       Status is -->": 1)"), std::string::npos) << st;
  // Nothing went wrong, so nothing is logged as a fault.
  EXPECT_EQ(fault_lines(), std::vector<std::string>{}) << log();
}

// One way for an accepted payment to end without a sale. Cases that never reach "charging" expect
// the authorisation to be withdrawn with "charger"; cases that did reach it expect no refusal and
// leave the field empty.
struct ReversalCase {
  const char *name;
  std::vector<std::pair<std::string, std::string>> events;  // (event, data) after acceptance
  const char *refusal;  // open_authorization reason expected, or ""
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one Paymerd already has.
struct Reversal : Payment, ::testing::WithParamInterface<ReversalCase> {};

TEST_P(Reversal, SettlesThePreauthorisedAmount) {
  const ReversalCase &c = GetParam();
  ready(std::string(R"({"answers":{"preauth":[)") + kAccepted + "]}}");
  authorized(30);
  // The events go out back to back, with no wait for a state change between them, so the machine
  // has to cope with "charging" and the next event arriving together.
  for (auto &[ev, data] : c.events) emit("mennekes", ev, data);
  // An empty string skips this check, it does not assert that no refusal came. The pointer is
  // dereferenced, so a case must give "" and not null.
  if (*c.refusal) {
    EXPECT_TRUE(peer.wait_log(std::string(R"("accepted":false,"reason":")") + c.refusal + "\"")) << log();
  }
  ASSERT_TRUE(wait_terminal(R"("kind": "reversal")")) << log();
  // The whole pre-authorised amount is given back: 30 is 3000 hundredths, "000003000". The receipt
  // that follows carries a cost of 0.
  EXPECT_NE(terminal_log().find(R"("000123", "01\u0014199", "001000", "000003000")"), std::string::npos)
      << terminal_log();
  EXPECT_TRUE(peer.wait_log(R"("operationNumber":123,"cost":0)")) << peer.log();
  EXPECT_TRUE(testkit::wait_until([&] { return ops_log().find("REVERSAL\t30.00") != std::string::npos; }))
      << ops_log();
}

// The last argument makes the case name the suffix of the test name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Endings, Reversal,
    ::testing::Values(
        ReversalCase{"FinalCostZero", {{"fsm", R"({"fsm":"charging"})"}, {"cost", R"({"final_cost":0.0})"}}, ""},
        ReversalCase{"UnpluggedBeforeCharging", {{"fsm", R"({"fsm":"waiting unplug"})"}}, "charger"},
        ReversalCase{"NoFinalCostAfterUnplug",
                     {{"fsm", R"({"fsm":"charging"})"}, {"fsm", R"({"fsm":"waiting unplug"})"}}, ""},
        ReversalCase{"ReaderDisabledWhileWaiting", {{"disable_visa_reader", "{}"}}, "charger"}),
    [](const ::testing::TestParamInfo<ReversalCase> &i) { return std::string(i.param.name); });

TEST_F(Payment, NoChargingWithinTheLimitIsReversed) {
  ready(std::string(R"({"answers":{"preauth":[)") + kAccepted + "]}}");
  // Nothing is emitted after this, so the refusal and the reversal can only come from the daemon's
  // own time limit, 30 s of real time.
  authorized(20);
  // 300 s at a tenfold speed.
  EXPECT_TRUE(peer.wait_log(R"("accepted":false,"reason":"charger")")) << log();
  EXPECT_TRUE(wait_terminal(R"("kind": "reversal")")) << log();
}

TEST_F(Payment, ReaderDisabledWhileTheCardIsReadCancelsAtTheTerminal) {
  // A lone ACK means the request was taken but no card was read, which holds the machine in its
  // reading state. authorized() cannot be used here, since it waits for an acceptance that never
  // comes.
  ready(R"({"answers":{"preauth":[["ACK"]]}})");
  emit("mennekes", "enable_visa_reader", R"({"max_cost":20})");
  // The disable event must find the request already at the terminal; sent earlier, there would be
  // nothing to cancel there.
  ASSERT_TRUE(wait_log("entry_reading")) << log();
  emit("mennekes", "disable_visa_reader");
  EXPECT_TRUE(wait_terminal(R"("kind": "cancel")")) << log();
  EXPECT_TRUE(wait_log("entry_polling", 2)) << log();
  EXPECT_TRUE(wait_log("TASKS IN QUEUE: 0"));
  // The needle names no outcome, so it rules out an acceptance and a refusal alike.
  EXPECT_EQ(peer.log().find("open_authorization"), std::string::npos);
}

// Ties one failed answer to everything it must show: the reason on the bus, the start of the
// operations-log entry and a piece of the status reply.
struct ErrorCase {
  const char *name;
  const char *answers;
  const char *reason;
  const char *ops;
  const char *status;
};

struct PreauthError : Payment, ::testing::WithParamInterface<ErrorCase> {};

TEST_P(PreauthError, RefusesWithItsReason) {
  const ErrorCase &c = GetParam();
  ready(std::string(R"({"answers":{"preauth":[)") + c.answers + "]}}");
  emit("mennekes", "enable_visa_reader", R"({"max_cost":20})");
  EXPECT_TRUE(peer.wait_log(std::string(R"("accepted":false,"reason":")") + c.reason + "\"")) << log();
  EXPECT_TRUE(testkit::wait_until([&] { return ops_log().find(c.ops) != std::string::npos; })) << ops_log();
  EXPECT_NE(status().find(c.status), std::string::npos) << status();
  EXPECT_TRUE(wait_log("entry_polling", 2)) << log();
}

// Cancelled is declined straight after the ACK, before SYN_H reports a card read. Host and Silent
// fail after the card was read.
INSTANTIATE_TEST_SUITE_P(
    Codes, PreauthError,
    ::testing::Values(ErrorCase{"Cancelled", R"(["ACK",{"class":"D","code":"0202"}])", "customer",
                                "PREAUTH CANCELLED", "connected"},
                      ErrorCase{"Host", R"(["ACK","SYN_H",{"class":"D","code":"0509"}])", "host", "PREAUTH ERROR",
                                "only local"},
                      // No answer within 30 s (3 s here): "0002".
                      ErrorCase{"Silent", R"(["ACK","SYN_H"])", "ped", "PREAUTH ERROR", "connected"}),
    [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

struct SilentCase {
  const char *name;
  const char *answers;  // the terminal's answers to the first pre-authorisation
  int scale;            // time scale of the daemon
  const char *reason;   // its refusal
  const char *ops;      // its operations-log entry
  const char *logged;   // the one fault logged
};

struct SilentOnce : Payment, ::testing::WithParamInterface<SilentCase> {};

// The terminal leaves one pre-authorisation unanswered, then answers again:
// that payment is refused, the next one goes through, without a restart.
TEST_P(SilentOnce, TheNextPaymentGoesThrough) {
  const SilentCase &c = GetParam();
  // The order of the two answers matters: the first request meets the silent one and the second is
  // accepted.
  ready(std::string(R"({"answers":{"preauth":[)") + c.answers + "," + kAccepted + "]}}", c.scale);
  // The terminal is never reported missing after its connection.
  const int missing = testkit::count(peer.log(), R"("detected":false)");
  // The count above was taken once the terminal was connected, so reports of a missing terminal
  // sent during start-up are not held against this payment.
  emit("mennekes", "enable_visa_reader", R"({"max_cost":20})");
  EXPECT_TRUE(peer.wait_log(std::string(R"("accepted":false,"reason":")") + c.reason + "\"")) << log();
  EXPECT_TRUE(testkit::wait_until([&] { return ops_log().find(c.ops) != std::string::npos; })) << ops_log();
  ASSERT_TRUE(wait_log("entry_polling", 2)) << log();
  // This enables the reader a second time, and only after the return to polling, so the new
  // request starts from the same state as the first.
  authorized(20);
  // Exactly two requests: the unanswered one is given up, not sent again.
  EXPECT_EQ(testkit::count(terminal_log(), R"("kind": "preauth")"), 2);
  std::string l = log();
  // One start banner and one connection show that neither the process nor the link was renewed to
  // recover.
  EXPECT_EQ(testkit::count(l, "-----PAYMERD-----"), 1) << l;
  EXPECT_EQ(testkit::count(l, "New connection"), 1) << l;
  EXPECT_EQ(l.find("NO CONNECTION WITH TERMINAL"), std::string::npos) << l;
  EXPECT_EQ(testkit::count(peer.log(), R"("detected":false)"), missing) << peer.log();
  std::vector<std::string> faults = fault_lines();
  // ASSERT rather than EXPECT, because faults[0] is read next.
  ASSERT_EQ(faults.size(), 1u) << l;
  EXPECT_NE(faults[0].find(c.logged), std::string::npos) << faults[0];
}

// At the tenfold speed the three limits last 1.5 s, 20 s and 3 s of real time.
INSTANTIATE_TEST_SUITE_P(
    Terminal, SilentOnce,
    ::testing::Values(
        // Not taken within 15 s.
        SilentCase{"NotTaken", R"(["silent"])", 10, "host", "PED TIMEOUT", "did not take the request"},
        // Taken, but no card read within 200 s.
        SilentCase{"NoCardRead", R"(["ACK"])", 10, "ped", "PREAUTH ERROR", "READING PED TIMEOUT (0001)"},
        // The card read, then no answer within 30 s.
        SilentCase{"NoAnswer", R"(["ACK","SYN_H"])", 10, "ped", "PREAUTH ERROR", "PREAUTH PED TIMEOUT (0002)"}),
    [](const ::testing::TestParamInfo<SilentCase> &i) { return std::string(i.param.name); });

TEST_F(Payment, SaleFailingFourTimesIsReportedAndKeptPending) {
  ready(std::string(R"({"answers":{"preauth":[)") + kAccepted +
        R"(],"sale":[["ACK",{"class":"D","mark":"K#","code":"0509"}]]}})");
  authorized(20);
  emit("mennekes", "fsm", R"({"fsm":"charging"})");
  // The final cost must reach a machine that is already charging, hence the wait before it is
  // sent.
  ASSERT_TRUE(wait_log("entry_charging"));
  emit("mennekes", "cost", R"({"final_cost":12.5})");
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.visa_error","data":{"state":7,"ref":"0000"})"))
      << log();
  EXPECT_EQ(testkit::count(terminal_log(), R"("kind": "sale")"), 4);
  EXPECT_TRUE(wait_log("entry_polling", 2));
  testkit::Run r = broker.tool({"call", "paymerd", "get_pending_transactions"});
  EXPECT_EQ(testkit::count(r.out, "transactions_list"), 1) << r.out;
  // A pending entry reads operation number, amount in hundredths, uid and last error code: 12.5
  // gives 000001250, and 0509 is the terminal's refusal.
  EXPECT_NE(r.out.find("000123;000001250;PAY:0042;0509"), std::string::npos) << r.out;
  // The number is cleared although nothing was paid, because the debt is now held in the pending
  // list.
  EXPECT_TRUE(testkit::wait_until(
      [&] { return config().find("option last_bank_operation_id '0'") != std::string::npos; }))
      << config();
}

TEST_F(Payment, FinalCostASaleCannotCarryIsRecordedNotSent) {
  ready(std::string(R"({"answers":{"preauth":[)") + kAccepted + "]}}");
  authorized(20);
  emit("mennekes", "fsm", R"({"fsm":"charging"})");
  ASSERT_TRUE(wait_log("entry_charging"));
  // In thousandths 1500.0 is 1500000, seven digits, against the six of the amounts in the other
  // sales.
  emit("mennekes", "cost", R"({"final_cost":1500.0})");
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.visa_error","data":{"state":7,"ref":"0000"})"))
      << log();
  EXPECT_TRUE(wait_log("entry_polling", 2));
  EXPECT_EQ(terminal_log().find(R"("kind": "sale")"), std::string::npos);
  EXPECT_NE(ops_log().find("SALE ERROR\t1500.00"), std::string::npos) << ops_log();
  testkit::Run r = broker.tool({"call", "paymerd", "get_pending_transactions"});
  // The debt is still listed, in hundredths as 000150000. The code stays 0000 since the terminal
  // was never asked.
  EXPECT_NE(r.out.find("000123;000150000;PAY:0042;0000"), std::string::npos) << r.out;
}

TEST_F(Payment, LostSaleIsSettledWhenTheTerminalComesBack) {
  // The sale is taken, then the terminal goes silent (90 s, 9 s here) and
  // comes back with SYN: its last operation was the sale, whose receipt was
  // never sent.
  ready(std::string(R"({"answers":{"preauth":[)") + kAccepted +
        R"(],"sale":[["ACK",{"sleep":10},"SYN"]],)"
        R"("lastop":[["ACK",{"class":"C","lastop":"P","opn":1},"EOT"],["ACK",{"class":"C","lastop":"K","opn":123},"EOT"]]}})");
  // The script sleeps 10 s so that SYN comes just after the 9 s limit has run out. Of the two
  // lastop answers, the first serves the start-up and the second the recovery.
  authorized(20);
  emit("mennekes", "fsm", R"({"fsm":"charging"})");
  ASSERT_TRUE(wait_log("entry_charging"));
  emit("mennekes", "cost", R"({"final_cost":12.34})");
  // State 5 belongs to a sale that was taken and then left unanswered; one that was never taken
  // gives state 2, as in the last test.
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.visa_error","data":{"state":5,"ref":"0001"})"))
      << log();
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.visa_error","data":{"state":6,"ref":"0000"})"))
      << log();
  ASSERT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.recipe")")) << log();
  // Exactly one receipt: the recovery must not settle the same sale twice.
  EXPECT_EQ(testkit::count(peer.log(), ".recipe\""), 1);
  EXPECT_NE(peer.log().find(R"("operationNumber":123,"cost":12.34)"), std::string::npos) << peer.log();
  EXPECT_TRUE(wait_log("Last operation was a sale and ticket was not sent"));
  EXPECT_TRUE(wait_log("entry_polling", 2)) << log();
  testkit::Run r = broker.tool({"call", "paymerd", "get_pending_transactions"});
  EXPECT_EQ(r.out.find("000123"), std::string::npos) << r.out;
  EXPECT_NE(ops_log().find("\tSALE\t12.34"), std::string::npos) << ops_log();
}

TEST_F(Payment, RestartWithAnUnpaidSessionSellsTheNextFinalCost) {
  configure(1000, "");
  // configure() writes the whole file, so the connector section is added afterwards, by reading
  // the file back and writing it again with the section at its end.
  root.write("etc/config/paymerd",
             testkit::slurp(root.path("etc/config/paymerd")) +
                 "\nconfig connector 'mennekes'\n\toption last_bank_operation_id '321'\n");
  start_peer();
  start_terminal();
  start_daemon();
  ASSERT_TRUE(wait_log("entry_polling")) << log();
  emit("mennekes", "cost", R"({"final_cost":7.5})");
  ASSERT_TRUE(wait_terminal(R"("kind": "sale")")) << log();
  // No pre-authorisation ran in this process, so 000321 can only come from the configuration. The
  // amount 7.5 appears as 007500 and 000000750.
  EXPECT_NE(terminal_log().find(R"("000321", "01\u0014199", "007500", "000000750")"), std::string::npos)
      << terminal_log();
  EXPECT_TRUE(wait_log("Doing a SALE not in the usual charging flow"));
}

TEST_F(Payment, BusInterface) {
  configure();
  start_peer();
  // Real time: the terminal comes after the calls, within the start-up
  // limit (120 s) however slow the machine.
  start_daemon(1);
  ASSERT_TRUE(wait_log("uloop initialized"));
  EXPECT_NE(broker.tool({"call", "paymerd", "get_visa_status"}).out.find("disconnected"), std::string::npos);
  testkit::Run r = broker.tool({"call", "paymerd", "get_pending_transactions"});
  EXPECT_EQ(r.code, 0);
  // With nothing pending the call still succeeds, and the list's key is left out of the reply
  // altogether.
  EXPECT_EQ(r.out.find("transactions_list"), std::string::npos) << r.out;
  EXPECT_EQ(broker.tool({"call", "requests", "send_request"}).code, 0);
  start_terminal();
  ASSERT_TRUE(wait_log("entry_polling")) << log();
  // Objects of another unit or known ones: no restart; a new connector of
  // this unit: the daemon ends to discover again.
  testkit::BusPeer other(root, broker);
  // The first name begins with this unit's serial but goes on with a slash, so matching the serial
  // alone would wrongly take it for a new connector of this unit.
  ASSERT_TRUE(other.start(R"({"objects":[{"name":"7J2001000001/7J2001000002.ccs","methods":{}},)"
                          R"({"name":"7J2001000002.ccs","methods":{}}]})"));
  usleep(300 * 1000);
  EXPECT_TRUE(daemon.running());
  testkit::BusPeer fresh(root, broker);
  ASSERT_TRUE(fresh.start(R"({"objects":[{"name":"7J2001000001.schuko","methods":{}}]})"));
  // exit_status gives -1000 while the daemon is still running after the wait, so 0 means it ended
  // by itself and normally.
  EXPECT_EQ(exit_status(testkit::kWaitMs), 0);
  EXPECT_NE(log().find("discover whole plant again"), std::string::npos);
}

TEST_F(Payment, SaleNotTakenIsAskedAgainAfterThePreauthorisationWasTheLastOperation) {
  // The sale is not taken within 15 s (1.5 s here); the terminal comes back
  // with SYN and reports the pre-authorisation as its last operation:
  // charging had ended, so the final cost is sold.
  ready(std::string(R"({"answers":{"preauth":[)") + kAccepted +
        R"(],"sale":[[{"sleep":2.5},"SYN"],["ACK",{"class":"A","nsm":9},"EOT"]],)"
        R"("lastop":[["ACK",{"class":"C","lastop":"P","opn":1},"EOT"],["ACK",{"class":"C","lastop":"P","opn":123},"EOT"]]}})");
  // The first sale answer sleeps 2.5 s, past the 1.5 s limit, and sends SYN without an ACK; the
  // second accepts the repeated sale.
  authorized(20);
  emit("mennekes", "fsm", R"({"fsm":"charging"})");
  ASSERT_TRUE(wait_log("entry_charging"));
  emit("mennekes", "cost", R"({"final_cost":12.34})");
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.visa_error","data":{"state":2,"ref":"0001"})")) << log();
  EXPECT_TRUE(wait_log("Last operation was a preauth. Retry operation: 1")) << log();
  // The count of 2 covers the sale that was not taken and its repeat.
  ASSERT_TRUE(wait_terminal(R"("kind": "sale")", 2)) << log();
  EXPECT_TRUE(peer.wait_log(R"("operationNumber":123,"cost":12.34)")) << peer.log();
  // The last operation is again the pre-authorisation, but the final cost is known, so it must be
  // sold and not given back.
  EXPECT_EQ(terminal_log().find(R"("kind": "reversal")"), std::string::npos);
}
