// The packages quelmard and quelmard_rt, the hardware table and the
// serial-number and time helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "healthcheck.h"
#include "hwutil.h"
#include "korvanta.h"
#include "log.h"
#include "testing.h"
#include "uci_quelmard.h"

namespace {

class QuelmardPackages : public ::testing::Test {
 protected:
  testkit::TempRoot root{"quelmard_pkg"};
  void SetUp() override {
    log_init(LOG_OUTPUT_STDERR, "quelmard_test");
    log_set_level(LOG_LEVEL_ERR);
    uci_quelmard_set_ucix_variant();
  }
  void TearDown() override { uci_quelmard_free(); }
  void open() {
    ASSERT_NE(uci_quelmard_init(), nullptr);
    ASSERT_EQ(uci_quelmard_rt_init(), 0);
  }
  std::string conf() { return testkit::slurp(root.path("etc/config/quelmard")); }
  std::string delta(const char *p) { return testkit::slurp(root.path(std::string("tmp/.uci/") + p)); }
};

TEST_F(QuelmardPackages, DefaultsOfAFreshPackage) {
  open();
  ASSERT_EQ(uci_quelmard_commit(), 0);
  std::string c = conf();
  for (const char *s : {"config internal 'internal'", "option enabled '1'", "option fuel_station_cost_algorithm 'off'",
                        "config hw 'hw'", "option max_current_schuko '10'", "option min_current_mennekes '6'",
                        "option min_current_ac '9'", "config plant 'plant'", "option max_plant_current '0'",
                        "option just_external_loads 'off'"})
    EXPECT_NE(c.find(s), std::string::npos) << s << "\n" << c;
  EXPECT_EQ(uci_quelmard_hw_min_current_ac_get(), 9);
  EXPECT_EQ(uci_quelmard_rt_stats_daily_energy_get(), 0);
}

TEST_F(QuelmardPackages, ConnectorSectionsAlignedAndDefaulted) {
  root.write("etc/config/quelmard", "config connector '7J0912345678mennekes'\n\toption rst 'rst'\n");
  open();
  int cp = uci_quelmard_add_connector("7F2001000001");
  int lc = uci_quelmard_add_connector("7F2001000001chademoccs");
  int j09 = uci_quelmard_add_connector("7J0912345678mennekes");
  int shortname = uci_quelmard_add_connector("abc");
  EXPECT_EQ(uci_quelmard_rt_add_connector("7F2001000001"), cp);
  EXPECT_EQ(uci_quelmard_rt_add_connector("7F2001000001chademoccs"), lc);
  EXPECT_EQ(cp, 0);
  EXPECT_EQ(lc, 1);
  EXPECT_EQ(uci_quelmard_connector_max_current_get(cp), 80);
  EXPECT_EQ(uci_quelmard_connector_max_current_get(lc), 80);
  EXPECT_EQ(uci_quelmard_connector_max_current_get(shortname), 63);
  EXPECT_STREQ(uci_quelmard_connector_rst_get(lc), "rst");
  EXPECT_STREQ(uci_quelmard_connector_rst_get(j09), "r--");
  EXPECT_STREQ(uci_quelmard_connector_start_deferred_get(lc), "--:--:--");
  EXPECT_FLOAT_EQ(uci_quelmard_connector_credit_get(lc), -1.0f);
  EXPECT_STREQ(uci_quelmard_rt_connector_fsm_get(lc), "0");
  ASSERT_EQ(uci_quelmard_commit(), 0);
  std::string c = conf();
  // A charging point's own section holds max_current only.
  size_t at = c.find("config connector '7F2001000001'\n");
  ASSERT_NE(at, std::string::npos) << c;
  std::string own = c.substr(at, c.find("config", at + 1) - at);
  EXPECT_EQ(own.find("rst"), std::string::npos) << own;
  EXPECT_EQ(own.find("credit"), std::string::npos) << own;
  // Adding a known section again gives its slot.
  EXPECT_EQ(uci_quelmard_add_connector("7F2001000001chademoccs"), lc);
}

TEST_F(QuelmardPackages, WriteOnlyOnChange) {
  open();
  uci_quelmard_save();
  std::string before = delta("quelmard");
  EXPECT_EQ(uci_quelmard_plant_max_plant_current_set(0), 0);
  EXPECT_EQ(delta("quelmard"), before);
  EXPECT_EQ(uci_quelmard_plant_max_plant_current_set(64), 0);
  EXPECT_NE(delta("quelmard").find("max_plant_current='64'"), std::string::npos) << delta("quelmard");
  EXPECT_EQ(uci_quelmard_plant_max_plant_current_get(), 64);
}

TEST_F(QuelmardPackages, SlotsRunOutWithoutOverlap) {
  open();
  for (int i = 0; i < kQuelmardSlots; ++i) {
    std::string n = "7J20010" + std::to_string(10000 + i);
    ASSERT_EQ(uci_quelmard_add_connector(n.c_str()), i);
  }
  EXPECT_EQ(uci_quelmard_add_connector("7J2001099999"), -1);
  EXPECT_EQ(uci_quelmard_add_connector("bad.name"), -1);
  EXPECT_EQ(uci_quelmard_connector_section(0), "7J2001010000");
}

TEST_F(QuelmardPackages, RunTimeDeltaCommittedAbove99999Bytes) {
  open();
  std::string path = root.path("tmp/.uci/quelmard_rt");
  for (long size : {99999L, 100000L}) {
    uci_quelmard_rt_stats_daily_energy_set(static_cast<int32_t>(size));
    std::string text = testkit::slurp(path);
    text.erase(0, text.find_first_not_of('\n'));
    ASSERT_LT(text.size(), static_cast<size_t>(size));
    text.insert(0, static_cast<size_t>(size) - text.size(), '\n');
    {
      std::ofstream(path, std::ios::trunc) << text;
    }
    quelmard::healthcheck_run();
    struct stat st{};
    bool gone = stat(path.c_str(), &st) != 0 || st.st_size == 0;
    EXPECT_EQ(gone, size > quelmard::kRtCommitBytes) << size;
  }
  EXPECT_NE(testkit::slurp(root.path("tmp/.config/quelmard_rt")).find("daily_energy '100000'"), std::string::npos);
}

TEST(HwTable, Rows) {
  struct Row {
    const char *sn, *lc;
    int amps;
  };
  const Row rows[] = {
      {"7F2001000001", "", 80},          {"7F2001000001", "chademoccs", 80}, {"7F2001000001", "mennekes", 63},
      {"7F2001000001", "ccs", 32},       {"7E2001000001", "chademoccs", 80}, {"7D2001000001", "ccs", 80},
      {"7C2001000001", "mennekes", 63},  {"7A2001000001", "chademoccs", 275}, {"7A2001000001", "ccsleft", 275},
      {"7A2001000001", "mennekes", 32},  {"7B2001000001", "chademo", 580},  {"7J2001000001", "schukomennekes", 32},
      {"7H2001000001", "schuko", 10},    {"7J2001000001", "scame", 16},     {"7J2001000001", "", 32},
      {"7W2001000001", "mennekes", 32},
  };
  for (const Row &r : rows) EXPECT_EQ(get_hw_max_current(r.sn, r.lc), r.amps) << r.sn << " " << r.lc;
  EXPECT_EQ(get_hw_max_current("7F2001000001", nullptr), 80);
}

TEST(SerialHelpers, PhasesAndCurrent) {
  struct Row {
    const char *sn;
    int phases, amps;
  };
  // The load manager reads no factory code: 7J/7H fall back to 3 phases, 32 A.
  const Row rows[] = {
      {"7F2001000001", 3, 80}, {"7FFF01000001", 3, 80}, {"7W0100000001", 1, 32}, {"7W0200000001", 3, 16},
      {"7W0400000001", -1, -1}, {"7H0900000001", 3, 32}, {"6F2001000001", -1, -1}, {"7G2001000001", -1, 0},
      {"7B2001000001", 3, 580}, {"7A2001000001", 3, 275}, {"", -1, -1},           {"7WZZ", -1, -1},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(serialnumber2phases(r.sn), r.phases) << r.sn;
    EXPECT_EQ(serialnumber2maxcurrent(r.sn, "mennekes"), r.amps) << r.sn;
  }
}

TEST(SerialHelpers, FactoryCodeOfAcModels) {
  testkit::TempRoot root{"quelmard_korvanta"};
  struct Row {
    const char *code;
    int phases, amps;
  };
  for (const Row &r : {Row{"ABCDEF0HIJN7", 1, 10}, {"ABCDEF0HIJN3", 3, 16}, {"ABCDEF1HIJXX", 1, 32}}) {
    root.write("etc/config/korvanta", std::string("config korvanta 'k'\n\toption factory_code '") + r.code + "'\n");
    ASSERT_EQ(uci_korvanta_init(), 0);
    EXPECT_EQ(serialnumber2phases("7H0900000001"), r.phases) << r.code;
    EXPECT_EQ(serialnumber2maxcurrent("7H0900000001", ""), r.amps) << r.code;
  }
}

TEST(TimeHelpers, DiffAndMilliseconds) {
  struct timespec a = {5, 900000000}, b = {6, 100000000}, d{};
  timespec_diff(&a, &b, &d);
  EXPECT_EQ(d.tv_sec, 0);
  EXPECT_EQ(d.tv_nsec, 200000000);
  EXPECT_EQ(timespec_to_ms(&d), 200);
  struct timespec c = {7, 950000000};
  timespec_diff(&a, &c, &d);
  EXPECT_EQ(timespec_to_ms(&d), 2050);
}

TEST(ListHelpers, PrefixContains) {
  std::vector<std::string> l = {"7M", "7Z0"};
  EXPECT_EQ(ucix_list_contains(&l, "7M0000000001"), 1);
  EXPECT_EQ(ucix_list_contains(&l, "7F2001000001"), 0);
  std::vector<std::string> empty;
  EXPECT_EQ(ucix_list_contains(&empty, "7M0000000001"), 0);
  EXPECT_EQ(ucix_list_contains(nullptr, "7M"), 0);
  std::vector<std::string> blank = {""};
  EXPECT_EQ(ucix_list_contains(&blank, "anything"), 1);
}

}  // namespace
