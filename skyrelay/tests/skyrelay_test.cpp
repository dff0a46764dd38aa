// skyrelay as a process against a real mosquitto broker, a real provisioning
// responder (paho-mqtt), the bus peer as connectors and geolocation service,
// and the watchdog simulator.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bus.h"
#include "testing.h"

namespace {

using testkit::slurp;

using testkit::free_port;

bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

int count_files(const std::string &dir) {
  int n = 0;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (dirent *e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t nl = text.find('\n', p);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(p, nl - p));
    p = nl + 1;
  }
  return out;
}

std::string connector(const std::string &name, const std::string &logical, const std::string &fsm = "available",
                      int delay = 0) {
  return R"({"name":")" + name + R"(","methods":{"get_logical_connector":[{"delay_ms":)" + std::to_string(delay) +
         R"(,"reply":{"logical_connector":")" + logical + R"("}}],"get_fsm":[{"reply":{"fsm":")" + fsm +
         R"("}}],"get_plugged":[{"reply":{"plugged":false}}]}})";
}

const std::string kPlacefixd = R"({"name":"placefixd","methods":{"info":[{"reply":{"lat":41.5,"lon":2.25}}]}})";

struct Options {
  std::string host = "7J2001000001";
  std::vector<std::string> objects;
  std::string device = "\toption user 'tok123'\n";  // extra lines of section device
  int sample_period = 1;
  int time_scale = 0;
  std::string mosquitto_extra;  // extra broker configuration
  bool write_package = true;
  std::vector<std::string> wrapper;  // runs the daemon (its argv follows)
};

class Cloud {
 public:
  explicit Cloud(Options o) : opt(std::move(o)) {}

  ::testing::AssertionResult start_broker() {
    std::string conf = root.write("mosquitto.conf", "listener " + std::to_string(port) +
                                                        " 127.0.0.1\nlog_type all\nconnection_messages true\n"
                                                        "user root\n" +
                                                        (opt.mosquitto_extra.empty() ? "allow_anonymous true\n"
                                                                                     : opt.mosquitto_extra));
    auto r = mosq.start({"mosquitto", "-c", conf}, {root.path("mosq.out"), root.path("mosq.log"), true, false});
    if (!r) return r;
    if (!testkit::wait_until([&] { return accepts(port); })) return ::testing::AssertionFailure() << "no broker";
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult start() {
    port = free_port();
    auto r = start_broker();
    if (!r) return r;
    r = broker.start();
    if (!r) return r;
    std::string objs;
    for (const std::string &o : opt.objects) objs += (objs.empty() ? "" : ",") + o;
    r = peer.start(R"({"objects":[)" + objs + R"(],"listen":[]})");
    if (!r) return r;
    r = sub.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-t",
                   "v1/devices/mqtt/telemetry"},
                  {root.path("telemetry.log"), root.path("sub.err"), false, false});
    if (!r) return r;
    if (opt.write_package)
      root.write("etc/config/skyrelay", "config device 'device'\n\toption host '127.0.0.1'\n\toption port '" +
                                            std::to_string(link_port ? link_port : port) + "'\n" + opt.device +
                                            "config samples 'samples'\n\toption sample_period '" +
                                            std::to_string(opt.sample_period) + "'\n");
    root.write("etc/config/korvanta", "config korvanta 'korvanta'\n\toption factory_code 'ABCDEFGHIJKLS5'\n");
    root.write("etc/config/talvend", "config internal 'internal'\n\toption backend_url 'ws://cs.example/ocpp'\n");
    return launch();
  }

  ::testing::AssertionResult launch() {
    std::vector<std::string> argv = opt.wrapper;
    for (const char *a : {"/usr/bin/env", "STATION_LOG_OUTPUT=stderr"}) argv.push_back(a);
    argv.push_back("STATION_HOSTNAME=" + opt.host);
    if (opt.time_scale) argv.push_back("STATION_TIME_SCALE=" + std::to_string(opt.time_scale));
    argv.push_back(SKYRELAY_PROGRAM);
    err = root.unique("skyrelay") + ".err";
    return daemon.start(argv, {root.path("skyrelay.out"), err, false, false});
  }

  bool wait_log(const std::string &needle, int n = 1, int timeout_ms = testkit::kWaitMs) {
    return testkit::wait_until([&] { return testkit::count(slurp(err), needle) >= n; }, timeout_ms);
  }
  std::string telemetry() { return slurp(root.path("telemetry.log")); }
  bool wait_telemetry(const std::string &needle, int n = 1, int timeout_ms = testkit::kWaitMs) {
    return testkit::wait_until([&] { return testkit::count(telemetry(), needle) >= n; }, timeout_ms);
  }
  void send(const std::string &event, const std::string &data) {
    peer.command(R"({"cmd":"send","event":")" + event + R"(","data":)" + data + "}");
  }
  // The samples published so far (lines with a connector's fsm).
  std::vector<std::string> samples() {
    std::vector<std::string> out;
    for (const std::string &l : lines(telemetry()))
      if (l.find("\"fsm\"") != std::string::npos && l[0] == '{') out.push_back(l);
    return out;
  }

  Options opt;
  testkit::TempRoot root{"skyrelay"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  testkit::Process mosq, sub, daemon;
  std::string err;
  int port = 0;
  int link_port = 0;  // the broker port in the connector's package when not port
};

Options basic() {
  Options o;
  o.objects = {R"({"name":"7J2001000001","methods":{"get_configuration":[{}]}})",
               connector("7J2001000001.mennekesleft", "mennekesleft"), kPlacefixd};
  return o;
}

// ---- provisioning and registration ----

struct ProvCase {
  const char *name;
  std::string topic;
  std::string reply;
  bool provisioned;  // the token is stored
  bool registers;    // a registration follows
};

class Provisioning : public ::testing::TestWithParam<ProvCase> {};

// Starts the broker, a provisioning responder that answers with reply on
// topic ("@PAD@" in it becomes pad letters), the bus and a connector that has
// no user stored yet (device: further lines of its section device). The
// responder's log is <root>/responder.log.
::testing::AssertionResult start_unprovisioned(Cloud &cl, testkit::Process &responder, const std::string &topic,
                                               const std::string &reply, int pad = 0,
                                               const std::string &device = "") {
  cl.opt.device = "";
  cl.port = free_port();
  auto r = cl.start_broker();
  if (!r) return r;
  std::string rlog = cl.root.path("responder.log");
  std::vector<std::string> argv{"/usr/bin/python3", SKYRELAY_RESPONDER, std::to_string(cl.port), rlog, topic, reply};
  if (pad) argv.push_back(std::to_string(pad));
  r = responder.start(argv, {cl.root.path("responder.out"), cl.root.path("responder.err"), false, false});
  if (!r) return r;
  if (!testkit::wait_until([&] { return slurp(rlog).find("ready") != std::string::npos; }))
    return ::testing::AssertionFailure() << "no responder";
  cl.mosq.kill(SIGCONT);
  // start() starts a second broker on a new port otherwise: reuse this one.
  if (!(r = cl.broker.start())) return r;
  const std::vector<std::string> &o = cl.opt.objects;
  if (!(r = cl.peer.start(R"({"objects":[)" + o[0] + "," + o[1] + "," + o[2] + R"(],"listen":[]})"))) return r;
  r = cl.sub.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(cl.port), "-q", "1", "-t",
                    "v1/devices/mqtt/telemetry"},
                   {cl.root.path("telemetry.log"), cl.root.path("sub.err"), false, false});
  if (!r) return r;
  cl.root.write("etc/config/skyrelay", "config device 'device'\n\toption host '127.0.0.1'\n\toption port '" +
                                           std::to_string(cl.link_port ? cl.link_port : cl.port) + "'\n" + device);
  cl.root.write("etc/config/korvanta", "config korvanta 'korvanta'\n\toption factory_code 'ABCDEFGHIJKLS5'\n");
  cl.root.write("etc/config/talvend", "config internal 'internal'\n\toption backend_url 'ws://cs.example/ocpp'\n");
  return cl.launch();
}

TEST_P(Provisioning, ReplyDecidesTheUser) {
  const ProvCase &c = GetParam();
  Cloud cl(basic());
  testkit::Process responder;
  std::string rlog = cl.root.path("responder.log");
  ASSERT_TRUE(start_unprovisioned(cl, responder, c.topic, c.reply));
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(slurp(rlog), "deviceName") >= 1; }));
  std::string req = lines(slurp(rlog))[1];
  EXPECT_EQ(req, R"({"deviceName":"7J2001000001","provisionDeviceKey":"k7mzq2wvx9ltb4ncr8pd",)"
                 R"("provisionDeviceSecret":"tr5bw8xkm3pvq6zla2hy"})");
  if (c.registers) {
    ASSERT_TRUE(cl.wait_telemetry("\"reg\"")) << slurp(cl.err);
    std::string reg = cl.telemetry();
    EXPECT_NE(reg.find(R"("reg":{"sn":"7J2001000001","factory_code":"ABCDEFGHIJKLS5",)"
                       R"("backend_url":"ws://cs.example/ocpp","latitude":41.5,"longitude":2.25})"),
              std::string::npos)
        << reg;
  } else {
    testkit::wait_until([] { return false; }, 3000);
    EXPECT_EQ(cl.telemetry().find("\"reg\""), std::string::npos);
  }
  std::string pkg = slurp(cl.root.path("etc/config/skyrelay"));
  if (c.provisioned) {
    EXPECT_NE(pkg.find("option user 'Tok-42'"), std::string::npos) << pkg;
    EXPECT_TRUE(testkit::wait_until([&] { return slurp(cl.root.path("mosq.log")).find("u'Tok-42'") != std::string::npos; }));
    EXPECT_EQ(slurp(cl.err).find("Tok-42"), std::string::npos) << "the token is never logged";
    // The next start skips provisioning.
    cl.daemon.stop();
    ASSERT_TRUE(cl.launch());
    ASSERT_TRUE(cl.wait_telemetry("\"reg\"", 2));
    EXPECT_EQ(testkit::count(slurp(rlog), "deviceName"), 1);
  } else {
    EXPECT_NE(pkg.find("option user 'provision'"), std::string::npos) << pkg;
    EXPECT_EQ(testkit::count(slurp(rlog), "deviceName"), 1);
  }
  struct stat st{};
  ASSERT_EQ(::stat(cl.root.path("etc/config/skyrelay").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The geolocation service's package it fills holds the service's token.
  ASSERT_EQ(::stat(cl.root.path("etc/config/placefixd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cl.root.path("tmp/mqtt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  responder.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Provisioning,
    ::testing::Values(
        ProvCase{"Token", "/provision/response",
                 R"({"status":"SUCCESS","credentialsType":"ACCESS_TOKEN","credentialsValue":"Tok-42"})", true, true},
        ProvCase{"Failure", "/provision/response", R"({"status":"FAILURE"})", false, false},
        ProvCase{"OtherTopic", "/provision/elsewhere",
                 R"({"status":"SUCCESS","credentialsType":"ACCESS_TOKEN","credentialsValue":"Tok-42"})", false, false},
        ProvCase{"OtherType", "/provision/response",
                 R"({"status":"SUCCESS","credentialsType":"X509_CERTIFICATE","credentialsValue":"Tok-42"})", false,
                 true}),
    [](const auto &info) { return std::string(info.param.name); });

// What the broker sends into the package is bounded: a reply too large for
// the link drops it before its body is read, a token the package could not
// rightly hold is refused; either way the stored user stays "provision" and
// nothing registers.
TEST(Skyrelay, OversizedOrBadTokensAreRefused) {
  struct {
    const char *name;
    std::string value;  // credentialsValue; @PAD@ becomes pad letters
    int pad;
    std::string line;
  } cases[] = {{"two megabytes", "@PAD@", 2000000, "MQTT broker announced a packet of 2000"},
               {"300 letters", "@PAD@", 300, "access token of 300 bytes is not 1 to 256 printable characters"},
               {"a quote and a line feed", "a'b\\nc", 0, "access token of 5 bytes is not"},
               {"empty", "", 0, "access token of 0 bytes is not"}};
  for (const auto &c : cases) {
    Cloud cl(basic());
    testkit::Process responder;
    ASSERT_TRUE(start_unprovisioned(cl, responder, "/provision/response",
                                    R"({"status":"SUCCESS","credentialsType":"ACCESS_TOKEN","credentialsValue":")" +
                                        c.value + R"("})",
                                    c.pad))
        << c.name;
    EXPECT_TRUE(cl.wait_log(c.line)) << c.name << "\n" << slurp(cl.err);
    EXPECT_TRUE(cl.daemon.running()) << c.name;
    std::string pkg = slurp(cl.root.path("etc/config/skyrelay"));
    EXPECT_NE(pkg.find("option user 'provision'"), std::string::npos) << c.name;
    EXPECT_LT(pkg.size(), 2000u) << c.name;
    EXPECT_EQ(cl.telemetry().find("\"reg\""), std::string::npos) << c.name;
    responder.stop();
  }
}

// A local user who made /tmp/mqtt (or put a link, a file or a FIFO in its
// place) before the connector gets nothing written there or through it: the
// folder is refused with one line naming its owner and the connector goes on
// in its private twin under /var/run, where it provisions and registers.
TEST(Skyrelay, AnotherUsersFolderInTmpIsNeverWrittenThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
  const uid_t other = 65534;
  const std::pair<const char *, const char *> cases[] = {{"folder", "is owned by uid 65534; using "},
                                                         {"link", "(a link of uid 65534); using "},
                                                         {"file", "(a file of uid 65534); using "},
                                                         {"fifo", "(a FIFO of uid 65534); using "}};
  for (const auto &[kind, why] : cases) {
    SCOPED_TRACE(kind);
    Cloud cl(basic());
    // /tmp as on a unit: sticky and open to every user
    ASSERT_EQ(::mkdir(cl.root.path("tmp").c_str(), 01777), 0);
    ASSERT_EQ(::chmod(cl.root.path("tmp").c_str(), 01777), 0);
    std::string victim = cl.root.write("etc/rootfile", "root's own\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    std::string theirs = cl.root.write("home/user/loot", "");
    ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
    std::string planted = cl.root.path("tmp/mqtt");
    const std::vector<std::pair<std::string, std::string>> links{
        {"prov_req.json.tmp", theirs}, {"prov_req.json", theirs}, {"registration.json.tmp", victim},
        {"sample.json.tmp", victim}};
    if (std::string(kind) == "folder") {
      ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
      for (const auto &[name, target] : links) {
        ASSERT_EQ(::symlink(target.c_str(), (planted + "/" + name).c_str()), 0);
        ASSERT_EQ(::lchown((planted + "/" + name).c_str(), other, other), 0);
      }
    } else if (std::string(kind) == "link") {
      ASSERT_EQ(::symlink(cl.root.path("home/user").c_str(), planted.c_str()), 0);
    } else if (std::string(kind) == "file") {
      cl.root.write("tmp/mqtt", "theirs");
    } else {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
    }
    ASSERT_EQ(::lchown(planted.c_str(), other, other), 0);
    testkit::Process responder;
    ASSERT_TRUE(start_unprovisioned(cl, responder, "/provision/response",
                                    R"({"status":"SUCCESS","credentialsType":"ACCESS_TOKEN","credentialsValue":"Tok-42"})"));
    const std::string twin = cl.root.path("var/run/mqtt");
    ASSERT_TRUE(cl.wait_telemetry("\"reg\"")) << slurp(cl.err);
    std::string refusal = "refusing folder " + planted + ": " + planted + " ";
    EXPECT_EQ(testkit::count(slurp(cl.err), refusal), 1) << slurp(cl.err);
    EXPECT_EQ(testkit::count(slurp(cl.err), why + twin), 1) << slurp(cl.err);
    EXPECT_EQ(testkit::count(slurp(cl.root.path("responder.log")), "deviceName"), 1);
    EXPECT_EQ(slurp(victim), "root's own\n");
    EXPECT_EQ(slurp(theirs), "");
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other) << "left as it was";
    if (std::string(kind) == "folder")
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(planted), {}),
                static_cast<std::ptrdiff_t>(links.size()));
    ASSERT_EQ(::lstat(twin.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat((twin + "/prov_req.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    responder.stop();
  }
}

// /tmp/mqtt taken while the connector runs: a clean-up of /tmp removes the
// connector's folder and another local user puts its thing in its place
// (with links under the names the connector writes, for a folder). The
// next sample's file goes into the private twin, made then, with one line
// naming what was refused; nothing is written in or through what was
// planted, and the samples go on.
TEST(Skyrelay, FolderInTmpTakenWhileRunningSendsItsFilesToTheTwin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
  const uid_t other = 65534;
  for (const char *kind : {"folder", "link", "file", "fifo"}) {
    SCOPED_TRACE(kind);
    Cloud cl(basic());
    ASSERT_EQ(::mkdir(cl.root.path("tmp").c_str(), 01777), 0);
    ASSERT_EQ(::chmod(cl.root.path("tmp").c_str(), 01777), 0);
    std::string victim = cl.root.write("etc/rootfile", "root's own\n");
    ASSERT_TRUE(cl.start());
    ASSERT_TRUE(cl.wait_telemetry("\"reg\"")) << slurp(cl.err);
    const std::string planted = cl.root.path("tmp/mqtt"), twin = cl.root.path("var/run/mqtt");
    ASSERT_TRUE(std::filesystem::exists(planted + "/registration.json")) << slurp(cl.err);
    std::filesystem::remove_all(planted);
    if (std::string(kind) == "folder") {
      ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
      for (const char *name : {"sample.json", "sample.json.tmp"}) {
        ASSERT_EQ(::symlink(victim.c_str(), (planted + "/" + name).c_str()), 0);
        ASSERT_EQ(::lchown((planted + "/" + name).c_str(), other, other), 0);
      }
    } else if (std::string(kind) == "link") {
      ASSERT_EQ(::symlink(cl.root.path("etc").c_str(), planted.c_str()), 0);
    } else if (std::string(kind) == "file") {
      cl.root.write("tmp/mqtt", "theirs");
    } else {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
    }
    ASSERT_EQ(::lchown(planted.c_str(), other, other), 0);
    cl.send("7J2001000001.mennekesleft.fsm", R"({"fsm":"charging"})");
    ASSERT_TRUE(cl.wait_telemetry(R"("mennekesleft":{"fsm":"charging"})")) << slurp(cl.err);
    ASSERT_TRUE(testkit::wait_until([&] {
      return slurp(twin + "/sample.json").find(R"("fsm":"charging")") != std::string::npos;
    })) << slurp(cl.err);
    EXPECT_EQ(testkit::count(slurp(cl.err), "refusing folder " + planted + ": " + planted + " "), 1) << slurp(cl.err);
    EXPECT_EQ(testkit::count(slurp(cl.err), "; using " + twin), 1) << slurp(cl.err);
    EXPECT_EQ(slurp(victim), "root's own\n");
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other) << "left as it was";
    ASSERT_EQ(::lstat(twin.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (std::string(kind) == "folder") EXPECT_EQ(std::distance(std::filesystem::directory_iterator(planted), {}), 2);
  }
}

// ---- samples ----

TEST(Skyrelay, LiteSamplesFollowEvents) {
  Options o = basic();
  o.objects.push_back(connector("7J2001000001.ccs", "ccs"));
  Cloud cl(o);
  ASSERT_TRUE(cl.start());
  ASSERT_TRUE(cl.wait_log("START"));
  testkit::wait_until([] { return false; }, 2500);
  EXPECT_TRUE(cl.samples().empty()) << "lite without events publishes nothing";
  cl.send("7J2001000001.mennekesleft.fsm", R"({"fsm":"charging"})");
  ASSERT_TRUE(cl.wait_telemetry(R"("mennekesleft":{"fsm":"charging"})"));
  EXPECT_NE(cl.telemetry().find(R"("ccs":{"fsm":"available"})"), std::string::npos) << cl.telemetry();
  cl.send("7J2001000001.mennekesleft.session_stats",
          R"({"open_date":"2026-01-01 10:00:00","close_date":"2026-01-01 11:00:00","uid":"CARD1","energy":7000})");
  ASSERT_TRUE(cl.wait_telemetry("CARD1"));
  testkit::wait_until([] { return false; }, 2500);
  cl.send("7J2001000001.mennekesleft.fsm", R"({"fsm":"available"})");
  ASSERT_TRUE(cl.wait_telemetry(R"("mennekesleft":{"fsm":"available"})"));
  EXPECT_EQ(testkit::count(cl.telemetry(), "CARD1"), 1) << "session keys in exactly one sample";
}

TEST(Skyrelay, FullSamplesWithPlantAndTries) {
  Options o = basic();
  o.objects.push_back(connector("7J2001000001.ccs", "ccs"));
  o.device += "\toption lite 'off'\n";
  Cloud cl(o);
  ASSERT_TRUE(cl.start());
  ASSERT_TRUE(cl.wait_log("START"));
  ASSERT_TRUE(cl.wait_telemetry(R"("ccs":{"fsm":"available","plugged":false,"amps":0,"volts":0,"soc":0)"));
  EXPECT_EQ(cl.telemetry().find("\"plant\""), std::string::npos) << "master off, no plant event yet";
  cl.send("plant.power_consumption", R"({"w_r":500,"w_s":100,"w_t":0,"w_total":600})");
  cl.send("plant.total_power_consumption", R"({"w_r":400,"w_s":300,"w_t":0,"w_total":700})");
  cl.send("7J2001000001.ccs.present_values", R"({"amps":125,"volts":400})");
  cl.send("7J2001000001.ccs.soc", R"({"percent":55})");
  cl.send("7J2001000001.mennekesleft.currents", R"({"c_r":16.5})");
  // An authorization while unplugged, then a plug-in: one try; a second
  // plug-in without a new authorization: none.
  cl.send("7J2001000001.mennekesleft.open_authorization", R"({"uid":"x"})");
  cl.send("7J2001000001.mennekesleft.plugged", R"({"connector":true})");
  cl.send("7J2001000001.mennekesleft.plugged", R"({"connector":false})");
  cl.send("7J2001000001.mennekesleft.plugged", R"({"connector":true})");
  ASSERT_TRUE(cl.wait_telemetry(R"("session_try":1)"));
  ASSERT_TRUE(cl.wait_telemetry(R"("amps":125,"volts":400,"soc":55)"));
  std::string t = cl.telemetry();
  EXPECT_NE(t.find(R"("b_r":0,"b_s":200,"b_t":0,"b_total":100)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("c_r":16.5)"), std::string::npos);
  EXPECT_EQ(testkit::count(t, "session_try"), 1);
  // Two open_authorization events: two elements of values.events.
  cl.send("7J2001000001.mennekesleft.open_authorization", R"({"uid":"a"})");
  cl.send("7J2001000001.mennekesleft.open_authorization", R"({"uid":"b"})");
  ASSERT_TRUE(cl.wait_telemetry(R"("events":[{"mennekesleft.open_authorization":{"uid":"a"}},)"
                                R"({"mennekesleft.open_authorization":{"uid":"b"}}])"))
      << cl.telemetry();
}

// ---- rules ----

TEST(Skyrelay, RecipesAndPackage) {
  Options o = basic();
  o.objects.push_back(R"({"name":"7J2001000001.bad$word","methods":{"get_logical_connector":[{"reply":{"logical_connector":"x/../y"}}]}})");
  Cloud cl(o);
  ASSERT_TRUE(cl.start());
  ASSERT_TRUE(cl.wait_log("uloop run"));
  std::string pkg = slurp(cl.root.path("etc/config/korvrule-rules"));
  EXPECT_EQ(testkit::count(pkg, "config rule\n"), 6) << pkg;
  EXPECT_EQ(count_files(cl.root.path("etc/mqtt/recipes")), 6);
  EXPECT_NE(pkg.find("recipe_mennekesleft_open_authorization.json"), std::string::npos);
  EXPECT_EQ(pkg.find(".."), std::string::npos) << "injected names are skipped";
  EXPECT_NE(slurp(cl.err).find("not a connector name"), std::string::npos);
  EXPECT_NE(slurp(cl.root.path("etc/mqtt/recipes/recipe_mennekesleft_fsm.json"))
                .find(R"("event": "7J2001000001.mennekesleft.fsm")"),
            std::string::npos);
}

// ---- storage ----

TEST(Skyrelay, StoredFilesGoInPacksAfterPuback) {
  Options o = basic();
  Cloud cl(o);
  for (int i = 0; i < 121; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "etc/mqtt/samples/20240101_%06d.json", i);
    cl.root.write(name, R"({"ts":17000000)" + std::to_string(10000 + i) + R"(,"values":{"x":{"fsm":"available"}}})");
  }
  cl.root.write("etc/mqtt/samples/20240102_000000.json", "");
  ASSERT_TRUE(cl.start());
  ASSERT_TRUE(cl.wait_log("START")) << slurp(cl.err);
  auto packs = [&] {
    std::vector<int> sizes;
    for (const std::string &l : lines(cl.telemetry()))
      if (l.starts_with("[")) sizes.push_back(testkit::count(l, "\"ts\":"));
    return sizes;
  };
  // Every sample has reached the broker's subscriber, and every file has
  // gone after its pack's PUBACK.
  auto total = [&] {
    int n = 0;
    for (int k : packs()) n += k;
    return n;
  };
  EXPECT_TRUE(testkit::wait_until([&] { return total() >= 121; })) << cl.telemetry();
  EXPECT_EQ(packs(), (std::vector<int>{120, 1}));
  EXPECT_NE(cl.telemetry().find(R"({"ts":1700000010000,"values":{"x":{"fsm":"available"}}})"), std::string::npos);
  EXPECT_TRUE(testkit::wait_until([&] { return count_files(cl.root.path("etc/mqtt/samples")) == 0; }));
}

TEST(Skyrelay, StoppedBrokerKeepsTheFiles) {
  Options o = basic();
  Cloud cl(o);
  cl.root.write("etc/mqtt/samples/20240101_000001.json", R"({"ts":1700000000001,"values":{}})");
  ASSERT_TRUE(cl.start());
  ASSERT_TRUE(cl.wait_log("CONNECTED"));
  cl.mosq.kill(SIGSTOP);
  testkit::wait_until([] { return false; }, 3500);
  EXPECT_EQ(count_files(cl.root.path("etc/mqtt/samples")), 1) << "no PUBACK, no deletion";
  cl.mosq.kill(SIGCONT);
  EXPECT_TRUE(testkit::wait_until([&] { return count_files(cl.root.path("etc/mqtt/samples")) == 0; }));
}

TEST(Skyrelay, KilledBrokerStoresTheFailedSample) {
  Options o = basic();
  Cloud cl(o);
  ASSERT_TRUE(cl.start());
  ASSERT_TRUE(cl.wait_log("START"));
  // A sample older than max_days (2) is pruned when the next one is stored.
  std::string old = cl.root.write("etc/mqtt/samples/20200101_000000.json", R"({"ts":1577836800000,"values":{}})");
  timespec times[2] = {{std::time(nullptr) - 3 * 86400, 0}, {std::time(nullptr) - 3 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  cl.mosq.kill(SIGKILL);
  cl.mosq.wait();
  cl.send("7J2001000001.mennekesleft.session_stats", R"({"uid":"LOSTCARD","energy":5})");
  // The connector keeps trying to connect, and keeps running.
  ASSERT_TRUE(cl.wait_log("ERROR in the connection attempt", 2)) << slurp(cl.err);
  EXPECT_TRUE(cl.daemon.running());
  EXPECT_EQ(count_files(cl.root.path("etc/mqtt/samples")), 1) << slurp(cl.err);
  EXPECT_NE(access(old.c_str(), F_OK), 0) << "pruned";
  cl.daemon.stop();
  // Both come back: the stored sample arrives in a pack.
  ASSERT_TRUE(cl.start_broker());
  testkit::Process sub2;
  ASSERT_TRUE(sub2.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(cl.port), "-i", "sub2", "-q", "1",
                          "-t", "v1/devices/mqtt/telemetry"},
                         {cl.root.path("telemetry2.log"), cl.root.path("sub2.err"), false, false}));
  // The daemon starts once the subscriber is subscribed: nothing passes it by.
  ASSERT_TRUE(testkit::wait_until(
      [&] { return slurp(cl.root.path("mosq.log")).find("Received SUBSCRIBE from sub2") != std::string::npos; }))
      << slurp(cl.root.path("mosq.log"));
  ASSERT_TRUE(cl.launch());
  ASSERT_TRUE(testkit::wait_until([&] {
    for (const std::string &l : lines(slurp(cl.root.path("telemetry2.log"))))
      if (l.starts_with("[") && l.find("LOSTCARD") != std::string::npos) return true;
    return false;
  })) << slurp(cl.root.path("telemetry2.log"));
}

// ---- transport ----

TEST(Skyrelay, RefusedConnackRetriesWithoutExit) {
  Options o = basic();
  o.time_scale = 5;
  Cloud cl(o);
  // A password file with one other user: tok123 is refused.
  testkit::Process pw;
  ASSERT_TRUE(pw.start({"mosquitto_passwd", "-c", "-b", cl.root.path("passwd"), "other", "secret"}));
  pw.wait();
  cl.opt.mosquitto_extra = "allow_anonymous false\npassword_file " + cl.root.path("passwd") + "\n";
  ASSERT_TRUE(cl.start());
  ASSERT_TRUE(cl.wait_log("CONNECTION_ERROR", 2)) << slurp(cl.err);
  EXPECT_TRUE(cl.daemon.running());
}

// A broker that cannot be reached never stalls the connector: its bus
// object answers and the watchdog is kicked while the look-up or the
// connection hangs, each attempt ends at its time-out and the next follows,
// and the broker is reached once it is there. The ways in: an address whose
// packets are dropped (a loopback listener whose backlog is full), a name
// server that never answers (in a private mount namespace whose resolver
// configuration names a local socket that reads and never answers), and a
// refused connection.
TEST(Skyrelay, UnreachableBrokerNeverStallsTheConnector) {
  struct Case {
    const char *name;
    const char *host;
    const char *reason;  // the attempt's failure as logged
  } cases[] = {
      {"dropped packets", "127.0.0.1", "no connection within"},
      {"silent name server", "broker.test", "the name was not looked up within"},
      {"refused connection", "127.0.0.1", "Connection refused"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool dns = std::string(c.name) == "silent name server";
    if (dns && geteuid() != 0) {
      std::printf("skipped %s: needs root for a private mount namespace\n", c.name);
      continue;
    }
    Options o = basic();
    o.time_scale = 10;  // attempts of 1 s, 0.5 s apart; a health check every 3 s
    Cloud cl(o);
    cl.port = free_port();
    std::vector<int> held;  // the full listener and what fills its backlog
    int silent = -1;        // the name server's socket
    std::string hosts;
    if (std::string(c.name) == "dropped packets") {
      // Not inherited by the processes the test starts: closed here, it is gone.
      int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(cl.port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(ls, 0), 0);
      held.push_back(ls);
      // Connections nobody accepts fill the backlog: later SYNs are dropped.
      for (int i = 0; i < 2; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        held.push_back(fd);
      }
    }
    if (dns) {
      silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      const std::string ns = "127.53." + std::to_string((getpid() >> 8) & 255) + "." + std::to_string(getpid() & 255);
      ASSERT_EQ(::inet_pton(AF_INET, ns.c_str(), &a.sin_addr), 1);
      ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
      // A look-up outlasts an attempt: the next attempts wait for it.
      std::string resolv = cl.root.write("ns/resolv.conf", "nameserver " + ns + "\noptions timeout:8 attempts:1\n");
      hosts = cl.root.write("ns/hosts", "127.0.0.1 localhost\n");
      std::string nss = cl.root.write("ns/nsswitch.conf", "hosts: files dns\n");
      cl.opt.wrapper = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                        "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/hosts && "
                        "mount --bind \"$3\" /etc/nsswitch.conf && shift 3 && exec \"$@\"",
                        "sh", resolv, hosts, nss};
    }
    cl.root.write("proc/self/status", "VmHWM:\t1000 kB\n");  // the sanitizers' own memory is not counted
    cl.root.write("var/run/.keep", "");
    testkit::Process wd;
    ASSERT_TRUE(wd.start({WATCHDOGD_PROGRAM}, {cl.root.path("wd.out"), cl.root.path("wd.err"), false, false}));
    ASSERT_TRUE(testkit::wait_until([&] { return access(cl.root.path("var/run/watchdogd.sock").c_str(), F_OK) == 0; }));
    ASSERT_TRUE(cl.broker.start());
    ASSERT_TRUE(cl.peer.start(R"({"objects":[)" + o.objects[0] + "," + o.objects[1] + "," + o.objects[2] +
                              R"(],"listen":[]})"));
    cl.root.write("etc/config/skyrelay", std::string("config device 'device'\n\toption host '") + c.host +
                                             "'\n\toption port '" + std::to_string(cl.port) + "'\n" + o.device +
                                             "config samples 'samples'\n\toption sample_period '1'\n");
    cl.root.write("etc/config/talvend", "config internal 'internal'\n\toption backend_url 'ws://cs.example/ocpp'\n");
    ASSERT_TRUE(cl.launch());
    ASSERT_TRUE(cl.wait_log("uloop run")) << slurp(cl.err);
    // The object answers within 2 s, call after call, through failed
    // attempts and a health check.
    int calls = 0;
    ASSERT_TRUE(testkit::wait_until([&] {
      testkit::Run r = cl.broker.tool({"-t", "2", "call", "skyrelay.skyrelay", "set_total_amount", "{}"});
      EXPECT_EQ(r.code, 0) << r.err << slurp(cl.err);
      return ++calls >= 3 && testkit::count(slurp(cl.err), "ERROR in the connection attempt") >= 3 &&
             slurp(cl.root.path("wd.err")).find("kick skyrelay") != std::string::npos;
    })) << slurp(cl.err) << slurp(cl.root.path("wd.err"));
    EXPECT_GE(testkit::count(slurp(cl.err), c.reason), 2) << slurp(cl.err);
    EXPECT_EQ(slurp(cl.err).find("CONNECTED"), std::string::npos);
    // The broker comes: at the address, or the name now resolves to it.
    for (int fd : held) ::close(fd);
    if (dns) {
      std::ofstream(hosts, std::ios::trunc) << "127.0.0.1 localhost broker.test\n";  // in place: it is mounted
    }
    ASSERT_TRUE(cl.start_broker());
    EXPECT_TRUE(cl.wait_log("CONNECTED")) << slurp(cl.err);
    EXPECT_TRUE(cl.daemon.running());
    cl.daemon.stop();
    if (silent >= 0) ::close(silent);
  }
}

// A CA with a server certificate for 127.0.0.1 and a client certificate,
// and another CA, made by openssl.
void make_certs(testkit::TempRoot &root) {
  auto run = [&](std::vector<std::string> argv) {
    testkit::Process p;
    ASSERT_TRUE(p.start(argv, {root.path("openssl.out"), root.path("openssl.err"), true, true}));
    ASSERT_EQ(testkit::exit_code(p.wait()), 0) << slurp(root.path("openssl.err"));
  };
  std::string d = root.path("");
  root.write("ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test-ca", "-keyout",
       d + "ca.key", "-out", d + "ca.pem"});
  run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", d + "srv.key", "-out",
       d + "srv.csr"});
  run({"openssl", "x509", "-req", "-in", d + "srv.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
       "-CAcreateserial", "-days", "2", "-extfile", d + "ext.cnf", "-out", d + "srv.pem"});
  run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=station", "-keyout", d + "cli.key", "-out",
       d + "cli.csr"});
  run({"openssl", "x509", "-req", "-in", d + "cli.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
       "-CAcreateserial", "-days", "2", "-out", d + "cli.pem"});
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other-ca", "-keyout",
       d + "other.key", "-out", d + "other.pem"});
}

// Gives the broker a second listener, over TLS with the certificates of
// make_certs (and with client_cert, requiring a client certificate), and
// points the connector at it; clients of the tests keep the plain one. The
// TLS port.
int tls_listener(Cloud &cl, bool client_cert = false) {
  make_certs(cl.root);
  int tls = free_port();
  cl.opt.mosquitto_extra = "allow_anonymous true\nlistener " + std::to_string(tls) + " 127.0.0.1\ncafile " +
                           cl.root.path("ca.pem") + "\ncertfile " + cl.root.path("srv.pem") + "\nkeyfile " +
                           cl.root.path("srv.key") + "\n" + (client_cert ? "require_certificate true\n" : "");
  cl.link_port = tls;
  return tls;
}

// Over TLS the connector provisions, registers and sends samples, with the
// broker's certificate checked against the CA and its own client certificate
// presented to a broker that requires one.
TEST(Skyrelay, TlsBrokerProvisionsAndCarriesSamples) {
  Cloud cl(basic());
  int tls = tls_listener(cl, true);
  testkit::Process responder;
  ASSERT_TRUE(start_unprovisioned(cl, responder, "/provision/response",
                                  R"({"status":"SUCCESS","credentialsType":"ACCESS_TOKEN",)"
                                  R"("credentialsValue":"Tok-42"})",
                                  0,
                                  "\toption ca_certificate '/ca.pem'\n\toption client_certificate '/cli.pem'\n"
                                  "\toption client_privatekey '/cli.key'\n"
                                  "config samples 'samples'\n\toption sample_period '1'\n"));
  ASSERT_TRUE(cl.wait_log("TLS link to the MQTT broker up")) << slurp(cl.err);
  ASSERT_TRUE(cl.wait_telemetry("\"reg\"")) << slurp(cl.err);
  EXPECT_EQ(testkit::count(slurp(cl.root.path("responder.log")), "deviceName"), 1);
  EXPECT_NE(slurp(cl.root.path("etc/config/skyrelay")).find("option user 'Tok-42'"), std::string::npos);
  ASSERT_TRUE(cl.wait_log("START"));
  cl.send("7J2001000001.mennekesleft.fsm", R"({"fsm":"charging"})");
  EXPECT_TRUE(cl.wait_telemetry(R"("mennekesleft":{"fsm":"charging"})")) << cl.telemetry();
  // Both logins of the connector came over TLS, and the first one ended
  // with the client's DISCONNECT.
  std::string mlog = slurp(cl.root.path("mosq.log"));
  EXPECT_GE(testkit::count(mlog, "on port " + std::to_string(tls)), 2) << mlog;
  EXPECT_NE(mlog.find("Client none disconnected"), std::string::npos) << mlog;
  EXPECT_TRUE(cl.daemon.running());
  responder.stop();
}

// A broker whose certificate the CA did not sign, or that names another
// host, is refused: the link is dropped and tried again, nothing is sent and
// the connector keeps running.
TEST(Skyrelay, TlsBrokerThatDoesNotVerifyIsRefused) {
  struct {
    const char *name;
    std::string device;
    std::string line;
  } cases[] = {{"another CA", "\toption ca_certificate '/other.pem'\n",
                "its certificate does not verify ("},
               {"another host name", "\toption ca_certificate '/ca.pem'\n\toption host 'localhost'\n",
                "its certificate does not verify (hostname mismatch)"}};
  for (const auto &c : cases) {
    Options o = basic();
    o.device += c.device;
    Cloud cl(o);
    tls_listener(cl);
    ASSERT_TRUE(cl.start()) << c.name;
    EXPECT_TRUE(cl.wait_log("TLS handshake with the MQTT broker failed: " + c.line, 2)) << c.name << "\n"
                                                                                           << slurp(cl.err);
    EXPECT_TRUE(cl.daemon.running()) << c.name;
    EXPECT_EQ(slurp(cl.err).find("CONNECTED"), std::string::npos) << c.name;
    EXPECT_EQ(cl.telemetry(), "") << c.name;
  }
}

TEST(Skyrelay, WrongCaExitsAndEmptyCaStaysPlain) {
  Options o = basic();
  o.device += "\toption ca_certificate '/nonexistent/ca.pem'\n";
  Cloud cl(o);
  ASSERT_TRUE(cl.start());
  int status = 0;
  ASSERT_TRUE(cl.daemon.wait_for(testkit::kWaitMs, status));
  EXPECT_EQ(testkit::exit_code(status), 255);
  Options p = basic();
  p.device += "\toption client_certificate '/nonexistent/c.pem'\n\toption client_privatekey '/nonexistent/k.pem'\n";
  Cloud plain(p);
  ASSERT_TRUE(plain.start());
  EXPECT_TRUE(plain.wait_telemetry("\"reg\""));
}

// The peak resident size of a process (kB): a packet buffered and freed
// again still shows.
long peak_resident_kb(pid_t pid) {
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// A broker that announces a 256 MiB PUBLISH and streams its body, on a plain
// link and over TLS: the link is dropped at the header, the connector's
// memory stays where it was, and it connects again as after any loss.
TEST(Skyrelay, HugePacketFromTheBrokerDropsTheLink) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Options o = basic();
    if (tls) o.device += "\toption ca_certificate '/ca.pem'\n";
    Cloud cl(o);
    cl.port = free_port();
    std::string blog = cl.root.path("hostile.log"), go = cl.root.path("go");
    std::vector<std::string> argv{"/usr/bin/python3", SKYRELAY_HOSTILE_BROKER, std::to_string(cl.port), blog, go};
    if (tls) {
      make_certs(cl.root);
      argv.push_back(cl.root.path("srv.pem"));
      argv.push_back(cl.root.path("srv.key"));
    }
    testkit::Process hostile;
    ASSERT_TRUE(hostile.start(argv, {cl.root.path("hostile.out"), cl.root.path("hostile.err"), false, false}));
    ASSERT_TRUE(testkit::wait_until([&] { return slurp(blog).find("ready") != std::string::npos; }));
    ASSERT_TRUE(cl.broker.start());
    ASSERT_TRUE(cl.peer.start(R"({"objects":[)" + o.objects[0] + "," + o.objects[1] + "," + o.objects[2] +
                              R"(],"listen":[]})"));
    cl.root.write("etc/config/skyrelay", "config device 'device'\n\toption host '127.0.0.1'\n\toption port '" +
                                             std::to_string(cl.port) + "'\n" + o.device);
    ASSERT_TRUE(cl.launch());
    ASSERT_TRUE(cl.wait_log("START")) << slurp(cl.err);
    ASSERT_TRUE(testkit::wait_until([&] { return slurp(blog).find("connected") != std::string::npos; }))
        << slurp(blog) << slurp(cl.err);
    long idle = peak_resident_kb(cl.daemon.pid());
    ASSERT_GT(idle, 0);
    cl.root.write("go", "");
    EXPECT_TRUE(
        cl.wait_log("MQTT broker announced a packet of 268435455 bytes (type 3), more than 4096: link dropped"))
        << slurp(cl.err);
    ASSERT_TRUE(testkit::wait_until([&] {
      std::string b = slurp(blog);
      return b.find("dropped after") != std::string::npos || b.find("sent it all") != std::string::npos;
    })) << slurp(blog);
    long after = peak_resident_kb(cl.daemon.pid());
    ASSERT_GT(after, 0) << "the connector is gone";
    RecordProperty(tls ? "peak_resident_kb_idle_tls" : "peak_resident_kb_idle", static_cast<int>(idle));
    RecordProperty(tls ? "peak_resident_kb_after_tls" : "peak_resident_kb_after", static_cast<int>(after));
    EXPECT_LT(after - idle, 4096) << "peak resident " << idle << " kB before, " << after << " kB after";
    size_t at = slurp(blog).find("dropped after ");
    ASSERT_NE(at, std::string::npos) << slurp(blog);
    EXPECT_LT(std::strtoll(slurp(blog).c_str() + at + 14, nullptr, 10), 64ll << 20) << slurp(blog);
    // connected again
    EXPECT_TRUE(testkit::wait_until([&] { return testkit::count(slurp(blog), "connected") >= 2; })) << slurp(blog);
    EXPECT_TRUE(cl.daemon.running());
    hostile.stop();
  }
}

// ---- discovery and lifecycle ----

TEST(Skyrelay, DiscoveryAndNewObjects) {
  Options o;
  o.host = "0T4001000001";
  o.device += "\toption name '7M0001000003'\n";
  o.objects = {R"({"name":"7M0001000003","methods":{"get_configuration":[{}]}})", kPlacefixd};
  Cloud cl(o);
  cl.port = free_port();
  ASSERT_TRUE(cl.start_broker());
  ASSERT_TRUE(cl.broker.start());
  ASSERT_TRUE(cl.peer.start(R"({"objects":[)" + o.objects[0] + "," + o.objects[1] + R"(],"listen":[]})"));
  // A connector that answers get_logical_connector only at the fourth call.
  bus::Context ctx;
  ASSERT_TRUE(cl.broker.connect(ctx));
  int calls = 0;
  bus::Object conn{.name = "7M0001000003.mennekes",
                   .type = "connector",
                   .methods = {{"get_logical_connector", {},
                                [&](bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &) {
                                  if (++calls < 4) {
                                    c.defer(req);  // never answered: the caller times out
                                    return 0;
                                  }
                                  bus::Blob r;
                                  r.add_string("logical_connector", "combo");
                                  c.reply(req, r);
                                  return 0;
                                }}},
                   .on_subscribe = {}};
  ASSERT_EQ(ctx.add_object(conn), bus::STATUS_OK);
  cl.root.write("etc/config/skyrelay", "config device 'device'\n\toption host '127.0.0.1'\n\toption port '" +
                                           std::to_string(cl.port) + "'\n" + o.device);
  ASSERT_TRUE(cl.launch());
  ASSERT_TRUE(testkit::pump_until([&] { return slurp(cl.err).find("uloop run") != std::string::npos; }));
  std::string log = slurp(cl.err);
  EXPECT_NE(log.find("NEW SN: 7M0001000003"), std::string::npos);
  EXPECT_EQ(calls, 4);
  EXPECT_NE(log.find("add logical connector 7M0001000003.combo"), std::string::npos) << log;
  // A known name (the logical connector's object appears) and a foreign one: nothing.
  testkit::BusPeer known(cl.root, cl.broker);
  ASSERT_TRUE(known.start(R"({"objects":[{"name":"7M0001000003.combo","methods":{"get_fsm":[{}]}}]})"));
  testkit::BusPeer foreign(cl.root, cl.broker);
  ASSERT_TRUE(foreign.start(R"({"objects":[{"name":"7K2001000009.schuko","methods":{"get_fsm":[{}]}}]})"));
  EXPECT_TRUE(testkit::pump_until([&] { return slurp(cl.err).find("Object detected already exists") != std::string::npos; }))
      << slurp(cl.err);
  EXPECT_TRUE(cl.daemon.running());
  testkit::BusPeer fresh(cl.root, cl.broker);
  ASSERT_TRUE(fresh.start(R"({"objects":[{"name":"7M0001000003.schuko","methods":{"get_fsm":[{}]}}]})"));
  int status = 0;
  ASSERT_TRUE(cl.daemon.wait_for(testkit::kWaitMs, status));
  EXPECT_EQ(testkit::exit_code(status), 0);
}

TEST(Skyrelay, InverterIsNotRecorded) {
  Options o;
  o.host = "7M0001000001";
  o.objects = {R"({"name":"7M0001000001","methods":{"get_configuration":[{}]}})", kPlacefixd};
  Cloud cl(o);
  ASSERT_TRUE(cl.start());
  ASSERT_TRUE(cl.wait_log("uloop run"));
  EXPECT_NE(slurp(cl.err).find("inverter 7M0001000001, it's not under talvend"), std::string::npos);
}

TEST(Skyrelay, HealthCheckMemoryLimit) {
  for (int kb : {40959, 40960}) {
    Options o = basic();
    o.time_scale = 30;
    Cloud cl(o);
    cl.root.write("proc/self/status", "Name:\tskyrelay\nVmHWM:\t" + std::to_string(kb) + " kB\n");
    testkit::Process wd;
    cl.root.write("var/run/.keep", "");
    ASSERT_TRUE(wd.start({WATCHDOGD_PROGRAM}, {cl.root.path("wd.out"), cl.root.path("wd.err"), false, false}));
    ASSERT_TRUE(testkit::wait_until([&] { return access(cl.root.path("var/run/watchdogd.sock").c_str(), F_OK) == 0; }));
    ASSERT_TRUE(cl.start());
    int status = 0;
    if (kb == 40960) {
      ASSERT_TRUE(cl.daemon.wait_for(testkit::kWaitMs, status)) << kb;
      EXPECT_EQ(testkit::exit_code(status), 0);
      EXPECT_NE(slurp(cl.err).find("restart skyrelay due to memory usage 40MB"), std::string::npos);
    } else {
      // The health check kicks the watchdog only after its memory check passed.
      EXPECT_TRUE(testkit::wait_until([&] { return slurp(cl.root.path("wd.err")).find("kick skyrelay") != std::string::npos; }))
          << slurp(cl.root.path("wd.err"));
      EXPECT_TRUE(cl.daemon.running()) << kb;
    }
  }
}

TEST(Skyrelay, RefusedKickSubscribesAgain) {
  Options o = basic();
  o.time_scale = 30;
  Cloud cl(o);
  testkit::Process wd;
  cl.root.write("proc/self/status", "VmHWM:\t1000 kB\n");  // the sanitizers' own memory is not counted
  cl.root.write("var/run/.keep", "");
  ASSERT_TRUE(wd.start({WATCHDOGD_PROGRAM, "-m", "refuse"}, {cl.root.path("wd.out"), cl.root.path("wd.err"), false, false}));
  ASSERT_TRUE(cl.start());
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::count(slurp(cl.root.path("wd.err")), "refused cmd 1 from skyrelay") >= 2; }))
      << slurp(cl.root.path("wd.err"));
  EXPECT_TRUE(cl.daemon.running());
}

}  // namespace
