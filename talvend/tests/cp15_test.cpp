// The charge-point machine of the OCPP 1.5 build on the real bus: which
// states and events queue a StatusNotification and with which 1.5 numbers,
// the warning table, and the 1.5 forms of the authorization, pilot, energy
// and state-of-charge handlers.
#include <sys/stat.h>

#include <tuple>

#include "cp_scenario.h"

namespace {

using namespace cp_fsm;

class Cp15 : public CpScenario {
 protected:
  // Puts the first outlet into a running session without going through authorization. The fields
  // are set before enter_state because the entry action of meter reads them: the word given here
  // is the info of the StatusNotification it queues. The uci and rt calls number this connector 1,
  // while machine() and the connector_id field number it 0. The spools are not cleared here, so a
  // caller finds the entry's own records in them.
  void session_in_meter(const char *word = "charging") {
    uci_chargingpoint_connector_connector_id_set(uci, 1, 0);
    uci_chargingpoint_connector_session_uid_set(uci, 1, "CAFE0001");
    uci_chargingpoint_connector_session_set(uci, 1, true);
    uci_chargingpoint_connector_session_physicalconnector_set(uci, 1, kLeft);
    uci_chargingpoint_rt_connector_fsm_set(rt, 1, word);
    uci_chargingpoint_rt_connector_plugged_set(rt, 1, true);
    enter_state(machine(0), meter);
    settle(machine(0));
  }
};

TEST_F(Cp15, OnlyMeterReportsAConnectorInUse) {
  start_idle();
  wait_reader_checks();  // the unit's reader is on: a plug-in waits for a card
  // Whatever the start queued must go, as the check after the three words expects a completely
  // empty list.
  clear_spools();
  // Plugging in and the controller's in-use words queue nothing.
  publish(std::string(kLeft) + ".plugged", R"({"connector":true})");
  EXPECT_TRUE(wait_state(0, "ev_connected")) << state(0);
  for (const char *word : {"charging", "suspendedevse", "suspendedev"})
    publish(std::string(kLeft) + ".fsm", std::string(R"({"fsm":")") + word + "\"}");
  // Checked once after the loop, so it covers the plug-in and all three words together.
  EXPECT_TRUE(records("StatusNotification").empty());
  // entry_meter: Occupied from the status word, NoError, the word as info,
  // on both OCPP ids of the connector.
  session_in_meter("suspendedev");
  auto st = records("StatusNotification");
  ASSERT_FALSE(st.empty());
  // The connector has more than one OCPP id and meter reports for both, so every record is checked
  // and not just the first.
  for (const auto &l : st) {
    EXPECT_NE(l.find(R"("status": "1", "errorCode": "3", "info": "suspendedev")"), std::string::npos) << l;
    EXPECT_NE(l.find(R"("vendorId": "KORVANTA")"), std::string::npos) << l;
  }
  // No stop reason is ever recorded.
  EXPECT_EQ(uci_chargingpoint_rt_connector_stop_reason_get(rt, 1), 255);
}

// Each text is handed to tx_error directly, and the record must carry the matching errorCode
// together with the whole text, number included. For "24 - chademo lock connector error" the
// record must hold status "2", errorCode "0" and that text both as info and as vendorErrorCode.
// Several texts share a code: the tilt sensor, the reader and the pushbutton all give 12.
TEST_F(Cp15, WarningTextsToErrorCodes) {
  const struct {
    const char *text;
    int code;
  } cases[] = {
      {"24 - chademo lock connector error", 0},
      {"18 - charging sequence fault", 2},
      {"05 - ev: handshake comm error", 2},
      {"23 - ground fault device malfunction", 8},
      {"34 - high temperature in ccs connector", 1},
      {"19 - tilt sensor alarm", 12},
      {"32 - charging current out of ev current setpoint", 9},
      {"30 - output voltage above ev voltage setpoint", 10},
      {"17 - ac failure", 10},
      {"33 - powermeter comm error", 4},
      {"26 - ac schuko contactor malfunction", 5},
      {"20 - rfid reader malfunction", 12},
      {"10 - emergency pushbutton", 12},
  };
  start_idle();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The spools are emptied for each text, so st[0] below belongs to this text and not to the one
    // before.
    clear_spools();
    tx_error(0, 0, c.text);
    auto st = records("StatusNotification");
    ASSERT_FALSE(st.empty());
    // The three fields are matched as one string, so their order and spacing in the record count
    // too.
    const std::string want = std::string(R"("status": "2", "errorCode": ")") + std::to_string(c.code) +
                             R"(", "info": ")" + c.text + "\"";
    EXPECT_NE(st[0].find(want), std::string::npos) << st[0];
    EXPECT_NE(st[0].find(std::string(R"("vendorErrorCode": ")") + c.text + "\""), std::string::npos) << st[0];
  }
}

TEST_F(Cp15, OpenAuthorizationFromThePaymentDaemonTheModbusMasterAndTheEvSideOnly) {
  start_idle();
  // With unknown ids allowed offline, an accepted uid would take the machine out of ready. Staying
  // in ready in the first loop therefore shows that the source was ignored, not that the uid was
  // refused.
  uci_talvend_internal_AllowOfflineTxForUnknownId_set(true);
  const std::string ev = std::string(kLeft) + ".open_authorization";
  for (const char *from : {"pnc", "devices", "evx"}) {
    publish(ev, std::string(R"({"uid":"beef01","accepted":true,"reason":"","from":")") + from + "\"}");
    EXPECT_EQ(state(0), "ready") << from;
  }
  // The first element names std::tuple and the second takes its type from it. The stored uid is
  // the sent one in upper case: "ab12" becomes "AB12".
  for (auto [from, uid, stored] : {std::tuple{"evright", "ab12", "AB12"}, {"regfeed", "7e0b91c4", "7E0B91C4"}}) {
    SCOPED_TRACE(from);
    // The round before leaves the machine past ready, perhaps with its state timer running. The
    // timer is stopped before the state is forced, or it could fire into the next round.
    rkh_tmr_stop(&machine(0).timer);
    enter_state(machine(0), ready);
    settle(machine(0));
    publish(ev, std::string(R"({"uid":")") + uid + R"(","accepted":true,"reason":"","from":")" + from + "\"}");
    EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), stored);
    EXPECT_NE(state(0), "ready");
  }
}

TEST_F(Cp15, EnergyLimitStopsOnlyASessionAndSendsNoDataTransfer) {
  start_idle();
  // The limit of 10000 is set before any reading. The same limit is then tried outside a session
  // with 10400 and inside one with 10500.
  uci_chargingpoint_connector_energy_limit_set(uci, 1, 10000);
  const std::string ev = std::string(kLeft) + ".energy";
  publish(ev, R"({"energy":10400,"computed_energy":0})");
  EXPECT_EQ(state(0), "ready") << "only logged";
  // Outside a session the reading is stored as it came, above the limit.
  EXPECT_EQ(uci_chargingpoint_rt_connector_energy_get(rt, 1), 10400);
  session_in_meter();
  uci_talvend_internal_local_auth_list_enabled_set(false);
  publish(ev, R"({"energy":10500,"computed_energy":0})");
  // In a session the stored energy is cut to the limit: 10500 comes in, 10000 is kept.
  EXPECT_EQ(uci_chargingpoint_rt_connector_energy_get(rt, 1), 10000);
  EXPECT_TRUE(records("DataTransfer").empty());
  // The stop is made in the name of the session: its uid is now the point's uid, and the machine
  // goes on to auth_plugout with it.
  EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), "CAFE0001");
  EXPECT_TRUE(wait_state(0, "auth_plugout")) << state(0);
  // The flag that marks a limit as notified stays unset, in line with the empty DataTransfer list
  // above.
  EXPECT_FALSE(uci_chargingpoint_rt_connector_energylimit_already_notified_get(rt, 1));
}

TEST_F(Cp15, StateOfChargeLimitEndsOnlyARunningSession) {
  start_idle();
  uci_chargingpoint_connector_soc_limit_set(uci, 1, 80);
  // This uid differs from the one session_in_meter writes later, so the check below can tell
  // whether the handler took the session's uid while no session was running.
  uci_chargingpoint_connector_session_uid_set(uci, 1, "CAFE0009");
  publish(std::string(kLeft) + ".soc", R"({"percent":90})");
  EXPECT_STRNE(uci_chargingpoint_rt_common_uid_get(rt), "CAFE0009") << "only logged outside meter";
  EXPECT_EQ(state(0), "ready");
  session_in_meter();
  uci_talvend_internal_local_auth_list_enabled_set(false);
  // The limit itself counts as reached: 79 leaves the session in meter, 80 ends it.
  publish(std::string(kLeft) + ".soc", R"({"percent":79})");
  EXPECT_EQ(state(0), "meter");
  publish(std::string(kLeft) + ".soc", R"({"percent":80})");
  EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), "CAFE0001");
  EXPECT_TRUE(wait_state(0, "auth_plugout")) << state(0);
  EXPECT_TRUE(records("DataTransfer").empty());
}

TEST_F(Cp15, PilotNeverStopsTheSession) {
  start_idle();
  // The option to stop when the vehicle side disconnects is switched on, so the session staying in
  // meter cannot be put down to the option being off.
  uci_talvend_internal_stop_transaction_on_ev_side_disconnect_set(true);
  session_in_meter();
  const std::string ev = std::string(kLeft) + ".pilot";
  publish(ev, R"({"mennekes_pilot":6})");
  // The pilot goes from 6 to 12 during the session. The new value is still stored, only the state
  // is left alone.
  publish(ev, R"({"mennekes_pilot":12})");
  EXPECT_EQ(state(0), "meter");
  EXPECT_EQ(uci_chargingpoint_rt_connector_mennekes_pilot_get(rt, 1), 12);
}

TEST_F(Cp15, FirmwareStatusByUpdateEventAndSecurityProfile) {
  // (event, data, status queued with security_profile 0: "" none)
  const struct {
    const char *event, *data, *status;
  } cases[] = {
      {"download", R"({"status":"packages_updated"})", "0"},
      {"download", R"({"status":"download all"})", "0"},
      {"download", R"({"status":"packages_nothing_to_upgrade"})", "0"},
      {"download", R"({"status":"packages_failed"})", "1"},
      {"download", R"({"status":"failed: no space"})", "1"},
      {"download", R"({"status":"downloading"})", ""},
      {"installing", R"({"version":"2.5.0"})", ""},
      {"installation", R"({"status":"failed"})", "2"},
      {"installed", R"({"version":"2.5.0","status":"failed"})", "2"},
      {"installation", R"({"status":"ok"})", "3"},
      {"installed", R"({"version":"2.5.0","status":"ok"})", "3"},
  };
  // These events carry the unit's serial with no connector in their name, so the test subscribes
  // to the unit itself.
  talvend_subscribe_unit(ctx, kSerial);
  std::string script = root.write("etc/init.d/talvendv15", "#!/bin/sh\necho \"$@\" > " + root.path("restarted") + "\n");
  chmod(script.c_str(), 0755);
  start_idle();
  // The whole table runs twice. With profile 0 each event queues the status in its row, with
  // profile 3 none of them queues anything.
  for (int profile : {0, 3}) {
    uci_talvend_internal_security_profile_set(profile);
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.event) + " " + c.data + " profile " + std::to_string(profile));
      clear_spools();
      publish(std::string(kSerial) + "." + c.event, c.data);
      auto fw = records("FirmwareStatusNotification");
      if (profile == 3 || !*c.status) {
        // The message is built even when the check passes, so fw[0] is read only if there is a
        // record.
        EXPECT_TRUE(fw.empty()) << (fw.empty() ? "" : fw[0]);
        continue;
      }
      ASSERT_EQ(fw.size(), 1u);
      EXPECT_NE(fw[0].find(std::string(R"("status": ")") + c.status + "\""), std::string::npos) << fw[0];
    }
  }
  // The script runs as a process of its own, so its file is waited for. It overwrites the file on
  // each run, so several restarts still leave the single line "restart".
  EXPECT_TRUE(testkit::pump_until([&] { return testkit::slurp(root.path("restarted")) == "restart\n"; }));
}

}  // namespace
