// GetConfiguration, ChangeConfiguration and the station's DataTransfers
// from a real central system (tests/ocpp/cs.js, ocpp-rpc strict) to the
// binding in this process, with ubus-peer as the charge controller, the
// load manager and the software-update daemon on a real bus broker. The
// process is not ended by the restart keys here: the exit is recorded
// (the running daemon's exits are tested in link_daemon_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "../../tests/central_system.h"
#include "../../tests/one_point.h"
#include "../../../runtime/util/tests/log_record.h"
#include "heartbeat_interval.h"
#include "loop.h"
#include "onliner.h"
#include "peers.h"
#include "queue.h"
#include "services.h"
#include "talvend.h"
#include "talvendfsm.h"
#include "wsjson.h"

namespace {

constexpr const char *kLc = "7K0000000001.mennekes";

const char *machine_state = "ready";
int exits = 0;

class WsConfig : public OnePoint {
 protected:
  void SetUp() override {
    OnePoint::SetUp();
    ASSERT_EQ(loop::init(), 0);
    copy_ocpp16_schemas(root);
    uci_chargingpoint_add_connector(uci, "mennekes");
    cp_set_logical_connector_count(0, 1);
    cp_lc_set_name(0, 0, kLc);
    cp_lc_set_physical_connector_count(0, 0, 1);
    cp_lc_set_physical_connector_name(0, 0, 0, kLc);
    uci_chargingpoint_common_chargeBoxId_set(uci, "CB 1");
    uci_chargingpoint_rt_common_online_set(rt, false);
    onliner_set_lc_state_source([](int, int) { return "ready"; });
    cp_boot_timer(0).cb = [](loop::Timeout &) {};
    machine_state = "ready";
    ws_set_machine_hooks(nullptr, [](int) { return machine_state; });
    exits = 0;
    ws_set_exit_fn([](int status) { exits += status == 0 ? 1 : 100; });
    ASSERT_EQ(onliner_init(kSerial), 0);
    ASSERT_TRUE(broker.start());
    std::string objects = peers::services() + "," + peers::point(kSerial, {{"mennekes", "mennekes"}}) + "," +
                          peers::objects("load_manager", {kSerial, {}, {}});
    ASSERT_TRUE(peer.start(R"({"objects":[)" + objects + R"(],"listen":["7K*","plant.*","hmi.*"]})"))
        << peer.errors();
    ASSERT_EQ(bus.connect(), bus::STATUS_OK);
    context.ubus = &bus;
    talvend_fsm::talvendfsm.ctx = &context;
    ASSERT_TRUE(cs.start());
    uci_talvend_internal_backend_url_set(("ws://127.0.0.1:" + std::to_string(cs.port) + "/ocpp/").c_str());
    uci_talvend_commit();
    ASSERT_EQ(ws_io_init(), 0);
    ASSERT_EQ(ws_io_open(0), 0);
    ASSERT_TRUE(testkit::pump_until([&] { return cs.log().find(R"("ev":"connected")") != std::string::npos; }))
        << cs.log();
  }
  void TearDown() override {
    ws_exit_cancel();
    ws_set_exit_fn(nullptr);
    ws_io_teardown();
    queue_in_flight_clear();
    cs.stop();
    talvend_fsm::talvendfsm.ctx = nullptr;
    bus.disconnect();
    loop::done();
    OnePoint::TearDown();
  }
  // Sends a CALL and waits for the answer: its result text.
  std::string call(const std::string &method, const std::string &params) {
    int n = testkit::count(cs.log(), R"("ev":"answer","method":")" + method + "\"");
    EXPECT_TRUE(cs.command(R"({"call":")" + method + R"(","params":)" + params + "}"));
    EXPECT_TRUE(testkit::pump_until(
        [&] { return testkit::count(cs.log(), R"("ev":"answer","method":")" + method + "\"") > n; }))
        << cs.log();
    std::string l = cs.log();
    size_t p = l.rfind(R"("ev":"answer","method":")" + method + "\"");
    if (p == std::string::npos) return "";
    size_t r = l.find(R"("result":)", p);
    return l.substr(r + 9, l.find('\n', r) - r - 10);
  }
  std::string change(const std::string &key, const std::string &value) {
    std::string r = call("ChangeConfiguration", R"({"key":")" + key + R"(","value":")" + value + R"("})");
    size_t p = r.find(R"("status":")");
    return p == std::string::npos ? r : r.substr(p + 10, r.find('"', p + 10) - p - 10);
  }
  std::string deltas() {
    return testkit::slurp(root.path("tmp/.uci/talvend")) + "|" + testkit::slurp(root.path("tmp/.uci/7K0000000001o"));
  }

  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  bus::Context bus;
  talvend_context context;
  CentralSystem cs{root};
};

TEST_F(WsConfig, ChangeConfigurationTable) {
  using opt = std::function<std::string()>;
  auto t = [](const char *(*get)()) { return [get] { return std::string(get()); }; };
  auto n = [](auto get) { return [get] { return std::to_string(get()); }; };
  opt heartbeat = n(uci_talvend_internal_heartbeat_interval_get);
  opt preauth = n(uci_talvend_internal_local_preauthorize_online_get);
  opt list_enabled = n(uci_talvend_internal_local_auth_list_enabled_get);
  opt sampled = t(uci_talvend_internal_metervalues_sampled_data_get);
  opt profile = n(uci_talvend_internal_security_profile_get);
  opt url = t(uci_talvend_internal_backend_url_get);
  opt mode3 = n(uci_talvend_internal_mode3_costperkwh_get);
  opt ccs = n(uci_talvend_internal_ccs_costperkwh_get);
  opt rate = n(uci_talvend_internal_DCBaseChargingRate_get);
  opt rotation = [this] { return std::string(uci_chargingpoint_common_connector_phase_rotation_get(uci)); };
  opt soc = [this] { return std::to_string(uci_chargingpoint_connector_soc_limit_get(uci, 1)); };
  opt tag = [this] { return std::string(uci_chargingpoint_common_non_rfid_uid_get(uci)); };
  opt password = t(uci_talvend_internal_http_auth_password_get);
  opt ping = n(uci_talvend_internal_ping_pong_interval_get);
  const std::string current_url = url();
  struct Case {
    std::string key, value, status;
    opt stored;
    std::string expect;
    bool restart = false;
  } cases[] = {
      {"HeartbeatInterval", "300", "Accepted", heartbeat, "300"},
      {"HeartbeatInterval", "-5", "Rejected", heartbeat, "300"},
      {"HeartbeatInterval", "abc", "Rejected", heartbeat, "300"},
      {"HeartbeatInterval", "0", "Rejected", heartbeat, "300"},
      {"HeartbeatIntervalX", "60", "NotSupported", heartbeat, "300"},
      {"HeartBeatInterval", "120", "Accepted", heartbeat, "120"},
      // A value is read whole, within what its option holds.
      {"HeartbeatInterval", "1e309", "Rejected", heartbeat, "120"},
      {"HeartbeatInterval", "60s", "Rejected", heartbeat, "120"},
      {"HeartbeatInterval", "65536", "Rejected", heartbeat, "120"},
      {"HeartbeatInterval", " 120 ", "Accepted", heartbeat, "120"},
      {"LocalPreAuthorize", "true", "Rejected", preauth, "1"},
      {"LocalPreAuthorize", "0", "Accepted", preauth, "0"},
      {"LocalAuthListEnabled", "false", "Accepted", list_enabled, "0"},
      {"LocalAuthListEnabled", "TRUE", "Accepted", list_enabled, "1"},
      {"LocalAuthListEnabled", "0", "Accepted", list_enabled, "0"},
      {"LocalAuthListEnabled", "2", "Rejected", list_enabled, "0"},
      {"MeterValuesSampledData", "SoC,Voltage", "Accepted", sampled, "SoC,Voltage"},
      {"MeterValuesSampledData", "SoC,Foo,Voltage", "Rejected", sampled, "SoC,Voltage"},
      {"MeterValuesSampledData", "Foo,,SoC", "Rejected", sampled, "SoC,Voltage"},
      {"MeterValuesSampledData", "Foo", "Rejected", sampled, "SoC,Voltage"},
      // An empty element is a bad one.
      {"MeterValuesSampledData", ",SoC,", "Rejected", sampled, "SoC,Voltage"},
      {"MeterValuesSampledData", "SoC", "Accepted", sampled, "SoC"},
      // Read-only keys are Rejected; a key the station does not know is
      // NotSupported.
      {"NumberOfConnectors", "2", "Rejected", sampled, "SoC"},
      {"NumberOfConnectors", "1", "Rejected", sampled, "SoC"},
      {"Location", "X", "Rejected", sampled, "SoC"},
      {"Foo", "1", "NotSupported", sampled, "SoC"},
      {"Foo", "", "NotSupported", sampled, "SoC"},
      {"SecurityProfile", "3", "Rejected", profile, "0"},
      {"SecurityProfile", "-1", "Rejected", profile, "0"},
      {"SecurityProfile", "1", "Accepted", profile, "1", true},
      {"SecurityProfile", "0", "Rejected", profile, "1"},
      // Whole texts: the same URL changes nothing, a prefix of it is another.
      {"OcppCentralURL", current_url, "Accepted", url, current_url},
      {"OcppCentralURL", current_url.substr(0, 10), "Accepted", url, current_url.substr(0, 10), true},
      {"AuthorizationKey", "0011223344", "Accepted", password, "0011223344", true},
      // The price a key reads before any is set is taken back (no change,
      // no price sent); below 0 otherwise is refused.
      {"Mode3.CostPerKWh", "-1.000000", "Accepted", mode3, "-1.000000"},
      {"Mode3.CostPerKWh", "-2", "Rejected", mode3, "-1.000000"},
      {"Mode3.CostPerKWh", "0.25", "Accepted", mode3, "0.250000"},
      {"Mode3.CostPerKWh", "0.250000", "Accepted", mode3, "0.250000"},
      {"Mode3.CostPerKWh", "-1", "Rejected", mode3, "0.250000"},
      {"Mode3.CostPerKWh", "-1.000000", "Rejected", mode3, "0.250000"},
      {"Mode3.CostPerKWh", "0.5EUR", "Rejected", mode3, "0.250000"},
      // No CCS connector on this point: the key is read-only here.
      {"CCS.CostPerKWh", "0.3", "Rejected", ccs, "-1.000000"},
      {"CCS.CostPerKWh", "-1.000000", "Rejected", ccs, "-1.000000"},
      {"DCBaseChargingRate", "-1.5", "Rejected", rate, "-1.000000"},
      {"DCBaseChargingRate", "0.5", "Accepted", rate, "0.500000"},
      {"ConnectorPhaseRotation", "1.RST", "Accepted", rotation, "1.RST"},
      {"ConnectorPhaseRotation", "1.RST,2.XYZ", "Rejected", rotation, "1.RST"},
      // The key's own value on a unit whose rotation is not known.
      {"ConnectorPhaseRotation", "NotApplicable", "Accepted", rotation, "NotApplicable"},
      {"ConnectorPhaseRotation", "1.RST,3.STR", "Rejected", rotation, "NotApplicable"},
      {"ConnectorPhaseRotation", "0.RST,,1.STR", "Rejected", rotation, "NotApplicable"},
      {"ConnectorPhaseRotation", "0.RST,1.STR", "Accepted", rotation, "0.RST,1.STR"},
      {"MaxDCSoc", "80", "Accepted", soc, "80"},
      {"DefaultRfidTag", std::string(64, 'A'), "Rejected", tag, "7xxxxxxxxxxx"},
      {"DefaultRfidTag", "04A1B2", "Accepted", tag, "04A1B2"},
      {"WebSocketPingInterval", "120", "Accepted", ping, "120", true},
      {"GridMaxCurrentPerPhase", "0", "Rejected", ping, "120"},
      {"GridMaxCurrentPerPhase", "32", "Accepted", ping, "120"},
      {"CurrentSetpoint", "16", "Accepted", ping, "120"},
      {"ConnectionTimeOut", "60", "Accepted", n(uci_talvend_internal_connection_timeout_get), "60"},
      {"ConnectionTimeOut", "-1", "Rejected", n(uci_talvend_internal_connection_timeout_get), "60"},
      {"ConnectionTimeOut", "65536", "Rejected", n(uci_talvend_internal_connection_timeout_get), "60"},
      {"AutoSWUpdate", "false", "Accepted", ping, "120"},
  };
  for (const auto &c : cases) {
    std::string before = deltas();
    ws_exit_cancel();
    EXPECT_EQ(change(c.key, c.value), c.status) << c.key << " " << c.value;
    std::string got = c.stored();
    // Reals are compared as the getters print them.
    if (c.expect.find('.') != std::string::npos && c.expect.find_first_not_of("-0123456789.") == std::string::npos)
      got = [&] {
        char b[32];
        std::snprintf(b, sizeof b, "%f", std::stod(got));
        return std::string(b);
      }();
    EXPECT_EQ(got, c.expect) << c.key << " " << c.value;
    EXPECT_EQ(ws_exit_pending(), c.restart) << c.key << " " << c.value;
    // Nothing written, not even a pending change, unless Accepted.
    if (c.status != "Accepted") {
      EXPECT_EQ(deltas(), before) << c.key << " " << c.value;
    }
  }
  // Accepted changes are committed.
  std::string file = testkit::slurp(root.path("etc/config/talvend"));
  EXPECT_NE(file.find("option heartbeat_interval '120'"), std::string::npos) << file;
  EXPECT_NE(file.find("option metervalues_sampled_data 'SoC'"), std::string::npos) << file;
  EXPECT_NE(testkit::slurp(root.path("etc/config/7K0000000001o")).find("option connector_phase_rotation '0.RST,1.STR'"),
            std::string::npos);
  // Flags of the last accepted lists; the rotation's "0." field sets the
  // clock-aligned energy flag.
  EXPECT_EQ(cp_sampled_soc_get(0), 1);
  EXPECT_EQ(cp_sampled_voltage_get(0), 0);
  EXPECT_EQ(cp_aligned_energy_active_import_register_get(0), 1);
  // The heartbeat timer runs with the new interval.
  EXPECT_GT(heartbeat_timer_remaining(0), 100000);
  // The peers saw the side effects of the Accepted changes only.
  std::string p = peer.log();
  EXPECT_TRUE(peer.wait_log(R"("event":"7K0000000001.smart_current","data":{"amps":16})")) << p;
  EXPECT_TRUE(peer.wait_log(R"("event":"plant.smart_current","data":{"amps":32})")) << p;
  EXPECT_EQ(testkit::count(peer.log(), "plant.smart_current"), 1);
  EXPECT_TRUE(peer.wait_log(R"("event":"7K0000000001.mennekes.energy_price","data":{"energy_price":0.25)")) << p;
  EXPECT_EQ(testkit::count(peer.log(), ".energy_price\""), 1);
  EXPECT_TRUE(peer.wait_log(R"("object":"quelmard","method":"set_configuration","args":{"7K0000000001":{"mennekes":{"rst":"rst"}}})"))
      << p;
  EXPECT_TRUE(peer.wait_log(R"("object":"quelmard","method":"set_configuration","args":{"7K0000000001":{"mennekes":{"rst":"str"}}})"))
      << p;
  EXPECT_EQ(testkit::count(peer.log(), R"("object":"quelmard","method":"set_configuration")"), 2);
  EXPECT_TRUE(peer.wait_log(R"("connection_timeout":60)")) << p;
  EXPECT_TRUE(peer.wait_log(R"("object":"renovad","method":"set_configuration","args":{"auto":false})")) << p;
  EXPECT_TRUE(cs.clean());
}

// A list-valued key takes a list whole or not at all: one element the
// station does not support rejects the list, and GetConfiguration reads back
// the list in force, with the flags that go with it.
TEST_F(WsConfig, ListKeysAllOrNothing) {
  uci_talvend_internal_stop_tx_sampled_data_set("Energy.Active.Import.Register");
  uci_talvend_internal_stoptx_aligned_data_set("Energy.Active.Import.Register");
  struct Case {
    const char *key, *value, *status, *reads;
    int sampled_voltage = -1, aligned_voltage = -1;  // -1: not looked at
  } cases[] = {
      {"MeterValuesSampledData", "Energy.Active.Import.Register,Voltage", "Accepted",
       "Energy.Active.Import.Register,Voltage", 1},
      {"MeterValuesSampledData", "Energy.Active.Import.Register,Current.Export", "Rejected",
       "Energy.Active.Import.Register,Voltage", 1},
      {"MeterValuesSampledData", "Current.Export,Voltage", "Rejected", "Energy.Active.Import.Register,Voltage", 1},
      {"MeterValuesSampledData", "Current.Export,Energy.Active.Export.Register", "Rejected",
       "Energy.Active.Import.Register,Voltage", 1},
      // Names are exact: a case or a blank makes another name.
      {"MeterValuesSampledData", "Voltage,soc", "Rejected", "Energy.Active.Import.Register,Voltage", 1},
      {"MeterValuesSampledData", "Voltage, SoC", "Rejected", "Energy.Active.Import.Register,Voltage", 1},
      {"MeterValuesSampledData", ",,", "Rejected", "Energy.Active.Import.Register,Voltage", 1},
      // An empty element rejects the list as any bad one does, wherever it is.
      {"MeterValuesSampledData", "SoC,,Voltage", "Rejected", "Energy.Active.Import.Register,Voltage", 1},
      {"MeterValuesSampledData", "SoC,", "Rejected", "Energy.Active.Import.Register,Voltage", 1},
      {"MeterValuesSampledData", ",SoC", "Rejected", "Energy.Active.Import.Register,Voltage", 1},
      {"MeterValuesSampledData", ",", "Rejected", "Energy.Active.Import.Register,Voltage", 1},
      {"MeterValuesSampledData", "", "Rejected", "Energy.Active.Import.Register,Voltage", 1},
      {"MeterValuesSampledData", "Current.Import", "Accepted", "Current.Import", 0},
      {"MeterValuesAlignedData", "Energy.Active.Import.Register,Voltage", "Accepted",
       "Energy.Active.Import.Register,Voltage", -1, 1},
      {"MeterValuesAlignedData", "Energy.Active.Import.Register,Current.Export", "Rejected",
       "Energy.Active.Import.Register,Voltage", -1, 1},
      {"MeterValuesAlignedData", "Current.Export", "Rejected", "Energy.Active.Import.Register,Voltage", -1, 1},
      {"MeterValuesAlignedData", "Frequency", "Accepted", "Frequency", -1, 0},
      {"MeterValuesAlignedData", "Voltage,,Frequency", "Rejected", "Frequency", -1, 0},
      {"MeterValuesAlignedData", "Voltage,", "Rejected", "Frequency", -1, 0},
      {"MeterValuesAlignedData", ",Voltage", "Rejected", "Frequency", -1, 0},
      // The stop-transaction lists are fixed: any list is refused.
      {"StopTxnSampledData", "Energy.Active.Import.Register,Voltage", "Rejected", "Energy.Active.Import.Register"},
      {"StopTxnSampledData", "Energy.Active.Import.Register,Current.Export", "Rejected",
       "Energy.Active.Import.Register"},
      {"StopTxnAlignedData", "Current.Export", "Rejected", "Energy.Active.Import.Register"},
      {"StopTxnAlignedData", "Energy.Active.Import.Register", "Rejected", "Energy.Active.Import.Register"},
      {"ConnectorPhaseRotation", "0.RST,1.TSR", "Accepted", "0.RST,1.TSR"},
      {"ConnectorPhaseRotation", "1.RST,1.XYZ", "Rejected", "0.RST,1.TSR"},
      // A connector this unit does not have.
      {"ConnectorPhaseRotation", "1.RST,3.RST", "Rejected", "0.RST,1.TSR"},
      {"ConnectorPhaseRotation", "3.RST", "Rejected", "0.RST,1.TSR"},
      {"ConnectorPhaseRotation", "1.NotApplicable", "Accepted", "1.NotApplicable"},
      {"ConnectorPhaseRotation", "0.RST,,1.TSR", "Rejected", "1.NotApplicable"},
      {"ConnectorPhaseRotation", "0.RST,", "Rejected", "1.NotApplicable"},
      {"ConnectorPhaseRotation", ",1.TSR", "Rejected", "1.NotApplicable"},
      {"ConnectorPhaseRotation", "NotApplicable", "Accepted", "NotApplicable"},
      // Read-only lists.
      {"SupportedFeatureProfiles", "Core", "Rejected",
       "Core, FirmwareManagement, LocalAuthListManagement, Reservation, SmartCharging, RemoteTrigger"},
      {"ChargingScheduleAllowedChargingRateUnit", "Current", "Rejected", "Current,Power"},
  };
  for (const auto &c : cases) {
    std::string before = deltas();
    EXPECT_EQ(change(c.key, c.value), c.status) << c.key << " " << c.value;
    std::string r = call("GetConfiguration", std::string(R"({"key":[")") + c.key + R"("]})");
    EXPECT_NE(r.find(std::string(R"("key":")") + c.key + R"(","readonly":)"), std::string::npos) << r;
    EXPECT_NE(r.find(std::string(R"("value":")") + c.reads + R"("})"), std::string::npos)
        << c.key << " " << c.value << ": " << r;
    if (std::string(c.status) != "Accepted") EXPECT_EQ(deltas(), before) << c.key << " " << c.value;
    if (c.sampled_voltage >= 0) EXPECT_EQ(cp_sampled_voltage_get(0), c.sampled_voltage) << c.value;
    if (c.aligned_voltage >= 0) EXPECT_EQ(cp_aligned_voltage_get(0), c.aligned_voltage) << c.value;
  }
  // The rotation of a refused list reached no peer.
  std::string p = peer.log();
  EXPECT_EQ(testkit::count(p, R"("mennekes":{"rst":"rst"})"), 0) << p;
  EXPECT_EQ(testkit::count(p, R"("mennekes":{"rst":"tsr"})"), 1) << p;
  EXPECT_TRUE(cs.clean());
}

// The authorization key reaches neither the log nor GetConfiguration.
TEST_F(WsConfig, AuthorizationKeyIsNotShown) {
  std::vector<std::string> lines;
  {
    LogRecord rec;
    EXPECT_EQ(change("AuthorizationKey", "5ec12e7"), "Accepted");
    lines = rec.all();
  }
  ASSERT_FALSE(lines.empty());
  for (const auto &l : lines) EXPECT_EQ(l.find("5ec12e7"), std::string::npos) << l;
  EXPECT_EQ(std::string(uci_talvend_internal_http_auth_password_get()), "5ec12e7");
  std::string r = call("GetConfiguration", R"({"key":["AuthorizationKey"]})");
  EXPECT_EQ(r.find("5ec12e7"), std::string::npos) << r;
  EXPECT_TRUE(ws_exit_pending());
}

// The meter-value timers of a metering connector follow the new intervals
// (the clock-aligned one aims at the next multiple of its interval from
// midnight); 0 stops them. Other states keep theirs.
TEST_F(WsConfig, MeterTimersFollowTheIntervals) {
  loop::Timeout &aligned = cp_lc_aligned_meter_timer(0, 0), &sampled = cp_lc_sampled_meter_timer(0, 0);
  struct Case {
    const char *state, *key, *value;
    loop::Timeout *timer;
    int64_t at_least;  // ms left; -1: not armed
  } cases[] = {
      {"meter", "MeterValueSampleInterval", "600", &aligned, 500000},
      {"occupied", "ClockAlignedDataInterval", "300", &sampled, 0},
      {"meter", "MeterValueSampleInterval", "0", &aligned, -1},
      {"ready", "ClockAlignedDataInterval", "30", &sampled, -1},
  };
  for (const auto &c : cases) {
    machine_state = c.state;
    aligned.cancel();
    sampled.cancel();
    EXPECT_EQ(change(c.key, c.value), "Accepted") << c.key;
    if (c.at_least < 0) {
      EXPECT_FALSE(c.timer->pending()) << c.key << " " << c.value;
    } else {
      EXPECT_GT(c.timer->remaining(), c.at_least) << c.key << " " << c.value;
    }
    if (c.timer == &sampled && c.at_least >= 0) {
      // On the grid: the time it fires is a multiple of 300 s, give or take
      // what passed since it was armed.
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      const int64_t at = ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + c.timer->remaining();
      const int64_t off = at % 300000;
      EXPECT_TRUE(off < 2000 || off > 298000) << off;
      EXPECT_LE(c.timer->remaining(), 300000);
    }
  }
}

TEST_F(WsConfig, RestartAfterTheAnswer) {
  EXPECT_EQ(change("VehicleDetectionSystemDebounce", "7"), "Accepted");
  EXPECT_TRUE(ws_exit_pending());
  EXPECT_EQ(exits, 0);
  // A second restart key within the 2000 ms starts them anew.
  EXPECT_EQ(change("IllegalParkingDetectionTime", "60"), "Accepted");
  ASSERT_TRUE(testkit::pump_until([] { return exits > 0; }));
  EXPECT_EQ(exits, 1);
  EXPECT_NE(testkit::slurp(root.path("etc/config/talvend")).find("option illegal_parking_detection_time '60'"),
            std::string::npos);
}

// The read-only flag and the answer to a write come from one rule: every
// key of the full list written with the value it reads is Accepted where it
// reads writable and Rejected where it reads read-only, and reads the same
// afterwards; a key the station does not know is NotSupported. The prices
// read writable only where a connector of their kind is (here a Mode 3 one).
TEST_F(WsConfig, EveryKeyTakesItsOwnValueUnlessReadOnly) {
  const std::string all = call("GetConfiguration", "{}");
  const std::regex entry(R"re(\{"key":"([^"]+)","readonly":(true|false),"value":"([^"]*)"\})re");
  int keys = 0, readonly = 0;
  for (std::sregex_iterator it(all.begin(), all.end(), entry), end; it != end; ++it) {
    const std::string key = (*it)[1], ro = (*it)[2], value = (*it)[3];
    ++keys;
    readonly += ro == "true";
    EXPECT_EQ(change(key, value), ro == "true" ? "Rejected" : "Accepted") << key << " " << value;
    ws_exit_cancel();
  }
  EXPECT_EQ(keys, 61) << all;
  // Taking their own values changed none (the authorization key reads the
  // identity in force once one is written).
  const std::string again = call("GetConfiguration", "{}");
  const std::regex auth(R"re(\{"key":"AuthorizationKey","readonly":false,"value":"[^"]*"\})re");
  EXPECT_EQ(std::regex_replace(again, auth, ""), std::regex_replace(all, auth, ""));
  for (const char *key : {"StopTxnSampledData", "StopTxnAlignedData", "Location", "BlinkRepeat", "NumberOfConnectors",
                          "CCS.CostPerKWh", "CHAdeMO.CostPerKWh"})
    EXPECT_NE(all.find(std::string(R"({"key":")") + key + R"(","readonly":true,)"), std::string::npos) << key;
  EXPECT_NE(all.find(R"({"key":"Mode3.CostPerKWh","readonly":false,"value":"-1.000000"})"), std::string::npos) << all;
  EXPECT_GT(readonly, 0);
  EXPECT_LT(readonly, keys);
  // A read-only key is Rejected whatever the value; unknown keys, also
  // near-misses of known ones, are NotSupported.
  EXPECT_EQ(change("GetConfigurationMaxKeys", "x"), "Rejected");
  for (const char *key : {"NoSuchKey", "heartbeatinterval", "HeartbeatIntervalX", "Mode3.CostPerKWhX", "CCS"})
    EXPECT_EQ(change(key, "1"), "NotSupported") << key;
  // No price went to the connectors.
  EXPECT_EQ(testkit::count(peer.log(), ".energy_price\""), 0) << peer.log();
  EXPECT_TRUE(cs.clean());
}

TEST_F(WsConfig, GetConfiguration) {
  uci_talvend_internal_http_auth_username_set("user1");
  uci_talvend_internal_http_auth_password_set("pass1");
  uci_chargingpoint_common_language_set(uci, 9);
  for (const char *params : {"{}", R"({"key":[]})"}) {
    std::string all = call("GetConfiguration", params);
    EXPECT_EQ(testkit::count(all, R"("key":)"), 61) << all;
    EXPECT_EQ(all.find("unknownKey"), std::string::npos);
    EXPECT_EQ(all.find(R"({"configurationKey":[{"key":"AuthorizeRemoteTxRequests","readonly":false,"value":"0"})"), 0u)
        << all;
    EXPECT_NE(all.find(R"({"key":"AutoSWUpdate","readonly":false,"value":"0"}])"), std::string::npos) << all;
    EXPECT_NE(all.find(R"({"key":"Language","readonly":true,"value":""})"), std::string::npos) << all;
    EXPECT_NE(all.find(R"({"key":"Mode3.CostPerKWh","readonly":false,"value":"-1.000000"})"), std::string::npos) << all;
    EXPECT_EQ(all.find("pass1"), std::string::npos);
  }
  std::string some = call(
      "GetConfiguration",
      R"({"key":["HeartbeatInterval","Foo","ConnectorPhaseRotationMaxLength","CurrentSetpoint","AuthorizationKey","ReserveConnectorZeroSupported","HeartbeatIntervalX"]})");
  EXPECT_EQ(some, R"({"configurationKey":[{"key":"HeartbeatInterval","readonly":false,"value":"900"},)"
                  R"({"key":"ConnectorPhaseRotationMaxLength","readonly":true,"value":"2"},)"
                  R"({"key":"AuthorizationKey","readonly":false,"value":"user1"},)"
                  R"({"key":"ReserveConnectorZeroSupported","readonly":true,"value":"0"}],)"
                  R"("unknownKey":["Foo","CurrentSetpoint","HeartbeatIntervalX"]})");
  EXPECT_TRUE(cs.clean());
}

// factory_reset: the spools and lists of the table's points go, those of
// other units stay; the answer goes out, then the process ends.
TEST_F(WsConfig, FactoryReset) {
  root.write("home/talvend/offline/7K0000000001/remote.dot", "digraph {}\n");
  root.write("home/talvend/offline/7K0000000002/remote.dot", "digraph {}\n");
  queue_add_data_transfer(kSerial, {kLc, "KORVANTA", "m", "x"});
  ASSERT_FALSE(std::filesystem::is_empty(root.path("home/talvend/offline/7K0000000001/logs")));
  root.write("tmp/7K0000000001/extra", "x");
  machine_state = "meter";
  auto reset = [&] {
    return call("DataTransfer", R"({"vendorId":"any","messageId":"factory_reset"})");
  };
  EXPECT_EQ(reset(), R"({"status":"Rejected"})");
  EXPECT_TRUE(std::filesystem::exists(root.path("home/talvend/offline/7K0000000001/remote.dot")));
  EXPECT_FALSE(ws_exit_pending());
  machine_state = "ev_connected";
  EXPECT_EQ(call("DataTransfer", R"({"vendorId":"any","messageId":"factory_resetX"})"),
            R"({"status":"UnknownVendorId"})");
  EXPECT_FALSE(ws_exit_pending());
  EXPECT_EQ(reset(), R"({"status":"Accepted"})");
  EXPECT_FALSE(std::filesystem::exists(root.path("home/talvend/offline/7K0000000001")));
  EXPECT_TRUE(std::filesystem::exists(root.path("home/talvend/offline/7K0000000002/remote.dot")));
  EXPECT_TRUE(std::filesystem::exists(root.path("tmp/7K0000000001")));
  EXPECT_TRUE(std::filesystem::is_empty(root.path("tmp/7K0000000001")));
  ASSERT_TRUE(testkit::pump_until([] { return exits > 0; }));
  EXPECT_TRUE(cs.clean());
}

// TxTimelimit arms the time-limit timer only for 1 to 2147483 s.
TEST_F(WsConfig, TimeLimitRange) {
  machine_state = "meter";
  uci_chargingpoint_connector_transaction_id_set(uci, 1, 42);
  loop::Timeout &timer = cp_lc_time_limit_timer(0, 0);
  timer.cb = [](loop::Timeout &) {};
  struct Case {
    const char *limit, *answer;
    bool armed;
  } cases[] = {{"0", "Rejected", false}, {"2147484", "Rejected", false}, {"3600", "Accepted", true}};
  for (const auto &c : cases) {
    timer.cancel();
    std::string r = call("DataTransfer", std::string(R"({"vendorId":"TESSALORA","messageId":"TxTimelimit","data":"{\"connectorId\":1,\"idTransaction\":42,\"timeLimit\":)") +
                                             c.limit + R"(}"})");
    EXPECT_EQ(r, std::string(R"({"status":")") + c.answer + "\"}") << c.limit;
    EXPECT_EQ(timer.pending(), c.armed) << c.limit;
  }
  EXPECT_GT(timer.remaining(), 3000000);
}

// The central system's answer to a contract authorization the station
// asked for: the pending idTag is cached and the waiting machine told.
TEST_F(WsConfig, ContractAuthorize) {
  static std::vector<std::string> signals;
  signals.clear();
  ws_set_machine_hooks([](int, const char *s) { signals.push_back(s); }, [](int) { return machine_state; });
  whitelist *cache = cp_cached_whitelist(0);
  whitelist_init(cache);
  ubox_io *io = cp_transport(0);
  ASSERT_TRUE(io);
  struct Case {
    const char *data, *tag, *state, *signal;
    int cached;
  } cases[] = {
      {R"({\"idTokenInfo\":{\"status\":\"Accepted\"}})", "0A0B", "auth_plugin", "ACCEPTED", 0},
      {R"({\"idTokenInfo\":{\"status\":\"Blocked\",\"cacheExpiryDateTime\":\"2030-01-01T00:00:00Z\"}})", "0C0D",
       "auth_plugin", "REJECTED", 2},
      // No status: nothing is authorized.
      {R"({\"certificateStatus\":\"Accepted\"})", "0E0F", "auth_plugin", "REJECTED", 2},
      {R"({\"idTokenInfo\":{\"status\":\"Accepted\"}})", "1A1B", "meter", nullptr, 0},
  };
  for (const auto &c : cases) {
    signals.clear();
    machine_state = c.state;
    io->pending_idtag = c.tag;
    io->logicalconnector = kLc;
    io->fsm_index = 0;
    EXPECT_EQ(call("DataTransfer", std::string(R"({"vendorId":"org.openchargealliance.iso15118pnc","messageId":"Authorize","data":")") + c.data + "\"}"),
              R"({"status":"Accepted"})");
    EXPECT_EQ(signals, c.signal ? std::vector<std::string>{c.signal} : std::vector<std::string>{}) << c.data;
    EXPECT_EQ(whitelist_status(cache, c.tag), c.cached) << c.data;
  }
  EXPECT_EQ(std::string(uci_chargingpoint_connector_session_uid_get(uci, 1)), "0A0B");
  EXPECT_TRUE(cs.clean());
}

}  // namespace
