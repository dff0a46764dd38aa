// The daemon as a process: simulated meters on its RS-485 pty, LEM meters
// over HTTP, and what it publishes on the bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "meter_line.h"

namespace {

std::string program() { return std::string(STATION_BUILD_DIR) + "/wattlind/wattlind"; }

class Daemon : public ::testing::Test {
 protected:
  void TearDown() override {
    daemon.stop();
    lem.stop();
    for (const char *v : {"STATION_HOSTNAME", "STATION_LOG_OUTPUT", "STATION_TIME_SCALE",
                          "WATTLIND_LEM1_ADDRESS"})
      unsetenv(v);
  }

  // Root, broker, listener of every unit event and the meter line.
  ::testing::AssertionResult station(const std::string &host, const std::string &factory_code,
                                     const std::string &units, const std::string &peer_objects = "[]") {
    root.write("etc/config/korvanta",
               "config korvanta 'korvanta'\n\toption factory_code '" + factory_code + "'\n");
    root.write("tmp/.config/.keep", "");
    root.write("etc/wattlind/lem/wsjson_schemas/LiveMeasureResponse.json",
               testkit::slurp(std::string(STATION_SOURCE_DIR) +
                              "/wattlind/lem/wsjson_schemas/LiveMeasureResponse.json"));
    setenv("STATION_HOSTNAME", host.c_str(), 1);
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    setenv("STATION_TIME_SCALE", "4", 1);
    auto r = broker.start();
    if (!r) return r;
    r = peer.start(R"({"objects": )" + peer_objects + R"(, "listen": ["7*"]})");
    if (!r) return r;
    return units.empty() ? ::testing::AssertionSuccess() : line.start(units);
  }

  ::testing::AssertionResult start_daemon() {
    testkit::Process::Options o;
    o.err = root.path("wattlind.err");
    o.out = root.path("wattlind.out");
    o.append_err = true;
    return daemon.start({program()}, o);
  }

  std::string log() const { return testkit::slurp(root.path("wattlind.err")); }
  bool wait_daemon_log(const std::string &needle, int count = 1, int timeout_ms = testkit::kWaitMs) const {
    return testkit::wait_until([&] { return testkit::count(log(), needle) >= count; }, timeout_ms);
  }
  // An event of the peer's log: name and the start of its data.
  bool wait_event(const std::string &name, const std::string &data = "", int count = 1,
                  int timeout_ms = testkit::kWaitMs) {
    return peer.wait_log("\"event\":\"" + name + "\",\"data\":{" + data, count, timeout_ms);
  }
  int events(const std::string &name) { return testkit::count(peer.log(), "\"event\":\"" + name + "\""); }

  testkit::TempRoot root{"wattlind-daemon"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  MeterLine line{root};
  testkit::Process daemon, lem;
};

TEST_F(Daemon, DisabledProductsIdle) {
  ASSERT_TRUE(station("7J0800000001", "", ""));
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(wait_daemon_log("disabled wattlind by sn"));
  usleep(300000);
  EXPECT_TRUE(daemon.running()) << "a disabled unit idles, it does not exit";
  EXPECT_EQ(testkit::count(log(), "Failed"), 0);
}

// Zefra60: two Circutor DC meters and an EM300 on the AC socket.
TEST_F(Daemon, Zefra60PublishesOnChangeAndEveryTenSeconds) {
  root.write("etc/config/wattlind", "config internal 'internal'\n\toption test_mode 'on'\n");
  root.write("root/.keep", "");
  ASSERT_TRUE(station("7G2001000001", "G60-Z60AMM-C1C1-L0-3---YNY---------SW060", R"({
    "1": {"kind": "circutor", "floats": {"hr:6": 400.0, "hr:18": 10.0, "hr:24": 0.25, "hr:34": 12.0}},
    "2": {"kind": "circutor", "floats": {"hr:6": 500.0, "hr:34": 1.0}},
    "3": {"kind": "carlo", "code": 330, "regs": {"ir:0": [2300, 0], "ir:62": [70, 0]}}})"));
  ASSERT_TRUE(start_daemon());
  const std::string left = "7G2001000001.ccsleft.";
  ASSERT_TRUE(wait_event(left + "energy", R"("energy":12000,"computed_energy":12000)"));
  ASSERT_TRUE(wait_event("7G2001000001.ccsright.energy", R"("energy":1000)"));
  ASSERT_TRUE(wait_event("7G2001000001.mennekes.energy", R"("energy":7000)"));
  EXPECT_NE(log().find("Num watt 3. Real num watt 3"), std::string::npos);
  ASSERT_TRUE(wait_event(left + "voltages", R"("v_dc":400})"));
  ASSERT_TRUE(wait_event(left + "currents", R"("c_dc":10)"));
  ASSERT_TRUE(wait_event(left + "power", R"("power":250,)"));

  // Each change below its threshold publishes nothing; at it, one event.
  auto fmt = [](double v) {
    char b[32];
    snprintf(b, sizeof b, "%.10g", v);
    return std::string(b);
  };
  struct Step {
    const char *reg;
    double value;
    const char *event;
    const char *data;  // expected data, or nullptr: nothing
  } steps[] = {
      {"hr:34", 12.009, "energy", nullptr},
      {"hr:34", 12.010, "energy", R"("energy":12010,)"},
      {"hr:24", 0.251953125, "power", nullptr},  // 251 W
      {"hr:24", 0.25390625, "power", R"("power":253,)"},
      {"hr:18", 10.2, "currents", nullptr},
      {"hr:18", 10.5, "currents", R"("c_dc":10.5)"},
      {"hr:6", 401.0, "voltages", nullptr},
      {"hr:6", 402.0, "voltages", R"("v_dc":402})"},
  };
  // The publish of every 10 s sends voltages, currents and power together,
  // and may fall in a step on a busy machine: a change below its threshold
  // is seen as one more event of its kind than of the kind beside it.
  auto beside = [](const std::string &e) { return e == "currents" ? "power" : e == "power" ? "voltages" : "currents"; };
  for (const Step &s : steps) {
    std::string ev = left + s.event, other = left + beside(s.event);
    int before = events(ev), other_before = events(other);
    ASSERT_TRUE(line.command(std::string(R"({"unit": 1, "floats": {")") + s.reg + "\": " + fmt(s.value) + "}}"));
    if (s.data) {
      EXPECT_TRUE(wait_event(ev, s.data)) << s.reg << " " << s.value;
    } else {
      usleep(1200000);  // several turns of the round robin
      if (std::string(s.event) == "energy")
        EXPECT_EQ(events(ev), before) << s.reg << " " << s.value;
      else
        EXPECT_TRUE(testkit::wait_until([&] { return events(ev) - before == events(other) - other_before; }))
            << s.reg << " " << s.value << peer.log();
    }
  }
  EXPECT_GE(events("7G2001000001.power"), 2) << "the unit's total follows each meter's power";

  // Without a change, the values come again after 10 s.
  int voltages = events("7G2001000001.ccsright.voltages");
  EXPECT_TRUE(testkit::wait_until([&] { return events("7G2001000001.ccsright.voltages") > voltages; }));
  // The AC meter is read one turn in five.
  int ac = testkit::count(log(), "modbus_id 3 type 330 wattmeters[2]");
  int dc = testkit::count(log(), "modbus_id 1 type 41 wattmeters[0]");
  EXPECT_GT(dc, 3 * ac) << "AC " << ac << " DC " << dc;
  EXPECT_GT(ac, 0);
  // The test mode logs every periodic publication.
  EXPECT_NE(testkit::slurp(root.path("root/zefra60_watt_data_log.csv")).find(",1,500,0.000000,0,1000\n"),
            std::string::npos);

  // The object: status per meter (DC values only on a DC meter) and the
  // library trace switched by the log level.
  ASSERT_TRUE(peer.command(R"({"cmd":"call","object":"wattlind","method":"get_status","data":{},"timeout":3000})"));
  ASSERT_TRUE(peer.wait_log(R"("type":"reply","object":"wattlind","method":"get_status","status":0)"));
  std::string status = peer.log().substr(peer.log().find(R"("method":"get_status")"));
  EXPECT_NE(status.find(R"("Baudrate":9600,"Interface":"/dev/ttyS2","NumPowermeters":3)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("1":{"modbusID":1,"Type":41,"Model":"CIRCUTOR D41","Connector":"7G2001000001.ccsleft")"),
            std::string::npos) << status;
  EXPECT_NE(status.find(R"("v_dc":402,"c_dc":10.5)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("v_r":230,)"), std::string::npos) << "the AC meter lists its phases: " << status;
  ASSERT_TRUE(peer.command(R"({"cmd":"call","object":"wattlind","method":"set_configuration","data":{"debuglevel":7}})"));
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::slurp(root.path("wattlind.out")).find("[01][03]") != std::string::npos; }));
  ASSERT_TRUE(peer.command(R"({"cmd":"call","object":"wattlind","method":"set_configuration","data":{"debuglevel":6}})"));
  ASSERT_TRUE(peer.wait_log(R"("method":"set_configuration","status":0)", 2));
  usleep(300000);
  size_t traced = testkit::slurp(root.path("wattlind.out")).size();
  usleep(1000000);
  EXPECT_EQ(testkit::slurp(root.path("wattlind.out")).size(), traced) << "level 6 turns the trace off";
}

// Zefra50 Trenna: an EM540 stored as EM24 is found at once, an Iskra by the
// rotation; a meter that stops answering raises warning 33 at its fourth
// failed read and clears it when it answers again.
TEST_F(Daemon, DiscoveryRetriesAndRecovery) {
  root.write("etc/config/wattlind",
             "config powermeter 'mennekes'\n\toption powermeter_type '24'\n");
  ASSERT_TRUE(station("7F2001000001", "", R"({
    "1": {"kind": "carlo", "code": 1760, "regs": {"ir:52": [70, 0]}},
    "2": {"kind": "iskra", "regs": {"ir:418": [0, 5000]}}, "3": {"kind": "bender"}})"));
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(wait_event("7F2001000001.mennekes.energy", R"("energy":7000)"));
  ASSERT_TRUE(wait_event("7F2001000001.chademoccs.energy", R"("energy":5000)", 1, 60000));
  EXPECT_NE(log().find("Discovered powermeter treephase CARLO GAVAZZI EM540"), std::string::npos);
  EXPECT_NE(log().find("Discovered powermeter ISKRA WM3M4C"), std::string::npos);
  std::string cfg = testkit::slurp(root.path("tmp/.uci/wattlind"));
  EXPECT_NE(cfg.find("wattlind.mennekes.powermeter_type='540'"), std::string::npos) << cfg;
  std::string rt = testkit::slurp(root.path("tmp/.config/wattlind_rt")) + testkit::slurp(root.path("tmp/.uci/wattlind_rt"));
  EXPECT_NE(rt.find("3059301306072A8648CE3D020106082A8648CE3D03010703420004"), std::string::npos)
      << "the signing meter's key is stored as DER text";

  ASSERT_TRUE(line.command(R"({"unit": 1, "silent": true})"));
  ASSERT_TRUE(wait_event("7F2001000001.mennekes.warning", R"("warnings":"33 - powermeter comm error","onoff":true)", 1, 60000));
  EXPECT_EQ(testkit::count(log(), "retries 0 index 0"), 1);
  EXPECT_GE(testkit::count(log(), "retries 3 index 0"), 1);
  ASSERT_TRUE(line.command(R"({"unit": 1, "silent": false})"));
  ASSERT_TRUE(wait_event("7F2001000001.mennekes.warning", R"("warnings":"33 - powermeter comm error","onoff":false)", 2, 30000));
  EXPECT_TRUE(wait_daemon_log("Return from warning mennekes"));
}

// A TERM ends the daemon with status 0 within the station's stop time (the
// launcher kills a program 10 s after its TERM), whatever its meter line
// does: answering, gone (the library's link recovery retried a request
// without end on a line that went away, and the TERM waited for it), or a
// meter that stopped answering.
TEST_F(Daemon, TermEndsItWhateverTheLineDoes) {
  enum How { ANSWERING, LINE_GONE, METER_SILENT };
  const struct {
    const char *what;
    How how;
  } cases[] = {{"answering", ANSWERING}, {"the line gone", LINE_GONE}, {"a meter silent", METER_SILENT}};
  root.write("etc/config/wattlind", "config powermeter 'mennekes'\n\toption powermeter_type '24'\n");
  constexpr int kStopMs = 9000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(station("7F2001000001", "", R"({"1": {"kind": "carlo", "code": 1760, "regs": {"ir:52": [70, 0]}}})"));
    const size_t started = log().size();
    ASSERT_TRUE(start_daemon());
    // Polling its meter.
    ASSERT_TRUE(testkit::wait_until([&] { return log().find("] modbus_id 1 type", started) != std::string::npos; }, 60000))
        << log().substr(started);
    const size_t mark = log().size();
    if (c.how == LINE_GONE) {
      line.sim.stop();
      line.socat.stop();
    }
    if (c.how == METER_SILENT) ASSERT_TRUE(line.command(R"({"unit": 1, "silent": true})"));
    // Past the first exchange that meets it.
    if (c.how != ANSWERING) {
      EXPECT_TRUE(testkit::wait_until([&] {
        const std::string w = testkit::slurp("/proc/" + std::to_string(daemon.pid()) + "/wchan");
        return w == "0" || w.find("sleep") != std::string::npos;
      }));
    }
    daemon.kill(SIGTERM);
    int status = 0;
    const bool ended = daemon.wait_for(kStopMs, status);
    EXPECT_TRUE(ended) << "still running " << kStopMs << " ms after its TERM\n" << log().substr(mark);
    if (ended) EXPECT_EQ(testkit::exit_code(status), 0);
    daemon.stop();
    line.sim.stop();
    line.socat.stop();
    peer.stop();
    broker.stop();
  }
}

// A meter that never answers: ten tries along its ring, warning 33, and the
// machine still reaches polling. The warnings asked for during discovery are
// not sent; at polling they are. A Zefra ST whose factory code names no side
// has no meter and runs straight through.
TEST_F(Daemon, AbsentMeterAndNoMeters) {
  ASSERT_TRUE(station("7E2001000001", "", R"({"9": {"kind": "carlo", "code": 72}})"));
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(wait_daemon_log("Check CARLO GAVAZZI communication"));
  ASSERT_TRUE(peer.command(R"({"cmd":"send","event":"wattlind.get_warnings","data":{}})"));
  EXPECT_TRUE(wait_daemon_log("dont send warnings at discover powermeter module state"));
  ASSERT_TRUE(wait_event("7E2001000001.chademoccs.warning", R"("warnings":"33 - powermeter comm error","onoff":true)",
                         1, 60000));
  EXPECT_TRUE(wait_daemon_log("entry_polling_powermeter"));
  ASSERT_TRUE(peer.command(R"({"cmd":"send","event":"wattlind.get_warnings","data":{}})"));
  EXPECT_TRUE(wait_event("7E2001000001.chademoccs.warning", R"("warnings":"33 - powermeter comm error","onoff":true)",
                         2, 10000));
  EXPECT_TRUE(wait_daemon_log("new index 0"));
  EXPECT_EQ(testkit::count(log(), "Check CARLO GAVAZZI communication") +
                testkit::count(log(), "Check powermeter treephase(ISKRA WM3M4C)"),
            10);
  EXPECT_TRUE(wait_daemon_log("modbus_id 1 type")) << "the absent meter is still polled";
  daemon.stop();

  setenv("STATION_HOSTNAME", "7B2001000001", 1);
  ASSERT_TRUE(start_daemon());
  EXPECT_TRUE(wait_daemon_log("Error parsing ZEFRA ST factory code"));
  EXPECT_TRUE(wait_daemon_log("entry_polling_powermeter", 2));
}

// Quorra: connector words from the bus, else from the factory code.
TEST_F(Daemon, QuorraWordsAndSingleMeters) {
  //                                        1234567890123456
  ASSERT_TRUE(station("7J0900000001", "V01-AC332-N4T2-1NN0-4G-00-0000000-000001", R"({
    "1": {"kind": "carlo", "code": 110, "regs": {"ir:16": [10, 0]}},
    "2": {"kind": "carlo", "code": 110, "regs": {"ir:16": [20, 0]}}})",
                      R"([{"name": "7J0900000001.scameright", "type": "connector", "methods": {}}])"));
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(wait_event("7J0900000001.schukoleft.energy", R"("energy":1000)"));
  ASSERT_TRUE(wait_event("7J0900000001.scameright.energy", R"("energy":2000)"));
  std::string cfg = testkit::slurp(root.path("etc/config/wattlind"));
  EXPECT_EQ(testkit::count(cfg, "option powermeter_type '111'"), 2) << cfg;

  // Requests of other daemons: energy now, and each meter's identity.
  ASSERT_TRUE(peer.command(R"({"cmd":"send","event":"7J0900000001.schukoleft.get_energy","data":{}})"));
  EXPECT_TRUE(wait_event("7J0900000001.schukoleft.energy", R"("energy":1000,)", 2));
  ASSERT_TRUE(peer.command(R"({"cmd":"send","event":"7J0900000001.get_public_key","data":{}})"));
  EXPECT_TRUE(wait_event("7J0900000001.schukoleft.powermeter_info", R"("model":"unknown")"));
  EXPECT_TRUE(wait_event("7J0900000001.scameright.powermeter_info", R"("model":"unknown")"));
}

// Zefra120/180 without a right-hand connection: its LEM meter over HTTP and
// the EM300 of its AC socket.
TEST_F(Daemon, Zefra180LemMeterOverHttp) {
  std::string live = root.write("lem/live.json",
                                R"({"voltage": 400.5, "current": 12.25, "power": 4.9, "energyImportTotal": 12.3456,)"
                                R"( "energyExportTotal": 0, "timestamp": "2026-12-14T18:00:00Z"})");
  testkit::Process::Options o;
  o.err = root.path("lem/lem.err");
  ASSERT_TRUE(lem.start({"/usr/bin/python3", std::string(STATION_SOURCE_DIR) + "/wattlind/sim/lem_sim.py",
                         "--port-file", root.path("lem/port"), "--live", live},
                        o));
  ASSERT_TRUE(testkit::wait_until([&] { return !testkit::slurp(root.path("lem/port")).empty(); }));
  setenv("WATTLIND_LEM1_ADDRESS", ("127.0.0.1:" + testkit::slurp(root.path("lem/port"))).c_str(), 1);
  ASSERT_TRUE(station("7A2001000001", "180-ZMA180-H2NN-BYYP-3G-23-0000001-SW123",
                      R"({"3": {"kind": "carlo", "code": 330, "regs": {"ir:62": [70, 0]}}})"));
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(wait_event("7A2001000001.chademoleft.energy", R"("energy":12345,)"));
  ASSERT_TRUE(wait_event("7A2001000001.chademoleft.voltages", R"("v_dc":400})"));
  ASSERT_TRUE(wait_event("7A2001000001.mennekes.energy", R"("energy":7000)"));
  EXPECT_NE(log().find("Num watt 2. Real num watt 2"), std::string::npos);

  // A reply that fails its schema fails the poll.
  root.write("lem/live.json", R"({"voltage": "high", "energyImportTotal": 99.0})");
  ASSERT_TRUE(wait_event("7A2001000001.chademoleft.warning", R"("warnings":"33 - powermeter comm error","onoff":true)"));
  EXPECT_EQ(testkit::count(peer.log(), R"("energy":99000)"), 0) << "the invalid values were not published";
}

}  // namespace
