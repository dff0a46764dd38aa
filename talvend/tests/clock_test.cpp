// The clock check against the central system's time: the system clock (a
// line in <root>/var/run/clock_set), a stub hwclock under the root, the
// "chargingpoints.sync_datetime" event and a second unit's "file" service
// on the bus (ubus-peer), with spools full and empty.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "check_date.h"
#include "one_point.h"
#include "talvend.h"
#include "talvendfsm.h"

namespace {

constexpr const char *kOther = "7K0000000002";

class Clock : public OnePoint {
 protected:
  void SetUp() override {
    OnePoint::SetUp();
    ASSERT_EQ(loop::init(), 0);
    root.write("sbin/hwclock", "#!/bin/sh\necho \"$@\" >> \"$STATION_ROOT/hwclock.calls\"\n");
    chmod(root.path("sbin/hwclock").c_str(), 0755);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(peer.start(std::string(R"({"objects":[{"name":")") + kOther +
                           R"(/file","methods":{"exec":[{"reply":{"code":0}}]}}],"listen":["chargingpoints.*"]})"));
    ASSERT_EQ(ctx.connect(), bus::STATUS_OK);
    context.ubus = &ctx;
    talvend_fsm::talvendfsm.ctx = &context;
    ASSERT_EQ(cp_set_serial(1, kOther), 0);
    uci_talvend_rt_internal_chargingpoints_set(1);
  }
  void TearDown() override {
    talvend_fsm::talvendfsm.ctx = nullptr;
    ctx.disconnect();
    loop::done();
    OnePoint::TearDown();
  }
  std::string clock_set() { return testkit::slurp(root.path("var/run/clock_set")); }
  int security_events() {
    int n = 0;
    std::string action;
    std::unique_ptr<talvend::kv_spoolreader> reader;
    std::unique_ptr<talvend::kv_set> set;
    for (const std::string &dir : {online, offline}) {
      while (queue_read_action_message(dir, action, reader, set) == 1) {
        const talvend::kv_pair *ev = talvend::kv_set_find(*set, "event");
        n += action == "/SecurityEventNotification" && ev && ev->value == "SettingSystemTime";
        talvend::kv_spool_ack(*reader);
        talvend::kv_spoolreader_free(reader);
      }
    }
    return n;
  }
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  bus::Context ctx;
  talvend_context context;
};

TEST_F(Clock, ThresholdsOfBootAndHeartbeat) {
  struct Case {
    int offset, threshold, profile;
    bool set;
  } cases[] = {
      {30, kHeartbeatClockTolerance, 1, false},
      {-30, kHeartbeatClockTolerance, 1, false},
      {30, kBootClockTolerance, 0, true},
      {-300, kHeartbeatClockTolerance, 2, true},
  };
  int sets = 0, events = 0;
  for (const auto &c : cases) {
    uci_talvend_internal_security_profile_set(c.profile);
    time_t ref = time(nullptr) + c.offset;
    check_date_and_update(ref, c.threshold);
    sets += c.set;
    // The stub hwclock has run and ended before the next case.
    ASSERT_TRUE(testkit::pump_until([&] {
      return testkit::count(testkit::slurp(root.path("hwclock.calls")), "-u -w") == sets &&
             !check_date_hwclock_running();
    }));
    events += c.set && c.profile != 0;
    EXPECT_EQ(testkit::count(clock_set(), "\n"), sets) << c.offset << " " << c.threshold;
    if (c.set) {
      EXPECT_NE(clock_set().find(std::to_string(ref)), std::string::npos);
      EXPECT_EQ(check_date_last_set(), ref);
    }
    EXPECT_EQ(security_events(), c.set && c.profile != 0 ? 1 : 0) << c.offset;
  }
  // Every correction: the event, the other unit's
  // date and hwclock (the unit's own file service is not on the bus).
  EXPECT_TRUE(peer.wait_log(R"("type":"event","event":"chargingpoints.sync_datetime")", sets));
  EXPECT_TRUE(peer.wait_log(R"("method":"exec","args":{"command":"date","params":["-s",")", sets));
  EXPECT_TRUE(peer.wait_log(R"("method":"exec","args":{"command":"hwclock","params":["-u","-w"]})", sets));
  EXPECT_EQ(events, 1);
}

TEST_F(Clock, DeferredUntilTheSpoolsDrain) {
  uci_talvend_internal_security_profile_set(1);
  queue_add_data_transfer(kSerial, {"7K0000000001.mennekes", "KORVANTA", "m1", "x"});
  time_t before = time(nullptr);
  check_date_and_update(before + 300, kBootClockTolerance);
  EXPECT_EQ(clock_set(), "");
  EXPECT_TRUE(uci_talvend_internal_todo_sync_datetime_get());
  EXPECT_EQ(uci_talvend_internal_diff_sync_datetime_get(), 300);
  // Not yet empty: nothing happens.
  check_empty_queue_and_update();
  EXPECT_EQ(clock_set(), "");
  // A newer check while pending overwrites the difference.
  check_date_and_update(time(nullptr) - 120, kBootClockTolerance);
  EXPECT_EQ(uci_talvend_internal_diff_sync_datetime_get(), -120);
  std::string action;
  std::unique_ptr<talvend::kv_spoolreader> reader;
  std::unique_ptr<talvend::kv_set> set;
  for (const std::string &dir : {online, offline})
    while (queue_read_action_message(dir, action, reader, set) == 1) {
      talvend::kv_spool_ack(*reader);
      talvend::kv_spoolreader_free(reader);
    }
  check_empty_queue_and_update();
  time_t set_to = static_cast<time_t>(std::stoll(clock_set()));
  EXPECT_GE(set_to, before - 120);
  EXPECT_LE(set_to, time(nullptr) - 120);
  EXPECT_FALSE(uci_talvend_internal_todo_sync_datetime_get());
  EXPECT_EQ(uci_talvend_internal_diff_sync_datetime_get(), 0);
  EXPECT_EQ(security_events(), 1);
}

}  // namespace
