// The packages "talvend" and "talvend_rt": values read from the file, the
// setters' refusals and the run-time package's commit when its delta grows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "log.h"
#include "testing.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

namespace {

// Runs the two option packages against a temporary root and checks the values their getters return
// as well as the files they leave behind. The fixture prepares the environment and directories
// before each test and frees both packages afterwards. A setter changes the cached value and adds
// to a delta file under tmp/.uci; a commit moves that into etc/config. The tests therefore look at
// three places: getter, delta and committed file.
class UciTalvend : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before init, since the default common name checked below ends in this serial.
    setenv("STATION_HOSTNAME", "7J2001000001", 1);
    root.write("tmp/.uci/.keep", "");
    root.write("etc/config/.keep", "");
  }
  void TearDown() override {
    // Runs for both packages although some tests start just one, so each free has to accept a
    // package that was not initialised.
    uci_talvend_free();
    uci_talvend_rt_free();
  }
  std::string file(const char *name) { return testkit::slurp(root.path(std::string("etc/config/") + name)); }
  std::string delta(const char *name) { return testkit::slurp(root.path(std::string("tmp/.uci/") + name)); }
  testkit::TempRoot root{"uci_talvend"};
};

TEST_F(UciTalvend, FirstStartWritesEveryDefaultIntoA0600File) {
  ASSERT_EQ(uci_talvend_init(), 0);
  ASSERT_EQ(uci_talvend_save(), 0);
  ASSERT_EQ(uci_talvend_commit(), 0);
  std::string text = file("talvend");
  // The 70 options of the 1.5 build plus the 15 that its test lists as absent there.
  EXPECT_EQ(testkit::count(text, "\toption "), 85);
  EXPECT_NE(text.find("option secc_leaf_subject_commonname 'ES*VSK*E7J2001000001'"), std::string::npos);
  EXPECT_NE(text.find("option AbuseRate '-1.000000'"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(root.path("etc/config/talvend").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(uci_talvend_healthcheck_max_megabytes_mem_get(), 40);
  EXPECT_STREQ(uci_talvend_internal_backend_url_get(), "ws:");
  EXPECT_EQ(uci_talvend_internal_heartbeat_interval_get(), 900);
  EXPECT_TRUE(uci_talvend_internal_local_auth_list_enabled_get());
  EXPECT_FLOAT_EQ(uci_talvend_internal_mode3_costperkwh_get(), -1.0f);

  ASSERT_EQ(uci_talvend_rt_init(), 0);
  uci_talvend_rt_commit();
  EXPECT_EQ(testkit::count(file("talvend_rt"), "\toption "), 8);
}

TEST_F(UciTalvend, FileValuesReadAsTheGettersShow) {
  std::string long_text(70, 'x');
  root.write("etc/config/talvend",
             "config internal 'internal'\n"
             "\toption local_auth_list_enabled '1'\n"
             "\toption swap_uid 'true'\n"
             "\toption gzip_enabled 'on'\n"
             "\toption heartbeat_interval '70000'\n"
             "\toption client 'abc'\n"
             "\toption enabled '300'\n"
             "\toption location '" + long_text + "'\n"
             "\toption ccs_costperkwh '0.25'\n");
  // Starts from a wider mode, so that the 0600 check at the end proves init changed it.
  chmod(root.path("etc/config/talvend").c_str(), 0644);
  ASSERT_EQ(uci_talvend_init(), 0);
  // Of '1', 'true' and 'on', just 'on' reads as true. This option defaults to true, so '1' really
  // turns it off rather than falling back to the default.
  EXPECT_FALSE(uci_talvend_internal_local_auth_list_enabled_get());
  EXPECT_FALSE(uci_talvend_internal_swap_uid_get());
  EXPECT_TRUE(uci_talvend_internal_gzip_enabled_get());
  // Numbers wrap to the width of their store: 70000 - 65536 = 4464 here, and 300 - 256 = 44 for
  // enabled below.
  EXPECT_EQ(uci_talvend_internal_heartbeat_interval_get(), 70000 % 65536);
  EXPECT_EQ(uci_talvend_internal_client_get(), 0);
  EXPECT_EQ(uci_talvend_internal_enabled_get(), 300 % 256);
  // A text too long in the file is cut to 63 characters, whereas the setter refuses it.
  EXPECT_EQ(std::string(uci_talvend_internal_location_get()), long_text.substr(0, 63));
  EXPECT_FLOAT_EQ(uci_talvend_internal_ccs_costperkwh_get(), 0.25f);
  struct stat st {};
  ASSERT_EQ(stat(root.path("etc/config/talvend").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file is made private";
}

TEST_F(UciTalvend, SettersWriteOnlyChangesAndRefuseLongTexts) {
  ASSERT_EQ(uci_talvend_init(), 0);
  // Clears what init left pending, so the empty delta below speaks for the setter alone.
  uci_talvend_commit();
  // 900 is the default, hence already the cached value.
  EXPECT_EQ(uci_talvend_internal_heartbeat_interval_set(900), 0);
  EXPECT_EQ(delta("talvend"), "") << "an equal value writes nothing";

  EXPECT_EQ(uci_talvend_internal_heartbeat_interval_set(300), 0);
  EXPECT_EQ(uci_talvend_internal_heartbeat_interval_get(), 300);
  EXPECT_NE(delta("talvend").find("heartbeat_interval='300'"), std::string::npos) << delta("talvend");

  // Stores of 63 and 639 characters: the longest text fits, one more is refused.
  struct Case {
    int (*set)(const char *);
    const char *(*get)();
    size_t max;
  } cases[] = {
      {uci_talvend_internal_location_set, uci_talvend_internal_location_get, 63},
      {uci_talvend_internal_backend_url_set, uci_talvend_internal_backend_url_get, 639},
      {uci_talvend_internal_DiscountPeriod_add, uci_talvend_internal_DiscountPeriod_get, 63},
  };
  for (const Case &c : cases) {
    // Different fill letters make a partly stored refused text show up in the getter.
    std::string fits(c.max, 'a'), too_long(c.max + 1, 'b');
    EXPECT_EQ(c.set(fits.c_str()), 0);
    EXPECT_EQ(c.get(), fits);
    EXPECT_EQ(c.set(too_long.c_str()), -1);
    EXPECT_EQ(c.get(), fits) << "a refused text leaves the cache alone";
    EXPECT_EQ(delta("talvend").find(too_long), std::string::npos);
  }
  ASSERT_EQ(uci_talvend_commit(), 0);
  struct stat st {};
  ASSERT_EQ(stat(root.path("etc/config/talvend").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a commit keeps the file private";
}

TEST_F(UciTalvend, RunTimePackageCommitsItselfWhenItsDeltaGrows) {
  ASSERT_EQ(uci_talvend_rt_init(), 0);
  uci_talvend_rt_save();
  uci_talvend_rt_commit();
  // The delta grows with every save until the commit empties it.
  auto delta_size = [&] {
    // A missing delta counts as size 0.
    struct stat st {};
    return stat(root.path("tmp/.uci/talvend_rt").c_str(), &st) == 0 ? st.st_size : 0;
  };
  int i = 1;
  // Each pass sets a new value, because an unchanged one might write nothing. A delta smaller than
  // at the previous pass means a commit has emptied it, and the break leaves i at the value that
  // triggered it. Without a commit the loop ends with i at 10000.
  for (off_t last = 0; i < 10000; ++i) {
    ASSERT_EQ(uci_talvend_rt_internal_up_time_since_set(i), 0);
    off_t now = delta_size();
    if (now < last) break;
    last = now;
  }
  EXPECT_LT(i, 10000) << "never committed";
  // Committed at the first save past the limit: the file holds the value of
  // that save.
  EXPECT_NE(file("talvend_rt").find("up_time_since '" + std::to_string(i) + "'"), std::string::npos);
  // Reaching 100000 bytes within 1000 saves would take 100 bytes or more per save.
  EXPECT_GT(i, 1000) << "committed long before the delta reached 100000 bytes";
}

}  // namespace
