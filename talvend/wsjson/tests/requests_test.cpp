// The central system's requests on connectors against a real central
// system (tests/ocpp/cs.js, ocpp-rpc in strict schema mode): remote start
// and stop, reset, availability, unlock, reservations and TriggerMessage.
// A point of two logical connectors whose controllers are ubus-peer stand-ins
// of the AC controller's contract; the machines' states are set per case and
// the events posted to them recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "../../tests/central_system.h"
#include "../../tests/one_point.h"
#include "connectors.h"
#include "loop.h"
#include "../../../runtime/util/tests/log_record.h"
#include "ocppchargingpointfsm.h"
#include "onliner.h"
#include "peers.h"
#include "queue.h"
#include "talvend.h"
#include "talvendfsm.h"
#include "whitelist.h"
#include "wsjson.h"

namespace {

// Bus object names of the two logical connectors, left and right. Expected peer log entries are
// composed from them, so they have to agree with the names SetUp registers with cp_lc_set_name and
// with the point it describes to the peer.
constexpr const char *kLeft = "7K0000000001.mennekesleft";
constexpr const char *kRight = "7K0000000001.mennekesright";

// Index 0 is the left machine, 1 the right one. The hook installed in SetUp hands out pointers
// into these strings, so an entry must not be replaced while such a pointer is still in use.
std::map<int, std::string> states;                 // by machine index
// Kept in the order of posting, which signals() preserves. Table-driven tests that compare signals
// clear it before each request, otherwise a case would also see the signals of the one before.
std::vector<std::pair<int, std::string>> posted;  // (machine, signal)

// The clock of the loop's timers, in milliseconds.
int64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened to 64 bits before the multiplication, so the product cannot overflow
  // where time_t is narrower. 12 s and 345678901 ns give 12000 + 345 = 12345.
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// A request handled between two readings of the station's own clock
// (time(), whole seconds), from a moment of the timers' clock on.
struct Handled {
  // The caller fills answered in after the request. Left at 0 it lies before asked, the loop in
  // armed_at_a_second_of then has no second to try, and the check fails.
  time_t asked = 0, answered = 0;
  int64_t since_ms = 0;
};
// Has to be called right before the request is sent: a later call could miss the second in which
// the station read its clock, and would make the time passed look shorter than it was.
Handled handling() { return {time(nullptr), 0, mono_ms()}; }

// The timer was armed while h was handled with the delay the station
// reckons at one of the seconds it could read meanwhile: no more than that
// delay is left, and no more than the time since has passed from it.
bool armed_at_a_second_of(const loop::Timeout &t, const Handled &h, const std::function<int64_t(time_t)> &delay_at) {
  // The remaining time is read before the elapsed time, so the elapsed time covers at least what
  // the timer has already run. In the other order a pause between the two readings could make a
  // correctly armed timer look too short.
  const int64_t left = t.remaining(), passed = mono_ms() - h.since_ms;
  // Which second the station read is not known, so each candidate is tried: asked at 100 and
  // answered at 102 tries 100, 101 and 102, and one match is enough.
  for (time_t second = h.asked; second <= h.answered; ++second) {
    const int64_t d = delay_at(second);
    // With a delay d of 600000, 599950 left and 80 passed, both conditions hold: 599950 <= 600000
    // and 599950 + 80 + 1 >= 600000. The extra 1 absorbs the rounding to whole milliseconds.
    if (left <= d && left + passed + 1 >= d) return true;
  }
  return false;
}

// Each test gets a bus broker, a peer in the controllers' place, and a central system, with the
// station code running in the test's own process. Nothing moves in the station unless the loop is
// pumped, which is why the helpers wait through testkit::pump_until instead of sleeping. A test
// sets the machine states, sends a request and then checks the answer, the posted signals, the
// configuration and both logs.
class WsRequests : public OnePoint {
 protected:
  // The order matters: configuration and connector names come first, then the hooks, then the bus
  // with its peer, and last the websocket, whose URL needs the port of the started central system.
  // ASSERT is used for the steps the later ones build on.
  void SetUp() override {
    OnePoint::SetUp();
    ASSERT_EQ(loop::init(), 0);
    copy_ocpp16_schemas(root);
    // OCPP connector 1 is the left logical connector, 2 the right one.
    connectors_set_conversion_type_source([] { return 2; });
    // The left connector is added first in both configurations. The tests address it there by
    // index 1 and the right one by index 2, whereas the cp_lc_ functions and the machines count
    // the same connectors from 0.
    uci_chargingpoint_add_connector(uci, "mennekesleft");
    uci_chargingpoint_add_connector(uci, "mennekesright");
    uci_chargingpoint_rt_add_connector(rt, "mennekesleft");
    uci_chargingpoint_rt_add_connector(rt, "mennekesright");
    uci_chargingpoint_common_physical_connectors_set(uci, 2);
    uci_chargingpoint_common_logical_connectors_set(uci, 2);
    cp_set_logical_connector_count(0, 2);
    const char *lcs[] = {kLeft, kRight};
    const char *sockets[] = {"7K0000000001.socketleft", "7K0000000001.socketright"};
    for (int j = 0; j < 2; ++j) {
      cp_lc_set_name(0, j, lcs[j]);
      // Machine index and logical connector index are the same number here, so key 0 of states and
      // a posted signal "0:..." both belong to the left connector.
      cp_lc_set_fsm_index(0, j, j);
      cp_lc_set_physical_connector_count(0, j, 1);
      cp_lc_set_physical_connector_name(0, j, 0, sockets[j]);
      // Both connectors start without a recorded physical connector.
      // ResetWithoutConnectorIdOfTheSession relies on this; tests that need one recorded set it to
      // 0 themselves.
      uci_chargingpoint_connector_connector_id_set(uci, j + 1, cp_fsm::kNoConnector);
      whitelist_init(cp_lc_reserved_whitelist(0, j));
    }
    uci_chargingpoint_common_chargeBoxId_set(uci, "CB 1");
    uci_chargingpoint_rt_common_online_set(rt, false);
    states = {{0, "ready"}, {1, "ready"}};
    posted.clear();
    // Replaces the real machines: a signal is recorded and changes no state, so a connector stays
    // in the state its case gave it however the request is handled. A machine index that is not in
    // states yields a null state.
    ws_set_machine_hooks([](int m, const char *s) { posted.emplace_back(m, s); },
                         [](int m) { return states.count(m) ? states[m].c_str() : nullptr; });
    onliner_set_lc_state_source([](int, int) { return "ready"; });
    // With empty callbacks these two timers send nothing should they expire. A frame of theirs in
    // the middle of a test would upset the exact number of calls that expect_trigger counts.
    cp_heartbeat_timer(0).cb = [](loop::Timeout &) {};
    cp_boot_timer(0).cb = [](loop::Timeout &) {};
    ASSERT_EQ(onliner_init(kSerial), 0);
    std::string d = peers::description({peers::point(kSerial, {{"socketleft", "mennekesleft"},
                                                               {"socketright", "mennekesright"}})});
    // Takes off the closing brace of the description so that the "listen" member can be appended
    // as its last one; the text added at the peer's start brings the brace back. The pattern 7K*
    // covers the close_authorization events that tests look for in the peer's log.
    d.pop_back();
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(peer.start(d + R"(,"listen":["7K*"]})"));
    ASSERT_EQ(bus.connect(), bus::STATUS_OK);
    // The station's code reaches the bus through this context, which is a member of the fixture.
    // TearDown therefore clears the pointer again before the bus is disconnected.
    context.ubus = &bus;
    talvend_fsm::talvendfsm.ctx = &context;
    ASSERT_TRUE(cs.start());
    // The port is known once the central system has been started, so the URL cannot be set
    // earlier, and it has to be in place before ws_io_open connects.
    uci_talvend_internal_backend_url_set(("ws://127.0.0.1:" + std::to_string(cs.port) + "/ocpp/").c_str());
    ASSERT_EQ(ws_io_init(), 0);
    ASSERT_EQ(ws_io_open(0), 0);
    // The station has to register before a test begins. The wait below ends when it counts as
    // online, and the idle() after it makes sure that no boot traffic is left to mix with the
    // first request of the test.
    queue_add_boot_notification(kSerial, {"KORVANTA", "M1M32A", kSerial, kSerial, "1.0", std::nullopt,
                                          std::nullopt, "AC", kSerial});
    ASSERT_TRUE(testkit::pump_until([] { return cp_online(kSerial) == 1; })) << log();
    ASSERT_TRUE(idle());
  }
  // The reset timer goes first, since its callback stops the loop. Then the hooks and the context
  // pointer let go of the test's objects before bus, websocket and central system are closed, and
  // the loop itself is ended after those that use it.
  void TearDown() override {
    cp_reset_timer(0).cancel();
    ws_set_machine_hooks([](int, const char *) {}, [](int) -> const char * { return nullptr; });
    talvend_fsm::talvendfsm.ctx = nullptr;
    bus.disconnect();
    ws_io_teardown();
    queue_in_flight_clear();
    cs.stop();
    loop::done();
    connectors_set_conversion_type_source(nullptr);
    OnePoint::TearDown();
  }
  std::string log() { return cs.log(); }
  // Nothing of ours in flight or queued.
  bool idle() {
    // Both conditions are needed: a message taken from the spool can still be waiting for its
    // reply, and an empty flight says nothing about messages still stored. Returns false if this
    // is not reached within testkit::kWaitMs.
    return testkit::pump_until([] { return !queue_in_flight(0) && talvend::kv_spool_is_empty(online_queue_dir(kSerial)) == 1; }, testkit::kWaitMs);
  }
  // Sends a request; its answer's payload, or "none" when the central
  // system gave up waiting. Whatever it queued is sent before this returns.
  std::string ask(const std::string &action, const std::string &params) {
    // The part that the "answer" and "no answer" log entries of this action share; the two
    // searches put their own beginning in front of it.
    std::string done = R"("method":")" + action + "\"";
    auto answers = [&] {
      return testkit::count(log(), R"({"ev":"answer",)" + done) + testkit::count(log(), R"({"ev":"no answer",)" + done);
    };
    // Taken before the command is sent. The log keeps growing over the whole test and may hold
    // earlier answers to the same action, so the wait is for one more than there were, not for the
    // first.
    int before = answers();
    EXPECT_TRUE(cs.command(R"({"call":")" + action + R"(","params":)" + params + "}"));
    EXPECT_TRUE(testkit::pump_until([&] { return answers() > before; })) << log();
    EXPECT_TRUE(idle());
    std::string l = log();
    size_t p = std::max(l.rfind(R"({"ev":"answer",)" + done), l.rfind(R"({"ev":"no answer",)" + done) + 1);
    if (p == std::string::npos + 1 || l.compare(p, 6, R"({"ev":)") != 0 || l.find("no answer", p) == p + 7)
      return "none";
    // Steps over the 9 characters of "result": to the start of the payload.
    size_t r = l.find(R"("result":)", p) + 9;
    // The payload is the last member of its log entry, so the end of the line less one closing
    // brace ends it: from "result":{"status":"Accepted"}} remains {"status":"Accepted"}.
    return l.substr(r, l.find('\n', r) - r - 1);
  }
  // Sends a frame the central system's own schema check would stop: the
  // station's answer ("CALLERROR <code>" for a CALLERROR), or "none". A
  // GetLocalListVersion after it shows that it was handled.
  std::string ask_raw(const std::string &action, const std::string &payload) {
    // A fresh number for each raw request, giving message ids such as r1 for the request and s1
    // for the one that follows it. Earlier frames stay in the log, and a reused id would find
    // their answers.
    std::string n = std::to_string(++raws);
    // Escapes quotes and nothing else, enough to put the frame into a JSON string. A payload with
    // a backslash of its own would not survive this.
    auto esc = [](std::string t) {
      std::string o;
      for (char c : t) o += c == '"' ? std::string("\\\"") : std::string(1, c);
      return o;
    };
    // Builds an OCPP CALL, message type 2: for n = 1, [2,"r1","UnlockConnector",{}].
    EXPECT_TRUE(cs.command(R"({"raw":")" + esc("[2,\"r" + n + "\",\"" + action + "\"," + payload + "]") + "\"}"));
    EXPECT_TRUE(cs.command(R"({"raw":"[2,\"s)" + n + R"(\",\"GetLocalListVersion\",{}]"})"));
    // Frames are logged as JSON strings, so their quotes appear with a backslash. The closing
    // quote belongs to the pattern, so that s1 does not match the answer to s10.
    std::string sentinel = R"([3,\"s)" + n + R"(\")";
    EXPECT_TRUE(testkit::pump_until([&] { return log().find(sentinel) != std::string::npos; })) << log();
    EXPECT_TRUE(idle());
    std::string l = log();
    // Message type 4 is a CALLERROR. Its code follows the message id directly and runs up to the
    // next backslash, which is the one of its closing quote.
    std::string error = R"([4,\"r)" + n + R"(\",\")";
    if (size_t e = l.find(error); e != std::string::npos) {
      e += error.size();
      return "CALLERROR " + l.substr(e, l.find('\\', e) - e);
    }
    // Message type 3 is a CALLRESULT. If neither this nor the error is in the log although the
    // second request was answered, the station has left the first without an answer.
    std::string head = R"([3,\"r)" + n + R"(\",)";
    size_t p = l.find(head);
    if (p == std::string::npos) return "none";
    p += head.size();
    std::string out;
    // Copies up to the ] that is followed by an unescaped quote, the end of the logged frame, and
    // drops the backslashes: {\"status\":\"Rejected\"}]" becomes {"status":"Rejected"}, ready to
    // be compared with what ask returns.
    for (size_t k = p; k < l.size() && l.compare(k, 2, "]\"") != 0; ++k)
      if (l[k] != '\\') out += l[k];
    return out;
  }
  // ask, or ask_raw for params written "raw{...}".
  std::string request(const std::string &action, const std::string &params) {
    // rfind from position 0 can match at the very start only, so "raw" elsewhere in the params
    // does not count. The three letters are cut off before the payload is sent.
    return params.rfind("raw", 0) == 0 ? ask_raw(action, params.substr(3)) : ask(action, params);
  }
  // The calls the peer's objects received since mark (a peer log offset).
  std::string peer_since(size_t mark) {
    std::string l = peer.log();
    // A mark equal to the size of the log means that nothing has been added since, and gives an
    // empty string.
    return mark < l.size() ? l.substr(mark) : "";
  }
  // The frames the central system received since mark (a log offset).
  std::string cs_since(size_t mark) {
    std::string l = log();
    return mark < l.size() ? l.substr(mark) : "";
  }
  // A trigger request: its answer {"status":answer}, then exactly these
  // frames at the central system.
  void expect_trigger(const std::string &action, const std::string &params, const char *answer,
                      const std::vector<std::string> &frames) {
    // Marked before the request: the triggered frames can arrive while ask is still waiting for
    // the station to become idle, and a later mark would miss them.
    size_t mark = log().size();
    EXPECT_EQ(ask(action, params), std::string(R"({"status":")") + answer + "\"}");
    for (const auto &f : frames)
      EXPECT_TRUE(testkit::pump_until([&] { return cs_since(mark).find(f) != std::string::npos; })) << f << cs_since(mark);
    // A condition that is never met simply runs the loop for 100 ms, giving a surplus frame the
    // time to arrive before the calls are counted.
    testkit::pump_until([] { return false; }, 100);
    // The loop above shows that the expected frames came, this count that no others did. With an
    // empty list it means the station sent no call at all. The order of the frames is not checked.
    EXPECT_EQ(testkit::count(cs_since(mark), R"("ev":"call")"), static_cast<int>(frames.size())) << cs_since(mark);
  }
  static std::string signals() {
    std::string s;
    // For example "0:UID,1:UID" when both machines were signalled, and an empty string when none
    // was.
    for (const auto &[m, sig] : posted) s += (s.empty() ? "" : ",") + std::to_string(m) + ":" + sig;
    return s;
  }
  // The peer is constructed with the broker and therefore declared after it. Members are destroyed
  // in the reverse order, so the broker outlives the peer.
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  bus::Context bus;
  talvend_context context;
  CentralSystem cs{root};
  int raws = 0;
};

// An idTag of 20 characters in 40 bytes: as long as an idTag may be.
const std::string kWideTag = [] {
  std::string s;
  // Each turn adds one letter, the two UTF-8 bytes C3 84, so 20 turns give 40 bytes. A limit
  // counted in bytes would refuse this tag. The letter is a capital already, so the tag comes out
  // of the upper-casing as it went in.
  for (int k = 0; k < 20; ++k) s += "\xC3\x84";
  return s;
}();

// An accepted start leaves three traces, all checked per case: the upper-cased tag as the common
// uid, a UID signal to each machine concerned, and the RemoteStart_Tran flag of those connectors.
// A start on a reserved connector is the exception, accepted with its flag left false. A refused
// one must leave none of them.
TEST_F(WsRequests, RemoteStartTransaction) {
  struct Case {
    // left and right are the machine states the hook reports, left_fsm and right_fsm the state
    // words in the runtime configuration. Both count: a connector whose machine says "ready" is
    // still refused while its word is "waiting unplug".
    const char *name, *left, *right, *left_fsm, *right_fsm;
    // Swapping reverses the order of the bytes, that is of pairs of hex digits: 0a1b2c3d becomes
    // 3D2C1B0A.
    bool swap;
    std::string params;
    // A uid of "0" is the value set before each request, so expecting it means that the tag was
    // not written.
    const char *answer, *signals, *uid;
    int remote_left, remote_right;
  } cases[] = {
      {"connector 1 ready, swapped tag", "ready", "ready", "available", "available", true,
       R"({"connectorId":1,"idTag":"0a1b2c3d"})", R"({"status":"Accepted"})", "0:UID", "3D2C1B0A", 1, 0},
      {"PAY tags are never swapped", "ready", "ready", "available", "available", true,
       R"({"connectorId":2,"idTag":"pay0a1b"})", R"({"status":"Accepted"})", "1:UID", "PAY0A1B", 0, 1},
      {"waiting unplug: refused before anything is written", "ev_connected", "ready", "waiting unplug", "available",
       false, R"({"connectorId":1,"idTag":"AA11"})", R"({"status":"Rejected"})", "", "0", 0, 0},
      {"no connector, both free", "ready", "ev_connected", "available", "available", false, R"({"idTag":"BB22"})",
       R"({"status":"Accepted"})", "0:UID,1:UID", "BB22", 1, 1},
      {"no connector, both waiting unplug", "ready", "ready", "waiting unplug", "waiting unplug", false,
       R"({"idTag":"BB22"})", R"({"status":"Rejected"})", "", "0", 0, 0},
      {"no connector, left charging", "meter", "ready", "charging", "available", false, R"({"idTag":"CC33"})",
       R"({"status":"Accepted"})", "1:UID", "CC33", 0, 1},
      {"no connector, none free", "meter", "reserved", "charging", "reserved", false, R"({"idTag":"CC33"})",
       R"({"status":"Rejected"})", "", "0", 0, 0},
      {"connector beyond physical_connectors", "ready", "ready", "available", "available", false,
       R"({"connectorId":3,"idTag":"DD44"})", R"({"status":"Rejected"})", "", "0", 0, 0},
      {"busy connector", "ready", "finishing", "available", "available", false,
       R"({"connectorId":2,"idTag":"DD44"})", R"({"status":"Rejected"})", "", "0", 0, 0},
      {"reserved for another tag", "reserved", "ready", "reserved", "available", false,
       R"({"connectorId":1,"idTag":"EE55"})", R"({"status":"Rejected"})", "", "0", 0, 0},
      {"reserved for this tag", "reserved", "ready", "reserved", "available", false,
       R"({"connectorId":1,"idTag":"ff66"})", R"({"status":"Accepted"})", "0:UID", "FF66", 0, 0},
      {"no idTag: refused by its schema", "ready", "ready", "available", "available", false,
       R"(raw{"connectorId":1})", "CALLERROR OccurenceConstraintViolation", "", "0", 0, 0},
      {"a tag of 20 characters in 40 bytes", "ready", "ready", "available", "available", false,
       R"({"connectorId":1,"idTag":")" + kWideTag + R"("})", R"({"status":"Accepted"})", "0:UID", kWideTag.c_str(), 1,
       0},
  };
  // Reserves the left connector for FF66 for one hour, far longer than the test takes. The entry
  // is in upper case while the request carries ff66, so the match depends on the tag being
  // converted first; EE55 has no entry and is refused.
  whitelist_insert(cp_lc_reserved_whitelist(0, 0), "FF66", nullptr, time(nullptr) + 3600, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    states = {{0, c.left}, {1, c.right}};
    posted.clear();
    uci_talvend_internal_swap_uid_set(c.swap);
    uci_chargingpoint_rt_common_uid_set(rt, "0");
    // An accepted start leaves its flag and its physical connector behind. Both are put back for
    // each case, or a refused request after it would seem to have written them.
    for (int j = 1; j <= 2; ++j) {
      uci_chargingpoint_rt_connector_RemoteStart_Tran_set(rt, j, false);
      uci_chargingpoint_rt_connector_fsm_set(rt, j, j == 1 ? c.left_fsm : c.right_fsm);
      uci_chargingpoint_connector_connector_id_set(uci, j, cp_fsm::kNoConnector);
    }
    EXPECT_EQ(request("RemoteStartTransaction", c.params), c.answer);
    EXPECT_EQ(signals(), c.signals);
    EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), c.uid);
    EXPECT_EQ(uci_chargingpoint_rt_connector_RemoteStart_Tran_get(rt, 1), c.remote_left != 0);
    EXPECT_EQ(uci_chargingpoint_rt_connector_RemoteStart_Tran_get(rt, 2), c.remote_right != 0);
  }
  // The accepted start on connector 1 wrote its physical connector; the
  // reserved one took the tag as its session's.
  EXPECT_STREQ(uci_chargingpoint_connector_session_uid_get(uci, 1), "FF66");
  // ocpp-rpc reports this event for messages that do not fit the OCPP schemas. None in the log
  // means that what the station sent passed the strict check in every case above.
  EXPECT_EQ(testkit::count(log(), "strictValidationFailure"), 0) << log();
}

TEST_F(WsRequests, RemoteStartWritesThePhysicalConnector) {
  states = {{0, "ready"}, {1, "ready"}};
  EXPECT_EQ(ask("RemoteStartTransaction", R"({"connectorId":2,"idTag":"AB"})"), R"({"status":"Accepted"})");
  // The id counts the physical connectors within the logical one from 0. Connector 2 has a single
  // socket, so 0 is recorded and not 2, while the connector that was not addressed keeps
  // kNoConnector.
  EXPECT_EQ(uci_chargingpoint_connector_connector_id_get(uci, 2), 0);
  EXPECT_EQ(uci_chargingpoint_connector_connector_id_get(uci, 1), cp_fsm::kNoConnector);
}

// The request names a transaction and no connector, so the station has to find the connector by
// its stored transaction id. Stopping then works like presenting the card again: the session's uid
// becomes the common uid and the machine gets UID. In a state without a running transaction the
// answer is Rejected, even where the pending plug-in is cancelled.
TEST_F(WsRequests, RemoteStopTransaction) {
  struct Case {
    const char *name, *left, *right;
    std::string params;
    const char *answer, *signals, *peer_call;
    // 255 is written before each request, so expecting it means the stop reason was not touched.
    // The accepted stops leave 7.
    int stop_reason_left;
  } cases[] = {
      {"the session of a metering connector", "meter", "wait_start_transaction", R"({"transactionId":42})",
       R"({"status":"Accepted"})", "0:UID", nullptr, 7},
      {"a faulted connector's session", "faulted", "ready", R"({"transactionId":42})", R"({"status":"Accepted"})",
       "0:UID", nullptr, 7},
      {"waiting for its StartTransaction: the plug-in is dropped", "ready", "wait_start_transaction",
       R"({"transactionId":43})", R"({"status":"Rejected"})", "1:AVAILABLE",
       R"("object":"7K0000000001.mennekesright","method":"set_fsm","args":{"fsm":"cancel_plugin"})", 255},
      {"finishing", "finishing", "ready", R"({"transactionId":42})", R"({"status":"Rejected"})", "", nullptr, 255},
      {"unknown transaction", "meter", "meter", R"({"transactionId":99})", R"({"status":"Rejected"})", "", nullptr,
       255},
      {"invalid payload", "meter", "meter", R"(raw{"transactionId":"42"})", R"({"status":"Rejected"})", "", nullptr,
       255},
  };
  // Set once for the whole table: 42 belongs to the left connector and 43 to the right one,
  // whatever the states of a case. The invalid payload also names 42, but as a string, so its
  // refusal comes from the type and not from an unknown id.
  uci_chargingpoint_connector_transaction_id_set(uci, 1, 42);
  uci_chargingpoint_connector_transaction_id_set(uci, 2, 43);
  uci_chargingpoint_connector_session_uid_set(uci, 1, "04A1B2");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    states = {{0, c.left}, {1, c.right}};
    posted.clear();
    uci_chargingpoint_rt_connector_stop_reason_set(rt, 1, 255);
    uci_chargingpoint_rt_common_uid_set(rt, "0");
    size_t mark = peer.log().size();
    EXPECT_EQ(request("RemoteStopTransaction", c.params), c.answer);
    EXPECT_EQ(signals(), c.signals);
    EXPECT_EQ(uci_chargingpoint_rt_connector_stop_reason_get(rt, 1), c.stop_reason_left);
    // In the accepted cases the common uid, "0" before the request, has to be that of the session;
    // this is what lets the machine treat the signal as coming from the session's own card.
    if (c.stop_reason_left == 7) {
      EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), "04A1B2");
    }
    if (c.peer_call) {
      EXPECT_TRUE(peer.wait_log(c.peer_call)) << peer_since(mark);
    }
  }
}

// With no session on either connector the reset is not put off: the timer is armed at once and
// nothing is left to do later.
TEST_F(WsRequests, ResetSoftWithoutSession) {
  size_t mark = log().size(), pmark = peer.log().size();
  EXPECT_EQ(ask("Reset", R"({"type":"Soft"})"), R"({"status":"Accepted"})");
  // The answer went out first; the timer then ends the process.
  loop::Timeout &t = cp_reset_timer(0);
  EXPECT_TRUE(t.pending());
  // More than a second has to be left, so that the answer and the status notifications can still
  // go out before the process ends.
  EXPECT_GT(t.remaining(), 1000);
  // Cancelled so that it cannot stop the loop while the rest of the test still pumps it. The
  // callback is called by hand further down instead.
  t.cancel();
  // 1 after a Soft request; the Hard reset in the next test leaves 0.
  EXPECT_EQ(uci_chargingpoint_common_remote_reset_type_get(uci), 1);
  EXPECT_EQ(uci_chargingpoint_common_todo_remote_reset_get(uci), 0);
  // One Unavailable per connector, reported for the point as a whole (the
  // reset kind of the connector ids).
  const std::string unavailable =
      R"("method":"StatusNotification","params":{"connectorId":0,"errorCode":"NoError","info":"reset","status":"Unavailable")";
  EXPECT_TRUE(testkit::pump_until([&] { return testkit::count(cs_since(mark), unavailable) == 2; })) << cs_since(mark);
  for (const char *lc : {kLeft, kRight})
    EXPECT_TRUE(peer.wait_log(std::string(R"("object":")") + lc + R"(","method":"set_fsm","args":{"fsm":"available"})"))
        << peer_since(pmark);
  // The timer ends the daemon through its usual end (its loop stops; the
  // connection is closed in order and the service manager starts it again).
  LogRecord rec;
  cp_fsm::reset_timer_cb(cp_reset_timer(0));
  EXPECT_TRUE(loop::cancelled());
  // The log tells the two kinds of end apart: "Soft Reset" has to be there and "reboot!!" must not
  // be.
  const std::vector<std::string> lines = rec.at(LOG_INFO);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Soft Reset"), lines.end()) << testing::PrintToString(lines);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "reboot!!"), lines.end()) << testing::PrintToString(lines);
}

// A reset during a session is accepted but kept as a task: the session is asked to close, its stop
// reason is set, and the timer stays unarmed. The idle connector is taken out of use at once, so
// that no new session can begin on it meanwhile.
TEST_F(WsRequests, ResetHardDuringASessionWaitsForItsEnd) {
  states = {{0, "meter"}, {1, "ready"}};
  uci_chargingpoint_connector_session_uid_set(uci, 1, "04A1B2");
  // With physical connector 0 recorded, the closing event carries the name of the left socket. The
  // next test leaves it unset and gets the name of the logical connector.
  uci_chargingpoint_connector_connector_id_set(uci, 1, 0);
  size_t mark = log().size(), pmark = peer.log().size();
  EXPECT_EQ(ask("Reset", R"({"type":"Hard"})"), R"({"status":"Accepted"})");
  EXPECT_FALSE(cp_reset_timer(0).pending());
  EXPECT_EQ(uci_chargingpoint_common_todo_remote_reset_get(uci), 1);
  EXPECT_EQ(uci_chargingpoint_common_remote_reset_type_get(uci), 0);
  EXPECT_EQ(uci_chargingpoint_rt_connector_stop_reason_get(rt, 1), 2);
  EXPECT_TRUE(peer.wait_log(
      R"("event":"7K0000000001.socketleft.close_authorization","data":{"uid":"04A1B2","accepted":true,"reason":"remote_reset","from":"talvend"})"))
      << peer_since(pmark);
  EXPECT_TRUE(peer.wait_log(std::string(R"("object":")") + kRight + R"(","method":"set_fsm","args":{"fsm":"reset"})"))
      << peer_since(pmark);
  // Exactly one call, the one to the right connector: the controller with the running session must
  // not be told to reset.
  EXPECT_EQ(testkit::count(peer_since(pmark), R"("method":"set_fsm")"), 1) << peer_since(pmark);
  EXPECT_TRUE(testkit::pump_until([&] { return testkit::count(cs_since(mark), R"("info":"reset")") == 1; }))
      << cs_since(mark);
  // The wait above ends as soon as one notification is there. Another 200 ms let a second one
  // arrive, which the repeated count would then show.
  testkit::pump_until([] { return false; }, 200);
  EXPECT_EQ(testkit::count(cs_since(mark), R"("info":"reset")"), 1) << cs_since(mark);
}

// Here both connectors are in a session, so both have to receive the closing event. The Soft reset
// leaves stop reason 8 where the Hard one left 2.
TEST_F(WsRequests, ResetWithoutConnectorIdOfTheSession) {
  // No physical connector recorded: the logical connector gets the event.
  states = {{0, "occupied"}, {1, "meter"}};
  size_t pmark = peer.log().size();
  EXPECT_EQ(ask("Reset", R"({"type":"Soft"})"), R"({"status":"Accepted"})");
  EXPECT_TRUE(peer.wait_log(std::string(R"("event":")") + kLeft + R"(.close_authorization")")) << peer_since(pmark);
  EXPECT_TRUE(peer.wait_log(std::string(R"("event":")") + kRight + R"(.close_authorization")")) << peer_since(pmark);
  EXPECT_EQ(uci_chargingpoint_rt_connector_stop_reason_get(rt, 2), 8);
  EXPECT_EQ(uci_chargingpoint_common_remote_reset_type_get(uci), 1);
  EXPECT_FALSE(cp_reset_timer(0).pending());
}

// Connector 0 addresses the whole point and gets one answer for both connectors, the worst of
// theirs: Rejected before Scheduled before Accepted. The answers have to be known before anything
// is changed, because one refusal must leave the other connector as it was.
TEST_F(WsRequests, ChangeAvailability) {
  struct Case {
    const char *name, *left, *right;
    std::string params;
    const char *answer;
    int todo_left, todo_right;  // todo_scheduled_inoperative afterwards
    // The word sent to the controller with set_fsm, or null where no call may be made. A connector
    // in a session gets none when made inoperative; the scheduled flag remembers it instead.
    const char *set_left, *set_right;
  } cases[] = {
      {"point inoperative during a session: scheduled", "meter", "ready",
       R"({"connectorId":0,"type":"Inoperative"})", "Scheduled", 1, 1, nullptr, "standby"},
      {"Rejected outranks Scheduled, and changes none", "meter", "finishing",
       R"({"connectorId":0,"type":"Inoperative"})", "Rejected", 0, 0, nullptr, nullptr},
      {"a refusal of one leaves the other as it was", "ready", "faulted", R"({"connectorId":0,"type":"Operative"})",
       "Rejected", 0, 0, nullptr, nullptr},
      {"faulted connector inoperative", "faulted", "ready", R"({"connectorId":1,"type":"Inoperative"})", "Accepted",
       1, 0, "standby", nullptr},
      {"faulted connector operative", "faulted", "ready", R"({"connectorId":1,"type":"Operative"})", "Rejected", 0,
       0, nullptr, nullptr},
      {"unavailable connector operative", "ready", "unavailable", R"({"connectorId":2,"type":"Operative"})",
       "Accepted", 0, 0, nullptr, "available"},
      {"session ends operative again", "ready", "meter", R"({"connectorId":2,"type":"Operative"})", "Accepted", 0, 0,
       nullptr, nullptr},
      {"update_firmware inoperative", "update_firmware", "ready", R"({"connectorId":1,"type":"Inoperative"})",
       "Rejected", 0, 0, nullptr, nullptr},
      {"connector beyond the point", "ready", "ready", R"({"connectorId":3,"type":"Operative"})", "Rejected", 0, 0,
       nullptr, nullptr},
      {"negative connector", "ready", "ready", R"(raw{"connectorId":-1,"type":"Operative"})", "Rejected", 0, 0,
       nullptr, nullptr},
      {"invalid payload", "ready", "ready", R"(raw{"connectorId":1})", "Rejected", 0, 0, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    states = {{0, c.left}, {1, c.right}};
    // A case that makes a connector inoperative leaves its flag set, so both are cleared before
    // the next request is judged by them.
    for (int j = 1; j <= 2; ++j) uci_chargingpoint_connector_todo_scheduled_inoperative_set(uci, j, false);
    // A new mark for each case keeps the count at the end of the loop to the calls of this request
    // alone.
    size_t pmark = peer.log().size();
    EXPECT_EQ(request("ChangeAvailability", c.params), std::string(R"({"status":")") + c.answer + "\"}");
    EXPECT_EQ(uci_chargingpoint_connector_todo_scheduled_inoperative_get(uci, 1), c.todo_left != 0);
    EXPECT_EQ(uci_chargingpoint_connector_todo_scheduled_inoperative_get(uci, 2), c.todo_right != 0);
    // Calls reach the peer's log on their own time: one that must come is
    // waited for, then the count says nothing else came.
    int sets = 0;
    for (auto [lc, word] : {std::pair{kLeft, c.set_left}, std::pair{kRight, c.set_right}}) {
      if (!word) continue;
      ++sets;
      EXPECT_TRUE(peer.wait_log(std::string(R"("object":")") + lc + R"(","method":"set_fsm","args":{"fsm":")" + word +
                                "\"}"))
          << peer_since(pmark);
    }
    EXPECT_EQ(testkit::count(peer_since(pmark), R"("method":"set_fsm")"), sets) << peer_since(pmark);
  }
}

// The machine's state decides what unlocking means. Without a session in progress the lock is
// opened directly; otherwise the session is closed with the reason remote_unlock, and the answer
// is Unlocked in both cases.
TEST_F(WsRequests, UnlockConnector) {
  struct Case {
    const char *name, *left;
    std::string params;
    const char *answer, *seen;
    int stop_reason;
  } cases[] = {
      {"idle: the socket unlocked", "ready", R"({"connectorId":1})", "Unlocked",
       R"("object":"7K0000000001.socketleft","method":"set_lock_m3","args":{"lockm3":false})", 255},
      {"during a session: the session is closed", "meter", R"({"connectorId":1})", "Unlocked",
       R"("event":"7K0000000001.socketleft.close_authorization","data":{"uid":"04A1B2","accepted":true,"reason":"remote_unlock","from":"talvend"})",
       9},
      {"faulted with a session", "faulted", R"({"connectorId":1})", "Unlocked",
       R"("reason":"remote_unlock")", 9},
      {"connector 0", "ready", R"({"connectorId":0})", "UnlockFailed", nullptr, 255},
      {"connector beyond the point", "ready", R"({"connectorId":3})", "UnlockFailed", nullptr, 255},
      {"invalid payload", "ready", R"(raw{})", "UnlockFailed", nullptr, 255},
  };
  // These values stay for all cases, the idle one included: although a session uid is stored, the
  // state "ready" alone makes the station open the lock and leave the stop reason at 255.
  uci_chargingpoint_connector_session_uid_set(uci, 1, "04A1B2");
  uci_chargingpoint_connector_connector_id_set(uci, 1, 0);
  uci_chargingpoint_connector_session_set(uci, 1, true);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    states = {{0, c.left}, {1, "ready"}};
    uci_chargingpoint_rt_connector_stop_reason_set(rt, 1, 255);
    size_t pmark = peer.log().size();
    EXPECT_EQ(request("UnlockConnector", c.params), std::string(R"({"status":")") + c.answer + "\"}");
    EXPECT_EQ(uci_chargingpoint_rt_connector_stop_reason_get(rt, 1), c.stop_reason);
    if (c.seen) {
      // Searches from the mark of this case on, because two cases in a row cause a remote_unlock
      // event and the first one's would otherwise satisfy the second.
      EXPECT_TRUE(testkit::pump_until([&] { return peer_since(pmark).find(c.seen) != std::string::npos; }))
          << peer_since(pmark);
    }
  }
  // A socket whose controller does not answer the unlock: not unlocked.
  cp_lc_set_physical_connector_name(0, 1, 0, "7K0000000001.gone");
  EXPECT_EQ(ask("UnlockConnector", R"({"connectorId":2})"), R"({"status":"UnlockFailed"})");
}

// The cases build on each other: the first one stores reservation 7 on the left connector, and
// each later one has to leave that id in place, whatever state the connector is set to.
TEST_F(WsRequests, ReserveNowAndCancel) {
  // A date in the protocol's format, s seconds from now; the negative value of the expired case
  // gives one already past. The dates are fixed when the table is built, and an hour leaves ample
  // room for all cases to run.
  auto at = [](int s) { return ws_format_datetime(time(nullptr) + s); };
  auto reserve = [&](int connector, int id, const std::string &tag, const std::string &expiry) {
    // Tag and parent tag are sent in lower case on purpose: the list is expected to hold AB12 and
    // CD34.
    return R"({"connectorId":)" + std::to_string(connector) + R"(,"reservationId":)" + std::to_string(id) +
           R"(,"idTag":")" + tag + R"(","parentIdTag":"cd34","expiryDate":")" + expiry + "\"}";
  };
  struct Case {
    const char *name, *left;
    std::string params;
    const char *answer;
    int reservation_id;  // of the left connector afterwards
    bool reserved_call;  // set_fsm "reserved" to the left connector
  } cases[] = {
      {"idle connector", "ready", reserve(1, 7, "ab12", at(3600)), R"({"status":"Accepted"})", 7, true},
      {"the same reservation again", "reserved", reserve(1, 7, "ab12", at(3600)), R"({"status":"Accepted"})", 7,
       false},
      {"another reservation on a reserved connector", "reserved", reserve(1, 8, "ab12", at(3600)),
       R"({"status":"Occupied"})", 7, false},
      // Every state of a plugged car or a session is Occupied (Preparing,
      // Charging, SuspendedEV(SE), Finishing).
      {"plugged, no session (Preparing)", "ev_connected", reserve(1, 9, "ab12", at(3600)),
       R"({"status":"Occupied"})", 7, false},
      {"authorizing (Preparing)", "auth_plugin", reserve(1, 9, "ab12", at(3600)), R"({"status":"Occupied"})", 7,
       false},
      {"waiting for the start", "wait_start_transaction", reserve(1, 9, "ab12", at(3600)),
       R"({"status":"Occupied"})", 7, false},
      {"starting", "start_transaction", reserve(1, 9, "ab12", at(3600)), R"({"status":"Occupied"})", 7, false},
      {"charging", "meter", reserve(1, 9, "ab12", at(3600)), R"({"status":"Occupied"})", 7, false},
      {"session", "occupied", reserve(1, 9, "ab12", at(3600)), R"({"status":"Occupied"})", 7, false},
      {"authorizing the stop", "auth_plugout", reserve(1, 9, "ab12", at(3600)), R"({"status":"Occupied"})", 7,
       false},
      {"stopping", "stop_transaction", reserve(1, 9, "ab12", at(3600)), R"({"status":"Occupied"})", 7, false},
      {"finishing", "finishing", reserve(1, 9, "ab12", at(3600)), R"({"status":"Occupied"})", 7, false},
      {"unavailable", "unavailable", reserve(1, 9, "ab12", at(3600)), R"({"status":"Unavailable"})", 7, false},
      {"updating firmware (Unavailable)", "update_firmware", reserve(1, 9, "ab12", at(3600)),
       R"({"status":"Unavailable"})", 7, false},
      {"faulted", "faulted", reserve(1, 9, "ab12", at(3600)), R"({"status":"Faulted"})", 7, false},
      {"not booted yet", "boot", reserve(1, 9, "ab12", at(3600)), R"({"status":"Rejected"})", 7, false},
      {"starting up", "init_cp", reserve(1, 9, "ab12", at(3600)), R"({"status":"Rejected"})", 7, false},
      {"expired", "ready", reserve(1, 9, "ab12", at(-60)), R"({"status":"Rejected"})", 7, false},
      {"idTag 0", "ready", reserve(1, 9, "0", at(3600)), R"({"status":"Rejected"})", 7, false},
      {"connector 0 is never reserved", "ready", reserve(0, 9, "ab12", at(3600)), R"({"status":"Rejected"})", 7,
       false},
      {"connector beyond the point", "ready", reserve(3, 9, "ab12", at(3600)), R"({"status":"Rejected"})", 7, false},
      {"expiry that does not parse", "ready", "raw" + reserve(1, 9, "ab12", "soon"), R"({"status":"Rejected"})", 7,
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    states = {{0, c.left}, {1, "ready"}};
    size_t pmark = peer.log().size();
    EXPECT_EQ(request("ReserveNow", c.params), c.answer);
    EXPECT_EQ(uci_chargingpoint_connector_reservation_id_get(uci, 1), c.reservation_id);
    if (c.reserved_call) {
      EXPECT_TRUE(peer.wait_log(std::string(R"("object":")") + kLeft + R"(","method":"set_fsm","args":{"fsm":"reserved"})"))
          << peer_since(pmark);
    } else {
      // Counted from this case's mark. Repeating the same reservation also belongs here: it is
      // accepted, but the controller is already in reserved and is not told again.
      EXPECT_EQ(testkit::count(peer_since(pmark), R"("method":"set_fsm")"), 0) << peer_since(pmark);
    }
  }
  // One entry under its parent: the upper-cased tag, status accepted.
  whitelist *w = cp_lc_reserved_whitelist(0, 0);
  // An empty list counts 1, as seen after the cancellation below, so 3 stands for that one, the
  // parent CD34 and the tag AB12 under it. The repeated requests have not added entries.
  EXPECT_EQ(whitelist_count(w), 3);
  EXPECT_EQ(whitelist_status(w, "AB12"), 0);
  // The list is also kept in a file. It is checked separately from memory, here for having both
  // tags and after the cancellation for having lost the reserved one.
  std::string dot = testkit::slurp(root.path("home/talvend/offline/7K0000000001/reserved_0.dot"));
  EXPECT_NE(dot.find("AB12"), std::string::npos) << dot;
  EXPECT_NE(dot.find("CD34"), std::string::npos) << dot;

  states = {{0, "reserved"}, {1, "ready"}};
  size_t pmark = peer.log().size();
  EXPECT_EQ(ask("CancelReservation", R"({"reservationId":99})"), R"({"status":"Rejected"})");
  EXPECT_EQ(ask("CancelReservation", R"({"reservationId":7})"), R"({"status":"Accepted"})");
  EXPECT_TRUE(peer.wait_log(std::string(R"("object":")") + kLeft + R"(","method":"set_fsm","args":{"fsm":"available"})"))
      << peer_since(pmark);
  EXPECT_EQ(whitelist_count(w), 1);
  EXPECT_EQ(testkit::slurp(root.path("home/talvend/offline/7K0000000001/reserved_0.dot")).find("AB12"),
            std::string::npos);
  // Not in reserved (the controller has not followed yet): refused.
  states = {{0, "ready"}, {1, "ready"}};
  EXPECT_EQ(ask("CancelReservation", R"({"reservationId":7})"), R"({"status":"Rejected"})");
  // A tag of 20 characters in 40 bytes is as long as a tag may be.
  EXPECT_EQ(request("ReserveNow", reserve(1, 12, kWideTag, at(3600))), R"({"status":"Accepted"})");
  EXPECT_EQ(uci_chargingpoint_connector_reservation_id_get(uci, 1), 12);
  EXPECT_EQ(whitelist_status(w, kWideTag.c_str()), 0);
  EXPECT_EQ(testkit::count(log(), "strictValidationFailure"), 0) << log();
}

// A reservationId already in use is replaced: its connector and expiry
// are those of the last ReserveNow, and one CancelReservation removes it.
TEST_F(WsRequests, ReservationIdIsReplaced) {
  // Every expiry sent counts from this moment: the station keeps the date
  // itself.
  const time_t t0 = time(nullptr);
  // The tag is the same in all requests, so the cases differ in connector, id and expiry alone.
  auto reserve = [t0](int connector, int id, int seconds) {
    return R"({"connectorId":)" + std::to_string(connector) + R"(,"reservationId":)" + std::to_string(id) +
           R"(,"idTag":"ab12","expiryDate":")" + ws_format_datetime(t0 + seconds) + "\"}";
  };
  // The middle of an expected log entry: the object's name goes before it, the state word and the
  // closing characters after it.
  const std::string set_fsm = R"(","method":"set_fsm","args":{"fsm":")";
  struct Case {
    const char *name, *left, *right;
    std::string params;
    const char *answer;
    int left_id, right_id;              // reservation ids afterwards
    int left_expiry;                    // seconds from t0 the left reservation ends at, 0 none
    const char *left_call, *right_call;  // set_fsm words sent, "" none
  } cases[] = {
      {"reserve the left connector", "ready", "ready", reserve(1, 7, 600), R"({"status":"Accepted"})", 7, 0, 600,
       "reserved", ""},
      {"the same id later: the new expiry holds", "reserved", "ready", reserve(1, 7, 1800),
       R"({"status":"Accepted"})", 7, 0, 1800, "", ""},
      {"the same id sooner", "reserved", "ready", reserve(1, 7, 300), R"({"status":"Accepted"})", 7, 0, 300, "",
       ""},
      {"another id on the reserved connector", "reserved", "ready", reserve(1, 8, 900), R"({"status":"Occupied"})",
       7, 0, 300, "", ""},
      {"the same id on a busy connector keeps the reservation", "reserved", "meter", reserve(2, 7, 900),
       R"({"status":"Occupied"})", 7, 0, 300, "", ""},
      {"the same id on the other connector moves it", "reserved", "ready", reserve(2, 7, 900),
       R"({"status":"Accepted"})", 0, 7, 0, "available", "reserved"},
  };
  // Declared outside the loop because a refused request leaves the running timer alone. In the two
  // Occupied cases the timer is still the one armed by the request for 300 seconds and has to be
  // measured against that request.
  Handled armed;  // the last request that armed the left reservation's timer
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    states = {{0, c.left}, {1, c.right}};
    size_t pmark = peer.log().size();
    Handled h = handling();
    EXPECT_EQ(request("ReserveNow", c.params), c.answer);
    // Read after the request has been handled completely, so that the second the station used lies
    // between asked and answered, both included.
    h.answered = time(nullptr);
    if (std::string(c.answer) == R"({"status":"Accepted"})") armed = h;
    EXPECT_EQ(uci_chargingpoint_connector_reservation_id_get(uci, 1), c.left_id);
    EXPECT_EQ(uci_chargingpoint_connector_reservation_id_get(uci, 2), c.right_id);
    whitelist *w = cp_lc_reserved_whitelist(0, 0);
    if (c.left_expiry) {
      const int64_t expiry = t0 + c.left_expiry;
      // The latest expiry equals the last accepted one even when that is sooner: after 1800
      // seconds and then 300 it has to be t0 + 300, so the old entry must be replaced and not kept
      // beside the new one.
      EXPECT_EQ(whitelist_latest_expiry(w), expiry);
      // Leaves out the first case, where the connector is still "ready" when the request comes.
      // The timer is checked once the connector is in reserved.
      if (std::string(c.left) == "reserved") {
        // The timer runs to the expiry, reckoned in whole seconds of the
        // station's clock as it handled the request that armed it: it fires
        // within the second that follows the expiry, however long the
        // request took.
        loop::Timeout &t = cp_lc_reservation_timer(0, 0);
        EXPECT_TRUE(t.pending());
        // If the station handled the request for 1800 seconds one second after t0, the delay is
        // 1799000 ms. Trying each possible second keeps the check exact without depending on how
        // fast the test runs.
        EXPECT_TRUE(armed_at_a_second_of(t, armed, [expiry](time_t now) { return (expiry - now) * 1000; }))
            << t.remaining() << " ms left";
      }
    } else {
      EXPECT_EQ(whitelist_count(w), 1) << "empty";
    }
    for (auto [object, word] : {std::pair{kLeft, c.left_call}, std::pair{kRight, c.right_call}}) {
      if (*word) {
        EXPECT_TRUE(peer.wait_log(std::string(R"("object":")") + object + set_fsm + word + "\"}"))
            << peer_since(pmark);
      }
    }
    testkit::pump_until([] { return false; }, 100);
    // Each comparison is 1 if a word is expected and 0 for the empty string. Moving the
    // reservation needs both, one call to free the left controller and one to reserve the right.
    EXPECT_EQ(testkit::count(peer_since(pmark), R"("method":"set_fsm")"), (*c.left_call != 0) + (*c.right_call != 0))
        << peer_since(pmark);
  }
  // One reservation of the id: cancelling it frees the right connector.
  states = {{0, "ready"}, {1, "reserved"}};
  size_t pmark = peer.log().size();
  EXPECT_EQ(ask("CancelReservation", R"({"reservationId":7})"), R"({"status":"Accepted"})");
  EXPECT_TRUE(peer.wait_log(std::string(R"("object":")") + kRight + set_fsm + "available\"}")) << peer_since(pmark);
  EXPECT_EQ(uci_chargingpoint_connector_reservation_id_get(uci, 2), 0);
  // The right connector is still in "reserved" here, so this refusal comes from the id being gone
  // and not from the state.
  EXPECT_EQ(ask("CancelReservation", R"({"reservationId":7})"), R"({"status":"Rejected"})");
  cp_lc_reservation_timer(0, 0).cancel();
  EXPECT_EQ(testkit::count(log(), "strictValidationFailure"), 0) << log();
}

// Statuses are sent connector by connector until one has none to give. The answer is then Rejected
// although the earlier ones have been sent, which is why the case with "finishing" on the right
// expects both a refusal and a frame.
TEST_F(WsRequests, TriggerMessage) {
  struct Case {
    const char *name, *left, *right;
    std::string params;
    const char *answer;
    std::vector<std::string> frames;  // what the central system then receives
    // Empty unless a case needs it. The machine state "meter" is reported as Charging with an
    // empty word and as SuspendedEV with "suspendedev".
    const char *right_word = "";      // the right controller's state word
  } cases[] = {
      {"statuses of the whole point", "ready", "meter", R"({"requestedMessage":"StatusNotification"})", "Accepted",
       {R"("connectorId":1,"errorCode":"NoError","info":"available","status":"Available")",
        R"("connectorId":2,"errorCode":"NoError","info":"charging","status":"Charging")"}},
      {"reserved and unavailable", "reserved", "unavailable", R"({"requestedMessage":"StatusNotification"})",
       "Accepted",
       {R"("connectorId":1,"errorCode":"NoError","info":"reserved","status":"Reserved")",
        R"("connectorId":2,"errorCode":"NoError","info":"unavailable","status":"Unavailable")"}},
      {"a connector the point does not have", "reserved", "unavailable",
       R"({"requestedMessage":"StatusNotification","connectorId":9})", "Rejected", {}},
      {"meter values of a connector the point does not have", "meter", "meter",
       R"({"requestedMessage":"MeterValues","connectorId":9})", "Rejected", {}},
      {"a plugged connector is Preparing", "ev_connected", "ready",
       R"({"requestedMessage":"StatusNotification","connectorId":1})", "Accepted",
       {R"("connectorId":1,"errorCode":"NoError","info":"EVConnected","status":"Preparing")"}},
      {"a card being decided, a session waiting for the vehicle", "auth_plugin", "wait_start_transaction",
       R"({"requestedMessage":"StatusNotification"})", "Accepted",
       {R"("connectorId":1,"errorCode":"NoError","info":"preparing","status":"Preparing")",
        R"("connectorId":2,"errorCode":"NoError","info":"preparing","status":"Preparing")"}},
      {"a session the vehicle suspended", "ready", "meter",
       R"({"requestedMessage":"StatusNotification","connectorId":2})", "Accepted",
       {R"("connectorId":2,"errorCode":"NoError","info":"suspendedev","status":"SuspendedEV")"},
       "suspendedev"},
      {"a connector without a status of its own", "finishing", "ready",
       R"({"requestedMessage":"StatusNotification","connectorId":1})", "Rejected", {}},
      {"the loop stops at one", "ready", "finishing", R"({"requestedMessage":"StatusNotification"})", "Rejected",
       {R"("connectorId":1,"errorCode":"NoError","info":"available","status":"Available")"}},
      {"heartbeat", "ready", "ready", R"({"requestedMessage":"Heartbeat"})", "Accepted",
       {R"("method":"Heartbeat")"}},
      {"firmware status", "ready", "ready", R"({"requestedMessage":"FirmwareStatusNotification"})", "Rejected", {}},
      {"diagnostics status", "ready", "ready", R"({"requestedMessage":"DiagnosticsStatusNotification"})",
       "Rejected", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    states = {{0, c.left}, {1, c.right}};
    // Written for each case, also when empty, so that the word of the suspended session does not
    // carry over into the cases after it.
    uci_chargingpoint_rt_connector_fsm_set(rt, 2, c.right_word);
    expect_trigger("TriggerMessage", c.params, c.answer, c.frames);
  }
  EXPECT_EQ(testkit::count(log(), "strictValidationFailure"), 0) << log();
}

// ExtendedTriggerMessage sends what it accepts, as TriggerMessage does, and
// the firmware and log statuses of the security extension.
TEST_F(WsRequests, ExtendedTriggerMessage) {
  // Unlike TriggerMessage, which refuses the firmware status, this request accepts it and sends it
  // as a SignedFirmwareStatusNotification.
  struct Case {
    const char *name;
    std::string params;
    const char *answer;
    std::vector<std::string> frames;  // what the central system then receives
    bool update_waiting = false;      // an UpdateFirmware waits for its date
  } cases[] = {
      {"boot notification", R"({"requestedMessage":"BootNotification"})", "Accepted",
       {R"("method":"BootNotification")"}},
      {"heartbeat", R"({"requestedMessage":"Heartbeat"})", "Accepted", {R"("method":"Heartbeat")"}},
      {"status of a connector", R"({"requestedMessage":"StatusNotification","connectorId":1})", "Accepted",
       {R"("connectorId":1,"errorCode":"NoError","info":"EVConnected","status":"Preparing")"}},
      {"meter values of a connector", R"({"requestedMessage":"MeterValues","connectorId":2})", "Accepted",
       {R"("method":"MeterValues","params":{"connectorId":2)"}},
      {"a connector the point does not have", R"({"requestedMessage":"MeterValues","connectorId":9})", "Rejected",
       {}},
      {"firmware status, nothing to do", R"({"requestedMessage":"FirmwareStatusNotification"})", "Accepted",
       {R"("method":"SignedFirmwareStatusNotification","params":{"status":"Idle"})"}},
      {"firmware status, an update waiting", R"({"requestedMessage":"FirmwareStatusNotification"})", "Accepted",
       {R"("method":"SignedFirmwareStatusNotification","params":{"status":"DownloadScheduled"})"}, true},
      {"log status, no upload", R"({"requestedMessage":"LogStatusNotification"})", "Accepted",
       {R"("method":"LogStatusNotification","params":{"status":"Idle"})"}},
  };
  // The same states serve all cases. The left one is plugged in, hence the status Preparing with
  // the info EVConnected.
  states = {{0, "ev_connected"}, {1, "ready"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // This flag alone makes the difference between the two firmware cases: Idle when false,
    // DownloadScheduled when true.
    uci_chargingpoint_rt_common_todo_update_firmware_set(rt, c.update_waiting);
    expect_trigger("ExtendedTriggerMessage", c.params, c.answer, c.frames);
  }
  EXPECT_EQ(testkit::count(log(), "strictValidationFailure"), 0) << log();
}

TEST_F(WsRequests, TriggeredBootNotificationChangesNoRegistration) {
  // The value found is kept and compared later, so the test does not depend on what the
  // registration in SetUp left there.
  bool registered = uci_chargingpoint_common_already_registered_get(uci);
  size_t mark = log().size();
  EXPECT_EQ(ask("TriggerMessage", R"({"requestedMessage":"BootNotification"})"), R"({"status":"Accepted"})");
  ASSERT_TRUE(testkit::pump_until([&] { return cs_since(mark).find(R"("method":"BootNotification")") != std::string::npos; }));
  // The reply is recognised by the flag, which it clears.
  EXPECT_TRUE(testkit::pump_until([&] { return !uci_chargingpoint_rt_common_triggered_bootnotification_get(rt); }));
  EXPECT_EQ(uci_chargingpoint_common_already_registered_get(uci), registered);
  // No modem ids: neither is sent.
  EXPECT_EQ(cs_since(mark).find("iccid"), std::string::npos) << cs_since(mark);
}

TEST_F(WsRequests, TriggeredMeterValuesRestartTheAlignedPeriod) {
  // An aligned period of 900 seconds, the number the expected delay of the timer is reckoned with
  // further down.
  uci_talvend_internal_meter_interval_set(900);
  uci_chargingpoint_connector_session_set(uci, 1, true);
  uci_chargingpoint_connector_transaction_id_set(uci, 1, 42);
  // This reading has to come back as the value "1500" in the triggered message, which shows that
  // current values are sent.
  uci_chargingpoint_rt_connector_energy_set(rt, 1, 1500);
  uci_chargingpoint_rt_connector_power_set(rt, 1, 7200);
  cp_record(0).sampled[0] = cp_record(0).aligned[0] = 1;
  states = {{0, "meter"}, {1, "ready"}};
  size_t mark = log().size();
  Handled h = handling();
  EXPECT_EQ(ask("TriggerMessage", R"({"requestedMessage":"MeterValues","connectorId":1})"), R"({"status":"Accepted"})");
  EXPECT_TRUE(testkit::pump_until([&] {
    return cs_since(mark).find(R"("method":"MeterValues","params":{"connectorId":1,"transactionId":42)") != std::string::npos;
  })) << cs_since(mark);
  h.answered = time(nullptr);  // the message sent, its timer re-armed
  EXPECT_NE(cs_since(mark).find(R"("value":"1500")"), std::string::npos) << cs_since(mark);
  // Re-armed for the first multiple of 900 s after the request was handled
  // (whole seconds of the station's clock: within the second after it).
  loop::Timeout &aligned = cp_lc_aligned_meter_timer(0, 0);
  EXPECT_TRUE(aligned.pending());
  // With now % 900 at 890 the next multiple is 10 seconds away, so 10000 ms. Exactly on a multiple
  // the result is a full 900 seconds and not 0.
  EXPECT_TRUE(armed_at_a_second_of(aligned, h, [](time_t now) { return (900 - now % 900) * 1000; }))
      << aligned.remaining() << " ms left";
  EXPECT_EQ(cp_lc_metervalues(0, 0)[0].timestamp, 0);
  // Stopped here so that the last check of the test means something: a timer still running from
  // the first request would be pending whatever the second one did.
  aligned.cancel();
  // Interval 0: nothing to re-arm.
  uci_talvend_internal_meter_interval_set(0);
  EXPECT_EQ(ask("TriggerMessage", R"({"requestedMessage":"MeterValues"})"), R"({"status":"Accepted"})");
  EXPECT_FALSE(aligned.pending());
}

// A request answered while one of our CALLs awaits its reply leaves that
// reply's machine as it was.
TEST_F(WsRequests, RequestDuringOurCallKeepsItsMachine) {
  states = {{0, "ready"}, {1, "auth_plugin"}};
  // Holds back the reply to Authorize for 1500 ms, leaving time for a request to arrive while our
  // own call is still open.
  ASSERT_TRUE(cs.command(R"({"delay":{"Authorize":1500}})"));
  // Nothing waits for an acknowledgement of the delay command, so the loop runs briefly to let it
  // take effect before the call is queued.
  testkit::pump_until([] { return false; }, 100);
  queue_add_authorize_plugin(kSerial, "04A1B2", kRight);
  // The call must have reached the central system before the request is sent; otherwise the two
  // would not overlap and the test would prove nothing.
  ASSERT_TRUE(testkit::pump_until([&] { return cs.count_calls("Authorize") == 1; })) << log();
  EXPECT_EQ(ask("RemoteStartTransaction", R"({"connectorId":1,"idTag":"AB"})"), R"({"status":"Accepted"})");
  ASSERT_TRUE(testkit::pump_until([] { return posted.size() == 2; })) << signals();
  // Each signal to its own machine, in whichever order a busy machine let
  // the request and the delayed reply arrive.
  std::sort(posted.begin(), posted.end());
  EXPECT_EQ(signals(), "0:UID,1:ACCEPTED");
}

}  // namespace
