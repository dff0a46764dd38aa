// The meter drivers against simulated meters on a pty line: registers in,
// measurement record out, and the signing meter's transfers.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "../../runtime/util/tests/log_record.h"
#include "drivers.h"
#include "lem_dcbm.h"
#include "meter_line.h"
#include "modbus_rtu.h"
#include "ocmf.h"
#include "uci_wattlind.h"
#include "uci_wattlind_rt.h"
#include "wattlind.h"
#include "wattmeter.h"

namespace {

// The drivers work on process-wide state (the `wattlind` object, the uci packages, the open serial
// line), so a test has to call open() before meter() or poll(), and TearDown has to undo all of it
// for the next test.
class Drivers : public ::testing::Test {
 protected:
  void TearDown() override {
    // This body runs before the fixture's members are destroyed, so the port is closed while the
    // simulated line and the temporary root still exist.
    modbus_rtu_close();
    uci_wattlind_free();
    uci_wattlind_rt_free();
    wattmeter_reset_slots();
    unsetenv("STATION_HOSTNAME");
  }

  // Starts the line with the units and opens it as the daemon does.
  ::testing::AssertionResult open(const std::string &units, const char *host = "7D2001000001") {
    // The host name goes in before the packages and slots are set up, because meter() reads it
    // back through wattlind_hostname(). It also changes results: a Carlo Gavazzi meter under
    // 7H2001000001 has L1 and L2 exchanged, under the default it does not.
    setenv("STATION_HOSTNAME", host, 1);
    root.write("etc/config/wattlind", "");
    auto r = line.start(units);
    if (!r) return r;
    if (uci_wattlind_init() != 0 || uci_wattlind_rt_init() != 0)
      return ::testing::AssertionFailure() << "packages";
    // Sizes and zeroes the shared register buffer in one step, so no register read by an earlier
    // test can show up in this one.
    wattlind.modbus_data.assign(128, 0);
    // Success is 1 here, while the two package inits above return 0 for it.
    if (connect_modbus_rtu_rs485("/dev/ttyS2", 9600, 'N') != 1) return ::testing::AssertionFailure() << "line";
    return ::testing::AssertionSuccess();
  }

  // A slot for the unit with the type, discovered.
  int meter(const char *connector, int unit, int type) {
    int idx = wattmeter_new(wattlind_hostname(), connector, unit, type);
    // The driver calls take no unit, so they talk to whichever was selected last. Each further
    // meter() call moves that selection to its own unit.
    wattlind_select(unit);
    return idx;
  }

  // The index must be one that meter() returned: the cast would turn -1 into a huge index.
  wattmeter_slot &slot(int idx) { return wattlind.wattmeters[static_cast<size_t>(idx)]; }

  wattmeter_data poll(int idx) {
    wattmeter_data d{};
    wattlind_select(slot(idx).modbus_id);
    // Reading and converting are two steps: this one fetches the registers, process_data turns
    // them into the record. A failed read is reported but does not stop the poll, so wrong values
    // may follow it in the output.
    EXPECT_EQ(slot(idx).ops.get_polling_data(), 1);
    slot(idx).ops.process_data(&d);
    return d;
  }

  // Must stay above the line, which is built from it: members are built in this order and
  // destroyed in reverse.
  testkit::TempRoot root{"wattlind-drivers"};
  MeterLine line{root};
};

TEST_F(Drivers, CarloGavazziModelsLayoutsAndOverflow) {
  // These meters send 32-bit values low word first, so [2305, 0] is 2305, in tenths of a volt.
  // Currents are in thousandths of an ampere and energy in units of 100, so [7, 0] at ir:62 reads
  // 700.
  ASSERT_TRUE(open(R"({
    "1": {"kind": "carlo", "code": 72, "regs": {"ir:0": [2305, 0, 2310, 0, 2299, 0],
          "ir:12": [10500, 0, 0, 0, 0, 0], "ir:40": [65535, 32767], "ir:53": [64586], "ir:55": [500],
          "ir:62": [7, 0, 3, 0]}},
    "2": {"kind": "carlo", "code": 1746, "regs": {"ir:12": [1000, 0, 2000, 0, 3000, 0], "ir:52": [7, 1, 0, 0]}},
    "3": {"kind": "carlo", "code": 122},
    "4": {"kind": "carlo", "code": 110, "regs": {"ir:0": [2301, 0, 15000, 0, 34500, 0], "ir:16": [20, 0]}}
  })"));
  // Stored as EM111, found as the EM24 it is, at the first try.
  int em24 = meter("mennekes", 1, 111);
  // Discovery puts the type it found in both the slot and the stored configuration. The test then
  // passes that type to wattmeter_set_driver, so that the poll uses the right register layout.
  ASSERT_EQ(slot(em24).ops.discover(&slot(em24)), 1);
  EXPECT_EQ(slot(em24).type, 24);
  EXPECT_EQ(uci_wattlind_powermeter_powermeter_type_get(em24), 24);
  wattmeter_set_driver(em24, slot(em24).type);
  wattmeter_data d = poll(em24);
  EXPECT_EQ(d.energy, 700);
  EXPECT_EQ(d.reactive_energy, 300);
  // [65535, 32767] is 32767 * 65536 + 65535 = 2147483647, the largest signed 32-bit value.
  EXPECT_EQ(d.power, 0) << "the overflow marker reads 0";
  EXPECT_EQ(d.v_r, 230);
  EXPECT_EQ(d.v_s, 231);
  // Quantities that this kind of meter does not measure read -1, which keeps them apart from a
  // measured 0.
  EXPECT_EQ(d.v_dc, -1);
  EXPECT_FLOAT_EQ(d.c_r, 10.5f);
  EXPECT_FLOAT_EQ(d.c_dc, -1.0f);
  // 64586 as a signed 16-bit number is -950. In thousandths that is -0.95, and the record holds it
  // without its sign.
  EXPECT_FLOAT_EQ(d.PF, 0.95f);
  EXPECT_FLOAT_EQ(d.Frequency, 50.0f);

  int em530 = meter("ccs", 2, 24);
  ASSERT_EQ(slot(em530).ops.discover(&slot(em530)), 1);
  EXPECT_EQ(slot(em530).type, 530);
  wattmeter_set_driver(em530, 530);
  d = poll(em530);
  EXPECT_EQ(d.energy, (7 + 65536) * 100) << "the high register counts 65536 low units";
  EXPECT_FLOAT_EQ(d.c_r, 1.0f) << "no L1/L2 exchange on a DC charger";

  int absent = meter("chademo", 3, 24);
  EXPECT_EQ(slot(absent).ops.discover(&slot(absent)), 0) << "code 122 is no known model";

  int em111 = meter("schuko", 4, 24);
  ASSERT_EQ(slot(em111).ops.discover(&slot(em111)), 1);
  wattmeter_set_driver(em111, slot(em111).type);
  // This model's layout is shorter: voltage at ir:0, current at ir:2, power at ir:4 in tenths,
  // energy at ir:16. Read with the EM24 layout, the 15000 would pass for the L2 voltage.
  d = poll(em111);
  EXPECT_EQ(d.v_r, 230);
  EXPECT_EQ(d.v_s, 0);
  EXPECT_FLOAT_EQ(d.c_r, 15.0f);
  EXPECT_EQ(d.power, 3450);
  EXPECT_EQ(d.energy, 2000);
}

TEST_F(Drivers, CarloGavazziOnAnAcChargerExchangesL1AndL2) {
  ASSERT_TRUE(open(R"({"2": {"kind": "carlo", "code": 1746,
      "regs": {"ir:0": [2300, 0, 2400, 0, 2350, 0], "ir:12": [1000, 0, 2000, 0, 3000, 0]}}})",
                   "7H2001000001"));
  // Created with its true type, so it can be polled without a discovery.
  int idx = meter("mennekesright", 2, 530);
  wattmeter_data d = poll(idx);
  // The raw currents are 1, 2 and 3 A in register order. The first two change places, L3 keeps its
  // own, and the voltages below follow the same exchange.
  EXPECT_FLOAT_EQ(d.c_r, 2.0f);
  EXPECT_FLOAT_EQ(d.c_s, 1.0f);
  EXPECT_FLOAT_EQ(d.c_t, 3.0f);
  EXPECT_EQ(d.v_r, 240);
  EXPECT_EQ(d.v_s, 230);
}

TEST_F(Drivers, CircutorAndSocomec) {
  ASSERT_TRUE(open(R"({
    "1": {"kind": "circutor", "refresh": 1, "floats": {"hr:6": 799.9, "hr:18": -12.5, "hr:24": 10.0, "hr:34": 12.3456}},
    "2": {"kind": "circutor", "refresh": 5},
    "3": {"kind": "carlo", "code": 72, "regs": {"hr:260": [531]}},
    "4": {"kind": "socomec", "regs": {"hr:18438": [0, 40000, 0, 0, 0, 0, 0, 12500, 0, 0, 0, 5000], "hr:19843": [0, 12]}}
  })"));
  int c1 = meter("ccsleft", 1, 41);
  ASSERT_EQ(slot(c1).ops.discover(&slot(c1)), 1);
  EXPECT_EQ(slot(c1).ops.initialize(), 1);
  int c2 = meter("ccsright", 2, 41);
  ASSERT_EQ(slot(c2).ops.discover(&slot(c2)), 1);
  EXPECT_EQ(slot(c2).ops.initialize(), 1);
  int wrong = meter("mennekes", 3, 41);
  EXPECT_EQ(slot(wrong).ops.discover(&slot(wrong)), 0) << "identification 531";
  // Initialising sets the refresh time to 1 where it differs. Unit 1 was initialised before unit
  // 2, so once this write is in the log, a write to unit 1 would be there too.
  ASSERT_TRUE(line.wait_log(R"("unit": 2, "addr": 2093, "values": [1])"));
  EXPECT_EQ(testkit::count(line.log(), R"("unit": 1, "addr": 2093)"), 0) << "refresh time already 1";

  wattlind_select(1);
  wattmeter_data d = poll(c1);
  // Whole-number fields truncate: 799.9 gives 799, and 12.3456 times 1000 gives 12345. The current
  // of -12.5 loses its sign.
  EXPECT_EQ(d.v_dc, 799);
  EXPECT_FLOAT_EQ(d.c_dc, 12.5f);
  EXPECT_EQ(d.power, 10000);
  EXPECT_EQ(d.energy, 12345);
  EXPECT_EQ(d.v_r, -1);
  EXPECT_FLOAT_EQ(d.c_r, -1.0f);

  int so = meter("chademo", 4, 31);
  ASSERT_EQ(slot(so).ops.discover(&slot(so)), 1);
  d = poll(so);
  // High word first here: [0, 40000] is 400.00 V in hundredths, [0, 12500] is 12.5 A in
  // thousandths, and the energy count of 12 is multiplied by 1000.
  EXPECT_EQ(d.v_dc, 400);
  EXPECT_FLOAT_EQ(d.c_dc, 12.5f);
  EXPECT_EQ(d.power, 5000);
  EXPECT_EQ(d.energy, 12000);
}

// The writes of the simulator's log, as one text.
std::string writes_of(const std::string &log, int unit) {
  std::string out, needle = "{\"unit\": " + std::to_string(unit) + ", \"addr\": ";
  size_t pos = 0;
  while ((pos = log.find(needle, pos)) != std::string::npos) {
    // On a last line without a newline, end is npos: substr then takes the text that is left, and
    // the next find starts at npos and ends the loop.
    size_t end = log.find('\n', pos);
    out += log.substr(pos + needle.size(), end - pos - needle.size()) + "\n";
    pos = end;
  }
  return out;
}

TEST_F(Drivers, IskraSigningSequence) {
  ASSERT_TRUE(open(R"({"1": {"kind": "iskra", "regs": {"hr:7000": [2],
      "ir:105": [0, 0, 0, 230, 65280, 23100, 0, 229], "ir:126": [0, 10, 0, 11, 0, 12],
      "ir:140": [65535, 65534, 0, 0, 0, 0, 0, 0, 0, 1500], "ir:418": [1, 0]}}})"));
  int idx = meter("mennekes", 1, 1);
  ASSERT_EQ(slot(idx).ops.discover(&slot(idx)), 1);
  EXPECT_EQ(slot(idx).signing, 1);
  wattmeter_data d = poll(idx);
  EXPECT_EQ(d.v_r, 230);
  // The top byte is a signed power of ten and the other three are the value: 65280 is 0xFF00, so
  // the exponent is -1 and 23100 becomes 2310.
  EXPECT_EQ(d.v_s, 2310) << "exponent -1 truncates 23100 to 2310";
  EXPECT_FLOAT_EQ(d.c_t, 12.0f);
  EXPECT_EQ(d.power, 0) << "T6 -0.2 truncates to 0";
  EXPECT_EQ(d.reactive_power, 1500);
  // High word first, unlike the Carlo Gavazzi meters: [1, 0] is 65536.
  EXPECT_EQ(d.energy, 65536);

  // A dataset of 241 characters: 120 registers at 7100, 1 at 7220.
  ocmf_params p = ocmf_default_params();
  // Works only while the default dataset is no longer than 241 characters, as the unsigned
  // subtraction would otherwise wrap to a huge length.
  p.GS += std::string(241 - ocmf_build_dataset(p).size(), 'x');
  ASSERT_EQ(ocmf_build_dataset(p).size(), 241u);
  ASSERT_EQ(slot(idx).ops.send_dig_signing_start_data(p), 1);
  std::string w = writes_of(line.log(), 1);
  // A command is a letter in the high byte: 17664 is 0x4500, 'E', and 16896 further down is
  // 0x4200, 'B'.
  EXPECT_EQ(w.rfind("7051, \"values\": [17664]", 0), 0u) << "E ends the running measurement first:\n" << w;
  EXPECT_NE(w.find("7100, \"values\": ["), std::string::npos);
  // Two characters fill a register, so the odd last one sits alone in the high byte above a zero.
  // A character with code 125 would be written as 32000.
  EXPECT_NE(w.find("7220, \"values\": [" + std::to_string(static_cast<unsigned char>(ocmf_build_dataset(p)[240]) << 8) + "]"),
            std::string::npos)
      << w;
  // Matching both lines as one text proves that the length is written directly before the command,
  // with no other write to this unit between them.
  EXPECT_NE(w.find("7056, \"values\": [241]}\n7051, \"values\": [16896]}"), std::string::npos) << w;

  // Stop, billing, signature, key.
  ASSERT_EQ(slot(idx).ops.stop_measurement(), 1);
  std::string dataset;
  ASSERT_GT(slot(idx).ops.get_billing_data(dataset), 0);
  EXPECT_NE(dataset.find("\"presign\":{\"FV\":\"1.0\""), std::string::npos) << dataset;
  std::vector<uint8_t> sig, key;
  ASSERT_EQ(slot(idx).ops.get_signature_data(sig), 1);
  EXPECT_GE(sig.size(), 68u);
  ASSERT_EQ(slot(idx).ops.get_public_key(key), 1);
  // The bare P-256 point, two coordinates of 32 bytes, without the DER header that the daemon
  // stores in front of it.
  EXPECT_EQ(key.size(), 64u);

  // Stop without a measurement: a warning and 0; restart at 0 writes nothing.
  size_t before = testkit::count(line.log(), "\"addr\"");
  EXPECT_EQ(slot(idx).ops.stop_measurement(), 0);
  // The 1 returned here does not mean that anything was sent, so the count of writes is compared
  // as well.
  EXPECT_EQ(slot(idx).ops.restart_dig_signing(p), 1);
  EXPECT_EQ(static_cast<size_t>(testkit::count(line.log(), "\"addr\"")), before);
}

TEST_F(Drivers, IskraBillingThatNeverComesAndOversizeRecords) {
  ASSERT_TRUE(open(R"({"1": {"kind": "iskra", "iskra": {"stuck_signing": true}},
                      "2": {"kind": "iskra", "regs": {"hr:7052": [15], "hr:7057": [4000], "hr:7058": [300]}}})"));
  int stuck = meter("mennekes", 1, 1);
  std::string dataset;
  ASSERT_TRUE(line.command(R"({"unit": 1, "set": {"hr:7052": [2]}})"));
  auto t0 = std::chrono::steady_clock::now();
  // A signing that never finishes has to end in an error code within a bounded time, not hold up
  // the caller for ever.
  EXPECT_EQ(slot(stuck).ops.get_billing_data(dataset), -98);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));

  int big = meter("schuko", 2, 1);
  wattlind_select(2);
  // The lengths come from the meter's own registers, so the driver has to check them before it
  // copies. The two calls report failure differently: a negative number here, 0 for the signature.
  EXPECT_LT(slot(big).ops.get_billing_data(dataset), 0) << "4000 bytes do not fit";
  std::vector<uint8_t> sig;
  EXPECT_EQ(slot(big).ops.get_signature_data(sig), 0) << "300 bytes do not fit";
  EXPECT_TRUE(sig.empty());
}

// The DC meter's settings, status and write requests against the HTTP
// meter simulator at position 2.
TEST_F(Drivers, LemSettingsStatusAndWriteRequests) {
  const std::string schemas = std::string(STATION_SOURCE_DIR) + "/wattlind/lem/wsjson_schemas/";
  for (const char *f : {"SettingsResponse.json", "StatusResponse.json"})
    root.write(std::string("etc/wattlind/lem/wsjson_schemas/") + f, testkit::slurp(schemas + f));
  std::string settings = root.write("lem/settings.json", R"({"meterId": "LEM-7", "ipAddress": "10.0.0.5",
      "ntp": {"syncPeriod": 60, "syncTimeout": 5,
              "servers": [{"ipAddress": "10.0.0.1", "port": 123}, {"ipAddress": "10.0.0.2", "port": 1230}]}})");
  std::string live = root.write("lem/live.json", "{}");
  std::string requests = root.path("lem/requests.jsonl"), fail = root.path("lem/fail");
  testkit::Process lem;
  testkit::Process::Options o;
  o.err = root.path("lem/lem.err");
  ASSERT_TRUE(lem.start({"/usr/bin/python3", std::string(STATION_SOURCE_DIR) + "/wattlind/sim/lem_sim.py",
                         "--port-file", root.path("lem/port"), "--live", live, "--settings", settings,
                         "--requests", requests, "--fail", fail},
                        o));
  // The simulator writes its port to this file, so the address below can only be put together once
  // the file has content.
  ASSERT_TRUE(testkit::wait_until([&] { return !testkit::slurp(root.path("lem/port")).empty(); }));
  setenv("WATTLIND_LEM2_ADDRESS", ("127.0.0.1:" + testkit::slurp(root.path("lem/port"))).c_str(), 1);
  setenv("WATTLIND_LEM1_ADDRESS", "127.0.0.1:1", 1);  // nothing listens at position 1
  LogRecord rec;
  auto logged = [&](const std::string &text) {
    for (const auto &t : rec.all())
      if (t.find(text) != std::string::npos) return true;
    return false;
  };

  EXPECT_EQ(lem_dcbm_400_600_read_settings(2), 0);
  EXPECT_TRUE(logged("meterId LEM-7 ipAddress 10.0.0.5"));
  EXPECT_TRUE(logged("NTP syncPeriod 60 syncTimeout 5"));
  // The space after the port ends the number, so 1230 would not pass for 123.
  EXPECT_TRUE(logged("NTP servers ipAddress 10.0.0.1 port 123 "));
  EXPECT_TRUE(logged("NTP servers ipAddress 10.0.0.2 port 1230 "));
  EXPECT_EQ(lem_dcbm_400_600_read_status(2), 0);
  EXPECT_TRUE(logged("meterId LEM-SIM-1 ipAddress 127.0.0.1 time 2026-12-14T18:00:00Z"));

  // A reply outside its schema is refused whole; the transfer itself worked.
  rec.clear();
  root.write("lem/settings.json", R"({"meterId": "LEM-7", "ntp": {"syncPeriod": 60, "servers": [{"port": 70000}]}})");
  EXPECT_EQ(lem_dcbm_400_600_read_settings(2), 0);
  EXPECT_TRUE(logged("LEM settings reply fails its schema"));
  // The syncPeriod in this reply is valid by itself, so its absence from the log shows that the
  // check comes before any value is used.
  EXPECT_FALSE(logged("NTP"));

  // Writes: method, path, JSON content type and body as given.
  struct Write {
    // The lambdas capture nothing, so they convert to plain function pointers, and the same table
    // serves the accepted and the refused round.
    int (*call)();
    const char *line;
  } writes[] = {
      {[] { return lem_dcbm_400_600_write_settings(2, R"({"ntp": {"syncPeriod": 30}})"); },
       R"({"method": "PUT", "path": "/v1/settings", "content_type": "application/json", "body": "{\"ntp\": {\"syncPeriod\": 30}}"})"},
      {[] { return lem_dcbm_400_600_write_startTransaction(2, R"({"evseId": "7D2001000001"})"); },
       R"({"method": "POST", "path": "/v1/legal", "content_type": "application/json", "body": "{\"evseId\": \"7D2001000001\"}"})"},
      {[] { return lem_dcbm_400_600_write_stopTransaction(2, 42); },
       R"({"method": "PUT", "path": "/v1/legal?transactionId=42", "content_type": "application/json", "body": "{ \"running\" : \"false\" }"})"},
  };
  for (const Write &w : writes) {
    EXPECT_EQ(w.call(), 0) << w.line;
    EXPECT_EQ(testkit::count(testkit::slurp(requests), std::string(w.line) + "\n"), 1) << testkit::slurp(requests);
  }

  // A refused write and a meter that is not there fail with the reason logged.
  rec.clear();
  root.write("lem/fail", "");
  // The file at the --fail path makes the simulator refuse requests while it exists. libcurl
  // returns this code for an HTTP status of 400 or more when told to fail on errors.
  for (const Write &w : writes) EXPECT_EQ(w.call(), CURLE_HTTP_RETURNED_ERROR) << w.line;
  EXPECT_TRUE(logged("curl_easy_perform() failed: HTTP response code said error"));
  std::filesystem::remove(fail);
  rec.clear();
  EXPECT_EQ(lem_dcbm_400_600_read_status(1), CURLE_COULDNT_CONNECT);
  EXPECT_EQ(lem_dcbm_400_600_write_stopTransaction(1, 1), CURLE_COULDNT_CONNECT);
  EXPECT_TRUE(logged("curl_easy_perform() failed: Couldn't connect to server"));
  EXPECT_FALSE(logged("meterId"));
  // TearDown clears only STATION_HOSTNAME, so these two are removed here to keep them from later
  // tests in the same process.
  unsetenv("WATTLIND_LEM1_ADDRESS");
  unsetenv("WATTLIND_LEM2_ADDRESS");
}

}  // namespace
