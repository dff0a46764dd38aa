// The central system's file requests against the running talvendv16:
// GetDiagnostics and GetLog run the upload script of the root (a recording
// stub), UpdateFirmware and SignedUpdateFirmware schedule the charge-point
// machines' update. The central system is tests/ocpp/cs.js (ocpp-rpc,
// strict); certificates come from the openssl tool (certs/tests/pki.h),
// the firmware image from a local HTTP server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>

#include "../../certs/tests/pki.h"
#include "central_system.h"
#include "peers.h"
#include "talvend_fixture.h"

namespace {

constexpr const char *kSerial = "7J2001000001";

struct Files : ::testing::Test {
  TalvendStation st{kSerial};
  testkit::BusPeer peer{st.root, st.broker};
  CentralSystem cs{st.root};
  testkit::Process http;
  std::string www;
  int http_port = 0;

  void SetUp() override {
    // The upload script: its arguments, one a line, then what the file
    // "script_mode" says: an exit status, or "kill" (killed by SIGKILL).
    st.root.write("usr/sbin/get_diagnostics.sh",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + st.root.path("script.log") +
                      "\necho --- >> " + st.root.path("script.log") + "\nm=$(cat " + st.root.path("script_mode") +
                      ")\n[ \"$m\" = kill ] && kill -9 $$\nexit $m\n");
    chmod(st.root.path("usr/sbin/get_diagnostics.sh").c_str(), 0755);
    st.root.write("script_mode", "0\n");
    // The installers: each call one line, exit 0.
    const std::string bin = st.root.path("bin");
    for (const char *tool : {"opkg-cl", "canopenupgrader"}) {
      st.root.write(std::string("bin/") + tool,
                    "#!/bin/sh\necho \"$0 $*\" >> " + st.root.path("installers.log") + "\nexit 0\n");
      chmod((bin + "/" + tool).c_str(), 0755);
    }
    setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
  }
  void TearDown() override {
    st.stop();
    cs.stop();
    http.stop();
  }

  // The daemon on the central system, registered, its connectors idle.
  void start(const std::string &extra = "") {
    ASSERT_TRUE(cs.start());
    copy_ocpp16_schemas(st.root);
    st.write_config("\toption backend_url 'ws://127.0.0.1:" + std::to_string(cs.port) +
                    "/ocpp/'\n\toption heartbeat_interval '300'\n\toption boot_retry_interval '1'\n" + extra);
    ASSERT_TRUE(st.broker.start());
    ASSERT_TRUE(peer.start(peers::description(
        {peers::services(), peers::point(kSerial, {{"left", "mennekesleft"}, {"right", "mennekesright"}})})))
        << peer.errors();
    ASSERT_TRUE(st.start(false, true));
    ASSERT_TRUE(testkit::wait_until([&] { return with("StatusNotification", "Available").size() >= 2; }))
        << cs.log() << st.log();
  }
  void serve_www() {
    www = st.root.path("www");
    mkdir(www.c_str(), 0755);
    http_port = testkit::free_port();
    testkit::Process::Options o;
    o.err = st.root.path("http.err");
    o.out = st.root.path("http.out");
    ASSERT_TRUE(http.start({"/usr/bin/python3", "-m", "http.server", std::to_string(http_port), "--bind",
                            "127.0.0.1", "--directory", www},
                           o));
    ASSERT_TRUE(testkit::wait_until([&] {
      return testkit::slurp(o.err).find("Serving") != std::string::npos ||
             testkit::slurp(o.out).find("Serving") != std::string::npos;
    }));
  }
  // The params of the station's calls of a method that contain needle.
  std::vector<std::string> with(const std::string &method, const std::string &needle = "") {
    std::vector<std::string> out;
    for (const auto &c : cs.calls())
      if (c.first == method && c.second.find(needle) != std::string::npos) out.push_back(c.second);
    return out;
  }
  // The statuses of a notification, in order.
  std::vector<std::string> statuses(const std::string &method) {
    std::vector<std::string> out;
    for (const auto &p : with(method)) {
      size_t q = p.find(R"("status":")");
      if (q != std::string::npos) out.push_back(p.substr(q + 10, p.find('"', q + 10) - q - 10));
    }
    return out;
  }
  // Sends a call and gives the station's answer line.
  std::string call(const std::string &method, const std::string &params) {
    const int before = testkit::count(cs.log(), R"("method":")" + method + "\",\"result\"");
    EXPECT_TRUE(cs.command(R"({"call":")" + method + R"(","params":)" + params + "}"));
    std::string line;
    testkit::wait_until(
        [&] {
          std::string l = cs.log();
          const std::string key = R"({"ev":"answer","method":")" + method + "\"";
          size_t p = 0;
          int n = 0;
          while ((p = l.find(key, p)) != std::string::npos) {
            if (n++ == before) {
              line = l.substr(p, l.find('\n', p) - p);
              return true;
            }
            ++p;
          }
          return false;
        },
        8000);
    return line;
  }
  std::string script_log() { return st.file("script.log"); }
};

std::string json_text(const std::string &s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '\n')
      o += "\\n";
    else if (c == '"' || c == '\\')
      o += std::string("\\") + c;
    else
      o += c;
  }
  return o + "\"";
}

TEST_F(Files, DiagnosticsAndLogUploads) {
  start();
  // Beyond the 1023 characters of the original job record (GetLog's schema
  // allows 512).
  const std::string long_location = "ftp://user@example.org/up/" + std::string(1500, 'x') + "?a=1&b=$HOME;id";
  const std::string short_location = "ftp://user@example.org/up/" + std::string(400, 'x') + "?a=1&b=$HOME;id";
  const struct {
    const char *method;
    const char *mode;
    const char *notification;
    const char *last;
  } cases[] = {
      {"GetDiagnostics", "0", "DiagnosticsStatusNotification", "Uploaded"},
      {"GetDiagnostics", "3", "DiagnosticsStatusNotification", "UploadFailed"},
      {"GetDiagnostics", "kill", "DiagnosticsStatusNotification", "UploadFailed"},
      {"GetLog", "0", "LogStatusNotification", "Uploaded"},
      {"GetLog", "3", "LogStatusNotification", "UploadFailure"},
  };
  int request = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.mode);
    st.root.write("script_mode", std::string(c.mode) + "\n");
    st.root.write("script.log", "");
    const size_t before = statuses(c.notification).size();
    const bool diagnostics = std::string(c.method) == "GetDiagnostics";
    const std::string &location = diagnostics ? long_location : short_location;
    const std::string params =
        diagnostics ? R"({"location":")" + location + "\"}"
                    : R"({"logType":"DiagnosticsLog","requestId":)" + std::to_string(++request) +
                          R"(,"log":{"remoteLocation":")" + location + "\"}}";
    const time_t asked = time(nullptr);
    const std::string answer = call(c.method, params);
    const time_t answered = time(nullptr);
    ASSERT_FALSE(answer.empty()) << cs.log();
    // The file name: the host name and the local time.
    std::smatch m;
    const std::regex name(diagnostics ? R"re("fileName":"(7J2001000001_(\d{4})-\d\d-\d\d_\d\d-\d\d-\d\d\.tar\.gz)")re"
                                      : R"re("status":"Accepted","filename":"(7J2001000001_(\d{4})-\d\d-\d\d_\d\d-\d\d\.tar\.gz)")re");
    ASSERT_TRUE(std::regex_search(answer, m, name)) << answer;
    // Named while the request was handled: the year then, at either end of
    // the call.
    struct tm from {}, to {};
    localtime_r(&asked, &from);
    localtime_r(&answered, &to);
    EXPECT_GE(std::stoi(m[2]), from.tm_year + 1900);
    EXPECT_LE(std::stoi(m[2]), to.tm_year + 1900);
    ASSERT_TRUE(testkit::wait_until([&] { return statuses(c.notification).size() >= before + 2; }))
        << cs.log();
    auto s = statuses(c.notification);
    EXPECT_EQ(s[before], "Uploading");
    EXPECT_EQ(s[before + 1], c.last);
    // The location is one argument whatever it holds; GetDiagnostics adds
    // the file name.
    EXPECT_EQ(script_log(), location + "\n" + (diagnostics ? std::string(m[1]) + "\n" : "") + "---\n");
  }
  EXPECT_TRUE(cs.clean());
}

TEST_F(Files, UpdateFirmwareFutureThenPast) {
  start();
  const std::string location = "ftp://user:secret@127.0.0.1:1/fw/fw-2.5.0.ipk";
  // An hour ahead: stored, the timer armed, no connector moves.
  const time_t asked = time(nullptr);
  std::string answer =
      call("UpdateFirmware", R"({"location":")" + location + R"(","retrieveDate":")" + testkit::utc_text(asked + 3600) + "\"}");
  EXPECT_NE(answer.find(R"("result":{})"), std::string::npos) << cs.log();
  ASSERT_TRUE(st.wait_log("Future retrieve date!")) << st.log();
  ASSERT_TRUE(st.wait_log("timeout update firmware: ")) << st.log();
  // The station reckons the wait from its clock as it handles the request:
  // an hour less what passed between the request and its line.
  const time_t logged = time(nullptr);
  std::smatch wait;
  const std::string log = st.log();
  ASSERT_TRUE(std::regex_search(log, wait, std::regex("timeout update firmware: (-?[0-9]+)"))) << log;
  EXPECT_LE(std::stol(wait[1]), 3600) << log;
  EXPECT_GE(std::stol(wait[1]), 3600 - (logged - asked)) << log;
  EXPECT_EQ(st.log().find("so to update firmware"), std::string::npos);
  // Now: both idle connectors go into the update, the download starts.
  answer = call("UpdateFirmware", R"({"location":")" + location + R"(","retries":2,"retrieveDate":")" +
                                      testkit::utc_text(time(nullptr) - 10) + "\"}");
  EXPECT_NE(answer.find(R"("result":{})"), std::string::npos) << cs.log();
  ASSERT_TRUE(st.wait_log("Expired retrieve date")) << st.log();
  EXPECT_TRUE(st.wait_log("logicon 0 is available to update so to update firmware")) << st.log();
  EXPECT_TRUE(st.wait_log("logicon 1 is available to update so to update firmware")) << st.log();
  ASSERT_TRUE(testkit::wait_until([&] { return !with("FirmwareStatusNotification", "Downloading").empty(); }))
      << cs.log();
  // The password of the location is not logged with it (the transport's
  // dump of received frames aside).
  EXPECT_NE(st.log().find("location ftp://user:***@127.0.0.1:1/fw/fw-2.5.0.ipk"), std::string::npos) << st.log();
  std::istringstream lines(st.log());
  for (std::string l; std::getline(lines, l);)
    if (l.find("] rx: [2,") == std::string::npos) {
      EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    }
  EXPECT_TRUE(cs.clean());
}

TEST_F(Files, SignedUpdateFirmware) {
  serve_www();
  // The manufacturer's root signed the signing certificate (through an
  // intermediate); the central system's CA is another one.
  st.root.write("etc/talvend/manufacturer.pem", testkit::slurp(pki::file("ca.pem")));
  st.root.write("etc/talvend/cs_ca.pem", testkit::slurp(pki::file("foreign.pem")));
  start("\toption ssl_ca_filepath '/etc/talvend/cs_ca.pem'\n");
  const std::string signer = testkit::slurp(pki::file("leaf.pem")) + testkit::slurp(pki::file("inter.pem"));
  // The image, a good signature and one over other bytes (base64).
  st.root.write("www/fw-2.5.1.ipk", "firmware image 2.5.1\n");
  st.root.write("other.bin", "another image\n");
  auto sign = [&](const std::string &file) {
    std::string out;
    EXPECT_EQ(pki::openssl({"dgst", "-sha256", "-sign", pki::file("leaf.key"), "-out", file + ".sig", file}), 0);
    EXPECT_EQ(pki::openssl({"base64", "-A", "-in", file + ".sig"}, &out), 0);
    return out;
  };
  const std::string good = sign(st.root.path("www/fw-2.5.1.ipk"));
  const std::string bad = sign(st.root.path("other.bin"));
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port) + "/fw-2.5.1.ipk";
  // A server that sends a body without a length and without end.
  testkit::Process endless;
  testkit::Process::Options eo;
  eo.out = st.root.path("endless.out");
  eo.err = st.root.path("endless.err");
  ASSERT_TRUE(endless.start({"/usr/bin/python3", STATION_SOURCE_DIR "/talvend/tests/peers/probe_server.py",
                             st.root.path("endless.log")},
                            eo));
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::slurp(eo.out).find('\n') != std::string::npos; }));
  const std::string unbounded =
      "http://127.0.0.1:" + std::to_string(std::stoi(testkit::slurp(eo.out))) + "/endless/fw-2.5.1.ipk";
  const struct {
    const char *name;
    std::string certificate, signature;
    int ahead;            // seconds to the retrieve date
    bool ca_file;         // the central system's CA file is there
    const char *status;   // the answer
    int events;           // security events sent so far
    std::vector<std::string> notifications;  // SignedFirmwareStatusNotification statuses it adds
  } cases[] = {
      {"expired", testkit::slurp(pki::file("expired.pem")), good, -10, true, "InvalidCertificate", 1, {}},
      {"issued by a leaf", testkit::slurp(pki::file("byleaf.pem")), good, -10, true, "InvalidCertificate", 2, {}},
      {"central system's CA", testkit::slurp(pki::file("foreign_leaf.pem")), good, 3600, true, "Accepted", 2,
       {"DownloadScheduled"}},
      {"no CA file", signer, good, -10, false, "Rejected", 2, {}},
      {"future", signer, good, 3600, true, "Accepted", 2, {"DownloadScheduled"}},
      {"bad signature", signer, bad, -10, true, "Accepted", 2,
       {"Downloading", "Downloaded", "InvalidSignature"}},
      {"endless", signer, good, -10, true, "Accepted", 2, {"Downloading", "DownloadFailed"}},
      {"good", signer, good, -10, true, "Accepted", 2,
       {"Downloading", "Downloaded", "SignatureVerified", "Installing", "Installed"}},
  };
  int request = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ca_file)
      st.root.write("etc/talvend/cs_ca.pem", testkit::slurp(pki::file("foreign.pem")));
    else
      std::remove(st.root.path("etc/talvend/cs_ca.pem").c_str());
    const size_t before = statuses("SignedFirmwareStatusNotification").size();
    // The file of the case before (its signature failed) is not this one's.
    if (std::string(c.name) == "endless") std::filesystem::remove(st.root.path("tmp/fw-2.5.1.ipk"));
    const std::string answer =
        call("SignedUpdateFirmware", R"({"requestId":)" + std::to_string(++request) + R"(,"firmware":{"location":")" +
                                         (std::string(c.name) == "endless" ? unbounded : url) +
                                         R"(","retrieveDateTime":")" + testkit::utc_text(time(nullptr) + c.ahead) +
                                         R"(","signingCertificate":)" + json_text(c.certificate) +
                                         R"(,"signature":")" + c.signature + "\"}}");
    EXPECT_NE(answer.find(std::string(R"("result":{"status":")") + c.status + "\""), std::string::npos) << answer;
    if (!c.notifications.empty()) {
      ASSERT_TRUE(testkit::wait_until(
          [&] { return statuses("SignedFirmwareStatusNotification").size() >= before + c.notifications.size(); }))
          << cs.log();
      auto s = statuses("SignedFirmwareStatusNotification");
      EXPECT_EQ(std::vector<std::string>(s.begin() + static_cast<long>(before), s.end()), c.notifications);
    }
    if (std::string(c.name) == "future") {
      // Kept with the pending update, readable by the daemon only.
      struct stat sb {};
      ASSERT_EQ(stat(st.root.path("home/talvend/firmware/7J2001000001/signature").c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0777, 0600u);
      ASSERT_EQ(stat(st.root.path("home/talvend/firmware/7J2001000001/signing_certificate.pem").c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0777, 0600u);
    }
    if (std::string(c.name) == "bad signature") {
      EXPECT_EQ(st.file("installers.log"), "") << "nothing installed";
      // The connectors are free again for the next update.
      ASSERT_TRUE(st.wait_log("exit_update_firmware", 2)) << st.log();
    }
    if (std::string(c.name) == "endless") {
      // Cut off at the bound, nothing kept, the connectors free again.
      EXPECT_FALSE(std::filesystem::exists(st.root.path("tmp/fw-2.5.1.ipk")));
      EXPECT_FALSE(std::filesystem::exists(st.root.path("tmp/fw-2.5.1.ipk.part")));
      EXPECT_EQ(st.file("installers.log"), "") << "nothing installed";
      ASSERT_TRUE(st.wait_log("exit_update_firmware", 4)) << st.log();
      std::string sent;
      ASSERT_TRUE(testkit::wait_until([&] {
        sent = testkit::slurp(st.root.path("endless.log"));
        return sent.find("sent ") != std::string::npos;
      }));
      EXPECT_LE(std::stoull(sent.substr(sent.find("sent ") + 5)), testkit::sent_at_most(128ull << 20));
    }
    if (std::string(c.name) == "good") {
      EXPECT_EQ(st.file("installers.log"),
                st.root.path("bin/opkg-cl") + " install " + st.root.path("tmp/fw-2.5.1.ipk") + "\n");
    }
    auto events = [&] {
      return static_cast<int>(with("SecurityEventNotification", "InvalidFirmwareSigningCertificate").size());
    };
    EXPECT_TRUE(testkit::wait_until([&] { return events() >= c.events; })) << cs.log();
    testkit::wait_until([&] { return false; }, 200);  // and no more
    EXPECT_EQ(events(), c.events);
  }
  EXPECT_TRUE(cs.clean());
}


// An image that fails its check is deleted at once, and one that was
// installed when its update ends: /tmp (RAM on a unit) holds no image
// afterwards, however many fail in a row.
TEST_F(Files, FirmwareThatFailsItsCheckIsDeleted) {
  serve_www();
  st.root.write("etc/talvend/manufacturer.pem", testkit::slurp(pki::file("ca.pem")));
  st.root.write("etc/talvend/cs_ca.pem", testkit::slurp(pki::file("foreign.pem")));
  start("\toption ssl_ca_filepath '/etc/talvend/cs_ca.pem'\n");
  const std::string signer = testkit::slurp(pki::file("leaf.pem")) + testkit::slurp(pki::file("inter.pem"));
  auto sign = [&](const std::string &file) {
    std::string out;
    EXPECT_EQ(pki::openssl({"dgst", "-sha256", "-sign", pki::file("leaf.key"), "-out", file + ".sig", file}), 0);
    EXPECT_EQ(pki::openssl({"base64", "-A", "-in", file + ".sig"}, &out), 0);
    std::filesystem::remove(file + ".sig");
    return out;
  };
  // The images in /tmp: what a download left there.
  auto images = [&] {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(st.root.path("tmp")))
      if (e.path().filename().string().starts_with("fw-")) names.push_back(e.path().filename().string());
    return names;
  };
  st.root.write("other.bin", "another image\n");
  const std::string other = sign(st.root.path("other.bin"));
  const struct {
    const char *name;
    std::string file, certificate;
    std::string signature;  // "good": of the file
    const char *status;
    std::vector<std::string> notifications;
  } cases[] = {
      {"signature of other bytes", "fw-1.ipk", signer, other, "Accepted",
       {"Downloading", "Downloaded", "InvalidSignature"}},
      {"signature that is no base64", "fw-2.ipk", signer, "bm90*YmFzZTY0", "Accepted",
       {"Downloading", "Downloaded", "InvalidSignature"}},
      {"certificate of another key", "fw-3.ipk", testkit::slurp(pki::file("foreign_leaf.pem")), "good", "Accepted",
       {"Downloading", "Downloaded", "InvalidSignature"}},
      {"certificate that fails", "fw-4.ipk", testkit::slurp(pki::file("expired.pem")), "good", "InvalidCertificate",
       {}},
      {"name no installer takes", "fw-5.opk.bin", signer, "good", "Accepted",
       {"Downloading", "Downloaded", "InstallationFailed"}},
      {"installed", "fw-6.ipk", signer, "good", "Accepted",
       {"Downloading", "Downloaded", "SignatureVerified", "Installing", "Installed"}},
  };
  int request = 0;
  auto update = [&](const std::string &file, const std::string &certificate, const std::string &signature,
                    const char *status, const std::vector<std::string> &notifications) {
    st.root.write("www/" + file, "firmware image " + file + "\n");
    const std::string sig = signature == "good" ? sign(st.root.path("www/" + file)) : signature;
    const size_t before = statuses("SignedFirmwareStatusNotification").size();
    const int ended = testkit::count(st.log(), "exit_update_firmware");
    const std::string location = "http://127.0.0.1:" + std::to_string(http_port) + "/" + file;
    const std::string answer =
        call("SignedUpdateFirmware", R"({"requestId":)" + std::to_string(++request) + R"(,"firmware":{"location":")" +
                                         location + R"(","retrieveDateTime":")" + testkit::utc_text(time(nullptr) - 10) +
                                         R"(","signingCertificate":)" + json_text(certificate) +
                                         R"(,"signature":")" + sig + "\"}}");
    EXPECT_NE(answer.find(std::string(R"("result":{"status":")") + status + "\""), std::string::npos) << answer;
    if (notifications.empty()) return;
    ASSERT_TRUE(testkit::wait_until(
        [&] { return statuses("SignedFirmwareStatusNotification").size() >= before + notifications.size(); }))
        << cs.log();
    auto s = statuses("SignedFirmwareStatusNotification");
    EXPECT_EQ(std::vector<std::string>(s.begin() + static_cast<long>(before), s.end()), notifications);
    // Both connectors left the update: the next one can start.
    ASSERT_TRUE(st.wait_log("exit_update_firmware", ended + 2)) << st.log();
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(update(c.file, c.certificate, c.signature, c.status, c.notifications));
    EXPECT_EQ(images(), std::vector<std::string>{});
  }
  // Twenty images of other names in a row, each with a signature of other
  // bytes: none stays.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(update("fw-r" + std::to_string(i) + ".ipk", signer, other, "Accepted",
                                   {"Downloading", "Downloaded", "InvalidSignature"}));
  }
  EXPECT_EQ(images(), std::vector<std::string>{});
  EXPECT_EQ(st.file("installers.log"), st.root.path("bin/opkg-cl") + " install " + st.root.path("tmp/fw-6.ipk") + "\n");
  EXPECT_TRUE(cs.clean());
}

}  // namespace
