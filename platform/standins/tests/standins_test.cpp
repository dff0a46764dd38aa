// The stand-ins of the outside daemons with their built-in descriptions, on
// the real broker: the calls the station's daemons make get replies of the
// shape they read, the events asked for through the control objects reach
// "ubus listen", and each process carries its daemon's name.
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus.h"
#include "testing.h"

namespace {

const std::string kStandin = std::string(STATION_BUILD_DIR) + "/platform/standins/standin";

std::vector<std::string> daemons() {
  std::vector<std::string> out;
  std::istringstream in(STANDINS);
  std::string d;
  while (std::getline(in, d, ',')) out.push_back(d);
  return out;
}


class Standins : public ::testing::Test {
 protected:
  // Starts every stand-in on a unit with this serial number.
  void start_all(const std::string &serial) {
    setenv("STATION_HOSTNAME", serial.c_str(), 1);
    setenv("STATION_LOG_OUTPUT", "stderr", 1);  // the logs go to <daemon>.err
    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(broker_.connect(ctx_));
    for (const std::string &d : daemons()) {
      auto &p = procs_.emplace_back(std::make_unique<testkit::Process>());
      testkit::Process::Options o;
      o.err = root_.path(d + ".err");
      ASSERT_TRUE(p->start({kStandin, d}, o));
      ASSERT_TRUE(testkit::wait_until([&] {
        uint32_t id;
        return ctx_.lookup_id("sim." + d, id) == bus::STATUS_OK;
      })) << d << ": " << testkit::slurp(o.err);
    }
  }

  int call(const std::string &object, const std::string &method, const std::string &args, std::string &json) {
    uint32_t id = 0;
    int st = ctx_.lookup_id(object, id);
    if (st != bus::STATUS_OK) return st;
    bus::Blob msg, data;
    EXPECT_TRUE(bus::from_json(args, msg)) << args;
    st = ctx_.invoke(id, method, msg, [&](const bus::Blob &d) { data = d; }, 3000);
    json = bus::to_json(data);
    return st;
  }

  testkit::TempRoot root_{"standins"};
  testkit::BusBroker broker_{root_};
  std::vector<std::unique_ptr<testkit::Process>> procs_;
  bus::Context ctx_;
};

TEST_F(Standins, CallsOfTheStationGetTheirReplies) {
  start_all("7J2001000001");
  struct {
    const char *object, *method, *args;
    int status;
    std::vector<std::string> holds;
  } const cases[] = {
      {"hmi", "get_configuration", "{}", 0, {R"("language":)", R"("currency":)"}},
      {"hmi", "set_configuration", R"({"remote_auth":true})", 0, {"{}"}},
      {"hmi", "set_configuration", R"({"rfid_enabled":false})", 0, {"{}"}},
      {"cellmond", "info", "{}", 0, {R"("iccid":")", R"("imsi":")", R"("signal":)"}},
      {"placefixd", "info", "{}", 0, {R"("lat":)", R"("lon":)"}},
      {"feedwatchd", "get_status", "{}", 0, {R"("power":)", R"("c_r":)"}},
      {"feedwatchd", "get_configuration", "{}", 0, {"{\""}},
      {"feedwatchd", "set_configuration", R"({"enabled":true})", 0, {}},
      {"glowpaneld", "get_configuration", "{}", 0, {"{\""}},
      {"glowpaneld", "set_configuration", R"({"brightness":10})", 0, {}},
      {"modulrack", "get_status", "{}", 0, {"{\""}},
      {"mainsguard", "get_status", "{}", 0, {R"("mains_present":true)"}},
      {"hmi", "no_such_method", "{}", bus::STATUS_METHOD_NOT_FOUND, {}},
      // A DC charge controller has no EV side on an AC unit.
      {"ev", "get_configuration", "{}", bus::STATUS_NOT_FOUND, {}},
      {"evleft", "get_configuration", "{}", bus::STATUS_NOT_FOUND, {}},
      // Control objects.
      {"sim.norvid", "send", R"({"event":"nothing"})", bus::STATUS_NOT_FOUND, {}},
      {"sim.norvid", "send", R"({"event":1})", bus::STATUS_INVALID_ARGUMENT, {}},
      {"sim.norvid", "send", R"({"event":"reader_warning","connector":"../x"})", bus::STATUS_INVALID_ARGUMENT, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.object) + " " + c.method + " " + c.args);
    std::string json;
    EXPECT_EQ(call(c.object, c.method, c.args, json), c.status) << json;
    for (const std::string &h : c.holds) EXPECT_NE(json.find(h), std::string::npos) << json;
  }
  // The modem service keeps the SIM's identity in its package as well.
  const std::string cellmond = testkit::slurp(root_.path("etc/config/cellmond"));
  EXPECT_NE(cellmond.find("config cellmond 'cellmond'"), std::string::npos) << cellmond;
  EXPECT_NE(cellmond.find("option iccid '8934071100000000001'"), std::string::npos) << cellmond;
  EXPECT_NE(cellmond.find("option imsi '214070000000001'"), std::string::npos) << cellmond;
  // Every stand-in carries its daemon's name (the service list shows it).
  for (size_t i = 0; i < procs_.size(); i++) {
    std::string comm = testkit::slurp("/proc/" + std::to_string(procs_[i]->pid()) + "/comm");
    EXPECT_EQ(comm, daemons()[i] + "\n");
    EXPECT_TRUE(procs_[i]->running()) << daemons()[i];
  }
}

TEST_F(Standins, EventsAskedForReachListeners) {
  start_all("7J2001000001");
  testkit::Process listen;
  const std::string out = root_.path("listen.out");
  size_t skip = 0;
  ASSERT_TRUE(broker_.listen(listen, {}, out, skip));
  struct {
    const char *daemon, *args, *seen;
  } const cases[] = {
      {"norvid", R"({"event":"tag"})",
       R"({"rfid.tag":{"tag_uid":"04A1B2C3D4E5F6","tag_type":1,"accepted":true,"tag_local_validation":0,"tag_language":0,"tag_credit":0}})"},
      {"norvid", R"({"event":"tag","data":{"tag_uid":"CAFE","accepted":false}})",
       R"({"rfid.tag":{"tag_uid":"CAFE","tag_type":1,"accepted":false,)"},
      {"norvid", R"({"event":"reader_warning","connector":"schuko"})",
       R"({"7J2001000001.schuko.reader_warning":{"reader_warnings":1,"onoff":true}})"},
      {"hmi", R"({"event":"start_button"})", R"({"hmi.start_button":{"connector":true,)"},
      {"hmi", R"({"event":"selected_connector"})",
       R"({"hmi.selected_connector":{"connector":"7J2001000001.mennekes"}})"},
      {"feedwatchd", R"({"event":"currents","data":{"c_r":20.5}})",
       R"({"7feedwatch.currents":{"c_r":20.5,"c_s":6.8,"c_t":6.7}})"},
      {"mainsguard", R"({"event":"blackout"})", R"({"mainsguard.blackout":{"voltage":0}})"},
      {"mainsguard", R"({"event":"ac_failure"})",
       R"({"7J2001000001.warning":{"warnings":"17 - ac failure","onoff":true}})"},
      {"voltaris", R"({"event":"soc","data":{"percent":80}})", R"({"7J2001000001.ccs.soc":{"percent":80}})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    std::string json;
    EXPECT_EQ(call(std::string("sim.") + c.daemon, "send", c.args, json), 0);
    EXPECT_TRUE(testkit::wait_until([&] { return testkit::listened(out).find(c.seen) != std::string::npos; }))
        << testkit::slurp(out);
  }
  listen.stop();

  // What the station shows on the display reaches the display.
  bus::Blob msg;
  msg.add_string("content", "https://pay.example/qr");
  msg.add_string("type", "ASCII");
  msg.add_string("connector", "7J2001000001.mennekes");
  EXPECT_EQ(ctx_.send_event("hmi.display_message", msg), 0);
  EXPECT_TRUE(testkit::wait_until([&] {
    return testkit::slurp(root_.path("hmi.err")).find("received hmi.display_message {\"content\":") != std::string::npos;
  })) << testkit::slurp(root_.path("hmi.err"));
}

TEST_F(Standins, DcUnitHasItsEvSide) {
  start_all("7A2001000001");
  std::string json;
  EXPECT_EQ(call("evleft", "get_configuration", "{}", json), 0);
  EXPECT_EQ(call("evright", "set_configuration", R"({"iso15118":true})", json), 0);
  EXPECT_EQ(call("ev", "get_configuration", "{}", json), bus::STATUS_NOT_FOUND);
}

}  // namespace
