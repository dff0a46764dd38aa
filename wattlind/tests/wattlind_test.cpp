// The daemon's pure parts: the product table, the signed record, helpers,
// the warnings table and the packages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "bus.h"
#include "charger.h"
#include "drivers.h"
#include "lem_dcbm.h"
#include "ocmf.h"
#include "testing.h"
#include "uci_wattlind.h"
#include "uci_wattlind_rt.h"
#include "util.h"
#include "warnings_table.h"
#include "wattlind_ubus.h"
#include "wattmeter.h"

namespace {

TEST(Charger, EnableRuleByModelCode) {
  struct {
    const char *serial;
    int enabled;
  } cases[] = {
      {"7J0800000001", 0}, {"7H0800000001", 0}, {"7J0900000001", 1}, {"7H1000000001", 1},
      {"7J", 0},           {"6A2001000001", 0}, {"7Z2001000001", 0}, {"7A2001000001", 1},
      {"7G2001000001", 1}, {"7B2001000001", 1}, {"7F2001000001", 1}, {"", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(get_enabled_wattlind_from_serialnumber(c.serial), c.enabled) << c.serial;
}

TEST(Ocmf, DatasetRecordAndFlags) {
  EXPECT_EQ(ocmf_build_dataset(ocmf_default_params()),
            R"({"FV":"1.0","GI":"Korvanta","GS":"123456789","GV":"1.0","PG":"","MV":"","MM":"","MS":"","MF":"",)"
            R"("IS":true,"IL":"NONE","IF":["RFID_PLAIN","OCPP_AUTH"],"IT":"ISO14443","ID":"1F2D3A4F5506C7",)"
            R"("CT":"","CI":"","RD":[]})");
  EXPECT_EQ(ocmf_identification_flags(0), "[]");
  EXPECT_EQ(ocmf_identification_flags(1u | 1u << 16 | 1u << 20), R"(["RFID_NONE","PLMN_SMS"])");
  ocmf_params p = ocmf_default_params();
  p.ID = "";
  p.GI = "quote\" and \\";
  std::string d = ocmf_build_dataset(p);
  EXPECT_NE(d.find(R"("ID":"")"), std::string::npos);
  EXPECT_NE(d.find(R"("GI":"quote\" and \\")"), std::string::npos);
  const uint8_t sig[] = {0x0A, 0xFF};
  EXPECT_EQ(charBuffer2hexString(sig, 2), "0AFF");
  EXPECT_EQ(charBuffer2hexString(sig, 0), "");
  EXPECT_EQ(ocmf_compose(R"({"a":1})", "0AFF"), R"(OCMF|{"a":1}|{"SD":"0AFF"})");
}

TEST(Ocmf, RecordFileReplacesALinkInsteadOfFollowingIt) {
  testkit::TempRoot root{"wattlind-ocmf"};
  std::string victim = root.write("victim", "keep me");
  root.write("tmp/.keep", "");
  ASSERT_EQ(symlink(victim.c_str(), root.path("tmp/ocmf_0.json").c_str()), 0);
  ASSERT_EQ(ocmf_write_file("/tmp/ocmf_0.json", "{}", "AB"), 1);
  EXPECT_EQ(testkit::slurp(victim), "keep me");
  EXPECT_EQ(testkit::slurp(root.path("tmp/ocmf_0.json")), R"(OCMF|{}|{"SD":"AB"})");
  struct stat st {};
  ASSERT_EQ(lstat(root.path("tmp/ocmf_0.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The dumps of the signing meter refuse a planted link.
  ASSERT_EQ(symlink(victim.c_str(), root.path("tmp/signature").c_str()), 0);
  EXPECT_EQ(write_char_to_binary_file("/tmp/signature", {1, 2, 3}), 0);
  EXPECT_EQ(testkit::slurp(victim), "keep me");
}

TEST(Util, SplitTrimHex) {
  std::string sn = "x", conn = "y";
  EXPECT_EQ(split_event_object_name("wattlind.get_warnings", sn, conn), -1);
  EXPECT_EQ(sn, "x");
  EXPECT_EQ(split_event_object_name("nodot", sn, conn), -1);
  EXPECT_EQ(split_event_object_name("7D2001000001.ccs.start_energy_session", sn, conn), 0);
  EXPECT_EQ(sn, "7D2001000001");
  EXPECT_EQ(conn, "ccs");
  conn = "kept";
  EXPECT_EQ(split_event_object_name("7D2001000001.ccs", sn, conn), 0);
  EXPECT_EQ(conn, "kept");
  std::string t = "  two  \t\n";
  trim_spaces(t);
  EXPECT_EQ(t, "  two");
  EXPECT_EQ(hexString2charBuffer("0aFFz1"), (std::vector<uint8_t>{0x0A, 0xFF, 0x01}));
}

TEST(Util, NumberFormatsOfTheSigningMeter) {
  wattlind.modbus_data.assign(128, 0);
  struct {
    uint16_t hi, lo;
    int64_t t5, t6;
  } cases[] = {
      {0x0000, 1234, 1234, 1234},
      {0xFE00, 1234, 12, 12},
      {0xFFFF, 0xFFFE, 1677721, 0},      // T6: -2 x 10^-1 truncates to 0
      {0x00FF, 0xFFFF, 16777215, -1},    // mantissa sign only in T6
      {0x7F00, 0x0001, 4294967295, 2147483647},  // saturated
  };
  for (const auto &c : cases) {
    wattlind.modbus_data[0] = c.hi;
    wattlind.modbus_data[1] = c.lo;
    EXPECT_EQ(iskra_getT5(0), c.t5) << std::hex << c.hi << " " << c.lo;
    EXPECT_EQ(iskra_getT6(0), c.t6) << std::hex << c.hi << " " << c.lo;
  }
}

TEST(Lem, LiveMeasureValues) {
  ASSERT_TRUE(lem_take_livemeasure(R"({"voltage": 400.9, "current": -12.5, "energyImportTotal": 12.3456})"));
  wattmeter_data d{};
  lem_dcbm_400_600_ops.process_data(&d);
  EXPECT_EQ(d.energy, 12345);
  EXPECT_EQ(d.v_dc, 400);
  EXPECT_FLOAT_EQ(d.c_dc, 12.5f);
  EXPECT_EQ(d.power, 0) << "a missing member reads 0";
  EXPECT_EQ(d.v_r, -1);
  EXPECT_FALSE(lem_take_livemeasure("[1,2]"));
  EXPECT_FALSE(lem_take_livemeasure("{"));
}

// A meter's reply is read bounded: nesting up to the reply's 64 KiB fails
// without a crash, with or without the schema check, and a value beyond a
// float refuses the reply instead of becoming infinite; the last good
// values stay.
TEST(Lem, HostileRepliesAreRefused) {
  testkit::TempRoot root{"wattlind-lem"};
  std::filesystem::path schemas = std::filesystem::path(STATION_SOURCE_DIR) / "wattlind/lem/wsjson_schemas";
  for (const char *f : {"LiveMeasureResponse.json", "SettingsResponse.json", "StatusResponse.json"})
    root.write(std::string("etc/wattlind/lem/wsjson_schemas/") + f, testkit::slurp((schemas / f).string()));
  ASSERT_TRUE(parse_read_livemeasure_response(R"({"voltage": 400.5, "current": 12.25})"));
  const std::string deep = "{\"voltage\":" + std::string(32000, '[') + std::string(32000, ']') + "}";
  for (const std::string &text : {deep, std::string(R"({"voltage": 1e300})"), std::string(R"({"current": -3.5e38})"),
                                  std::string(R"({"energyImportTotal": 1e39})"),
                                  std::string(R"({"voltage": 1e999})")}) {
    EXPECT_FALSE(lem_take_livemeasure(text)) << text.substr(0, 40);
    EXPECT_FALSE(parse_read_livemeasure_response(text)) << text.substr(0, 40);
    EXPECT_FLOAT_EQ(lem_live.voltage, 400.5f);
    EXPECT_FLOAT_EQ(lem_live.current, 12.25f);
  }
  EXPECT_FALSE(parse_read_settings_response(deep));
  EXPECT_FALSE(parse_read_status_response(deep));
  EXPECT_FALSE(lem_take_settings(deep));
  EXPECT_FALSE(lem_take_status(deep));
}

TEST(Warnings, TableByIssueText) {
  warnings_clear();
  warnings_add("37 - fan comm error", "wattlind");
  warnings_add("powermeter comm error ccs", "ccs");
  warnings_add("37 - fan comm error", "ccs");
  ASSERT_NE(warnings_next(nullptr), nullptr);
  EXPECT_EQ(warnings_next(nullptr)->issue, "37 - fan comm error");
  EXPECT_EQ(warnings_next(nullptr)->origin, "ccs");
  EXPECT_EQ(warnings_find("37 - fan comm error", "wattlind"), nullptr);
  EXPECT_EQ(warnings_remove_from("ccs"), 1);
  EXPECT_EQ(warnings_next(nullptr), nullptr);
  EXPECT_EQ(warnings_remove_from("ccs"), 0);
  EXPECT_EQ(warnings_remove("none"), -1);
}

class Packages : public ::testing::Test {
 protected:
  void SetUp() override { root.write("etc/config/.keep", ""); }
  void TearDown() override {
    uci_wattlind_free();
    uci_wattlind_rt_free();
    wattmeter_reset_slots();
    unsetenv("STATION_HOSTNAME");
  }
  testkit::TempRoot root{"wattlind-packages"};
};

TEST_F(Packages, DefaultsRestartAndFreshTmp) {
  ASSERT_EQ(uci_wattlind_init(), 0);
  ASSERT_EQ(uci_wattlind_commit(), 0);
  std::string cfg = testkit::slurp(root.path("etc/config/wattlind"));
  for (const char *opt : {"option fan_type '999'", "option powermeters '2'", "option modbus_interface '/dev/ttyS2'",
                          "option GS '123456789'", "option num_retries_error '4'", "option IT 'ISO1443'"})
    EXPECT_NE(cfg.find(opt), std::string::npos) << opt << "\n" << cfg;

  ASSERT_EQ(uci_wattlind_rt_init(), 0);
  EXPECT_EQ(uci_wattlind_powermeter_add("ccs"), 0);
  EXPECT_EQ(uci_wattlind_rt_powermeter_add("ccs"), 0);
  EXPECT_EQ(uci_wattlind_powermeter_add("chademo"), 1);
  EXPECT_EQ(uci_wattlind_rt_powermeter_add("chademo"), 1);
  std::string key = "3059301306072A8648CE3D020106082A8648CE3D03010703420004" + std::string(128, 'A');
  const std::string dataset = R"({"FV":"1.0","GI":"a 'quoted' \"text\"","RD":[]})";
  ASSERT_EQ(uci_wattlind_rt_powermeter_energy_set(1, 4242), 0);
  ASSERT_EQ(uci_wattlind_rt_powermeter_computed_energy_set(1, 4250.5f), 0);
  ASSERT_EQ(uci_wattlind_rt_powermeter_public_key_set(1, key.c_str()), 0);
  ASSERT_EQ(uci_wattlind_rt_powermeter_json_dataset_set(1, dataset.c_str()), 0);
  // An unchanged value leaves the change file alone.
  ASSERT_EQ(uci_wattlind_powermeter_energy_offset_set(0, 7), 0);
  std::string delta = testkit::slurp(root.path("tmp/.uci/wattlind"));
  ASSERT_EQ(uci_wattlind_powermeter_energy_offset_set(0, 7), 0);
  EXPECT_EQ(testkit::slurp(root.path("tmp/.uci/wattlind")), delta);

  // A restart of the daemon finds the run-time values of its meters.
  uci_wattlind_rt_free();
  ASSERT_EQ(uci_wattlind_rt_init(), 0);
  ASSERT_EQ(uci_wattlind_rt_powermeter_add("ccs"), 0);
  ASSERT_EQ(uci_wattlind_rt_powermeter_add("chademo"), 1);
  EXPECT_EQ(uci_wattlind_rt_powermeter_energy_get(1), 4242);
  EXPECT_FLOAT_EQ(uci_wattlind_rt_powermeter_computed_energy_get(1), 4250.5f);
  EXPECT_EQ(std::string(uci_wattlind_rt_powermeter_public_key_get(1)), key);
  EXPECT_EQ(std::string(uci_wattlind_rt_powermeter_json_dataset_get(1)), dataset);

  // After a reboot /tmp is empty: the defaults.
  uci_wattlind_rt_free();
  ASSERT_EQ(system(("rm -rf " + root.path("tmp")).c_str()), 0);
  ASSERT_EQ(uci_wattlind_rt_init(), 0);
  ASSERT_EQ(uci_wattlind_rt_powermeter_add("ccs"), 0);
  EXPECT_EQ(uci_wattlind_rt_powermeter_energy_get(0), 0);
  EXPECT_EQ(std::string(uci_wattlind_rt_powermeter_public_key_get(0)), "0");
  EXPECT_EQ(uci_wattlind_rt_internal_start_energy_get(), 255);
}

TEST_F(Packages, StoredTypesAndAnEleventhMeter) {
  root.write("etc/config/wattlind",
             "config powermeter 'ccs'\n\toption powermeter_type '24'\n"
             "config powermeter 'chademo'\n\toption powermeter_type '77'\n");
  setenv("STATION_HOSTNAME", "7D2001000001", 1);
  ASSERT_EQ(uci_wattlind_init(), 0);
  ASSERT_EQ(uci_wattlind_rt_init(), 0);
  int a = wattmeter_new("7D2001000001", "ccs", 1, 111);
  int b = wattmeter_new("7D2001000001", "chademo", 2, 111);
  EXPECT_EQ(wattlind.wattmeters[static_cast<size_t>(a)].type, 24) << "a stored type beats the default";
  EXPECT_EQ(wattlind.wattmeters[static_cast<size_t>(b)].type, 111) << "an unknown stored code is ignored";
  EXPECT_STREQ(uci_wattlind_powermeter_publisher_get(a), "7D2001000001.ccs");
  for (int i = 2; i < 10; ++i) EXPECT_EQ(wattmeter_new("7D2001000001", ("m" + std::to_string(i)).c_str(), i, 24), i);
  EXPECT_EQ(wattmeter_new("7D2001000001", "m10", 10, 24), -1) << "the packages hold ten meters";
  EXPECT_EQ(wattmeter_index_by_publisher("m10"), -1);
  EXPECT_EQ(wattmeter_next_type(999), 999);
  EXPECT_EQ(wattmeter_next_type(511), 1);
  EXPECT_EQ(wattmeter_next_type(41), 2);
}

// get_status names each warning of a meter in that meter's table, one
// "Warning" field per entry, the date as ctime writes it.
TEST(Status, EveryWarningOfAMeterInItsTable) {
  testkit::TempRoot root{"wattlind-status"};
  root.write("etc/config/.keep", "");
  root.write("tmp/.config/.keep", "");
  ASSERT_EQ(uci_wattlind_init(), 0);
  ASSERT_EQ(uci_wattlind_rt_init(), 0);
  ASSERT_EQ(wattmeter_new("7D2001000001", "ccs", 1, 1), 0);
  ASSERT_EQ(wattmeter_new("7D2001000001", "chademo", 2, 41), 1);
  ASSERT_EQ(uci_wattlind_internal_powermeters_set(2), 0);
  warnings_clear();
  warnings_add("powermeter comm error ccs", "ccs");
  warnings_add("37 - fan comm error", "wattlind");
  warnings_add("second issue", "ccs");
  testkit::BusBroker broker{root};
  ASSERT_TRUE(broker.start());
  bus::Context ctx;
  ASSERT_TRUE(broker.connect(ctx));
  ASSERT_EQ(ubus_wattlind_add_object(ctx), 0);
  testkit::Process call;
  std::string out = root.path("status.json");
  ASSERT_TRUE(broker.spawn_tool(call, {"call", "wattlind", "get_status"}, out));
  ASSERT_TRUE(testkit::pump_until([&] { return !call.running(); }));
  std::string reply = testkit::slurp(out);
  size_t one = reply.find("\"1\": {"), two = reply.find("\"2\": {");
  ASSERT_TRUE(one != std::string::npos && two != std::string::npos && one < two) << reply;
  std::string first = reply.substr(one, two - one), second = reply.substr(two);
  EXPECT_EQ(testkit::count(first, "\"Warning\": \"date: "), 2) << reply;
  EXPECT_EQ(testkit::count(second, "\"Warning\""), 0) << reply;
  char when[64] = "";
  time_t date = warnings_find("second issue", "ccs")->date;
  ctime_r(&date, when);
  std::string text = when;
  text.pop_back();  // the newline, escaped in JSON
  EXPECT_NE(first.find("\"Warning\": \"date: " + text + "\\n issue: second issue\""), std::string::npos) << reply;
  warnings_clear();
  ctx.disconnect();
  uci_wattlind_free();
  uci_wattlind_rt_free();
  wattmeter_reset_slots();
}

}  // namespace
