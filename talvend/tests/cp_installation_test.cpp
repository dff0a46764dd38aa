// Events of the unit and the installation: card reads on two-outlet units,
// mains failures and the progress of software updates.
#include <sys/stat.h>

#include "cp_scenario.h"
#include "ftp.h"
#include "probe.h"

namespace {

using namespace cp_fsm;

// Runs the unit's own event handlers against the two machines of one charging point: each test
// puts the packages and machines into a known state, lets the peer send a bus event through
// publish, and then reads run-time values, spools or the peer's log. publish returns only once the
// event has arrived and the started machines' queues are empty, so checks after it need no wait
// unless a timer is involved.
class Installation : public CpScenario {
 protected:
  void SetUp() override {
    CpScenario::SetUp();
    // Needs the bus connection CpScenario::SetUp makes, and must come before any publish: the
    // handler publish registers has to run after these to show that they are done.
    talvend_subscribe_unit(ctx, kSerial);
  }
};

TEST_F(Installation, CardReadsOfATwoOutletUnit) {
  const struct {
    const hsm::State *left, *right;
    bool left_gets, right_gets;
  } cases[] = {
      {&ready, &ready, true, true},
      {&meter, &ready, true, true},  // one charges, the other is free: both get it
      {&ready, &unavailable, true, false},
      {&unavailable, &meter, false, true},
      {&unavailable, &unavailable, false, false},
  };
  start_idle();
  // Both outlets hold a session under an idTag other than the card's, so a machine in meter sees a
  // foreign card, not the one that started its session.
  uci_chargingpoint_connector_session_set(uci, 1, true);
  uci_chargingpoint_connector_session_uid_set(uci, 1, "OTHER");
  uci_chargingpoint_connector_connector_id_set(uci, 1, 0);
  uci_chargingpoint_connector_session_set(uci, 2, true);
  uci_chargingpoint_connector_session_uid_set(uci, 2, "OTHER");
  uci_chargingpoint_connector_connector_id_set(uci, 2, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.left->name) + "/" + c.right->name);
    const hsm::State *states[2] = {c.left, c.right};
    for (int j = 0; j < 2; ++j) {
      uci_chargingpoint_rt_connector_plugged_set(rt, j + 1, true);
      // "charging": a free machine that gets the card asks the controller.
      uci_chargingpoint_rt_connector_fsm_set(rt, j + 1, "charging");
      // A timer left from the previous case could otherwise fire in the state entered next.
      rkh_tmr_stop(&machine(j).timer);
      enter_state(machine(j), *states[j]);
      // Set outright after the entry, so the card read meets the state the case names.
      machine(j).current = states[j];
    }
    // The peer's log only grows over the cases; requests from before this mark, such as those of
    // entering the states, must not count.
    const size_t heard_before = peer.log().size();
    publish("rfid.tag", R"({"tag_uid":"cafe99","tag_type":1,"accepted":true})");
    const std::string heard = peer.log().substr(heard_before);
    // A machine that got the card asked its controller (ready: the state word;
    // meter: the stop card's authorization_in_progress).
    const bool left = heard.find("mennekesleft") != std::string::npos;
    const bool right = heard.find("mennekesright") != std::string::npos;
    EXPECT_EQ(left, c.left_gets) << heard;
    EXPECT_EQ(right, c.right_gets) << heard;
  }
  // The tag arrives as cafe99 and is stored in upper case.
  EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), "CAFE99");
}

TEST_F(Installation, CardReadOfASingleConnectorUnit) {
  start_idle();
  // Lowered after both machines have started: the second one still runs, yet the card must not
  // reach it.
  cp_set_logical_connector_count(0, 1);
  uci_chargingpoint_rt_connector_plugged_set(rt, 1, true);
  uci_chargingpoint_rt_connector_fsm_set(rt, 1, "charging");
  const size_t before = peer.log().size();
  publish("rfid.tag", R"({"tag_uid":"cafe98","tag_type":1,"accepted":true})");
  const std::string heard = peer.log().substr(before);
  EXPECT_NE(heard.find("mennekesleft"), std::string::npos) << heard;
  EXPECT_EQ(heard.find("mennekesright"), std::string::npos) << heard;
  cp_set_logical_connector_count(0, 2);
}

TEST_F(Installation, NewPointDuringDiscoveryWaitsForItsEnd) {
  start_idle();
  // Discovery has not reached the chase: the object is found by it.
  testkit::BusPeer other{root, broker};
  ASSERT_TRUE(other.start(R"({"objects":[{"name":"7A2001000009","methods":{"info":[{"reply":{}}]}}]})"));
  // Nothing is expected to come, so there is no condition to wait for, only a fixed time for a
  // wrong registration to show.
  pump(300);
  EXPECT_EQ(cp_index_by_serial("7A2001000009"), -1);
  EXPECT_EQ(state(0), "ready") << "still running";
}

TEST_F(Installation, BlackoutSavesTheEnergyOfRunningSessions) {
  start_idle();
  uci_chargingpoint_connector_session_set(uci, 1, true);
  // Both outlets have a reading but only the first has a session, so 4321 is saved while 999 is
  // not and the second stays at -1.
  uci_chargingpoint_rt_connector_energy_set(rt, 1, 4321);
  uci_chargingpoint_rt_connector_energy_set(rt, 2, 999);
  publish("mainsguard.blackout", R"({"voltage":0})");
  EXPECT_EQ(uci_chargingpoint_connector_energy_blackout_get(uci, 1), 4321);
  EXPECT_EQ(uci_chargingpoint_connector_energy_blackout_get(uci, 2), -1) << "no session";
  // Reads the file itself, since the getter alone would not show that the value was written out.
  EXPECT_NE(testkit::slurp(root.path("etc/config/7J2001000001o")).find("energy_blackout '4321'"), std::string::npos)
      << "committed";
}

TEST_F(Installation, UpdateProgress) {
  start_idle();
  const std::string sn = kSerial;
  publish(sn + ".download", R"({"status":"packages_nothing_to_upgrade"})");
  auto fw = records("FirmwareStatusNotification");
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_NE(fw[0].find("\"status\": \"0\""), std::string::npos);
  EXPECT_TRUE(heard(R"("object":"7J2001000001.mennekesright","method":"set_fsm","args":{"fsm":"available"})"));
  // Emptied so that index 0 below is the record of the next event.
  clear_spools();
  publish(sn + ".download", R"({"status":"failed: no space"})");
  EXPECT_NE(records("FirmwareStatusNotification")[0].find("\"status\": \"1\""), std::string::npos);

  // Installing marks the installation; a failed one clears the mark.
  clear_spools();
  publish(sn + ".installing", R"({"version":"2.5.0"})");
  EXPECT_TRUE(uci_talvend_internal_ongoing_firmware_installation_get());
  publish(sn + ".installation", R"({"status":"failed"})");
  auto st = records("FirmwareStatusNotification");
  // The spool was not cleared between the two events: st[0] comes from installing, st[1] from the
  // failure.
  ASSERT_EQ(st.size(), 2u);
  EXPECT_NE(st[1].find("\"status\": \"6\""), std::string::npos);
  EXPECT_FALSE(uci_talvend_internal_ongoing_firmware_installation_get());

  // Installed: the machines in update_firmware return, and the init script
  // restarts the daemon 5 s later.
  std::string script = root.write("etc/init.d/talvendv16", "#!/bin/sh\necho \"$@\" > " + root.path("restarted") + "\n");
  // The script writes its arguments to the file "restarted", which is how the test sees the call.
  chmod(script.c_str(), 0755);
  for (int j = 0; j < 2; ++j) {
    // The controller's word is available, so a machine leaving update_firmware settles in ready.
    uci_chargingpoint_rt_connector_fsm_set(rt, j + 1, "available");
    enter_state(machine(j), update_firmware);
  }
  clear_spools();
  publish(sn + ".installed", R"({"version":"2.5.0","status":"ok"})");
  EXPECT_NE(records("FirmwareStatusNotification")[0].find("\"status\": \"7\""), std::string::npos);
  EXPECT_TRUE(wait_state(0, "ready"));
  EXPECT_TRUE(wait_state(1, "ready"));
  // The restart hangs on a timer, so the loop must keep running; echo adds the newline to the
  // single argument.
  EXPECT_TRUE(testkit::pump_until([&] { return testkit::slurp(root.path("restarted")) == "restart\n"; }));
}

TEST_F(Installation, NewAddressResendsStatusesOfOnlinePoints) {
  ASSERT_EQ(ftp_init(), 0);
  start_idle();
  uci_talvend_internal_backend_url_set("http://127.0.0.1:9/ocpp");
  uci_talvend_rt_internal_backend_online_set(true);
  uci_talvend_rt_internal_network_online_set(true);
  // start_idle ran offline, and records left in the offline spool would keep the point from
  // counting as online.
  queue_remove_kv_files(offline_dir);
  // Differs from the address ifup will find, so that ifup counts as a change.
  uci_talvend_rt_internal_talvend_external_ip_set("10.9.9.9");
  clear_spools();
  publish("network.interface", R"({"action":"ifdown","interface":"wan"})");
  EXPECT_STREQ(uci_talvend_rt_internal_talvend_external_ip_get(), "10.9.9.9") << "ifdown changes nothing";
  publish("network.interface", R"({"action":"ifup","interface":"wan"})");
  EXPECT_STREQ(uci_talvend_rt_internal_talvend_external_ip_get(), "127.0.0.1");
  EXPECT_EQ(records("StatusNotification", true).size(), 2u) << "both connectors, online";
  clear_spools();
  // The address found is the one ifup has just stored, so no status goes out again.
  publish("network.interface", R"({"action":"ifupdate","interface":"wan"})");
  EXPECT_EQ(records("StatusNotification", true).size(), 0u) << "unchanged";
  http_get_wsdl_stop();
  ftp_cleanup();
}

}  // namespace
