// Smart charging on the OCPP-J link: tests/ocpp/cs.js (ocpp-rpc, strict)
// sends SetChargingProfile, ClearChargingProfile and GetCompositeSchedule
// to the binding in this process; ubus-peer stands in for the load manager
// "quelmard" and logs every rule it is given; the store is the package file
// under the test root. The test process runs off UTC (TZ) so that every
// cron expression shows it is UTC.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <ctime>
#include <sstream>

#include "../../tests/central_system.h"
#include "../../tests/one_point.h"
#include "connectors.h"
#include "loop.h"
#include "onliner.h"
#include "queue.h"
#include "smart_charging.h"
#include "talvend.h"
#include "talvendfsm.h"
#include "uci_charging_profiles.h"
#include "wsjson.h"

namespace {

// Name given to logical connector 0 of the point in SetUp. Expected rules carry it as their lc
// when a profile is for one OCPP connector; a profile for connector 0 gives rules with an empty lc
// instead.
constexpr const char *kLc = "7K0000000001.mennekes";

// The F_cron_generator forms, UTC whatever the local zone.
TEST(SmartChargingCron, Forms) {
  // New York is five hours behind UTC in January, so a generator that used local time would turn
  // 08:00Z into hour 3 and fail the first row. tzset() makes the C library take over the changed
  // variable.
  setenv("TZ", "America/New_York", 1);
  tzset();
  // The expected expressions read seconds, minutes, hours, day of month, month, week day. An
  // offset is added to the start before it is split: 08:00:00 plus 1230 s is 08:20:30, hence "30
  // 20 8". Where the start is unusable, 3725 s after midnight is 01:02:05, hence "5 2 1", and the
  // weekly flag has no effect because there is no week day to take.
  struct Case {
    int weekly;
    const char *start;
    int offset;
    const char *cron;
  } cases[] = {
      {0, "2027-01-04T08:00:00Z", 0, "0 0 8 * * ?"},
      {0, "2027-01-04T08:00:00Z", 1230, "30 20 8 * * ?"},
      {0, "2027-01-04T09:00:00+01:00", 0, "0 0 8 * * ?"},
      {1, "2027-01-03T10:11:12Z", 0, "12 11 10 ? * SUN"},
      {1, "2027-01-04T10:11:12Z", 0, "12 11 10 ? * MON"},
      {1, "2027-01-05T10:11:12Z", 0, "12 11 10 ? * TUE"},
      {1, "2027-01-06T10:11:12Z", 0, "12 11 10 ? * WED"},
      {1, "2027-01-07T10:11:12Z", 0, "12 11 10 ? * THU"},
      {1, "2027-01-08T10:11:12Z", 0, "12 11 10 ? * FRI"},
      {1, "2027-01-09T10:11:12Z", 0, "12 11 10 ? * SAT"},
      // The period runs into the next day (and week day).
      {1, "2027-01-09T23:50:00Z", 1200, "0 10 0 ? * SUN"},
      {0, "2027-01-09T23:50:00Z", 1200, "0 10 0 * * ?"},
      // No usable start: the daily form of offset seconds after midnight.
      {0, "", 3725, "5 2 1 * * ?"},
      {1, "", 3725, "5 2 1 * * ?"},
      {1, "next monday", 60, "0 1 0 * * ?"},
      {1, nullptr, 0, "0 0 0 * * ?"},
  };
  // One row has a null start. The failure message prints the word null for it, because a null
  // const char * must not be streamed.
  for (const auto &c : cases)
    EXPECT_EQ(F_cron_generator(c.weekly, c.start, c.offset), c.cron) << (c.start ? c.start : "null") << " " << c.offset;
  // The environment belongs to the whole process, so the zone is taken back for the tests that run
  // after this one.
  unsetenv("TZ");
  tzset();
}

// One rule as the load manager received it.
struct Rule {
  // cron holds the cronexpr argument, which comes in two forms: a cron expression for a Recurring
  // profile, or one UTC date-time for Absolute and Relative ones. Of amps and power, the one that
  // does not match the schedule's unit is 0. A duration of 0 means that the rule names no end of
  // its own.
  std::string lc, purposes, id, from, to, cron;
  int prio = 0, amps = 0, power = 0, duration = 0;
  bool once = false;
};

// Fixture that runs the binding between two outside parties: requests enter from the central
// system over the WebSocket, and rules leave over the bus to quelmard. A test looks at the outcome
// in up to three places: the answer that request() returns, the calls in quelmard's log, and the
// profiles in the package. The log goes on growing through a test, so tests take the count before
// a step and check only what came after it.
class SmartCharging : public OnePoint {
 protected:
  // The order matters. The broker runs before the peer and this process connect to it, the profile
  // store is loaded before the link opens, and the central system is started before its port can
  // go into the backend URL.
  void SetUp() override {
    unsetenv("STATION_TIME_SCALE");  // the load manager's delays stay real
    // Kolkata is 5 h 30 min ahead of UTC, so local time would show in both the hour and the
    // minute: a start at 06:30Z would come out as 12:00 instead of "0 30 6".
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    OnePoint::SetUp();
    ASSERT_EQ(loop::init(), 0);
    copy_ocpp16_schemas(root);
    uci_chargingpoint_add_connector(uci, "mennekes");
    cp_set_logical_connector_count(0, 1);
    cp_lc_set_name(0, 0, kLc);
    uci_chargingpoint_common_chargeBoxId_set(uci, "CB1");
    onliner_set_lc_state_source([](int, int) { return "ready"; });
    ASSERT_EQ(onliner_init(kSerial), 0);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(quelmard.start(kQuelmard)) << quelmard.errors();
    ASSERT_EQ(bus.connect(), bus::STATUS_OK);
    // The global state machine object gets a pointer to a member of this fixture. TearDown sets it
    // back to null, as the context is destroyed with the fixture while the global stays.
    context.ubus = &bus;
    talvend_fsm::talvendfsm.ctx = &context;
    talvend_link_hooks_install();
    onliner_set_lc_state_source([](int, int) { return "ready"; });
    // Heartbeat and boot timers that expire during a test run an empty callback, so they add no
    // traffic to the exchange under test.
    for (int i = 0; i < kChargingPoints; ++i) {
      cp_heartbeat_timer(i).cb = [](loop::Timeout &) {};
      cp_boot_timer(i).cb = [](loop::Timeout &) {};
    }
    ASSERT_EQ(uci_charging_profiles_init(), 0);
    // A station on a loaded machine may take more than the usual 3 s.
    ASSERT_TRUE(cs.start({"--call-timeout", "20000"}));
    // The port is known only once cs.start() has returned, so the URL is written here, before
    // ws_io_open() uses it.
    uci_talvend_internal_backend_url_set(("ws://127.0.0.1:" + std::to_string(cs.port) + "/ocpp/").c_str());
    ASSERT_EQ(ws_io_init(), 0);
    ASSERT_EQ(ws_io_open(0), 0);
    // The link comes up on this process's own event loop. It has to be pumped until the central
    // system logs the connection; a request sent earlier would have no peer to go to.
    ASSERT_TRUE(testkit::pump_until([&] { return cs.log().find(R"("ev":"connected")") != std::string::npos; }))
        << cs.log();
  }
  // gtest calls TearDown even when an ASSERT in SetUp has failed, so these steps can meet parts
  // that were not started. The hooks go back to neutral ones first, since a test may have
  // installed its own. The link is closed before the central system stops, and the bus before the
  // loop ends.
  void TearDown() override {
    ws_set_machine_hooks([](int, const char *) {}, [](int) -> const char * { return nullptr; });
    ws_io_teardown();
    cs.stop();
    talvend_fsm::talvendfsm.ctx = nullptr;
    bus.disconnect();
    loop::done();
    uci_charging_profiles_close();
    OnePoint::TearDown();
    unsetenv("TZ");
    tzset();
  }

  // Sends a request and returns the answer's payload ("none" when the
  // central system got none within its 20 s).
  std::string request(const std::string &method, const std::string &params) {
    return cs.request(method, params, testkit::kWaitMs, true);
  }
  std::string set(int connector, const std::string &profile) {
    return request("SetChargingProfile",
                   R"({"connectorId":)" + std::to_string(connector) + R"(,"csChargingProfiles":)" + profile + "}");
  }
  // The args of every call of the method at the load manager, in order.
  std::vector<std::string> calls(const std::string &method) {
    // The peer's log has one JSON object on each line, with args as its last member. The text
    // after "args": (7 characters) up to the line's last brace is therefore the args object alone:
    // {"method":"m","args":{"id":"1"}} gives {"id":"1"}. A member logged after args would break
    // this.
    std::vector<std::string> out;
    std::istringstream in(quelmard.log());
    for (std::string l; std::getline(in, l);) {
      if (l.find(R"("method":")" + method + "\"") == std::string::npos) continue;
      size_t a = l.find(R"("args":)") + 7;
      out.push_back(l.substr(a, l.rfind('}') - a));
    }
    return out;
  }
  // Parses the rules in the order of their arrival. The typed getters of RapidJSON assert that a
  // member exists and has that type, so a rule that lacks one of the arguments read here stops the
  // test program instead of failing one expectation. The serial number is checked here, so the
  // tests need not repeat it.
  std::vector<Rule> rules() {
    std::vector<Rule> out;
    for (const std::string &args : calls("add_charging_profile_rule")) {
      rapidjson::Document d;
      d.Parse(args.c_str());
      Rule r;
      r.lc = d["lc"].GetString();
      r.purposes = d["purposes"].GetString();
      r.id = d["id"].GetString();
      r.from = d["from"].GetString();
      r.to = d["to"].GetString();
      r.cron = d["cronexpr"].GetString();
      r.prio = d["prio"].GetInt();
      r.amps = d["amps"].GetInt();
      r.power = d["power"].GetInt();
      r.duration = d["duration"].GetInt();
      r.once = d["once"].GetBool();
      EXPECT_EQ(std::string(d["sn"].GetString()), kSerial);
      out.push_back(r);
    }
    return out;
  }
  // The ids of the del_charging_profile_rule calls, in order.
  std::vector<std::string> deleted() {
    std::vector<std::string> out;
    // A deletion names the id alone: lc has to be empty and prio 0. One call therefore stands for
    // the whole set of rules given under that id, however many periods the profile had.
    for (const std::string &args : calls("del_charging_profile_rule")) {
      rapidjson::Document d;
      d.Parse(args.c_str());
      EXPECT_EQ(std::string(d["sn"].GetString()), kSerial);
      EXPECT_EQ(std::string(d["lc"].GetString()), "");
      EXPECT_EQ(d["prio"].GetInt(), 0);
      out.push_back(d["id"].GetString());
    }
    return out;
  }
  // The installed ids, newest first.
  static std::string ids() {
    std::string s;
    for (const std::string &id : uci_charging_profiles_list()) s += (s.empty() ? "" : ",") + id;
    return s;
  }
  std::string file() { return testkit::slurp(root.path("etc/config/charging_profiles")); }
  // Entries come back in the order they are stored, with the connector's conn_ entry first among
  // the properties. Tests rely on that when they read entries(id)[0].
  static std::vector<std::string> entries(int id, bool schedule = false) {
    int slot = uci_charging_profiles_slot(id);
    return schedule ? uci_charging_profiles_schedule(slot) : uci_charging_profiles_properties(slot);
  }
  // The extra text is pasted in as it stands, so it has to begin with its own comma, as in
  // ,"transactionId":5. chargingProfileId must stay the first member: some tests get the id back
  // by reading the number after the first colon. The default schedule has neither a start nor a
  // duration.
  static std::string profile(int id, const std::string &purpose, int level, const std::string &extra = "",
                             const std::string &schedule = R"({"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16}]})") {
    return R"({"chargingProfileId":)" + std::to_string(id) + R"(,"stackLevel":)" + std::to_string(level) +
           R"(,"chargingProfilePurpose":")" + purpose + R"(","chargingProfileKind":"Absolute")" + extra +
           R"(,"chargingSchedule":)" + schedule + "}";
  }
  // The session of the point's logical connector: open or not, on its
  // physical connector pc (1: OCPP connector 1, 0: OCPP connector 2), with
  // the central system's transaction id.
  void session(bool open, int pc = 1, int tid = 0) {
    // The uci settings count connectors from 1, so index 1 is logical connector 0. SetUp creates
    // just that one, and it serves OCPP connectors 1 and 2 through the physical connector number
    // set here.
    uci_chargingpoint_connector_session_set(uci, 1, open);
    uci_chargingpoint_connector_connector_id_set(uci, 1, static_cast<uint16_t>(pc));
    uci_chargingpoint_connector_transaction_id_set(uci, 1, tid);
  }
  void clear_store() {
    // The list is copied before the loop because each deletion changes the store. This works on
    // the package directly and not through a ClearChargingProfile request.
    std::vector<std::string> all = uci_charging_profiles_list();
    for (const std::string &id : all) uci_charging_profiles_CP_list_delete(std::stoi(id));
  }

  // The peer's script. A question with duration 99 meets the first entry and is answered only
  // after 1.5 s; other durations get the second entry. That reply repeats the names duration, amps
  // and power, once for each period: 600 s at 16 A or 11040 W, then 3000 s at 10 A or 6900 W. The
  // repeated names are intended and must not be merged.
  static constexpr const char *kQuelmard =
      R"({"objects":[{"name":"quelmard","type":"quelmard","methods":{)"
      R"("add_charging_profile_rule":[{"reply":{}}],"del_charging_profile_rule":[{"reply":{}}],)"
      R"("get_composite_schedule":[{"match":{"duration":99},"delay_ms":1500,"reply":{"duration":99,"amps":6,"power":4140}},{"reply":{"duration":600,"amps":16,"power":11040,"duration":3000,"amps":10,"power":6900}}]}}]})";
  // Members are constructed in this order and destroyed in reverse, so the broker has to stand
  // before the peer that is given a reference to it.
  testkit::BusBroker broker{root};
  testkit::BusPeer quelmard{root, broker};
  bus::Context bus;
  talvend_context context;
  CentralSystem cs{root};
};

// Each row sends one profile and compares the answer, the rules at the load manager and the stored
// entries. The rows share one store, so profiles of the same purpose and connector have different
// stack levels; otherwise a later row would replace an earlier one and disturb the file check at
// the end.
TEST_F(SmartCharging, SetChargingProfileTable) {
  // Three periods in one hour. The first two end where the next one starts, so their rules have
  // duration 0. The last one ends with the schedule: 3600 - 2400 = 1200 s. %U stands for the unit,
  // so the same schedule can be tried in amperes and in watts.
  const std::string three = R"({"duration":3600,"startSchedule":"2027-01-04T08:00:00Z","chargingRateUnit":"%U",)"
                            R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":16},{"startPeriod":1200,"limit":10},)"
                            R"({"startPeriod":2400,"limit":6}]})";
  auto unit = [&](const char *u) {
    std::string s = three;
    return s.replace(s.find("%U"), 2, u);
  };
  std::string periods51;
  // Period k starts at k * 60 s and has the limit k + 1, so the limit in a rule tells which period
  // it came from.
  for (int k = 0; k < 51; ++k) periods51 += std::string(k ? "," : "") + R"({"startPeriod":)" + std::to_string(k * 60) + R"(,"limit":)" + std::to_string(k + 1) + "}";
  session(true, 1, 5);  // the transaction of the TxProfile below
  struct Case {
    const char *name;
    int connector;
    std::string profile, answer;
    std::vector<std::string> properties, schedule;
    // Expected text, one per rule in order of arrival; "now+N" in the cron field stands for N
    // seconds after the request. A schedule duration that ends before the last period starts gives
    // that period no duration: the weekly row has 100 s and a period at 300 s, so its second rule
    // ends in 0. The limits 8.1 and 6.3 are stored with their fractions but sent as 8 and 6.
    std::vector<std::string> rules;  // "lc|purposes|prio|amps|power|once|duration|cron|from"
  } cases[] = {
      {"three periods in A", 0, profile(1, "TxDefaultProfile", 2, "", unit("A")), R"({"status":"Accepted"})",
       {"conn_0", "level_2", "Purp_TxDefaultProfile", "kind_Absolute"},
       {"duration_3600", "startSchedule_2027-01-04T08:00:00Z", "chargingRateUnit_A", "startPeriod_0_limit_16.000000",
        "startPeriod_1200_limit_10.000000", "startPeriod_2400_limit_6.000000"},
       {"|3default|2|16|0|0|0|2027-01-04T08:00:00Z|", "|3default|2|10|0|0|0|2027-01-04T08:20:00Z|",
        "|3default|2|6|0|0|1200|2027-01-04T08:40:00Z|"}},
      {"three periods in W", 0, profile(2, "TxDefaultProfile", 3, "", unit("W")), R"({"status":"Accepted"})",
       {"conn_0", "level_3", "Purp_TxDefaultProfile", "kind_Absolute"},
       {"duration_3600", "startSchedule_2027-01-04T08:00:00Z", "chargingRateUnit_W", "startPeriod_0_limit_16.000000",
        "startPeriod_1200_limit_10.000000", "startPeriod_2400_limit_6.000000"},
       {"|3default|3|0|16|0|0|2027-01-04T08:00:00Z|", "|3default|3|0|10|0|0|2027-01-04T08:20:00Z|",
        "|3default|3|0|6|0|1200|2027-01-04T08:40:00Z|"}},
      {"weekly TxProfile on connector 1", 1,
       R"({"chargingProfileId":3,"transactionId":5,"stackLevel":1,"chargingProfilePurpose":"TxProfile",)"
       R"("chargingProfileKind":"Recurring","recurrencyKind":"Weekly","validFrom":"2027-01-01T00:00:00Z",)"
       R"("validTo":"2027-12-31T00:00:00Z","chargingSchedule":{"duration":100,"startSchedule":"2027-01-06T06:30:00Z",)"
       R"("chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":32},{"startPeriod":300,"limit":20}]}})",
       R"({"status":"Accepted"})",
       {"conn_1", "level_1", "Purp_TxProfile", "kind_Recurring", "recurrency_Weekly", "validFrom_2027-01-01T00:00:00Z",
        "validTo_2027-12-31T00:00:00Z"},
       {"duration_100", "startSchedule_2027-01-06T06:30:00Z", "chargingRateUnit_A", "startPeriod_0_limit_32.000000",
        "startPeriod_300_limit_20.000000"},
       {std::string(kLc) + "|2current|1|32|0|1|0|0 30 6 ? * WED|2027-01-01T00:00:00Z",
        std::string(kLc) + "|2current|1|20|0|1|0|0 35 6 ? * WED|2027-01-01T00:00:00Z"}},
      {"relative without a start", 0,
       R"({"chargingProfileId":4,"stackLevel":0,"chargingProfilePurpose":"ChargePointMaxProfile","chargingProfileKind":"Relative",)"
       R"("chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":25}]}})",
       R"({"status":"Accepted"})", {"conn_0", "level_0", "Purp_ChargePointMaxProfile", "kind_Relative"},
       {"chargingRateUnit_A", "startPeriod_0_limit_25.000000"},
       {"|1max|0|25|0|0|0|now+0|"}},
      {"relative with periods and a duration", 0,
       R"({"chargingProfileId":9,"stackLevel":1,"chargingProfilePurpose":"ChargePointMaxProfile","chargingProfileKind":"Relative",)"
       R"("chargingSchedule":{"duration":600,"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":25},)"
       R"({"startPeriod":300,"limit":20}]}})",
       R"({"status":"Accepted"})", {"conn_0", "level_1", "Purp_ChargePointMaxProfile", "kind_Relative"},
       {"duration_600", "chargingRateUnit_A", "startPeriod_0_limit_25.000000", "startPeriod_300_limit_20.000000"},
       {"|1max|1|25|0|0|0|now+0|", "|1max|1|20|0|0|300|now+300|"}},
      {"recurring daily", 0,
       R"({"chargingProfileId":10,"stackLevel":8,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Recurring",)"
       R"("recurrencyKind":"Daily","chargingSchedule":{"startSchedule":"2027-01-04T23:59:00Z","chargingRateUnit":"A",)"
       R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":16},{"startPeriod":90,"limit":10},{"startPeriod":150,"limit":6}]}})",
       R"({"status":"Accepted"})", {"conn_0", "level_8", "Purp_TxDefaultProfile", "kind_Recurring", "recurrency_Daily"},
       {"startSchedule_2027-01-04T23:59:00Z", "chargingRateUnit_A", "startPeriod_0_limit_16.000000",
        "startPeriod_90_limit_10.000000", "startPeriod_150_limit_6.000000"},
       {"|3default|8|16|0|0|0|0 59 23 * * ?|", "|3default|8|10|0|0|0|30 0 0 * * ?|", "|3default|8|6|0|0|0|30 1 0 * * ?|"}},
      {"absolute without a duration: periods start once", 0,
       profile(11, "TxDefaultProfile", 9, "",
               R"({"startSchedule":"2027-01-04T23:59:00Z","chargingRateUnit":"A","chargingSchedulePeriod":[)"
               R"({"startPeriod":0,"limit":16},{"startPeriod":90,"limit":10},{"startPeriod":150,"limit":6}]})"),
       R"({"status":"Accepted"})", {"conn_0", "level_9", "Purp_TxDefaultProfile", "kind_Absolute"},
       {"startSchedule_2027-01-04T23:59:00Z", "chargingRateUnit_A", "startPeriod_0_limit_16.000000",
        "startPeriod_90_limit_10.000000", "startPeriod_150_limit_6.000000"},
       {"|3default|9|16|0|0|0|2027-01-04T23:59:00Z|", "|3default|9|10|0|0|0|2027-01-05T00:00:30Z|",
        "|3default|9|6|0|0|0|2027-01-05T00:01:30Z|"}},
      {"validFrom that does not parse", 0, profile(5, "TxDefaultProfile", 4, R"(,"validFrom":"1960-01-01T00:00:00Z")"),
       R"({"status":"Accepted"})", {"conn_0", "level_4", "Purp_TxDefaultProfile", "kind_Absolute", "validFrom_"},
       {"chargingRateUnit_A", "startPeriod_0_limit_16.000000"},
       {"|3default|4|16|0|0|0|now+0|"}},
      {"unmapped connector", 3, profile(6, "TxDefaultProfile", 5), R"({"status":"Rejected"})", {}, {}, {}},
      {"limits 8.1 and 6.3", 1,
       profile(7, "TxDefaultProfile", 6, "",
               R"({"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":8.1},{"startPeriod":60,"limit":6.3}]})"),
       R"({"status":"Accepted"})", {"conn_1", "level_6", "Purp_TxDefaultProfile", "kind_Absolute"},
       {"chargingRateUnit_A", "startPeriod_0_limit_8.100000", "startPeriod_60_limit_6.300000"},
       {std::string(kLc) + "|3default|6|8|0|0|0|now+0|", std::string(kLc) + "|3default|6|6|0|0|0|now+60|"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = rules().size();
    const std::string ids_before = ids();
    // The times before and after the request bracket the moment at which the binding handled it. A
    // start of "now" can only be checked against this range, not against one exact second.
    const time_t asked = time(nullptr);
    EXPECT_EQ(set(c.connector, c.profile), c.answer);
    const time_t answered = time(nullptr);
    std::vector<Rule> all = rules();
    // The loop below indexes the new rules by position, so a wrong count has to end the test here.
    ASSERT_EQ(all.size() - before, c.rules.size());
    for (size_t k = 0; k < c.rules.size(); ++k) {
      const Rule &r = all[before + k];
      std::string cron = r.cron;
      const std::string want = c.rules[k];
      if (size_t p = want.find("|now+"); p != std::string::npos) {
        // A schedule without a start counts from the request: the moment
        // of the request plus the period's start.
        const int offset = std::atoi(want.c_str() + p + 5);
        // The time in the rule, less the period's offset, must lie between asked and answered. For
        // "now+300", a request asked at second 1000 and answered at 1001 allows 1300 to 1301.
        // After that the symbolic form replaces the real time, so one string comparison covers the
        // whole rule.
        time_t got = 0;
        ASSERT_EQ(ws_parse_datetime(r.cron.c_str(), &got), 0) << r.cron;
        EXPECT_GE(got - asked, offset) << r.cron;
        EXPECT_LE(got - answered, offset) << r.cron;
        cron = "now+" + std::to_string(offset);
      }
      std::ostringstream o;
      o << r.lc << "|" << r.purposes << "|" << r.prio << "|" << r.amps << "|" << r.power << "|" << r.once << "|"
        << r.duration << "|" << cron << "|" << r.from;
      EXPECT_EQ(o.str(), c.rules[k]);
    }
    // A row without expected properties is a refused profile: the list of installed ids has to be
    // the same as before.
    if (c.properties.empty()) {
      EXPECT_EQ(ids(), ids_before);
      continue;
    }
    // The list runs newest first, so its first id is the profile this row has just installed. With
    // a single id there is no comma, and substr() then takes the whole string.
    int id = std::stoi(ids().substr(0, ids().find(',')));
    EXPECT_EQ(entries(id), c.properties);
    EXPECT_EQ(entries(id, true), c.schedule);
  }
  // 51 periods: the first 50 are stored and sent; the last of them ends
  // with the schedule.
  EXPECT_EQ(set(0, profile(8, "TxDefaultProfile", 7, "", R"({"duration":6000,"chargingRateUnit":"W","chargingSchedulePeriod":[)" + periods51 + "]}")),
            R"({"status":"Accepted"})");
  std::vector<Rule> all = rules();
  ASSERT_GE(all.size(), 50u);
  EXPECT_EQ(all.back().power, 50);
  // The 50th period has index 49 and starts at 49 * 60 = 2940 s, so its rule lasts 6000 - 2940 =
  // 3060 s. Its limit of 50, and not 51, shows that the 51st period was dropped.
  EXPECT_EQ(all.back().duration, 6000 - 49 * 60);
  EXPECT_EQ(all[all.size() - 50].power, 1);
  // 52 entries are the duration, the rate unit and 50 periods; this schedule has no startSchedule
  // entry.
  EXPECT_EQ(entries(8, true).size(), 52u);
  // What the file holds: section per profile, in installation order.
  std::string f = file();
  EXPECT_NE(f.find("list ChargingProfiles '1'\n\tlist ChargingProfiles '2'\n\tlist ChargingProfiles '3'"), std::string::npos) << f;
  EXPECT_NE(f.find("config internal 'CP_3'\n\tlist Properties 'conn_1'"), std::string::npos) << f;
  EXPECT_TRUE(cs.clean());
}

// A new profile replaces an installed one with the same id, whatever its purpose or level. Failing
// that, it replaces one that shares its purpose, connector and stack level. The rules of the
// replaced profile are deleted at the load manager, and profiles that differ in one of the three
// stay.
TEST_F(SmartCharging, ReplacesAtMostOneInstalledProfile) {
  struct Step {
    int connector;
    std::string profile;
    // SetChargingProfile would itself replace a second TxProfile on the same connector and level.
    // The remote start path does not, so it is the way to get two such profiles into the store for
    // the last row.
    bool remote_start;  // installed as RemoteStart's profile (no replacement)
  };
  struct Case {
    const char *name;
    std::vector<Step> installed;
    Step next;
    std::string deleted;  // ids whose rules were deleted by the new one
    std::string after;    // installed ids, newest first
  } cases[] = {
      {"same id", {{1, profile(1, "TxDefaultProfile", 2), false}}, {1, profile(1, "TxProfile", 9), false}, "1", "1"},
      {"TxDefault on the same connector and level", {{1, profile(10, "TxDefaultProfile", 2), false}},
       {1, profile(11, "TxDefaultProfile", 2), false}, "10", "11"},
      {"TxDefault on another connector", {{2, profile(20, "TxDefaultProfile", 2), false}, {1, profile(21, "TxProfile", 2), false}},
       {1, profile(22, "TxDefaultProfile", 2), false}, "", "22,21,20"},
      {"TxDefault on another level", {{1, profile(25, "TxDefaultProfile", 3), false}},
       {1, profile(26, "TxDefaultProfile", 2), false}, "", "26,25"},
      {"TxProfile on the same connector and level", {{1, profile(30, "TxProfile", 1), false}},
       {1, profile(31, "TxProfile", 1), false}, "30", "31"},
      {"TxProfiles of other levels stack", {{1, profile(32, "TxProfile", 2), false}},
       {1, profile(33, "TxProfile", 0), false}, "", "33,32"},
      {"ChargePointMax of the same level", {{0, profile(40, "ChargePointMaxProfile", 3), false}},
       {0, profile(41, "ChargePointMaxProfile", 3), false}, "40", "41"},
      {"one at most, the newest first",
       {{1, profile(50, "TxProfile", 1), false}, {1, profile(51, "TxProfile", 1), true}},
       {1, profile(52, "TxProfile", 1), false}, "51", "52,50"},
  };
  session(true, 1, 5);  // the TxProfiles' transaction on connector 1
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Rows reuse connectors and stack levels, so each one starts from an empty store; a profile
    // left behind could be replaced in the next row and show up among its deletions.
    clear_store();
    for (const Step &s : c.installed) {
      rapidjson::Document d;
      d.Parse(s.profile.c_str());
      if (s.remote_start)
        ASSERT_EQ(remote_start_charging_profile(0, d, s.connector, kLc), 0);
      else
        ASSERT_EQ(set(s.connector, s.profile), R"({"status":"Accepted"})");
    }
    // Counted after the installed profiles are in place, so that only deletions caused by the new
    // profile are compared.
    const size_t before = deleted().size();
    EXPECT_EQ(set(c.next.connector, c.next.profile), R"({"status":"Accepted"})");
    std::string del;
    std::vector<std::string> all = deleted();
    for (size_t k = before; k < all.size(); ++k) del += (del.empty() ? "" : ",") + all[k];
    EXPECT_EQ(del, c.deleted);
    EXPECT_EQ(ids(), c.after);
  }
  EXPECT_TRUE(cs.clean());
}

// A TxProfile is the profile of the transaction on its connector: without
// one it is refused and nothing is stored or sent; the other purposes need
// none.
TEST_F(SmartCharging, TxProfileNeedsTheTransactionOfItsConnector) {
  // All of these have stack level 1, so an accepted one may replace the one before it on the same
  // connector. The checks therefore look at the row's own id and at the number of new rules.
  auto tx = [](int id, const char *transaction = "") {
    return profile(id, "TxProfile", 1, transaction);
  };
  // One logical connector serves both outlets, so an open session alone is not enough: pc 1 makes
  // it the session of OCPP connector 1, pc 0 that of connector 2. With pc 0, a TxProfile for
  // connector 1 is refused while the same for connector 2 is accepted. A transactionId in the
  // profile must also equal the session's, but it may be left out.
  struct Case {
    const char *name;
    bool open;    // a session on the logical connector
    int pc, tid;  // its physical connector and transaction id
    int connector;
    std::string profile;
    bool accepted;
  } cases[] = {
      {"connector 0, a session open", true, 1, 5, 0, tx(1), false},
      {"no session on the connector", false, 1, 0, 1, tx(2), false},
      {"the session of the connector", true, 1, 5, 1, tx(3), true},
      {"the session's transactionId", true, 1, 5, 1, tx(4, R"(,"transactionId":5)"), true},
      {"another transactionId", true, 1, 5, 1, tx(5, R"(,"transactionId":6)"), false},
      {"a transactionId and no session", false, 1, 5, 1, tx(6, R"(,"transactionId":5)"), false},
      {"the session is on the other outlet", true, 0, 7, 1, tx(7), false},
      {"the other outlet's session", true, 0, 7, 2, tx(8), true},
      {"TxDefaultProfile without a session", false, 1, 0, 1, profile(9, "TxDefaultProfile", 1), true},
      {"ChargePointMaxProfile of the point", false, 1, 0, 0, profile(10, "ChargePointMaxProfile", 1), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    session(c.open, c.pc, c.tid);
    // Takes the digits after the first colon, which is the id because profile() writes
    // chargingProfileId first. std::stoi stops at the comma.
    const int id = std::stoi(c.profile.substr(c.profile.find(':') + 1));
    const size_t rules_before = rules().size();
    EXPECT_EQ(set(c.connector, c.profile), c.accepted ? R"({"status":"Accepted"})" : R"({"status":"Rejected"})");
    EXPECT_EQ(uci_charging_profiles_slot(id) >= 0, c.accepted);
    if (c.accepted)
      EXPECT_TRUE(testkit::pump_until([&] { return rules().size() == rules_before + 1; })) << quelmard.log();
    else
      EXPECT_EQ(rules().size(), rules_before);
    // The closing quote is part of the search: 'CP_1' must not be found in a section named
    // 'CP_10'.
    EXPECT_EQ(file().find("CP_" + std::to_string(id) + "'") != std::string::npos, c.accepted) << file();
  }
  EXPECT_TRUE(cs.clean());
}

TEST_F(SmartCharging, ClearChargingProfileTable) {
  // The rows depend on each other, as each one works on what the row before left. The fields of a
  // request have to match together: connector 1 with level 2 takes profile 1 but neither 2 (level
  // 3) nor 3 (connector 0). Connector 0 means the whole point's profiles and is no wildcard, so it
  // does not find the TxProfile on connector 1. A request that matches nothing is answered
  // Unknown.
  struct Case {
    std::string params, answer, deleted, after;
  } cases[] = {
      {"{}", R"({"status":"Unknown"})", "", ""},
      {R"({"id":7})", R"({"status":"Unknown"})", "", "3,2,1"},
      {R"({"connectorId":1,"stackLevel":2})", R"({"status":"Accepted"})", "1", "3,2"},
      {R"({"connectorId":0,"chargingProfilePurpose":"TxProfile"})", R"({"status":"Unknown"})", "", "3,2"},
      // The id alone decides, whatever else the request says.
      {R"({"id":2,"connectorId":4})", R"({"status":"Accepted"})", "2", "3"},
      {"{}", R"({"status":"Accepted"})", "3", ""},
  };
  // The first row needs an empty store. The three profiles are installed once, before the first
  // row that expects some to be left, and later rows must not bring them back.
  bool installed = false;
  session(true, 1, 5);  // the TxProfile's transaction on connector 1
  for (const auto &c : cases) {
    SCOPED_TRACE(c.params);
    if (!c.after.empty() && !installed) {
      ASSERT_EQ(set(1, profile(1, "TxDefaultProfile", 2)), R"({"status":"Accepted"})");
      ASSERT_EQ(set(1, profile(2, "TxProfile", 3)), R"({"status":"Accepted"})");
      ASSERT_EQ(set(0, profile(3, "ChargePointMaxProfile", 2)), R"({"status":"Accepted"})");
      installed = true;
    }
    const size_t before = deleted().size();
    EXPECT_EQ(request("ClearChargingProfile", c.params), c.answer);
    std::string del;
    std::vector<std::string> all = deleted();
    for (size_t k = before; k < all.size(); ++k) del += (del.empty() ? "" : ",") + all[k];
    EXPECT_EQ(del, c.deleted);
    EXPECT_EQ(ids(), c.after);
  }
  EXPECT_EQ(file().find("Properties"), std::string::npos) << file();
  EXPECT_TRUE(cs.clean());
}

TEST_F(SmartCharging, CompositeSchedule) {
  // The periods count from the time of the request, which the answer names
  // with its connector and duration: the requested one, or what the periods
  // cover (600 + 3000 s) when that is less.
  struct Case {
    // <start> stands in the expected answer for scheduleStart, whose real value is held against
    // the times taken around the request. The first row asks for 3600 s, just what the periods
    // cover; the second asks for 7200 s and gets 3600. The last one names no unit and is answered
    // in amperes, with its own 1800 s.
    std::string params, answer;
  } cases[] = {
      {R"({"connectorId":0,"duration":3600,"chargingRateUnit":"A"})",
       R"({"status":"Accepted","connectorId":0,"scheduleStart":"<start>","chargingSchedule":{"duration":3600,)"
       R"("chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16},{"startPeriod":600,"limit":10}]}})"},
      {R"({"connectorId":1,"duration":7200,"chargingRateUnit":"W"})",
       R"({"status":"Accepted","connectorId":1,"scheduleStart":"<start>","chargingSchedule":{"duration":3600,)"
       R"("chargingRateUnit":"W","chargingSchedulePeriod":[{"startPeriod":0,"limit":11040},{"startPeriod":600,"limit":6900}]}})"},
      {R"({"connectorId":1,"duration":1800})",
       R"({"status":"Accepted","connectorId":1,"scheduleStart":"<start>","chargingSchedule":{"duration":1800,)"
       R"("chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16},{"startPeriod":600,"limit":10}]}})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.params);
    const time_t from = time(nullptr);
    const std::string answer = request("GetCompositeSchedule", c.params);
    EXPECT_EQ(with_schedule_start(answer, from, time(nullptr)), c.answer);
  }
  // OCPP connector 3 has no counterpart at this point. The request is refused before the load
  // manager is asked: the list of calls checked next has only the three questions of the table.
  EXPECT_EQ(request("GetCompositeSchedule", R"({"connectorId":3,"duration":60})"), R"({"status":"Rejected"})");
  EXPECT_EQ(calls("get_composite_schedule"),
            (std::vector<std::string>{std::string(R"({"sn":")") + kSerial + R"(","lc":"","duration":3600})",
                                      std::string(R"({"sn":")") + kSerial + R"(","lc":")" + kLc + R"(","duration":7200})",
                                      std::string(R"({"sn":")") + kSerial + R"(","lc":")" + kLc + R"(","duration":1800})"}));
  // A load manager that answers after the time-out, or none at all: the
  // central system is not left waiting.
  EXPECT_EQ(request("GetCompositeSchedule", R"({"connectorId":0,"duration":99})"), R"({"status":"Rejected"})");
  quelmard.stop();
  EXPECT_EQ(request("GetCompositeSchedule", R"({"connectorId":0,"duration":60})"), R"({"status":"Rejected"})");
  // With quelmard stopped, setting and clearing profiles is still answered Accepted. These two
  // answers rest on the store and do not wait for the load manager.
  EXPECT_EQ(set(0, profile(1, "TxDefaultProfile", 2)), R"({"status":"Accepted"})");
  EXPECT_EQ(request("ClearChargingProfile", "{}"), R"({"status":"Accepted"})");
  EXPECT_TRUE(cs.clean());
}

// Requests checked whole before any change, and the units without a store.
TEST_F(SmartCharging, RefusedRequestsChangeNothing) {
  // Fills the 16 slots. The id doubles as the stack level, so none of these profiles replaces
  // another.
  for (int id = 100; id < 116; ++id) ASSERT_EQ(set(1, profile(id, "TxDefaultProfile", id)), R"({"status":"Accepted"})");
  // What was there before the refused requests: a refusal must leave the list, the file's text and
  // both call counts exactly as they are here.
  const std::string full = ids(), stored = file();
  const size_t rules_before = rules().size(), deleted_before = deleted().size();
  // Id 101 is already installed, so a full store is not what refuses the second row; its
  // startSchedule entry is: 14 characters of name and underscore plus 60 of date make 74, over the
  // 63 an entry may have. Profile 101 must also survive, which shows that the check comes before
  // the replaced profile is removed. The negative id uses level 100 so that it, too, would have a
  // profile to replace.
  struct Case {
    const char *name;
    int connector;
    std::string profile;
  } cases[] = {
      {"16 slots taken, nothing to replace", 1, profile(200, "TxDefaultProfile", 99)},
      {"an entry over 63 characters", 1,
       profile(101, "TxDefaultProfile", 1, "",
               R"({"startSchedule":"2027-01-04T08:00:00.123456789012345678901234567890123456789Z","chargingRateUnit":"A",)"
               R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":16}]})")},
      {"a negative id", 1, profile(-1, "TxDefaultProfile", 100)},
      {"the charge point's maximum on a connector", 1, profile(202, "ChargePointMaxProfile", 99)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set(c.connector, c.profile), R"({"status":"Rejected"})");
    EXPECT_EQ(ids(), full);
    EXPECT_EQ(file(), stored);
    EXPECT_EQ(rules().size(), rules_before);
    EXPECT_EQ(deleted().size(), deleted_before);
  }
  // Control characters, which the package cannot keep (a raw frame can
  // carry them: the schema check leaves date formats alone).
  rapidjson::Document bad;
  bad.Parse(profile(102, "TxDefaultProfile", 1, "",
                    R"({"startSchedule":"2027-01-04T08:00:00Z
","chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16}]})")
                .c_str());
  EXPECT_EQ(charging_profile_install(0, bad, charging_profile_options{}), -1);
  EXPECT_EQ(file(), stored);
  // A full store still takes a profile that replaces one.
  EXPECT_EQ(set(1, profile(201, "TxDefaultProfile", 105)), R"({"status":"Accepted"})");
  // Profile 105 has the same purpose, connector and stack level as the new 201, so 201 takes over
  // its slot and the number of profiles stays at 16.
  EXPECT_EQ(deleted().back(), "105");
  // RemoteStart's profile is skipped the same way.
  rapidjson::Document d;
  // The swap left the store full again. A remote start replaces nothing but its own id, so profile
  // 300 finds no slot and is not installed.
  d.Parse(profile(300, "TxProfile", 0).c_str());
  EXPECT_EQ(remote_start_charging_profile(0, d, 1, kLc), -1);
  EXPECT_EQ(uci_charging_profiles_slot(300), -1);

  // Payloads that break their schema are answered with the CALLERROR of
  // the failure and change nothing.
  const std::string now_stored = file();
  // Sent as raw frames, since these payloads break the schemas. The first two have a string where
  // an integer belongs; the third lacks the required duration.
  for (const char *raw : {R"([2,"bad1","SetChargingProfile",{"connectorId":"1","csChargingProfiles":{}}])",
                          R"([2,"bad2","ClearChargingProfile",{"id":"7"}])",
                          R"([2,"bad3","GetCompositeSchedule",{"connectorId":0}])"}) {
    // The frame is itself JSON and has to travel inside a JSON command. Writer::String() adds the
    // quotes and escapes those within the frame.
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.String(raw);
    ASSERT_TRUE(cs.command(std::string(R"({"raw":)") + sb.GetString() + "}"));
  }
  // The log shows the frames as JSON strings, so the inner quotes are searched for with their
  // backslashes. The spelling Occurence is the one OCPP 1.6 defines for this error code, and the
  // search has to keep it.
  for (const char *answer : {R"([4,\"bad1\",\"TypeConstraintViolation\")", R"([4,\"bad2\",\"TypeConstraintViolation\")",
                             R"([4,\"bad3\",\"OccurenceConstraintViolation\")"})
    EXPECT_TRUE(testkit::pump_until([&] { return cs.log().find(answer) != std::string::npos; })) << answer << cs.log();
  EXPECT_EQ(file(), now_stored);

  // A unit without smart charging, and a store that did not load.
  for (int unit = 0; unit < 2; ++unit) {
    SCOPED_TRACE(unit ? "store not loaded" : "0T4 unit");
    // The two causes are tried one at a time. The first pass changes only the host name; the
    // second gives the unit its serial back and closes the store instead. Both must lead to the
    // same answers and leave the file untouched.
    if (unit == 0) setenv("STATION_HOSTNAME", "0T4000000A00", 1);
    else {
      unsetenv("STATION_HOSTNAME");
      setenv("STATION_HOSTNAME", kSerial, 1);
      uci_charging_profiles_close();
    }
    EXPECT_EQ(set(1, profile(1, "TxProfile", 1)), R"({"status":"Rejected"})");
    EXPECT_EQ(request("ClearChargingProfile", "{}"), R"({"status":"Unknown"})");
    EXPECT_EQ(request("GetCompositeSchedule", R"({"connectorId":0,"duration":60})"), R"({"status":"Rejected"})");
    EXPECT_EQ(remote_start_charging_profile(0, d, 1, kLc), -1);
    EXPECT_EQ(file(), now_stored);
  }
  // The host name is part of the process environment, so it is left at the point's serial for
  // whatever runs next.
  setenv("STATION_HOSTNAME", kSerial, 1);
  EXPECT_TRUE(cs.clean());
}

// RemoteStartTransaction's chargingProfile: weekly by default, no
// replacement, its connector's name in the rules.
TEST_F(SmartCharging, RemoteStartProfile) {
  session(true, 1, 5);
  ASSERT_EQ(set(1, profile(70, "TxProfile", 1)), R"({"status":"Accepted"})");
  rapidjson::Document d;
  d.Parse(profile(71, "TxProfile", 1, "",
                  R"({"startSchedule":"2027-01-08T12:00:00Z","chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":10}]})")
              .c_str());
  // The load manager hears of rules a moment after the answer: the test waits
  // for the rule of profile 70 before it counts.
  ASSERT_TRUE(testkit::pump_until([&] { return rules().size() == 1; })) << quelmard.log();
  const size_t before = rules().size(), del_before = deleted().size();
  ASSERT_EQ(remote_start_charging_profile(0, d, 1, kLc), 0);
  // Profile 71 has the purpose, connector and level of profile 70. SetChargingProfile would have
  // replaced 70 here; a remote start leaves both in the store.
  EXPECT_EQ(ids(), "71,70");
  ASSERT_TRUE(testkit::pump_until([&] { return rules().size() == before + 1; })) << quelmard.log();
  EXPECT_EQ(deleted().size(), del_before);
  std::vector<Rule> all = rules();
  // The profile is Absolute and has a start, so its rule carries that one date-time and not a cron
  // expression.
  EXPECT_EQ(all.back().cron, "2027-01-08T12:00:00Z");
  EXPECT_EQ(all.back().lc, kLc);
  EXPECT_EQ(all.back().purposes, "2current");
  EXPECT_TRUE(all.back().once);
  EXPECT_EQ(entries(71)[0], "conn_1");
  // Without a connector and with a known id: replaced, rules deleted first.
  ASSERT_EQ(remote_start_charging_profile(0, d, 0, ""), 0);
  EXPECT_EQ(ids(), "71,70");
  ASSERT_TRUE(testkit::pump_until([&] { return rules().size() == before + 2; })) << quelmard.log();
  // At least one deletion must have come from the second call; otherwise back() would read an
  // older entry or an empty vector.
  ASSERT_GT(deleted().size(), del_before);
  EXPECT_EQ(deleted().back(), "71");
  EXPECT_EQ(entries(71)[0], "conn_0");
  EXPECT_EQ(rules().back().lc, "");
}

// RemoteStartTransaction from the central system: its profile is the
// profile of the transaction it starts, so it is installed only with an
// accepted start, and a profile of another purpose refuses the start.
TEST_F(SmartCharging, RemoteStartTransactionProfileGoesWithTheStart) {
  uci_chargingpoint_common_physical_connectors_set(uci, 1);
  // The hook lambdas capture nothing and can reach only variables of static storage. Those keep
  // their values from row to row, so each row sets state and clears posted before its request.
  static const char *state = nullptr;
  static std::vector<std::string> posted;
  // The first hook records the signals meant for the charge-point machine, the second reports the
  // machine's state. The test thus decides whether a connector is free and sees whether a start
  // was passed on.
  ws_set_machine_hooks([](int, const char *signal) { posted.emplace_back(signal); }, [](int) { return state; });
  ASSERT_EQ(set(1, profile(90, "TxDefaultProfile", 1)), R"({"status":"Accepted"})");
  ASSERT_TRUE(testkit::pump_until([&] { return rules().size() == 1; })) << quelmard.log();
  // Despite the variable's name the profile is not a recurring one: profile() makes it Absolute,
  // and the rule checked below carries this date-time as it stands.
  const std::string weekly = R"({"startSchedule":"2027-01-05T22:15:00Z","chargingRateUnit":"W",)"
                             R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":7400}]})";
  // A start is accepted only for a free connector that exists, with a TxProfile. An accepted one
  // posts a single "UID" signal, stores the profile and gives the load manager one rule. A refused
  // one must do none of the three, so no profile is left without a transaction. Without a
  // connectorId the profile is stored for connector 0 and its rule has an empty lc.
  struct Case {
    const char *name;
    const char *state;     // the connector's machine
    const char *connector; // the request's connectorId ("" none)
    std::string profile;
    bool accepted;
    const char *lc;  // the rule's connector when accepted
  } cases[] = {
      {"a busy connector", "meter", "1", profile(91, "TxProfile", 1, "", weekly), false, ""},
      {"a free connector", "ready", "1", profile(92, "TxProfile", 1, "", weekly), true, kLc},
      {"the free point", "ready", "", profile(93, "TxProfile", 2, "", weekly), true, ""},
      {"TxDefaultProfile", "ready", "1", profile(94, "TxDefaultProfile", 1), false, ""},
      {"ChargePointMaxProfile", "ready", "", profile(95, "ChargePointMaxProfile", 1), false, ""},
      {"a connector the point does not have", "ready", "3", profile(96, "TxProfile", 2), false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    state = c.state;
    posted.clear();
    // Taken after the rule of profile 90 has arrived; a late rule would otherwise be counted for
    // the first row.
    const size_t before = rules().size();
    const std::string connector = *c.connector ? std::string(R"("connectorId":)") + c.connector + "," : "";
    EXPECT_EQ(request("RemoteStartTransaction", "{" + connector + R"("idTag":"CAFE","chargingProfile":)" + c.profile + "}"),
              c.accepted ? R"({"status":"Accepted"})" : R"({"status":"Rejected"})");
    const int id = std::stoi(c.profile.substr(c.profile.find(':') + 1));
    EXPECT_EQ(uci_charging_profiles_slot(id) >= 0, c.accepted);
    EXPECT_EQ(posted, c.accepted ? std::vector<std::string>{"UID"} : std::vector<std::string>{});
    if (!c.accepted) {
      EXPECT_EQ(rules().size(), before);
      continue;
    }
    ASSERT_TRUE(testkit::pump_until([&] { return rules().size() == before + 1; })) << quelmard.log();
    const Rule r = rules().back();
    EXPECT_EQ(r.lc, c.lc);
    EXPECT_EQ(r.cron, "2027-01-05T22:15:00Z");
    EXPECT_EQ(r.power, 7400);
    EXPECT_EQ(entries(id)[0], std::string("conn_") + (*c.connector ? c.connector : "0"));
  }
  // No profile of SetChargingProfile was touched.
  EXPECT_TRUE(deleted().empty());
  EXPECT_GE(uci_charging_profiles_slot(90), 0);
  EXPECT_TRUE(cs.clean());
}

// The end of a session: every TxProfile of its connector leaves, and
// those of the whole point that a remote start without a connector left.
TEST_F(SmartCharging, SessionEndRemovesTheConnectorsTxProfile) {
  session(true, 1, 5);
  ASSERT_EQ(set(1, profile(80, "TxProfile", 1)), R"({"status":"Accepted"})");
  ASSERT_EQ(set(1, profile(83, "TxProfile", 2)), R"({"status":"Accepted"})");
  // Moves the one session to the other outlet. Connector 2 has to have a transaction before
  // TxProfile 81 is accepted there; profiles 80 and 83 stay installed for connector 1.
  session(true, 0, 6);
  ASSERT_EQ(set(2, profile(81, "TxProfile", 1)), R"({"status":"Accepted"})");
  ASSERT_EQ(set(1, profile(82, "TxDefaultProfile", 1)), R"({"status":"Accepted"})");
  rapidjson::Document d;
  // Profile 84 is stored for connector 0. SetChargingProfile refuses a TxProfile there, so it has
  // to come in by the remote start path.
  d.Parse(profile(84, "TxProfile", 1).c_str());
  ASSERT_EQ(remote_start_charging_profile(0, d, 0, ""), 0);
  // Each profile that goes takes its rules at the load manager with it.
  const size_t before = deleted().size();
  auto gone = [&] {
    std::vector<std::string> all = deleted();
    std::string out;
    for (size_t k = before; k < all.size(); ++k) out += (out.empty() ? "" : ",") + all[k];
    return out;
  };
  // The load manager hears of it a moment after.
  charging_profiles_session_end(0, 0, -1);
  // With -1 in place of an OCPP connector, only the whole point's TxProfile 84 leaves. The
  // profiles of connectors 1 and 2 stay.
  EXPECT_EQ(ids(), "82,81,83,80");
  EXPECT_TRUE(testkit::pump_until([&] { return gone() == "84"; })) << gone();
  charging_profiles_session_end(0, 0, 1);
  // Both TxProfiles of connector 1 leave, whatever their stack level. 82 is on the same connector
  // but is a TxDefaultProfile, so it outlives the session. The second call with the same connector
  // finds nothing and changes nothing.
  EXPECT_EQ(ids(), "82,81");
  charging_profiles_session_end(0, 0, 1);
  EXPECT_EQ(ids(), "82,81");
  charging_profiles_session_end(0, 0, 2);
  EXPECT_EQ(ids(), "82");
  // The deletions follow the calls: first 84, then 83 before 80, the newer one first, and at last
  // 81 of connector 2.
  EXPECT_TRUE(testkit::pump_until([&] { return gone() == "84,83,80,81"; })) << gone();
  EXPECT_EQ(file().find("CP_80"), std::string::npos);
  EXPECT_EQ(file().find("CP_84"), std::string::npos);
}

// A Relative TxProfile or TxDefaultProfile counts from the start of each
// transaction it covers, however long after its arrival: the load manager
// gets its periods from that start on, bound to the transaction (a
// TxDefaultProfile's under "<id>/<logical connector>"), and loses them with
// the transaction or the profile. The transactions' starts are the test's
// times (two hours and more after the profiles came), passed as the
// StartTransaction queue passes them.
TEST_F(SmartCharging, RelativeProfilesCountFromTheirTransactionsStart) {
  // Two outlets: OCPP connector 1 is kLc (logical 0), 2 kRight (logical 1).
  constexpr const char *kRight = "7K0000000001.schuko";
  connectors_set_conversion_type_source([] { return 2; });
  uci_chargingpoint_add_connector(uci, "schuko");
  cp_set_logical_connector_count(0, 2);
  cp_lc_set_name(0, 1, kRight);
  // From here on, queueing a StartTransaction also runs charging_profiles_session_start. That is
  // what lets start() below give the load manager the Relative profiles' rules. The hook is
  // process-wide and is taken out again at the end of the test.
  queue_set_start_transaction_hook(charging_profiles_session_start);
  const time_t t0 = time(nullptr);
  // Four different starts, 2 h, 2.5 h, 3 h and 4 h after t0. A rule counted from the profile's
  // arrival or from another transaction would show a different time.
  const time_t left = t0 + 7200, right = t0 + 9000, again = t0 + 10800, later = t0 + 14400;
  // 16 A for an hour, then 6 A to the end of two hours.
  auto relative = [](int id, const char *purpose, int level) {
    return R"({"chargingProfileId":)" + std::to_string(id) + R"(,"stackLevel":)" + std::to_string(level) +
           R"(,"chargingProfilePurpose":")" + purpose +
           R"(","chargingProfileKind":"Relative","chargingSchedule":{"duration":7200,"chargingRateUnit":"A",)"
           R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":16},{"startPeriod":3600,"limit":6}]}})";
  };
  // The two rules of such a profile for a transaction started at `start`.
  auto given = [](const std::string &lc, const char *purposes, const std::string &id, int prio, time_t start) {
    // Fields after the head are amps, once, duration and date. The 16 A period begins with the
    // transaction and has duration 0, as the next one ends it. The 6 A period begins 3600 s later
    // and lasts the rest of the schedule, 7200 - 3600 = 3600 s. Both are marked once, for a
    // TxDefaultProfile too, because they belong to one transaction.
    const std::string head = lc + "|" + purposes + "|" + id + "|" + std::to_string(prio) + "|";
    return std::vector<std::string>{head + "16|1|0|" + ws_format_datetime(start),
                                    head + "6|1|3600|" + ws_format_datetime(start + 3600)};
  };
  auto both = [](std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A transaction on logical connector j from `start` on, as the
  // charge-point machine opens it and queues its StartTransaction.
  auto start = [&](int j, time_t at) {
    // Each outlet is a logical connector of its own here, so j picks the uci index j + 1. The
    // session and its start are set before the message is queued, and both carry the same time. A
    // profile that arrives later in the transaction must still count from this start, as those
    // with ids 21 and 22 do.
    uci_chargingpoint_connector_session_set(uci, j + 1, true);
    uci_chargingpoint_connector_connector_id_set(uci, j + 1, 0);
    uci_chargingpoint_connector_session_start_set(uci, j + 1, static_cast<int32_t>(at));
    start_transaction_msg msg;
    msg.logicalconnector = cp_lc_name(0, j);
    msg.idTag = "CAFE";
    msg.timestamp = static_cast<uint64_t>(at);
    queue_add_start_transaction(kSerial, 0, j, msg);
  };
  auto accepted = [&](int connector, const std::string &p) {
    EXPECT_EQ(set(connector, p), R"({"status":"Accepted"})");
  };
  // The steps build on one another: sessions and profiles left by one are the setting of the next,
  // so they cannot be reordered or run alone.
  struct Step {
    const char *name;
    std::function<void()> action;
    std::vector<std::string> rules;    // "lc|purposes|id|prio|amps|once|duration|cron"
    // The start of a transaction deletes the ids it is about to use even when nothing was given
    // under them: the second step expects "20" and "20/0" although the first sent no rule. A
    // TxProfile's rules go under its plain id, so only "23" is deleted for it. Clearing a default
    // deletes the plain id and the id with each logical connector, "20/0" and "20/1".
    std::vector<std::string> deleted;  // ids, in order
  } steps[] = {
      {"a Relative TxDefaultProfile for every connector, no transaction: nothing yet",
       [&] { accepted(0, relative(20, "TxDefaultProfile", 1)); }, {}, {}},
      {"a transaction on connector 1 two hours later: its periods from that start",
       [&] { start(0, left); }, given(kLc, "3default", "20/0", 1, left), {"20", "20/0"}},
      {"a transaction on connector 2 half an hour later: its own start",
       [&] { start(1, right); }, given(kRight, "3default", "20/1", 1, right), {"20", "20/1"}},
      {"a Relative TxDefaultProfile of connector 2 during its transaction",
       [&] { accepted(2, relative(21, "TxDefaultProfile", 2)); }, given(kRight, "3default", "21/1", 2, right), {}},
      {"a Relative TxProfile of the transaction on connector 1",
       [&] { accepted(1, relative(22, "TxProfile", 3)); }, given(kLc, "2current", "22", 3, left), {}},
      {"the transaction on connector 1 ends: its TxProfile and what the default gave it",
       [&] {
         charging_profiles_session_end(0, 0, 1);
         // The next step needs connector 1 without a transaction: there a remote start's profile
         // must be stored without a rule being sent.
         uci_chargingpoint_connector_session_set(uci, 1, false);
       },
       {}, {"20/0", "22"}},
      {"a remote start's Relative TxProfile waits for its transaction",
       [&] {
         rapidjson::Document d;
         d.Parse(relative(23, "TxProfile", 0).c_str());
         EXPECT_EQ(remote_start_charging_profile(0, d, 1, kLc), 0);
       },
       {}, {}},
      {"the remote start's transaction on connector 1",
       [&] { start(0, again); }, both(given(kLc, "2current", "23", 0, again), given(kLc, "3default", "20/0", 1, again)),
       {"23", "20", "20/0"}},
      {"ClearChargingProfile of the default takes it from every transaction",
       [&] { EXPECT_EQ(request("ClearChargingProfile", R"({"id":20})"), R"({"status":"Accepted"})"); }, {},
       {"20", "20/0", "20/1"}},
      {"ClearChargingProfile by connector, the same",
       [&] { EXPECT_EQ(request("ClearChargingProfile", R"({"connectorId":2})"), R"({"status":"Accepted"})"); }, {},
       {"21", "21/0", "21/1"}},
      {"a Relative TxDefaultProfile stored by an earlier version, then a transaction",
       [&] {
         const std::string text = file();
         // The store is closed before its file is rewritten, so the init below reads the new text.
         // CP_map lists the installed ids and section CP_30 has the profile's entries. The
         // profiles of the earlier steps are gone from the store after this.
         uci_charging_profiles_close();
         const std::string old = "\nconfig internal 'CP_30'\n\tlist Properties 'conn_2'\n\tlist Properties 'level_4'\n"
                                 "\tlist Properties 'Purp_TxDefaultProfile'\n\tlist Properties 'kind_Relative'\n"
                                 "\tlist Schedule 'duration_7200'\n\tlist Schedule 'chargingRateUnit_A'\n"
                                 "\tlist Schedule 'startPeriod_0_limit_16.000000'\n"
                                 "\tlist Schedule 'startPeriod_3600_limit_6.000000'\n";
         root.write("etc/config/charging_profiles", "\nconfig internal 'CP_map'\n\tlist ChargingProfiles '30'\n" + old);
         ASSERT_EQ(uci_charging_profiles_init(), 0);
         ASSERT_GE(uci_charging_profiles_slot(30), 0);
         // The transaction that began at `right` is still marked open on this connector; it is
         // closed so that start() opens a new one with the start `later`.
         uci_chargingpoint_connector_session_set(uci, 2, false);
         start(1, later);
       },
       given(kRight, "3default", "30/1", 4, later), {"30", "30/1"}},
  };
  for (Step &step : steps) {
    SCOPED_TRACE(step.name);
    const size_t rules_before = rules().size(), deleted_before = deleted().size();
    step.action();
    // Waits for at least the expected number of calls, then compares everything that came since
    // the counts were taken, so a surplus call that has arrived fails as well. For a step that
    // expects no calls the condition holds from the start.
    ASSERT_TRUE(testkit::pump_until([&] {
      return rules().size() >= rules_before + step.rules.size() && deleted().size() >= deleted_before + step.deleted.size();
    })) << quelmard.log();
    std::vector<std::string> got;
    const std::vector<Rule> all = rules();
    for (size_t k = rules_before; k < all.size(); ++k) {
      const Rule &r = all[k];
      std::ostringstream o;
      o << r.lc << "|" << r.purposes << "|" << r.id << "|" << r.prio << "|" << r.amps << "|" << r.once << "|"
        << r.duration << "|" << r.cron;
      got.push_back(o.str());
    }
    EXPECT_EQ(got, step.rules);
    const std::vector<std::string> del = deleted();
    EXPECT_EQ(std::vector<std::string>(del.begin() + static_cast<long>(deleted_before), del.end()), step.deleted);
  }

  // GetCompositeSchedule of a connector without a transaction: the Relative
  // profiles a transaction starting now would get count from the request,
  // given to the load manager before the question and taken after it. With
  // a transaction the load manager has them already.
  charging_profiles_session_end(0, 1, 2);
  // Connector 2 now has no transaction, while the one on connector 1 that began at `again` is
  // still open. The two questions below need just this difference.
  uci_chargingpoint_connector_session_set(uci, 2, false);
  accepted(0, relative(31, "TxDefaultProfile", 5));
  // Profile 31 is for the whole point, so the open transaction on connector 1 gets its two rules
  // at once. They have to arrive before the counts are taken below. The size test comes first
  // because back() needs a rule to read.
  ASSERT_TRUE(testkit::pump_until([&] { return rules().size() >= 2 && rules().back().id == "31/0"; }))
      << quelmard.log();
  // Connector 2 is covered by profiles 31 and 30 with two periods each, which makes four rules
  // before the question and one deletion per profile after it. They use the ids a transaction
  // there would use, so they must be taken back or they would stay in force without one. Connector
  // 1 already has its rules and causes only the question.
  struct Ask {
    int connector;
    std::vector<std::string> methods;  // the load manager's calls, in order
    std::vector<std::string> ids;      // of the rules given
    std::vector<std::string> deleted;  // ids, in order
  } asks[] = {
      {2,
       {"add_charging_profile_rule", "add_charging_profile_rule", "add_charging_profile_rule", "add_charging_profile_rule",
        "get_composite_schedule", "del_charging_profile_rule", "del_charging_profile_rule"},
       {"31/1", "31/1", "30/1", "30/1"},
       {"31/1", "30/1"}},
      {1, {"get_composite_schedule"}, {}, {}},
  };
  for (const Ask &a : asks) {
    SCOPED_TRACE(a.connector);
    const size_t rules_before = rules().size(), deleted_before = deleted().size();
    // Length of the log before the request; the calls are read from there on, so their order can
    // be compared without the earlier ones.
    const size_t from = quelmard.log().size();
    const time_t asked = time(nullptr);
    // The first 42 characters reach just past the connector id into the name scheduleStart. They
    // show that the answer is Accepted and for the right connector; the schedule itself comes from
    // the peer's fixed reply and is compared in the CompositeSchedule test.
    EXPECT_EQ(with_schedule_start(request("GetCompositeSchedule", R"({"connectorId":)" + std::to_string(a.connector) +
                                                                      R"(,"duration":3600})"),
                                  asked, time(nullptr))
                  .substr(0, 42),
              R"({"status":"Accepted","connectorId":)" + std::to_string(a.connector) + R"(,"sche)");
    ASSERT_TRUE(testkit::pump_until([&] {
      return deleted().size() >= deleted_before + a.deleted.size();
    })) << quelmard.log();
    std::vector<std::string> methods;
    std::istringstream in(quelmard.log().substr(from));
    for (std::string l; std::getline(in, l);)
      if (size_t m = l.find(R"("method":")"); m != std::string::npos)
        methods.push_back(l.substr(m + 10, l.find('"', m + 10) - m - 10));
    EXPECT_EQ(methods, a.methods);
    const std::vector<Rule> all = rules();
    std::vector<std::string> ids;
    for (size_t k = rules_before; k < all.size(); ++k) {
      ids.push_back(all[k].id);
      // Only connector 2 gets rules in this loop, so the lc is its name each time.
      EXPECT_EQ(all[k].lc, kRight);
      time_t t = 0;
      ASSERT_EQ(ws_parse_datetime(all[k].cron.c_str(), &t), 0);
      // The limit tells the period: 16 A starts with the request, 6 A one hour later. With the
      // offset added, the rule's time must lie between the moment of asking and now.
      const time_t offset = all[k].amps == 16 ? 0 : 3600;
      EXPECT_GE(t, asked + offset);
      EXPECT_LE(t, time(nullptr) + offset);
    }
    EXPECT_EQ(ids, a.ids);
    const std::vector<std::string> del = deleted();
    EXPECT_EQ(std::vector<std::string>(del.begin() + static_cast<long>(deleted_before), del.end()), a.deleted);
  }
  // Both settings are global and would reach into later tests, so they are removed before the test
  // ends.
  queue_set_start_transaction_hook(nullptr);
  connectors_set_conversion_type_source(nullptr);
  EXPECT_TRUE(cs.clean());
}

// The package across restarts: the order of installation, at most 16, a
// file that does not load.
TEST(SmartChargingStore, RestartKeepsProfilesInOrder) {
  // This test uses the store functions alone, with a root of its own and without link, bus or load
  // manager.
  testkit::TempRoot root{"charging_profiles"};
  root.write("tmp/.uci/.keep", "");
  log_init(LOG_OUTPUT_STDERR, "talvend_test");
  ASSERT_EQ(uci_charging_profiles_init(), 0);
  struct stat st {};
  // After init the package file has to exist, with mode 0644.
  ASSERT_EQ(stat(root.path("etc/config/charging_profiles").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The ids are out of numerical order on purpose: a store that sorted them could not pass the
  // list checks below.
  for (int id : {5, 3, 9}) {
    ASSERT_GE(uci_charging_profiles_CP_add(id), 0);
    ASSERT_EQ(uci_charging_profiles_CP_property_add(id, "conn_" + std::to_string(id)), 0);
    ASSERT_EQ(uci_charging_profiles_CP_schedule_add(id, "chargingRateUnit_A"), 0);
  }
  // An id that is already installed is refused; replacing a profile is left to the caller, which
  // has to delete it first.
  EXPECT_EQ(uci_charging_profiles_CP_add(3), -1);
  // While profiles are being added, the list gives the latest one first.
  EXPECT_EQ(uci_charging_profiles_list(), (std::vector<std::string>{"9", "3", "5"}));
  uci_charging_profiles_close();
  ASSERT_EQ(uci_charging_profiles_init(), 0);
  // After a reload the list comes in the order of the file, which is the order of installation: 5
  // is back in slot 0 and 9, the latest, stands last. Code that takes the list as newest first has
  // to allow for this.
  EXPECT_EQ(uci_charging_profiles_list(), (std::vector<std::string>{"5", "3", "9"}));
  EXPECT_EQ(uci_charging_profiles_id(0), 5);
  // The connector number is read back out of the stored text: the entry "conn_9" gives 9.
  EXPECT_EQ(uci_charging_profiles_connector(uci_charging_profiles_slot(9)), 9);
  EXPECT_EQ(uci_charging_profiles_schedule(2), (std::vector<std::string>{"chargingRateUnit_A"}));
  ASSERT_EQ(uci_charging_profiles_CP_list_delete(3), 0);
  EXPECT_EQ(uci_charging_profiles_CP_list_delete(3), -1);
  uci_charging_profiles_close();

  // 17 in the file: 16 are loaded, the last one ignored.
  std::string text = "\nconfig internal 'CP_map'\n";
  // The first loop writes the list of ids, the second a section for each. Id 17 is complete in
  // both, so only the limit of 16 can keep it out.
  for (int id = 1; id <= 17; ++id) text += "\tlist ChargingProfiles '" + std::to_string(id) + "'\n";
  for (int id = 1; id <= 17; ++id) text += "\nconfig internal 'CP_" + std::to_string(id) + "'\n\tlist Properties 'conn_1'\n";
  root.write("etc/config/charging_profiles", text);
  ASSERT_EQ(uci_charging_profiles_init(), 0);
  EXPECT_EQ(uci_charging_profiles_list().size(), 16u);
  EXPECT_EQ(uci_charging_profiles_slot(17), -1);
  // With 16 loaded no slot is free, and adding a further id fails just as it does in a store
  // filled by requests.
  EXPECT_EQ(uci_charging_profiles_free(), 0);
  EXPECT_EQ(uci_charging_profiles_CP_add(18), -1);
  uci_charging_profiles_close();

  // A file that does not load stays as it is.
  const std::string bad = "config internal 'CP_map\n\tlist ChargingProfiles '1'\n";
  // The section name lacks its closing quote, so the package cannot be parsed. Init reports -1 and
  // the store counts as not loaded; additions are then refused. The text compared at the end shows
  // that a file which may still be repaired by hand is not overwritten with an empty one.
  root.write("etc/config/charging_profiles", bad);
  EXPECT_EQ(uci_charging_profiles_init(), -1);
  EXPECT_FALSE(uci_charging_profiles_loaded());
  EXPECT_EQ(uci_charging_profiles_CP_add(1), -1);
  EXPECT_EQ(uci_charging_profiles_CP_property_add(1, "conn_1"), -1);
  EXPECT_EQ(testkit::slurp(root.path("etc/config/charging_profiles")), bad);
  uci_charging_profiles_close();
}

}  // namespace
