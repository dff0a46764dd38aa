// renovad as a process: package updates against the opkg stand-in and a
// local feed (real wget), attempts under the time-scale seam, requests and
// the schedule, the feed file, plant controllers.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "renovad_fixture.h"

namespace renovad_test {

namespace {

struct Sequence {
  const char *name;
  const char *opkg;  // control of the opkg stand-in
  std::vector<std::string> events;
  const char *state;  // state word at the end
  bool warning;       // passes through warning
};

const Sequence kSequences[] = {
    {"upgradable", R"({"list_upgradable":{"stdout":"busybox - 1.36.0 - 1.36.1\n"}})",
     {"downloading:packages", "download:packages_updated", "downloading", "download:download all", "installing",
      "installed:ok"},
     "ready", false},
    {"nothing_to_upgrade", R"({})", {"downloading:packages", "download:packages_nothing_to_upgrade"}, "ready", false},
    {"update_fails", R"({"update":{"exit":1}})", {"downloading:packages", "download:packages_failed"}, "ready", false},
    {"upgrade_fails",
     R"({"list_upgradable":{"stdout":"busybox - 1.36.0 - 1.36.1\n"},"--download-only":{},"upgrade":{"exit":1}})",
     {"downloading:packages", "download:packages_updated", "downloading", "download:download all", "installing",
      "installed:failed", "warning:opkg upgrade", "warning:opkg upgrade:off"},
     "ready", true},
};

void PrintTo(const Sequence &s, std::ostream *os) { *os << s.name; }

struct Sequences : Renovad, ::testing::WithParamInterface<Sequence> {};

}  // namespace

TEST_P(Sequences, RequestGivesExactEvents) {
  const Sequence &s = GetParam();
  control("opkg", s.opkg);
  start_all();
  request("upgrade");
  ASSERT_TRUE(wait_event(s.events.back())) << log();
  ASSERT_TRUE(wait_state(s.state)) << log();
  EXPECT_EQ(events(), s.events) << log();
  EXPECT_EQ(testkit::count(log(), "] entry_warning"), s.warning ? 1 : 0);
  // Every package update starts by ending any opkg still running.
  ASSERT_FALSE(calls("killall").empty());
  EXPECT_EQ(calls("killall")[0].argv, (std::vector<std::string>{"-9", "opkg"}));
}

INSTANTIATE_TEST_SUITE_P(Package, Sequences, ::testing::ValuesIn(kSequences),
                         [](const auto &info) { return std::string(info.param.name); });

// A version names the package index: it is fetched with wget from the feed
// of the feed file and replaces opkg's lists. A link another user planted
// in /tmp under the index's name is left alone and nothing is written
// through it.
TEST_F(Renovad, IndexOfAVersionIsFetchedWithWget) {
  int port = testkit::free_port();
  std::string feed = root.path("feed");
  root.write("feed/main/2.10.3.Packages", "Package: busybox\nVersion: 1.36.1\n");
  root.write("usr/lib/opkg/lists/old", "stale");
  root.write("etc/shadow", "root's file\n");
  std::filesystem::create_directories(root.path("tmp"));
  std::string planted = root.path("tmp/2.10.3.Packages");
  ASSERT_EQ(symlink(root.path("etc/shadow").c_str(), planted.c_str()), 0);
  if (geteuid() == 0) ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
  root.write("etc/opkg/opkg.conf", "src renovad http://127.0.0.1:1/old\ndest root /\n");
  testkit::Process server;
  testkit::Process::Options so;
  so.err = root.path("server.err");
  so.out = root.path("server.out");
  ASSERT_TRUE(server.start({"/usr/bin/python3", FEED_SERVER, "--dir", feed, "--port", std::to_string(port), "--log",
                            root.path("server.log")},
                           so));
  // wget must not reach the port before the server listens on it
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::slurp(root.path("server.out")) == "ready\n"; }))
      << testkit::slurp(root.path("server.err"));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/main";
  control("opkg", R"({"list_upgradable":{"stdout":"busybox - 1.36.0 - 1.36.1\n"}})");
  start_all();
  request("upgrade", R"({"version":"2.10.3","location":")" + url + R"("})");
  ASSERT_TRUE(wait_event("installed:ok", 1, 30000)) << log();
  EXPECT_EQ(events(), (std::vector<std::string>{"downloading:packages", "download:packages_updated",
                                                "download:packages_updated", "downloading", "download:download all",
                                                "installing", "installed:ok"}));
  EXPECT_EQ(uci_get("renovad.opkg.feeds_packages"), "2.10.3.Packages");
  EXPECT_EQ(testkit::slurp(root.path("etc/opkg/opkg.conf")),
            "src renovad " + url + "\ndest root /\ndest ram /tmp\noption overlay_root /overlay\n");
  EXPECT_EQ(testkit::slurp(root.path("usr/lib/opkg/lists/renovad")), "Package: busybox\nVersion: 1.36.1\n");
  EXPECT_EQ(access(root.path("usr/lib/opkg/lists/old").c_str(), F_OK), -1);
  EXPECT_TRUE(calls("opkg", "update").empty());
  EXPECT_EQ(testkit::slurp(root.path("etc/shadow")), "root's file\n");
  struct stat st {};
  ASSERT_EQ(lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(access((planted + ".1").c_str(), F_OK), -1);
  server.stop();
}

// A refresh that hangs is killed at each time-out and tried three times.
TEST_F(Renovad, HangingUpdateIsKilledAndTriedThreeTimes) {
  control("opkg", R"({"update":{"hang":true}})");
  // 3 s for each attempt. On a busy machine a stand-in may be killed before
  // it noted its call: the attempts are the daemon's starts.
  start_all(10);
  request("upgrade");
  ASSERT_TRUE(wait_event("download:packages_failed")) << log();
  EXPECT_EQ(testkit::count(log(), "start opkg update"), 3);
  EXPECT_LE(calls("opkg", "update").size(), 3u);
  ASSERT_TRUE(wait_state("ready"));
  for (const Call &c : calls("opkg", "update"))
    EXPECT_TRUE(testkit::wait_until([&] { return kill(c.pid, 0) != 0; })) << "opkg " << c.pid << " still runs";
}

// A request that comes while an update runs is neither dropped nor mixed
// into the running update: it waits and is taken when the update ended.
TEST_F(Renovad, RequestDuringAnUpdateFollowsIt) {
  control("opkg", R"({"update":{"hang":true}})");
  start_all(10);  // 3 s for each of the three attempts
  request("upgrade");
  ASSERT_TRUE(wait_log("start opkg update")) << log();
  request("sysupgrade", R"({"file":"http://127.0.0.1:1/next.bin"})");
  ASSERT_TRUE(wait_log("an update runs, the request follows it")) << log();
  EXPECT_EQ(uci_get("renovad.common.url"), "") << "not taken while the update runs";
  ASSERT_TRUE(wait_event("download:failed")) << log();
  EXPECT_EQ(events(), (std::vector<std::string>{"downloading:packages", "download:packages_failed", "downloading",
                                                "download:failed"}));
  EXPECT_EQ(uci_get("renovad.common.url"), "http://127.0.0.1:1/next.bin");
}

// A stand-in that hangs ends with the daemon that started it, so that no
// hung program outlives a test.
TEST_F(Renovad, HungProgramEndsWithTheDaemonThatStartedIt) {
  control("opkg", R"({"update":{"hang":true}})");
  start_all();
  request("upgrade");
  ASSERT_TRUE(wait_calls("opkg", "update", 1)) << log();
  const pid_t opkg = calls("opkg", "update")[0].pid;
  daemon.kill(SIGKILL);
  int status = 0;
  ASSERT_TRUE(daemon.wait_for(testkit::kWaitMs, status));
  // Ended (or left as a zombie for whoever reaps orphans here).
  EXPECT_TRUE(testkit::wait_until([&] {
    const std::string stat = testkit::slurp("/proc/" + std::to_string(opkg) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << "opkg " << opkg << " still runs";
}

// A failed attempt leaves nothing of its own in the cache, and what an
// earlier update left there went when this one started.
TEST_F(Renovad, DownloadAllFailsTwiceThenSucceeds) {
  control("opkg", R"({"list_upgradable":{"stdout":"a - 1 - 2\n"},"--download-only":[)"
                  R"({"exit":1,"write":{"tmp/upgrade/a_2.ipk":"cut short"}},{"exit":1},{}]})");
  root.write("tmp/upgrade/kept.bin", "kept");
  start_all();
  request("upgrade");
  ASSERT_TRUE(wait_event("installed:ok")) << log();
  EXPECT_EQ(calls("opkg", "--download-only").size(), 3u);
  EXPECT_EQ(testkit::count(log(), "opkg download all failed!"), 2);
  EXPECT_FALSE(std::filesystem::exists(root.path("tmp/upgrade/a_2.ipk")));
  EXPECT_FALSE(std::filesystem::exists(root.path("tmp/upgrade/kept.bin")));
}

// Requests during an update start nothing while it runs: each waits for
// its end, a later one in place of an earlier one.
TEST_F(Renovad, RequestsDuringAnUpdateDoNotTouchIt) {
  control("opkg", R"({"update":{"hang":true}})");
  start_all(1);
  request("upgrade");
  ASSERT_TRUE(wait_calls("opkg", "update", 1)) << log();
  request("sysupgrade", R"({"file":"https://127.0.0.1:1/img/fw.bin"})");
  request("install_from_local_dir");
  request("upgrade");
  ASSERT_TRUE(wait_log(host + ".install_from_local_dir")) << log();
  ASSERT_TRUE(wait_log(host + ".upgrade", 2)) << log();
  EXPECT_EQ(uci_get("renovad.common.state"), "opkg_updating");
  EXPECT_EQ(testkit::count(log(), "] entry_sysupgrade_downloading"), 0);
  EXPECT_EQ(testkit::count(log(), "] entry_local_dir"), 0);
  EXPECT_EQ(testkit::count(log(), "] entry_opkg_updating"), 1);
  EXPECT_EQ(calls("opkg", "update").size(), 1u);
  EXPECT_EQ(testkit::count(log(), "an update runs, the request follows it"), 3);
  EXPECT_EQ(testkit::count(log(), "replaces the waiting"), 2);
}

// auto_expr a few seconds ahead starts a package update then.
TEST_F(Renovad, ScheduleStartsAnUpdate) {
  // A start slower than the 4 s ahead finds the moment gone (the next is a
  // day away): the daemon is then started again on a new moment.
  start_peer();
  time_t at = 0;
  for (int attempt = 0;; ++attempt) {
    at = time(nullptr) + 4;
    struct tm tm {};
    localtime_r(&at, &tm);
    char expr[64];
    snprintf(expr, sizeof expr, "%d %d %d * * *", tm.tm_sec, tm.tm_min, tm.tm_hour);
    root.write("etc/config/renovad", std::string("\nconfig common 'common'\n\toption automagically 'on'\n") +
                                         "\toption auto_expr '" + expr + "'\n");
    start_daemon(1);
    ASSERT_TRUE(wait_log("try to update fw in")) << log();
    const std::string l = log();
    const long wait = std::strtol(l.c_str() + l.find("try to update fw in") + 20, nullptr, 10);
    if (wait <= 60 || attempt == 4) break;
    daemon.stop();
  }
  EXPECT_TRUE(calls("opkg", "update").empty());
  ASSERT_TRUE(wait_calls("opkg", "", 1)) << log();
  ASSERT_TRUE(wait_event("download:packages_nothing_to_upgrade")) << log();
  EXPECT_GE(time(nullptr), at);
  EXPECT_EQ(testkit::count(log(), "] entry_opkg_updating"), 1);
}

TEST_F(Renovad, FiveFieldScheduleIsRefused) {
  root.write("etc/config/renovad",
             "\nconfig common 'common'\n\toption automagically 'on'\n\toption auto_expr '0 30 2 * *'\n");
  start_all();
  EXPECT_TRUE(wait_log("wrong cron expresion")) << log();
  EXPECT_EQ(testkit::count(log(), "try to update fw in"), 0);
}

// The feed file follows the request's location; a location that is no
// single line, or an empty one, leaves it as it was.
TEST_F(Renovad, LocationRewritesTheFeedFileOnlyWhenSound) {
  const std::string before = "src main http://feed.example.com/main\ndest root /\n";
  root.write("etc/opkg/opkg.conf", before);
  control("opkg", R"({})");
  start_all();
  EXPECT_EQ(uci_get("renovad.opkg.feeds_source"), "main");
  EXPECT_EQ(uci_get("renovad.common.url"), "http://feed.example.com/main");
  request("upgrade", R"({"location":"http://evil.example.com/x\nsrc other http://b"})");
  ASSERT_TRUE(wait_log("location refused")) << log();
  ASSERT_TRUE(wait_event("download:packages_nothing_to_upgrade")) << log();
  request("upgrade", R"({"location":"","version":"latest"})");
  ASSERT_TRUE(wait_event("download:packages_nothing_to_upgrade", 2)) << log();
  EXPECT_EQ(testkit::slurp(root.path("etc/opkg/opkg.conf")), before);
  EXPECT_EQ(uci_get("renovad.opkg.feeds_packages"), "Packages");
  request("upgrade", R"({"location":"http://feed.example.com/new"})");
  ASSERT_TRUE(wait_event("download:packages_nothing_to_upgrade", 3)) << log();
  EXPECT_EQ(testkit::slurp(root.path("etc/opkg/opkg.conf")),
            "src main http://feed.example.com/new\ndest root /\ndest ram /tmp\noption overlay_root /overlay\n");
}

TEST_F(Renovad, ObjectReportsAndSetsConfiguration) {
  // A package left readable by all: it holds the feed's passwords.
  root.write("etc/config/renovad", "\nconfig common 'common'\n\toption password 'f33d'\n");
  chmod(root.path("etc/config/renovad").c_str(), 0644);
  start_all();
  testkit::Run r = broker.tool({"call", "renovad", "get_status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\"available\""), std::string::npos) << r.out;
  r = broker.tool({"call", "renovad", "set_configuration", R"({"auto":true,"url":"http://feed.example.com/x"})"});
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(wait_log("try to update fw in")) << log();
  r = broker.tool({"call", "renovad", "get_configuration"});
  EXPECT_NE(r.out.find("\"auto\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("http://feed.example.com/x"), std::string::npos) << r.out;
  EXPECT_NE(config().find("option automagically 'on'"), std::string::npos) << config();
  EXPECT_NE(testkit::slurp(root.path("etc/opkg/opkg.conf")).find("http://feed.example.com/x\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(root.path("etc/config/renovad").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the package holds passwords";
  EXPECT_EQ(log().find("f33d"), std::string::npos);
}

// On a plant controller the charging points found on the bus get the
// request events; a point that appears later restarts the daemon.
TEST_F(Renovad, PlantControllerSubscribesItsPoints) {
  host = "0T4001000001";
  start_peer(R"({"name":"7K2001000002.mennekes","methods":{}},{"name":"7J2001000003.schuko","methods":{}},)"
             R"({"name":"7M0001000001.meter","methods":{}})");
  start_daemon();
  ASSERT_TRUE(wait_log("binna burgan hollin or basic, try to add 7K2001000002")) << log();
  EXPECT_TRUE(wait_log("new charging point model, dont add 7J2001000003"));
  EXPECT_TRUE(wait_log("inverter 7M0001000001.meter, it's not under swupdate"));
  ASSERT_TRUE(peer.command(R"({"cmd":"send","event":"7K2001000002.upgrade","data":{}})"));
  ASSERT_TRUE(wait_log("] entry_opkg_updating")) << log();
  // Progress events carry the plant controller's name.
  ASSERT_TRUE(wait_event("download:packages_nothing_to_upgrade")) << log();

  testkit::BusPeer late{root, broker};
  ASSERT_TRUE(late.start(R"({"objects":[{"name":"7W2001000009.mennekes","methods":{}}]})"));
  int st = 0;
  ASSERT_TRUE(daemon.wait_for(15000, st)) << log();
  EXPECT_EQ(testkit::exit_code(st), 0);
}

}  // namespace renovad_test

namespace renovad_test {

// Without an image file, a local install upgrades from the package cache,
// which the next ready empties; the cache is the daemon's alone.
TEST_F(Renovad, LocalInstallUpgradesFromTheCache) {
  root.write("etc/renovad/opkgs/busybox_1.36.1_arm.ipk", "ipk");
  start_all();
  struct stat st {};
  ASSERT_EQ(stat(root.path("etc/renovad/opkgs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  root.write("etc/renovad/opkgs/busybox_1.36.1_arm.ipk", "ipk");
  ASSERT_EQ(status(broker.tool({"call", "renovad", "set_configuration", R"({"url":"/mnt/usb"})"})), 0);
  mkdir(root.path("mnt").c_str(), 0755);
  mkdir(root.path("mnt/usb").c_str(), 0755);
  request("install_from_local_dir");
  ASSERT_TRUE(wait_event("installed:ok")) << log();
  EXPECT_EQ(events(), (std::vector<std::string>{"installing", "installed:ok"}));
  EXPECT_EQ(calls("opkg").back().argv, (std::vector<std::string>{"upgrade", "--cache", root.path("etc/renovad/opkgs/"),
                                                                 "--force-overwrite", "--force-downgrade"}));
  ASSERT_TRUE(wait_state("ready"));
  EXPECT_EQ(access(root.path("etc/renovad/opkgs/busybox_1.36.1_arm.ipk").c_str(), F_OK), -1);
}

}  // namespace renovad_test
