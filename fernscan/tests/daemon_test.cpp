// The poller against the points simulator, the bus broker and the
// watchdog simulator, as processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "pointsim.h"
#include "testing.h"
#include "ucix.h"

namespace {

const std::string kBuild = STATION_BUILD_DIR;

// Option of a package under the root (file and saved changes).
std::string option(const std::string &confdir, const std::string &pkg, const std::string &sec,
                   const std::string &opt) {
  ucix_context *c = ucix_init_dirs(confdir.c_str(), nullptr, pkg.c_str());
  if (!c) return "<no package>";
  std::string v;
  if (ucix_get_option_string(c, pkg.c_str(), sec.c_str(), opt.c_str(), v) != 0) v = "<missing>";
  ucix_cleanup(c);
  return v;
}

class Poller : public ::testing::Test {
 protected:
  testkit::TempRoot root{"fernscan"};
  testkit::BusBroker broker{root};
  int port = fstest::free_port();
  fstest::PointSim sim{root, port};
  testkit::Process watchdog, daemon;
  std::string err = root.path("fernscan.err");
  std::string hwclock_log = root.path("hwclock.log");

  void SetUp() override {
    ASSERT_TRUE(broker.start());
    fstest::install_plugins(root);
    // The daemon runs the hwclock under its root, never the machine's.
    root.write("bin/hwclock", "#!/bin/sh\necho \"$@\" >> " + hwclock_log + "\n");
    chmod(root.path("bin/hwclock").c_str(), 0755);
    std::filesystem::create_directories(root.path("etc/config"));
    std::filesystem::create_directories(root.path("tmp/.config"));
    std::filesystem::create_directories(root.path("tmp/.uci"));
    std::filesystem::create_directories(root.path("var/run"));
    std::filesystem::create_directories(root.path("lib/firmware"));
    testkit::Process::Options wo;
    wo.err = root.path("watchdogd.err");
    ASSERT_TRUE(watchdog.start({kBuild + "/platform/watchdogd/watchdogd"}, wo));
  }

  void start_daemon(const std::string &extra_env = {}, const char *scale = nullptr) {
    if (scale) setenv("STATION_TIME_SCALE", scale, 1);
    setenv("FERNSCAN_GATEWAY", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    setenv("TZ", "UTC", 1);
    if (!extra_env.empty()) setenv("FERNSCAN_CLOCK_FILE", extra_env.c_str(), 1);
    testkit::Process::Options o;
    o.err = err;
    ASSERT_TRUE(daemon.start({kBuild + "/fernscan/fernscan"}, o));
    unsetenv("FERNSCAN_CLOCK_FILE");
    unsetenv("STATION_TIME_SCALE");
  }

  std::string log() const { return testkit::slurp(err); }
  bool wait_log(const std::string &needle, int count = 1, int timeout_ms = testkit::kWaitMs) {
    return testkit::wait_until([&] { return testkit::count(log(), needle) >= count; }, timeout_ms);
  }
  // Skips the wait for a silent line.
  void silence(int nth = 1) {
    ASSERT_TRUE(wait_log("seconds...", nth)) << log();
    EXPECT_EQ(broker.tool({"send", "mbusd.silence", "{}"}).code, 0);
  }
  int exit_status(int timeout_ms = 60000) {
    int st = 0;
    if (!daemon.wait_for(timeout_ms, st)) return -999;
    return testkit::exit_code(st);
  }
  std::string etc() const { return root.path("etc/config"); }
  std::string rt() const { return root.path("tmp/.config"); }
};

TEST_F(Poller, DiscoversStoresAndPollsThreeModels) {
  ASSERT_TRUE(sim.start({"1=7W1012345678:burgan-1.0", "3=7K2012345678:binna-2.0", "5=7L3012345678:L-3"}));
  sim.command(R"({"cmd":"set","unit":1,"kind":"holding","item":6,"value":"ACME"})");
  sim.command(R"({"cmd":"set","unit":1,"kind":"holding","item":0,"value":2})");
  sim.command(R"({"cmd":"set","unit":1,"kind":"holding","item":10,"value":-5})");
  sim.command(R"({"cmd":"set","unit":1,"kind":"misc","item":10,"lc":0,"value":32})");
  sim.command(R"({"cmd":"set","unit":3,"kind":"misc","item":10,"lc":1,"value":16})");
  sim.command(R"({"cmd":"set","unit":3,"kind":"holding","item":25,"value":1})");
  sim.command(R"({"cmd":"set","unit":5,"kind":"holding","item":21,"value":90000})");
  sim.command(R"({"cmd":"set","unit":5,"kind":"holding","item":22,"value":-1})");
  sim.command(R"({"cmd":"set","unit":5,"kind":"holding","item":23,"value":10})");
  ASSERT_TRUE(sim.wait_log(R"("ok": true)", 9));

  testkit::Process listen;
  ASSERT_TRUE(broker.spawn_tool(listen, {"listen", "ubus.object.add"}, root.path("adds.txt")));
  start_daemon();
  silence();
  ASSERT_TRUE(wait_log("entry polling_charging_points")) << log();
  std::string l = log();
  EXPECT_NE(l.find("3 cps"), std::string::npos);
  EXPECT_NE(l.find("7K2012345678 modbusid 3"), std::string::npos);
  EXPECT_NE(l.find("    (2,1)pcs 2"), std::string::npos);
  EXPECT_NE(l.find("ponte en hora y al poste! modbus id 1"), std::string::npos);

  EXPECT_TRUE(testkit::wait_until([&] {
    return testkit::slurp(root.path("watchdogd.err")).find("subscribed fernscan") != std::string::npos;
  }));

  // One clock broadcast reached every unit.
  EXPECT_EQ(testkit::count(sim.log(), R"("address": 1000)"), 3) << sim.log();
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::slurp(hwclock_log) == "-u -w\n"; }));

  // Packages with the holding values, per model.
  EXPECT_EQ(option(etc(), "7W1012345678", "common", "company"), "ACME");
  EXPECT_EQ(option(etc(), "7W1012345678", "common", "language"), "2");
  EXPECT_EQ(option(etc(), "7W1012345678", "common", "client"), "-5");
  EXPECT_EQ(option(etc(), "7W1012345678", "common", "modbus_id"), "1");
  EXPECT_EQ(option(etc(), "7W1012345678", "common", "sw_version"), "burgan-1.0");
  EXPECT_EQ(option(etc(), "7W1012345678", "schuko", "setpoint_nominalcurrent"), "32");
  EXPECT_EQ(option(etc(), "7W1012345678", "common", "start_deferred_charge"), "<missing>");
  EXPECT_EQ(option(etc(), "7K2012345678", "common", "disable_door"), "on");
  EXPECT_EQ(option(etc(), "7K2012345678", "schukomennekesright", "setpoint_nominalcurrent"), "16");
  EXPECT_EQ(option(etc(), "7L3012345678", "common", "start_deferred_charge"), "01:00:00");
  EXPECT_EQ(option(etc(), "7L3012345678", "common", "finish_deferred_charge"), "");
  EXPECT_EQ(option(etc(), "7L3012345678", "common", "setpoint_limited_current"), "10");
  EXPECT_EQ(option(etc(), "7L3012345678", "common", "end_session_configuration"), "<missing>");
  EXPECT_EQ(option(rt(), "7W1012345678_rt", "schuko", "fsm"), "initializing");
  EXPECT_EQ(option(etc(), "fernscan", "internal", "chargingpoints"), "3");
  EXPECT_EQ(option(rt(), "fernscan_rt", "internal", "chargingpoints"), "3");

  // Objects in the order they were added: per point its connectors, then
  // the point; 7K's two logical connectors each before their sockets.
  auto list = broker.tool({"list"});
  EXPECT_NE(list.out.find("7K2012345678.mennekesright"), std::string::npos);
  ASSERT_TRUE(testkit::wait_until([&] {
    return testkit::count(testkit::slurp(root.path("adds.txt")), "7L3012345678") >= 2;
  }));
  std::string adds = testkit::slurp(root.path("adds.txt"));
  const char *order[] = {"7W1012345678.schuko",        "\"7W1012345678\"",
                         "7K2012345678.schukomennekesleft", "7K2012345678.schukoleft",
                         "7K2012345678.mennekesleft",  "7K2012345678.schukomennekesright",
                         "7K2012345678.schukoright",   "7K2012345678.mennekesright",
                         "\"7K2012345678\"",           "7L3012345678.mennekes",
                         "\"7L3012345678\""};
  size_t at = 0;
  for (const char *name : order) {
    size_t p = adds.find(name, at);
    ASSERT_NE(p, std::string::npos) << name << " after " << at << " in " << adds;
    at = p;
  }

  // A discovery event of the gateway during polling ends the process.
  EXPECT_EQ(broker.tool({"send", "mbusd.discovery", "{}"}).code, 0);
  EXPECT_EQ(exit_status(), 0) << log();
  EXPECT_NE(log().find("exit_due_to_register_smart_current"), std::string::npos);
}

TEST_F(Poller, ShortCountRescansTwiceThenInitialises) {
  root.write("etc/config/fernscan", "\nconfig internal 'internal'\n\toption chargingpoints '3'\n");
  ASSERT_TRUE(sim.start({"1=7W1012345678", "2=7N1012345679"}));
  sim.command(R"({"cmd":"fail","unit":2,"on":true})");
  start_daemon();
  silence();
  ASSERT_TRUE(wait_log("too much holdings modbus errors from 2")) << log();
  EXPECT_EQ(testkit::count(log(), "few charging points??, retry"), 3) << log();
  EXPECT_EQ(testkit::count(log(), "2 cps"), 3) << log();
  EXPECT_EQ(option(etc(), "fernscan", "internal", "chargingpoints"), "2");
  // The retries are used up: the next discovery takes two at once.
  sim.command(R"({"cmd":"fail","unit":2,"on":false})");
  silence(2);
  ASSERT_TRUE(wait_log("entry polling_charging_points")) << log();
  EXPECT_EQ(testkit::count(log(), "2 cps"), 4) << log();
  EXPECT_EQ(testkit::count(log(), "few charging points??, retry"), 3) << log();
}

TEST_F(Poller, ChangedSerialAfterFailedHoldingsEndsTheProcess) {
  ASSERT_TRUE(sim.start({"1=7W1012345678"}));
  sim.command(R"({"cmd":"fail","unit":1,"on":true})");
  start_daemon();
  silence();
  ASSERT_TRUE(wait_log("too much holdings modbus errors from 1")) << log();
  sim.command(R"({"cmd":"fail","unit":1,"on":false})");
  sim.command(R"({"cmd":"serial","unit":1,"serial":"7W1099999999"})");
  silence(2);
  EXPECT_EQ(exit_status(), 0) << log();
  EXPECT_NE(log().find("newlan -> restart fernscan"), std::string::npos);
  // A discovery that found points set the wait back to 10 (+1).
  EXPECT_EQ(testkit::count(log(), "wait 11 seconds..."), 2);
}

TEST_F(Poller, MovedSerialAfterFailedHoldingsEndsTheProcess) {
  ASSERT_TRUE(sim.start({"3=7W1012345678"}));
  sim.command(R"({"cmd":"fail","unit":3,"on":true})");
  start_daemon();
  silence();
  ASSERT_TRUE(wait_log("too much holdings modbus errors from 3")) << log();
  sim.command(R"({"cmd":"remove","unit":3})");
  sim.command(R"({"cmd":"add","unit":4,"serial":"7W1012345678"})");
  silence(2);
  EXPECT_EQ(exit_status(), 0) << log();
}

TEST_F(Poller, BadAnswersMakeNoPoint) {
  // 13 bytes; 65 bytes; a path; lowercase.
  ASSERT_TRUE(sim.start({"1=7W1012345678", "2=7W1012345679", "3=7W1012345670", "4=7W1012345671"}));
  sim.command(R"({"cmd":"slave_id","unit":1,"hex":"01ff37573130313233343536"})");
  sim.command(std::string(R"({"cmd":"slave_id","unit":2,"hex":")") + std::string(128, '4') + "\"}");
  sim.command(R"({"cmd":"serial","unit":3,"serial":"../../xxxxxx"})");
  sim.command(R"({"cmd":"serial","unit":4,"serial":"7w1012345671"})");
  ASSERT_TRUE(sim.wait_log(R"("ok": true)", 4));
  start_daemon();
  silence();
  ASSERT_TRUE(wait_log("Report slave id 1 error, bytes 13")) << log();
  ASSERT_TRUE(wait_log("Report slave id 2 error, bytes 65")) << log();
  ASSERT_TRUE(wait_log("report slave id 4: serial number [7w1012345671]")) << log();
  EXPECT_NE(log().find("report slave id 3: serial number [../../xxxxxx]"), std::string::npos);
  daemon.stop();
  namespace fs = std::filesystem;
  // The broker and the simulator still run: files may come and go meanwhile.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root.dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string p = it->path().string();
    EXPECT_EQ(p.find("xxxx"), std::string::npos) << p;
    EXPECT_EQ(p.find("7w"), std::string::npos) << p;
  }
  EXPECT_FALSE(fs::exists(root.path("x")));
}

// Whether a process sleeps in the kernel (the library's pause before it
// tries the gateway again), as its wait channel shows; true where the
// kernel does not show it ("0"), so that the test goes on.
bool sleeping(pid_t pid) {
  const std::string w = testkit::slurp("/proc/" + std::to_string(pid) + "/wchan");
  return w == "0" || w.find("sleep") != std::string::npos;
}

// A TERM ends the poller with status 0 within the station's stop time (the
// launcher kills a program 10 s after its TERM), whatever its exchange with
// the gateway is doing: polling, blocked on a gateway that went away (the
// library's link recovery retried such a request without end, and the
// TERM waited for it), waiting for a point that stopped answering, or
// probing for points with no gateway at all. Nothing after the TERM is a
// warning or an error, but where the point's silence is one.
TEST_F(Poller, TermEndsItWhateverTheGatewayDoes) {
  enum How { POLLING, GATEWAY_GONE, POINT_SILENT, NO_GATEWAY };
  struct Case {
    const char *what;
    How how;
  };
  const Case cases[] = {
      {"polling", POLLING},
      {"the gateway gone while polling", GATEWAY_GONE},
      {"a point silent while polled", POINT_SILENT},
      {"discovery without a gateway", NO_GATEWAY},
  };
  constexpr int kStopMs = 9000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.how != NO_GATEWAY) ASSERT_TRUE(sim.start({"1=7W1012345678"}));
    start_daemon();
    silence();
    ASSERT_TRUE(wait_log(c.how == NO_GATEWAY ? "entry discovery" : "entry polling_charging_points")) << log();
    if (c.how == GATEWAY_GONE) sim.stop();
    if (c.how == POINT_SILENT) ASSERT_TRUE(sim.command(R"({"cmd":"silence","unit":1,"on":true})"));
    if (c.how != POLLING) EXPECT_TRUE(testkit::wait_until([&] { return sleeping(daemon.pid()); })) << log();
    const size_t mark = log().size();
    daemon.kill(SIGTERM);
    int status = 0;
    const bool ended = daemon.wait_for(kStopMs, status);
    EXPECT_TRUE(ended) << "still running " << kStopMs << " ms after its TERM\n" << log().substr(mark);
    if (ended) EXPECT_EQ(testkit::exit_code(status), 0);
    const std::string after = log().substr(mark);
    if (c.how != POINT_SILENT) {
      EXPECT_EQ(after.find("WARN]"), std::string::npos) << after;
      EXPECT_EQ(after.find("ERR]"), std::string::npos) << after;
    }
    daemon.stop();
    sim.stop();
  }
}

TEST_F(Poller, LateSimulatorIsRecoveredFrom) {
  start_daemon();
  ASSERT_TRUE(wait_log("seconds...")) << log();
  ASSERT_TRUE(sim.start({"2=7T1012345678"}));
  silence();
  ASSERT_TRUE(wait_log("entry polling_charging_points")) << log();
}

TEST_F(Poller, ClockFromTheFirstPointWithADate) {
  std::string clock = root.write("clock", "0\n");
  ASSERT_TRUE(sim.start({"3=7K2012345678", "5=7L3012345678"}));
  sim.command(R"({"cmd":"set","unit":3,"kind":"input","item":6,"value":1700000000})");
  sim.command(R"({"cmd":"set","unit":5,"kind":"input","item":6,"value":1600000000})");
  ASSERT_TRUE(sim.wait_log(R"("ok": true)", 2));
  start_daemon(clock);
  silence();
  ASSERT_TRUE(wait_log("entry polling_charging_points")) << log();
  EXPECT_EQ(testkit::slurp(clock), "1700000000\n");
  EXPECT_NE(log().find("now pdr 1700000000"), std::string::npos);
  EXPECT_EQ(log().find("now pdr 1600000000"), std::string::npos);
  EXPECT_NE(log().find("empty modbusid at [0]"), std::string::npos);
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::slurp(hwclock_log) == "-u -w\n-u -w\n"; }));
}

TEST_F(Poller, NothingAnswersAndTheWaitGrows) {
  ASSERT_TRUE(sim.start({}));
  start_daemon();
  silence();
  ASSERT_TRUE(wait_log("entry discovery")) << log();
  // A full pass over ten missing units, then the gateway asks again.
  EXPECT_EQ(broker.tool({"send", "mbusd.discovery", "{}"}).code, 0);
  silence(2);
  EXPECT_EQ(broker.tool({"send", "mbusd.discovery", "{}"}).code, 0);
  ASSERT_TRUE(wait_log("wait 13 seconds...")) << log();
  EXPECT_NE(log().find("wait 12 seconds..."), std::string::npos);
  EXPECT_EQ(log().find("dump_discovery]"), std::string::npos);
  EXPECT_TRUE(daemon.running());
}

TEST_F(Poller, WithoutTheBusItEnds) {
  broker.stop();
  start_daemon();
  EXPECT_EQ(exit_status(), 255);
  EXPECT_NE(log().find("Failed to connect to ubus"), std::string::npos);
}

TEST_F(Poller, MissingPluginFailsItsExchanges) {
  std::filesystem::remove(root.path("usr/lib/libmodbus_map_burgan.so"));
  ASSERT_TRUE(sim.start({"1=7W1012345678"}));
  start_daemon();
  silence();
  ASSERT_TRUE(wait_log("too much holdings modbus errors from 1")) << log();
  EXPECT_NE(log().find("Error loading default modbus map"), std::string::npos);
  EXPECT_TRUE(daemon.running());
}

TEST_F(Poller, LargeRunTimeChangeFileIsCommittedHourly) {
  ASSERT_TRUE(sim.start({"1=7W1012345678", "2=7N1012345678"}));
  start_daemon({}, "1000");  // an hour in 3.6 s
  ASSERT_TRUE(wait_log("entry polling_charging_points")) << log();
  std::string big, small = "7N1012345678_rt.common.now='1'\n";
  while (big.size() < 100000) big += "7W1012345678_rt.common.now='1'\n";
  std::string big_file = root.write("tmp/.uci/7W1012345678_rt", big);
  std::string small_file = root.write("tmp/.uci/7N1012345678_rt", small);
  ASSERT_TRUE(wait_log("commit rt file 7W1012345678", 2)) << log();
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::slurp(big_file).empty(); }));
  EXPECT_EQ(testkit::count(log(), "commit rt file 7N1012345678"), 1);
  EXPECT_EQ(testkit::slurp(small_file), small);
  EXPECT_EQ(option(rt(), "7W1012345678_rt", "common", "now"), "1");
}

// The day energy of the point at slave id 1 (table entry 0), under the
// daemon's own clock (frozen at 21:00 UTC, so the timers repeat) and a
// thousandfold time scale: published each 1.8 s from half past, reset at the
// midnight 10.8 s after the start. The point at id 3 is neither published
// nor reset.
TEST_F(Poller, DayEnergyOfTheFirstPointPublishedAndResetAtMidnight) {
  std::string clock = root.write("clock", "1780347600\n");  // 2026-06-01 21:00:00 UTC
  root.write("tmp/.config/7W1012345678_rt", "\nconfig common 'common'\n\toption daily_energy '1234'\n");
  root.write("tmp/.config/7K2012345678_rt", "\nconfig common 'common'\n\toption daily_energy '55'\n");
  ASSERT_TRUE(sim.start({"1=7W1012345678", "3=7K2012345678"}));
  testkit::Process listen;
  std::string events = root.path("events.txt");
  ASSERT_TRUE(broker.spawn_tool(listen, {"listen", "*"}, events));
  start_daemon(clock, "1000");
  ASSERT_TRUE(wait_log("publish stats in 1800 seconds")) << log();
  EXPECT_NE(log().find("reset stats in 10800 seconds"), std::string::npos) << log();
  auto wait_event = [&](const std::string &needle, int timeout_ms) {
    return testkit::wait_until([&] { return testkit::count(testkit::slurp(events), needle) >= 1; }, timeout_ms);
  };
  EXPECT_TRUE(wait_event(R"("7W1012345678.day_energy": {"total_energy":1234})", testkit::kWaitMs)) << log();
  EXPECT_TRUE(wait_log("7W1012345678 e 1234")) << log();

  EXPECT_TRUE(wait_event(R"("7W1012345678.day_energy": {"total_energy":0})", testkit::kWaitMs)) << testkit::slurp(events);
  EXPECT_TRUE(wait_log("reset stats in 10800 seconds", 2)) << log();
  EXPECT_EQ(option(rt(), "7W1012345678_rt", "common", "daily_energy"), "0");
  EXPECT_EQ(option(rt(), "7K2012345678_rt", "common", "daily_energy"), "55");
  // Only the first point publishes.
  std::string ev = testkit::slurp(events);
  EXPECT_EQ(testkit::count(ev, ".day_energy\""), testkit::count(ev, "\"7W1012345678.day_energy\"")) << ev;
  EXPECT_TRUE(daemon.running());
}

// Without a point at slave id 1 no day energy is published or reset.
TEST_F(Poller, DayEnergyWithoutAPointAtTheFirstId) {
  std::string clock = root.write("clock", "1780347600\n");
  root.write("tmp/.config/7W1012345678_rt", "\nconfig common 'common'\n\toption daily_energy '1234'\n");
  ASSERT_TRUE(sim.start({"2=7W1012345678"}));
  testkit::Process listen;
  std::string events = root.path("events.txt");
  ASSERT_TRUE(broker.spawn_tool(listen, {"listen", "*"}, events));
  start_daemon(clock, "1000");
  // Past one publication and one midnight.
  ASSERT_TRUE(wait_log("reset stats in 10800 seconds", 2)) << log();
  EXPECT_EQ(testkit::count(testkit::slurp(events), ".day_energy"), 0) << testkit::slurp(events);
  EXPECT_EQ(option(rt(), "7W1012345678_rt", "common", "daily_energy"), "1234");
}

// The hex of a status record (input item 5 of one connector).
std::string record(int32_t energy, int32_t power, const std::string &uid, uint32_t warnings, int16_t state) {
  std::string bytes(30, '\0');
  memcpy(&bytes[0], &energy, 4);
  memcpy(&bytes[4], &power, 4);
  memcpy(&bytes[8], uid.data(), uid.size() < 16 ? uid.size() : 16);
  memcpy(&bytes[24], &warnings, 4);
  memcpy(&bytes[28], &state, 2);
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

TEST_F(Poller, SessionOfAOneConnectorPoint) {
  ASSERT_TRUE(sim.start({"1=7W1012345678"}));
  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":4,"value":1})");
  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":5,"value":")" + record(0, 0, "00000000", 0, 1) + "\"}");
  ASSERT_TRUE(sim.wait_log(R"("ok": true)", 2));
  testkit::Process listen;
  std::string events = root.path("events.txt");
  ASSERT_TRUE(broker.spawn_tool(listen, {"listen", "7W1012345678*"}, events));
  start_daemon();
  silence();
  ASSERT_TRUE(wait_log("entry polling_charging_points")) << log();
  auto wait_event = [&](const std::string &needle, int n = 1) {
    return testkit::wait_until([&] { return testkit::count(testkit::slurp(events), needle) >= n; }, testkit::kWaitMs);
  };
  EXPECT_TRUE(wait_event(R"("7W1012345678.schuko.modbus_id": {"modbus_id":1})"));
  EXPECT_TRUE(wait_event(R"("7W1012345678.schuko.fsm": {"fsm":"available"})"));

  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":4,"value":3})");
  EXPECT_TRUE(wait_event(R"({"fsm":"waiting plug"})")) << testkit::slurp(events);
  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":7,"value":1})");
  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":5,"value":")" + record(100, 3000, "CAFE0001", 0x11, 4) + "\"}");
  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":12,"value":[1000,1600,0]})");
  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":4,"value":4})");
  EXPECT_TRUE(wait_event(R"("7W1012345678.schuko.plugged": {"connector":1})")) << testkit::slurp(events);
  EXPECT_TRUE(wait_event(R"({"fsm":"charging"})"));
  EXPECT_TRUE(wait_event(R"("7W1012345678.schuko.energy": {"energy":100,"computed_energy":100})"))
      << testkit::slurp(events);
  EXPECT_TRUE(wait_event(R"("7W1012345678.power": {"power":3000})"));
  EXPECT_TRUE(wait_event(R"("7W1012345678.schuko.warning": {"warnings":"33 - powermeter comm error","onoff":1})"));
  // 7W10...: three-phase, R and S exchanged, in amperes.
  EXPECT_TRUE(wait_event(R"("7W1012345678.schuko.currents": {"c_r":16.000000,"c_s":10.000000,"c_t":0.000000})"))
      << testkit::slurp(events);
  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":5,"value":")" + record(400, 3000, "CAFE0001", 0x11, 4) + "\"}");
  EXPECT_TRUE(wait_event(R"({"energy":400,)"));
  // A jump of 1500 Wh counts nothing.
  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":5,"value":")" + record(1900, 3000, "CAFE0001", 0x11, 4) + "\"}");
  EXPECT_TRUE(wait_event(R"({"energy":1900,)"));
  EXPECT_TRUE(wait_log("wrong delta energy? 1500 = 1900 - 400")) << log();
  EXPECT_TRUE(testkit::wait_until([&] { return option(rt(), "7W1012345678_rt", "common", "daily_energy") == "400"; }))
      << option(rt(), "7W1012345678_rt", "common", "daily_energy");

  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":5,"value":")" + record(1900, 0, "CAFE0001", 0, 6) + "\"}");
  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":4,"value":6})");
  EXPECT_TRUE(wait_event(R"({"fsm":"waiting unplug"})")) << testkit::slurp(events);
  EXPECT_TRUE(wait_event(R"({"warnings":"33 - powermeter comm error","onoff":0})"));
  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":7,"value":0})");
  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":4,"value":1})");
  EXPECT_TRUE(wait_event(R"("7W1012345678.schuko.fsm": {"fsm":"available"})", 2)) << testkit::slurp(events);
  EXPECT_TRUE(wait_event(R"("7W1012345678.schuko.energy": {"energy":0,"computed_energy":0})"));
  EXPECT_TRUE(testkit::wait_until([&] { return option(rt(), "7W1012345678_rt", "schuko", "fsm") == "available"; }));
  EXPECT_TRUE(testkit::wait_until([&] { return option(rt(), "7W1012345678_rt", "schuko", "energy") == "0"; }));
  // One journal row for the session, one per warning change.
  EXPECT_TRUE(wait_event(R"("7W1012345678.schuko.session_stats": {"open_date":")")) << testkit::slurp(events);
  std::string sessions = testkit::slurp(root.path("etc/sessions.csv"));
  EXPECT_EQ(testkit::count(sessions, "\n"), 1) << sessions;
  EXPECT_EQ(sessions.rfind("\"7W1012345678.schuko\",\"", 0), 0u) << sessions;
  EXPECT_NE(sessions.find(",\"1900\",\"unknown\"\n"), std::string::npos) << sessions;
  std::string warnings = testkit::slurp(root.path("etc/warnings.csv"));
  EXPECT_EQ(testkit::count(warnings, "\"33 - powermeter comm error\",\"on\""), 1) << warnings;
  EXPECT_EQ(testkit::count(warnings, "\"off\"\n"), 2) << warnings;
  // The fsm events came in the order of the session.
  std::string ev = testkit::slurp(events);
  size_t a = ev.find("waiting plug"), b = ev.find("\"charging\""), c = ev.find("waiting unplug");
  EXPECT_TRUE(a < b && b < c) << ev;

  // A point that stops answering: four retries, then the process ends.
  sim.command(R"({"cmd":"silence","unit":1,"on":true})");
  // While errors are counted the gateway's discovery event only logs.
  ASSERT_TRUE(wait_log("TOO MUCH MODBUS ERRORS 1 modbusid 1")) << log();
  EXPECT_EQ(broker.tool({"send", "mbusd.discovery", "{}"}).code, 0);
  EXPECT_TRUE(wait_log("mbusd discovery with modbus errors, do nothing")) << log();
  EXPECT_EQ(exit_status(30000), 0) << log();
  EXPECT_TRUE(wait_log("TOO MUCH MODBUS ERRORS 5 modbusid 1"));
}

TEST_F(Poller, TwoConnectorPointLeftChargingRightPlugout) {
  ASSERT_TRUE(sim.start({"3=7K2012345678"}));
  auto set5 = [&](const std::string &left, const std::string &right) {
    sim.command(R"({"cmd":"set","unit":3,"kind":"input","item":5,"value":")" + left + right + "\"}");
  };
  sim.command(R"({"cmd":"set","unit":3,"kind":"input","item":4,"value":[1,1]})");
  set5(record(0, 0, "00000000", 0, 1), record(0, 0, "00000000", 0, 1));
  ASSERT_TRUE(sim.wait_log(R"("ok": true)", 2));
  testkit::Process listen;
  std::string events = root.path("events.txt");
  ASSERT_TRUE(broker.spawn_tool(listen, {"listen", "7K2012345678*"}, events));
  start_daemon();
  silence();
  ASSERT_TRUE(wait_log("entry polling_charging_points")) << log();
  auto wait_event = [&](const std::string &needle, int n = 1) {
    return testkit::wait_until([&] { return testkit::count(testkit::slurp(events), needle) >= n; }, testkit::kWaitMs);
  };
  EXPECT_TRUE(wait_event(R"("7K2012345678.modbus_id": {"modbus_id":3})"));

  // The left connector starts charging on its type-2 socket.
  sim.command(R"({"cmd":"set","unit":3,"kind":"input","item":7,"value":[2,0]})");
  set5(record(500, 7000, "CARD0001", 0, 4), record(0, 0, "00000000", 0, 1));
  sim.command(R"({"cmd":"set","unit":3,"kind":"input","item":4,"value":[4,1]})");
  EXPECT_TRUE(wait_event(R"("7K2012345678.mennekesleft.plugged": {"connector":1})")) << testkit::slurp(events);
  EXPECT_TRUE(wait_event(R"("7K2012345678.schukomennekesleft.fsm": {"fsm":"charging"})"));
  set5(record(600, 7000, "CARD0001", 0, 4), record(0, 0, "00000000", 0, 1));
  EXPECT_TRUE(wait_event(R"("7K2012345678.mennekesleft.energy": {"energy":600,)")) << testkit::slurp(events);
  EXPECT_TRUE(wait_event(R"("7K2012345678.power": {"power":7000})"));

  // The right one reports an auth plugout without a known socket: the plug
  // and state sequence is replayed for the socket it names.
  sim.command(R"({"cmd":"set","unit":3,"kind":"input","item":7,"value":[2,1]})");
  set5(record(600, 7000, "CARD0001", 0, 4), record(0, 0, "00000000", 0, 5));
  EXPECT_TRUE(wait_event(R"({"fsm":"auth plugout"})")) << testkit::slurp(events) << log();
  std::string ev = testkit::slurp(events);
  size_t a = ev.find(R"("7K2012345678.schukoright.plugged": {"connector":1})");
  size_t b = ev.find(R"("7K2012345678.schukomennekesright.fsm": {"fsm":"charging"})");
  size_t c = ev.find(R"("7K2012345678.schukoright.plugged": {"connector":0})");
  size_t d = ev.find(R"("7K2012345678.schukomennekesright.fsm": {"fsm":"auth plugout"})");
  EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << ev;
  EXPECT_NE(log().find("wrong pcid at auth plugout!"), std::string::npos);
  EXPECT_TRUE(testkit::wait_until(
      [&] { return option(rt(), "7K2012345678_rt", "schukomennekesright", "connector_id") == "1"; }));
  EXPECT_EQ(option(rt(), "7K2012345678_rt", "schukomennekesleft", "connector_id"), "2");
  // No energy ever went to the right sockets.
  EXPECT_EQ(ev.find("right.energy\": {\"energy\":6"), std::string::npos);
}

TEST_F(Poller, AuthorizationsSetpointsAndRequestsBecomeWrites) {
  ASSERT_TRUE(sim.start({"1=7W1012345678", "3=7K2012345678"}));
  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":4,"value":6})");
  sim.command(R"({"cmd":"set","unit":1,"kind":"input","item":5,"value":")" + record(0, 0, "", 0, 6) + "\"}");
  sim.command(R"({"cmd":"set","unit":3,"kind":"input","item":4,"value":[1,1]})");
  sim.command(R"({"cmd":"set","unit":3,"kind":"input","item":5,"value":")" + record(0, 0, "", 0, 1) +
              record(700, 0, "", 0x04, 1) + "\"}");
  ASSERT_TRUE(sim.wait_log(R"("ok": true)", 4));
  testkit::Process listen;
  std::string events = root.path("events.txt");
  ASSERT_TRUE(broker.spawn_tool(listen, {"listen", "7K2012345678*"}, events));
  start_daemon();
  silence();
  ASSERT_TRUE(wait_log("entry polling_charging_points")) << log();
  auto send = [&](const std::string &ev, const std::string &msg) {
    EXPECT_EQ(broker.tool({"send", ev, msg}).code, 0) << ev;
  };
  auto writes = [&](const std::string &needle) { return sim.wait_log(needle, 1, testkit::kWaitMs); };
  const std::string right = "7K2012345678.schukomennekesright";

  send(right + ".authorization_in_progress", R"({"uid":"CAFE"})");
  EXPECT_TRUE(writes(R"("unit": 3, "address": 1011, "kind": "misc", "item": 1, "lc": 1, "values": [2])")) << sim.log();
  // Waiting unplug: nothing to write.
  send("7W1012345678.schuko.authorization_in_progress", R"({"uid":"CAFE"})");
  send(right + ".open_authorization", R"({"uid":"CAFE","accepted":0,"reason":"blocked_tag"})");
  EXPECT_TRUE(writes(R"("address": 1021, "kind": "misc", "item": 2, "lc": 1, "values": [2])")) << sim.log();
  send(right + ".open_authorization", R"({"uid":"CAFE","accepted":0,"reason":"whatever"})");
  EXPECT_TRUE(writes(R"("item": 2, "lc": 1, "values": [9])")) << sim.log();
  send("7K2012345678.schukoright.open_authorization", R"({"uid":"CAFE","accepted":1})");
  EXPECT_TRUE(writes(R"("item": 1, "lc": 1, "values": [3])")) << sim.log();
  send(right + ".open_authorization", R"({"uid":"CAFE"})");  // no verdict: ignored
  send("7K2012345678.schukomennekesleft.close_authorization", R"({"uid":"CAFE","accepted":1})");
  EXPECT_TRUE(writes(R"("item": 1, "lc": 0, "values": [6])")) << sim.log();
  send("7W1012345678.schuko.smart_current", R"({"amps":70000})");
  EXPECT_TRUE(writes(R"("unit": 1, "address": 1060, "kind": "misc", "item": 10, "lc": 0, "values": [65535])"))
      << sim.log();
  EXPECT_TRUE(testkit::wait_until(
      [&] { return option(etc(), "7K2012345678", "schukomennekesright", "uid_session") == "CAFE"; }));
  EXPECT_EQ(testkit::count(sim.log(), R"("unit": 1, "address": 1010)"), 0);
  EXPECT_EQ(testkit::count(sim.log(), R"("values": [9])"), 1);

  // Requests for stored values.
  send(right + ".get_energy", "{}");
  EXPECT_TRUE(testkit::wait_until([&] {
    return testkit::slurp(events).find(R"("7K2012345678.schukomennekesright.energy": {"energy":700,)") !=
           std::string::npos;
  })) << testkit::slurp(events);
  send(right + ".get_warnings", "{}");
  EXPECT_TRUE(testkit::wait_until([&] {
    return testkit::count(testkit::slurp(events), R"("7K2012345678.schukomennekesright.warning": {"warnings":"11 - open door","onoff":1})") == 2;
  })) << testkit::slurp(events);

  // The clock event of the backend link: one broadcast reaches both points.
  int before = testkit::count(sim.log(), R"("address": 1000)");
  send("chargingpoints.sync_datetime", "{}");
  EXPECT_TRUE(sim.wait_log(R"("address": 1000)", before + 2));
  EXPECT_TRUE(daemon.running());
}

TEST_F(Poller, ConnectorMethodsWriteThePoint) {
  ASSERT_TRUE(sim.start({"1=7W1012345678:w-1.0", "3=7K2012345678"}));
  start_daemon();
  silence();
  ASSERT_TRUE(wait_log("entry polling_charging_points")) << log();
  auto call = [&](const std::string &obj, const std::string &m, const std::string &msg = "{}") {
    return broker.tool({"call", obj, m, msg});
  };
  auto writes = [&](const std::string &needle, int n = 1) { return sim.wait_log(needle, n, testkit::kWaitMs); };

  auto r = call("fernscan", "discovered");
  EXPECT_NE(r.out.find("\"cps\": 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"sns\": \"7W1012345678,7K2012345678\""), std::string::npos) << r.out;
  r = call("7W1012345678.schuko", "get_sw_version");
  EXPECT_NE(r.out.find("w-1.0"), std::string::npos) << r.out;

  // set_fsm: reset passes 1 attempt; standby is kept in the package.
  EXPECT_EQ(call("7W1012345678.schuko", "set_fsm", R"({"fsm":"reset"})").code, 0);
  EXPECT_TRUE(writes(R"("unit": 1, "address": 1010, "kind": "misc", "item": 1, "lc": 0, "values": [15])"));
  EXPECT_EQ(call("7W1012345678.schuko", "set_fsm", R"({"fsm":"standby"})").code, 0);
  EXPECT_TRUE(writes(R"("item": 1, "lc": 0, "values": [14])"));
  EXPECT_NE(testkit::slurp(root.path("etc/config/7W1012345678")).find("option standby 'on'"), std::string::npos);
  int before = testkit::count(sim.log(), R"("kind": "misc", "item": 1)");
  EXPECT_NE(call("7W1012345678.schuko", "set_fsm", R"({"fsm":"bogus"})").code, 0);
  EXPECT_EQ(testkit::count(sim.log(), R"("kind": "misc", "item": 1)"), before);

  // Locks: 0 locks (1), anything else unlocks (0).
  call("7W1012345678.schuko", "set_lock_door", R"({"door":0})");
  call("7W1012345678.schuko", "set_lock_door", R"({"door":1})");
  call("7W1012345678.schuko", "set_lock_door", R"({"door":2})");
  EXPECT_TRUE(writes(R"("unit": 1, "address": 2, "kind": "coil", "item": 2, "lc": 0, "values": [0])", 2)) << sim.log();
  EXPECT_EQ(testkit::count(sim.log(), R"("unit": 1, "address": 2, "kind": "coil", "item": 2, "lc": 0, "values": [1])"), 1);
  call("7K2012345678.mennekesright", "set_lock_m3", R"({"lockm3":0})");
  EXPECT_TRUE(writes(R"("unit": 3, "address": 13, "kind": "coil", "item": 3, "lc": 1, "values": [1])")) << sim.log();
  // Contactors by socket word and side.
  call("7K2012345678.mennekesleft", "set_contactor", R"({"contactor":1})");
  EXPECT_TRUE(writes(R"("unit": 3, "address": 1, "kind": "coil", "item": 1, "lc": 0, "values": [1])")) << sim.log();
  call("7K2012345678.schukoright", "set_contactor", R"({"contactor":1})");
  EXPECT_TRUE(writes(R"("unit": 3, "address": 10, "kind": "coil", "item": 0, "lc": 1, "values": [1])")) << sim.log();
  call("7K2012345678.schukomennekesright", "set_leds", R"({"g":1})");
  EXPECT_TRUE(writes(R"("unit": 3, "address": 15, "kind": "coil", "item": 5, "lc": 1, "values": [1])")) << sim.log();
  // The uid's 16 characters, always on connector 0.
  call("7K2012345678.schukomennekesright", "set_uid", R"({"uid":"CAFE0123"})");
  EXPECT_TRUE(writes(R"("unit": 3, "address": 1030, "kind": "misc", "item": 3, "lc": 0, "values": [16707, 17734, 12592, 13106, 0, 0, 0, 0])"))
      << sim.log();

  r = call("7K2012345678.mennekesright", "get_logical_connector");
  EXPECT_NE(r.out.find("\"logical_connector\": \"schukomennekesright\""), std::string::npos) << r.out;
  r = call("7K2012345678.schukomennekesleft", "get_plugged");
  EXPECT_NE(r.out.find("\"plugged\": 0"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("connector"), std::string::npos) << r.out;
  r = call("7K2012345678.schukomennekesleft", "get_fsm");
  EXPECT_NE(r.out.find("\"fsm\""), std::string::npos) << r.out;

  // A failed write still replies, with an error status (the reads go on:
  // failed polls would end the daemon).
  sim.command(R"({"cmd":"fail","unit":1,"on":true,"writes":true})");
  ASSERT_TRUE(sim.wait_log(R"("cmd": "fail", "ok": true)"));
  r = call("7W1012345678.schuko", "set_lock_door", R"({"door":0})");
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(wait_log("set lock door on 7W1012345678.schuko error: modbus lc 0 door 0"));
}

TEST_F(Poller, ConfigurationOfConnectorsAndPoints) {
  ASSERT_TRUE(sim.start({"1=7W1012345678", "3=7K2012345678"}));
  sim.command(R"({"cmd":"set","unit":1,"kind":"holding","item":9,"value":30})");
  sim.command(R"({"cmd":"set","unit":1,"kind":"holding","item":26,"value":6})");
  sim.command(R"({"cmd":"set","unit":3,"kind":"holding","item":0,"value":9})");
  sim.command(R"({"cmd":"set","unit":3,"kind":"holding","item":10,"value":2})");
  ASSERT_TRUE(sim.wait_log(R"("ok": true)", 4));
  testkit::BusPeer peer{root, broker};
  ASSERT_TRUE(peer.start(R"({"objects":[
    {"name":"talvend","methods":{"set_configuration":[{"reply":{}}],
                                 "get_configuration":[{"reply":{"heartbeat":60,"nested":{"a":1}}}],
                                 "get_status":[{"reply":{"online":true}}]}},
    {"name":"quelmard","methods":{"get_configuration":[{"reply":{"x":1},"delay_ms":800}],
                                  "set_configuration":[{"reply":{}}]}}]})"));
  start_daemon();
  silence();
  ASSERT_TRUE(wait_log("entry polling_charging_points")) << log();
  auto call = [&](const std::string &obj, const std::string &m, const std::string &msg = "{}") {
    return broker.tool({"call", obj, m, msg});
  };
  auto writes = [&](const std::string &needle, int n = 1) { return sim.wait_log(needle, n, testkit::kWaitMs); };

  // A repeat of the stored values writes only item 9.
  auto r = call("7W1012345678.schuko", "set_configuration", R"({"end_session":6,"client":0})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(writes(R"("unit": 1, "address": 109, "kind": "holding", "item": 9, "lc": 0, "values": [30])"));
  EXPECT_EQ(testkit::count(sim.log(), R"("unit": 1, "address": 226)"), 0);
  // end_session 6 then the unlock bit: 6 stays, then 7 (one write: 6 is stored).
  call("7W1012345678.schuko", "set_configuration",
       R"({"end_session":6,"unlock_connector_on_ev_side_disconnect":true,"company":"A very long company name that goes on"})");
  EXPECT_TRUE(writes(R"("unit": 1, "address": 226, "kind": "holding", "item": 26, "lc": 0, "values": [7])")) << sim.log();
  EXPECT_TRUE(testkit::wait_until([&] {
    return option(etc(), "7W1012345678", "common", "company") == "A very long company name that g";
  })) << option(etc(), "7W1012345678", "common", "company");
  EXPECT_EQ(option(etc(), "7W1012345678", "common", "end_session_configuration"), "7");

  // get_configuration reads the point: language 9 is "unknown".
  r = call("7K2012345678.schukomennekesleft", "get_configuration");
  EXPECT_NE(r.out.find("\"language\": \"unknown\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"timeout plugin detection\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"connection_timeout\": 30"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"disable_door\""), std::string::npos) << r.out;
  EXPECT_EQ(option(etc(), "7K2012345678", "common", "language"), "9");

  // The point object: stop_transaction writes the whole value 1.
  r = call("7W1012345678", "set_configuration",
           R"({"stop_transaction_on_ev_side_disconnect":true,"hmi":{"language":"xx","company":"B"},"ocpp":{"heartbeat":30}})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(writes(R"("unit": 1, "address": 226, "kind": "holding", "item": 26, "lc": 0, "values": [1])")) << sim.log();
  EXPECT_TRUE(peer.wait_log(R"("type":"call","object":"talvend","method":"set_configuration","args":{"heartbeat":30})"))
      << peer.log();
  EXPECT_TRUE(writes(R"("unit": 1, "address": 120, "kind": "holding", "item": 6)"));

  // get_configuration: nested replies; the slow load manager is left out.
  r = call("7K2012345678", "get_configuration");
  EXPECT_NE(r.out.find("\"ocpp\": {"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"nested\": {"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("smartcharging"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"connection_timeout\": 30"), std::string::npos) << r.out;

  // get_status: remote validation off, no call to the backend link.
  r = call("7W1012345678", "get_status");
  EXPECT_NE(r.out.find("\"schuko\": {"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ocpp"), std::string::npos) << r.out;
  EXPECT_EQ(testkit::count(peer.log(), "get_status"), 0);
  call("7W1012345678", "set_configuration", R"({"remote_auth":1})");
  EXPECT_TRUE(writes(R"("unit": 1, "address": 105, "kind": "holding", "item": 5, "lc": 0, "values": [1])"));
  r = call("7W1012345678", "get_status");
  EXPECT_NE(r.out.find("\"online\": true"), std::string::npos) << r.out;

  // set_status on the right-hand connector of the 7K point.
  EXPECT_EQ(call("7K2012345678", "set_status", R"({"connector":"schukomennekesright","state":"standby"})").code, 0);
  EXPECT_TRUE(writes(R"("unit": 3, "address": 1011, "kind": "misc", "item": 1, "lc": 1, "values": [14])"));
  EXPECT_NE(call("7K2012345678", "set_status", R"({"connector":"schukomennekesright","state":"nope"})").code, 0);
}

TEST_F(Poller, FirmwareImageFlashesItsProductDescending) {
  ASSERT_TRUE(sim.start({"1=7W1012345678:FSC-1W01-APP-1.0", "3=7W1012345679:FSC-1W01-APP-1.1",
                         "4=7L1012345678:FSC-1L01-APP-1.0"}));
  testkit::Process listen;
  std::string events = root.path("events.txt");
  ASSERT_TRUE(broker.spawn_tool(listen, {"listen", "7*"}, events));
  // An image that lands before polling starts is not taken.
  root.write("lib/firmware/FSC-1W01-APP.bin", std::string(300, 'x'));
  start_daemon();
  silence();
  ASSERT_TRUE(wait_log("entry polling_charging_points")) << log();
  root.write("lib/firmware/FSC-1W01-APP.bin", std::string(1000, 'y'));
  ASSERT_TRUE(wait_log("launch fw in 5 seconds...")) << log();
  EXPECT_EQ(exit_status(30000), 0) << log();
  EXPECT_TRUE(sim.wait_log(R"("kind": "flashed", "ok": true)", 2));
  std::string s = sim.log();
  size_t three = s.find(R"({"unit": 3, "kind": "flashed")"), one = s.find(R"({"unit": 1, "kind": "flashed")");
  EXPECT_TRUE(three < one && one != std::string::npos) << s;
  EXPECT_EQ(s.find(R"({"unit": 4, "kind": "flashed")"), std::string::npos);
  EXPECT_TRUE(testkit::wait_until([&] {
    return testkit::count(testkit::slurp(events), R"({"fsm":"installed"})") == 2;
  })) << testkit::slurp(events);
  EXPECT_NE(log().find("update fw done! todo -> exit"), std::string::npos);
}

TEST_F(Poller, FirmwareThatFailsFiveTimesEndsTheWalk) {
  ASSERT_TRUE(sim.start({"1=7W1012345678:FSC-1W01-APP-1.0", "2=7W1012345679:FSC-1W01-APP-1.1"}));
  sim.command(R"({"cmd":"flash","unit":2,"ok":false})");
  ASSERT_TRUE(sim.wait_log(R"("ok": true)"));
  testkit::Process listen;
  std::string events = root.path("events.txt");
  ASSERT_TRUE(broker.spawn_tool(listen, {"listen", "7*"}, events));
  start_daemon();
  silence();
  ASSERT_TRUE(wait_log("entry polling_charging_points")) << log();
  root.write("lib/firmware/FSC-1W01-APP.bin", std::string(100, 'z'));
  EXPECT_EQ(exit_status(40000), 0) << log();
  EXPECT_EQ(testkit::count(sim.log(), R"({"unit": 2, "kind": "flashed", "ok": false)"), 5);
  EXPECT_EQ(testkit::count(sim.log(), R"({"unit": 1, "kind": "flashed")"), 0);
  EXPECT_TRUE(testkit::wait_until([&] {
    return testkit::slurp(events).find(R"("7W1012345679.fsm": {"fsm":"installation_failed"})") != std::string::npos;
  })) << testkit::slurp(events);
}

}  // namespace
