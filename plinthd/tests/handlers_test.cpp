// The connector event handlers on a registry of three logical connectors:
// what each event leaves in its logical connector's run-time slot and in the
// day's energy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "daemon.h"
#include "model.h"
#include "testing.h"
#include "uci_plinthd.h"

using namespace plinthd;

namespace {

class PlinthdHandlers : public ::testing::Test {
 protected:
  testkit::TempRoot root{"plinthd_handlers"};
  bus::Context ctx;  // never connected: the handlers make no calls

  void SetUp() override {
    setenv("STATION_HOSTNAME", "7J2001000001", 1);
    uci_plinthd_set_ucix_variant();
    ASSERT_EQ(uci_plinthd_rt_init(), 0);
    chargingpoint_init("700000000000");
    for (const char *lc : {"mennekes", "schukomennekesright", "chademoccs"}) {
      add_logicalconnector(lc);
      set_logicalconnector_uci_index(lc, uci_plinthd_rt_add_connector(lc));
    }
    add_physicalconnector("mennekes", "mennekes");
    add_physicalconnector("schukomennekesright", "mennekesright");
    add_physicalconnector("schukomennekesright", "schukoright");
    add_logicalconnector("fifth");
    set_logicalconnector_uci_index("fifth", -1);
  }
  void TearDown() override {
    uci_plinthd_free();
    unsetenv("STATION_HOSTNAME");
  }
};

using Handler = void (*)(bus::Context &, const std::string &, const bus::Blob &);

struct Case {
  const char *what;
  std::function<void()> before;  // slot 0: mennekes, 1: schukomennekesright, 2: chademoccs
  Handler handler;
  const char *event;
  const char *payload;
  int times;  // how often the event arrives (an lc that is also a pc: twice)
  std::function<void()> check;
  int32_t day_energy;  // added to the day's energy
};

TEST_F(PlinthdHandlers, EventsIntoSlots) {
  auto charging = [](int slot, int32_t energy) {
    uci_plinthd_rt_connector_fsm_set(slot, "charging");
    uci_plinthd_rt_connector_energy_set(slot, energy);
  };
  const Case cases[] = {
      {"larger of energy and computed_energy while charging", [&] { charging(0, 1000); }, energy_event_handler_cb,
       "700000000000.mennekes.energy", R"({"energy":1500,"computed_energy":1200})", 1,
       [] { EXPECT_EQ(uci_plinthd_rt_connector_energy_get(0), 1500); }, 500},
      {"an lc that is also a pc counts once", [&] { charging(0, 1000); }, energy_event_handler_cb,
       "700000000000.mennekes.energy", R"({"energy":1300,"computed_energy":0})", 2,
       [] { EXPECT_EQ(uci_plinthd_rt_connector_energy_get(0), 1300); }, 300},
      {"a jump above 1000 Wh adds nothing", [&] { charging(0, 1000); }, energy_event_handler_cb,
       "700000000000.mennekes.energy", R"({"energy":2001,"computed_energy":0})", 1,
       [] { EXPECT_EQ(uci_plinthd_rt_connector_energy_get(0), 2001); }, 0},
      {"exactly 1000 Wh counts", [&] { charging(0, 1000); }, energy_event_handler_cb,
       "700000000000.mennekes.energy", R"({"energy":2000,"computed_energy":0})", 1, [] {}, 1000},
      {"a fall to 99 Wh is a new session", [&] { charging(1, 5000); }, energy_event_handler_cb,
       "700000000000.schukoright.energy", R"({"energy":99,"computed_energy":0})", 1,
       [] { EXPECT_EQ(uci_plinthd_rt_connector_energy_get(1), 99); }, 0},
      {"a fall to 100 Wh adds nothing", [&] { charging(1, 5000); }, energy_event_handler_cb,
       "700000000000.schukoright.energy", R"({"energy":100,"computed_energy":0})", 1,
       [] { EXPECT_EQ(uci_plinthd_rt_connector_energy_get(1), 100); }, 0},
      {"energy outside charging", [] { uci_plinthd_rt_connector_energy_set(0, 10); }, energy_event_handler_cb,
       "700000000000.mennekes.energy", R"({"energy":400,"computed_energy":0})", 1,
       [] { EXPECT_EQ(uci_plinthd_rt_connector_energy_get(0), 400); }, 0},
      {"energy without its fields is dropped", [&] { charging(0, 10); }, energy_event_handler_cb,
       "700000000000.mennekes.energy", R"({"power":400})", 1,
       [] { EXPECT_EQ(uci_plinthd_rt_connector_energy_get(0), 10); }, 0},
      {"dc current zeroes the phases", [] { uci_plinthd_rt_connector_c_r_set(1, 3.0f); }, currents_event_handler_cb,
       "700000000000.schukoright.currents", R"({"c_r":16.0,"c_dc":0.0})", 1,
       [] {
         EXPECT_EQ(uci_plinthd_rt_connector_c_dc_get(1), 0.0f);
         EXPECT_EQ(uci_plinthd_rt_connector_c_r_get(1), 0.0f);
       },
       0},
      {"ac currents", [] { uci_plinthd_rt_connector_c_dc_set(1, -1.0f); }, currents_event_handler_cb, "700000000000.mennekesright.currents",
       R"({"c_r":16.5,"c_s":15.25,"c_t":0.0})", 1,
       [] {
         EXPECT_EQ(uci_plinthd_rt_connector_c_r_get(1), 16.5f);
         EXPECT_EQ(uci_plinthd_rt_connector_c_s_get(1), 15.25f);
         EXPECT_EQ(uci_plinthd_rt_connector_c_dc_get(1), -1.0f);
       },
       0},
      {"pilot outside 3..7 clears the request", [] { uci_plinthd_rt_connector_request_current_set(0, 16); },
       pilot_event_handler_cb, "700000000000.mennekes.pilot", R"({"mennekes_pilot":9})", 1,
       [] {
         EXPECT_EQ(uci_plinthd_rt_connector_mennekes_pilot_get(0), 9);
         EXPECT_EQ(uci_plinthd_rt_connector_request_current_get(0), 0);
       },
       0},
      {"pilot 6 keeps the request", [] { uci_plinthd_rt_connector_request_current_set(0, 16); },
       pilot_event_handler_cb, "700000000000.mennekes.pilot", R"({"mennekes_pilot":6})", 1,
       [] { EXPECT_EQ(uci_plinthd_rt_connector_request_current_get(0), 16); }, 0},
      {"unplug records the connector", [] {
         uci_plinthd_rt_connector_connector_set(1, "mennekesright");
         uci_plinthd_rt_connector_plugged_set(1, true);
       },
       plugged_event_handler_cb, "700000000000.schukoright.plugged", R"({"connector":false})", 1,
       [] {
         EXPECT_STREQ(uci_plinthd_rt_connector_connector_get(1), "schukoright");
         EXPECT_FALSE(uci_plinthd_rt_connector_plugged_get(1));
       },
       0},
      {"offered ac with c_dc -1 keeps the ac value", [] {}, offered_event_handler_cb,
       "700000000000.mennekes.offered", R"({"c_ac":16,"c_dc":-1,"power":11040})", 1,
       [] {
         EXPECT_EQ(uci_plinthd_rt_connector_offered_current_get(0), 16);
         EXPECT_EQ(uci_plinthd_rt_connector_offered_power_get(0), 11040);
       },
       0},
      {"offered dc", [] {}, offered_event_handler_cb, "700000000000.mennekesright.offered", R"({"c_dc":100})", 1,
       [] { EXPECT_EQ(uci_plinthd_rt_connector_offered_current_get(1), 100); }, 0},
      {"fsm of a pure logical connector", [] {}, fsm_event_handler_cb, "700000000000.chademoccs.fsm",
       R"({"fsm":"suspendedev"})", 1, [] { EXPECT_STREQ(uci_plinthd_rt_connector_fsm_get(2), "suspendedev"); }, 0},
      {"present values", [] { uci_plinthd_rt_connector_c_s_set(2, 4.0f); }, present_values_event_handler_cb,
       "700000000000.chademoccs.present_values", R"({"amps":120,"volts":400})", 1,
       [] {
         EXPECT_EQ(uci_plinthd_rt_connector_c_dc_get(2), 120.0f);
         EXPECT_EQ(uci_plinthd_rt_connector_c_s_get(2), 0.0f);
       },
       0},
      {"soc and request current", [] {}, soc_event_handler_cb, "700000000000.mennekes.soc", R"({"percent":55})", 1,
       [] { EXPECT_EQ(uci_plinthd_rt_connector_soc_get(0), 55); }, 0},
      {"power", [] {}, power_event_handler_cb, "700000000000.mennekes.power", R"({"power":7400})", 1,
       [] { EXPECT_EQ(uci_plinthd_rt_connector_power_get(0), 7400); }, 0},
      {"unknown connector word", [] {}, fsm_event_handler_cb, "700000000000.scame.fsm", R"({"fsm":"charging"})", 1,
       [] {
         for (int i = 0; i < 3; ++i) EXPECT_STRNE(uci_plinthd_rt_connector_fsm_get(i), "charging");
       },
       0},
      {"a logical connector without a slot", [] {}, fsm_event_handler_cb, "700000000000.fifth.fsm",
       R"({"fsm":"charging"})", 1,
       [] {
         for (int i = 0; i < 3; ++i) EXPECT_STRNE(uci_plinthd_rt_connector_fsm_get(i), "charging");
       },
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 3; ++i) uci_plinthd_rt_connector_fsm_set(i, "available");
    c.before();
    uci_plinthd_rt_stats_daily_energy_set(100);
    bus::Blob msg;
    ASSERT_TRUE(bus::from_json(c.payload, msg));
    for (int n = 0; n < c.times; ++n) c.handler(ctx, c.event, msg);
    c.check();
    EXPECT_EQ(uci_plinthd_rt_stats_daily_energy_get(), 100 + c.day_energy);
  }
}

TEST_F(PlinthdHandlers, NewObjectOfTheOwnPointEndsTheProcess) {
  bus::Blob other, own;
  ASSERT_TRUE(bus::from_json(R"({"id":1,"path":"700000000001.mennekes"})", other));
  ASSERT_TRUE(bus::from_json(R"({"id":2,"path":"700000000000.mennekes"})", own));
  ubusobjectadd_event_handler_cb(ctx, "ubus.object.add", other);
  bus::Blob point;
  ASSERT_TRUE(bus::from_json(R"({"id":3,"path":"700000000000"})", point));
  ubusobjectadd_event_handler_cb(ctx, "ubus.object.add", point);
  EXPECT_EXIT(ubusobjectadd_event_handler_cb(ctx, "ubus.object.add", own), ::testing::ExitedWithCode(0), "");
}

}  // namespace
