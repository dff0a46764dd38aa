// The platform services as the daemons meet them: platform-services on a
// temporary root with the real broker, called from a bus client, compared
// with the uci tool on the same packages, its events seen by "ubus listen".
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bus.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;

const std::string kServices = std::string(STATION_BUILD_DIR) + "/platform/services/platform-services";
const std::string kUci = std::string(STATION_BUILD_DIR) + "/platform/uci/uci";

struct Reply {
  int status = -1;
  std::string json;
};


class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("STATION_HOSTNAME", "7J2001000001", 1);
    setenv("STATION_LOG_OUTPUT", "stderr", 1);  // the log goes to services.err
    root_.write("etc/config/korvanta",
                "config korvanta 'korvanta'\n\toption release '2.4.1'\n\toption factory_code 'X'\n");
    root_.write("etc/config/sample",
                "config unit 'main'\n\toption name 'left'\n\tlist words 'a'\n\tlist words 'b'\n\n"
                "config unit\n\toption name 'anon'\n");
    fs::create_directories(root_.path("tmp/.uci"));
    ASSERT_TRUE(broker_.start());
    testkit::Process::Options o;
    o.err = root_.path("services.err");
    ASSERT_TRUE(services_.start({kServices, "-r", "7J2001000002", "-r", "7J2001000003"}, o));
    ASSERT_TRUE(broker_.connect(ctx_));
    ASSERT_TRUE(testkit::wait_until([&] {
      uint32_t id;
      return ctx_.lookup_id("owsd.ubusproxy", id) == bus::STATUS_OK;
    })) << testkit::slurp(root_.path("services.err"));
  }

  Reply call(const std::string &object, const std::string &method, const std::string &args = "{}") {
    Reply r;
    uint32_t id = 0;
    if ((r.status = ctx_.lookup_id(object, id)) != bus::STATUS_OK) return r;
    bus::Blob msg;
    EXPECT_TRUE(bus::from_json(args, msg)) << args;
    bus::Blob data;
    r.status = ctx_.invoke(id, method, msg, [&](const bus::Blob &d) { data = d; }, 5000);
    r.json = bus::to_json(data);
    return r;
  }

  testkit::Run uci(const std::vector<std::string> &args) {
    testkit::Process p;
    testkit::Process::Options o;
    o.out = root_.unique("uci.out");
    o.err = o.out + ".err";
    std::vector<std::string> argv = {kUci};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::Run run;
    if (!p.start(argv, o)) return run;
    run.code = testkit::exit_code(p.wait());
    run.out = testkit::slurp(o.out);
    run.err = testkit::slurp(o.err);
    return run;
  }

  testkit::TempRoot root_{"services"};
  testkit::BusBroker broker_{root_};
  testkit::Process services_;
  bus::Context ctx_;
};

// Each call with its arguments, the status it gets and pieces its reply holds.
struct CallCase {
  const char *object, *method, *args;
  int status;
  std::vector<std::string> holds;
};

TEST_F(Services, CallsGetRepliesOfTheRightShape) {
  const CallCase cases[] = {
      // configuration service
      {"uci", "get", R"({"config":"korvanta","section":"@korvanta[0]","option":"release"})", 0,
       {R"({"value":"2.4.1"})"}},
      {"uci", "get", R"({"config":"sample","section":"main","option":"words"})", 0, {R"({"value":["a","b"]})"}},
      {"uci", "get", R"({"config":"sample","section":"main"})", 0,
       {R"({"values":{".anonymous":false,".type":"unit",".name":"main","name":"left","words":["a","b"]}})"}},
      {"uci", "get", R"({"config":"sample"})", 0, {R"(".index":0)", R"(".index":1)", R"(".anonymous":true)"}},
      {"uci", "get", R"({"config":"sample","section":"main","option":"none"})", bus::STATUS_NOT_FOUND, {}},
      {"uci", "get", R"({"config":"sample","section":"none"})", bus::STATUS_NOT_FOUND, {}},
      {"uci", "get", R"({"config":"nothing"})", bus::STATUS_NOT_FOUND, {}},
      {"uci", "get", R"({"config":"../etc/passwd"})", bus::STATUS_INVALID_ARGUMENT, {}},
      {"uci", "get", R"({"config":"sample","section":"main.x"})", bus::STATUS_INVALID_ARGUMENT, {}},
      {"uci", "get", R"({"config":7})", bus::STATUS_INVALID_ARGUMENT, {}},
      {"uci", "get", "{}", bus::STATUS_INVALID_ARGUMENT, {}},
      {"uci", "set", R"({"config":"sample","section":"none","values":{"a":"1"}})", bus::STATUS_NOT_FOUND, {}},
      {"uci", "set", R"({"config":"sample","section":"main","values":{"bad name":"1"}})",
       bus::STATUS_INVALID_ARGUMENT, {}},
      {"uci", "set", R"({"config":"sample","section":"main"})", bus::STATUS_INVALID_ARGUMENT, {}},
      {"uci", "commit", R"({"config":"nothing"})", bus::STATUS_NOT_FOUND, {}},
      {"uci", "configs", "{}", 0, {R"("korvanta")", R"("sample")"}},
      // file service (programs: see FileRunsOnlyProgramsUnderTheRoot)
      {"file", "exec", R"({"params":["-s","now"]})", bus::STATUS_INVALID_ARGUMENT, {}},
      {"file", "exec", R"({"command":"date","params":[1]})", bus::STATUS_INVALID_ARGUMENT, {}},
      {"file", "exec", R"({"command":"date","params":["-s","2030-01-01"]})", bus::STATUS_NOT_FOUND, {}},
      // service manager
      {"system", "board", "{}", 0,
       {R"("hostname":"7J2001000001")", R"("kernel":)", R"("release":{"distribution":)", R"("version":"2.4.1")"}},
      {"system", "info", "{}", 0, {R"("uptime":)", R"("localtime":)", R"("load":[)", R"("memory":{"total":)"}},
      {"system", "reboot", R"({"timeout":"soon"})", bus::STATUS_INVALID_ARGUMENT, {}},
      {"system", "reboot", R"({"timeout":-1})", bus::STATUS_INVALID_ARGUMENT, {}},
      {"service", "list", R"({"name":"norvid","verbose":true})", 0, {"{}"}},
      {"service", "list", R"({"name":"norvid","verbose":1})", 0, {"{}"}},  // a boolean sent as an integer
      {"service", "list", R"({"name":3})", bus::STATUS_INVALID_ARGUMENT, {}},
      // network interfaces
      {"network.interface", "dump", "{}", 0,
       {R"({"interface":[{"up":)", R"("interface":"loopback")", R"("ipv4-address":[{"address":"127.0.0.1","mask":8}])",
        R"("ipv6-address":[)", R"("route":[)"}},
      {"network.interface.loopback", "status", "{}", 0, {R"("interface":"loopback")"}},
      // websocket proxy
      {"owsd.ubusproxy", "list", "{}", 0, {R"({"7J2001000002":{},"7J2001000003":{}})"}},
      // mount service control
      {"sim.mountd", "insert", R"({"device":"../etc"})", bus::STATUS_INVALID_ARGUMENT, {}},
      {"sim.mountd", "remove", R"({"device":"sdz9"})", bus::STATUS_NOT_FOUND, {}},
  };
  for (const CallCase &c : cases) {
    SCOPED_TRACE(std::string(c.object) + " " + c.method + " " + c.args);
    Reply r = call(c.object, c.method, c.args);
    EXPECT_EQ(r.status, c.status) << r.json;
    for (const std::string &h : c.holds) EXPECT_NE(r.json.find(h), std::string::npos) << r.json;
  }
  // Refused calls are logged; the service carries on.
  const std::string log = testkit::slurp(root_.path("services.err"));
  EXPECT_NE(log.find(R"(uci get: invalid arguments {"config":"../etc/passwd"})"), std::string::npos) << log;
  EXPECT_TRUE(services_.running()) << log;
}

TEST_F(Services, UciObjectAndToolShareThePackages) {
  // Set through the bus: the tool sees the pending change, then the commit.
  EXPECT_EQ(call("uci", "set",
                 R"({"config":"sample","section":"main","values":{"name":"right","words":["x","y z"],"n":5}})")
                .status,
            0);
  EXPECT_EQ(uci({"get", "sample.main.name"}).out, "right\n");
  EXPECT_EQ(uci({"get", "sample.main.words"}).out, "x 'y z'\n");
  EXPECT_EQ(uci({"get", "sample.main.n"}).out, "5\n");
  EXPECT_NE(uci({"changes", "sample"}).out.find("sample.main.name='right'"), std::string::npos);
  EXPECT_EQ(testkit::count(testkit::slurp(root_.path("etc/config/sample")), "right"), 0);
  EXPECT_EQ(call("uci", "commit", R"({"config":"sample"})").status, 0);
  EXPECT_EQ(uci({"changes", "sample"}).out, "");
  const std::string file = testkit::slurp(root_.path("etc/config/sample"));
  EXPECT_NE(file.find("option name 'right'"), std::string::npos) << file;
  EXPECT_NE(file.find("list words 'y z'"), std::string::npos) << file;

  // An empty value deletes, as the tool's set does.
  EXPECT_EQ(call("uci", "set", R"({"config":"sample","section":"main","values":{"n":""}})").status, 0);
  EXPECT_NE(uci({"get", "sample.main.n"}).code, 0);

  // Set and commit with the tool: the bus reads what the tool wrote.
  EXPECT_EQ(uci({"set", "sample.@unit[1].name=tool"}).code, 0);
  EXPECT_EQ(call("uci", "get", R"({"config":"sample","section":"@unit[1]","option":"name"})").json,
            R"({"value":"tool"})");
  EXPECT_EQ(uci({"commit", "sample"}).code, 0);
  EXPECT_EQ(call("uci", "get", R"({"config":"sample","section":"@unit[1]","option":"name"})").json,
            R"({"value":"tool"})");
  EXPECT_EQ(uci({"show", "sample"}).out.find("sample.main.n="), std::string::npos);
}

TEST_F(Services, FileRunsOnlyProgramsUnderTheRoot) {
  root_.write("bin/echo-args", "#!/bin/sh\nfor a; do echo \"[$a]\"; done\nexit 3\n");
  chmod(root_.path("bin/echo-args").c_str(), 0755);
  fs::create_directories(root_.path("usr/bin"));
  fs::create_symlink("/bin/true", root_.path("usr/bin/true"));
  const CallCase cases[] = {
      // Arguments go to the program as they are: no shell sees them.
      {"file", "exec", R"j({"command":"echo-args","params":["a b","; touch /tmp/x","$(id)"]})j", 0,
       {R"j({"code":3,"stdout":"[a b]\n[; touch /tmp/x]\n[$(id)]\n"})j"}},
      {"file", "exec", R"({"command":"/bin/echo-args"})", 0, {R"("code":3)"}},
      {"file", "exec", R"({"command":"true"})", bus::STATUS_PERMISSION_DENIED, {}},
      {"file", "exec", R"({"command":"/bin/sh","params":["-c","id"]})", bus::STATUS_NOT_FOUND, {}},
      {"file", "exec", R"({"command":"../bin/echo-args"})", bus::STATUS_INVALID_ARGUMENT, {}},
      {"file", "exec", R"({"command":"/bin/../../../../../../bin/sh"})", bus::STATUS_PERMISSION_DENIED, {}},
  };
  for (const CallCase &c : cases) {
    SCOPED_TRACE(c.args);
    Reply r = call(c.object, c.method, c.args);
    EXPECT_EQ(r.status, c.status) << r.json;
    for (const std::string &h : c.holds) EXPECT_NE(r.json.find(h), std::string::npos) << r.json;
  }
}

TEST_F(Services, InterfaceAndMountEventsReachListeners) {
  testkit::Process listen;
  const std::string out = root_.path("listen.out");
  size_t skip = 0;
  ASSERT_TRUE(broker_.listen(listen, {"network.interface", "mountd*"}, out, skip));

  EXPECT_EQ(call("network.interface.loopback", "down").status, 0);
  EXPECT_NE(call("network.interface.loopback", "status").json.find(R"("up":false)"), std::string::npos);
  EXPECT_EQ(call("network.interface.loopback", "up").status, 0);
  EXPECT_EQ(call("sim.mountd", "insert", R"({"device":"sda1"})").status, 0);
  struct stat st {};
  EXPECT_EQ(stat(root_.path("tmp/run/mountd/sda1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(call("sim.mountd", "remove", R"({"device":"sda1"})").status, 0);
  EXPECT_NE(stat(root_.path("tmp/run/mountd/sda1").c_str(), &st), 0);
  EXPECT_TRUE(fs::is_directory(root_.path("mnt/usb/sda1")));  // the stick keeps its contents

  const std::vector<std::string> expected = {
      R"({"network.interface":{"action":"ifdown","interface":"loopback"}})",
      R"({"network.interface":{"action":"ifup","interface":"loopback"}})",
      R"({"mountd.mount":{"device":"sda1"}})",
      R"({"mountd":{"mount":"sda1"}})",
      R"({"mountd.remove":{"device":"sda1"}})",
      R"({"mountd":{"remove":"sda1"}})",
  };
  auto seen_now = [&] { return testkit::listened(out).substr(skip); };
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::count(seen_now(), "\n") >= 6; }));
  std::string seen = seen_now();
  size_t at = 0;
  for (const std::string &e : expected) {
    size_t found = seen.find(e, at);
    EXPECT_NE(found, std::string::npos) << e << " in order in\n" << seen;
    if (found != std::string::npos) at = found + e.size();
  }
  listen.stop();
}

}  // namespace
