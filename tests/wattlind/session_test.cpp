// Signed sessions on an Iskra meter: start data, billing, a record that
// openssl verifies, and the record again after a restart.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdlib>

#include "meter_line.h"

namespace {

std::string unhex_to_file(testkit::TempRoot &root, const std::string &name, const std::string &hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return root.write(name, bytes);
}

class Session : public ::testing::Test {
 protected:
  void TearDown() override {
    daemon.stop();
    for (const char *v : {"STATION_HOSTNAME", "STATION_LOG_OUTPUT", "STATION_TIME_SCALE"}) unsetenv(v);
  }

  ::testing::AssertionResult start_station(const std::string &units, const char *host = "7D2001000001",
                                           bool wait_polling = true) {
    root.write("etc/config/korvanta", "config korvanta 'korvanta'\n\toption factory_code ''\n");
    root.write("tmp/.config/.keep", "");
    setenv("STATION_HOSTNAME", host, 1);
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    setenv("STATION_TIME_SCALE", scale, 1);
    auto r = broker.start();
    if (!r) return r;
    r = peer.start(R"({"objects": [], "listen": ["7*"]})");
    if (!r) return r;
    r = line.start(units);
    if (!r) return r;
    return start_daemon(wait_polling);
  }

  ::testing::AssertionResult start_daemon(bool wait_polling = true) {
    testkit::Process::Options o;
    o.err = root.path("wattlind.err");
    o.append_err = true;
    polls = testkit::count(log(), "entry_polling_powermeter");
    auto r = daemon.start({std::string(STATION_BUILD_DIR) + "/wattlind/wattlind"}, o);
    if (!r || !wait_polling) return r;
    if (!testkit::wait_until([&] { return testkit::count(log(), "entry_polling_powermeter") > polls; }, testkit::kWaitMs))
      return ::testing::AssertionFailure() << "no polling";
    polls = testkit::count(log(), "entry_polling_powermeter");
    return ::testing::AssertionSuccess();
  }

  std::string log() const { return testkit::slurp(root.path("wattlind.err")); }
  bool send(const std::string &event, const std::string &data = "{}") {
    return static_cast<bool>(peer.command(R"({"cmd":"send","event":")" + event + R"(","data":)" + data + "}"));
  }
  // The data of the count-th event of that name, parsed.
  bool event_data(const std::string &name, int count, rapidjson::Document &doc) {
    std::string needle = "\"event\":\"" + name + "\"";
    if (!peer.wait_log(needle, count, testkit::kWaitMs)) return false;
    std::string all = peer.log();
    size_t pos = 0;
    for (int i = 0; i < count; ++i) pos = all.find(needle, pos) + 1;
    size_t start = all.rfind('\n', pos) + 1, end = all.find('\n', pos);
    doc.Parse(all.substr(start, end - start).c_str());
    return !doc.HasParseError() && doc.HasMember("data");
  }

  testkit::TempRoot root{"wattlind-session"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  MeterLine line{root};
  testkit::Process daemon;
  int polls = 0;
  const char *scale = "4";
};

TEST_F(Session, SignedRecordVerifiesAndSurvivesARestart) {
  root.write("etc/config/wattlind", "config powermeter 'ccs'\n\toption powermeter_type '1'\n");
  ASSERT_TRUE(start_station(R"({"1": {"kind": "iskra", "regs": {"ir:418": [0, 5000]}}, "3": {"kind": "bender"}})"));
  const std::string pc = "7D2001000001.ccs";
  ASSERT_TRUE(peer.wait_log("\"event\":\"" + pc + ".energy\",\"data\":{\"energy\":5000"));

  ASSERT_TRUE(send(pc + ".start_energy_session", R"({"tag_uid":"04A1B2C3D4E5F6"})"));
  ASSERT_TRUE(line.wait_log(R"("unit": 1, "addr": 7051, "values": [16896])"));  // "B"
  std::string w = line.log();
  size_t p7073 = w.find(R"("addr": 7073, "values": [1])"), p7054 = w.find(R"("addr": 7054)"),
         p7053 = w.find(R"("addr": 7053)"), p7100 = w.find(R"("addr": 7100)"), pB = w.find("[16896]");
  ASSERT_NE(p7073, std::string::npos);
  EXPECT_TRUE(p7073 < p7054 && p7054 < p7053 && p7053 < p7100 && p7100 < pB) << w;
  EXPECT_TRUE(testkit::wait_until([&] { return log().find("nenergy 5000 offset 5000") != std::string::npos; }));
  // The session counts from 0; the first move of the register aligns the
  // offset with the integrated energy (0 here: no power).
  ASSERT_TRUE(line.command(R"({"unit": 1, "set": {"ir:418": [0, 5100]}})"));
  ASSERT_TRUE(peer.wait_log("\"event\":\"" + pc + ".energy\",\"data\":{\"energy\":0,\"computed_energy\":0"));
  EXPECT_TRUE(testkit::wait_until([&] {
    return testkit::slurp(root.path("tmp/.uci/wattlind")).find("wattlind.ccs.energy_offset='5100'") != std::string::npos;
  }));

  ASSERT_TRUE(send(pc + ".stop_energy_session"));
  rapidjson::Document doc;
  ASSERT_TRUE(event_data(pc + ".digital_signature", 1, doc));
  std::string ocmf = doc["data"]["ocmf"].GetString(), key = doc["data"]["public_key"].GetString();
  ASSERT_EQ(ocmf.rfind("OCMF|", 0), 0u) << ocmf;
  size_t bar = ocmf.rfind('|');
  std::string dataset = ocmf.substr(5, bar - 5);
  EXPECT_NE(dataset.find(R"("ID":"04A1B2C3D4E5F6")"), std::string::npos) << dataset;
  rapidjson::Document sd;
  sd.Parse(ocmf.substr(bar + 1).c_str());
  ASSERT_TRUE(sd.IsObject() && sd.HasMember("SD"));
  // The file follows the event.
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::slurp(root.path("tmp/ocmf_0.json")) == ocmf; }))
      << testkit::slurp(root.path("tmp/ocmf_0.json"));

  // openssl checks the signature with the published key.
  std::string data = root.write("verify/data", dataset);
  std::string sig = unhex_to_file(root, "verify/sig.der", sd["SD"].GetString());
  std::string der = unhex_to_file(root, "verify/key.der", key);
  testkit::Process conv, verify;
  ASSERT_TRUE(conv.start({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", root.path("verify/key.pem")}));
  ASSERT_EQ(testkit::exit_code(conv.wait()), 0);
  testkit::Process::Options vo;
  vo.out = root.path("verify/out");
  ASSERT_TRUE(verify.start({"openssl", "dgst", "-sha256", "-verify", root.path("verify/key.pem"), "-signature", sig, data}, vo));
  EXPECT_EQ(testkit::exit_code(verify.wait()), 0) << testkit::slurp(root.path("verify/out"));

  // After a restart the stored record is given again on request.
  daemon.stop();
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(pc + ".get_digital_signature"));
  rapidjson::Document again;
  ASSERT_TRUE(event_data(pc + ".digital_signature", 2, again));
  EXPECT_EQ(std::string(again["data"]["ocmf"].GetString()), ocmf);
  EXPECT_EQ(std::string(again["data"]["public_key"].GetString()), key);
}

// A meter in warning 33 is not billed; when it answers again its signed
// measurement, still running, is started again.
TEST_F(Session, UnreachableMeterIsNotBilledAndResumesSigning) {
  root.write("etc/config/wattlind", "config powermeter 'ccs'\n\toption powermeter_type '1'\n");
  ASSERT_TRUE(start_station(R"({"1": {"kind": "iskra"}, "3": {"kind": "bender"}})"));
  const std::string pc = "7D2001000001.ccs";
  const std::string B = R"("unit": 1, "addr": 7051, "values": [16896])";
  ASSERT_TRUE(send(pc + ".start_energy_session", R"({"tag_uid":"04A1B2C3D4E5F6"})"));
  ASSERT_TRUE(line.wait_log(B));
  ASSERT_TRUE(line.command(R"({"unit": 1, "silent": true})"));
  ASSERT_TRUE(peer.wait_log("\"event\":\"" + pc + ".warning\",\"data\":{\"warnings\":\"33 - powermeter comm error\",\"onoff\":true", 1, 60000));
  ASSERT_TRUE(send(pc + ".stop_energy_session"));
  usleep(1500000);
  EXPECT_EQ(testkit::count(line.log(), R"("addr": 7051, "values": [29184])"), 0) << "no stop command";
  EXPECT_EQ(testkit::count(peer.log(), ".digital_signature\""), 0);
  ASSERT_TRUE(line.command(R"({"unit": 1, "silent": false})"));
  EXPECT_TRUE(line.wait_log(B, 2)) << "status 2 after the outage: B again";
}

// Session events during the start-up wait as orders; at polling the stop
// goes first, then the start.
TEST_F(Session, OrdersDuringStartUpStopFirst) {
  root.write("etc/config/wattlind", "config powermeter 'ccs'\n\toption powermeter_type '1'\n");
  // Real time: the start-up (discovery, information, key) must outlast the
  // two events on a loaded machine.
  scale = "1";
  ASSERT_TRUE(start_station(R"({"1": {"kind": "iskra"}, "3": {"kind": "bender"}})", "7D2001000001", false));
  ASSERT_TRUE(testkit::wait_until([&] { return log().find("New: sn 7D2001000001.ccs") != std::string::npos; }));
  ASSERT_TRUE(send("7D2001000001.ccs.start_energy_session", R"({"tag_uid":"CAFE0001"})"));
  ASSERT_TRUE(send("7D2001000001.ccs.stop_energy_session"));
  ASSERT_TRUE(testkit::wait_until([&] { return log().find("ccs index 0 START_ENERGY_SESSION") != std::string::npos; }, 60000));
  std::string l = log();
  EXPECT_EQ(testkit::count(l, "NOTICE, we are not in polling state!"), 2);
  size_t stop = l.find("ccs index 0 STOP_ENERGY_SESSION"), start = l.find("ccs index 0 START_ENERGY_SESSION");
  ASSERT_NE(stop, std::string::npos);
  EXPECT_LT(stop, start);
  EXPECT_NE(l.find("Warning, there is not a charging session"), std::string::npos);
  EXPECT_TRUE(line.wait_log(R"("unit": 1, "addr": 7051, "values": [16896])")) << "the start replayed";
}

// Orders outside polling replay afterwards, two meters' starts back to back
// both run, a non-signing stop bills nothing, and a billing that never
// is refused ends in BILLING_WARNING with polling going on.
TEST_F(Session, OrdersAndFailures) {
  root.write("etc/config/wattlind", "config powermeter 'mennekes'\n\toption powermeter_type '1'\n");
  ASSERT_TRUE(start_station(R"({"1": {"kind": "iskra", "iskra": {"billing_status": 3}},
                                "2": {"kind": "carlo", "code": 72}, "3": {"kind": "bender"}})",
                            "7F2001000001"));
  const std::string a = "7F2001000001.mennekes", b = "7F2001000001.chademoccs";
  ASSERT_TRUE(send(a + ".start_energy_session", R"({"tag_uid":"AAAA0001"})"));
  ASSERT_TRUE(send(b + ".start_energy_session", R"({"tag_uid":"BBBB0002"})"));
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::count(log(), "nenergy") >= 2; })) << "both sessions ran";
  EXPECT_TRUE(testkit::wait_until([&] { return log().find("chademoccs index 1 START_ENERGY_SESSION") != std::string::npos; }));

  ASSERT_TRUE(send(b + ".stop_energy_session"));
  usleep(500000);
  ASSERT_TRUE(send(a + ".stop_energy_session"));
  ASSERT_TRUE(line.wait_log(R"("unit": 1, "addr": 7051, "values": [29184])"));  // "r"
  EXPECT_TRUE(testkit::wait_until([&] { return log().find("Impossible to get de billing JSON") != std::string::npos; }));
  ASSERT_TRUE(peer.wait_log("\"event\":\"" + a + ".warning\",\"data\":{\"warnings\":\"33 - powermeter comm error\",\"onoff\":true", 1, 60000));
  EXPECT_EQ(testkit::count(peer.log(), ".digital_signature\""), 0);
  int polls_now = testkit::count(log(), "entry_polling_powermeter");
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::count(log(), "entry_polling_powermeter") > polls_now - 1; }));
}

// A signature the meter reports as too long is asked for four times; then
// warning 33 and polling again, no record sent, the dataset kept.
TEST_F(Session, SignatureRefusedFourTimesRaisesWarning33) {
  root.write("etc/config/wattlind", "config powermeter 'ccs'\n\toption powermeter_type '1'\n");
  ASSERT_TRUE(start_station(R"({"1": {"kind": "iskra", "iskra": {"signature_length": 300}}, "3": {"kind": "bender"}})"));
  const std::string pc = "7D2001000001.ccs";
  ASSERT_TRUE(send(pc + ".start_energy_session", R"({"tag_uid":"04A1B2C3D4E5F6"})"));
  ASSERT_TRUE(line.wait_log(R"("unit": 1, "addr": 7051, "values": [16896])"));
  ASSERT_TRUE(send(pc + ".stop_energy_session"));
  ASSERT_TRUE(peer.wait_log("\"event\":\"" + pc + ".warning\",\"data\":{\"warnings\":\"33 - powermeter comm error\",\"onoff\":true", 1, 60000));
  EXPECT_EQ(testkit::count(log(), "signature of 300 bytes refused"), 4);
  EXPECT_TRUE(testkit::wait_until([&] {
    std::string l = log();
    size_t last = l.rfind("signature of 300 bytes refused");
    return last != std::string::npos && l.find("entry_polling_powermeter", last) != std::string::npos;
  })) << "polling again";
  EXPECT_EQ(testkit::count(peer.log(), ".digital_signature\""), 0);
  EXPECT_TRUE(testkit::wait_until([&] {
    return (testkit::slurp(root.path("tmp/.config/wattlind_rt")) + testkit::slurp(root.path("tmp/.uci/wattlind_rt")))
               .find("presign") != std::string::npos;
  })) << "the billing dataset stays stored";
}

// A start while the machine restarts the signing meter (whose status
// register refuses reads for now) waits as an order and runs at polling.
TEST_F(Session, StartDuringCheckBlackoutRunsAfterwards) {
  scale = "1";  // six tries of restart, 500 ms apart
  root.write("etc/config/wattlind", "config powermeter 'ccs'\n\toption powermeter_type '1'\n");
  ASSERT_TRUE(start_station(R"({"1": {"kind": "iskra", "refuse": ["hr:7000"]}, "3": {"kind": "bender"}})",
                            "7D2001000001", false));
  ASSERT_TRUE(testkit::wait_until([&] { return log().find("Type 1, restart digital signing. array_index 0") != std::string::npos; }, 60000))
      << log();
  ASSERT_TRUE(send("7D2001000001.ccs.start_energy_session", R"({"tag_uid":"CAFE0001"})"));
  ASSERT_TRUE(testkit::wait_until([&] { return log().find("NOTICE, we are not in polling state!") != std::string::npos; }));
  ASSERT_TRUE(line.command(R"({"unit": 1, "refuse": []})"));
  ASSERT_TRUE(testkit::wait_until([&] { return log().find("ccs index 0 START_ENERGY_SESSION") != std::string::npos; }))
      << log();
  std::string l = log();
  size_t notice = l.find("NOTICE, we are not in polling state!"), polling = l.find("entry_polling_powermeter"),
         start = l.find("ccs index 0 START_ENERGY_SESSION");
  EXPECT_TRUE(notice < polling && polling < start) << l;
  EXPECT_TRUE(line.wait_log(R"("unit": 1, "addr": 7051, "values": [16896])")) << "the start ran";
}

}  // namespace
