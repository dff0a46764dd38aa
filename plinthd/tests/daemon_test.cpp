// The registry as a process on a real broker: scripted peers stand in for
// the connector objects and the other daemons (canned replies, delays on
// either side of a time-out, a log of every call), the real load manager
// takes the minimum AC current, a stand-in init script records the card
// reader's restarts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bus.h"
#include "testing.h"

namespace {

const std::string kBuild = STATION_BUILD_DIR;
const std::string kDaemon = kBuild + "/plinthd/plinthd";
const std::string kQuelmard = kBuild + "/quelmard/quelmard";
const std::string kHost = "7J2001000001";

std::string q(const std::string &s) { return "\"" + s + "\""; }

// Methods of a logical connector object answering get_configuration with cfg.
std::string lc_methods(const std::string &cfg, int config_delay_ms = 0) {
  return R"("get_configuration":[{"reply":)" + cfg + R"(,"delay_ms":)" + std::to_string(config_delay_ms) +
         R"(}],"set_configuration":[{}],"get_fsm":[{"reply":{"fsm":"available"}}],)"
         R"("get_plugged":[{"reply":{"plugged":false}}],"set_fsm":[{}])";
}
std::string pc_methods(const std::string &lc, bool plugged = false) {
  return R"("get_logical_connector":[{"reply":{"logical_connector":)" + q(lc) + R"(}}],)"
         R"("get_plugged":[{"reply":{"plugged":)" + std::string(plugged ? "true" : "false") + "}}]";
}
std::string object(const std::string &name, const std::string &methods) {
  return R"({"name":)" + q(name) + R"(,"methods":{)" + methods + "}}";
}
// A one-outlet connector: logical and physical.
std::string combined(const std::string &word, const std::string &cfg = "{}", int config_delay_ms = 0) {
  return object(kHost + "." + word, pc_methods(word) + "," + lc_methods(cfg, config_delay_ms));
}
// A daemon object answering its methods with canned replies.
std::string daemon_object(const std::string &name, const std::string &get_reply, int delay_ms = 0,
                          const char *get_method = "get_status") {
  return object(name, std::string(R"(")") + get_method + R"(":[{"reply":)" + get_reply + R"(,"delay_ms":)" +
                          std::to_string(delay_ms) + R"(}],"set_configuration":[{}])");
}

// The compact JSON of a command-line reply.
std::string compact(const std::string &tool_out) {
  bus::Blob b;
  if (!bus::from_json(tool_out, b, true)) return "unreadable: " + tool_out;
  return bus::to_json(b);
}

class PlinthdDaemon : public ::testing::Test {
 protected:
  testkit::TempRoot root{"plinthd_daemon"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  testkit::Process daemon;
  std::string err;

  void SetUp() override {
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    unsetenv("STATION_TIME_SCALE");
    setenv("STATION_HOSTNAME", kHost.c_str(), 1);
    err = root.path("plinthd.err");
  }
  void TearDown() override { daemon.stop(); }

  ::testing::AssertionResult start_peer(const std::vector<std::string> &objects) {
    if (auto r = broker.start(); !r) return r;
    std::string list;
    for (const std::string &o : objects) list += (list.empty() ? "" : ",") + o;
    return peer.start(R"({"objects":[)" + list + R"(],"listen":["7*"]})");
  }
  ::testing::AssertionResult start_daemon() {
    testkit::Process::Options o;
    o.err = err;
    o.append_err = true;
    return daemon.start({kDaemon}, o);
  }
  // Starts the registry and waits for the push of the merged rules to n
  // logical connectors (the end of init_cp).
  ::testing::AssertionResult start_configured(int n) {
    if (auto r = start_daemon(); !r) return r;
    if (!peer.wait_log(R"("method":"set_configuration","args":{"remote_auth")", n, testkit::kWaitMs))
      return ::testing::AssertionFailure() << "not configured\n" << peer.log() << log();
    return ::testing::AssertionSuccess();
  }
  std::string log() const { return testkit::slurp(err); }
  // The reply, or "" when the call fails.
  std::string try_call(const std::string &obj, const std::string &method) {
    testkit::Run r = broker.tool({"-t", "20", "call", obj, method, "{}"});
    return r.code == 0 ? compact(r.out) : "";
  }
  bool file_has(const std::string &rel, const std::string &text) const {
    return testkit::wait_until([&] { return file(rel).find(text) != std::string::npos; });
  }
  std::string call(const std::string &obj, const std::string &method, const std::string &args = "{}") {
    testkit::Run r = broker.tool({"-t", "20", "call", obj, method, args});
    EXPECT_EQ(r.code, 0) << obj << " " << method << " " << r.err << log();
    return compact(r.out);
  }
  std::string file(const std::string &rel) const { return testkit::slurp(root.path(rel)); }
  int exit_status() {
    int st = 0;
    if (!daemon.wait_for(10000, st)) return -1000;
    return testkit::exit_code(st);
  }
};

TEST_F(PlinthdDaemon, DiscoversMergesAndFollowsTheConnectors) {
  ASSERT_TRUE(start_peer({
      combined("mennekes", R"({"connection_timeout":90,"client":2})"),
      object(kHost + ".schukomennekesright", lc_methods(R"({"connection_timeout":120})")),
      object(kHost + ".mennekesright", pc_methods("schukomennekesright")),
      object(kHost + ".schukoright", pc_methods("schukomennekesright", true)),
      object(kHost + "/remote", pc_methods("mennekes")),
      combined(std::string(64, 'x')),
  }));
  ASSERT_TRUE(start_configured(2));
  // Both logical connectors get the merged rules: the later one's
  // connection timeout wins, the earlier one's client stays.
  for (const char *lc : {"mennekes", "schukomennekesright"})
    EXPECT_NE(peer.log().find(R"("object":"7J2001000001.)" + std::string(lc) +
                              R"(","method":"set_configuration","args":{"remote_auth":false,"client":2,)"
                              R"("connection_timeout":120,"stop_transaction_on_ev_side_disconnect":true,)"
                              R"("single_logical_connector":false,"check_proximity_on_disconnect":true,)"
                              R"("min_ac_current":6,"overcurrent_timeout":8}})"),
              std::string::npos)
        << lc << "\n" << peer.log();
  EXPECT_EQ(testkit::count(peer.log(), R"("method":"set_configuration")"), 2);
  EXPECT_EQ(peer.log().find(R"("object":"7J2001000001/remote")"), std::string::npos);
  EXPECT_EQ(peer.log().find("xxxxxxxx"), std::string::npos);
  EXPECT_TRUE(file_has("etc/config/plinthd", "option connection_timeout '120'"));
  EXPECT_TRUE(file_has("etc/config/plinthd", "option client_type '2'"));

  // The plugged socket found at start; then events of the connectors.
  EXPECT_EQ(call(kHost, "get_status"),
            R"({"mennekes":{"state":"available","plugged":false,"pilot":12},)"
            R"("schukomennekesright":{"state":"available","plugged":true,"connector":"schukoright","pilot":12}})");
  for (const char *ev : {
           R"({"cmd":"send","event":"7J2001000001.mennekes.fsm","data":{"fsm":"charging"}})",
           R"({"cmd":"send","event":"7J2001000001.mennekes.energy","data":{"energy":300,"computed_energy":0}})",
           R"({"cmd":"send","event":"7J2001000001.mennekes.currents","data":{"c_r":16.0,"c_s":15.5,"c_t":16.0}})",
           R"({"cmd":"send","event":"7J2001000001.mennekes.offered","data":{"c_ac":16,"c_dc":-1,"power":11040}})",
           R"({"cmd":"send","event":"7J2001000001.mennekesright.plugged","data":{"connector":true}})",
       })
    ASSERT_TRUE(peer.command(ev));
  EXPECT_TRUE(testkit::wait_until([&] {
    return call(kHost, "get_status").find(R"("connector":"mennekesright")") != std::string::npos;
  }));
  EXPECT_EQ(call(kHost, "get_status"),
            R"({"mennekes":{"state":"charging","plugged":false,"connector":"unknown","pilot":12,"energy":300,)"
            R"("power":0,"c_r":16.0,"c_s":15.5,"c_t":16.0,"offered_current":16,"offered_power":11040},)"
            R"("schukomennekesright":{"state":"available","plugged":true,"connector":"mennekesright","pilot":12}})");
  EXPECT_TRUE(testkit::wait_until([&] { return file("tmp/.uci/plinthd_rt").find("daily_energy='300'") != std::string::npos; }));

  // A new object of the point: discovered afresh by a new process.
  testkit::BusPeer late{root, broker};
  ASSERT_TRUE(late.start(R"({"objects":[)" + combined("scame") + "]}"));
  EXPECT_EQ(exit_status(), 0);
}

TEST_F(PlinthdDaemon, PointWithoutConnectorsExitsZeroAlsoAfterARestart) {
  root.write("tmp/.config/plinthd_rt", "config internal 'internal'\n\toption logical_connectors '3'\n");
  ASSERT_TRUE(start_peer({object(kHost + "/remote", pc_methods("mennekes"))}));
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(start_daemon());
    EXPECT_EQ(exit_status(), 0) << run << log();
  }
  EXPECT_EQ(testkit::count(log(), "not found any logical connector!"), 2) << log();
}

TEST_F(PlinthdDaemon, NoChargingPointStaysInDiscoveryAndAnswers) {
  setenv("STATION_HOSTNAME", "8X2001000001", 1);
  ASSERT_TRUE(start_peer({}));
  ASSERT_TRUE(start_daemon());
  EXPECT_TRUE(testkit::wait_until([&] { return log().find("non chargingpoint") != std::string::npos; })) << log();
  EXPECT_EQ(call("8X2001000001", "get_status"), "{}");
  EXPECT_TRUE(daemon.running());
}

TEST_F(PlinthdDaemon, MergedLimitsAreReset) {
  struct Case {
    const char *reply;
    const char *min_ac, *overcurrent;
  } cases[] = {
      {R"({"min_ac_current":0,"overcurrent_timeout":0})", "6", "8"},
      {R"({"min_ac_current":-3,"overcurrent_timeout":65536})", "6", "8"},
      {R"({"min_ac_current":1,"overcurrent_timeout":65535})", "1", "65535"},
  };
  for (const Case &c : cases) {
    testkit::TempRoot r{"plinthd_merge"};
    testkit::BusBroker b{r};
    testkit::BusPeer p{r, b};
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(p.start(R"({"objects":[)" + combined("mennekes", c.reply) + "]}"));
    testkit::Process d;
    ASSERT_TRUE(d.start({kDaemon}, {"", r.path("err"), false, false}));
    EXPECT_TRUE(p.wait_log(std::string(R"("min_ac_current":)") + c.min_ac + R"(,"overcurrent_timeout":)" +
                               c.overcurrent + "}"))
        << c.reply << "\n" << p.log();
    auto has = [&](const std::string &line) {
      return testkit::wait_until(
          [&] { return testkit::slurp(r.path("etc/config/plinthd")).find(line) != std::string::npos; });
    };
    EXPECT_TRUE(has(std::string("option min_ac_current '") + c.min_ac + "'")) << c.reply;
    EXPECT_TRUE(has(std::string("option overcurrent_timeout '") + c.overcurrent + "'")) << c.reply;
    d.stop();
  }
}

TEST_F(PlinthdDaemon, ConnectorThatNeverAnswersStopsTheMerge) {
  ASSERT_TRUE(start_peer({combined("mennekes", R"({"connection_timeout":90})"),
                          combined("schuko", R"({"connection_timeout":60})", 400)}));
  ASSERT_TRUE(start_daemon());
  EXPECT_TRUE(testkit::wait_until(
      [&] { return log().find("get_configuration_invoke error, skip set_configuration") != std::string::npos; }))
      << log();
  EXPECT_EQ(testkit::count(peer.log(), R"("object":"7J2001000001.schuko","method":"get_configuration")"), 3);
  EXPECT_EQ(peer.log().find(R"("method":"set_configuration")"), std::string::npos) << peer.log();
  EXPECT_TRUE(file_has("etc/config/plinthd", "option connection_timeout '90'"));
  EXPECT_NE(call(kHost, "get_configuration").find(R"("connection_timeout":90)"), std::string::npos);
}


// The other daemons of the station as scripted peers.
std::vector<std::string> station_peers(int wattlind_delay_ms = 0) {
  return {
      object("hmi", R"("get_configuration":[{"reply":{"language":"en","remote_auth":false}}],"set_configuration":[{}])"),
      object("talvend", R"("get_status":[{"reply":{"online":true},"delay_ms":1500}],"get_configuration":[{"reply":)"
                        R"({"backend_url":"ws://cs","password":"s3cr3t","nested":{"cs_password":"x","n":1}}}],)"
                        R"("set_configuration":[{}])"),
      daemon_object("regfeed", R"({"port":502})"),
      daemon_object("wattlind", R"({"meters":1})", wattlind_delay_ms),
      daemon_object("renovad", R"({"version":"1.0"})"),
      daemon_object("placefixd", R"({"lat":41.6})", 0, "info"),
      daemon_object("glowpaneld", R"({"level":3})", 0, "get_configuration"),
  };
}

class PlinthdConfiguration : public PlinthdDaemon {
 protected:
  testkit::Process quelmard;
  void TearDown() override {
    quelmard.stop();
    PlinthdDaemon::TearDown();
  }
  // The registry configured with one connector, then the real load manager.
  void start_station() {
    std::vector<std::string> objects = station_peers();
    objects.push_back(combined("mennekes"));
    ASSERT_TRUE(start_peer(objects));
    ASSERT_TRUE(start_configured(1));
    testkit::Process::Options o;
    o.err = root.path("quelmard.err");
    ASSERT_TRUE(quelmard.start({kQuelmard}, o));
    ASSERT_TRUE(testkit::wait_until([&] { return broker.tool({"list", "quelmard"}).code == 0; }));
  }
  std::string quelmard_min_ac() {
    std::string c = call("quelmard", "get_configuration");
    size_t at = c.find(R"("min_ac":)");
    return at == std::string::npos ? c : c.substr(at, c.find_first_of(",}", at) - at);
  }
};

TEST_F(PlinthdConfiguration, ZeReadyRaisesTheMinimumEverywhere) {
  start_station();
  EXPECT_EQ(call(kHost, "set_configuration", R"({"ze_ready":true,"min_ac_current":6})"), "{}");
  EXPECT_TRUE(peer.wait_log(R"("object":"7J2001000001.mennekes","method":"set_configuration","args":{"remote_auth":false,)"
                            R"("client":0,"connection_timeout":180,"stop_transaction_on_ev_side_disconnect":true,)"
                            R"("single_logical_connector":false,"check_proximity_on_disconnect":false,)"
                            R"("min_ac_current":13,"overcurrent_timeout":8}})"))
      << peer.log();
  EXPECT_EQ(quelmard_min_ac(), R"("min_ac":13)");
  EXPECT_EQ(call(kHost, "set_configuration", R"({"ze_ready":true,"min_ac_current":16})"), "{}");
  EXPECT_EQ(quelmard_min_ac(), R"("min_ac":16)");
  // Nothing else changed: no daemon table was sent, none forwarded.
  for (const char *d : {"hmi", "talvend", "regfeed", "renovad", "glowpaneld"})
    EXPECT_EQ(peer.log().find(std::string(R"("object":")") + d + R"(","method":"set_configuration")"),
              std::string::npos)
        << d;

  // Committed: kept across a restart that lost the pending changes.
  daemon.stop();
  for (const char *f : {"tmp/.uci/plinthd", "tmp/.uci/plinthd_rt"}) ::unlink(root.path(f).c_str());
  ASSERT_TRUE(start_daemon());
  EXPECT_TRUE(testkit::wait_until(
      [&] { return try_call(kHost, "get_configuration").find(R"("ze_ready":true,"min_ac_current":16)") != std::string::npos; }))
      << try_call(kHost, "get_configuration");
}

TEST_F(PlinthdConfiguration, ChangedRulesReachTheDaemonsWithoutTables) {
  start_station();
  EXPECT_EQ(call(kHost, "set_configuration", R"({"remote_auth":true})"), "{}");
  EXPECT_TRUE(peer.wait_log(R"("object":"hmi","method":"set_configuration","args":{"remote_auth":true}})"));
  EXPECT_TRUE(peer.wait_log(R"("object":"regfeed","method":"set_configuration","args":{"remote_auth":true}})"));
  EXPECT_EQ(peer.log().find(R"("object":"talvend","method":"set_configuration")"), std::string::npos);

  // An ocpp table: the registry's own values replace the tool's, other
  // members pass with their types, the masked password stays where it is.
  EXPECT_EQ(call(kHost, "set_configuration",
                 R"({"client":1,"ocpp":{"client":5,"connection_timeout":90,"foo":2,"url":"ws://x",)"
                 R"("password":"********"},"smartcharging":{"plant":{"max_current":40}},"bogus":{"a":1}})"),
            "{}");
  EXPECT_TRUE(peer.wait_log(R"("object":"talvend","method":"set_configuration","args":{"client":1,)"
                            R"("connection_timeout":180,"foo":2,"url":"ws://x",)"
                            R"("stop_transaction_on_ev_side_disconnect":true}})"))
      << peer.log();
  EXPECT_NE(call("quelmard", "get_configuration").find(R"("max_current":40)"), std::string::npos);
  // Logs never show a secret.
  EXPECT_EQ(log().find("s3cr3t"), std::string::npos);
}

TEST_F(PlinthdConfiguration, StatusAndConfigurationOfThePoint) {
  std::vector<std::string> objects = station_peers(1200);
  objects.push_back(combined("mennekes"));
  objects.push_back(combined("chademoccs"));
  ASSERT_TRUE(start_peer(objects));
  // mennekes charging on AC, chademoccs charging on DC, both with values
  // that leave fields out.
  root.write("tmp/.config/plinthd_rt",
             "config connector 'mennekes'\n\toption c_r '16.000000'\n\toption c_s '-1.000000'\n"
             "\toption c_t '15.000000'\n\toption c_dc '-1.000000'\n\toption energy_limit '20000'\n"
             "\toption soc '-1'\n\toption offered_current '-1'\n\toption offered_power '3680'\n"
             "config connector 'chademoccs'\n\toption c_dc '120.000000'\n\toption c_r '0.000000'\n"
             "\toption soc '55'\n\toption energy_limit '999999'\n");
  ASSERT_TRUE(start_configured(2));
  for (const char *ev : {R"({"cmd":"send","event":"7J2001000001.mennekes.fsm","data":{"fsm":"charging"}})",
                         R"({"cmd":"send","event":"7J2001000001.chademoccs.fsm","data":{"fsm":"charging"}})"})
    ASSERT_TRUE(peer.command(ev));
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(file("tmp/.uci/plinthd_rt"), "fsm='charging'") == 2; }));

  // Remote validation off: talvend is not asked; wattlind answers after its
  // 1000 ms; talvend, once asked, within its 3000 ms.
  EXPECT_EQ(call(kHost, "get_status"),
            R"({"chademoccs":{"state":"charging","plugged":false,"connector":"unknown","pilot":12,"energy":0,)"
            R"("power":0,"soc":55.0,"c_dc":120.0},)"
            R"("mennekes":{"state":"charging","plugged":false,"connector":"unknown","pilot":12,"energy":0,"power":0,)"
            R"("c_r":16.0,"c_t":15.0,"energy_limit":20000,"offered_power":3680},)"
            R"("regfeed":{"port":502},"swupdate":{"version":"1.0"},"geolocation":{"lat":41.6}})");
  EXPECT_EQ(peer.log().find(R"("object":"talvend","method":"get_status")"), std::string::npos);
  EXPECT_EQ(call(kHost, "set_configuration", R"({"remote_auth":true})"), "{}");
  EXPECT_NE(call(kHost, "get_status").find(R"("ocpp":{"online":true})"), std::string::npos);

  // The configuration: options, relayed tables with the password masked, an
  // empty ev table on a model without vehicle-side objects.
  EXPECT_EQ(call(kHost, "get_configuration"),
            R"({"remote_auth":true,"client":0,"stop_transaction_on_ev_side_disconnect":true,"connection_timeout":180,)"
            R"("single_logical_connector":false,"check_proximity_on_disconnect":true,"ze_ready":false,)"
            R"("min_ac_current":6,"overcurrent_timeout":8,"hmi":{"language":"en","remote_auth":false},)"
            R"("ocpp":{"backend_url":"ws://cs","password":"********","nested":{"cs_password":"********","n":1}},)"
            R"("glowpaneld":{"level":3},"ev":{}})");
}

TEST_F(PlinthdDaemon, SetStatusRepliesThenTellsTheConnector) {
  ASSERT_TRUE(start_peer({combined("mennekes")}));
  ASSERT_TRUE(start_configured(1));
  EXPECT_EQ(call(kHost, "set_status", R"({"connector":"mennekes","state":"available"})"), "{}");
  EXPECT_TRUE(peer.wait_log(R"("object":"7J2001000001.mennekes","method":"set_fsm","args":{"fsm":"available"}})"));
  EXPECT_EQ(call(kHost, "set_status", R"({"state":"available"})"), "{}");
  EXPECT_EQ(testkit::count(peer.log(), R"("method":"set_fsm")"), 1);
}

TEST_F(PlinthdDaemon, VehicleSideObjectsFirstAnswerWins) {
  setenv("STATION_HOSTNAME", "7B2001000001", 1);
  ASSERT_TRUE(start_peer({object("7B2001000001.ccsleft", pc_methods("ccsleft") + "," + lc_methods("{}")),
                          object("evright", R"("get_configuration":[{"reply":{"max_kw":50}}],"set_configuration":[{}])")}));
  ASSERT_TRUE(start_configured(1));
  std::string c = call("7B2001000001", "get_configuration");
  EXPECT_NE(c.find(R"("ev":{"max_kw":50})"), std::string::npos) << c;
  EXPECT_EQ(call("7B2001000001", "set_configuration", R"({"ev":{"max_kw":40}})"), "{}");
  EXPECT_TRUE(peer.wait_log(R"("object":"evright","method":"set_configuration","args":{"max_kw":40}})"));
}

TEST_F(PlinthdDaemon, CardReaderPackageAndRestart) {
  root.write("etc/config/norvid",
             "config reader 'reader'\n\toption protocols 'mifare'\n\toption password 'old'\n"
             "\toption local_validation '1'\n\toption desfire_local_validation '1'\n");
  ::chmod(root.path("etc/config/norvid").c_str(), 0600);
  root.write("etc/init.d/norvid", "#!/bin/sh\necho \"$@\" >> \"$STATION_ROOT/restarts\"\n");
  ::chmod(root.path("etc/init.d/norvid").c_str(), 0755);
  ASSERT_TRUE(start_peer({combined("mennekes")}));
  ASSERT_TRUE(start_configured(1));

  EXPECT_EQ(call(kHost, "set_configuration", R"({"rfid":{"local_validation":1,"password":"********"}})"), "{}");
  EXPECT_EQ(call(kHost, "set_configuration", R"({"rfid":{"protocols":"desfire","local_validation":0,"password":"new"}})"),
            "{}");
  EXPECT_TRUE(testkit::wait_until([&] { return file("restarts") == "restart\n"; })) << file("restarts");
  std::string f = file("etc/config/norvid");
  for (const char *line : {"option protocols 'desfire'", "option password 'new'", "option local_validation '0'",
                           "option desfire_local_validation '0'"})
    EXPECT_NE(f.find(line), std::string::npos) << line << "\n" << f;
  struct stat st{};
  ASSERT_EQ(stat(root.path("etc/config/norvid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(call(kHost, "get_configuration").find(R"("rfid":{"protocols":"desfire","local_validation":0})"),
            std::string::npos);
  EXPECT_EQ(log().find("new"), std::string::npos);
  usleep(300000);
  EXPECT_EQ(file("restarts"), "restart\n");
}

TEST_F(PlinthdDaemon, ModbusServerFindsThePointAndTakesItsRules) {
  ASSERT_TRUE(start_peer({combined("mennekes")}));
  ASSERT_TRUE(start_configured(1));
  root.write("etc/config/regfeed",
             "config internal 'internal'\n\toption interface '127.0.0.1:" + std::to_string(testkit::free_port()) + "'\n");
  testkit::Process regfeed;
  ASSERT_TRUE(regfeed.start({kBuild + "/regfeed/regfeed"}, {"", root.path("regfeed.err"), false, false}));
  auto regfeed_log = [&] { return file("regfeed.err"); };
  ASSERT_TRUE(testkit::wait_until([&] { return regfeed_log().find("entry_communicating") != std::string::npos; }))
      << regfeed_log();
  EXPECT_NE(peer.log().find(R"("object":"7J2001000001.mennekes","method":"get_fsm")"), std::string::npos);

  EXPECT_EQ(call(kHost, "set_configuration", R"({"remote_auth":true,"regfeed":{"communication_timeout":2500}})"), "{}");
  EXPECT_TRUE(file_has("etc/config/regfeed", "option backend_enabled 'on'")) << file("etc/config/regfeed");
  EXPECT_TRUE(file_has("etc/config/regfeed", "option timeout_comm_error_ms '2500'"));
  std::string status = call(kHost, "get_status");
  EXPECT_NE(status.find(R"("regfeed":{)"), std::string::npos) << status;
  EXPECT_NE(call(kHost, "get_configuration").find(R"("regfeed":{)"), std::string::npos);
  EXPECT_TRUE(regfeed.running()) << regfeed_log();
  regfeed.stop();
}

TEST_F(PlinthdDaemon, ZeReadyOnASinglePhaseUnit) {
  const std::string host = "7W0001000001";
  setenv("STATION_HOSTNAME", host.c_str(), 1);
  ASSERT_TRUE(start_peer({object(host + ".mennekes", pc_methods("mennekes") + "," + lc_methods("{}"))}));
  ASSERT_TRUE(start_configured(1));
  EXPECT_EQ(call(host, "set_configuration", R"({"ze_ready":true,"min_ac_current":6})"), "{}");
  EXPECT_TRUE(peer.wait_log(R"("check_proximity_on_disconnect":false,"min_ac_current":8,)")) << peer.log();
}

}  // namespace
