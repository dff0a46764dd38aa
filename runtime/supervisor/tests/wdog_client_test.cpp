// The blocking client and its supervisor against the real simulator.
#include "wdog_client.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "supervisor_client_sync.h"
#include "watchdogd_process.h"
#include "wdog_msg.h"

using namespace wdog_client;
namespace ssync = supervisor_client_sync;

using testkit::count;

namespace {
const std::string prog = wdog::wdog_program_name();

class WdogClient : public SimulatorTest {};
}  // namespace

TEST_F(WdogClient, SubscribeKickAndCloseCarryTheAcks) {
  ASSERT_TRUE(sim.start());

  ASSERT_EQ(ssync::supervisor_client_init(180000), 0);
  const int32_t id = ssync::supervisor_client_id();
  EXPECT_GT(id, 0);
  EXPECT_TRUE(sim.wait_log("subscribed " + prog + " id " + std::to_string(id) + " timeout 180000"));

  for (int i = 0; i < 3; i++) {
    const int32_t ack = ssync::supervisor_client_ack();
    ASSERT_EQ(ssync::supervisor_client_kick(), 0);
    EXPECT_TRUE(sim.wait_log("kick " + prog + " id " + std::to_string(id) + " ack " +
                             std::to_string(ack)));
    EXPECT_NE(ssync::supervisor_client_ack(), ack);
  }
  EXPECT_EQ(count(sim.log(), "bad ack"), 0);

  ASSERT_EQ(ssync::supervisor_client_close(), 0);
  EXPECT_TRUE(sim.wait_log("unsubscribed " + prog + " id " + std::to_string(id)));
  // A second unsubscribe of the same id is refused.
  EXPECT_EQ(wdog_unsubscribe(id, 0), -ENOENT);
}

TEST_F(WdogClient, ExtraCommandsAndLabels) {
  ASSERT_TRUE(sim.start());

  int32_t ack = 0;
  const std::string long_label(60, 'L');
  const int id = wdog_subscribe(long_label.c_str(), 5000, &ack);
  ASSERT_GT(id, 0);
  EXPECT_TRUE(sim.wait_log("subscribed " + std::string(47, 'L') + " id"));
  EXPECT_EQ(count(sim.log(), std::string(48, 'L')), 0);

  int32_t v = -5;
  EXPECT_EQ(wdog_status(&v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(wdog_set_enabled(false), 0);
  EXPECT_EQ(wdog_status(&v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(wdog_set_enabled(true), 0);

  // kick_timed leaves the ack alone and hands the next one back.
  int32_t next = 0;
  EXPECT_EQ(wdog_kick_timed(id, 9000, ack, &next), 0);
  EXPECT_NE(next, ack);
  EXPECT_EQ(wdog_kick_timeout(id, 9000, &next), 0);
  EXPECT_EQ(wdog_label_command(id, "renamed"), 0);
  EXPECT_TRUE(sim.wait_log("label id " + std::to_string(id)));
  EXPECT_EQ(wdog_label_command_timed(id + 100, "nobody", 1000), -ENOENT);
  EXPECT_EQ(wdog_system_command(3, id, "sys", 0), 0);
  EXPECT_TRUE(sim.wait_log("system command 3 sys"));

  EXPECT_EQ(wdog_query_value(&v), 0);
  EXPECT_EQ(v, 1);  // one subscription
  errno = 0;
  EXPECT_EQ(wdog_query_value(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(count(sim.log(), "query"), 1);  // the call without a result sent nothing
  EXPECT_EQ(count(sim.log(), "bad ack"), 0);
}

// Each row: how the simulator behaves, and what a subscribe, the supervisor's
// init and its kick answer and log.
TEST_F(WdogClient, FailuresAreReportedNotTakenForSuccess) {
  struct Case {
    const char *mode;  // nullptr: no simulator at all
    int subscribe;     // wdog_subscribe's answer
    const char *init_log;
    const char *kick_log;
  } cases[] = {
      {nullptr, -EAGAIN, "failed connectivity check to watchdog", "Failed reading wdog status"},
      {"refuse", -EPERM, "failed connecting to watchdog", "Failed reading wdog status"},
      {"silent", -ETIMEDOUT, "failed connecting to watchdog", "Failed reading wdog status"},
      {"short", -EIO, "failed connecting to watchdog", "Failed reading wdog status"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "absent");
    // a fresh root each, so that no socket of an earlier case is left
    testkit::TempRoot case_root("wdog_test");
    Watchdogd case_sim(case_root);
    if (c.mode) {
      ASSERT_TRUE(case_sim.start(c.mode));
    }
    int32_t ack = 77;
    EXPECT_EQ(wdog_subscribe("t", 1000, &ack), c.subscribe);
    EXPECT_EQ(ack, 77);
    StderrCapture cap(case_root);
    EXPECT_EQ(ssync::supervisor_client_init(180000), -1);
    EXPECT_EQ(ssync::supervisor_client_kick(), -1);
    EXPECT_NE(cap.text().find(c.init_log), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find(c.kick_log), std::string::npos) << cap.text();
  }
}

TEST_F(WdogClient, ReplyInTwoPiecesIsGathered) {
  ASSERT_TRUE(sim.start("split"));
  int32_t ack = 0;
  EXPECT_GT(wdog_subscribe(nullptr, 1000, &ack), 0);
  EXPECT_NE(ack, 0);
  EXPECT_TRUE(sim.wait_log("subscribed " + prog));
}

TEST_F(WdogClient, RefusedKickAfterDaemonRestartThenResubscribe) {
  ASSERT_TRUE(sim.start());
  ASSERT_EQ(ssync::supervisor_client_init(180000), 0);
  const int32_t ack = ssync::supervisor_client_ack();

  ASSERT_TRUE(sim.start());  // a new daemon knows no subscription
  {
    StderrCapture cap(root);
    EXPECT_EQ(ssync::supervisor_client_kick(), -1);
    EXPECT_NE(cap.text().find("failed watchdog kicking"), std::string::npos);
  }
  EXPECT_EQ(ssync::supervisor_client_ack(), ack);  // a refused kick keeps the ack
  EXPECT_TRUE(sim.wait_log("kick " + prog + " for unknown id"));

  // What the payment daemon does: close, subscribe again, kick on.
  EXPECT_EQ(ssync::supervisor_client_close(), 1);
  ASSERT_EQ(ssync::supervisor_client_init(180000), 0);
  EXPECT_EQ(ssync::supervisor_client_kick(), 0);
  EXPECT_EQ(count(sim.log(), "bad ack"), 0);
}

TEST_F(WdogClient, MissedKickIsLogged) {
  ASSERT_TRUE(sim.start());
  int32_t ack = 0;
  ASSERT_GT(wdog_subscribe("sleepy", 100, &ack), 0);
  EXPECT_TRUE(sim.wait_log("missed kick sleepy"));
}
