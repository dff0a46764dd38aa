#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing.h"
#include "uci/chargingpoint.h"
#include "uci/fernscan.h"
#include "ucix.h"

using namespace fernscan;

namespace {

struct Root {
  testkit::TempRoot root{"fspkg"};
  Root() {
    root.write("etc/config/.keep", "");
    root.write("tmp/.config/.keep", "");
    root.write("tmp/.uci/.keep", "");
  }
  std::string file(const std::string &rel) { return testkit::slurp(root.path(rel)); }
};

bool has_option(const std::string &text, const std::string &opt) {
  return text.find("option " + opt + " ") != std::string::npos;
}

}  // namespace

TEST(Packages, OptionsPerModel) {
  Root r;
  struct Case {
    const char *sn;
    bool end_session, times, limited, door;
  } cases[] = {{"7W1012345678", true, false, false, false},
               {"7L1012345678", false, true, true, false},
               {"7K1012345678", true, true, false, true},
               {"7X1012345678", true, false, false, false}};
  for (const Case &c : cases) {
    uci_chargingpoint_ctx *ctx = uci_chargingpoint_init(c.sn);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(uci_chargingpoint_connector_add(ctx, "schuko"), 1);  // commits
    std::string t = r.file(std::string("etc/config/") + c.sn);
    EXPECT_TRUE(has_option(t, "serialnumber")) << c.sn;
    EXPECT_EQ(has_option(t, "end_session_configuration"), c.end_session) << c.sn;
    EXPECT_EQ(has_option(t, "start_deferred_charge"), c.times) << c.sn;
    EXPECT_EQ(has_option(t, "finish_deferred_charge"), c.times) << c.sn;
    EXPECT_EQ(has_option(t, "setpoint_limited_current"), c.limited) << c.sn;
    EXPECT_EQ(has_option(t, "setpoint_deferred_current"), c.limited) << c.sn;
    EXPECT_EQ(has_option(t, "max_inputcurrent"), c.door) << c.sn;
    EXPECT_EQ(has_option(t, "disable_door"), c.door) << c.sn;
    EXPECT_FALSE(has_option(t, "gitversion"));
    EXPECT_TRUE(has_option(t, "uid_session")) << t;
    uci_chargingpoint_free(ctx);
  }
  EXPECT_EQ(uci_chargingpoint_init("../x"), nullptr);
}

TEST(Packages, DeferredTimesAsText) {
  EXPECT_EQ(tod_parse("00:01:40"), 100);
  EXPECT_EQ(tod_parse(""), -1);
  EXPECT_EQ(tod_parse("ab"), -1);
  EXPECT_EQ(tod_parse("10:20"), -1);
  EXPECT_EQ(tod_format(100), "00:01:40");
  EXPECT_EQ(tod_format(-1), "");
  EXPECT_EQ(tod_format(86400 + 3600), "01:00:00");

  Root r;
  uci_chargingpoint_ctx *ctx = uci_chargingpoint_init("7L1012345678");
  ASSERT_NE(ctx, nullptr);
  int32_t v = 0;
  EXPECT_EQ(uci_chargingpoint_common_start_deferred_charge_get(ctx, &v), 0);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(uci_chargingpoint_common_start_deferred_charge_set(ctx, 100), 0);
  EXPECT_EQ(uci_chargingpoint_commit(ctx), 0);
  EXPECT_NE(r.file("etc/config/7L1012345678").find("option start_deferred_charge '00:01:40'"), std::string::npos);
  // Someone else changes the option: the getter reports it once.
  ucix_set_option_string(ctx->h.uci, "7L1012345678", "common", "start_deferred_charge", "ab");
  EXPECT_EQ(uci_chargingpoint_common_start_deferred_charge_get(ctx, &v), 1);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(uci_chargingpoint_common_start_deferred_charge_get(ctx, &v), 0);
  uci_chargingpoint_free(ctx);
}

TEST(Packages, EqualSetterTouchesNothingAndSlotsStayApart) {
  Root r;
  uci_chargingpoint_rt_ctx *rt = uci_chargingpoint_rt_init("7K1012345678_rt");
  ASSERT_NE(rt, nullptr);
  ASSERT_EQ(uci_chargingpoint_rt_connector_add(rt, "schukomennekesleft"), 1);
  ASSERT_EQ(uci_chargingpoint_rt_connector_add(rt, "schukomennekesright"), 2);
  ASSERT_EQ(uci_chargingpoint_rt_connector_add(rt, "third"), 3);
  EXPECT_EQ(uci_chargingpoint_rt_connector_add(rt, "fourth"), -1);
  EXPECT_EQ(uci_chargingpoint_rt_connector_fsm_get(rt, 1), -1);  // the word "0"
  std::string delta = uci_chargingpoint_rt_delta_path(rt);
  EXPECT_EQ(delta, r.root.path("tmp/.uci/7K1012345678_rt"));
  ASSERT_EQ(uci_chargingpoint_rt_connector_fsm_set(rt, 2, 4), 0);
  std::string once = testkit::slurp(delta);
  EXPECT_NE(once.find("schukomennekesright.fsm='charging'"), std::string::npos) << once;
  EXPECT_EQ(once.find("schukomennekesleft.fsm='charging'"), std::string::npos);
  struct stat before {}, after {};
  stat(delta.c_str(), &before);
  EXPECT_EQ(uci_chargingpoint_rt_connector_fsm_set(rt, 2, 4), 0);
  EXPECT_EQ(uci_chargingpoint_rt_connector_c_r_set(rt, 2, 0.0f), 0);
  stat(delta.c_str(), &after);
  EXPECT_EQ(testkit::slurp(delta), once);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(uci_chargingpoint_rt_connector_fsm_get(rt, 2), 4);
  EXPECT_EQ(uci_chargingpoint_rt_connector_energy_set(rt, 4, 1), -1);
  uci_chargingpoint_rt_free(rt);
}

TEST(Packages, DaemonPackagesDefaultsAndModulo) {
  Root r;
  ASSERT_EQ(uci_fernscan_init(), 0);
  uci_fernscan_save();
  uci_fernscan_commit();
  ASSERT_EQ(uci_fernscan_rt_init(), 0);
  std::string t = r.file("etc/config/fernscan");
  EXPECT_NE(t.find("option enabled '1'"), std::string::npos) << t;
  EXPECT_NE(t.find("option modbus_interface '127.0.0.1:502'"), std::string::npos);
  EXPECT_NE(t.find("option chargingpoints '0'"), std::string::npos);
  EXPECT_EQ(uci_fernscan_rt_internal_silence_seconds_get(), 10);
  EXPECT_EQ(uci_fernscan_rt_internal_chargingpoints_get(), 0);
  EXPECT_EQ(uci_fernscan_internal_chargingpoints_set(static_cast<uint8_t>(259)), 0);
  EXPECT_EQ(uci_fernscan_internal_chargingpoints_get(), 3);
  uci_fernscan_free();
}

TEST(Packages, UnloadedDaemonPackageKeepsTheCache) {
  testkit::TempRoot root{"fspkg"};
  root.write("etc/config/fernscan", "config internal 'internal\n");  // corrupt
  root.write("tmp/.config/fernscan_rt", "option x\n");                // corrupt
  EXPECT_EQ(uci_fernscan_init(), -1);
  EXPECT_EQ(uci_fernscan_rt_init(), -1);
  EXPECT_EQ(uci_fernscan_rt_internal_silence_seconds_get(), 10);
  uci_fernscan_rt_internal_chargingpoints_set(2);
  EXPECT_EQ(uci_fernscan_rt_internal_chargingpoints_get(), 2);
  uci_fernscan_free();
  EXPECT_EQ(uci_fernscan_rt_internal_chargingpoints_get(), 0);
}

#include "cp_table.h"
#include "cron_delay.h"
#include "journal.h"
#include "journals.h"

// The statistics timers arm themselves from this delay: an expression
// without a next moment gives a day, never a delay already past (which
// would fire and re-arm at once, without end).
TEST(Stats, NextCronDelayIsNeverPast) {
  const time_t now = 1780347600;  // 2026-06-01 21:00:00 UTC
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(next_cronexpr("0 30 * * * *", now), 1800);
  EXPECT_EQ(next_cronexpr("0 0 0 * * *", now), 10800);
  for (const char *bad : {"", "not a cron", "0 0 0 31 2 *", "99 0 0 * * *"})
    EXPECT_EQ(next_cronexpr(bad, now), 86400) << bad;
}

TEST(Journal, SessionRulesPerState) {
  Root r;
  cp_table_clear();
  cp_table_set_serial(0, "7W1012345678");
  cp_table_set_modbus_id(0, 1);
  cp_table_set_lc_name(0, 0, "7W1012345678.schuko");
  uci_chargingpoint_ctx *u = uci_chargingpoint_init("7W1012345678");
  uci_chargingpoint_rt_ctx *rt = uci_chargingpoint_rt_init("7W1012345678_rt");
  ASSERT_TRUE(u && rt);
  cp_table_set_uci(0, u);
  cp_table_set_uci_rt(0, rt);
  ASSERT_EQ(uci_chargingpoint_connector_add(u, "schuko"), 1);
  ASSERT_EQ(uci_chargingpoint_rt_connector_add(rt, "schuko"), 1);
  uci_chargingpoint_rt_connector_energy_set(rt, 1, 1234);
  csv_sessions_warnings_init();
  std::string file = r.root.path("etc/sessions.csv");
  // A fresh connector seen charging: its session starts there, so that the
  // row its end writes carries that start, never the epoch.
  csv_save_session(4, 0, 0);
  EXPECT_GT(uci_chargingpoint_connector_start_session_get(u, 1), 0u);
  csv_save_session(6, 0, 0);
  EXPECT_EQ(testkit::count(testkit::slurp(file), "\n"), 1);
  EXPECT_NE(testkit::slurp(file).find("\"1234\",\"unknown\""), std::string::npos) << testkit::slurp(file);
  EXPECT_EQ(testkit::slurp(file).find("1970"), std::string::npos) << testkit::slurp(file);
  csv_save_session(1, 0, 0);  // closed already
  EXPECT_EQ(testkit::count(testkit::slurp(file), "\n"), 1);
  // 3 starts, 4 keeps that start, 1 closes the open session.
  uci_chargingpoint_connector_start_session_set(u, 1, 1);
  uci_chargingpoint_connector_stop_session_set(u, 1, 2);
  csv_save_session(3, 0, 0);
  uint32_t start = uci_chargingpoint_connector_start_session_get(u, 1);
  csv_save_session(4, 0, 0);
  EXPECT_EQ(uci_chargingpoint_connector_start_session_get(u, 1), start);
  csv_save_session(1, 0, 0);
  EXPECT_EQ(testkit::count(testkit::slurp(file), "\n"), 2);
  csv_sessions_warnings_close();
  cp_table_clear();
}
