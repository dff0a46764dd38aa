// The charge-point machines in the running talvendv16, as a station meets
// them: a registered point restores its connectors from their controllers
// and queues its statuses, and a remote reset waiting for a free connector
// ends the process (Soft) or reboots the unit (Hard).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "peers.h"
#include "spool_dump.h"
#include "talvend_fixture.h"

namespace {

constexpr const char *kSerial = "7J2001000001";

// Runs the real daemon against a private bus and file tree, with a peer that plays the unit's
// controllers. st must be declared before peer, because peer is built from its root and broker. A
// test first calls start(), then sends controller events through the peer and reads the results
// from the daemon's log, its spool files and the peer's log.
struct CpDaemon : ::testing::Test {
  TalvendStation st{kSerial};
  testkit::BusPeer peer{st.root, st.broker};

  void SetUp() override {
    // Stand-ins of the log reader and the compressor record how they ran.
    std::string bin = st.root.path("bin");
    mkdir(bin.c_str(), 0755);
    for (const char *tool : {"logread", "bzip2"}) {
      st.root.write(std::string("bin/") + tool,
                    "#!/bin/sh\necho \"$0 $*\" >> " + st.root.path("tools.log") + "\necho log line\n");
      chmod((bin + "/" + tool).c_str(), 0755);
    }
    // The old PATH is kept because the environment belongs to the test process and outlives the
    // test. TearDown puts it back.
    path_ = getenv("PATH");
    setenv("PATH", (bin + ":" + path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", path_.c_str(), 1); }

  // With `reader` the unit has a card reader (the service manager lists
  // it): once the check finds it, a plug alone starts no session.
  ::testing::AssertionResult start(const std::string &point_options, const std::string &internal = "",
                                   bool reader = true) {
    // The point's options end up in its 'common' section, so a test passes them as tab-indented
    // option lines. The point counts as registered from the start.
    st.root.write(std::string("etc/config/") + kSerial + "o",
                  "config common 'common'\n\toption already_registered 'on'\n" + point_options);
    // The backend address is a local port where no server is expected, so the records stay in the
    // offline spool, where the tests read them.
    st.write_config("\toption backend_url 'ws://127.0.0.1:1/ocpp'\n" + internal);
    auto r = st.broker.start();
    if (!r) return r;
    // The peer is started before the daemon, so the controllers' objects are already on the bus
    // when the daemon looks for its points.
    r = peer.start(peers::description(
        {reader ? peers::services() : peers::services_without_reader(),
         peers::point(kSerial, {{"mennekesleft", "mennekesleft"}, {"mennekesright", "mennekesright"}})}));
    if (!r) return r << peer.errors();
    return st.start(false, true, 20);
  }
  // Reads the spool from disk and not from the daemon, so it also works after the process has
  // ended.
  std::vector<std::string> offline_spool() {
    return spool_dump(st.root, st.root.path(std::string("home/talvend/offline/") + kSerial + "/logs"));
  }
  // Counts the lines that hold both texts. An empty b is found in any line, so leaving it out
  // counts by a alone.
  static size_t count(const std::vector<std::string> &lines, const std::string &a, const std::string &b = "") {
    size_t n = 0;
    for (const std::string &l : lines) n += l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    return n;
  }
  std::string path_;
};

TEST_F(CpDaemon, RegisteredPointRestoresAndQueuesItsStatuses) {
  ASSERT_TRUE(start(""));
  ASSERT_TRUE(st.wait_log("emit event_TRUE", 1)) << st.log();
  // The other connector follows when the deferred timer fires (60 s / 20).
  ASSERT_TRUE(testkit::wait_until(
      [&] { return count(offline_spool(), "\"info\": \"available\"") >= 2; }))
      << st.log();
  auto spool = offline_spool();
  // The BootNotification is held to go first, not spooled behind the rest.
  EXPECT_EQ(count(spool, "\"action\": \"/BootNotification\""), 0u);
  EXPECT_EQ(testkit::count(st.log(), "BootNotification held ahead of the spools"), 1) << st.log();
  EXPECT_EQ(count(spool, "\"info\": \"available\"", "mennekesleft"), 1u);
  EXPECT_EQ(count(spool, "\"info\": \"available\"", "mennekesright"), 1u);
  EXPECT_TRUE(peer.wait_log(R"("object":"7J2001000001.mennekesright","method":"get_fsm")")) << peer.log();
  EXPECT_EQ(st.stop(), 0);
}

TEST_F(CpDaemon, ControllerEventsDriveAWholeSession) {
  ASSERT_TRUE(start("", "\toption AllowOfflineTxForUnknownId 'on'\n", false));
  ASSERT_TRUE(st.wait_log("emit event_TRUE", 1)) << st.log();
  // An ASSERT that fails in here leaves only the lambda. The test goes on and then fails at its
  // next wait.
  auto send = [&](const std::string &word, const std::string &data) {
    ASSERT_TRUE(peer.command(R"({"cmd":"send","event":"7J2001000001.mennekesleft.)" + word + R"(","data":)" + data + "}"));
  };
  // Plugged in, no card reader: the unit's own uid starts the session
  // (offline, unknown, allowed), then the controller charges.
  send("plugged", R"({"connector":true})");
  ASSERT_TRUE(st.wait_log("start session pcid 0 7J2001000001", 1)) << st.log();
  send("fsm", R"({"fsm":"charging"})");
  ASSERT_TRUE(testkit::wait_until([&] { return count(offline_spool(), "/StartTransaction") == 1; })) << st.log();
  ASSERT_TRUE(st.wait_log("entry_meter", 1));
  // The session is also visible from outside: get_status shows the uid it was started with.
  auto status = st.call("get_status");
  EXPECT_NE(status.out.find(R"("session_uid": "7J2001000001")"), std::string::npos) << status.out;
  // This reading is the last before the end of the session, so it must come back as the meterStop
  // of "1500".
  send("energy", R"({"energy":1500,"computed_energy":0})");
  send("fsm", R"({"fsm":"waiting unplug"})");
  ASSERT_TRUE(testkit::wait_until([&] { return count(offline_spool(), "/StopTransaction") == 1; })) << st.log();
  EXPECT_EQ(count(offline_spool(), "/StopTransaction", "\"meterStop\": \"1500\""), 1u);
  EXPECT_EQ(count(offline_spool(), "/StartTransaction", "\"idTag\": \"7J2001000001\""), 1u);
  // Unplugged first, then available: this is how the controller reports the end, and it brings the
  // connector back to the start.
  send("plugged", R"({"connector":false})");
  send("fsm", R"({"fsm":"available"})");
  // Two records are expected for the left connector: one from the restore at the start and one
  // after the session.
  ASSERT_TRUE(testkit::wait_until([&] { return count(offline_spool(), "\"info\": \"available\"", "mennekesleft") == 2; }))
      << st.log();
  EXPECT_EQ(count(offline_spool(), "\"info\": \"finishing\""), 1u);
  EXPECT_EQ(st.stop(), 0);
}

TEST_F(CpDaemon, StatusShowsReservedConnectors) {
  ASSERT_TRUE(start(""));
  ASSERT_TRUE(st.wait_log("emit event_TRUE", 1)) << st.log();
  ASSERT_TRUE(st.wait_log("entry_chasing_charging_points", 1)) << st.log();
  // The right connector is restored by the deferred timer (60 s / 20).
  ASSERT_TRUE(st.wait_log("7J2001000001.mennekesright set state available", 1)) << st.log();
  auto status = st.call("get_status");
  // Read after both connectors have been restored, so a missing name means idle and not merely
  // unknown as yet.
  EXPECT_EQ(status.out.find("mennekesright"), std::string::npos) << "idle connectors are not listed: " << status.out;
  // The reservation comes from the controller's state word alone, with no reservation made by the
  // backend. That is why the status shows reservation_id 0.
  ASSERT_TRUE(peer.command(R"({"cmd":"send","event":"7J2001000001.mennekesright.fsm","data":{"fsm":"reserved"}})"));
  ASSERT_TRUE(st.wait_log("entry_reserved", 1)) << st.log();
  status = st.call("get_status");
  EXPECT_NE(status.out.find(R"("mennekesright": {)"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(R"("reservation_id": 0)"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("mennekesleft"), std::string::npos) << status.out;
  EXPECT_EQ(st.stop(), 0);
}

TEST_F(CpDaemon, NewChargingPointOnTheBusRestartsTheDaemon) {
  // The internal options are written after the fixture's own, so this http address follows the ws
  // one. The link kind matters here: the next test shows that over ws the same 7A object leaves
  // the daemon running.
  ASSERT_TRUE(start("", "\toption backend_url 'http://127.0.0.1:1/ocpp'\n\toption local_port '0'\n"));
  ASSERT_TRUE(st.wait_log("entry_chasing_charging_points", 1)) << st.log();
  testkit::BusPeer meter{st.root, st.broker};
  ASSERT_TRUE(meter.start(R"({"objects":[{"name":"7M2001000005","methods":{"info":[{"reply":{}}]}}]})"));
  // wait_exit gives -2 while the process is still running after the time given, here one second.
  EXPECT_EQ(st.wait_exit(1000), -2) << "a 7M object is no charging point";
  testkit::BusPeer other{st.root, st.broker};
  ASSERT_TRUE(other.start(R"({"objects":[{"name":"7A2001000009","methods":{"info":[{"reply":{}}]}}]})"));
  // The daemon ends by itself with code 0 once a new charging point appears, so that the next
  // start discovers all points.
  EXPECT_EQ(st.wait_exit(testkit::kWaitMs), 0) << st.log();
  EXPECT_NE(st.log().find("discover whole plant again"), std::string::npos);
}

TEST_F(CpDaemon, ObjectsThatAreNoNewPointKeepTheDaemonRunning) {
  ASSERT_TRUE(start(""));  // OCPP-J: each point has a link of its own
  ASSERT_TRUE(st.wait_log("entry_chasing_charging_points", 1)) << st.log();
  const char *objects[] = {
      "7J2001000001.extra",  // a known point
      "7A2001000009",        // another unit's point: not ours to announce over OCPP-J
      "7M2001000005",        // a meter
  };
  // The peers are kept to the end of the test, so each object stays on the bus while the next one
  // is tried.
  std::vector<std::unique_ptr<testkit::BusPeer>> more;
  for (const char *name : objects) {
    SCOPED_TRACE(name);
    more.push_back(std::make_unique<testkit::BusPeer>(st.root, st.broker));
    ASSERT_TRUE(more.back()->start(std::string(R"({"objects":[{"name":")") + name + R"(","methods":{"info":[{"reply":{}}]}}]})"));
    EXPECT_EQ(st.wait_exit(1000), -2) << st.log();
  }
  EXPECT_EQ(st.stop(), 0);
}

TEST_F(CpDaemon, SoftRemoteResetEndsTheProcess) {
  // A reset left pending in the point's configuration is carried out after the start. Type 1 is
  // Soft, type 0 in the next test is Hard.
  ASSERT_TRUE(start("\toption todo_remote_reset '1'\n\toption remote_reset_type '1'\n"));
  EXPECT_EQ(st.wait_exit(testkit::kWaitMs), 0) << st.log();
  EXPECT_NE(st.log().find("Soft Reset"), std::string::npos);
  // Read after the process has ended: the reset status must have reached the disk before the exit.
  EXPECT_EQ(count(offline_spool(), "\"info\": \"reset\""), 1u);
}

TEST_F(CpDaemon, HardRemoteResetSavesTheLogAndReboots) {
  ASSERT_TRUE(start("\toption todo_remote_reset '1'\n\toption remote_reset_type '0'\n"));
  // The reboot is a call to the system object, which the peer only records. Nothing really
  // reboots, so the daemon is still running at the end.
  EXPECT_TRUE(peer.wait_log(R"("object":"system","method":"reboot","args":{"timeout":3})", 1)) << peer.log();
  // The compressor works on the file of the saved log, so once it has run, the log reader's line
  // must be in the file as well.
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(testkit::slurp(st.root.path("tools.log")), "bzip2") == 1; }));
  std::string tools = testkit::slurp(st.root.path("tools.log"));
  EXPECT_NE(tools.find("logread"), std::string::npos) << tools;
  EXPECT_NE(tools.find("bzip2 -f " + st.root.path("root/logs/log")), std::string::npos) << tools;
  EXPECT_EQ(st.wait_exit(200), -2) << "still running";
  EXPECT_EQ(st.stop(), 0);
}

TEST_F(CpDaemon, ReconnectedPointWithoutItsObjectsRestartsTheProcess) {
  ASSERT_TRUE(start(""));
  ASSERT_TRUE(st.wait_log("emit event_TRUE", 1)) << st.log();
  // The point reconnects, but its controller's objects are not back: the
  // check a minute later (3 s here) cannot read its state.
  ASSERT_TRUE(peer.command(R"({"cmd":"exit"})"));
  // The controller's objects must really be gone before the event is sent, or the later check
  // could still read the connector's state.
  ASSERT_TRUE(testkit::wait_until([&] { return st.broker.tool({"list", "7J2001000001.*"}).out.empty(); }));
  // The peer has exited, so the broker's command line tool sends the event in its place.
  EXPECT_EQ(st.broker.tool({"send", "7J2001000001.connection_state", R"({"connection_state":"connected"})"}).code, 0);
  // Half of the shortened wait of 3 s: the daemon must not give up as soon as the point
  // reconnects.
  EXPECT_EQ(st.wait_exit(1500), -2) << "the check waits";
  // Code 255 tells this exit apart from the resets and the newly found point, which end with 0.
  EXPECT_EQ(st.wait_exit(testkit::kWaitMs), 255) << st.log();
  EXPECT_NE(st.log().find("restart ocpp and wait several seconds to new ubus objects"), std::string::npos);
}

TEST_F(CpDaemon, BlackoutThenRestartStopsTheSessionWithTheSavedEnergy) {
  ASSERT_TRUE(start("", "\toption AllowOfflineTxForUnknownId 'on'\n", false));
  ASSERT_TRUE(st.wait_log("emit event_TRUE", 1)) << st.log();
  auto send = [&](const std::string &word, const std::string &data) {
    ASSERT_TRUE(peer.command(R"({"cmd":"send","event":"7J2001000001.mennekesleft.)" + word + R"(","data":)" + data + "}"));
  };
  send("plugged", R"({"connector":true})");
  ASSERT_TRUE(st.wait_log("start session pcid 0 7J2001000001", 1)) << st.log();
  send("fsm", R"({"fsm":"charging"})");
  ASSERT_TRUE(st.wait_log("entry_meter", 1)) << st.log();
  send("energy", R"({"energy":2750,"computed_energy":0})");
  // The reading comes from the peer and the blackout from another bus client, so their order is
  // not given. The daemon must have handled the reading first, or the blackout could save an older
  // energy.
  ASSERT_TRUE(st.wait_log("energy_event_handler_cb: 7J2001000001.mennekesleft.energy", 1)) << st.log();
  // The mains fail: the energy is saved and committed before the unit dies.
  EXPECT_EQ(st.broker.tool({"send", "mainsguard.blackout", R"({"voltage":0})"}).code, 0);
  // The value has to be in the file itself, because the next process knows the session only from
  // there.
  ASSERT_TRUE(testkit::wait_until(
      [&] { return st.file(std::string("etc/config/") + kSerial + "o").find("energy_blackout '2750'") != std::string::npos; }))
      << st.file(std::string("etc/config/") + kSerial + "o");
  EXPECT_EQ(st.stop(), 0);
  // The stop of the daemon does not close the session. This makes sure the StopTransaction found
  // later comes from the second start.
  EXPECT_EQ(count(offline_spool(), "/StopTransaction"), 0u);
  // Power back: the controller lost the session and says "available".
  ASSERT_TRUE(st.start(false, true, 20));
  ASSERT_TRUE(testkit::wait_until([&] { return count(offline_spool(), "/StopTransaction") == 1; })) << st.log();
  EXPECT_EQ(count(offline_spool(), "/StopTransaction", "\"meterStop\": \"2750\""), 1u);
  EXPECT_TRUE(st.wait_log("session finished during blackout")) << st.log();
  EXPECT_TRUE(st.wait_log("entry_stop_transaction")) << st.log();
  EXPECT_EQ(st.stop(), 0);
}

TEST_F(CpDaemon, InterfaceUpReconnectsTheWebsocketLinks) {
  ASSERT_TRUE(start(""));
  ASSERT_TRUE(st.wait_log("emit event_TRUE", 1)) << st.log();
  const std::string tries = "ws try reconnect all num: 1";
  // The start may already have logged this line, so the test compares with the count so far and
  // not with zero.
  const int before = testkit::count(st.log(), tries);
  EXPECT_EQ(st.broker.tool({"send", "network.interface", R"({"action":"ifdown","interface":"wan"})"}).code, 0);
  // Waiting for this line proves that the event was handled. Without it the unchanged count below
  // could just mean that it had not arrived yet.
  ASSERT_TRUE(st.wait_log("action ifdown")) << st.log();
  EXPECT_EQ(testkit::count(st.log(), tries), before) << "ifdown does nothing";
  EXPECT_EQ(st.broker.tool({"send", "network.interface", R"({"action":"ifup","interface":"wan"})"}).code, 0);
  // Exactly one more attempt than before is enough, and it must come from the interface going up.
  EXPECT_TRUE(st.wait_log(tries, before + 1)) << st.log();
  EXPECT_EQ(st.log().find("new ip address at online"), std::string::npos) << "no address probe for OCPP-J";
  EXPECT_EQ(st.stop(), 0);
}

}  // namespace
