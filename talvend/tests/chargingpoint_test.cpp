// The charging-point table: look-ups, bounds and the connector names.
#include "chargingpoint.h"

#include <gtest/gtest.h>

#include <string>

#include "history.h"
#include "loop.h"
#include "test_root.h"
#include "warnings.h"

namespace {

class Table : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    cp_table_clear();
  }
  void TearDown() override {
    if (ctx_) uci_chargingpoint_free(ctx_);
    cp_table_clear();
    TempRoot::TearDown();
  }
  uci_chargingpoint_ctx *ctx_ = nullptr;
};

TEST_F(Table, SerialLookupsAndNames) {
  ASSERT_EQ(cp_set_serial(0, "7K0300000001"), 0);
  ASSERT_EQ(cp_set_serial(1, "7F0000000002"), 0);
  cp_set_index(1);
  EXPECT_EQ(cp_index(1), 1);
  EXPECT_EQ(cp_index_by_serial("7F0000000002"), 1);
  EXPECT_EQ(cp_index_by_serial("7F000000000"), -1);
  EXPECT_EQ(cp_index_by_serial(""), -1);  // free records never match
  EXPECT_EQ(cp_index_by_serial(nullptr), -1);
  EXPECT_EQ(cp_uci_by_serial("7X0000000000"), nullptr);
  EXPECT_EQ(cp_uci_rt_by_serial("7X0000000000"), nullptr);

  ASSERT_EQ(cp_set_logical_connector_count(1, 1), 0);
  ASSERT_EQ(cp_lc_set_name(1, 0, "7F0000000002.chademoccs"), 0);
  ASSERT_EQ(cp_lc_set_name(1, 2, "7F0000000002.late"), 0);
  ASSERT_EQ(cp_lc_set_fsm_index(1, 2, 7), 0);
  EXPECT_EQ(cp_lc_index_by_name(1, "7F0000000002.late"), 2);  // beyond the count
  EXPECT_EQ(cp_lc_index_by_name(1, "7F0000000002.LATE"), -1);
  EXPECT_EQ(cp_lc_fsm_index_by_names("7F0000000002", "7F0000000002.late"), 7);
  EXPECT_EQ(cp_lc_fsm_index_by_names("7F0000000002", "nope"), -1);
  EXPECT_EQ(cp_lc_fsm_index_by_names("nope", "7F0000000002.late"), -1);

  ASSERT_EQ(cp_lc_set_physical_connector_name(1, 0, 0, "7F0000000002.chademo"), 0);
  ASSERT_EQ(cp_lc_set_physical_connector_name(1, 0, 1, "7F0000000002.ccs"), 0);
  ASSERT_EQ(cp_lc_set_physical_connector_name(1, 2, 1, "7F0000000002.ccsright"), 0);
  int j = -1, side = -1;
  EXPECT_EQ(cp_find_physical_connector("7F0000000002.ccs", 1, &j, &side), 0);
  EXPECT_EQ(j, 0);
  EXPECT_EQ(side, 1);
  EXPECT_EQ(cp_find_physical_connector("7F0000000002.cc", 1, &j, &side), -1);
  EXPECT_EQ(cp_count_physical_connectors_matching("ccs", 1), 2);
  EXPECT_EQ(cp_find_physical_connector_matching("ccs", 1, 1, &j, &side), 0);
  EXPECT_EQ(j, 2);
  EXPECT_EQ(side, 1);
  EXPECT_EQ(cp_find_physical_connector_matching("ccs", 1, 2, &j, &side), -1);
  // Free slots hold the empty name and are found by no look-up.
  EXPECT_EQ(cp_lc_index_by_name(1, ""), -1);
  EXPECT_EQ(cp_lc_fsm_index_by_names("7F0000000002", ""), -1);
  EXPECT_EQ(cp_find_physical_connector("", 1, &j, &side), -1);
  EXPECT_EQ(cp_count_physical_connectors_matching("", 1), 3);
  EXPECT_EQ(cp_find_physical_connector_matching("", 1, 2, &j, &side), 0);
  EXPECT_EQ(j, 2);
  EXPECT_EQ(side, 1);

  cp_table_clear();
  EXPECT_EQ(cp_index_by_serial("7F0000000002"), -1);
  EXPECT_EQ(cp_lc_name(1, 2), "");
  EXPECT_EQ(cp_lc_physical_connector_name(1, 0, 0), "");
}

TEST_F(Table, BoundsAndLimits) {
  // Serial numbers are the only names that reach file and package names.
  for (const char *bad :
       std::initializer_list<const char *>{"7k0300000001", "7K030000000", "7K03000000011",
                                           "../etc/passw", "7K03 0000001", "", nullptr})
    EXPECT_EQ(cp_set_serial(0, bad), -1) << (bad ? bad : "null");
  EXPECT_EQ(cp_set_serial(30, "7K0300000001"), -1);
  EXPECT_EQ(cp_set_serial(-1, "7K0300000001"), -1);

  std::string longest = "7K0300000001." + std::string(50, 'x');  // 63
  EXPECT_EQ(cp_lc_set_name(0, 0, longest.c_str()), 0);
  EXPECT_EQ(cp_lc_set_name(0, 0, (longest + "y").c_str()), -1);
  EXPECT_EQ(cp_lc_name(0, 0), longest);
  EXPECT_EQ(cp_lc_set_physical_connector_name(0, 0, 0, (longest + "y").c_str()), -1);
  EXPECT_EQ(cp_lc_set_physical_connector_name(0, 0, 2, "x"), -1);
  EXPECT_EQ(cp_lc_set_name(0, 3, "x"), -1);
  EXPECT_EQ(cp_set_logical_connector_count(0, 4), -1);
  EXPECT_EQ(cp_lc_set_physical_connector_count(0, 0, 3), -1);
  EXPECT_EQ(cp_lc_set_fsm_index(0, 0, 60), -1);

  // Out-of-range indexes reach a scratch record: no crash, nothing found.
  cp_heartbeat_timer(30).cb = [](loop::Timeout &) {};
  cp_sampled_soc_set(-1, 1);
  EXPECT_EQ(cp_sampled_soc_get(-1), 0);
  EXPECT_EQ(cp_lc_name(0, 3), "");
  EXPECT_EQ(cp_lc_physical_connector_name(0, 0, 5), "");
  whitelist_init(cp_lc_reserved_whitelist(31, 0));
  EXPECT_EQ(cp_lc_index_by_name(30, ""), -1);
  EXPECT_EQ(cp_count_physical_connectors_matching("", 30), 0);
}

TEST_F(Table, MeasurandFlagsAndTimerOwner) {
  cp_sampled_voltage_set(3, 1);
  cp_aligned_power_factor_set(3, 1);
  EXPECT_EQ(cp_record(3).sampled[4], 1);
  EXPECT_EQ(cp_record(3).aligned[12], 1);
  EXPECT_EQ(cp_sampled_power_factor_get(3), 0);
  EXPECT_STREQ(cp_measurand_names[12], "Power.Factor");

  int i = -1, j = -1;
  EXPECT_EQ(cp_lc_of_field(&cp_lc_illegal_parking_timer(4, 2), &i, &j), 0);
  EXPECT_EQ(i, 4);
  EXPECT_EQ(j, 2);
  EXPECT_EQ(cp_lc_of_field(&cp_lc_aligned_meter_timer(0, 0), &i, &j), 0);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(j, 0);
  EXPECT_EQ(cp_lc_of_field(&cp_heartbeat_timer(0), &i, &j), -1);
}

TEST_F(Table, LogicalConnectorOfATransaction) {
  ASSERT_EQ(cp_set_serial(0, "7K0300000001"), 0);
  EXPECT_EQ(get_logical_connector_from_transactionid(0, 5), -1);  // no package
  ctx_ = uci_chargingpoint_init("7K0300000001o");
  ASSERT_NE(ctx_, nullptr);
  cp_set_uci(0, ctx_);
  ASSERT_EQ(uci_chargingpoint_common_logical_connectors_set(ctx_, 0), 0);
  EXPECT_EQ(get_logical_connector_from_transactionid(0, 0), -1);  // lists no connectors
  ASSERT_EQ(uci_chargingpoint_add_connector(ctx_, "1"), 1);
  ASSERT_EQ(uci_chargingpoint_add_connector(ctx_, "2"), 2);
  ASSERT_EQ(uci_chargingpoint_connector_transaction_id_set(ctx_, 1, 11), 0);
  ASSERT_EQ(uci_chargingpoint_connector_transaction_id_set(ctx_, 2, 22), 0);
  ASSERT_EQ(uci_chargingpoint_common_logical_connectors_set(ctx_, 2), 0);
  EXPECT_EQ(get_logical_connector_from_transactionid(0, 22), 1);
  EXPECT_EQ(get_logical_connector_from_transactionid(0, 11), 0);
  EXPECT_EQ(get_logical_connector_from_transactionid(0, 33), -1);
  EXPECT_EQ(cp_uci_by_serial("7K0300000001"), ctx_);
}

TEST_F(Table, WarningsSeeTheReservationList) {
  cp_table_register_lookups();
  ASSERT_EQ(cp_set_serial(2, "7K0300000001"), 0);
  ASSERT_EQ(cp_lc_set_name(2, 1, "7K0300000001.right"), 0);
  whitelist_init(cp_lc_reserved_whitelist(2, 1));
  const char *error = "04 - ev: sdp comm error";
  EXPECT_EQ(warnings_is_ev_comm_error(2, 1, error), 0);
  whitelist_insert(cp_lc_reserved_whitelist(2, 1), "OWNER", nullptr, time(nullptr) + 60, 0);
  EXPECT_EQ(warnings_is_ev_comm_error(2, 1, error), 1);
  EXPECT_EQ(warnings_is_ev_comm_error(2, 0, error), 0);
}

// A cleared record shows nothing of the charging point that had its index:
// no history, no warnings, no armed timer.
TEST_F(Table, ClearForgetsHistoryWarningsAndTimers) {
  ASSERT_EQ(loop::init(), 0);
  ASSERT_EQ(cp_set_serial(1, "7K0300000001"), 0);
  ASSERT_EQ(events_add(1, "boot state", "all", "all"), 1);
  warnings_add(1, 2, "7K0300000001.right: 33 - powermeter comm error", "acdc");
  cp_heartbeat_timer(1).cb = [](loop::Timeout &) {};
  cp_heartbeat_timer(1).set(60000);
  cp_lc_reservation_timer(1, 2).cb = [](loop::Timeout &) {};
  cp_lc_reservation_timer(1, 2).set(60000);
  // The accessors show the modules' own storage.
  ASSERT_NE(cp_event_history(1), nullptr);
  EXPECT_EQ(cp_event_history(1)->size(), 1u);
  EXPECT_EQ(cp_event_history(1)->front().text, "boot state");
  ASSERT_NE(cp_lc_warnings(1, 2), nullptr);
  EXPECT_EQ(cp_lc_warnings(1, 2)->size(), 1u);
  EXPECT_EQ(cp_lc_warnings(1, 2)->front().from, "acdc");
  EXPECT_EQ(cp_event_history(30), nullptr);
  EXPECT_EQ(cp_lc_warnings(1, 3), nullptr);

  cp_table_clear();
  EXPECT_EQ(events_count(1), 0);
  EXPECT_TRUE(cp_event_history(1)->empty());
  EXPECT_EQ(warnings_count(1, 2), 0);
  EXPECT_TRUE(cp_lc_warnings(1, 2)->empty());
  EXPECT_FALSE(cp_heartbeat_timer(1).pending());
  EXPECT_FALSE(cp_lc_reservation_timer(1, 2).pending());
  EXPECT_EQ(cp_serial(1), "");
  loop::done();
}

}  // namespace
