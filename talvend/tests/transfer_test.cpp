// The reachability probe and the file transfers against real servers on the
// loopback: python's HTTP(S) server with chosen answers, tinyproxy, an
// openssl CA, and an FTP server with a user and password.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "chargingpoint.h"
#include "ftp.h"
#include "log.h"
#include "one_point.h"
#include "loop.h"
#include "probe.h"
#include "queue.h"
#include "spool_dump.h"
#include "testing.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

namespace {

const std::string kPeers = STATION_SOURCE_DIR "/talvend/tests/peers/";

// A server program that prints its port first.
struct Server {
  testkit::Process proc;
  int port = 0;
  ::testing::AssertionResult start(testkit::TempRoot &root, const std::vector<std::string> &argv) {
    std::string out = root.unique("server.");
    testkit::Process::Options o;
    o.out = out;
    o.err = out + ".err";
    auto r = proc.start(argv, o);
    if (!r) return r;
    if (!testkit::wait_until([&] { return testkit::slurp(out).find('\n') != std::string::npos; }, testkit::kWaitMs))
      return ::testing::AssertionFailure() << "no port: " << testkit::slurp(out + ".err");
    port = std::stoi(testkit::slurp(out));
    return ::testing::AssertionSuccess();
  }
};

using testkit::free_port;

int run(const std::vector<std::string> &argv) {
  testkit::Process p;
  if (!p.start(argv)) return -1;
  return testkit::exit_code(p.wait());
}

int update_firmware_posts = -1;

class Transfers : public OnePoint {
 protected:
  void SetUp() override {
    setenv("STATION_TIME_SCALE", "50", 1);  // the probe's first second is 20 ms
    unsetenv("http_proxy");
    OnePoint::SetUp();
    uci_talvend_internal_transaction_message_retry_interval_set(45);
    ASSERT_EQ(ftp_init(), 0);
    update_firmware_posts = -1;
    ftp_set_update_firmware([](int cp) { update_firmware_posts = cp; });
  }
  void TearDown() override {
    http_get_wsdl_stop();
    ftp_cleanup();
    OnePoint::TearDown();
    unsetenv("http_proxy");
  }
  // Probes once from a fresh back-off; true when the central system counts
  // as reachable. index: the back-off index afterwards.
  bool probe(const std::string &url, int rejected, int &index) {
    uci_talvend_internal_backend_url_set(url.c_str());
    uci_talvend_rt_internal_backend_online_set(false);
    http_get_wsdl_next_interval_reset();
    http_get_wsdl(rejected);
    // Done: answered (timer stopped), or failed and armed again (index 2).
    testkit::pump_until([] {
      return uci_talvend_rt_internal_backend_online_get() || http_get_wsdl_next_interval_index() >= 2 ||
             (!http_get_wsdl_armed() && curl_engine_active() == 0);
    }, testkit::kWaitMs);
    index = http_get_wsdl_next_interval_index();
    bool ok = uci_talvend_rt_internal_backend_online_get();
    http_get_wsdl_stop();
    return ok;
  }
};

TEST_F(Transfers, ProbeIntervalsBackOff) {
  struct Case {
    int retry, attempts;
    std::vector<int> intervals;
  } cases[] = {{45, 3, {1, 45, 90, 135, 135, 135}}, {45, 0, {1, 45, 90, 135, 180, 225}}, {10, 1, {1, 10, 10}}};
  for (const Case &c : cases) {
    uci_talvend_internal_transaction_message_retry_interval_set(c.retry);
    uci_talvend_internal_transaction_message_attemps_set(c.attempts);
    http_get_wsdl_next_interval_reset();
    for (int expected : c.intervals) EXPECT_EQ(http_get_wsdl_next_interval_get(), expected);
  }
}

TEST_F(Transfers, ProbeAnswersAsTheServerBehaves) {
  std::string log = root.path("http.log");
  Server http;
  ASSERT_TRUE(http.start(root, {"/usr/bin/python3", kPeers + "probe_server.py", log}));
  std::string base = "http://127.0.0.1:" + std::to_string(http.port);
  struct Case {
    std::string url;
    int rejected;
    bool reachable;
    int index;  // back-off index afterwards
  } cases[] = {
      {base + "/status/200/2000", 0, true, 0},
      {base + "/status/204", 0, true, 0},
      {base + "/status/403", 0, true, 0},
      {base + "/status/500/10", 0, true, 0},
      {base + "/status/200/10", 1, true, 1},  // armed for a rejection: n is kept
      {base + "/status/404", 0, false, 1},    // not reachable, timer stopped
      {base + "/status/416", 0, false, 1},
      {base + "/redirect/3", 0, true, 0},
      {base + "/redirect/11", 0, false, 2},   // one hop too many: armed again
      {base + "/scheme", 0, false, 2},        // a redirection to ftp is refused
      {base + "/close", 0, false, 2},
      {"http://127.0.0.1:" + std::to_string(free_port()) + "/", 0, false, 2},
      {"ws://127.0.0.1:1/ocpp", 0, false, 2},  // OCPP-J: only the back-off
  };
  for (const Case &c : cases) {
    int index = -1;
    EXPECT_EQ(probe(c.url, c.rejected, index), c.reachable) << c.url;
    EXPECT_EQ(index, c.index) << c.url;
  }
  EXPECT_NE(testkit::slurp(log).find("GET /status/200/2000?wsdl HTTP/1.1"), std::string::npos);
  EXPECT_NE(testkit::slurp(log).find("User-Agent: uclient-fetch"), std::string::npos);
}

TEST_F(Transfers, ProbeGoesThroughTheSchemesProxy) {
  std::string log = root.path("http.log");
  Server http;
  ASSERT_TRUE(http.start(root, {"/usr/bin/python3", kPeers + "probe_server.py", log}));
  int port = free_port();
  std::string conf = root.write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                      "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                                                      "LogLevel Info\nLogFile \"" + root.path("tinyproxy.log") + "\"\n");
  testkit::Process proxy;
  ASSERT_TRUE(proxy.start({"/usr/bin/tinyproxy", "-d", "-c", conf}));
  ASSERT_TRUE(testkit::wait_until([&] {
    return testkit::slurp(root.path("tinyproxy.log")).find("listening") != std::string::npos ||
           testkit::slurp(root.path("tinyproxy.log")).find("Listening") != std::string::npos;
  })) << testkit::slurp(root.path("tinyproxy.log"));
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  int index = -1;
  EXPECT_TRUE(probe("http://127.0.0.1:" + std::to_string(http.port) + "/status/200/2000", 0, index));
  EXPECT_NE(testkit::slurp(log).find("tinyproxy"), std::string::npos) << testkit::slurp(log);
}

TEST_F(Transfers, ProbeVerifiesTheCentralSystemsCertificate) {
  std::string d = root.path("pki");
  std::filesystem::create_directories(d);
  auto ossl = [&](const std::string &args) {
    return run({"/bin/sh", "-c", "cd " + d + " && openssl " + args + " 2>/dev/null"});
  };
  ASSERT_EQ(ossl("req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"), 0);
  for (std::string name : {"good", "wrong"}) {
    std::string san = name == "good" ? "IP:127.0.0.1" : "DNS:wrong.example";
    ASSERT_EQ(ossl("req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name), 0);
    root.write("pki/" + name + ".ext", "subjectAltName=" + san + "\n");
    ASSERT_EQ(ossl("x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + name +
                   ".pem -days 2 -extfile " + name + ".ext"),
              0);
  }
  std::string log = root.path("https.log");
  Server good, wrong;
  ASSERT_TRUE(good.start(root, {"/usr/bin/python3", kPeers + "probe_server.py", log, d + "/good.pem", d + "/good.key"}));
  ASSERT_TRUE(wrong.start(root, {"/usr/bin/python3", kPeers + "probe_server.py", log, d + "/wrong.pem", d + "/wrong.key"}));
  std::string good_url = "https://127.0.0.1:" + std::to_string(good.port) + "/status/200/2000";
  std::string wrong_url = "https://127.0.0.1:" + std::to_string(wrong.port) + "/status/200/2000";
  int index = -1;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(probe(good_url, 0, index)) << "a CA the unit does not trust";
  uci_talvend_internal_ssl_ca_filepath_set((d + "/ca.pem").c_str());
  EXPECT_TRUE(probe(good_url, 0, index)) << "trusted through ssl_ca_filepath";
  EXPECT_FALSE(probe(wrong_url, 0, index)) << "a certificate for another name";
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Connection error: Invalid SSL certificate"), std::string::npos) << err;
  EXPECT_NE(err.find("Connection error: Server hostname does not match SSL certificate"), std::string::npos);
}

TEST_F(Transfers, LogsHideUrlPasswords) {
  struct Case {
    const char *url, *shown;
  } cases[] = {
      {"ftp://user:secret@host/fw.bin", "ftp://user:***@host/fw.bin"},
      {"http://host/a?b=c:d@e", "http://host/a?b=c:d@e"},
      {"ftp://user@host/x", "ftp://user@host/x"},
      {"https://u:p:q@h:8443", "https://u:***@h:8443"},
  };
  for (const Case &c : cases) EXPECT_EQ(redact_url(c.url), c.shown);
}

TEST_F(Transfers, FtpDownloadGivesTheFileAndItsStatus) {
  std::string served = root.path("ftp");
  std::filesystem::create_directories(served);
  root.write("ftp/fw.bin", std::string(300000, 'F'));
  Server ftp;
  ASSERT_TRUE(ftp.start(root, {"/usr/bin/python3", kPeers + "ftp_server.py", served, "station", "S3cret"}));
  std::string url = "ftp://station:S3cret@127.0.0.1:" + std::to_string(ftp.port);

  struct Case {
    std::string url;
    int security_profile;
    bool ok;
    std::string record;  // what the online spool gets
  } cases[] = {
      {url + "/fw.bin", 0, true, R"({"action": "/FirmwareStatusNotification", "status": "0"})"},
      {url + "/fw.bin", 3, true, R"({"action": "/SignedFirmwareStatusNotification", "status": "0"})"},
      {url + "/missing.bin", 0, false, R"({"action": "/FirmwareStatusNotification", "status": "1"})"},
  };
  uci_chargingpoint_rt_common_backend_online_set(rt, true);
  for (const Case &c : cases) {
    queue_remove_kv_files(online_queue_dir(kSerial));
    std::filesystem::remove(root.path("tmp/fw.bin"));
    std::filesystem::remove(root.path("tmp/missing.bin"));
    uci_talvend_internal_security_profile_set(c.security_profile);
    update_firmware_posts = -1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(ftp_add_download(c.url.c_str(), 0), 0);
    bool ended = testkit::pump_until([] { return curl_engine_active() == 0; }, testkit::kWaitMs);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended) << err;
    EXPECT_EQ(err.find("S3cret"), std::string::npos) << "the password is never logged";
    EXPECT_EQ(spool_dump(root, online_queue_dir(kSerial)), std::vector<std::string>{c.record}) << c.url;
    EXPECT_EQ(update_firmware_posts, c.ok ? 0 : -1);
    if (c.ok) {
      EXPECT_EQ(std::filesystem::file_size(root.path("tmp/fw.bin")), 300000u);
      EXPECT_EQ(std::filesystem::status(root.path("tmp/fw.bin")).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    } else {
      EXPECT_FALSE(std::filesystem::exists(root.path("tmp/missing.bin")));
    }
  }
  // A server that is gone: DownloadFailed and no file.
  ftp.proc.stop();
  queue_remove_kv_files(online_queue_dir(kSerial));
  ASSERT_EQ(ftp_add_download((url + "/fw2.bin").c_str(), 0), 0);
  EXPECT_TRUE(testkit::pump_until([] { return curl_engine_active() == 0; }));
  EXPECT_FALSE(std::filesystem::exists(root.path("tmp/fw2.bin")));
  EXPECT_EQ(spool_dump(root, online_queue_dir(kSerial)),
            std::vector<std::string>{R"({"action": "/FirmwareStatusNotification", "status": "1"})"});
}

// A download stops at its bounds and leaves nothing: a server that announces
// more than a unit takes, one that sends without a length and without end,
// and one that stalls each end in DownloadFailed with no file.
TEST_F(Transfers, DownloadStopsAtItsBoundsAndLeavesNothing) {
  std::string log = root.path("http.log");
  Server http;
  ASSERT_TRUE(http.start(root, {"/usr/bin/python3", kPeers + "probe_server.py", log}));
  std::string base = "http://127.0.0.1:" + std::to_string(http.port);
  uci_chargingpoint_rt_common_backend_online_set(rt, true);
  int cut = 0;
  for (const char *kind : {"huge", "endless", "stall"}) {
    queue_remove_kv_files(online_queue_dir(kSerial));
    update_firmware_posts = -1;
    ASSERT_EQ(ftp_add_download((base + "/" + kind + "/fw.bin").c_str(), 0), 0) << kind;
    EXPECT_TRUE(testkit::pump_until([] { return curl_engine_active() == 0; }, testkit::kWaitMs)) << kind;
    EXPECT_FALSE(std::filesystem::exists(root.path("tmp/fw.bin"))) << kind;
    EXPECT_EQ(update_firmware_posts, -1) << kind;
    EXPECT_EQ(spool_dump(root, online_queue_dir(kSerial)),
              std::vector<std::string>{R"({"action": "/FirmwareStatusNotification", "status": "1"})"})
        << kind;
    // The server saw the client go near the bound: the largest image a
    // unit takes, and what the sockets hold.
    ++cut;
    std::string served;
    ASSERT_TRUE(testkit::wait_until([&] {
      served = testkit::slurp(log);
      return testkit::count(served, "sent ") == cut;
    })) << served;
    EXPECT_LE(std::stoull(served.substr(served.rfind("sent ") + 5)), testkit::sent_at_most(128ull << 20)) << kind;
  }
}

TEST_F(Transfers, OutputNamesAreCheckedAndLinksNotFollowed) {
  for (const char *url : {"ftp://h/", "ftp://h/a%2Fb", "ftp://h/..", "ftp://h/a b", "ftp://h/%2E%2E"})
    EXPECT_EQ(ftp_add_download(url, 0), -1) << url;
  // A link planted under the name is not followed.
  std::string target = root.path("elsewhere");
  root.write("elsewhere", "keep");
  std::filesystem::create_symlink(target, root.path("tmp/fw.bin"));
  EXPECT_EQ(ftp_add_download("ftp://127.0.0.1:1/fw.bin", 0), -1);
  EXPECT_EQ(testkit::slurp(target), "keep");
  EXPECT_EQ(curl_engine_active(), 0);
}

TEST_F(Transfers, ZeroTimeoutArmsOneMillisecond) {
  // The loop counts whole milliseconds of the monotonic clock; as many as
  // ticked between arming and reading may be gone from the one.
  auto ms = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  };
  const int64_t before = ms();
  EXPECT_EQ(start_timeout(nullptr, 0, nullptr), 0);
  const int64_t left = ftp_engine_timeout_remaining();
  const int64_t ticked = ms() - before;
  EXPECT_LE(left, 1);
  EXPECT_GE(left, 1 - ticked);
  EXPECT_EQ(start_timeout(nullptr, -1, nullptr), 0);
  EXPECT_EQ(ftp_engine_timeout_remaining(), -1);
}

TEST(ProgressMeter, Lines) {
  struct Case {
    const char *name;
    uint64_t done, total, elapsed, idle;
    const char *columns;
    std::string line;
  } cases[] = {
      {"fw.bin", 512, 1024, 10, 0, "60", "\rfw.bin                50% |*****      |   512   0:00:10 ETA"},
      {"fw.bin", 0, 0, 0, 0, nullptr, "\rfw.bin                   0  --:--:-- ETA"},
      {"a-very-long-firmware-name.bin", 300000, 600000, 3, 0, "40",
       "\ra-very-long-firmware  50%   292k  0:00:03 ETA"},
      {"fw.bin", 100, 1000, 3, 7, "1", "\rfw.bin                10% |***                            |   100   - stalled -"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(transfer_progress_meter(c.name, c.done, c.total, c.elapsed, c.idle, c.columns), c.line);
}

}  // namespace
