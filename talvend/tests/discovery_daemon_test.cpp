// Discovery of whole installations by the running talvendv16: the
// charging points and connectors that other daemons put on the bus
// (ubus-peer with the descriptions of tests/peers), seen through
// the packages, spools, logs, the started machines and event delivery.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <regex>
#include <string>

#include "peers.h"
#include "talvend_fixture.h"

namespace {

constexpr const char *kSerial = "7J2001000001";

std::string option_value(const std::string &text, const std::string &option) {
  std::smatch m;
  std::regex re("option " + option + " '([^']*)'");
  return std::regex_search(text, m, re) ? m[1].str() : "";
}

bool is_dir(const std::string &path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// The SOAP backend (a numeric host on this machine), so discovery also
// finds the external address; the SOAP server on any free port.
const std::string kSoapConfig = "\toption backend_url 'http://127.0.0.1:8080/ocpp'\n\toption local_port '0'\n";

struct Discovery : ::testing::Test {
  TalvendStation st{kSerial};
  testkit::BusPeer peer{st.root, st.broker};

  ::testing::AssertionResult start(const std::string &description, const std::string &config = kSoapConfig,
                                   unsigned scale = 1) {
    st.write_config(config);
    auto r = st.broker.start();
    if (!r) return r;
    r = peer.start(description);
    if (!r) return r << peer.errors();
    return st.start(false, true, scale);
  }
  std::string rt() { return st.file("etc/config/talvend_rt") + st.file("tmp/.uci/talvend_rt"); }
};

TEST_F(Discovery, TwoOutletUnitListedRightBeforeLeft) {
  ASSERT_TRUE(start(peers::description(
      {peers::services(), peers::point(kSerial, {{"a_right", "mennekesright"}, {"b_left", "mennekesleft"}})})));
  ASSERT_TRUE(st.wait_log("entry_chasing_charging_points")) << st.log();
  std::string log = st.log();
  EXPECT_NE(log.find("retry discovery 1 0"), std::string::npos) << "the first poll never settles";
  EXPECT_NE(log.find("stable ubus discovery 1"), std::string::npos);
  // The right outlet was listed first, yet the left one is logical connector 0.
  EXPECT_NE(log.find("set new rkh index 0-1->1"), std::string::npos) << log;
  EXPECT_NE(log.find("set new rkh index 0-0->0"), std::string::npos) << log;
  EXPECT_NE(log.find("entry_init_cp 0-0->0"), std::string::npos);
  EXPECT_NE(log.find("entry_init_cp 0-1->1"), std::string::npos);
  EXPECT_NE(log.find("  7J2001000001.mennekesleft\n"), std::string::npos) << log;

  std::string pkg = st.file("etc/config/7J2001000001o");
  EXPECT_EQ(option_value(pkg, "chargePointSerialNumber"), kSerial);
  EXPECT_EQ(option_value(pkg, "chargeBoxId"), "KORV-7J2001000001");
  EXPECT_EQ(option_value(pkg, "firmwareVersion"), "2.4.1");
  EXPECT_EQ(option_value(pkg, "non_rfid_uid"), kSerial);
  EXPECT_EQ(option_value(pkg, "logical_connectors"), "2");
  EXPECT_EQ(option_value(pkg, "physical_connectors"), "2");
  EXPECT_NE(pkg.find("config connector 'mennekesright'"), std::string::npos) << pkg;
  EXPECT_NE(pkg.find("config connector 'mennekesleft'"), std::string::npos) << pkg;

  EXPECT_NE(rt().find("chargingpoints='1'"), std::string::npos) << rt();
  EXPECT_NE(rt().find("logical_connectors='2'"), std::string::npos) << rt();
  EXPECT_NE(rt().find("talvend_external_ip='127.0.0.1'"), std::string::npos) << rt();
  EXPECT_NE(rt().find("iccid='89340712345678901234'"), std::string::npos) << rt();

  EXPECT_TRUE(is_dir(st.root.path("home/talvend/offline/7J2001000001/logs")));
  EXPECT_TRUE(is_dir(st.root.path("tmp/7J2001000001")));
  EXPECT_NE(st.file("home/talvend/offline/7J2001000001/cached.dot"), "") << "an empty list is saved";
  EXPECT_TRUE(peer.wait_log(R"("object":"7J2001000001","method":"set_configuration","args":{"remote_auth":true,"client":0,"stop_transaction_on_ev_side_disconnect":true,"connection_timeout":180})"))
      << peer.log();
  ASSERT_EQ(st.stop(), 0);
}

TEST_F(Discovery, EventsReachTheirCallbackOnce) {
  ASSERT_TRUE(start(peers::description(
      {peers::services(), peers::point(kSerial, {{"left", "mennekesleft"}, {"right", "mennekesright"}})})));
  ASSERT_TRUE(st.wait_log("entry_chasing_charging_points")) << st.log();
  // Both logical connectors subscribe the point's "uid"; the card reader's
  // "rfid.tag" is a 7J unit's own.
  ASSERT_TRUE(peer.command(R"({"cmd":"send","event":"7J2001000001.uid","data":{"uid":"AB"}})"));
  ASSERT_TRUE(peer.command(R"({"cmd":"send","event":"rfid.tag","data":{"tag_uid":"CAFE"}})"));
  ASSERT_TRUE(peer.command(R"({"cmd":"send","event":"7J2001000001.left.pilot","data":{"p":1}})"));
  ASSERT_TRUE(peer.command(R"({"cmd":"send","event":"7J2001000001.mennekesleft.fsm","data":{"fsm":"idle"}})"));
  ASSERT_TRUE(st.wait_log("fsm_event_handler_cb: 7J2001000001.mennekesleft.fsm")) << st.log();
  std::string log = st.log();
  EXPECT_EQ(testkit::count(log, "uid_event_handler_cb: 7J2001000001.uid"), 1) << log;
  EXPECT_EQ(testkit::count(log, "tag_event_handler_cb: rfid.tag"), 1);
  EXPECT_EQ(testkit::count(log, "pilot_event_handler_cb: 7J2001000001.left.pilot"), 1);
  ASSERT_EQ(st.stop(), 0);
}

TEST_F(Discovery, PureLogicalConnectorAndItsSection) {
  ASSERT_TRUE(start(peers::description({peers::services(), peers::point(kSerial, {{"ev.1", ""}})})));
  ASSERT_TRUE(st.wait_log("entry_chasing_charging_points")) << st.log();
  EXPECT_NE(st.log().find("pure logical connector 7J2001000001.ev.1"), std::string::npos);
  std::string pkg = st.file("etc/config/7J2001000001o");
  EXPECT_NE(pkg.find("config connector '7J2001000001_ev_1'"), std::string::npos) << pkg;
  EXPECT_EQ(option_value(pkg, "physical_connectors"), "0");
  ASSERT_EQ(st.stop(), 0);
}

TEST_F(Discovery, NoLogicalConnectorRestartsThroughTheInitScript) {
  std::string script = st.root.write("etc/init.d/talvendv16",
                                     "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/argv\"\n");
  chmod(script.c_str(), 0755);
  ASSERT_TRUE(start(peers::description({peers::services(), peers::point(kSerial, {})}), kSoapConfig, 100));
  ASSERT_TRUE(st.wait_log("(0 lc) -> discover whole plant again")) << st.log();
  EXPECT_TRUE(testkit::wait_until([&] { return st.file("etc/init.d/argv") == "restart\n"; }))
      << st.log();
  ASSERT_EQ(st.stop(), 0);
}

TEST_F(Discovery, BadUrlStaysInInit) {
  ASSERT_TRUE(start(peers::description({peers::services(), peers::point(kSerial, {{"left", "mennekesleft"}})}),
                    "\toption backend_url 'http//no-scheme'\n\toption local_port '0'\n"));
  ASSERT_TRUE(st.wait_log("dont die, at init state forever?")) << st.log();
  usleep(300000);
  EXPECT_EQ(st.log().find("entry_discovery"), std::string::npos) << st.log();
  ASSERT_EQ(st.stop(), 0);
}

TEST_F(Discovery, OwsdListOfSixInOcppJModeKeepsTheUnitOnly) {
  std::vector<std::string> remote = {"7J2001000002", "7J2001000003", "7J2001000004", "7J2001000005",
                                     "7J2001000006"};
  ASSERT_TRUE(start(peers::description({peers::services(remote), peers::owsd(remote),
                                        peers::point(kSerial, {{"left", "mennekesleft"}})}),
                    "\toption backend_url 'ws://127.0.0.1:9000/ocpp'\n"));
  ASSERT_TRUE(st.wait_log("entry_chasing_charging_points")) << st.log();
  std::string log = st.log();
  EXPECT_NE(log.find("owsd cps 6"), std::string::npos) << log;
  EXPECT_NE(log.find("stable owsd discovery 6"), std::string::npos);
  EXPECT_NE(rt().find("chargingpoints='1'"), std::string::npos) << rt();
  EXPECT_NE(rt().find("talvend_external_ip='0.0.0.0'"), std::string::npos) << rt();
  ASSERT_EQ(st.stop(), 0);
}

// Polling settles when two polls in a row count the same points: 2 then 2
// at the second poll; 2, 3, 3 at the third when a point comes late.
TEST_F(Discovery, PollingSettlesOnTwoEqualCounts) {
  ASSERT_TRUE(start(peers::description(
      {peers::services(), peers::point(kSerial, {{"left", "mennekesleft"}}),
       peers::point("7A2001000002", {{"ccs", "ccs"}})})));
  testkit::BusPeer late{st.root, st.broker};
  ASSERT_TRUE(st.wait_log("retry discovery 2 0")) << st.log();
  // The daemon stands still while the late point registers, however long
  // that takes: its next poll, due a second after the first, sees it.
  ASSERT_EQ(kill(st.daemon.pid(), SIGSTOP), 0);
  ASSERT_EQ(st.log().find("stable ubus discovery"), std::string::npos) << st.log();
  ASSERT_TRUE(late.start(peers::description({peers::point("7A2001000003", {{"ccs", "ccs"}})})));
  ASSERT_EQ(kill(st.daemon.pid(), SIGCONT), 0);
  ASSERT_TRUE(st.wait_log("entry_chasing_charging_points")) << st.log();
  std::string log = st.log();
  EXPECT_NE(log.find("retry discovery 3 2"), std::string::npos) << log;
  EXPECT_NE(log.find("stable ubus discovery 3"), std::string::npos);
  // Slots run over the installation: the third point's only machine is slot 2.
  EXPECT_NE(log.find("entry_init_cp 2-0->2"), std::string::npos) << log;
  EXPECT_NE(rt().find("logical_connectors='3'"), std::string::npos) << rt();
  ASSERT_EQ(st.stop(), 0);
}

TEST_F(Discovery, PointsFromTheProxyAndAnUnlistedLocalPointExitsAtTheEnd) {
  std::vector<std::string> remote = {"7J2001000002", "7J2001000003", "7J2001000004", "7J2001000005",
                                     "7J2001000006"};
  ASSERT_TRUE(start(peers::description({peers::services(remote), peers::owsd(remote),
                                        peers::point(kSerial, {{"left", "mennekesleft"}}),
                                        peers::point("7A2001000009", {})})));
  EXPECT_EQ(st.wait_exit(testkit::kWaitMs), 0) << st.log();
  std::string log = st.log();
  EXPECT_NE(log.find("stable owsd discovery 6"), std::string::npos) << log;
  EXPECT_NE(log.find("new chargingpoint or logical connector -> discover whole plant again"), std::string::npos);
  EXPECT_EQ(log.find("entry_init_charging_points"), std::string::npos);
  // The remote points got their packages with the remote unit's release.
  EXPECT_EQ(option_value(st.file("etc/config/7J2001000004o"), "firmwareVersion"), "2.3.0");
}

TEST_F(Discovery, SpoolDirectoryThatCannotBeMadeEndsTheProcess) {
  st.root.write("home/talvend/offline/7J2001000001", "a file where the directory goes");
  ASSERT_TRUE(start(peers::description({peers::services(), peers::point(kSerial, {{"left", "mennekesleft"}})}),
                    kSoapConfig, 100));
  EXPECT_EQ(st.wait_exit(testkit::kWaitMs), 255) << st.log();
  EXPECT_NE(st.log().find("sleep 30 & restart app"), std::string::npos);
}

// On a 7A unit whose factory code puts the CHAdeMO outlet on the left, the
// left outlet is logical connector 0 even when its object is listed second;
// with the code of another layout the listing order stands.
TEST(DiscoveryChademo, LeftOutletFirstOnlyWithChademoLeft) {
  struct Case {
    const char *code;
    const char *left_index;
  } cases[] = {
      {"180-ZMA180-H2C1-BYYP-3G-23-0000001-SW123", "set new rkh index 0-0->0"},
      {"180-ZMA180-C2C1-BYYP-3G-23-0000001-SW123", "set new rkh index 0-1->1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    TalvendStation st{"7A1901000001", c.code};
    testkit::BusPeer peer{st.root, st.broker};
    st.write_config(kSoapConfig);
    ASSERT_TRUE(st.broker.start());
    ASSERT_TRUE(peer.start(peers::description(
        {peers::services(), peers::point("7A1901000001", {{"ccsright", "ccsright"}, {"chademoleft", "chademoleft"}})})));
    ASSERT_TRUE(st.start(false));
    ASSERT_TRUE(st.wait_log("entry_chasing_charging_points")) << st.log();
    std::string log = st.log();
    size_t at = log.find("add logical connector 7A1901000001.chademoleft");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(c.left_index, at), log.find("set new rkh index", at)) << log.substr(at, 400);
    ASSERT_EQ(st.stop(), 0);
  }
}

}  // namespace

namespace {

// The real daemon discovers each installation of tests/peers: the point
// table in order, every point's packages, spools and lists, one machine per
// logical connector over consecutive slots, set_configuration once per
// point, and each event reaching its callback once.
const std::string kUnitCode = "V01-AC332-T2T2-1NN0-4G-00-0000000-000001";

class Installations : public ::testing::TestWithParam<int> {};

TEST_P(Installations, DiscoveredWhole) {
  const peers::installation in = peers::installations().at(static_cast<size_t>(GetParam()));
  TalvendStation st{in.unit, in.factory_code.empty() ? kUnitCode : in.factory_code};
  testkit::BusPeer peer{st.root, st.broker};
  st.write_config(kSoapConfig + "\toption local_port '" + std::to_string(testkit::free_port()) + "'\n");
  ASSERT_TRUE(st.broker.start());
  ASSERT_TRUE(peer.start(in.description)) << peer.errors();
  ASSERT_TRUE(st.start(false, true));
  ASSERT_TRUE(st.wait_log("entry_chasing_charging_points", 1, 60000)) << st.log();
  std::string log = st.log();
  std::string rt = st.file("etc/config/talvend_rt") + st.file("tmp/.uci/talvend_rt");
  const int total = in.logical_connectors();
  EXPECT_NE(rt.find("chargingpoints='" + std::to_string(in.points.size()) + "'"), std::string::npos) << rt;
  EXPECT_NE(rt.find("logical_connectors='" + std::to_string(total) + "'"), std::string::npos) << rt;
  EXPECT_EQ(testkit::count(log, "entry_init_cp "), total) << log;
  EXPECT_NE(log.find("->" + std::to_string(total - 1) + "\n"), std::string::npos) << "the last slot";

  std::string peer_log = peer.log();
  for (size_t i = 0; i < in.points.size(); ++i) {
    const peers::installation::point &p = in.points[i];
    SCOPED_TRACE(p.serial);
    EXPECT_NE(log.find("[" + std::to_string(i) + "] " + p.serial + "\n"), std::string::npos) << "table order";
    size_t dump = log.find(" cps\n");
    EXPECT_EQ(log.find(": \t" + p.serial + ".", dump), log.find(": \t" + p.serial + "." + p.first + "\n", dump))
        << "logical connector 0";
    for (int j = 0; j < p.logical; ++j)
      EXPECT_NE(log.find("entry_init_cp " + std::to_string(i) + "-" + std::to_string(j) + "->"), std::string::npos);
    std::string pkg = st.file("etc/config/" + p.serial + "o");
    EXPECT_EQ(option_value(pkg, "chargePointSerialNumber"), p.serial) << pkg;
    EXPECT_EQ(option_value(pkg, "logical_connectors"), std::to_string(p.logical));
    EXPECT_EQ(option_value(pkg, "physical_connectors"), std::to_string(p.physical));
    std::string version = option_value(pkg, "firmwareVersion");
    if (p.serial == in.unit)
      EXPECT_EQ(version, "2.4.1");
    else if (in.name == "six points via the proxy")
      EXPECT_EQ(version, "2.3.0") << "the remote unit's release";
    else
      EXPECT_TRUE(version.ends_with("-1.0.0")) << version << ": the local release without a remote unit";
    EXPECT_TRUE(is_dir(st.root.path("home/talvend/offline/" + p.serial + "/logs")));
    EXPECT_TRUE(is_dir(st.root.path("tmp/" + p.serial)));
    EXPECT_EQ(st.file("tmp/" + p.serial + "/limits"), "100k");
    EXPECT_EQ(st.file("home/talvend/offline/" + p.serial + "/logs/limits"), "500k");
    EXPECT_NE(st.file("home/talvend/offline/" + p.serial + "/cached.dot"), "");
    EXPECT_NE(st.file("home/talvend/offline/" + p.serial + "/remote.dot"), "");
    EXPECT_EQ(testkit::count(peer_log, R"("object":")" + p.serial + R"(","method":"set_configuration")"), 1);
  }

  // The controller's state and a meter reading of each point: a physical
  // connector named like its logical connector gets the reading once too.
  std::vector<std::string> handled;
  for (const peers::installation::point &p : in.points) {
    ASSERT_TRUE(peer.command(peers::send(p.contract, "fsm", p.serial, p.probe)));
    ASSERT_TRUE(peer.command(peers::send("power_meters", "energy", p.serial, p.probe)));
    handled.push_back("fsm_event_handler_cb: " + peers::event_of(p.contract, "fsm", p.serial, p.probe).name + "\n");
    handled.push_back("energy_event_handler_cb: " + peers::event_of("power_meters", "energy", p.serial, p.probe).name +
                      "\n");
  }
  for (const std::string &h : handled) EXPECT_TRUE(st.wait_log(h)) << h;
  usleep(200000);
  log = st.log();
  for (const std::string &h : handled) EXPECT_EQ(testkit::count(log, h), 1) << h;
  ASSERT_EQ(st.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, Installations, ::testing::Range(0, static_cast<int>(peers::installations().size())),
                         [](const ::testing::TestParamInfo<int> &info) {
                           std::string name = peers::installations().at(static_cast<size_t>(info.param)).name;
                           for (char &c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
