// The charge-point machine's long waits, 20 times faster: the signed meter
// record awaited before the StopTransaction, the heartbeat, the firmware
// installation behind its signature, and the daily certificate check.
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "cp_scenario.h"
#include "ftp.h"
#include "heartbeat_interval.h"
#include "peers.h"
#include "root.h"
#include "talvend.h"

namespace {

using namespace cp_fsm;

class Timers : public CpScenario {
 protected:
  void SetUp() override {
    CpScenario::SetUp();
    ASSERT_EQ(ftp_init(), 0);
  }
  void TearDown() override {
    ftp_cleanup();
    CpScenario::TearDown();
  }
  // A session in meter on the left connector, to be stopped.
  void metering(const char *ocmf) {
    start_idle();
    uci_chargingpoint_connector_connector_id_set(uci, 1, 0);
    uci_chargingpoint_connector_session_uid_set(uci, 1, "CAFE0001");
    uci_chargingpoint_connector_session_set(uci, 1, true);
    uci_chargingpoint_connector_signed_data_pending_set(uci, 1, true);
    uci_chargingpoint_rt_connector_public_key_set(rt, 1, "PUBKEY01");
    uci_chargingpoint_rt_connector_ocmf_set(rt, 1, ocmf);
    uci_chargingpoint_rt_connector_energy_set(rt, 1, 321);
    uci_chargingpoint_rt_connector_plugged_set(rt, 1, true);
    uci_chargingpoint_rt_connector_fsm_set(rt, 1, "waiting unplug");
    enter_state(machine(0), meter);
    clear_spools();
  }
  int signature_requests() { return testkit::count(peer.log(), "mennekesleft.get_digital_signature"); }
};

TEST_F(Timers, StopTransactionWaitsForTheSignedRecord) {
  metering("0");
  post(0, event_STOP_CHARGING);
  ASSERT_TRUE(wait_state(0, "stop_transaction"));
  EXPECT_EQ(records("StopTransaction").size(), 0u);
  // No record: four requests, then the StopTransaction with what there is.
  ASSERT_TRUE(testkit::pump_until([&] { return records("StopTransaction").size() == 1; }));
  EXPECT_EQ(signature_requests(), 4);
  EXPECT_TRUE(wait_state(0, "finishing"));
  EXPECT_EQ(machine(0).signed_data_retries, 0);
  EXPECT_FALSE(uci_chargingpoint_connector_signed_data_pending_get(uci, 1));
}

TEST_F(Timers, SignedRecordArrivingEndsTheWait) {
  metering("0");
  post(0, event_STOP_CHARGING);
  ASSERT_TRUE(wait_state(0, "stop_transaction"));
  uci_chargingpoint_rt_connector_ocmf_set(rt, 1, "OCMF|{\"FV\":\"1.0\"}");
  ASSERT_TRUE(testkit::pump_until([&] { return records("StopTransaction").size() == 1; }));
  EXPECT_EQ(signature_requests(), 0);
  EXPECT_NE(records("StopTransaction")[0].find("OCMF|"), std::string::npos) << records("StopTransaction")[0];
}

TEST_F(Timers, HeartbeatOnlineOfflineAndRejected) {
  start_idle();
  uci_talvend_internal_heartbeat_interval_set(2);
  set_online(true);
  clear_spools();
  heartbeat_timer_start(0, 10);
  ASSERT_TRUE(testkit::pump_until([&] { return records("Heartbeat", true).size() == 1; }));
  EXPECT_TRUE(cp_heartbeat_timer(0).pending()) << "re-armed";
  // The next tick, counted as it runs.
  int ticks = 0;
  auto tick_soon = [&] {
    heartbeat_timer_start(0, 10);
    ticks = 0;
    cp_heartbeat_timer(0).cb = [&ticks](loop::Timeout &t) {
      ++ticks;
      heartbeat_interval_cb(t);
    };
  };
  // Offline: no Heartbeat is queued, the tick re-arms.
  set_online(false);
  clear_spools();
  tick_soon();
  ASSERT_TRUE(testkit::pump_until([&] { return ticks == 1; }));
  EXPECT_EQ(records("Heartbeat", true).size() + records("Heartbeat", false).size(), 0u);
  EXPECT_TRUE(cp_heartbeat_timer(0).pending());
  // Reachable but the last message was rejected: not re-armed.
  set_online(true);
  uci_chargingpoint_rt_common_message_rejected_set(rt, true);
  tick_soon();
  ASSERT_TRUE(testkit::pump_until([&] { return ticks == 1; }));
  EXPECT_FALSE(cp_heartbeat_timer(0).pending());
  cp_heartbeat_timer(0).cb = heartbeat_interval_cb;
}

// ---- firmware ----

class Firmware : public Timers {
 protected:
  void SetUp() override {
    Timers::SetUp();
    bin = root.path("bin");
    mkdir(bin.c_str(), 0755);
    for (const char *tool : {"opkg-cl", "canopenupgrader"}) {
      std::string script = "#!/bin/sh\necho \"$0 $*\" >> " + root.path("installers.log") +
                           "\nexit $(cat " + root.path("exit_status") + " 2>/dev/null || echo 0)\n";
      root.write(std::string("bin/") + tool, script);
      chmod((bin + "/" + tool).c_str(), 0755);
    }
    setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
    www = root.path("www");
    mkdir(www.c_str(), 0755);
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root.path("maker.key"), "-out",
             root.path("etc/talvend/manufacturer.pem"), "-days", "30", "-subj", "/CN=maker"});
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root.path("other.key"), "-out",
             root.path("other.pem"), "-days", "30", "-subj", "/CN=other"});
    port = testkit::free_port();
    testkit::Process::Options o;
    o.err = root.path("http.err");
    o.out = root.path("http.out");
    ASSERT_TRUE(http.start({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                            "--directory", www},
                           o));
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::slurp(root.path("http.err")).find("Serving") != std::string::npos ||
                                                 testkit::slurp(root.path("http.out")).find("Serving") != std::string::npos; }));
  }
  void TearDown() override {
    http.stop();
    Timers::TearDown();
  }
  void openssl(std::vector<std::string> args) {
    mkdir(root.path("etc/talvend").c_str(), 0755);
    args.insert(args.begin(), "openssl");
    testkit::Process p;
    testkit::Process::Options o;
    o.err = root.path("openssl.err");
    o.out = root.path("openssl.out");
    ASSERT_TRUE(p.start(args, o));
    ASSERT_EQ(p.wait(), 0) << testkit::slurp(root.path("openssl.err"));
  }
  // The downloaded image in the root's tmp and its signature on the server.
  void image(const std::string &name, const std::string &signer_key) {
    root.write("tmp/" + name, "firmware image " + name + "\n");
    openssl({"dgst", "-sha256", "-sign", signer_key, "-out", www + "/" + name + ".sig", root.path("tmp/" + name)});
    uci_chargingpoint_rt_common_ftp_location_set(rt, ("http://127.0.0.1:" + std::to_string(port) + "/" + name).c_str());
  }
  std::string installed() { return testkit::slurp(root.path("installers.log")); }
  std::string bin, www;
  int port = 0;
  testkit::Process http;
};

TEST_F(Firmware, InstallsOnlyWhatTheMakerSigned) {
  const struct {
    const char *name;
    const char *signer;  // "maker" or "other"
    int exit_status;
    const char *tool;    // "" none runs
    const char *status;  // the last FirmwareStatusNotification
  } cases[] = {
      {"fw-2.5.0.ipk", "maker", 0, "opkg-cl install", "7"},
      {"fw-2.5.1.ipk", "maker", 1, "opkg-cl install", "6"},
      {"power.opk", "maker", 0, "canopenupgrader --nodes 2,3", "7"},
      {"fw-2.5.2.ipk", "other", 0, "", "6"},
      {"both.opk.bin", "maker", 0, "", "6"},
  };
  start_idle();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    image(c.name, root.path(std::string(c.signer) + ".key"));
    root.write("exit_status", std::to_string(c.exit_status) + "\n");
    root.write("installers.log", "");
    enter_state(machine(0), update_firmware);
    clear_spools();
    post(0, event_UPDATE_FIRMWARE);
    ASSERT_TRUE(testkit::pump_until(
        [&] { return with(records("FirmwareStatusNotification"), "\"status\": \"" + std::string(c.status) + "\"").size() == 1; }))
        << testkit::slurp(root.path("http.err"));
    auto fw = records("FirmwareStatusNotification");
    EXPECT_NE(fw.front().find("\"status\": \"8\""), std::string::npos) << "Installing first";
    const std::string expected =
        *c.tool ? bin + "/" + c.tool + " " + root.path(std::string("tmp/") + c.name) + "\n" : "";
    EXPECT_EQ(installed(), expected);
    // Installed or not, the connector is free again.
    EXPECT_TRUE(wait_state(0, "ready")) << state(0);
  }
}

TEST(FirmwareNames, InstallerAndLoggedLocation) {
  const struct {
    const char *name;
    const char *program;  // argv[0], "" refused
  } cases[] = {
      {"fw-2.5.0.ipk", "opkg-cl"},
      {"power_2.opk", "canopenupgrader"},
      {"both.opk.bin", ""},
      {"../etc/passwd", ""},
      {"fw;reboot.ipk", ""},
      {"fw 1.ipk", ""},
      {"$(id).ipk", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    install_plan plan = firmware_install_plan(c.name);
    if (*c.program) {
      ASSERT_EQ(plan.argv.size(), std::string(c.program) == "opkg-cl" ? 3u : 4u) << c.name;
      EXPECT_EQ(plan.argv[0], c.program) << c.name;
      EXPECT_EQ(plan.argv.back(), station::path("/tmp/") + c.name) << "one argument";
      EXPECT_TRUE(plan.refusal.empty());
    } else {
      EXPECT_TRUE(plan.argv.empty()) << c.name;
      EXPECT_FALSE(plan.refusal.empty()) << c.name;
    }
  }
  const std::string logged = location_for_log("ftp://user:secret@example.org/fw/fw-2.5.0.ipk");
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
  EXPECT_NE(logged.find("example.org/fw/fw-2.5.0.ipk"), std::string::npos) << logged;
  EXPECT_EQ(location_file_name("ftp://example.org/fw/fw-2.5.0.ipk"), "fw-2.5.0.ipk");
}

// ---- certificates ----

TEST_F(Firmware, CertificateDaysLeft) {
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root.path("c.key"), "-out",
           root.path("c10.pem"), "-days", "10", "-subj", "/CN=cp"});
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root.path("c.key"), "-out",
           root.path("c40.pem"), "-days", "40", "-subj", "/CN=cp"});
  int days = 0;
  ASSERT_EQ(cert_days_left(root.path("c10.pem"), days), 0);
  EXPECT_TRUE(days == 9 || days == 10) << days;
  ASSERT_EQ(cert_days_left(root.path("c40.pem"), days), 0);
  EXPECT_TRUE(days == 39 || days == 40) << days;
  root.write("broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  EXPECT_EQ(cert_days_left(root.path("broken.pem"), days), -1);
  EXPECT_EQ(cert_days_left(root.path("missing.pem"), days), -1);

  // Fewer than 30 days: a SignCertificate with the request of the store.
  cp_fsm_set_csr_hook([] { return std::string("-----BEGIN CERTIFICATE REQUEST-----\nX\n"); });
  uci_talvend_internal_ssl_cert_filepath_set("/c10.pem");
  root.write("c10.pem", testkit::slurp(root.path("c10.pem")));
  clear_spools();
  loop::Timeout t;
  check_cert_expiry_date_cb(t);
  EXPECT_EQ(records("SignCertificate").size(), 1u);
  EXPECT_TRUE(t.pending()) << "again tomorrow";
  uci_talvend_internal_ssl_cert_filepath_set("/broken.pem");
  clear_spools();
  check_cert_expiry_date_cb(t);
  EXPECT_EQ(records("SignCertificate").size(), 0u);
  EXPECT_TRUE(t.pending());

  // The station's own hook: a request signed by the charge point's key.
  root.write("etc/ecryptfs/ssl/ocpp/private.key", testkit::slurp(root.path("c.key")));
  root.write("etc/ecryptfs/ssl/ocpp/passphrase.txt", "unused\n");
  talvend_certificates_init();
  uci_talvend_internal_ssl_cert_filepath_set("/c10.pem");
  clear_spools();
  check_cert_expiry_date_cb(t);
  const auto signs = records("SignCertificate");
  ASSERT_EQ(signs.size(), 1u);
  EXPECT_NE(signs[0].find("BEGIN CERTIFICATE REQUEST"), std::string::npos) << signs[0];
  cp_fsm_set_csr_hook(nullptr);
}

}  // namespace

namespace {

using namespace cp_fsm;

class Reconnect : public Timers {
 protected:
  std::string extra_objects() override {
    return peers::point("7A1901000001", {{"chademoleft", "chademoleft"}, {"ccsright", "ccsright"}});
  }
};

TEST_F(Reconnect, ReconnectedPointIsBroughtBackInStep) {
  start_idle();
  enter_state(machine(0), unavailable);
  publish(std::string(kSerial) + ".connection_state", R"({"connection_state":"connected"})");
  EXPECT_EQ(state(0), "unavailable") << "the check waits a minute";
  // A minute (3 s here): the controller says "available".
  EXPECT_TRUE(wait_state(0, "ready")) << state(0);
  EXPECT_TRUE(heard(R"("object":"7J2001000001.mennekesleft","method":"get_plugged")"));
}

}  // namespace

namespace {

using namespace cp_fsm;

TEST_F(Reconnect, TwoPointsWithinAMinuteOnlyTheLastIsChecked) {
  start_idle();
  add_point("7A1901000001", {"chademoleft", "ccsright"});
  enter_state(machine(0), unavailable);
  enter_state(machine(2), unavailable);
  publish(std::string(kSerial) + ".connection_state", R"({"connection_state":"connected"})");
  publish("7A1901000001.connection_state", R"({"connection_state":"connected"})");
  // One shared check a minute (3 s here) after the last "connected".
  EXPECT_TRUE(testkit::pump_until([&] { return state2(0) == "ready"; })) << state2(0);
  EXPECT_TRUE(heard(R"("object":"7A1901000001.chademoleft","method":"get_plugged")"));
  pump(500);
  EXPECT_EQ(state(0), "unavailable") << "the first point is not checked";
  EXPECT_EQ(peer.log().find(R"("object":"7J2001000001.mennekesleft","method":"get_plugged")"), std::string::npos);
}

}  // namespace
