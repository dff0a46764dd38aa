// Image updates: three downloads with real curl from a local TLS server
// (its own openssl-made CA, trusted through CURL_CA_BUNDLE), verification
// with sha256sum and gpgv against a key made for the test, then sysupgrade.
#include <cstdio>
#include <filesystem>
#include <map>

#include "renovad_fixture.h"

namespace renovad_test {

namespace {

std::string g_pki;  // CA, server certificates, the gpg homes

bool run(const std::vector<std::string> &argv, const std::string &out = "") {
  testkit::Process p;
  testkit::Process::Options o;
  o.out = out;
  o.err = g_pki + "/cmd.err";
  o.append_err = true;
  if (!p.start(argv, o)) return false;
  return testkit::exit_code(p.wait()) == 0;
}

bool make_ca(const std::string &name) {
  const std::string d = g_pki + "/" + name;
  std::FILE *f = std::fopen((d + ".ext").c_str(), "w");
  if (!f) return false;
  std::fputs("subjectAltName=IP:127.0.0.1\n", f);
  std::fclose(f);
  return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", d + "-ca.key", "-out", d + "-ca.pem", "-days", "2", "-subj", "/CN=" + name + " CA"}) &&
         run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              d + "-server.key", "-out", d + "-server.csr", "-subj", "/CN=127.0.0.1"}) &&
         run({"openssl", "x509", "-req", "-in", d + "-server.csr", "-CA", d + "-ca.pem", "-CAkey", d + "-ca.key",
              "-CAcreateserial", "-out", d + "-server.pem", "-days", "2", "-extfile", d + ".ext"});
}

bool make_key(const std::string &home) {
  mkdir((g_pki + "/" + home).c_str(), 0700);
  return run({"gpg", "--batch", "--homedir", g_pki + "/" + home, "--passphrase", "", "--quick-gen-key",
              "Renovad Test <" + home + "@example.invalid>", "future-default", "default", "never"});
}

struct Image : Renovad {
  testkit::Process server;
  int port = 0;
  std::string image = "firmware image " + std::to_string(getpid()) + "\n";

  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/rvpki-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_pki = tmpl;
    ASSERT_TRUE(make_ca("good") && make_ca("other")) << testkit::slurp(g_pki + "/cmd.err");
    ASSERT_TRUE(make_key("gpg") && make_key("gpg2")) << testkit::slurp(g_pki + "/cmd.err");
    ASSERT_TRUE(run({"gpg", "--batch", "--homedir", g_pki + "/gpg", "--export"}, g_pki + "/trusted.gpg"));
  }
  static void TearDownTestSuite() {
    run({"gpgconf", "--homedir", g_pki + "/gpg", "--kill", "gpg-agent"});
    run({"gpgconf", "--homedir", g_pki + "/gpg2", "--kill", "gpg-agent"});
    run({"rm", "-rf", g_pki});
  }
  void TearDown() override {
    server.stop();
    Renovad::TearDown();
  }

  // The image, its checksums and their signature in <root>/<dir>.
  void publish(const std::string &dir, const std::string &key = "gpg") {
    std::string sums = root.write(dir + "/sha256sums", "");
    root.write(dir + "/fw.bin", image);
    ASSERT_TRUE(run({"sh", "-c", "cd " + root.path(dir) + " && sha256sum fw.bin > sha256sums"}));
    ASSERT_TRUE(run({"gpg", "--batch", "--yes", "--homedir", g_pki + "/" + key, "--pinentry-mode", "loopback",
                     "--passphrase", "", "--detach-sign", "--armor", "-o", sums + ".asc", sums}))
        << testkit::slurp(g_pki + "/cmd.err");
    std::string trusted = testkit::slurp(g_pki + "/trusted.gpg");
    root.write("etc/standins/trusted.gpg", trusted);
  }
  void serve(const std::string &ca = "good", const std::vector<std::string> &extra = {}) {
    port = testkit::free_port();
    std::vector<std::string> argv = {"/usr/bin/python3", FEED_SERVER, "--dir", root.path("feed"), "--port",
                                     std::to_string(port), "--cert", g_pki + "/" + ca + "-server.pem", "--key",
                                     g_pki + "/" + ca + "-server.key", "--log", root.path("server.log")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    testkit::Process::Options o;
    o.out = root.path("server.out");
    o.err = root.path("server.err");
    ASSERT_TRUE(server.start(argv, o));
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::slurp(root.path("server.out")) == "ready\n"; }));
    setenv("CURL_CA_BUNDLE", (g_pki + "/good-ca.pem").c_str(), 1);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/img/fw.bin"; }
};

}  // namespace

TEST_F(Image, DownloadedImageIsVerifiedAndFlashed) {
  publish("feed/img");
  serve();
  control("sysupgrade", R"({"hang":true})");  // a flash does not return
  start_all();
  request("sysupgrade", R"({"version":"2.10.3","file":")" + url() + R"("})");
  ASSERT_TRUE(wait_calls("sysupgrade", "*", 1, 30000)) << log();
  EXPECT_EQ(calls("sysupgrade")[0].argv, (std::vector<std::string>{"-v", root.path("tmp/upgrade/fw.bin")}));
  EXPECT_EQ(testkit::slurp(root.path("tmp/upgrade/fw.bin")), image);
  ASSERT_EQ(calls("verify_signed_sha.sh").size(), 1u);
  EXPECT_EQ(calls("verify_signed_sha.sh")[0].argv,
            (std::vector<std::string>{root.path("tmp/upgrade/fw.bin"), root.path("tmp/upgrade/sha256sums"),
                                      root.path("tmp/upgrade/sha256sums.asc")}));
  EXPECT_NE(config().find("option booting_from_sysupgrade 'on'"), std::string::npos) << config();
  EXPECT_EQ(events(), (std::vector<std::string>{"downloading", "download:download all", "verifying", "verified:ok",
                                                "installing"}));
  EXPECT_EQ(uci_get("renovad.common.state"), "sysupgrade_upgrading");
}

// The first ready after the new image booted: fix-up, "ok", reboot later.
TEST_F(Image, RestartWithTheFlagFinishesTheImage) {
  root.write("etc/config/renovad", "\nconfig sysupgrade 'sysupgrade'\n\toption booting_from_sysupgrade 'on'\n");
  start_all(20);  // the reboot's delay passes within the wait
  ASSERT_TRUE(wait_event("installed:ok")) << log();
  EXPECT_TRUE(wait_calls("fixes_after_sysupgrade.sh", "*", 1));
  EXPECT_TRUE(calls("reboot").empty());
  ASSERT_TRUE(wait_calls("reboot", "*", 1)) << log();
  EXPECT_NE(config().find("option booting_from_sysupgrade 'off'"), std::string::npos) << config();
  EXPECT_EQ(events(), (std::vector<std::string>{"installed:ok"}));
}

// While the new image is being finished no image request starts another.
TEST_F(Image, NoSecondFlashWhileTheFlagIsOn) {
  root.write("etc/config/renovad", "\nconfig sysupgrade 'sysupgrade'\n\toption booting_from_sysupgrade 'on'\n");
  start_all(1);
  request("upgrade_from_local_dir", R"({"file":"/tmp/upgrade/fw.bin"})");
  ASSERT_TRUE(wait_log("dont do it again sysupgrade")) << log();
  EXPECT_EQ(uci_get("renovad.common.url"), "/tmp/upgrade/fw.bin");
  EXPECT_EQ(testkit::count(log(), "] entry_sysupgrade_verifying"), 0);
}

TEST_F(Image, FailedFlashClearsTheFlag) {
  publish("feed/img");
  serve();
  control("sysupgrade", R"({"exit":1})");
  start_all();
  request("sysupgrade", R"({"file":")" + url() + R"("})");
  ASSERT_TRUE(wait_event("installed:failed", 1, 30000)) << log();
  ASSERT_TRUE(wait_state("ready")) << log();
  EXPECT_NE(config().find("option booting_from_sysupgrade 'off'"), std::string::npos) << config();
  // The warning ends with the warning state.
  ASSERT_TRUE(wait_event("warning:opkg upgrade:off")) << log();
  EXPECT_EQ(events().back(), "warning:opkg upgrade:off");
  EXPECT_TRUE(calls("reboot").empty());
  EXPECT_TRUE(calls("fixes_after_sysupgrade.sh").empty());
}

TEST_F(Image, BadSignatureIsNotFlashed) {
  publish("feed/img", "gpg2");
  serve();
  start_all();
  request("sysupgrade", R"({"file":")" + url() + R"("})");
  ASSERT_TRUE(wait_event("verified:failed", 1, 30000)) << log();
  ASSERT_TRUE(wait_state("ready")) << log();
  EXPECT_TRUE(calls("sysupgrade").empty());
  EXPECT_EQ(config().find("option booting_from_sysupgrade 'on'"), std::string::npos);
}

// One file of a batch fails: the whole batch counts one attempt and is
// fetched afresh, whatever the first batch had asked for when it was given
// up (on a busy machine the image's request may not have left yet).
TEST_F(Image, BatchWithOneBadFileCostsOneAttempt) {
  publish("feed/img");
  serve("good", {"--fail-once", "/img/sha256sums"});
  start_all();  // 1200 s of download time-out: 300 s, beyond the test
  request("sysupgrade", R"({"file":")" + url() + R"("})");
  ASSERT_TRUE(wait_event("verified:ok", 1, 30000)) << log();
  EXPECT_EQ(testkit::count(log(), "sysupgrade download failed!"), 1);
  std::string served = testkit::slurp(root.path("server.log"));
  size_t dropped = served.find("/img/sha256sums\n");
  ASSERT_NE(dropped, std::string::npos) << served;
  std::string after = served.substr(dropped + 1);
  EXPECT_GE(testkit::count(after, "/img/fw.bin\n"), 1) << served;
  EXPECT_EQ(testkit::count(after, "/img/sha256sums\n"), 1) << served;
  EXPECT_GE(testkit::count(after, "/img/sha256sums.asc\n"), 1) << served;
  EXPECT_LE(testkit::count(served, "/img/fw.bin\n"), 2) << served;
}

// A batch that does not end in time (its server sends a byte now and then,
// never stalled, never done) is given up whole and fetched afresh.
TEST_F(Image, BatchThatTimesOutIsFetchedAfresh) {
  publish("feed/img");
  serve("good", {"--hang-once", "/img/sha256sums.asc"});
  start_all(100);  // 1200 s of download time-out: 12 s, ample for the second batch
  request("sysupgrade", R"({"file":")" + url() + R"("})");
  ASSERT_TRUE(wait_event("verified:ok")) << log();
  EXPECT_EQ(testkit::count(log(), "sysupgrade download: no end after"), 1);
  EXPECT_EQ(testkit::count(log(), "sysupgrade download failed!"), 0);
  EXPECT_EQ(testkit::count(testkit::slurp(root.path("server.log")), "/img/fw.bin\n"), 2);
  std::vector<std::string> e = events();
  e.resize(4);
  EXPECT_EQ(e, (std::vector<std::string>{"downloading", "download:download all", "verifying", "verified:ok"}));
}

// A download stops at its bounds and leaves nothing: a server that announces
// more than a unit takes, one that sends without a length and without end,
// and one that stalls each cost the three attempts and end in "failed".
struct BoundCase {
  const char *name;
  const char *option;
  friend void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }
};
const BoundCase kBoundCases[] = {{"AnnouncedTooLarge", "--huge"}, {"SentWithoutEnd", "--endless"}, {"Stalled", "--stall"}};

struct Bounds : Image, ::testing::WithParamInterface<BoundCase> {};

TEST_P(Bounds, DownloadStopsAndLeavesNothing) {
  publish("feed/img");
  serve("good", {GetParam().option, "/img/fw.bin"});
  start_all(30);  // 60 s without progress: 2 s; the 1200 s batch time-out: 40 s, beyond the test
  request("sysupgrade", R"({"file":")" + url() + R"("})");
  ASSERT_TRUE(wait_event("download:failed")) << log();
  EXPECT_EQ(testkit::count(log(), "sysupgrade download failed!"), 3);
  EXPECT_EQ(testkit::count(log(), "no end after"), 0);
  ASSERT_TRUE(wait_state("ready")) << log();
  EXPECT_TRUE(calls("verify_signed_sha.sh").empty());
  for (const char *f : {"tmp/upgrade/fw.bin", "tmp/upgrade/sha256sums", "tmp/upgrade/sha256sums.asc"})
    EXPECT_FALSE(std::filesystem::exists(root.path(f))) << f;
  // Each attempt was cut off near the bound: the largest image a unit
  // takes, and what the sockets hold.
  std::string served;
  ASSERT_TRUE(testkit::wait_until([&] {
    served = testkit::slurp(root.path("server.log"));
    return testkit::count(served, "/img/fw.bin sent ") == 3;
  })) << served;
  for (size_t at = served.find(" sent "); at != std::string::npos; at = served.find(" sent ", at + 1))
    EXPECT_LE(std::stoull(served.substr(at + 6)), testkit::sent_at_most(128ull << 20)) << served;
}

INSTANTIATE_TEST_SUITE_P(Image, Bounds, ::testing::ValuesIn(kBoundCases),
                         [](const auto &info) { return std::string(info.param.name); });

// An update whose files fail their check leaves nothing in /tmp (RAM on a
// unit): what failed is deleted at once, and an earlier update's leftover
// goes when the update starts. Each way in: the image path (checksums of
// another image, no line for the image, a signature of another key, a server
// of another CA), an image already in the update folder, and packages that
// opkg refuses while downloading or installing them.
struct FailCase {
  const char *name;
  const char *request;  // "sysupgrade", "upgrade_from_local_dir" or "upgrade"
  const char *outcome;  // the event that ends the update
  friend void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }
};
const FailCase kFailCases[] = {
    {"WrongChecksumList", "sysupgrade", "verified:failed"},
    {"MissingChecksumEntry", "sysupgrade", "verified:failed"},
    {"BadSignature", "sysupgrade", "verified:failed"},
    {"ServerOfAnotherCa", "sysupgrade", "download:failed"},
    {"ImageInTheUpdateFolder", "upgrade_from_local_dir", "verified:failed"},
    {"PackageFailsItsCheck", "upgrade", "download:failed"},
    {"PackageRefusedAtInstall", "upgrade", "installed:failed"},
};

struct FailedCheck : Image, ::testing::WithParamInterface<FailCase> {
  // The files under the root's tmp, with their sizes (the package deltas
  // aside).
  std::map<std::string, uintmax_t> tmp_files() const {
    std::map<std::string, uintmax_t> files;
    std::error_code ec;
    std::string tmp = root.path("tmp");
    for (auto it = std::filesystem::recursive_directory_iterator(tmp, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string rel = it->path().string().substr(tmp.size());
      if (rel.starts_with("/.uci")) continue;
      if (it->is_regular_file()) files[rel] = it->file_size();
    }
    return files;
  }
  // Waits until the peer's log holds text count times: a look into a small
  // file at each poll, where events() parses each line of it.
  bool wait_peer_text(const std::string &text, int count) const {
    return testkit::wait_until([&] { return testkit::count(peer.log(), text) >= count; });
  }
  // Checksums of fw.bin, signed, with the image as the case has it.
  void publish_case(const std::string &dir, const std::string &how) {
    publish(dir, how == "BadSignature" ? "gpg2" : "gpg");
    if (how == "WrongChecksumList") root.write(dir + "/fw.bin", "another image\n");
    if (how == "MissingChecksumEntry") {
      std::string sums = root.path(dir + "/sha256sums");
      ASSERT_TRUE(
          run({"sh", "-c", "cd " + root.path(dir) + " && sha256sum fw.bin | sed s/fw.bin/other.bin/ > sha256sums"}));
      ASSERT_TRUE(run({"gpg", "--batch", "--yes", "--homedir", g_pki + "/gpg", "--pinentry-mode", "loopback",
                       "--passphrase", "", "--detach-sign", "--armor", "-o", sums + ".asc", sums}));
    }
  }
};

TEST_P(FailedCheck, LeavesNothingInTmp) {
  const FailCase &c = GetParam();
  const std::string how = c.name;
  if (how == "ImageInTheUpdateFolder") {
    publish_case("tmp/upgrade", "WrongChecksumList");
  } else {
    publish_case("feed/img", how == "ServerOfAnotherCa" ? "" : how);
    serve(how == "ServerOfAnotherCa" ? "other" : "good");
    // An earlier update's leftover.
    root.write("tmp/upgrade/fw-old.bin", "old image\n");
  }
  control("opkg", how == "PackageFailsItsCheck"
                      ? R"({"list_upgradable":{"stdout":"a - 1 - 2\n"},)"
                        R"("--download-only":{"exit":1,"write":{"tmp/upgrade/a_2.ipk":"bad"}}})"
                      : R"({"list_upgradable":{"stdout":"a - 1 - 2\n"},)"
                        R"("--download-only":{"write":{"tmp/upgrade/a_2.ipk":"refused"}},"upgrade":{"exit":1}})");
  // The package steps run the (Python) opkg stand-in within their time-outs.
  start_all(std::string(c.request) == "upgrade" ? 4 : 20);
  if (how == "ImageInTheUpdateFolder")
    request(c.request, R"({"file":"/tmp/upgrade/fw.bin"})");
  else if (std::string(c.request) == "sysupgrade")
    request(c.request, R"({"file":")" + url() + R"("})");
  else
    request(c.request);
  ASSERT_TRUE(wait_event(c.outcome)) << log();
  ASSERT_TRUE(wait_state("ready")) << log();
  EXPECT_TRUE(calls("sysupgrade").empty());
  // Nothing of the update stays, nor of the one before it.
  std::map<std::string, uintmax_t> left = tmp_files();
  left.erase("/list_upgradable");  // opkg's list, a few bytes
  EXPECT_EQ(left, (std::map<std::string, uintmax_t>{})) << log();
}

INSTANTIATE_TEST_SUITE_P(Image, FailedCheck, ::testing::ValuesIn(kFailCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Twenty images of other names in a row, each failing its check (the
// checksum list has no line for it): /tmp is as it was before the first.
TEST_F(FailedCheck, TwentyFailedImagesLeaveTmpAsItWas) {
  publish("feed/img");
  for (int i = 0; i < 20; ++i)
    root.write("feed/img/fw" + std::to_string(i) + ".bin", "image " + std::to_string(i) + "\n");
  serve();
  start_all(20);
  const std::map<std::string, uintmax_t> before = tmp_files();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    request("sysupgrade", R"({"file":"https://127.0.0.1:)" + std::to_string(port) + "/img/fw" + std::to_string(i) +
                              R"(.bin"})");
    // The end of the image's warning is waited for in the peer's log as
    // text; its events are parsed then, once, not at each poll.
    ASSERT_TRUE(wait_peer_text(R"("warnings":"opkg upgrade","onoff":false)", i + 1)) << log();
    ASSERT_TRUE(wait_event("verified:failed", i + 1)) << log();
    ASSERT_TRUE(wait_event("warning:opkg upgrade:off", i + 1)) << log();
    ASSERT_TRUE(wait_state("ready")) << log();
  }
  EXPECT_EQ(tmp_files(), before);
  EXPECT_EQ(testkit::count(log(), "sysupgrade verification failed!"), 20);
}

TEST_F(Image, ServerOfAnotherCaFailsAfterThreeAttempts) {
  publish("feed/img");
  serve("other");
  start_all();
  request("sysupgrade", R"({"file":")" + url() + R"("})");
  ASSERT_TRUE(wait_event("download:failed", 1, 30000)) << log();
  EXPECT_EQ(testkit::count(log(), "sysupgrade download failed!"), 3);
  EXPECT_EQ(events(), (std::vector<std::string>{"downloading", "download:failed"}));
  EXPECT_TRUE(calls("verify_signed_sha.sh").empty());
  EXPECT_TRUE(wait_state("ready"));
}

// An HTTP error status is a failed download, never an image: a 404 costs
// an attempt each time and ends in "failed", nothing verified.
TEST_F(Image, MissingImageFailsAfterThreeAttempts) {
  publish("feed/img");
  std::filesystem::remove(root.path("feed/img/fw.bin"));
  serve();
  start_all();
  request("sysupgrade", R"({"file":")" + url() + R"("})");
  ASSERT_TRUE(wait_event("download:failed", 1, 30000)) << log();
  EXPECT_EQ(testkit::count(log(), "sysupgrade download failed!"), 3);
  EXPECT_EQ(testkit::count(testkit::slurp(root.path("server.log")), "/img/fw.bin\n"), 3);
  EXPECT_EQ(events(), (std::vector<std::string>{"downloading", "download:failed"}));
  EXPECT_TRUE(calls("verify_signed_sha.sh").empty());
  EXPECT_FALSE(std::filesystem::exists(root.path("tmp/upgrade/fw.bin")) &&
               testkit::slurp(root.path("tmp/upgrade/fw.bin")).find("404") != std::string::npos);
}

// A /tmp/upgrade another local user made before the daemon (a folder, a
// link, a file or a FIFO in its place) is never used: it is refused with one
// line naming its owner and the update goes on in the private twin under
// /var/run, where the image is fetched and verified; nothing lands in or
// through what was planted.
struct TakenUpdateFolder : Image, ::testing::WithParamInterface<const char *> {
  // Another user's thing of the given kind at rel, owned by nobody.
  void plant(const std::string &kind, const std::string &rel) {
    const std::string path = root.path(rel);
    if (kind == "folder") std::filesystem::create_directories(path);
    if (kind == "link") ASSERT_EQ(symlink(root.path("home/nobody").c_str(), path.c_str()), 0);
    if (kind == "file") root.write(rel, "theirs");
    if (kind == "fifo") ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
  }
  // Nothing landed in or through what was planted at path.
  void expect_left_as_it_was(const std::string &kind, const std::string &path) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "left as it was";
    if (kind == "folder") EXPECT_TRUE(std::filesystem::is_empty(path));
    EXPECT_TRUE(std::filesystem::is_empty(root.path("home/nobody")));
  }
};

TEST_P(TakenUpdateFolder, UpdateGoesOnInThePrivateTwin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
  const std::string kind = GetParam();
  publish("feed/img");
  serve();
  std::filesystem::create_directories(root.path("tmp"));
  ASSERT_EQ(chmod(root.path("tmp").c_str(), 01777), 0);
  std::filesystem::create_directories(root.path("home/nobody"));
  const std::string planted = root.path("tmp/upgrade");
  ASSERT_NO_FATAL_FAILURE(plant(kind, "tmp/upgrade"));
  start_all();
  request("sysupgrade", R"({"file":")" + url() + R"("})");
  ASSERT_TRUE(wait_event("verified:ok", 1, 30000)) << log();
  const std::string twin = root.path("var/run/upgrade");
  EXPECT_EQ(testkit::count(log(), "refusing folder " + planted + ": " + planted + " "), 1) << log();
  EXPECT_EQ(testkit::count(log(), "uid 65534" + std::string(kind == "folder" ? "" : ")") + "; using " + twin), 1)
      << log();
  ASSERT_EQ(calls("verify_signed_sha.sh").size(), 1u);
  EXPECT_EQ(calls("verify_signed_sha.sh")[0].argv,
            (std::vector<std::string>{twin + "/fw.bin", twin + "/sha256sums", twin + "/sha256sums.asc"}));
  expect_left_as_it_was(kind, planted);
}

// The update folder the daemon made taken while it runs: a clean-up of
// /tmp removes it after a failed update and another user puts its thing in
// its place. The next update is fetched, verified and flashed in the
// private twin, made then, with one line naming what was refused; nothing
// lands in or through what was planted.
TEST_P(TakenUpdateFolder, TakenWhileTheDaemonRunsTheNextUpdateGoesOnInTheTwin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
  const std::string kind = GetParam();
  publish("feed/img");
  serve();
  std::filesystem::create_directories(root.path("tmp"));
  ASSERT_EQ(chmod(root.path("tmp").c_str(), 01777), 0);
  std::filesystem::create_directories(root.path("home/nobody"));
  control("sysupgrade", R"({"hang":true})");  // a flash does not return
  start_all();
  const std::string planted = root.path("tmp/upgrade"), twin = root.path("var/run/upgrade");
  request("sysupgrade", R"({"file":"https://127.0.0.1:)" + std::to_string(port) + R"(/img/missing.bin"})");
  ASSERT_TRUE(wait_event("download:failed", 1, 30000)) << log();
  ASSERT_TRUE(wait_state("ready"));
  struct stat st {};
  ASSERT_EQ(lstat(planted.c_str(), &st), 0) << "the daemon's own folder";
  EXPECT_EQ(st.st_uid, 0u);
  std::filesystem::remove_all(planted);
  ASSERT_NO_FATAL_FAILURE(plant(kind, "tmp/upgrade"));
  request("sysupgrade", R"({"file":")" + url() + R"("})");
  ASSERT_TRUE(wait_calls("sysupgrade", "*", 1, 30000)) << log();
  EXPECT_EQ(calls("sysupgrade")[0].argv, (std::vector<std::string>{"-v", twin + "/fw.bin"}));
  ASSERT_EQ(calls("verify_signed_sha.sh").size(), 1u);
  EXPECT_EQ(calls("verify_signed_sha.sh")[0].argv,
            (std::vector<std::string>{twin + "/fw.bin", twin + "/sha256sums", twin + "/sha256sums.asc"}));
  EXPECT_EQ(testkit::slurp(twin + "/fw.bin"), image);
  EXPECT_EQ(testkit::count(log(), "refusing folder " + planted + ": " + planted + " "), 1) << log();
  EXPECT_EQ(testkit::count(log(), "; using " + twin), 1) << log();
  expect_left_as_it_was(kind, planted);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TakenUpdateFolder, ::testing::Values("folder", "link", "file", "fifo"),
                         [](const auto &info) { return std::string(info.param); });

TEST_F(Image, AddressWithoutFileNameIsRefused) {
  start_all();
  request("sysupgrade", R"({"file":"file:///etc/shadow"})");
  ASSERT_TRUE(wait_event("download:failed")) << log();
  EXPECT_EQ(testkit::count(log(), "image address file:///etc/shadow refused"), 3);
}

// An image in a local directory is flashed only when the checksums and the
// signature beside it vouch for it.
TEST_F(Image, LocalImageIsVerifiedBeforeFlashing) {
  publish("mnt/usb");
  root.write("mnt/usb/fw.bin", "tampered\n");
  root.write("etc/rootfsupgrade.conf", "/etc/keep\n");
  start_all();
  ASSERT_EQ(broker.tool({"call", "renovad", "set_configuration", R"({"url":"/mnt/usb/fw.bin"})"}).code, 0);
  request("install_from_local_dir");
  ASSERT_TRUE(wait_event("installed:failed")) << log();
  EXPECT_EQ(calls("verify_signed_sha.sh").size(), 1u);
  EXPECT_TRUE(calls("sysupgrade").empty());
  ASSERT_TRUE(wait_state("ready")) << log();

  root.write("mnt/usb/fw.bin", image);
  control("sysupgrade", R"({"hang":true})");
  request("install_from_local_dir");
  ASSERT_TRUE(wait_calls("sysupgrade", "*", 1)) << log();
  EXPECT_EQ(calls("sysupgrade")[0].argv, (std::vector<std::string>{"-v", root.path("mnt/usb/fw.bin")}));
  EXPECT_EQ(testkit::slurp(root.path("etc/sysupgrade.conf")), "/etc/keep\n");
  EXPECT_NE(config().find("option booting_from_sysupgrade 'on'"), std::string::npos);
  EXPECT_EQ(uci_get("renovad.common.state"), "install_from_local_dir");
}

}  // namespace renovad_test
