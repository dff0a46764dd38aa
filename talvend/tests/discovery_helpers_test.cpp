// Discovery's rules and the restore helpers, in process: the chargeBoxId
// and section-name rules, the machine slots behind a timer field, the From
// address, and the question loop of the restore against a slow controller.
#include <gtest/gtest.h>

#include "chargingpoint.h"
#include "discovery.h"
#include "ocppchargingpointfsm.h"
#include "restore.h"
#include "talvend_global.h"
#include "testing.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

namespace {

using talvend_fsm::charge_box_id_candidate;
using talvend_fsm::charge_box_id_unset;

TEST(DiscoveryRules, ChargeBoxId) {
  struct Case {
    const char *serial, *unit;
    int client;
    const char *id;
  } cases[] = {
      {"7J2001000001", "7J2001000001", 0, "KORV-7J2001000001"},
      {"7J2001000001", "7J2001000001", 8, "KORV-7J2001000001"},  // client 8: the serial form
      {"7A2001000002", "7J2001000001", 0, "KORV-7A2001000002"},
      {"7A2001000002", "0T4000000A00", 0, "KORV-0T4000000A00-7A2001000002"},
      {"0T4000000A00", "0T4000000A00", 8, "KORV-0T4000000A00-0T4000000A00"},
  };
  for (const Case &c : cases) EXPECT_EQ(charge_box_id_candidate(c.serial, "KORV", c.unit, c.client), c.id);
  for (const char *unset : {"", "NONE", "-7J2001000001"}) EXPECT_TRUE(charge_box_id_unset(unset)) << unset;
  EXPECT_TRUE(charge_box_id_unset(nullptr));
  for (const char *kept : {"none", "MY-ID", "KORV-7J2001000001"}) EXPECT_FALSE(charge_box_id_unset(kept)) << kept;
}

TEST(DiscoveryRules, PureLogicalSectionName) {
  EXPECT_EQ(talvend_fsm::pure_logical_section_name("7J2001000001.ev-1/x"), "7J2001000001_ev_1_x");
  EXPECT_EQ(talvend_fsm::pure_logical_section_name("plain_Name9"), "plain_Name9");
}

class Slots : public ::testing::Test {
 protected:
  void SetUp() override {
    loop::init();
    cp_table_clear();
    ASSERT_EQ(cp_set_serial(0, "7J2001000001"), 0);
    cp_set_logical_connector_count(0, 2);
    cp_lc_set_name(0, 0, "7J2001000001.left");
    cp_lc_set_name(0, 1, "7J2001000001.right");
    cp_lc_set_fsm_index(0, 0, 4);
    cp_lc_set_fsm_index(0, 1, 5);
  }
  void TearDown() override { loop::done(); }
};

TEST_F(Slots, MachinesBehindSlotsAndTimerFields) {
  ASSERT_EQ(cp_fsm::cp_fsm_start(0, 1, 5), 0);
  EXPECT_EQ(cp_fsm::cp_fsm_start(0, 1, 5), -1) << "already started";
  EXPECT_EQ(cp_fsm::cp_fsm_start(0, 0, 60), -1) << "beyond the table";
  int cp = -1, lc = -1, pkg = -1;
  auto *m = cp_fsm::cp_fsm_get_ids(5, &cp, &lc, &pkg);
  ASSERT_EQ(m, &cp_fsm::ocppchargingpointfsms[5]);
  EXPECT_EQ(cp, 0);
  EXPECT_EQ(lc, 1);
  EXPECT_EQ(pkg, 2);
  EXPECT_EQ(m->current, &cp_fsm::init_cp);
  for (int slot : {-1, 4, 60, 1000}) EXPECT_EQ(cp_fsm::cp_fsm_get_ids(slot, &cp, nullptr, nullptr), nullptr) << slot;

  loop::Timeout *fields[] = {&cp_lc_aligned_meter_timer(0, 1),      &cp_lc_sampled_meter_timer(0, 1),
                             &cp_lc_time_limit_timer(0, 1),         &cp_lc_signed_data_timer(0, 1),
                             &cp_lc_reservation_timer(0, 1),        &cp_lc_charge_complete_timer(0, 1),
                             &cp_lc_reservation_delete_timer(0, 1), &cp_lc_illegal_parking_timer(0, 1)};
  for (loop::Timeout *f : fields) EXPECT_EQ(cp_fsm::cp_fsm_of_timer(f), m);
  EXPECT_EQ(cp_fsm::cp_fsm_of_timer(&cp_lc_time_limit_timer(0, 0)), nullptr) << "slot 4 not started";
  int unrelated = 0;
  EXPECT_EQ(cp_fsm::cp_fsm_of_timer(&unrelated), nullptr);
}

class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    loop::init();
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(broker.connect(ctx));
    talvend.ubus = &ctx;
    cp_table_clear();
    cp_set_serial(0, "7J2001000001");
    cp_set_logical_connector_count(0, 1);
    cp_lc_set_name(0, 0, "7J2001000001.left");
    applied.clear();
    restore_ops o;
    o.set_state_from_boot = [](int, int, const char *w) { applied = std::string("word ") + w; };
    o.set_any_state = [](int, int, const char *s) { applied = std::string("state ") + s; };
    o.no_started_session = [](int, int) { return !session; };
    restore_set_ops(o);
  }
  void TearDown() override {
    restore_set_ops({});
    talvend.ubus = nullptr;
    ctx.disconnect();
    peer.stop();
    broker.stop();
    loop::done();
  }
  testkit::TempRoot root{"talvend_restore"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  bus::Context ctx;
  static inline std::string applied;
  static inline bool session = false;
};

// Slow answers (400 ms against the 250 ms question) count as time-outs: the
// plug state is asked until four time-outs, the state word at least once
// and again while fewer than four time-outs were counted in all.
TEST_F(Restore, QuestionLoopAgainstASlowController) {
  struct Case {
    int plug_delay, fsm_delay;
    bool session;
    int plug_calls, fsm_calls;
    const char *outcome;
  } cases[] = {
      {0, 0, false, 1, 1, "word charging"},
      {400, 0, false, 4, 1, "word charging"},
      {0, 400, false, 1, 4, "state available"},
      {400, 400, true, 4, 1, "state meter"},
  };
  std::string desc = R"({"objects":[{"name":"7J2001000001.left","methods":{)"
                     R"("get_plugged":[{"match":{},"reply":{"plugged":true},"delay_ms":PD}],)"
                     R"("get_fsm":[{"reply":{"fsm":"charging"},"delay_ms":FD}]}}]})";
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.plug_delay) + "/" + std::to_string(c.fsm_delay));
    std::string d = desc;
    d.replace(d.find("PD"), 2, std::to_string(c.plug_delay));
    d.replace(d.find("FD"), 2, std::to_string(c.fsm_delay));
    peer.stop();
    ASSERT_TRUE(peer.start(d)) << peer.errors();
    session = c.session;
    applied.clear();
    restore_logical_connector(ctx, 0, 0);
    EXPECT_EQ(applied, c.outcome);
    EXPECT_EQ(testkit::count(peer.log(), R"("method":"get_plugged")"), c.plug_calls);
    EXPECT_EQ(testkit::count(peer.log(), R"("method":"get_fsm")"), c.fsm_calls);
  }
}

TEST(FromAddress, OptionOrDetectedAddress) {
  testkit::TempRoot root{"talvend_from"};
  root.write("etc/config/talvend", "");
  root.write("tmp/.uci/.keep", "");
  ASSERT_EQ(uci_talvend_init(), 0);
  ASSERT_EQ(uci_talvend_rt_init(), 0);
  uci_talvend_rt_internal_talvend_external_ip_set("192.0.2.7");
  EXPECT_EQ(talvend_from_address(), "http://192.0.2.7:80");
  uci_talvend_internal_talvend_external_ip_set("198.51.100.1");
  uci_talvend_internal_local_port_set(8081);
  EXPECT_EQ(talvend_from_address(), "http://198.51.100.1:8081");
  uci_talvend_rt_free();
  uci_talvend_free();
}

}  // namespace

namespace {

// Which bus objects of a "7*" look-up become charging points, and where.
class Filters : public ::testing::Test {
 protected:
  void load(const std::string &internal) {
    root.write("etc/config/talvend", "config internal 'internal'\n" + internal);
    root.write("tmp/.uci/.keep", "");
    ASSERT_EQ(uci_talvend_init(), 0);
    talvend_fsm::discovery_reset();
  }
  void TearDown() override {
    uci_talvend_free();
    unsetenv("STATION_HOSTNAME");
  }
  static bus::ObjectInfo obj(const std::string &path, const std::string &type = "t") {
    bus::ObjectInfo o;
    o.path = path;
    o.type = type;
    return o;
  }
  std::vector<std::string> table() {
    std::vector<std::string> out;
    for (int i = 0; i < talvend_fsm::discovery_count(); ++i) out.push_back(cp_serial(i));
    return out;
  }
  testkit::TempRoot root{"talvend_filters"};
};

TEST_F(Filters, SoapBackendTakesEveryNewPointOnce) {
  setenv("STATION_HOSTNAME", "7J2001000001", 1);
  load("\toption backend_url 'http://127.0.0.1/'\n");
  for (const bus::ObjectInfo &o :
       {obj("7J2001000001", ""), obj("7J200100000"), obj("7J20010000011"), obj("7A12345678/x"),
        obj("7M0000000001"), obj("7M0000000002"), obj("7M0000000003"), obj("7J2001000001"),
        obj("7A2001000002"), obj("7J2001000001"), obj("7M1000000001")})
    talvend_fsm::discovery_cps_list_result(o);
  EXPECT_EQ(table(), (std::vector<std::string>{"7M0000000003", "7J2001000001", "7A2001000002",
                                               "7M1000000001"}));
  // The check when leaving discovery only counts what the table lacks.
  talvend_fsm::discovery_cps_list_result(obj("7A2001000009"), false);
  EXPECT_EQ(talvend_fsm::discovery_count(), 5);
  EXPECT_EQ(cp_index_by_serial("7A2001000009"), -1);
}

TEST_F(Filters, ThirtyPointsAtMost) {
  load("\toption backend_url 'http://127.0.0.1/'\n");
  for (int n = 1; n <= 31; ++n) {
    char sn[16];
    snprintf(sn, sizeof(sn), "7A20010000%02d", n);
    talvend_fsm::discovery_cps_list_result(obj(sn));
  }
  EXPECT_EQ(talvend_fsm::discovery_count(), 30);
  EXPECT_EQ(cp_serial(29), "7A2001000030");
  EXPECT_EQ(cp_index_by_serial("7A2001000031"), -1);
}

TEST_F(Filters, OcppJBackendTakesTheUnitAndListedModelsOnlyWhenAsked) {
  struct Case {
    const char *host, *option;
    std::vector<std::string> taken;
  } cases[] = {
      {"7J2001000001", "off", {"7J2001000001"}},
      {"7J2001000001", "on", {"7J2001000001", "7K2001000002", "7L2001000004"}},
      {"0T4000000A00", "off", {"7K2001000002", "7L2001000004"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.option);
    setenv("STATION_HOSTNAME", c.host, 1);
    load(std::string("\toption backend_url 'ws://127.0.0.1/'\n\toption discover_burgan_binna_hollin '") +
         c.option + "'\n");
    for (const char *sn : {"7J2001000001", "7K2001000002", "7A2001000003", "7L2001000004"})
      talvend_fsm::discovery_cps_list_result(obj(sn));
    EXPECT_EQ(table(), c.taken);
    uci_talvend_free();
  }
}

}  // namespace

#include "talvend_subscriptions.h"

namespace {

class Subscriptions : public ::testing::Test {
 protected:
  void SetUp() override {
    loop::init();
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(broker.connect(ctx));
    talvend_subscriptions_reset();
    cp_table_clear();
  }
  void TearDown() override {
    ctx.disconnect();
    broker.stop();
    loop::done();
  }
  std::vector<std::string> patterns() {
    std::vector<std::string> out;
    for (size_t n = 0; n < talvend_subscribed_count(); ++n) out.push_back(talvend_subscribed_pattern(n));
    return out;
  }
  int times(const std::string &pattern) {
    int n = 0;
    for (const std::string &p : patterns()) n += p == pattern;
    return n;
  }
  testkit::TempRoot root{"talvend_subs"};
  testkit::BusBroker broker{root};
  bus::Context ctx;
};

TEST_F(Subscriptions, UnitPatternsInOrderPerModel) {
  talvend_subscribe_unit(ctx, "7J2001000001");
  EXPECT_EQ(patterns(), (std::vector<std::string>{"mountd.mount", "mountd.remove", "network.interface",
                                                  "hmi.selected_connector", "rfid.tag", "ubus.object.add",
                                                  "mainsguard.blackout"}));
  talvend_subscriptions_reset();
  talvend_subscribe_unit(ctx, "7A2001000001");
  EXPECT_EQ(times("rfid.tag"), 0);
  EXPECT_EQ(patterns().size(), 6u);
  talvend_subscriptions_reset();
  talvend_subscribe_unit(ctx, "0T4000000A00");
  EXPECT_EQ(patterns().size(), 17u);
  EXPECT_EQ(times("0T4000000A00.downloading"), 1);
  EXPECT_EQ(times("0T4000000A00.sysupgrade_installed"), 1);
  EXPECT_EQ(times("0T4000000A00.verified"), 1);
  // A second call subscribes nothing again.
  talvend_subscribe_unit(ctx, "0T4000000A00");
  EXPECT_EQ(patterns().size(), 17u);
}

TEST_F(Subscriptions, ConnectorPatternsOncePerPattern) {
  ASSERT_EQ(cp_set_serial(0, "7A2001000001"), 0);
  cp_set_logical_connector_count(0, 2);
  cp_lc_set_name(0, 0, "7A2001000001.ccsleft");
  cp_lc_set_physical_connector_name(0, 0, 0, "7A2001000001.ccsleft");
  cp_lc_set_physical_connector_count(0, 0, 1);
  cp_lc_set_name(0, 1, "7A2001000001.mennekes");
  cp_lc_set_physical_connector_name(0, 1, 0, "7A2001000001.right");
  cp_lc_set_physical_connector_count(0, 1, 1);
  talvend_subscribe_connector(ctx, 0, 0);
  talvend_subscribe_connector(ctx, 0, 1);
  for (const char *p : {"7A2001000001.uid", "7A2001000001.tag", "7A2001000001.warning",
                        "7A2001000001.installed", "7A2001000001.ccsleft.energy",
                        "7A2001000001.ccsleft.present_values", "7A2001000001.ccsleft.pilot",
                        "7A2001000001.right.energy", "7A2001000001.right.warning"})
    EXPECT_EQ(times(p), 1) << p;
  EXPECT_EQ(times("7A2001000001.mennekes.present_values"), 0);
  EXPECT_EQ(times("7A2001000001.mennekes.pilot"), 0) << "pilot is a physical connector's";
  // Point 3 + 11 updates + warning; LC 11 (+1 DC) each; PC as LC 4 + 7; PC 12 + 7.
  EXPECT_EQ(times("7A2001000001.verified"), 1);
  EXPECT_EQ(times("7A2001000001.right.close_authorization"), 1);
  EXPECT_EQ(patterns().size(), 15u + 12 + 11 + 11 + 19);
}

}  // namespace
