// The daemon as a process on a real broker, with a scripted peer standing in
// for the connector objects and the websocket proxy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "testing.h"

namespace {

const std::string kBuild = STATION_BUILD_DIR;
const std::string kDaemon = kBuild + "/quelmard/quelmard";
const std::string kUci = kBuild + "/platform/uci/uci";

// A connector object answering get_logical_connector (lc empty: none).
std::string connector(const std::string &name, const std::string &lc, const std::string &fsm = "",
                      bool plugged = false) {
  std::string m = R"({"name":")" + name + R"(","methods":{)";
  m += lc.empty() ? R"("get_logical_connector":[{}])"
                  : R"("get_logical_connector":[{"reply":{"logical_connector":")" + lc + R"("}}])";
  if (!fsm.empty()) m += R"(,"get_fsm":[{"reply":{"fsm":")" + fsm + R"("}}])";
  m += std::string(R"(,"get_plugged":[{"reply":{"plugged":)") + (plugged ? "true" : "false") +
       R"(,"connector":")" + name.substr(13) + R"("}}])";
  return m + "}}";
}

// True when a log line ends with s (before the line end or the colour reset).
bool has_line(const std::string &text, const std::string &s) {
  for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) {
    size_t e = at + s.size();
    if (e == text.size() || text[e] == '\n' || text[e] == '\x1b') return true;
  }
  return false;
}

class QuelmardDaemon : public ::testing::Test {
 protected:
  testkit::TempRoot root{"quelmard_daemon"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  testkit::Process daemon;
  std::string err;

  void SetUp() override {
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    setenv("STATION_TIME_SCALE", "20", 1);
    setenv("STATION_HOSTNAME", "7J2001000001", 1);
    err = root.path("quelmard.err");
  }
  void TearDown() override {
    daemon.stop();
    unsetenv("STATION_TIME_SCALE");
  }

  void uci(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kUci, "-c", root.path("etc/config")};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::Process p;
    ASSERT_TRUE(p.start(argv));
    ASSERT_EQ(testkit::exit_code(p.wait()), 0);
  }
  void preset(const std::string &package, const std::string &text) { root.write("etc/config/" + package, text); }

  void start_with(const std::string &objects) {
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(peer.start(R"({"objects":[)" + objects + R"(],"listen":["7*","plant.current"]})"));
    testkit::Process::Options o;
    o.err = err;
    ASSERT_TRUE(daemon.start({kDaemon}, o));
  }
  std::string log() const { return testkit::slurp(err); }
  // Waits for the machine to have configured the plant.
  bool configured() {
    return testkit::wait_until([&] { return log().find("entry maximize_power_consumption") != std::string::npos; },
                               testkit::kWaitMs);
  }
};

TEST_F(QuelmardDaemon, WithoutBusExits255) {
  testkit::Process::Options o;
  o.err = err;
  ASSERT_TRUE(daemon.start({kDaemon}, o));
  int st = 0;
  ASSERT_TRUE(daemon.wait_for(10000, st));
  EXPECT_EQ(testkit::exit_code(st), 255);
}

struct DiscoveryCase {
  const char *what;
  const char *host;
  const char *config;  // package quelmard
  std::vector<std::string> objects;
  std::vector<std::string> added, not_added;
};

TEST_F(QuelmardDaemon, DiscoveryTable) {
  const std::string proxy =
      R"({"name":"owsd.ubusproxy","methods":{"list":[{"reply":{"7J2001000002":{},"7M0000000001":{},)"
      R"("7M0000000003":{},"7F2001000009":{},"7J2001000001":{},"7J2001000002/x":{},"x":{}}}]}})";
  const DiscoveryCase cases[] = {
      {"local only", "7J2001000001", "",
       {connector("7J2001000001.mennekes", "mennekes"), connector("7J2001000002.schuko", "schuko")},
       {"  cp 7J2001000001", "    lc mennekes", "      pc mennekes"},
       {"  cp 7J2001000002"}},
      {"plant with proxy", "7J2001000001",
       "config plant 'plant'\n\toption max_plant_current '100'\nconfig internal 'internal'\n\tlist blacklist '7F'\n",
       {proxy, connector("7J2001000001.mennekes", "mennekes"), connector("7M0000000001.x", ""),
        connector("7F2001000009.ccs", "ccs")},
       {"  cp 7J2001000001", "  cp 7J2001000002", "  cp 7M0000000003"},
       {"  cp 7M0000000001", "  cp 7F2001000009"}},
      {"0T4 adds all, three connector forms", "0T4000000001", "",
       {connector("7J2001000001.mennekes", "mennekes"), connector("7J2001000002.schukomennekes", ""),
        connector("7J2001000002.schuko", "schukomennekes"), connector("7J2001000002.mennekes", "schukomennekes"),
        connector("7F2001000003.chademoccs", ""), connector("7F2001000003.chademo", "chademoccs"),
        connector("7F2001000003.ccs", "chademoccs"),
        connector("7J2001000001." + std::string(64, 'x'), "")},
       {"  cp 7J2001000001", "  cp 7J2001000002", "    lc schukomennekes", "      pc schuko",
        "      pc mennekes", "  cp 7F2001000003", "    lc chademoccs", "      pc chademo", "      pc ccs"},
       {"      pc schukomennekes", "pc xxxxxxxx", "      pc chademoccs"}},
      {"empty blacklist entry", "0T4000000001", "config internal 'internal'\n\tlist blacklist ''\n",
       {connector("7J2001000001.mennekes", "mennekes")},
       {},
       {"  cp 7J2001000001"}},
      {"nothing found", "7J2001000001", "", {connector("7J2001000009.mennekes", "mennekes")}, {}, {"  cp "}},
  };
  for (const DiscoveryCase &k : cases) {
    SCOPED_TRACE(k.what);
    testkit::TempRoot r{"quelmard_discovery"};
    testkit::BusBroker b{r};
    testkit::BusPeer p{r, b};
    setenv("STATION_HOSTNAME", k.host, 1);
    if (*k.config) r.write("etc/config/quelmard", k.config);
    ASSERT_TRUE(b.start());
    std::string objects;
    for (const std::string &o : k.objects) objects += (objects.empty() ? "" : ",") + o;
    ASSERT_TRUE(p.start(R"({"objects":[)" + objects + R"(],"listen":["plant.current"]})"));
    testkit::Process d;
    testkit::Process::Options o;
    o.err = r.path("q.err");
    ASSERT_TRUE(d.start({kDaemon}, o));
    // The machine sends "plant.current" once the plant is configured.
    EXPECT_TRUE(p.wait_log(R"("event":"plant.current")"));
    std::string text = testkit::slurp(o.err);
    for (const std::string &s : k.added) EXPECT_TRUE(has_line(text, s)) << s << "\n" << text;
    for (const std::string &s : k.not_added) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
    d.stop();
  }
}

TEST_F(QuelmardDaemon, ChargingAtStartGetsSetpointAndSectionsAreWritten) {
  start_with(connector("7J2001000001.mennekes", "mennekes", "charging", true));
  // Plant maximum taken from the charging point's section (7J: 32 A).
  EXPECT_TRUE(peer.wait_log(R"("event":"7J2001000001.mennekes.smart_current","data":{"amps":32,"from":"quelmard"})"))
      << peer.log() << log();
  testkit::Run show;
  std::string conf = testkit::slurp(root.path("etc/config/quelmard"));
  EXPECT_NE(conf.find("config connector '7J2001000001mennekes'"), std::string::npos) << conf;
  EXPECT_NE(conf.find("option rst 'rst'"), std::string::npos);
  EXPECT_NE(conf.find("option min_current_ac '9'"), std::string::npos);
  EXPECT_NE(testkit::slurp(root.path("tmp/.uci/quelmard_rt")).find("quelmard_rt.7J2001000001='connector'"),
            std::string::npos);
}

TEST_F(QuelmardDaemon, WithoutWatchdogSubscribesAtEveryCheck) {
  setenv("STATION_TIME_SCALE", "100", 1);
  start_with(connector("7J2001000001.mennekes", "mennekes"));
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::count(log(), "failed connecting to watchdog") >= 3; }))
      << log();
  EXPECT_TRUE(daemon.running());
}

}  // namespace
