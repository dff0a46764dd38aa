// The charge-point machine on the real bus and spool: the transition table,
// boot, the idle states, authorization, a metered session, the restore
// after a restart, faults, and the meter arithmetic.
#include <ctime>

#include "cp_scenario.h"
#include "metervalue_interval.h"
#include "warnings.h"

namespace {

using namespace cp_fsm;

// ---- transitions ----

struct Row {
  const hsm::State *from;
  const hsm::Event *event;
  const char *word;  // the connector's state word
  bool session;      // an open session on physical connector 0
  bool warning;      // one warning of the controller
  const char *to;
};

class Transitions : public CpScenario {
 protected:
  template <size_t N>
  void run(const Row (&rows)[N]) {
    start_machines();
    for (const Row &r : rows) {
      SCOPED_TRACE(std::string(r.from->name) + " + " + std::to_string(r.event->sig) + " -> " + r.to);
      // Plugged, the idle and session states stay where they are put.
      uci_chargingpoint_rt_connector_plugged_set(rt, 1, std::string(r.to) != "ready");
      warnings_clear(0, 0);
      if (r.warning) warnings_add(0, 0, "7J2001000001.mennekesleft: 13 - ground fault detection", "acdc");
      uci_chargingpoint_rt_connector_fsm_set(rt, 1, r.word);
      uci_chargingpoint_connector_connector_id_set(uci, 1, r.session ? 0 : kNoConnector);
      uci_chargingpoint_connector_session_uid_set(uci, 1, r.session ? "CAFE0001" : "");
      uci_chargingpoint_connector_session_set(uci, 1, r.session);
      uci_chargingpoint_connector_txed_finishing_set(uci, 1, false);
      uci_chargingpoint_rt_common_uid_set(rt, "CAFE0001");
      Fsm &m = machine(0);
      rkh_tmr_stop(&m.timer);
      enter_state(m, *r.from);
      // The row's event decides, not the state's own timer: an offline
      // auth_plugin arms a 1 ms reject that a loaded machine would let fire.
      rkh_tmr_stop(&m.timer);
      settle(m);  // what the entry posted
      m.current = r.from;
      pump(0);
      post(0, *r.event);
      EXPECT_TRUE(wait_state(0, r.to)) << state(0);
    }
  }
};

TEST_F(Transitions, EveryRowOfTheTable) {
  const Row rows[] = {
      {&boot, &event_TRUE, "available", false, false, "ready"},
      {&ready, &event_PLUGIN, "available", false, false, "ev_connected"},
      {&ev_connected, &event_PLUGOUT, "available", false, false, "ready"},
      {&ready, &event_UNAVAILABLE, "available", false, false, "unavailable"},
      {&ready, &event_RESERVED, "available", false, false, "reserved"},
      {&ready, &event_UPDATE_FIRMWARE, "available", false, false, "update_firmware"},
      {&ready, &event_ANY_WARNING, "available", false, false, "faulted"},
      {&ready, &event_UID, "standby", false, false, "ready"},  // refused by the state word
      {&reserved, &event_AVAILABLE, "available", false, false, "ready"},
      {&reserved, &event_UNAVAILABLE, "available", false, false, "unavailable"},
      {&update_firmware, &event_AVAILABLE, "available", false, false, "ready"},
      {&update_firmware, &event_CHARGING, "charging", true, false, "meter"},
      {&unavailable, &event_AVAILABLE, "available", false, false, "ready"},
      {&unavailable, &event_ANY_WARNING, "available", false, false, "faulted"},
      {&unavailable, &event_UPDATE_FIRMWARE, "available", false, false, "update_firmware"},
      {&faulted, &event_UNAVAILABLE, "faulted", false, true, "unavailable"},
      {&faulted, &event_RESERVED, "faulted", false, true, "reserved"},
      {&faulted, &event_UPDATE_FIRMWARE, "faulted", false, true, "update_firmware"},
      {&faulted, &event_ANY_WARNING, "faulted", false, true, "faulted"},
      {&faulted, &event_STOP_CHARGING, "faulted", true, true, "stop_transaction"},
      {&faulted, &event_AVAILABLE, "available", false, true, "ready"},  // the guard clears the warnings
      {&faulted, &event_CHARGING, "charging", true, true, "meter"},
      {&faulted, &event_CHARGING, "charging", false, true, "meter"},  // no session: a new one
      {&auth_plugin, &event_REJECTED, "available", false, false, "ready"},
      {&auth_plugin, &event_AVAILABLE, "available", false, false, "ready"},
      {&auth_plugin, &event_ACCEPTED, "available", false, false, "wait_start_transaction"},
      {&wait_start_transaction, &event_PLUGOUT, "available", false, false, "ready"},
      {&wait_start_transaction, &event_CHARGING_STANDBY, "suspendedevse", false, false, "start_transaction"},
      {&wait_start_transaction, &event_UNAVAILABLE, "available", false, false, "unavailable"},
      {&start_transaction, &event_CHARGING, "suspendedev", true, false, "meter"},
      {&start_transaction, &event_REJECTED, "charging", true, false, "stop_transaction"},
      {&start_transaction, &event_STOP_CHARGING, "charging", true, false, "stop_transaction"},
      {&meter, &event_DEAUTHORIZED, "charging", true, false, "stop_transaction"},
      {&start_transaction, &event_DEAUTHORIZED, "charging", true, false, "stop_transaction"},
      {&meter, &event_PLUGOUT, "charging", true, false, "stop_transaction"},
      {&meter, &event_UID, "charging", true, false, "auth_plugout"},
      {&auth_plugout, &event_REJECTED, "charging", true, false, "meter"},
      {&auth_plugout, &event_WAIT_PLUGOUT, "charging", true, false, "stop_transaction"},
      {&stop_transaction, &event_WAIT_PLUGOUT, "waiting unplug", false, false, "finishing"},
      {&finishing, &event_AVAILABLE, "available", false, false, "ready"},
      {&finishing, &event_RETRY, "waiting unplug", false, false, "finishing"},
  };
  run(rows);
}

TEST_F(Transitions, TheOtherRows) {
  const Row rows[] = {
      {&boot, &event_CP_TIMEOUT_STATE, "charging", true, false, "stop_transaction"},
      {&faulted, &event_PLUGOUT, "faulted", true, true, "stop_transaction"},
      {&faulted, &event_UID, "faulted", true, true, "auth_plugout"},
      {&auth_plugin, &event_BLACKLISTED, "available", false, false, "ready"},
      {&auth_plugin, &event_OFFLINE, "available", false, false, "ready"},
      {&wait_start_transaction, &event_AVAILABLE, "available", false, false, "ready"},
      {&wait_start_transaction, &event_CHARGING, "charging", false, false, "meter"},  // through start_transaction
      {&wait_start_transaction, &event_DEFERRED_SESSION, "deferred charge", false, false, "start_transaction"},
      {&start_transaction, &event_BLACKLISTED, "charging", true, false, "stop_transaction"},
      {&start_transaction, &event_PLUGOUT, "charging", true, false, "stop_transaction"},
      {&start_transaction, &event_AVAILABLE, "charging", true, false, "stop_transaction"},
      {&meter, &event_STOP_CHARGING, "charging", true, false, "stop_transaction"},
      {&meter, &event_AVAILABLE, "charging", true, false, "stop_transaction"},
      {&auth_plugout, &event_BLACKLISTED, "charging", true, false, "meter"},
      {&auth_plugout, &event_AVAILABLE, "charging", true, false, "stop_transaction"},
      {&finishing, &event_PLUGOUT, "waiting unplug", false, false, "ready"},
  };
  run(rows);
}

// ---- boot ----

class Boot : public CpScenario {};

TEST_F(Boot, OnlyTheFirstConnectorAnnouncesThePoint) {
  uci_chargingpoint_common_already_registered_set(uci, false);
  start_machines();
  // Held to go ahead of the spools, none spooled behind them.
  EXPECT_TRUE(records("BootNotification").empty());
  auto boots = held_boot();
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_NE(boots[0].find("\"action\": \"/BootNotification\""), std::string::npos) << boots[0];
  EXPECT_EQ(boots[0].find("iccid"), std::string::npos) << "no modem package: neither is sent";
  EXPECT_TRUE(cp_boot_timer(0).pending()) << "unregistered: the retry timer";
  EXPECT_FALSE(cp_heartbeat_timer(0).pending());
}

TEST_F(Boot, ModemIdentityOnlyWhenBothAreLongEnough) {
  const struct {
    const char *iccid, *imsi;
    bool sent;
  } cases[] = {
      {"894400000000001", "234150000000001", true},
      {"894400000000001", "23415", false},
      {"89440", "234150000000001", false},
  };
  uci_chargingpoint_common_already_registered_set(uci, false);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.iccid) + "/" + c.imsi);
    root.write("etc/config/cellmond", std::string("config cellmond 'cellmond'\n\toption iccid '") + c.iccid +
                                          "'\n\toption imsi '" + c.imsi + "'\n");
    ASSERT_EQ(uci_cellmond_init(), 0);
    clear_spools();
    start_machines();
    auto boots = held_boot();
    ASSERT_EQ(boots.size(), 1u);
    EXPECT_EQ(boots[0].find(std::string("\"iccid\": \"") + c.iccid + "\"") != std::string::npos, c.sent) << boots[0];
    EXPECT_EQ(boots[0].find(std::string("\"imsi\": \"") + c.imsi + "\"") != std::string::npos, c.sent) << boots[0];
    cp_fsm_stop_all();
  }
  uci_cellmond_free();
}

TEST_F(Boot, RegisteredPointStartsTheHeartbeatAndRestores) {
  uci_chargingpoint_common_already_registered_set(uci, true);
  start_machines();
  EXPECT_TRUE(cp_heartbeat_timer(0).pending());
  EXPECT_FALSE(cp_boot_timer(0).pending());
  // The controller answered "available" for the first connector at once.
  EXPECT_TRUE(wait_state(0, "ready")) << state(0);
  EXPECT_EQ(state(1), "boot") << "the others wait for the deferred timer";
  EXPECT_TRUE(cp_deferred_status_timer(0).pending());
}

TEST_F(Boot, StartJustAfterPowerOnIsASecurityEvent) {
  const struct {
    const char *uptime;
    size_t events;
  } cases[] = {{"12.50 3.00\n", 1}, {"30.00 3.00\n", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uptime);
    root.write("proc/uptime", c.uptime);
    clear_spools();
    start_machines();
    auto ev = records("SecurityEventNotification");
    ASSERT_EQ(ev.size(), c.events);
    if (c.events) {
      EXPECT_NE(ev[0].find("\"event\": \"StartupOfTheDevice\""), std::string::npos) << ev[0];
    }
    cp_fsm_stop_all();
  }
}

TEST_F(Boot, ChangedReleaseIsReportedInstalled) {
  uci_chargingpoint_common_release_set(uci, "0.9");
  start_machines();
  auto fw = records("FirmwareStatusNotification");
  ASSERT_GE(fw.size(), 1u);
  EXPECT_NE(fw[0].find("\"status\": \"7\""), std::string::npos) << fw[0];
  EXPECT_STREQ(uci_chargingpoint_common_release_get(uci), "1.0");
}

// ---- idle ----

class Idle : public CpScenario {};

TEST_F(Idle, AvailableOrPreparingAndHeldBackStatuses) {
  start_idle();
  auto st = records("StatusNotification");
  ASSERT_EQ(with(st, "\"info\": \"available\"").size(), 2u) << st.size();
  clear_spools();
  uci_chargingpoint_rt_connector_plugged_set(rt, 1, true);
  post(0, event_PLUGIN);
  ASSERT_TRUE(wait_state(0, "ev_connected"));
  EXPECT_EQ(with(records("StatusNotification"), "EVConnected").size(), 1u);
  // Held back: nothing is queued.
  clear_spools();
  uci_chargingpoint_rt_connector_tx_status_available_set(rt, 1, false);
  uci_chargingpoint_rt_connector_plugged_set(rt, 1, false);
  post(0, event_PLUGOUT);
  ASSERT_TRUE(wait_state(0, "ready"));
  EXPECT_EQ(records("StatusNotification").size(), 0u);
}

TEST_F(Idle, ReservationInTheFutureOrPast) {
  start_idle();
  whitelist *res = cp_lc_reserved_whitelist(0, 0);
  whitelist_clear(res);
  whitelist_init(res);
  whitelist_insert(res, "CAFE0001", nullptr, time(nullptr) + 600, 0);
  clear_spools();
  post(0, event_RESERVED);
  ASSERT_TRUE(wait_state(0, "reserved"));
  EXPECT_EQ(with(records("StatusNotification"), "\"info\": \"reserved\"").size(), 1u);
  EXPECT_TRUE(cp_lc_reservation_timer(0, 0).pending());
  // Expired: back to "available", no Reserved status.
  whitelist_clear(res);
  whitelist_init(res);
  whitelist_insert(res, "CAFE0001", nullptr, time(nullptr) - 5, 0);
  clear_spools();
  post(1, event_RESERVED);
  ASSERT_TRUE(wait_state(1, "reserved"));
  EXPECT_EQ(records("StatusNotification").size(), 0u);
  EXPECT_TRUE(heard(R"("object":"7J2001000001.mennekesright","method":"set_fsm","args":{"fsm":"available"})"))
      << peer.log();
}

TEST_F(Idle, ScheduledInoperativeSendsStandby) {
  uci_chargingpoint_connector_todo_scheduled_inoperative_set(uci, 1, true);
  start_idle();
  EXPECT_TRUE(heard(R"("object":"7J2001000001.mennekesleft","method":"set_fsm","args":{"fsm":"standby"})"));
  EXPECT_EQ(with(records("StatusNotification"), "mennekesleft").size(), 0u) << "held back";
}

TEST_F(Idle, FirmwareUpdateStartsWhenBothConnectorsArrive) {
  start_idle();
  uci_chargingpoint_rt_common_ftp_location_set(rt, "http://user:secret@example.org/fw/2.5.0");
  post(0, event_UPDATE_FIRMWARE);
  ASSERT_TRUE(wait_state(0, "update_firmware"));
  pump(50);
  EXPECT_EQ(records("FirmwareStatusNotification").size(), 0u) << "the other connector is not there yet";
  post(1, event_UPDATE_FIRMWARE);
  ASSERT_TRUE(wait_state(1, "update_firmware"));
  auto fw = records("FirmwareStatusNotification");
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_NE(fw[0].find("\"status\": \"2\""), std::string::npos);
  EXPECT_TRUE(heard(R"("event":"7J2001000001.upgrade")")) << peer.log();
  EXPECT_NE(peer.log().find(R"("version":"2.5.0")"), std::string::npos) << peer.log();
}

class RemoteReset : public CpScenario {
 protected:
  std::string extra_objects() override {
    return R"({"name":"7J2001000001/system","methods":{"reboot":[{"reply":{}}]}})";
  }
};

TEST_F(RemoteReset, HardRebootsTheUnitOfThePoint) {
  const struct {
    const char *host;
    const char *object;
  } cases[] = {
      {kSerial, "system"},
      {"7A2001000099", "7J2001000001/system"},  // the point is a remote unit
      {"0T3001000001", "system"},               // a 0T3/0T4 unit reboots itself
  };
  start_idle();
  uci_chargingpoint_common_remote_reset_type_set(uci, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    setenv("STATION_HOSTNAME", c.host, 1);
    const size_t before = peer.log().size();
    reset_timer_cb(cp_reset_timer(0));
    ASSERT_TRUE(testkit::pump_until([&] { return peer.log().find("\"reboot\"", before) != std::string::npos; }));
    EXPECT_NE(peer.log().find(std::string(R"("object":")") + c.object + R"(","method":"reboot","args":{"timeout":3})",
                              before),
              std::string::npos)
        << peer.log().substr(before);
  }
  setenv("STATION_HOSTNAME", kSerial, 1);
}

// ---- faults ----

TEST(FaultCodes, WarningTextToErrorCode) {
  const struct {
    const char *text;
    int code;
  } cases[] = {
      {"24 - chademo lock connector error", 0}, {"01 - ev: ev side disconnection", 1},
      {"23 - ground fault device malfunction", 2}, {"34 - high temperature in ccs connector", 3},
      {"20 - rfid reader malfunction", 4}, {"19 - tilt sensor alarm", 7},
      {"32 - charging current out of ev current setpoint", 8}, {"30 - output voltage above ev voltage setpoint", 9},
      {"33 - powermeter comm error", 10}, {"26 - ac schuko contactor malfunction", 11},
      {"17 - ac failure", 14}, {"99 - something new", 7}, {"", 7},
  };
  for (const auto &c : cases) EXPECT_EQ(warning_error_code(c.text), c.code) << c.text;
}

class Faults : public CpScenario {};

TEST_F(Faults, StoredWarningsAreReportedWithoutTheirPrefix) {
  start_idle();
  clear_spools();
  warnings_add(0, 0, "7J2001000001.mennekesleft: 17 - ac failure", "acdc");
  faulted_send_warnings(0, 0);
  auto st = records("StatusNotification");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_NE(st[0].find("\"errorCode\": \"14\""), std::string::npos) << st[0];
  EXPECT_NE(st[0].find("\"info\": \"17 - ac failure\""), std::string::npos) << st[0];
  EXPECT_NE(st[0].find("\"status\": \"7\""), std::string::npos) << st[0];
}

TEST_F(Faults, FaultTimerKeepsVehicleCommunicationReservations) {
  const struct {
    const char *warning, *from;
    int nodes_left;
  } cases[] = {
      {"7J2001000001.mennekesleft: 06 - ev: v2g comm error", "ev", 2},
      {"7J2001000001.mennekesleft: 13 - ground fault detection", "acdc", 1},
  };
  start_idle();
  uci_chargingpoint_rt_connector_plugged_set(rt, 1, true);
  whitelist *res = cp_lc_reserved_whitelist(0, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.warning);
    whitelist_clear(res);
    whitelist_init(res);
    whitelist_insert(res, "CAFE0001", nullptr, time(nullptr) + 600, 0);
    warnings_clear(0, 0);
    warnings_add(0, 0, c.warning, c.from);
    enter_state(machine(0), faulted);
    ASSERT_TRUE(cp_lc_reservation_delete_timer(0, 0).pending());
    testkit::pump_until([] { return !cp_lc_reservation_delete_timer(0, 0).pending(); });
    EXPECT_EQ(whitelist_count(res), c.nodes_left);
  }
}

TEST_F(Faults, UnpluggedWithWarningsStaysFaultedWithoutSpinning) {
  start_idle();
  warnings_add(0, 0, "7J2001000001.mennekesleft: 13 - ground fault detection", "acdc");
  post(0, event_ANY_WARNING);
  ASSERT_TRUE(wait_state(0, "faulted"));
  const int before = events_count(0);
  pump(200);
  EXPECT_EQ(state(0), "faulted");
  EXPECT_LE(events_count(0) - before, 1) << "the fault is not entered again and again";
}

}  // namespace
