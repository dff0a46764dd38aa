// The asynchronous client and its supervisor on the event loop, against the
// real simulator.
#include "wdog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "loop.h"
#include "supervisor_client.h"
#include "watchdogd_process.h"
#include "wdog_msg.h"

namespace sup = supervisor;
using testkit::count;

namespace {

const std::string prog = wdog::wdog_program_name();

class WdogAsync : public SimulatorTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(loop::init(), 0);
    wdog::wdog_reset();
  }
  void TearDown() override {
    sim.stop();
    wdog::wdog_reset();
    loop::done();
  }

  // Runs the loop until the client has nothing in flight or queued (at most 10 s).
  bool settle() {
    loop::Timeout check([](loop::Timeout &t) {
      if (!wdog::wdog_busy())
        loop::end();
      else
        t.set(5);
    });
    loop::Timeout limit([](loop::Timeout &) { loop::end(); });
    check.set(0);
    limit.set(10000);
    loop::run();
    return !wdog::wdog_busy();
  }
};

}  // namespace

TEST_F(WdogAsync, SubscribeKickStatusAndClose) {
  ASSERT_TRUE(sim.start());

  // The kick is made while the subscribe is still in flight: it waits for it
  // and goes out with the id and ack of the subscribe's reply.
  ASSERT_EQ(sup::supervisor_client_init(180000), 0);
  ASSERT_EQ(sup::supervisor_client_kick(), 0);
  ASSERT_TRUE(settle());
  const int32_t id = wdog::wdog_id();
  EXPECT_GT(id, 0);
  EXPECT_TRUE(sim.wait_log("subscribed " + prog + " id " + std::to_string(id) + " timeout 180000"));
  EXPECT_TRUE(sim.wait_log("kick " + prog + " id " + std::to_string(id)));

  for (int i = 0; i < 2; i++) {
    const int32_t ack = wdog::wdog_last_ack();
    ASSERT_EQ(sup::supervisor_client_kick(), 0);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(sim.wait_log("kick " + prog + " id " + std::to_string(id) + " ack " +
                             std::to_string(ack)));
    EXPECT_NE(wdog::wdog_last_ack(), ack);
  }

  ASSERT_EQ(wdog::wdog_status(), 0);
  ASSERT_TRUE(settle());
  EXPECT_EQ(wdog::wdog_last_status(), 1);  // read from the reply's command field

  // A status still in flight: close carries it and the unsubscribe out
  // itself, as a daemon calls it after its loop has ended.
  ASSERT_EQ(wdog::wdog_status(), 0);
  ASSERT_EQ(sup::supervisor_client_close(), 0);
  EXPECT_FALSE(wdog::wdog_busy());
  EXPECT_TRUE(sim.wait_log("unsubscribed " + prog + " id " + std::to_string(id)));
  EXPECT_EQ(count(sim.log(), "bad ack"), 0);
  EXPECT_EQ(count(sim.log(), "subscribed " + prog + " id " + std::to_string(id) + " timeout"), 1);
}

TEST_F(WdogAsync, RefusedKickMakesTheClientSubscribeAgain) {
  ASSERT_TRUE(sim.start());
  ASSERT_EQ(sup::supervisor_client_init(4321), 0);
  ASSERT_TRUE(settle());
  ASSERT_GT(wdog::wdog_id(), 0);

  ASSERT_TRUE(sim.start());  // a new daemon knows no subscription
  ASSERT_EQ(sup::supervisor_client_kick(), 0);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(sim.wait_log("kick " + prog + " for unknown id"));
  EXPECT_TRUE(sim.wait_log("subscribed " + prog + " id 1 timeout 4321"));
  EXPECT_EQ(wdog::wdog_id(), 1);

  // The renewed subscription carries on with the new acks.
  ASSERT_EQ(sup::supervisor_client_kick(), 0);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(sim.wait_log("kick " + prog + " id 1 ack"));
  EXPECT_EQ(count(sim.log(), "bad ack"), 0);
}

// Only a refused kick subscribes again: a refused subscribe repeated at once
// would never end, and a subscribe after a refused unsubscribe would put a
// daemon that is leaving under the watchdog.
TEST_F(WdogAsync, RefusedSubscribeIsNotRepeated) {
  ASSERT_TRUE(sim.start("refuse"));
  ASSERT_EQ(sup::supervisor_client_init(180000), 0);
  ASSERT_EQ(sup::supervisor_client_kick(), 0);  // refused, then one subscribe
  ASSERT_TRUE(settle());
  EXPECT_EQ(wdog::wdog_id(), 0);
  EXPECT_EQ(count(sim.log(), "refused cmd 1 "), 2);
  EXPECT_EQ(count(sim.log(), "refused cmd 3 "), 1);
}

TEST_F(WdogAsync, RefusedUnsubscribeDoesNotSubscribeAgain) {
  ASSERT_TRUE(sim.start());
  ASSERT_EQ(sup::supervisor_client_init(180000), 0);
  ASSERT_TRUE(settle());
  ASSERT_GT(wdog::wdog_id(), 0);
  ASSERT_TRUE(sim.start());  // a new daemon knows no subscription
  ASSERT_EQ(sup::supervisor_client_close(), 0);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(sim.wait_log("unsubscribe " + prog + " for unknown id"));
  EXPECT_EQ(count(sim.log(), "subscribed " + prog), 0) << sim.log();
}

// A close without a subscription the watchdog answered (none made, or its
// reply lost) sends no unsubscribe, which the watchdog would refuse: the
// program leaves without a warning.
TEST_F(WdogAsync, CloseWithoutASubscriptionSendsNothing) {
  struct Case {
    const char *what;
    const char *mode;
    bool subscribe;
  } cases[] = {
      {"never subscribed", "normal", false},
      {"the subscribe's reply lost", "silent", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wdog::wdog_reset();
    testkit::TempRoot case_root("wdog_test");
    Watchdogd case_sim(case_root);
    ASSERT_TRUE(case_sim.start(c.mode));
    StderrCapture cap(case_root);
    if (c.subscribe) {
      ASSERT_EQ(sup::supervisor_client_init(180000), 0);
      ASSERT_TRUE(settle());
      ASSERT_TRUE(case_sim.wait_log("cmd 1"));
    }
    EXPECT_EQ(wdog::wdog_id(), 0);
    EXPECT_EQ(sup::supervisor_client_close(), 0);
    ASSERT_TRUE(settle());
    EXPECT_EQ(count(case_sim.log(), "cmd 2"), 0) << case_sim.log();
    EXPECT_EQ(count(case_sim.log(), "unsubscribe"), 0) << case_sim.log();
    EXPECT_EQ(cap.text().find("WARN"), std::string::npos) << cap.text();
  }
}

// A daemon's own timers run while its close carries the unsubscribe out: a
// kick or a subscribe made then (its health check) is not sent, so the
// program leaves with no subscription, whichever of them comes and however
// late in the close.
TEST_F(WdogAsync, NothingAfterTheUnsubscribePutsTheProgramBackUnderTheWatchdog) {
  struct Case {
    const char *what;
    int delay_ms;
    std::function<void()> call;
  } cases[] = {
      {"kick at once", 0, [] { sup::supervisor_client_kick(); }},
      {"kick with the unsubscribe in flight", 1, [] { sup::supervisor_client_kick(); }},
      {"health check: kick, else subscribe", 0,
       [] {
         if (sup::supervisor_client_kick() != 0) sup::supervisor_client_init(180000);
       }},
      {"subscribe", 0, [] { sup::supervisor_client_init(180000); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wdog::wdog_reset();
    ASSERT_TRUE(sim.start());
    ASSERT_EQ(sup::supervisor_client_init(180000), 0);
    ASSERT_TRUE(settle());
    const int32_t id = wdog::wdog_id();
    ASSERT_GT(id, 0);
    loop::Timeout timer([&c](loop::Timeout &) { c.call(); });
    timer.set(c.delay_ms);
    ASSERT_EQ(sup::supervisor_client_close(), 0);
    timer.cancel();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(sim.wait_log("unsubscribed " + prog + " id " + std::to_string(id)));
    EXPECT_EQ(count(sim.log(), "unknown id"), 0) << sim.log();
    EXPECT_EQ(count(sim.log(), "] subscribed " + prog + " id"), 1) << sim.log();
    EXPECT_EQ(wdog::wdog_id(), id);
  }
}

// A daemon that does not answer, or answers short, changes nothing, and the
// client goes on with the next request.
TEST_F(WdogAsync, SilentOrShortDaemonChangesNothing) {
  struct Case {
    const char *mode;
    const char *client_log;
  } cases[] = {
      {"silent", ""},
      {"short", "readed 100 bytes?"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    wdog::wdog_reset();
    testkit::TempRoot case_root("wdog_test");
    Watchdogd case_sim(case_root);
    ASSERT_TRUE(case_sim.start(c.mode));
    StderrCapture cap(case_root);
    ASSERT_EQ(sup::supervisor_client_init(180000), 0);
    ASSERT_EQ(wdog::wdog_status(), 0);
    ASSERT_TRUE(settle());
    EXPECT_EQ(wdog::wdog_id(), 0);
    EXPECT_EQ(wdog::wdog_last_ack(), 0);
    EXPECT_EQ(wdog::wdog_last_status(), 0);
    EXPECT_NE(cap.text().find(c.client_log), std::string::npos) << cap.text();
    // Both requests reached the daemon, one after the other.
    EXPECT_TRUE(case_sim.wait_log("cmd 11"));
  }
}

TEST_F(WdogAsync, ReplyInTwoPiecesIsGathered) {
  ASSERT_TRUE(sim.start("split"));
  ASSERT_EQ(sup::supervisor_client_init(180000), 0);
  ASSERT_TRUE(settle());
  EXPECT_GT(wdog::wdog_id(), 0);
  EXPECT_NE(wdog::wdog_last_ack(), 0);
}

TEST_F(WdogAsync, AbsentDaemon) {
  StderrCapture cap(root);
  EXPECT_EQ(wdog::wdog_subscribe(nullptr, 1000), -EAGAIN);
  EXPECT_EQ(sup::supervisor_client_init(180000), -1);
  EXPECT_EQ(sup::supervisor_client_kick(), -1);
  EXPECT_EQ(sup::supervisor_client_close(), 1);
  EXPECT_FALSE(wdog::wdog_busy());
  const std::string text = cap.text();
  for (const char *line : {"usock error", "failed connecting to watchdog",
                           "failed watchdog kicking", "failed watchdog unsubscribe"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(WdogAsync, PingConnectsAndWritesNothing) {
  ASSERT_TRUE(sim.start());
  StderrCapture cap(root);
  EXPECT_GE(wdog::wdog_ping(), 0);
  ASSERT_TRUE(settle());
  EXPECT_EQ(cap.text().find("ustream_write error"), std::string::npos) << cap.text();
  EXPECT_TRUE(sim.wait_log("connection closed without a request"));
  EXPECT_EQ(count(sim.log(), "unknown command"), 0);
  EXPECT_EQ(count(sim.log(), "short request"), 0);
}
