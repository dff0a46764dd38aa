// A daemon's package file that cannot be read, as the running daemons meet
// it: first cut short inside a line (the last line has no line feed), then a
// failed mend (a syntax error), then the good file. The broken file is never
// written, each broken version gets one ERR line naming the file and the
// line, a daemon that refuses its package waits for the file to change (it
// does not exit to be restarted every second) and starts once it is
// mended; a daemon that runs on defaults starts at once and writes nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing.h"

namespace {

namespace fs = std::filesystem;

std::string built(const std::string &rel) { return std::string(STATION_BUILD_DIR) + "/" + rel; }

enum Needs : unsigned { kEvsim = 1, kMosquitto = 2, kLine = 4, kConnector = 8 };

struct Row {
  const char *daemon;
  std::string program;  // below the build directory
  std::string host;     // STATION_HOSTNAME
  std::string factory_code;
  unsigned needs;
  std::string package;  // the file below the root
  std::string good;     // "{port}" is the MQTT broker's port
  std::string cut_after;  // the cut file ends right after this text
  std::string typo;       // the failed mend misspells this text's keyword
  bool waits;             // refuses the file until it is mended (else defaults)
  std::string ready;      // logged once started; "" : its bus object is there
};

const std::vector<Row> &rows() {
  static const std::vector<Row> r = {
      {"talvend", "talvend/talvendv16", "7J2001000001", "V01-AC332-T2T2-1NN0-4G-00-0000000-000001", 0,
       "etc/config/talvend",
       "config healthcheck 'healthcheck'\n\toption max_megabytes_mem '4000'\n\n"
       "config internal 'internal'\n\toption backend_url 'ws://127.0.0.1:9/ocpp'\n"
       "\toption chargePointVendor 'KORVANTA'\n\toption chargeBoxSerialNumber '7J2001000001'\n"
       "\toption location 'KORV'\n",
       "\toption chargeBoxSer", "option location", true, "uloop_run"},
      {"pilotrix", "pilotrix/pilotrix", "7J1901000057", "ABCDEFGHIJC1C1", kEvsim, "etc/config/pilotrix",
       "config internal 'internal'\n\toption logical_connector '7J1901000057.mennekes'\n"
       "\toption max_current '32'\n\nconfig relays 'relays'\n\toption accontactor 'accontactor'\n",
       "\toption max_cu", "option accontactor", true, "uloop_run"},
      {"skyrelay", "skyrelay/skyrelay", "7J2001000001", "ABCDEFGHIJKLS5", kMosquitto, "etc/config/skyrelay",
       "config device 'device'\n\toption host '127.0.0.1'\n\toption port '{port}'\n\toption user 'tok123'\n"
       "config samples 'samples'\n\toption sample_period '60'\n",
       "\toption sample_per", "option user", true, "uloop run"},
      {"wattlind", "wattlind/wattlind", "7G2001000001", "G60-Z60AMM-C1C1-L0-3---YNY---------SW060", kLine,
       "etc/config/wattlind", "config internal 'internal'\n\toption test_mode 'on'\n\toption enabled 'on'\n",
       "\toption enab", "option test_mode", true, "uloop_run"},
      {"plinthd", "plinthd/plinthd", "7J2001000001", "ABCDEFGHIJKLS5", kConnector, "etc/config/plinthd",
       "config internal 'internal'\n\toption connection_timeout '60'\n\toption min_ac_current '8'\n",
       "\toption min_ac", "option connection_timeout", false, ""},
  };
  return r;
}

void replace(std::string &text, const std::string &what, const std::string &with) {
  size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

int line_of(const std::string &text, size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(pos), '\n'));
}

class BrokenPackage : public ::testing::TestWithParam<size_t> {
 protected:
  const Row &row = rows()[GetParam()];
  testkit::TempRoot root{"broken_package"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  testkit::Process daemon, evsim, mosquitto, socat;
  std::string err, good;
  int port = 0;

  void SetUp() override {
    for (const char *d : {"etc/config", "tmp/.config", "tmp/.uci", "home/talvend/offline", "dev"})
      fs::create_directories(root.path(d));
    root.write("etc/config/korvanta", "config korvanta 'korvanta'\n\toption release '1.0.0'\n"
                                      "\toption factory_code '" + row.factory_code + "'\n");
    ASSERT_TRUE(broker.start());
    if (row.needs & kEvsim) {
      std::string log = root.path("evsim.log");
      ASSERT_TRUE(evsim.start({built("platform/evsim/evsim"), "--log", log}, {"", root.path("evsim.err")}));
      ASSERT_TRUE(testkit::wait_until([&] { return testkit::slurp(log).find("\"ready\"") != std::string::npos; }));
    }
    if (row.needs & kMosquitto) {
      port = testkit::free_port();
      std::string conf = root.write("mosquitto.conf", "listener " + std::to_string(port) +
                                                          " 127.0.0.1\nallow_anonymous true\nuser root\n");
      ASSERT_TRUE(mosquitto.start({"mosquitto", "-c", conf}, {"", root.path("mosquitto.err")}));
      ASSERT_TRUE(testkit::wait_until([&] { return listening(port); }));
    }
    if (row.needs & kLine) {
      ASSERT_TRUE(socat.start({"socat", "pty,raw,echo=0,link=" + root.path("dev/ttyS2"),
                               "pty,raw,echo=0,link=" + root.path("dev/ttySIM")},
                              {"", root.path("socat.err")}));
      ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(root.path("dev/ttyS2")); }));
    }
    if (row.needs & kConnector) {
      // The outlet the registry finds on the bus (a one-outlet controller).
      const std::string lc = row.host + ".mennekes";
      ASSERT_TRUE(peer.start(
          R"({"objects":[{"name":")" + lc +
          R"(","methods":{"get_logical_connector":[{"reply":{"logical_connector":"mennekes"}}],)"
          R"("get_plugged":[{"reply":{"plugged":false}}],"get_configuration":[{"reply":{}}],)"
          R"("set_configuration":[{}],"get_fsm":[{"reply":{"fsm":"available"}}],"set_fsm":[{}]}}],"listen":[]})"));
    }
    good = row.good;
    replace(good, "{port}", std::to_string(port));
  }

  static bool listening(int p) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  ::testing::AssertionResult start() {
    // The program name is the package name for the charge controller.
    std::string program = built(row.program);
    if (std::string(row.daemon) == "pilotrix") {
      program = root.path("pilotrix");
      fs::remove(program);
      fs::create_symlink(built(row.program), program);
    }
    err = root.unique(row.daemon) + ".err";
    return daemon.start({"/usr/bin/env", "STATION_HOSTNAME=" + row.host, "STATION_LOG_OUTPUT=stderr", program},
                        {"", err});
  }
  std::string log() const { return testkit::slurp(err); }
  std::string file() const { return testkit::slurp(root.path(row.package)); }
  // The ERR lines that name the package file.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    std::string text = log(), path = root.path(row.package) + ":";
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (line.find("[    ERR]") != std::string::npos && line.find(path) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  bool started() {
    if (!row.ready.empty()) return log().find(row.ready) != std::string::npos;
    testkit::Run r = broker.tool({"list", row.host});
    return r.code == 0 && r.out.find(row.host) != std::string::npos;
  }
  // The text of the ERR line of a broken version, from the file name on.
  std::string expected(int line, const std::string &reason) const {
    return root.path(row.package) + ":" + std::to_string(line) + ": " + reason +
           (row.waits ? ": refused until the file changes" : ": running on defaults, the file is left as it is");
  }
};

TEST_P(BrokenPackage, NeverWrittenAndWaitedForOrRunOnDefaults) {
  SCOPED_TRACE(row.daemon);
  ASSERT_NE(good.find(row.cut_after), std::string::npos);
  ASSERT_NE(good.find(row.typo), std::string::npos);
  const std::string cut = good.substr(0, good.find(row.cut_after) + row.cut_after.size());
  std::string typo = good;
  replace(typo, row.typo, "optoin" + row.typo.substr(6));
  struct Version {
    std::string text;
    int line;
    const char *reason;
  } broken[] = {
      {cut, line_of(cut, cut.size()), "last line has no line feed (file cut short?)"},
      {typo, line_of(typo, typo.find("optoin")), "invalid command"},
  };

  if (row.waits) {
    // One process: refused, still there when the second version comes, and
    // started once the file is good.
    root.write(row.package, broken[0].text);
    ASSERT_TRUE(start());
    for (size_t i = 0; i < 2; i++) {
      const Version &v = broken[i];
      if (i > 0) root.write(row.package, v.text);
      ASSERT_TRUE(testkit::wait_until([&] { return errors().size() == i + 1; })) << log();
      EXPECT_EQ(errors()[i].substr(errors()[i].find(root.path(row.package))), expected(v.line, v.reason));
      EXPECT_EQ(file(), v.text) << "left byte for byte";
      EXPECT_TRUE(daemon.running());
      EXPECT_FALSE(started());
    }
    root.write(row.package, good);
    ASSERT_TRUE(testkit::wait_until([&] { return started(); })) << log();
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(errors().size(), 2u);
    EXPECT_NE(log().find(root.path(row.package) + " can be read now"), std::string::npos);
    int status = daemon.stop();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return;
  }
  // Runs on defaults at once: a start per version, nothing written.
  for (const Version &v : broken) {
    root.write(row.package, v.text);
    fs::remove(root.path("tmp/.uci/" + fs::path(row.package).filename().string()));
    ASSERT_TRUE(start());
    ASSERT_TRUE(testkit::wait_until([&] { return started(); })) << log();
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].substr(errors()[0].find(root.path(row.package))), expected(v.line, v.reason));
    daemon.stop();
    EXPECT_EQ(file(), v.text) << "left byte for byte";
    EXPECT_FALSE(fs::exists(root.path("tmp/.uci/" + fs::path(row.package).filename().string())))
        << "no change saved either";
  }
}

// SIGTERM while a package is refused: a clean end, the file as it was.
class RefusedPackage : public BrokenPackage {};

TEST_P(RefusedPackage, StopWhileWaiting) {
  const std::string broken = "config internal 'internal\n";
  root.write(row.package, broken);
  ASSERT_TRUE(start());
  ASSERT_TRUE(testkit::wait_until([&] { return errors().size() == 1; })) << log();
  daemon.kill(SIGTERM);
  EXPECT_EQ(testkit::exit_code(daemon.wait()), 0) << log();
  EXPECT_EQ(file(), broken);
}

std::string daemon_name(const ::testing::TestParamInfo<size_t> &i) { return rows()[i.param].daemon; }

std::vector<size_t> refusing() {
  std::vector<size_t> out;
  for (size_t i = 0; i < rows().size(); i++)
    if (rows()[i].waits) out.push_back(i);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Daemons, BrokenPackage, ::testing::Range<size_t>(0, rows().size()), daemon_name);
INSTANTIATE_TEST_SUITE_P(Daemons, RefusedPackage, ::testing::ValuesIn(refusing()), daemon_name);

}  // namespace
