// talvendv16 as the service manager runs it: its packages, its bus object,
// its exits and its watchdog subscription, seen from outside (files, the
// `ubus` tool, the log on standard error, exit statuses).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "bus.h"
#include "kvspool.h"
#include "spool_dump.h"
#include "talvend_fixture.h"
#include "watchdogd_process.h"

namespace {

std::string option_value(const std::string &text, const std::string &option) {
  std::smatch m;
  std::regex re("option " + option + " '([^']*)'");
  return std::regex_search(text, m, re) ? m[1].str() : "";
}

// A reply of the `ubus` tool in one JSON form, whatever its spacing.
std::string json_of(const std::string &out) {
  bus::Blob b;
  return bus::from_json(out, b) ? bus::to_json(b) : "not JSON: " + out;
}

// The text without the lines of the options that the daemon machine writes
// on every start (the unit's identity and what it learns of the network).
std::string without_machine_options(const std::string &text) {
  static const char *const kOptions[] = {"sw_version", "chargeBoxSerialNumber", "iccid", "imsi",
                                         "talvend_external_ip"};
  std::string out, line;
  for (char ch : text) {
    line += ch;
    if (ch != '\n') continue;
    bool skip = false;
    for (const char *o : kOptions) skip = skip || line.find(std::string("option ") + o + " ") != std::string::npos;
    if (!skip) out += line;
    line.clear();
  }
  return out + line;
}

// ---- packages ----

TEST(TalvendPackages, FirstStartCommitsDefaultsSecondChangesOnlyTheUpTime) {
  TalvendStation st;
  const long before = time(nullptr);
  ASSERT_TRUE(st.start());
  ASSERT_EQ(st.stop(), 0);
  const long after = time(nullptr);
  std::string conf = st.file("etc/config/talvend");
  EXPECT_EQ(testkit::count(conf, "\toption "), 85) << conf;
  EXPECT_EQ(option_value(conf, "ssl_key_passphrase"), "480917");
  EXPECT_EQ(option_value(conf, "backend_url"), "ws:");
  EXPECT_EQ(option_value(conf, "max_megabytes_mem"), "4000");
  std::string rt = st.file("etc/config/talvend_rt");
  EXPECT_EQ(testkit::count(rt, "\toption "), 8) << rt;
  EXPECT_EQ(option_value(rt, "up_time_since"), "0") << "the start time is only saved";
  std::string delta = st.file("tmp/.uci/talvend_rt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(delta, m, std::regex("up_time_since='([0-9]+)'"))) << delta;
  std::string first_up = m[1].str();
  // The second of the start, taken while the daemon ran.
  EXPECT_GE(std::stol(first_up), before);
  EXPECT_LE(std::stol(first_up), after);
  struct stat s {};
  ASSERT_EQ(stat(st.root.path("etc/config/talvend").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);

  sleep(1);  // a second start in another second
  ASSERT_TRUE(st.start());
  ASSERT_EQ(st.stop(), 0);
  std::string conf2 = st.file("etc/config/talvend");
  EXPECT_EQ(without_machine_options(conf2), without_machine_options(conf));
  EXPECT_EQ(option_value(conf2, "sw_version"), "1.6.0");
  EXPECT_EQ(option_value(conf2, "chargeBoxSerialNumber"), "7J2001000001");
  std::string rt2 = st.file("etc/config/talvend_rt");
  EXPECT_EQ(option_value(rt2, "up_time_since"), first_up);
  // Every other option as it was (in whatever order the store writes them).
  auto other_lines = [](const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    for (char ch : text + "\n") {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      if (!line.empty() && line.find("up_time_since") == std::string::npos) lines.push_back(line);
      line.clear();
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(other_lines(without_machine_options(rt)), other_lines(without_machine_options(rt2)));
  EXPECT_EQ(option_value(rt2, "talvend_external_ip"), "0.0.0.0") << "OCPP-J backend";
  EXPECT_EQ(st.file("tmp/.uci/talvend_rt").find(first_up), std::string::npos);
}

// ---- get_configuration ----

TEST(TalvendObject, GetConfigurationFieldsInOrderPasswordMasked) {
  TalvendStation st;
  st.write_config("\toption http_auth_password 'Secr3tPw'\n\toption heartbeat_interval '120'\n");
  ASSERT_TRUE(st.start());
  auto r = st.call("get_configuration");
  ASSERT_EQ(r.code, 0) << r.err;
  bus::Blob b;
  ASSERT_TRUE(bus::from_json(r.out, b)) << r.out;
  const std::vector<std::pair<std::string, bus::Type>> expected = {
      {"backend_url", bus::STRING}, {"local_port", bus::INT32}, {"chargebox_serialnumber", bus::STRING},
      {"connection_timeout", bus::INT32}, {"heartbeat_interval", bus::INT32}, {"meter_interval", bus::INT32},
      {"boot_retry_interval", bus::INT32}, {"ping_pong_interval", bus::INT32},
      {"clock_aligned_data_interval", bus::INT32}, {"transaction_message_retry_interval", bus::INT32},
      {"ftp_retries_interval", bus::INT32}, {"ftp_retries", bus::INT32},
      {"metervalues_aligned_data", bus::STRING}, {"metervalues_sampled_data", bus::STRING},
      {"stoptx_aligned_data", bus::STRING}, {"stoptx_sampled_data", bus::STRING},
      {"local_auth_list_enabled", bus::BOOL}, {"local_authorize_offline", bus::BOOL},
      {"local_preauthorize_online", bus::BOOL}, {"stop_transaction_on_ev_side_disconnect", bus::BOOL},
      {"stop_transaction_on_invalid_id", bus::BOOL}, {"allow_offline_tx_for_unknown_id", bus::BOOL},
      {"authorization_cache_enabled", bus::BOOL}, {"authorize_remote_tx_requests", bus::BOOL},
      {"transaction_message_attemps", bus::INT32}, {"client", bus::INT32}, {"swap_uid", bus::BOOL},
      {"gzip_enabled", bus::BOOL}, {"max_time_charge_complete", bus::INT32},
      {"max_power_charge_complete", bus::INT32}, {"connectors_conversion_type", bus::INT32},
      {"security_profile", bus::INT32}, {"http_auth_username", bus::STRING},
      {"http_auth_password", bus::STRING}, {"ssl_ca_filepath", bus::STRING},
  };
  size_t k = 0;
  for (const bus::Attr &a : b) {
    ASSERT_LT(k, expected.size()) << "extra field " << a.name;
    EXPECT_EQ(a.name, expected[k].first);
    EXPECT_EQ(a.type, expected[k].second) << a.name;
    ++k;
  }
  EXPECT_EQ(k, expected.size());
  EXPECT_EQ(b.find("heartbeat_interval")->i32(), 120);
  EXPECT_EQ(b.find("transaction_message_attemps")->i32(), 0);
  EXPECT_EQ(b.find("stoptx_sampled_data")->str(), "Energy.Active.Import.Register,Power.Active.Import,SoC");
  EXPECT_EQ(b.find("http_auth_password")->str(), "********");
  EXPECT_EQ(r.out.find("Secr3tPw"), std::string::npos);

  auto s = st.call("get_status");
  bus::Blob status;
  ASSERT_TRUE(bus::from_json(s.out, status)) << s.out;
  EXPECT_EQ(bus::to_json(status), R"({"network_online":true,"backend_online":true})")
      << "before discovery: the booleans alone";
  st.stop();
  EXPECT_EQ(st.log().find("Secr3tPw"), std::string::npos);
}

// ---- set_configuration ----

struct SetCase {
  const char *name;
  std::string request;
  bool restarts;
  std::vector<std::string> file_has;  // in etc/config/talvend afterwards
  std::vector<std::string> log_has;
};

TEST(TalvendObject, SetConfigurationWritesAndRestartsAsItsTableSays) {
  const std::vector<SetCase> cases = {
      {"equal values", R"({"heartbeat_interval":900,"backend_url":"ws:","swap_uid":false})", false,
       {"option heartbeat_interval '900'"}, {}},
      {"heartbeat live", R"({"heartbeat_interval":300})", false,
       {"option heartbeat_interval '300'"}, {"heartbeat_interval 300", "300 != 900"}},
      {"backend url", R"({"backend_url":"wss://cs.example/ocpp"})", true,
       {"option backend_url 'wss://cs.example/ocpp'"}, {"backend_url wss://cs.example/ocpp",
        "new ocpp settings -> restart ocpp now!"}},
      {"bools and names", R"({"swap_uid":true,"stoptx_sampled_data":"SoC","connectors_conversion_type":2})",
       false, {"option swap_uid 'on'", "option stop_tx_sampled_data 'SoC'", "option connectors_conversion_type '2'"}, {}},
      {"unknown serial", R"({"7B0000000009":{"chargeboxid":"X"}})", false, {}, {"table 7B0000000009",
       "wrong cp index -1"}},
      {"out of range", R"({"heartbeat_interval":70000,"security_profile":4,"connectors_conversion_type":256})",
       false, {"option heartbeat_interval '900'", "option security_profile '0'",
               "option connectors_conversion_type '0'"},
       {"heartbeat_interval 70000 out of range", "security_profile 4 out of range",
        "connectors_conversion_type 256 out of range"}},
      {"security profile", R"({"security_profile":2})", true, {"option security_profile '2'"},
       {"securityprofle: 2"}},
      {"password", R"({"http_auth_password":"N3wPassw0rd"})", true,
       {"option http_auth_password 'N3wPassw0rd'"}, {"http_auth_password changed"}},
      {"password mask", R"({"http_auth_password":"********"})", false, {"option http_auth_password 'none'"}, {}},
  };
  for (const SetCase &c : cases) {
    SCOPED_TRACE(c.name);
    TalvendStation st;
    ASSERT_TRUE(st.start());
    std::string before = st.file("etc/config/talvend");
    auto r = st.call("set_configuration", c.request);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json_of(r.out), "{}");
    if (c.restarts) {
      EXPECT_EQ(st.wait_exit(testkit::kWaitMs), 0) << st.log();
    } else {
      EXPECT_EQ(st.wait_exit(500), -2) << "no restart";
      EXPECT_EQ(st.stop(), 0);
    }
    std::string after = st.file("etc/config/talvend");
    for (const auto &f : c.file_has) EXPECT_NE(after.find(f), std::string::npos) << f;
    for (const auto &l : c.log_has) EXPECT_NE(st.log().find(l), std::string::npos) << l << "\n" << st.log();
    if (std::string(c.name) == "equal values") {
      EXPECT_EQ(without_machine_options(after), without_machine_options(before));
    }
    EXPECT_EQ(st.log().find("N3wPassw0rd"), std::string::npos) << "the password is never logged";
  }
}

TEST(TalvendObject, SetConfigurationTakesEffectAtOnce) {
  TalvendStation st;
  ASSERT_TRUE(st.start());
  ASSERT_EQ(st.call("set_configuration", R"({"heartbeat_interval":300})").code, 0);
  bus::Blob conf;
  ASSERT_TRUE(bus::from_json(st.call("get_configuration").out, conf));
  EXPECT_EQ(conf.find("heartbeat_interval")->i32(), 300);
  // debuglevel sets the threshold of the log: at 3 (errors) the info line
  // of the next change is gone.
  ASSERT_EQ(st.call("set_configuration", R"({"debuglevel":3})").code, 0);
  EXPECT_TRUE(st.wait_log("debuglevel: 3"));
  ASSERT_EQ(st.call("set_configuration", R"({"meter_interval":60})").code, 0);
  ASSERT_EQ(st.call("set_configuration", R"({"debuglevel":6})").code, 0);
  ASSERT_EQ(st.call("set_configuration", R"({"meter_interval":61})").code, 0);
  EXPECT_TRUE(st.wait_log("meter_interval 61"));
  EXPECT_EQ(st.log().find("meter_interval 60"), std::string::npos);
  EXPECT_EQ(st.stop(), 0);
  EXPECT_NE(st.file("etc/config/talvend").find("option meter_interval '61'"), std::string::npos);
}

// ---- remove_logged_msg ----

class RemoveLogged : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(st.start());
    dir = st.root.path("home/talvend/offline/" + sn + "/logs");
    std::filesystem::create_directories(dir);
    st.root.write("home/talvend/offline/" + sn + "/logs/limits", "500k");
    auto w = talvend::kv_spoolwriter_new(dir);
    ASSERT_TRUE(w);
    for (int i = 0; i < 10; ++i) {
      talvend::kv_set set;
      talvend::kv_add(set, "action", "MeterValues");
      talvend::kv_add(set, "n", std::to_string(i));
      ASSERT_EQ(talvend::kv_spool_write(*w, set), 0);
    }
  }
  // The unread records, as the independent dump tool sees them.
  std::vector<std::string> unread() { return spool_dump(st.root, dir); }
  int removed(const std::string &json) {
    auto r = st.call("remove_logged_msg", json);
    bus::Blob b;
    if (r.code != 0 || !bus::from_json(r.out, b) || !b.find("removed")) return -1000;
    return b.find("removed")->i32();
  }
  std::string kv_files() {
    std::string names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names += e.path().filename().string() + " ";
    return names;
  }
  TalvendStation st;
  std::string sn = "7J2001000001";
  std::string dir;
};

TEST_F(RemoveLogged, CountDropsTheOldestRecords) {
  ASSERT_EQ(unread().size(), 10u);
  EXPECT_EQ(removed(R"({"sn":"7J2001000001","count":"3"})"), 3);
  auto left = unread();
  ASSERT_EQ(left.size(), 7u);
  EXPECT_EQ(left[0], R"({"action": "MeterValues", "n": "3"})");
  EXPECT_TRUE(st.wait_log("count 3"));
}

TEST_F(RemoveLogged, AllDropsEveryRecordAndTheSpoolFiles) {
  EXPECT_EQ(removed(R"({"sn":"7J2001000001","count":"all"})"), 9999 + 10);
  EXPECT_EQ(kv_files(), "limits ");
  // Again, on a spool without files.
  EXPECT_EQ(removed(R"({"sn":"7J2001000001","count":"all"})"), 9999);
}

TEST_F(RemoveLogged, BadArgumentsDropNothing) {
  struct Case {
    const char *request;
    const char *log;
  } cases[] = {
      {R"({"sn":"7J2001000001","count":"x"})", "remove?"},
      {R"({"sn":"7J2001000001"})", "count arg?"},
      {R"({"count":"all"})", "sn arg?"},
      {R"({"sn":"../../../etc","count":"all"})", "wrong sn ../../../etc"},
      {R"({"sn":"7j2001000001","count":"all"})", "wrong sn"},
      {R"({"sn":"7J20010000011","count":"all"})", "wrong sn"},
  };
  std::string files = kv_files();
  for (const Case &c : cases) {
    EXPECT_EQ(removed(c.request), 0) << c.request;
    EXPECT_TRUE(st.wait_log(c.log)) << c.log;
  }
  EXPECT_EQ(unread().size(), 10u);
  EXPECT_EQ(kv_files(), files);
}

TEST(TalvendObject, RemoveAllMetervaluesStartsTheScriptWithoutAShell) {
  TalvendStation st;
  std::string record = st.root.path("script.args");
  st.root.write("usr/bin/remove_meter_kvs.sh", "#!/bin/sh\necho \"$0 $#\" > " + record + "\n");
  chmod(st.root.path("usr/bin/remove_meter_kvs.sh").c_str(), 0755);
  ASSERT_TRUE(st.start());
  auto r = st.call("remove_all_metervalues");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(json_of(r.out), "{}");
  EXPECT_TRUE(testkit::wait_until([&] { return !testkit::slurp(record).empty(); }));
  EXPECT_EQ(testkit::slurp(record), st.root.path("usr/bin/remove_meter_kvs.sh") + " 0\n");
  EXPECT_EQ(st.stop(), 0);
}

// ---- exits ----

TEST(TalvendExits, AsTheServiceManagerSeesThem) {
  {
    SCOPED_TRACE("factory code that does not fit the model");
    TalvendStation st("7A0000000001", "XX");
    ASSERT_TRUE(st.start(true, false, 100));
    EXPECT_EQ(st.wait_exit(testkit::kWaitMs), 255);
    EXPECT_NE(st.log().find("wrong cfg code?!"), std::string::npos);
    EXPECT_EQ(st.log().find("Connected to UBUS"), std::string::npos) << "before any bus connection";
  }
  {
    SCOPED_TRACE("no bus");
    TalvendStation st;
    ASSERT_TRUE(st.start(false, false));
    EXPECT_EQ(st.wait_exit(testkit::kWaitMs), 255);
    EXPECT_NE(st.log().find("Failed to connect to ubus"), std::string::npos);
    EXPECT_NE(st.file("tmp/.uci/talvend_rt").find("up_time_since="), std::string::npos);
  }
  {
    SCOPED_TRACE("memory budget");
    TalvendStation st;
    st.write_config("", 1);
    ASSERT_TRUE(st.start(true, false, 1000));
    EXPECT_EQ(st.wait_exit(testkit::kWaitMs), 0);
    EXPECT_NE(st.log().find("restart ocpp due to memory usage"), std::string::npos);
  }
  {
    SCOPED_TRACE("SIGTERM");
    TalvendStation st;
    ASSERT_TRUE(st.start());
    EXPECT_EQ(st.stop(), 0);
  }
  {
    SCOPED_TRACE("0T4 edition");
    TalvendStation st("0T4000000001");
    ASSERT_TRUE(st.start());
    EXPECT_NE(st.log().find("kq37 dont load cp neither certs"), std::string::npos);
    EXPECT_EQ(st.stop(), 0);
  }
}

// ---- watchdog ----

TEST(TalvendWatchdog, SubscribesKicksAndSubscribesAgainAfterAFailedKick) {
  TalvendStation st;
  Watchdogd sim(st.root);
  ASSERT_TRUE(sim.start());
  ASSERT_TRUE(st.start(true, true, 1000));  // health check every 30 ms
  EXPECT_TRUE(sim.wait_log("timeout 180000"));
  EXPECT_TRUE(sim.wait_log("kick "));
  // A restarted simulator knows no subscription: the kick fails and the
  // daemon subscribes again.
  ASSERT_TRUE(sim.start());
  EXPECT_TRUE(sim.wait_log("timeout 180000")) << sim.log();
  EXPECT_TRUE(sim.wait_log("kick ")) << sim.log();
  EXPECT_EQ(st.stop(), 0);
}

}  // namespace
