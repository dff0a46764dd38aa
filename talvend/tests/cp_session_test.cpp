// A metered session from the card to Available, the restore after a
// restart, the meter arithmetic and the customer variant of client 2.
#include <chrono>
#include <ctime>
#include <regex>

#include "cp_scenario.h"
#include "metervalue_interval.h"
#include "tessalora.h"

namespace {

using namespace cp_fsm;

// The values of "<key><n>" of a spool record, in index order.
std::vector<long> indexed(const std::string &record, const std::string &key) {
  std::vector<long> out;
  std::regex re("\"" + key + "([0-9]+)\": \"(-?[0-9]+)\"");
  for (std::sregex_iterator it(record.begin(), record.end(), re), end; it != end; ++it)
    out.push_back(std::stol((*it)[2].str()));
  return out;
}

std::string value(const std::string &record, const std::string &key) {
  std::smatch m;
  std::regex re("\"" + key + "\": \"([^\"]*)\"");
  return std::regex_search(record, m, re) ? m[1].str() : "";
}

class Session : public CpScenario {};

TEST_F(Session, CardToAvailableWithAlignedMeterValues) {
  start_idle();
  set_online(true);
  uci_talvend_internal_meter_interval_set(4);
  uci_talvend_internal_clock_aligned_data_interval_set(1);
  whitelist_insert(cp_remote_whitelist(0), "CAFE0001", nullptr, time(nullptr) + 3600, 0);
  uci_chargingpoint_rt_connector_plugged_set(rt, 1, true);
  post(0, event_PLUGIN);
  uci_chargingpoint_connector_connector_id_set(uci, 1, 0);
  uci_chargingpoint_rt_common_uid_set(rt, "CAFE0001");
  post(0, event_UID);
  ASSERT_TRUE(wait_state(0, "wait_start_transaction")) << state(0);
  EXPECT_TRUE(heard(R"("accepted":true,"reason":"notneeded")")) << peer.log();
  auto preparing = with(records("StatusNotification", true), "\"status\": \"1\"");
  EXPECT_FALSE(preparing.empty());

  uci_chargingpoint_rt_connector_fsm_set(rt, 1, "charging");
  post(0, event_CHARGING);
  ASSERT_TRUE(wait_state(0, "meter")) << state(0);
  auto start = records("StartTransaction", true);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(value(start[0], "idTag"), "CAFE0001");
  EXPECT_EQ(with(records("StatusNotification", true), "\"info\": \"charging\"").size(), 1u);
  uci_chargingpoint_connector_transaction_id_set(uci, 1, 42);  // as the reply stores it

  // Two aligned periods with an unchanged energy: one sample each, stamped
  // at the multiple of 4 s (the clock-aligned data of the 18 s grid comes
  // in MeterValues of its own).
  uci_chargingpoint_rt_connector_energy_set(rt, 1, 150);
  auto periodic = [&] {
    std::vector<std::string> out;
    for (const std::string &r : records("MeterValues", true))
      if (r.find("\"clockAligned\"") == std::string::npos) out.push_back(r);
    return out;
  };
  ASSERT_TRUE(testkit::pump_until([&] { return periodic().size() >= 2; }, 60000));
  auto mv = periodic();
  const std::string &second = mv[1];
  EXPECT_EQ(value(second, "transactionId"), "42");
  auto stamps = indexed(second, "timestamp");
  ASSERT_EQ(stamps.size(), 1u) << second;
  EXPECT_EQ(stamps[0] % 4, 0) << second;
  EXPECT_EQ(indexed(second, "energy"), std::vector<long>{150});

  // Stop: the energy limit clamps the meter stop.
  uci_chargingpoint_connector_energy_limit_set(uci, 1, 500);
  uci_chargingpoint_rt_connector_energy_set(rt, 1, 800);
  uci_chargingpoint_rt_connector_fsm_set(rt, 1, "waiting unplug");
  post(0, event_STOP_CHARGING);
  ASSERT_TRUE(wait_state(0, "finishing")) << state(0);
  auto stop = records("StopTransaction", true);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(value(stop[0], "meterStop"), "500");
  EXPECT_EQ(value(stop[0], "transactionId"), "42");
  EXPECT_EQ(value(stop[0], "reason"), "3");
  EXPECT_TRUE(heard(R"(mennekesleft.close_authorization")")) << peer.log();
  EXPECT_EQ(with(records("StatusNotification", true), "\"info\": \"finishing\"").size(), 1u);
  EXPECT_FALSE(uci_chargingpoint_connector_session_get(uci, 1));

  uci_chargingpoint_rt_connector_fsm_set(rt, 1, "available");
  uci_chargingpoint_rt_connector_plugged_set(rt, 1, false);
  clear_spools();
  post(0, event_PLUGOUT);
  ASSERT_TRUE(wait_state(0, "ready")) << state(0);
  auto after = records("StatusNotification", true);
  EXPECT_EQ(with(after, "\"info\": \"available\"").size(), 1u);
  EXPECT_EQ(with(after, "\"info\": \"finishing\"").size(), 0u) << "already sent";
}

TEST_F(Session, LimitOfZeroOrLessClampsNothing) {
  const struct {
    int limit;
    const char *meter_stop;
  } cases[] = {{0, "800"}, {-1, "800"}, {500, "500"}, {900, "800"}};
  start_idle();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.limit);
    charging_session("CAFE0001");
    enter_state(machine(0), meter);
    settle(machine(0));
    clear_spools();
    uci_chargingpoint_connector_energy_limit_set(uci, 1, c.limit);
    uci_chargingpoint_rt_connector_energy_set(rt, 1, 800);
    post(0, event_STOP_CHARGING);
    ASSERT_TRUE(wait_state(0, "stop_transaction")) << state(0);
    auto stop = records("StopTransaction");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(value(stop[0], "meterStop"), c.meter_stop);
    rkh_tmr_stop(&machine(0).timer);
  }
}

TEST_F(Session, AlignedMeterValuesStopWhenTheIntervalBecomesZero) {
  start_idle();
  charging_session("CAFE0001");
  uci_talvend_internal_meter_interval_set(900);
  enter_state(machine(0), meter);
  settle(machine(0));
  loop::Timeout &t = cp_lc_aligned_meter_timer(0, 0);
  ASSERT_TRUE(t.pending());
  uci_talvend_internal_meter_interval_set(0);
  clear_spools();
  t.cancel();
  metervalue_interval_cb(t);  // the period ends
  EXPECT_EQ(records("MeterValues").size(), 1u) << "the period's values still go";
  EXPECT_FALSE(t.pending()) << "no division by zero, no timer";
}

// With a meter interval of 1 s every MeterValues is stamped one second
// after the one before, whether the loop runs the timer on time, a moment
// late or a moment early (as a timer drifting against the second boundary
// does); a loop that stood still for whole periods (a blocking call while
// the link is down) has each missed period sampled when it runs again, so
// no second of the session goes unreported; a clock set back or far
// forward is not filled.
int64_t fake_now_ms = 0;
TEST_F(Session, AlignedStampsOneIntervalApart) {
  start_idle();
  set_online(true);
  charging_session("CAFE0001");
  uci_chargingpoint_rt_connector_energy_set(rt, 1, 150);
  uci_talvend_internal_meter_interval_set(1);
  enter_state(machine(0), meter);
  settle(machine(0));
  metervalue_clock_set([] { return fake_now_ms; });
  struct SystemClockAfter {
    ~SystemClockAfter() { metervalue_clock_set(nullptr); }
  } system_clock_after;
  loop::Timeout &t = cp_lc_aligned_meter_timer(0, 0);
  const struct {
    int64_t now_ms;
    std::vector<long> stamps;  // of the MeterValues queued, one sample each
  } runs[] = {
      {1000400, {1000}},  // armed from outside: the second nearest to now
      {1000990, {1001}},  // 10 ms early
      {1002003, {1002}},  // 3 ms late
      {1002850, {1003}},  // 150 ms early
      {1004000, {1004}},
      {1007300, {1005, 1006, 1007}},  // the loop stood still for two periods
      {1008000, {1008}},
      {1021400, {1009, 1010, 1011, 1012, 1013, 1014, 1015, 1016, 1017, 1018, 1019, 1020, 1021}},
      {1022000, {1022}},
      {1010000, {1010}},  // the clock set back
      {1500000, {1500}},  // set far forward: nothing to fill
      {1501000, {1501}},
  };
  for (const auto &r : runs) {
    SCOPED_TRACE(r.now_ms);
    clear_spools();
    fake_now_ms = r.now_ms;
    t.cancel();
    metervalue_interval_cb(t);
    auto mv = records("MeterValues", true);
    std::vector<long> stamps;
    for (const std::string &record : mv) {
      const std::vector<long> one = indexed(record, "timestamp");
      ASSERT_EQ(one.size(), 1u) << record;
      stamps.push_back(one[0]);
      EXPECT_EQ(value(record, "clockAligned"), "") << record;
    }
    EXPECT_EQ(stamps, r.stamps);
    EXPECT_TRUE(t.pending());
  }
}

// Clock-aligned data: at every multiple of ClockAlignedDataInterval counted
// from midnight (UTC), a MeterValues of its own with one sample stamped on
// the grid, whatever the periodic interval; early, late or stalled runs
// stay on the grid, and a period that does not divide the day restarts at
// midnight.
TEST_F(Session, ClockAlignedValuesOnTheGridFromMidnight) {
  start_idle();
  set_online(true);
  charging_session("CAFE0001");
  uci_chargingpoint_rt_connector_energy_set(rt, 1, 150);
  // No periodic values: only the clock-aligned timer runs.
  uci_talvend_internal_meter_interval_set(0);
  metervalue_clock_set([] { return fake_now_ms; });
  struct SystemClockAfter {
    ~SystemClockAfter() { metervalue_clock_set(nullptr); }
  } system_clock_after;
  loop::Timeout &t = cp_lc_sampled_meter_timer(0, 0);
  const int64_t day = 1700006400;  // a UTC midnight
  const struct {
    int interval;
    int64_t now_ms;  // when the timer runs (the first row of an interval arms it)
    long stamp;      // of the one sample queued; 0: none (the arming row)
    int64_t next;    // seconds after day the timer is armed for
  } runs[] = {
      {15, (day + 7) * 1000 + 300, 0, 15},
      {15, (day + 15) * 1000 + 2, day + 15, 30},
      {15, (day + 29) * 1000 + 990, day + 30, 45},     // 10 ms early
      {15, (day + 45) * 1000 + 400, day + 45, 60},     // 400 ms late
      {15, (day + 91) * 1000, day + 90, 105},          // the loop stood still
      {18, (day + 100) * 1000, 0, 108},
      {18, (day + 108) * 1000 + 5, day + 108, 126},
      {18, (day + 126) * 1000 + 700, day + 126, 144},
      {7, (day + 86398) * 1000, 0, 86400},             // 86400 = 12342 * 7 + 6
      {7, (day + 86400) * 1000 + 20, day + 86400, 86407},
  };
  int interval = 0;
  for (const auto &r : runs) {
    SCOPED_TRACE(std::to_string(r.interval) + " " + std::to_string(r.now_ms));
    clear_spools();
    fake_now_ms = r.now_ms;
    uci_talvend_internal_clock_aligned_data_interval_set(static_cast<uint16_t>(r.interval));
    const auto began = std::chrono::steady_clock::now();
    if (r.interval != interval) {
      interval = r.interval;
      enter_state(machine(0), meter);
      settle(machine(0));
      clock_aligned_timer_start(0, 0);
    } else {
      t.cancel();
      metervalue_sample_interval_cb(t);
    }
    // The loop's timers count real time: no more than the time that passed
    // since the arm has come off it.
    ASSERT_TRUE(t.pending());
    const int64_t left = t.remaining(), armed = (day + r.next) * 1000 - r.now_ms;
    const int64_t passed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LE(left, armed);
    EXPECT_GE(left + passed + 1, armed);
    auto mv = records("MeterValues", true);
    if (r.stamp == 0) {
      EXPECT_EQ(mv.size(), 0u);
    } else {
      ASSERT_EQ(mv.size(), 1u);
      EXPECT_EQ(indexed(mv[0], "timestamp"), std::vector<long>{r.stamp}) << mv[0];
      EXPECT_EQ(value(mv[0], "clockAligned"), "1") << mv[0];
    }
  }
  // Outside metering nothing is sent.
  clear_spools();
  enter_state(machine(0), ready);
  settle(machine(0));
  fake_now_ms = (day + 86407) * 1000;
  t.cancel();
  metervalue_sample_interval_cb(t);
  EXPECT_EQ(records("MeterValues", true).size(), 0u);
  t.cancel();
}

TEST(MeterArithmetic, ClockAlignedGridFromMidnight) {
  const int64_t day = 1700006400;
  const struct {
    int interval;
    int64_t now, next, nearest;
  } cases[] = {
      {15, day, day + 15, day},           {15, day + 7, day + 15, day},  {15, day + 8, day + 15, day + 15},
      {18, day + 100, day + 108, day + 108}, {900, day + 36450, day + 36900, day + 36000},
      {7, day + 86398, day + 86400, day + 86400}, {7, day + 86394, day + 86400, day + 86394},
      {7, day - 1, day, day},             {0, day + 5, day + 5, day + 5},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(clock_aligned_next(c.interval, c.now), c.next) << c.interval << " " << c.now - day;
    EXPECT_EQ(clock_aligned_nearest(c.interval, c.now), c.nearest) << c.interval << " " << c.now - day;
  }
}

TEST_F(Session, StopCardAcceptsTheSwappedSessionUid) {
  start_idle();
  uci_talvend_internal_local_auth_list_enabled_set(false);
  charging_session("A1B2C3D4");
  enter_state(machine(0), meter);
  uci_chargingpoint_rt_common_uid_set(rt, "D4C3B2A1");
  post(0, event_UID);
  ASSERT_TRUE(wait_state(0, "auth_plugout"));
  EXPECT_TRUE(heard(R"("event":"7J2001000001.mennekesleft.close_authorization","data":{"uid":"A1B2C3D4","accepted":true)"))
      << peer.log();
  uci_chargingpoint_rt_common_uid_set(rt, "FFFF0000");
  enter_state(machine(0), meter);
  post(0, event_UID);
  EXPECT_TRUE(heard(R"("uid":"FFFF0000","accepted":false,"reason":"unauthorized_tag")")) << peer.log();
  EXPECT_TRUE(wait_state(0, "meter"));
}

// ---- restore ----

struct RestoreCase {
  const char *word;
  bool session;
  int tid;
  bool online;
  int blackout;
  const char *state;      // where the machine settles
  const char *queued;     // an action queued on the way, "" none
};

// The central system's answer to a StartTransaction reaches the session
// that StartTransaction opened and no other: not a later session of the
// same outlet, not one that has ended; a session held elsewhere (faulted,
// or not yet restored after a restart) gets it once metered again. A refusal
// withdraws the same idTag's authorization waiting for its vehicle, on the
// other outlet or on the same one after the answered session ended, also
// when the machine waiting is restored after the answer; not another
// idTag's, not one that waits after its machine was restored another way
// first; an acceptance withdraws nothing.
TEST_F(Session, StartAnswerReachesOnlyItsOwnSession) {
  enum Where { RUNNING, LATER_SESSION, ENDED, HELD, WAITS_AGAIN, WAITS_AGAIN_OTHER_TAG, RESTORED_WAITING_AGAIN };
  // How the right outlet comes to wait with right_uid: already waiting at
  // the answer; in boot at the answer, then restored waiting; in boot at the
  // answer, put to available by set_any_state, then restored waiting after
  // another restart.
  enum Right { WAITING, RESTORED, RESTORED_AFTER_ANY_STATE };
  const struct {
    const char *name;
    Where where;
    int status;
    bool stop;              // StopTransactionOnInvalidId
    const char *right_uid;  // the right outlet waits for a vehicle with it
    Right right;
    bool energy_taken;      // the left session is suspended or stopped
    bool left_withdrawn;    // the left outlet's authorization waiting again
    bool right_withdrawn;
  } cases[] = {
      {"running, Invalid", RUNNING, ocpp::kAuthInvalid, false, "CAFE0001", WAITING, true, false, true},
      {"running, Blocked, stop", RUNNING, ocpp::kAuthBlocked, true, "CAFE0001", WAITING, true, false, true},
      {"running, Invalid, other tag waits", RUNNING, ocpp::kAuthInvalid, false, "BEEF0001", WAITING, true, false,
       false},
      {"running, Accepted", RUNNING, ocpp::kAuthAccepted, false, "CAFE0001", WAITING, false, false, false},
      {"later session", LATER_SESSION, ocpp::kAuthInvalid, false, "CAFE0001", WAITING, false, false, true},
      {"later session, stop", LATER_SESSION, ocpp::kAuthExpired, true, nullptr, WAITING, false, false, false},
      {"ended", ENDED, ocpp::kAuthInvalid, true, "CAFE0001", WAITING, false, false, true},
      {"faulted", HELD, ocpp::kAuthInvalid, false, nullptr, WAITING, true, false, false},
      {"faulted, stop", HELD, ocpp::kAuthConcurrentTx, true, nullptr, WAITING, true, false, false},
      {"same outlet waits", WAITS_AGAIN, ocpp::kAuthInvalid, false, nullptr, WAITING, false, true, false},
      {"same outlet waits, stop, other outlet too", WAITS_AGAIN, ocpp::kAuthBlocked, true, "CAFE0001", WAITING,
       false, true, true},
      {"same outlet waits, Accepted", WAITS_AGAIN, ocpp::kAuthAccepted, false, "CAFE0001", WAITING, false, false,
       false},
      {"same outlet waits with another tag", WAITS_AGAIN_OTHER_TAG, ocpp::kAuthInvalid, false, nullptr, WAITING,
       false, false, false},
      {"same outlet restored waiting", RESTORED_WAITING_AGAIN, ocpp::kAuthInvalid, false, nullptr, WAITING, false,
       true, false},
      {"other outlet restored waiting", RUNNING, ocpp::kAuthInvalid, false, "CAFE0001", RESTORED, true, false, true},
      {"other outlet restored by set_any_state first", RUNNING, ocpp::kAuthInvalid, false, "CAFE0001",
       RESTORED_AFTER_ANY_STATE, true, false, false},
  };
  const int64_t started = 1700000000;
  start_idle();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    enter_state(machine(0), available);
    enter_state(machine(1), available);
    settle(machine(0));
    settle(machine(1));
    uci_talvend_internal_stop_transaction_on_invalid_id_set(c.stop);
    uci_chargingpoint_rt_connector_stop_reason_set(rt, 1, 255);
    charging_session("CAFE0001");
    uci_chargingpoint_connector_session_start_set(uci, 1, c.where == LATER_SESSION ? started + 600 : started);
    uci_chargingpoint_connector_session_refused_set(uci, 1, false);
    const bool again = c.where == WAITS_AGAIN || c.where == WAITS_AGAIN_OTHER_TAG || c.where == RESTORED_WAITING_AGAIN;
    // The answered session has ended (its record closed, as Available
    // leaves it); "again": the card has come back to the same outlet since.
    if (c.where == ENDED || again) uci_chargingpoint_connector_session_set(uci, 1, false);
    if (again) {
      // Unplugged since: the card waits for the vehicle.
      uci_chargingpoint_rt_connector_plugged_set(rt, 1, false);
      uci_chargingpoint_connector_session_uid_set(uci, 1, c.where == WAITS_AGAIN_OTHER_TAG ? "BEEF0001" : "CAFE0001");
    }
    if (c.where == RUNNING || c.where == LATER_SESSION) enter_state(machine(0), meter);
    if (c.where == HELD) enter_state(machine(0), faulted);
    if (c.where == WAITS_AGAIN || c.where == WAITS_AGAIN_OTHER_TAG) enter_state(machine(0), wait_start_transaction);
    if (c.where == RESTORED_WAITING_AGAIN) enter_state(machine(0), boot);
    settle(machine(0));
    if (c.right_uid) {
      uci_chargingpoint_connector_session_uid_set(uci, 2, c.right_uid);
      enter_state(machine(1), c.right == WAITING ? wait_start_transaction : boot);
      settle(machine(1));
    }
    const std::string before = state(0);
    const size_t mark = peer.log().size();
    start_transaction_answered(0, 0, "CAFE0001", c.status, started);
    settle(machine(0));
    settle(machine(1));
    // The machines in boot are restored after the answer.
    if (c.where == RESTORED_WAITING_AGAIN) {
      set_state_from_boot(0, 0, "waiting plug");
      settle(machine(0));
    }
    if (c.right_uid && c.right == RESTORED_AFTER_ANY_STATE) {
      set_any_state(0, 1, "available");
      settle(machine(1));
      ASSERT_TRUE(wait_state(1, "ready")) << state(1);
      rkh_tmr_stop(&machine(1).timer);
      enter_state(machine(1), boot);
      settle(machine(1));
      uci_chargingpoint_connector_session_uid_set(uci, 2, c.right_uid);
    }
    if (c.right_uid && c.right != WAITING) {
      set_state_from_boot(0, 1, "waiting plug");
      settle(machine(1));
    }
    if (c.where == HELD) {
      EXPECT_EQ(state(0), before);
      EXPECT_TRUE(uci_chargingpoint_connector_session_refused_get(uci, 1));
      enter_state(machine(0), meter);
      settle(machine(0));
    }
    const std::string suspend =
        std::string(R"("object":")") + kLeft + R"(","method":"set_fsm","args":{"fsm":"suspendedevse"})";
    auto cancel = [](const char *object) {
      return std::string(R"("object":")") + object + R"(","method":"set_fsm","args":{"fsm":"cancel_plugin"})";
    };
    if (c.energy_taken && c.stop) {
      EXPECT_TRUE(wait_state(0, "stop_transaction")) << state(0);
      EXPECT_EQ(uci_chargingpoint_rt_connector_stop_reason_get(rt, 1), 10);
    } else if (c.energy_taken) {
      EXPECT_TRUE(heard(suspend)) << peer.log().substr(mark);
      EXPECT_EQ(state(0), "meter");
    } else if (c.left_withdrawn) {
      EXPECT_TRUE(wait_state(0, "ready")) << state(0);
      EXPECT_TRUE(heard(cancel(kLeft))) << peer.log().substr(mark);
      EXPECT_EQ(uci_chargingpoint_rt_connector_stop_reason_get(rt, 1), 255);
    } else {
      EXPECT_EQ(uci_chargingpoint_rt_connector_stop_reason_get(rt, 1), 255);
      EXPECT_EQ(state(0), again ? "wait_start_transaction" : before);
    }
    if (c.right_withdrawn) {
      EXPECT_TRUE(wait_state(1, "ready")) << state(1);
      EXPECT_TRUE(heard(cancel(kRight))) << peer.log().substr(mark);
    } else if (c.right_uid) {
      EXPECT_EQ(state(1), "wait_start_transaction");
    }
    // A request to both controllers answered: nothing else was sent before it.
    if (!c.energy_taken || c.stop) EXPECT_EQ(peer.log().find(suspend, mark), std::string::npos);
    if (!c.left_withdrawn) EXPECT_EQ(peer.log().find(cancel(kLeft), mark), std::string::npos);
    if (!c.right_withdrawn) EXPECT_EQ(peer.log().find(cancel(kRight), mark), std::string::npos);
    // No refusal stays kept for a machine that has left its wait.
    EXPECT_TRUE(machine(0).refused_idtag.empty());
    EXPECT_TRUE(machine(1).refused_idtag.empty());
    rkh_tmr_stop(&machine(0).timer);
    rkh_tmr_stop(&machine(1).timer);
    clear_spools();
  }
}

class Restore : public CpScenario {};

TEST_F(Restore, WordSessionTransactionOnline) {
  const RestoreCase cases[] = {
      {"available", false, 0, false, -1, "ready", ""},
      {"available", true, 0, false, -1, "ready", "StopTransaction"},
      {"available", true, 0, false, 1234, "ready", "StopTransaction"},
      {"charging", false, 0, true, -1, "meter", "StartTransaction"},
      {"charging", true, 0, true, -1, "meter", "StartTransaction"},
      {"charging", true, 42, true, -1, "meter", ""},
      {"charging", true, 0, false, -1, "meter", ""},
      {"suspendedev", true, 42, true, -1, "meter", ""},
      {"suspendedevse", true, 0, true, -1, "start_transaction", "StartTransaction"},
      {"waiting unplug", true, 42, true, -1, "finishing", "StopTransaction"},
      {"waiting unplug", false, 0, true, -1, "finishing", ""},
      {"reserved", false, 0, true, -1, "reserved", ""},
      {"deferred charge", false, 0, true, -1, "start_transaction", "StartTransaction"},
      {"waiting plug", false, 0, true, -1, "wait_start_transaction", ""},
      {"start_session", false, 0, true, -1, "wait_start_transaction", ""},
      {"standby", false, 0, true, -1, "unavailable", ""},
      {"faulted", false, 0, true, -1, "faulted", ""},
      {"no such word", false, 0, true, -1, "ready", ""},
  };
  start_machines();
  Fsm &m = machine(1);
  for (const RestoreCase &c : cases) {
    SCOPED_TRACE(std::string(c.word) + (c.session ? " session" : "") + " tid " + std::to_string(c.tid) +
                 (c.online ? " online" : " offline") + " blackout " + std::to_string(c.blackout));
    rkh_tmr_stop(&m.timer);
    enter_state(m, boot);
    settle(m);
    ASSERT_EQ(state(1), "boot");
    uci_chargingpoint_connector_connector_id_set(uci, 2, 0);
    uci_chargingpoint_connector_session_uid_set(uci, 2, "CAFE0001");
    uci_chargingpoint_connector_session_set(uci, 2, c.session);
    uci_chargingpoint_connector_txed_finishing_set(uci, 2, false);
    uci_chargingpoint_connector_transaction_id_set(uci, 2, c.tid);
    uci_chargingpoint_connector_energy_blackout_set(uci, 2, c.blackout);
    // The vehicle is still there where the machine settles outside ready; one
    // waiting to be unplugged is there with or without a session (gone, the
    // machine would go on from finishing to ready).
    const bool plugged =
        std::string(c.state) != "ready" && (c.session || std::string(c.word) == "waiting unplug");
    uci_chargingpoint_rt_connector_plugged_set(rt, 2, plugged);
    set_online(c.online);
    clear_spools();
    set_state_from_boot(0, 1, c.word);
    EXPECT_TRUE(wait_state(1, c.state)) << state(1);
    if (*c.queued) {
      auto q = records(c.queued, c.online);
      ASSERT_EQ(q.size(), 1u);
      if (c.blackout > 0) {
        EXPECT_EQ(value(q[0], "meterStop"), std::to_string(c.blackout));
      }
    } else {
      EXPECT_EQ(records("StartTransaction", c.online).size() + records("StopTransaction", c.online).size(), 0u);
    }
  }
  EXPECT_STREQ(uci_chargingpoint_rt_connector_fsm_get(rt, 2), "available") << "an unknown word is stored as available";
}

// A session carried over a restart that stops before its controller
// reports an energy again stops with the reading it had: the run-time
// energy from before the restart or the one saved at a blackout, the
// larger; without either 0, the meterStart, never the unknown -1.
TEST_F(Restore, CarriedSessionStopsWithTheReadingItHad) {
  const struct {
    const char *word;
    int before, blackout;
    const char *meter_stop;
  } cases[] = {
      {"waiting unplug", 2750, -1, "2750"}, {"waiting unplug", 2750, 1200, "2750"},
      {"waiting unplug", 0, 1200, "1200"},  {"waiting unplug", 0, -1, "0"},
      {"available", 2750, -1, "2750"},      {"available", 0, -1, "0"},
  };
  start_machines();
  Fsm &m = machine(1);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.word) + " before " + std::to_string(c.before) + " blackout " +
                 std::to_string(c.blackout));
    rkh_tmr_stop(&m.timer);
    enter_state(m, boot);
    settle(m);
    ASSERT_EQ(state(1), "boot");
    uci_chargingpoint_connector_connector_id_set(uci, 2, 0);
    uci_chargingpoint_connector_session_uid_set(uci, 2, "CAFE0001");
    uci_chargingpoint_connector_session_set(uci, 2, true);
    uci_chargingpoint_connector_txed_finishing_set(uci, 2, false);
    uci_chargingpoint_connector_transaction_id_set(uci, 2, 42);
    uci_chargingpoint_connector_energy_blackout_set(uci, 2, c.blackout);
    uci_chargingpoint_rt_connector_energy_set(rt, 2, c.before);
    uci_chargingpoint_rt_connector_plugged_set(rt, 2, std::string(c.word) != "available");
    set_online(true);
    clear_spools();
    set_state_from_boot(0, 1, c.word);
    ASSERT_TRUE(testkit::pump_until([&] { return !uci_chargingpoint_connector_session_get(uci, 2); })) << state(1);
    auto q = records("StopTransaction", true);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(value(q[0], "meterStop"), c.meter_stop) << q[0];
  }
}

TEST_F(Restore, CardBeingDecidedAsksTheControllerForItsUid) {
  start_machines();
  set_state_from_boot(0, 1, "auth plugin");
  EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), "CAFE0042");
  EXPECT_TRUE(heard(R"("object":"7J2001000001.mennekesright","method":"get_uid")"));
}

TEST_F(Restore, CardBeingDecidedWithoutAnAnsweringControllerIsUnknown) {
  start_machines();
  // The controller's object is not (yet) on the bus.
  cp_lc_set_name(0, 1, "7J2001000001.mennekesgone");
  uci_chargingpoint_rt_common_uid_set(rt, "OLD");
  set_state_from_boot(0, 1, "auth plugout");
  EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), "unknown");
  // No card is known as "unknown": refused, the session goes on.
  EXPECT_TRUE(wait_state(1, "meter")) << state(1);
  cp_lc_set_name(0, 1, kRight);
}

// ---- meter arithmetic ----

TEST(MeterArithmetic, DelayToTheNextMultiple) {
  const struct {
    int interval;
    int64_t now;
    int64_t ms;
  } cases[] = {
      {900, 36450, 450000},  // 10:07:30 -> 10:15:00
      {900, 36900, 900000},  // on the multiple: a whole period
      {4, 1001, 3000},
      {0, 1001, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(meter_aligned_delay_ms(c.interval, c.now), c.ms) << c.interval << " " << c.now;
}

// A timer re-armed at 10:07:30.900 still aims at 10:15:00.000, and one that
// fired late stands for the multiple it was aimed at.
TEST(MeterArithmetic, AlignedTimeToTheMillisecond) {
  EXPECT_EQ(meter_aligned_delay_precise_ms(900, 36450900), 449100);
  EXPECT_EQ(meter_aligned_delay_precise_ms(4, 1000999), 3001);
  EXPECT_EQ(meter_aligned_delay_precise_ms(0, 1000999), 0);
  const struct {
    int interval;
    int64_t now, stamp;
  } cases[] = {{900, 36900, 36900}, {900, 36903, 36900}, {900, 36899, 36900}, {4, 1001, 1000}, {1, 1001, 1001}, {0, 1001, 1001}};
  for (const auto &c : cases) EXPECT_EQ(meter_aligned_stamp(c.interval, c.now), c.stamp) << c.interval << " " << c.now;
}

TEST(MeterArithmetic, SamplesCollapseAndTheFinalOneFits) {
  cp_table_clear();
  auto sample = [](int32_t t, int32_t e) {
    metervalue_sample s;
    s.timestamp = t;
    s.energy = e;
    return s;
  };
  EXPECT_EQ(metervalues_add(0, 0, 0, sample(100, 10)), 0);
  EXPECT_EQ(metervalues_add(0, 0, 0, sample(101, 10)), 0) << "same energy: the slot is replaced";
  EXPECT_EQ(cp_lc_metervalues(0, 0)[0].timestamp, 101);
  EXPECT_EQ(metervalues_add(0, 0, 0, sample(102, 11)), 1);
  for (int k = 2; k < kMeterValueSamples; ++k) EXPECT_EQ(metervalues_add(0, 0, 0, sample(100 + k, 10 + k)), k);
  EXPECT_EQ(metervalues_add(0, 0, 0, sample(200, 999)), 0) << "full: dropped";
  EXPECT_EQ(metervalues_add(0, 0, 1, sample(201, 1000)), 49) << "final: replaces the last slot";
  EXPECT_EQ(cp_lc_metervalues(0, 0)[49].energy, 1000);
  metervalues_clear(0, 0);
  EXPECT_EQ(cp_lc_metervalues(0, 0)[0].timestamp, 0);
}

// ---- client 2 ----

TEST(CustomerVariant, LimitParsers) {
  const struct {
    const char *data;
    int rc;
    int32_t cid, tid, limit;
  } energy[] = {
      {"<connectorId>2</connectorId>", 0, 2, -5, -5},
      {"<idTransaction>7</idTransaction><energyLimit>1500</energyLimit><connectorId>1</connectorId>", 0, 1, 7, 1500},
      {"<idTransaction>x</idTransaction><connectorId>1</connectorId>", -1, -5, -5, -5},
      {"<idTransaction>3</idTransaction><connectorId>abc</connectorId>", -1, -5, 3, -5},
      {"<energyLimit>99999999999</energyLimit>", -1, -5, -5, -5},
      {"", 0, -5, -5, -5},
  };
  for (const auto &c : energy) {
    int32_t cid = -5, tid = -5, limit = -5;
    EXPECT_EQ(get_tessalora_deserialize_data_transfer_energy_limit(c.data, &cid, &tid, &limit), c.rc) << c.data;
    EXPECT_EQ(cid, c.cid) << c.data;
    EXPECT_EQ(tid, c.tid) << c.data;
    EXPECT_EQ(limit, c.limit) << c.data;
  }
  int32_t cid = -5, tid = -5, limit = -5;
  EXPECT_EQ(get_tessalora_deserialize_data_transfer_time_limit("<timeLimit>90", &cid, &tid, &limit), 0);
  EXPECT_EQ(limit, 90) << "no closing tag";
  EXPECT_EQ(get_tessalora_deserialize_data_transfer_time_limit("<timeLimit>-</timeLimit>", &cid, &tid, &limit), -1);
}

class CustomerTimers : public CpScenario {};

TEST_F(CustomerTimers, ChargeCompleteOnlyWhileMetering) {
  uci_talvend_internal_client_set(2);
  start_idle();
  loop::Timeout &t = cp_lc_charge_complete_timer(0, 0);
  ASSERT_TRUE(static_cast<bool>(t.cb)) << "installed at init";
  charge_complete_cb(t);
  EXPECT_EQ(records("DataTransfer").size(), 0u);
  charging_session("CAFE0001");
  uci_chargingpoint_connector_transaction_id_set(uci, 1, 9);
  enter_state(machine(0), meter);
  charge_complete_cb(t);
  auto dt = records("DataTransfer");
  ASSERT_EQ(dt.size(), 1u);
  EXPECT_EQ(value(dt[0], "vendorId"), "TESSALORA");
  EXPECT_EQ(value(dt[0], "messageId"), "ChargeComplete");
  EXPECT_TRUE(std::regex_search(dt[0], std::regex(R"(<connectorId>1</connectorId><timestamp>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ</timestamp>)")))
      << dt[0];
  EXPECT_TRUE(uci_chargingpoint_rt_connector_charge_completed_already_notified_get(rt, 1));

  // The time limit ends the session as a card with the session's idTag;
  // offline the transaction id is 0.
  uci_talvend_internal_local_auth_list_enabled_set(false);
  clear_spools();
  time_limit_charge_cb(cp_lc_time_limit_timer(0, 0));
  dt = records("DataTransfer");
  ASSERT_EQ(dt.size(), 1u);
  EXPECT_NE(dt[0].find("<idTransaction>0</idTransaction><connectorId>1</connectorId>"), std::string::npos) << dt[0];
  EXPECT_TRUE(wait_state(0, "auth_plugout"));
  EXPECT_EQ(uci_chargingpoint_rt_connector_stop_reason_get(rt, 1), 4);
}

}  // namespace
