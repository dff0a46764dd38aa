// Packages plinthd and plinthd_rt: defaults, value forms, connector
// sections, writes only on change, the commit of a large delta.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing.h"
#include "uci_plinthd.h"

namespace {

class PlinthdPackages : public ::testing::Test {
 protected:
  testkit::TempRoot root{"plinthd_packages"};
  void SetUp() override { uci_plinthd_set_ucix_variant(); }
  void TearDown() override {
    uci_plinthd_free();
    unsetenv("STATION_HOSTNAME");
  }
  std::string file(const std::string &rel) { return testkit::slurp(root.path(rel)); }
};

TEST_F(PlinthdPackages, FreshConfigurationHoldsDefaultsInTheirForms) {
  ASSERT_EQ(uci_plinthd_init(), 0);
  uci_plinthd_commit();
  std::string f = file("etc/config/plinthd");
  for (const char *line :
       {"config internal 'internal'", "option remote_validation 'off'", "option client_type '0'",
        "option stop_transaction_on_ev_side_disconnect '1'", "option connection_timeout '180'",
        "option single_logical_connector 'off'", "option check_proximity_on_disconnect 'on'",
        "option ze_ready 'off'", "option min_ac_current '6'", "option overcurrent_timeout '8'"})
    EXPECT_NE(f.find(line), std::string::npos) << line << "\n" << f;
  struct stat st{};
  ASSERT_EQ(stat(root.path("etc/config/plinthd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(uci_plinthd_internal_stop_transaction_on_ev_side_disconnect_set(0), 0);
  EXPECT_EQ(uci_plinthd_internal_remote_validation_set(true), 0);
  uci_plinthd_commit();
  f = file("etc/config/plinthd");
  EXPECT_NE(f.find("option stop_transaction_on_ev_side_disconnect '0'"), std::string::npos) << f;
  EXPECT_NE(f.find("option remote_validation 'on'"), std::string::npos) << f;
}

TEST_F(PlinthdPackages, ConnectorSectionsByModel) {
  struct Case {
    const char *host, *c_dc;
  } cases[] = {{"7H2001000001", "-1.000000"}, {"7J2001000001", "-1.000000"}, {"7F2001000001", "0.000000"}};
  for (const Case &c : cases) {
    setenv("STATION_HOSTNAME", c.host, 1);
    ::unlink(root.path("tmp/.config/plinthd_rt").c_str());
    ::unlink(root.path("tmp/.uci/plinthd_rt").c_str());
    ASSERT_EQ(uci_plinthd_rt_init(), 0);
    EXPECT_EQ(uci_plinthd_rt_add_connector("mennekes"), 0);
    EXPECT_EQ(uci_plinthd_rt_add_connector("schukoright"), 1);
    uci_plinthd_rt_commit();
    std::string f = file("tmp/.config/plinthd_rt");
    for (std::string line : {"config connector 'mennekes'", "option fsm 'unknown'", "option soc '-1'",
                             "option mennekes_pilot '-1'", "option energy_limit '999999'",
                             "option offered_current '-1'", "option c_r '-1.000000'", "option connector 'unknown'",
                             "config stats 'stats'", "option daily_energy '0'", "option logical_connectors '0'"})
      EXPECT_NE(f.find(line), std::string::npos) << c.host << " " << line << "\n" << f;
    EXPECT_EQ(testkit::count(f, std::string("option c_dc '") + c.c_dc + "'"), 2) << c.host << "\n" << f;
    EXPECT_EQ(uci_plinthd_rt_connector_c_dc_get(0), std::stof(c.c_dc));
    EXPECT_EQ(uci_plinthd_rt_connector_soc_get(1), -1);
  }
}

TEST_F(PlinthdPackages, FourSlotsAndWritesOnlyOnChange) {
  ASSERT_EQ(uci_plinthd_rt_init(), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(uci_plinthd_rt_add_connector(("lc" + std::to_string(i)).c_str()), i);
  EXPECT_EQ(uci_plinthd_rt_add_connector("lc4"), -1);
  EXPECT_EQ(uci_plinthd_rt_connector_energy_set(4, 5), -1);
  EXPECT_EQ(uci_plinthd_rt_connector_energy_set(-1, 5), -1);
  EXPECT_EQ(uci_plinthd_rt_connector_energy_set(2, 1234), 0);
  EXPECT_EQ(uci_plinthd_rt_connector_energy_set(2, 1234), 0);
  EXPECT_EQ(uci_plinthd_rt_connector_fsm_set(2, "charging"), 0);
  EXPECT_EQ(uci_plinthd_rt_connector_fsm_set(2, "charging"), 0);
  std::string delta = file("tmp/.uci/plinthd_rt");
  EXPECT_EQ(testkit::count(delta, "energy='1234'"), 1) << delta;
  EXPECT_EQ(testkit::count(delta, "fsm='charging'"), 1) << delta;
  EXPECT_EQ(uci_plinthd_rt_connector_energy_get(2), 1234);
  EXPECT_STREQ(uci_plinthd_rt_connector_fsm_get(2), "charging");
}

// A delta of exactly n bytes of valid changes.
std::string delta_of(size_t n) {
  const std::string head = "plinthd_rt.stats.daily_energy='";
  std::string out;
  while (n - out.size() > 100) out += head + "1'\n";
  size_t rest = n - out.size() - head.size() - 2;
  return out + head + std::string(rest, '7') + "'\n";
}

// The delta measured is the one the store saves to: while another user's
// folder (or a link of theirs) stands at tmp/.uci, the fallback one, and
// their file, however large, neither commits nor holds off a commit.
TEST_F(PlinthdPackages, LargeDeltaCommittedAboveThreshold) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char *name;
    const char *theirs;  // what another user put at tmp/.uci: "", "folder", "link"
    const char *delta;   // where the daemon's delta is
  } cases[] = {{"own folder", "", "tmp/.uci/plinthd_rt"},
               {"folder of nobody", "folder", "var/run/.uci/plinthd_rt"},
               {"link of nobody", "link", "var/run/.uci/plinthd_rt"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string kind = c.theirs;
    if (!kind.empty() && geteuid() != 0) continue;  // needs root to hand files to another user
    testkit::TempRoot r{"plinthd_large"};
    std::string planted;
    if (!kind.empty()) {
      std::filesystem::create_directories(r.path("tmp"));
      ASSERT_EQ(chmod(r.path("tmp").c_str(), 01777), 0);
      std::string dir = kind == "link" ? r.path("home/nobody") : r.path("tmp/.uci");
      planted = r.write(std::filesystem::relative(dir, r.dir()).string() + "/plinthd_rt", delta_of(200000));
      for (const std::string &f : {dir, planted}) ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0);
      if (kind == "link") {
        ASSERT_EQ(symlink(dir.c_str(), r.path("tmp/.uci").c_str()), 0);
        ASSERT_EQ(lchown(r.path("tmp/.uci").c_str(), kNobody, kNobody), 0);
      }
    }
    ASSERT_EQ(uci_plinthd_rt_init(), 0);
    uci_plinthd_rt_commit();
    EXPECT_FALSE(uci_plinthd_rt_commit_when_large());  // no delta file yet
    for (size_t n : {size_t{99999}, size_t{100000}}) {
      std::string d = delta_of(n);
      ASSERT_EQ(d.size(), n);
      r.write(c.delta, d);
      bool big = n > 99999;
      EXPECT_EQ(uci_plinthd_rt_commit_when_large(), big) << n;
      struct stat st{};
      ASSERT_EQ(stat(r.path(c.delta).c_str(), &st), 0);
      EXPECT_EQ(st.st_size, big ? 0 : static_cast<off_t>(n)) << n;
    }
    EXPECT_NE(testkit::slurp(r.path("tmp/.config/plinthd_rt")).find("daily_energy '777"), std::string::npos);
    if (!planted.empty()) EXPECT_EQ(testkit::slurp(planted), delta_of(200000)) << "their file is left alone";
    uci_plinthd_free();
  }
}

}  // namespace
