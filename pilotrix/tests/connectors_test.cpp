// Connector naming from host and factory code, the partner's name, and the
// plug bookkeeping of a logical connector with one or several outlets.
#include <filesystem>
#include <vector>

#include "connectors.h"
#include "links.h"
#include "testing.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"

namespace {

// A factory code whose characters 11-12 and 13-14 are left and right.
std::string fc(const std::string &left, const std::string &right) { return "ABCDEFGHIJ" + left + right; }

TEST(PilotrixConnectors, NamesFromHostAndFactoryCode) {
  const std::string host = "7J1901000057";
  init_physical_connectors(host, host + ".mennekesright", fc("C1", "S5"));
  EXPECT_TRUE(connectors().multiple);
  EXPECT_FALSE(connectors().no_proximity_mennekes);
  EXPECT_EQ(connectors().mennekes, host + ".mennekesright");
  EXPECT_EQ(connectors().schuko, host + ".schukoright");
  EXPECT_EQ(connectors().scame, host + ".scameright");
  init_physical_connectors(host, host + ".mennekesleft", fc("C1", "S5"));
  EXPECT_FALSE(connectors().multiple);
  EXPECT_TRUE(connectors().no_proximity_mennekes);
  EXPECT_EQ(connectors().physical, host + ".mennekesleft");
  // Another model: one outlet, though the code names a schuko-mennekes side.
  EXPECT_FALSE(has_multiple_connectors("7F1901000057", "x.mennekesright", fc("C1", "S5")));
  EXPECT_TRUE(is_schuko_mennekes_model(fc("C1", "S5")));
  EXPECT_TRUE(is_schuko_mennekes_model(fc("N5", "C1")));
  EXPECT_FALSE(is_schuko_mennekes_model(fc("C1", "C1")));
  EXPECT_FALSE(has_multiple_connectors(host, "x.mennekesright", "short"));

  struct Suffix {
    const char *own, *left, *right, *expect;
  } cases[] = {{"7J1901000057.mennekesleft", "C1", "N3", ".scameright"},
               {"7J1901000057.mennekesleft", "C1", "N7", ".schukoright"},
               {"7J1901000057.mennekesleft", "C1", "N5", ".schukomennekesright"},
               {"7J1901000057.mennekesleft", "C1", "C1", ".mennekesright"},
               {"7J1901000057.mennekesright", "S5", "C1", ".mennekesleft"},
               {"7J1901000057.mennekesright", "N4", "C1", ".schukoleft"},
               {"7J1901000057.mennekes", "N3", "C1", ".scameleft"}};
  for (const auto &c : cases) {
    std::string name = host;
    append_other_connector_suffix(fc(c.left, c.right), c.own, name);
    EXPECT_EQ(name, host + c.expect) << c.own << " " << c.left << c.right;
  }
  struct Partner {
    const char *path;
    bool candidate;
  } partners[] = {{"7J1901000057", false},
                  {"7J1901000057/7J1901000058.mennekes", false},
                  {"7J1901000057.mennekesleft", false},
                  {"7J1901000057.mennekesright", true}};
  for (const auto &p : partners)
    EXPECT_EQ(partner_candidate(p.path, "7J1901000057.mennekesleft"), p.candidate) << p.path;
}

struct PilotrixPlugs : ::testing::Test {
  testkit::TempRoot root{"pilotrix"};
  static inline std::vector<std::string> said;
  void SetUp() override {
    std::filesystem::create_directories(root.path("etc/config"));
    std::filesystem::create_directories(root.path("tmp/.config"));
    ASSERT_EQ(uci_pilotrix_init("pilotrix"), 0);
    ASSERT_EQ(uci_pilotrix_rt_init("pilotrix_rt"), 0);
    said.clear();
    links().publish_plugged = [](const std::string &n, bool p) { said.push_back(n + (p ? " 1" : " 0")); };
    reset_plugged_bookkeeping();
  }
  void TearDown() override {
    links() = {};
    uci_pilotrix_free();
    uci_pilotrix_rt_free();
  }
};

TEST_F(PilotrixPlugs, SeveralOutletsRememberTheSecondPlug) {
  const std::string h = "7J1901000057";
  init_physical_connectors(h, h + ".mennekesright", fc("C1", "S5"));
  EXPECT_EQ(set_plugged_connector(1, 255), 1);
  EXPECT_EQ(set_plugged_connector(2, 255), 0);  // remembered
  EXPECT_EQ(uci_pilotrix_rt_session_plugged_get(), 1);
  EXPECT_EQ(set_plugged_connector(0, 1), 1);
  EXPECT_EQ(said, (std::vector<std::string>{h + ".mennekesright 1", h + ".mennekesright 0", h + ".schukoright 1"}));
  EXPECT_EQ(uci_pilotrix_rt_session_plugged_get(), 2);

  // The pending outlet unplugged while the other is plugged: forgotten.
  said.clear();
  reset_plugged_bookkeeping();
  uci_pilotrix_rt_session_plugged_set(0);
  EXPECT_EQ(set_plugged_connector(1, 255), 1);
  EXPECT_EQ(set_plugged_connector(2, 255), 0);
  EXPECT_EQ(set_plugged_connector(0, 2), 0);
  EXPECT_EQ(set_plugged_connector(0, 1), 1);
  EXPECT_EQ(uci_pilotrix_rt_session_plugged_get(), 0);
  EXPECT_EQ(said, (std::vector<std::string>{h + ".mennekesright 1", h + ".mennekesright 0"}));
  // Nothing plugged: an unplug with which 0 is still announced.
  EXPECT_EQ(set_plugged_connector(0, 0), 1);
}

TEST_F(PilotrixPlugs, OneOutletAnnouncesEveryCall) {
  const std::string h = "7J1901000057";
  init_physical_connectors(h, h + ".mennekes", "");
  EXPECT_EQ(set_plugged_connector(1, 255), 1);
  EXPECT_EQ(set_plugged_connector(3, 255), 1);
  EXPECT_EQ(set_plugged_connector(0, 1), 1);
  EXPECT_EQ(said, (std::vector<std::string>{h + ".mennekes 1", h + ".mennekes 1", h + ".mennekes 0"}));
  EXPECT_EQ(physical_connector_name(2), h + ".mennekes");
}

}  // namespace
