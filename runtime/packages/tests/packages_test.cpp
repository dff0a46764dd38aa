// The generated package accessors: defaults and conversions as they reach
// the file, the cache against the file after a first start and a restart,
// the write-then-cache rule, and the run-time package's commit rule.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "korvanta.h"
#include "log.h"
#include "sample_package.h"
#include "testing.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"

namespace fs = std::filesystem;

namespace {

class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    setenv("STATION_HOSTNAME", "7A0000000001", 1);
    for (const char *d : {"etc/config", "tmp/.config", "tmp/.uci"}) fs::create_directories(tmp_.path(d));
    tmp_.write("etc/config/korvanta", "config korvanta 'korvanta'\n\toption release 'R2.4.1'\n");
    ASSERT_EQ(uci_korvanta_init(), 0);
  }
  void TearDown() override {
    uci_korvanta_free();
    unsetenv("STATION_HOSTNAME");
  }
  // The option's text as another process sees it in the committed file.
  std::string file_text(const char *confdir, const char *pkg, const char *sec, const char *opt) {
    ucix_context *c = ucix_alloc((root_ + confdir).c_str(), (root_ + "/nodelta").c_str());
    std::string v = "<missing>";
    ucix_get_option(c, pkg, sec, opt, v);
    ucix_cleanup(c);
    return v;
  }
  long delta_size(const char *pkg) {
    struct stat st {};
    return ::stat((root_ + "/tmp/.uci/" + pkg).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }
  testkit::TempRoot tmp_{"packages_test"};
  const std::string root_ = tmp_.dir();
};

// Every cached option equals what a fresh reader finds in the package.
#define EXPECT_CACHE_AGREES(P, S, name, type, width, def, flags)                     \
  {                                                                                  \
    UCIPKG_T(type)::value v{};                                                       \
    EXPECT_EQ(UCIPKG_T(type)::read(fresh, pkg, sec, #name, v), 0) << #name;          \
    EXPECT_EQ(UCIPKG_T(type)::make(v, width), rec.name) << #name;                    \
  }

// Runs the checks on the common section and on each connector's section
// of a package, read fresh from confdir (with the delta in savedir).
template <class Ctx, class Common, class Connector>
void expect_agrees(const std::string &confdir, const std::string &savedir, const Ctx *ctx, Common common,
                   Connector connector) {
  ucix_context *fresh = ucix_alloc(confdir.c_str(), savedir.c_str());
  const char *pkg = ctx->h.package.c_str();
  common(fresh, pkg, "common", *ctx->fixed);
  for (int s = 1; s <= ctx->slots; ++s)
    if (ctx->slot[s]) connector(fresh, pkg, ctx->section[s].c_str(), *ctx->slot[s]);
  ucix_cleanup(fresh);
}

void expect_cp_agrees(const std::string &root, const uci_chargingpoint_ctx *ctx) {
  expect_agrees(
      root + "/etc/config", root + "/tmp/.uci", ctx,
      [](ucix_context *fresh, const char *pkg, const char *sec, const auto &rec) {
        UCI_CHARGINGPOINT_COMMON(EXPECT_CACHE_AGREES, uci_chargingpoint, common)
      },
      [](ucix_context *fresh, const char *pkg, const char *sec, const auto &rec) {
        UCI_CHARGINGPOINT_CONNECTOR(EXPECT_CACHE_AGREES, uci_chargingpoint, connector)
      });
}

void expect_rt_agrees(const std::string &root, const uci_chargingpoint_rt_ctx *ctx) {
  expect_agrees(
      root + "/tmp/.config", root + "/tmp/.uci", ctx,
      [](ucix_context *fresh, const char *pkg, const char *sec, const auto &rec) {
        UCI_CHARGINGPOINT_RT_COMMON(EXPECT_CACHE_AGREES, uci_chargingpoint_rt, common)
      },
      [](ucix_context *fresh, const char *pkg, const char *sec, const auto &rec) {
        UCI_CHARGINGPOINT_RT_CONNECTOR(EXPECT_CACHE_AGREES, uci_chargingpoint_rt, connector)
      });
}

TEST_F(Packages, FirstStartWritesDefaults) {
  auto *cp = uci_chargingpoint_init("7A0000000001o");
  ASSERT_NE(cp, nullptr);
  ASSERT_EQ(uci_chargingpoint_add_connector(cp, "mennekes"), 1);
  ASSERT_EQ(uci_chargingpoint_add_connector(cp, "ccsleft"), 2);
  auto *rt = uci_chargingpoint_rt_init("7A0000000001ort");
  ASSERT_NE(rt, nullptr);
  ASSERT_EQ(uci_chargingpoint_rt_add_connector(rt, "mennekes"), 1);
  ASSERT_EQ(uci_chargingpoint_save(cp), 0);
  ASSERT_EQ(uci_chargingpoint_commit(cp), 0);
  ASSERT_EQ(uci_chargingpoint_rt_save(rt), 0);
  ASSERT_EQ(uci_chargingpoint_rt_commit(rt), 0);

  struct {
    const char *dir, *pkg, *sec, *opt, *text;
  } files[] = {
      {"/etc/config", "7A0000000001o", "common", "chargeBoxId", "NONE"},
      {"/etc/config", "7A0000000001o", "common", "logical_connectors", "1"},
      {"/etc/config", "7A0000000001o", "common", "already_registered", "off"},
      {"/etc/config", "7A0000000001o", "common", "unlock_connector_on_ev_side_disconnect", "on"},
      {"/etc/config", "7A0000000001o", "common", "rate", "0.000000"},
      {"/etc/config", "7A0000000001o", "common", "local_auth_list_max_length", "1024"},
      {"/etc/config", "7A0000000001o", "common", "release", "R2.4.1"},
      {"/etc/config", "7A0000000001o", "mennekes", "soc_limit", "99"},
      {"/etc/config", "7A0000000001o", "ccsleft", "energy_limit", "999999"},
      {"/etc/config", "7A0000000001o", "ccsleft", "session_uid", "0"},
      {"/tmp/.config", "7A0000000001ort", "common", "online", "on"},
      {"/tmp/.config", "7A0000000001ort", "common", "ftp_location", "unknown"},
      {"/tmp/.config", "7A0000000001ort", "mennekes", "c_r", "-1.000000"},
      {"/tmp/.config", "7A0000000001ort", "mennekes", "stop_reason", "255"},
      {"/tmp/.config", "7A0000000001ort", "mennekes", "offered_power", "-1"},
      {"/tmp/.config", "7A0000000001ort", "mennekes", "tx_status_available", "on"},
  };
  for (auto f : files) EXPECT_EQ(file_text(f.dir, f.pkg, f.sec, f.opt), f.text) << f.pkg << "." << f.sec << "." << f.opt;

  // The configuration package's getters give the defaults the file holds
  // from the first start on: a new point does not push "unlock off" to its
  // controller, nor start card-less sessions with an empty idTag.
  EXPECT_STREQ(uci_chargingpoint_common_chargeBoxId_get(cp), "NONE");
  EXPECT_EQ(uci_chargingpoint_connector_soc_limit_get(cp, 1), 99);
  EXPECT_TRUE(uci_chargingpoint_common_unlock_connector_on_ev_side_disconnect_get(cp));
  EXPECT_STREQ(uci_chargingpoint_common_non_rfid_uid_get(cp), "7xxxxxxxxxxx");
  expect_cp_agrees(root_, cp);
  // The run-time package's keep zero until set (stop_reason 255), as after
  // every reboot: the point is not online before the link says so.
  EXPECT_FALSE(uci_chargingpoint_rt_common_online_get(rt));
  EXPECT_FALSE(uci_chargingpoint_rt_connector_tx_status_available_get(rt, 1));
  EXPECT_EQ(uci_chargingpoint_rt_connector_stop_reason_get(rt, 1), 255);
  EXPECT_EQ(uci_chargingpoint_rt_connector_c_r_get(rt, 1), 0.0f);
  EXPECT_STREQ(uci_chargingpoint_rt_common_ftp_location_get(rt), "");
  EXPECT_EQ(uci_chargingpoint_rt_common_online_set(rt, false), 0);
  EXPECT_EQ(file_text("/tmp/.config", "7A0000000001ort", "common", "online"), "on") << "unchanged: not written";
  EXPECT_EQ(uci_chargingpoint_rt_common_online_set(rt, true), 0);
  EXPECT_TRUE(uci_chargingpoint_rt_common_online_get(rt));
  uci_chargingpoint_free(cp);
  uci_chargingpoint_rt_free(rt);
  // A restart without a reboot reads what the file holds.
  rt = uci_chargingpoint_rt_init("7A0000000001ort");
  ASSERT_NE(rt, nullptr);
  ASSERT_EQ(uci_chargingpoint_rt_add_connector(rt, "mennekes"), 1);
  EXPECT_TRUE(uci_chargingpoint_rt_connector_tx_status_available_get(rt, 1));
  EXPECT_EQ(uci_chargingpoint_rt_connector_c_r_get(rt, 1), -1.0f);
  expect_rt_agrees(root_, rt);
  uci_chargingpoint_rt_free(rt);
}

// The run-time packages' folder taken by another user before the start (a
// folder, a link or a FIFO in its place): the package is made, saved and
// committed in its private twin, where a fresh reader of /tmp/.config finds
// it; nothing lands in the taken folder.
TEST_F(Packages, RuntimePackageOfATakenFolderLivesInItsTwin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  for (const char *kind : {"folder", "link", "fifo"}) {
    SCOPED_TRACE(kind);
    testkit::TempRoot root{"packages_taken"};
    for (const char *d : {"etc/config", "tmp", "var/run", "elsewhere"}) fs::create_directories(root.path(d));
    ASSERT_EQ(::chmod(root.path("tmp").c_str(), 01777), 0);
    const std::string config = root.path("tmp/.config");
    if (std::string(kind) == "folder") ASSERT_EQ(::mkdir(config.c_str(), 0755), 0);
    if (std::string(kind) == "link") ASSERT_EQ(::symlink(root.path("elsewhere").c_str(), config.c_str()), 0);
    if (std::string(kind) == "fifo") ASSERT_EQ(::mkfifo(config.c_str(), 0666), 0);
    ASSERT_EQ(::lchown(config.c_str(), 65534, 65534), 0);
    auto *rt = uci_chargingpoint_rt_init("7A0000000001ort");
    ASSERT_NE(rt, nullptr);
    ASSERT_EQ(uci_chargingpoint_rt_add_connector(rt, "mennekes"), 1);
    ASSERT_EQ(uci_chargingpoint_rt_save(rt), 0);
    ASSERT_EQ(uci_chargingpoint_rt_commit(rt), 0);
    uci_chargingpoint_rt_free(rt);
    // A restart reads back what the file holds, as a fresh reader does.
    rt = uci_chargingpoint_rt_init("7A0000000001ort");
    ASSERT_NE(rt, nullptr);
    ASSERT_EQ(uci_chargingpoint_rt_add_connector(rt, "mennekes"), 1);
    EXPECT_EQ(uci_chargingpoint_rt_connector_stop_reason_get(rt, 1), 255);
    expect_rt_agrees(root.dir(), rt);
    uci_chargingpoint_rt_free(rt);
    EXPECT_TRUE(fs::is_regular_file(root.path("var/run/.config/7A0000000001ort")));
    EXPECT_TRUE(fs::is_empty(root.path("elsewhere")));
    if (std::string(kind) == "folder") EXPECT_TRUE(fs::is_empty(config));
  }
}

// The run-time packages' folder (and the folder of changes) removed while
// the package is open, say by a clean-up of /tmp, and taken by another user
// meanwhile (each kind of thing, a file of theirs inside included): the
// next set (which saves) and commit work, and the package lives on in the
// private twin with every value the daemon holds, where a fresh reader of
// /tmp/.config and a restart find it; nothing of theirs is read or
// changed. Removed and left alone: made again in /tmp.
TEST_F(Packages, RuntimePackageTakenWhileOpenGoesOnInItsTwin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  const std::string planted = "config common 'common'\n\toption uid 'planted'\n";
  for (const char *kind : {"none", "folder", "link", "fifo", "file", "open folder", "their file inside"}) {
    SCOPED_TRACE(kind);
    testkit::TempRoot root{"packages_taken_later"};
    for (const char *d : {"etc/config", "tmp/.config", "tmp/.uci", "var/run", "elsewhere"})
      fs::create_directories(root.path(d));
    ASSERT_EQ(::chmod(root.path("tmp").c_str(), 01777), 0);
    auto *rt = uci_chargingpoint_rt_init("7A0000000001ort");
    ASSERT_NE(rt, nullptr);
    ASSERT_EQ(uci_chargingpoint_rt_add_connector(rt, "mennekes"), 1);
    ASSERT_EQ(uci_chargingpoint_rt_common_uid_set(rt, "04A1"), 0);
    ASSERT_EQ(uci_chargingpoint_rt_save(rt), 0);
    const std::string config = root.path("tmp/.config");
    fs::remove_all(config);
    fs::remove_all(root.path("tmp/.uci"));
    const std::string k = kind;
    if (k == "folder" || k == "open folder" || k == "their file inside") {
      ASSERT_EQ(::mkdir(config.c_str(), k == "open folder" ? 0777 : 0755), 0);
      ASSERT_EQ(::chmod(config.c_str(), k == "open folder" ? 0777 : 0755), 0);
      std::ofstream(config + "/7A0000000001ort") << planted;
      ASSERT_EQ(::chown((config + "/7A0000000001ort").c_str(), 65534, 65534), 0);
      if (k == "folder") ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
    } else if (k != "none") {
      if (k == "link") ASSERT_EQ(::symlink(root.path("elsewhere").c_str(), config.c_str()), 0);
      if (k == "fifo") ASSERT_EQ(::mkfifo(config.c_str(), 0666), 0);
      if (k == "file") std::ofstream(config) << planted;
      ASSERT_EQ(::lchown(config.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(uci_chargingpoint_rt_connector_energy_set(rt, 1, 1234), 0);
    EXPECT_EQ(uci_chargingpoint_rt_commit(rt), 0);
    EXPECT_EQ(uci_chargingpoint_rt_common_online_set(rt, true), 0);
    const std::string lives = root.path(k == "none" ? "tmp/.config/7A0000000001ort" : "var/run/.config/7A0000000001ort");
    EXPECT_NE(testkit::slurp(lives).find("option energy '1234'"), std::string::npos) << testkit::slurp(lives);
    EXPECT_NE(testkit::slurp(lives).find("option uid '04A1'"), std::string::npos) << testkit::slurp(lives);
    uci_chargingpoint_rt_free(rt);
    rt = uci_chargingpoint_rt_init("7A0000000001ort");
    ASSERT_NE(rt, nullptr);
    ASSERT_EQ(uci_chargingpoint_rt_add_connector(rt, "mennekes"), 1);
    EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), "04A1");
    EXPECT_EQ(uci_chargingpoint_rt_connector_energy_get(rt, 1), 1234);
    EXPECT_TRUE(uci_chargingpoint_rt_common_online_get(rt));
    expect_rt_agrees(root.dir(), rt);
    uci_chargingpoint_rt_free(rt);
    EXPECT_TRUE(fs::is_empty(root.path("elsewhere")));
    if (k == "folder" || k == "their file inside" || k == "open folder")
      EXPECT_EQ(testkit::slurp(config + "/7A0000000001ort"), planted);
  }
}

TEST_F(Packages, RestartKeepsWhatWasSet) {
  auto *cp = uci_chargingpoint_init("7A0000000001o");
  ASSERT_NE(cp, nullptr);
  ASSERT_EQ(uci_chargingpoint_add_connector(cp, "mennekes"), 1);
  EXPECT_EQ(uci_chargingpoint_common_chargeBoxId_set(cp, "KORV-0001"), 0);
  EXPECT_EQ(uci_chargingpoint_common_rate_set(cp, 0.1f), 0);
  EXPECT_EQ(uci_chargingpoint_common_occupied_blocktime_set(cp, -5), 0);
  EXPECT_EQ(uci_chargingpoint_common_already_registered_set(cp, true), 0);
  EXPECT_EQ(uci_chargingpoint_connector_transaction_id_set(cp, 1, 123456), 0);
  EXPECT_EQ(uci_chargingpoint_connector_connector_id_add(cp, 1, 65535), 0);
  EXPECT_EQ(uci_chargingpoint_connector_session_uid_set(cp, 1, "04A2B3C4D5E6F7"), 0);
  ASSERT_EQ(uci_chargingpoint_commit(cp), 0);
  uci_chargingpoint_free(cp);

  EXPECT_EQ(file_text("/etc/config", "7A0000000001o", "common", "rate"), "0.100000");
  EXPECT_EQ(file_text("/etc/config", "7A0000000001o", "common", "occupied_blocktime"), "-5");
  cp = uci_chargingpoint_init("7A0000000001o");
  ASSERT_NE(cp, nullptr);
  ASSERT_EQ(uci_chargingpoint_add_connector(cp, "mennekes"), 1);
  EXPECT_STREQ(uci_chargingpoint_common_chargeBoxId_get(cp), "KORV-0001");
  EXPECT_EQ(uci_chargingpoint_common_rate_get(cp), 0.1f);
  EXPECT_EQ(uci_chargingpoint_common_occupied_blocktime_get(cp), -5);
  EXPECT_TRUE(uci_chargingpoint_common_already_registered_get(cp));
  EXPECT_EQ(uci_chargingpoint_connector_transaction_id_get(cp, 1), 123456);
  EXPECT_EQ(uci_chargingpoint_connector_connector_id_get(cp, 1), 65535);
  EXPECT_STREQ(uci_chargingpoint_connector_session_uid_get(cp, 1), "04A2B3C4D5E6F7");
  expect_cp_agrees(root_, cp);
  uci_chargingpoint_free(cp);
}

TEST_F(Packages, SetWritesOnlyChangesAndCachesOnlyAfterSuccess) {
  auto *cp = uci_chargingpoint_init("7A0000000001o");
  ASSERT_NE(cp, nullptr);
  ASSERT_EQ(uci_chargingpoint_commit(cp), 0);
  long before = delta_size("7A0000000001o");
  EXPECT_EQ(uci_chargingpoint_common_chargeBoxId_set(cp, "NONE"), 0);
  EXPECT_EQ(delta_size("7A0000000001o"), before) << "an unchanged value writes nothing";
  EXPECT_EQ(uci_chargingpoint_common_chargeBoxId_add(cp, "NONE"), 0);
  EXPECT_GT(delta_size("7A0000000001o"), before) << "add writes every time";

  // A write that fails leaves the cache alone, so the same value is retried.
  ucix_del(cp->h.uci, "7A0000000001o", "common", nullptr);
  EXPECT_EQ(uci_chargingpoint_common_chargeBoxId_set(cp, "CB-2"), -1);
  EXPECT_STREQ(uci_chargingpoint_common_chargeBoxId_get(cp), "NONE");
  EXPECT_EQ(uci_chargingpoint_common_language_add(cp, 3), -1);
  EXPECT_EQ(uci_chargingpoint_common_language_get(cp), 0);
  ucix_add_section(cp->h.uci, "7A0000000001o", "common", "common");
  EXPECT_EQ(uci_chargingpoint_common_chargeBoxId_set(cp, "CB-2"), 0);
  EXPECT_STREQ(uci_chargingpoint_common_chargeBoxId_get(cp), "CB-2");
  uci_chargingpoint_free(cp);

  // So does a save that fails.
  auto *rt = uci_chargingpoint_rt_init("7A0000000001ort");
  ASSERT_NE(rt, nullptr);
  std::ofstream(root_ + "/blocker") << "x";
  ASSERT_EQ(uci_chargingpoint_rt_set_savedir(rt, "/blocker/uci"), 0);
  EXPECT_EQ(uci_chargingpoint_rt_common_uid_set(rt, "AB12"), -1);
  EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), "");
  ASSERT_EQ(uci_chargingpoint_rt_set_savedir(rt, "/tmp/.uci"), 0);
  EXPECT_EQ(uci_chargingpoint_rt_common_uid_set(rt, "AB12"), 0);
  EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), "AB12");
  uci_chargingpoint_rt_free(rt);
}

TEST_F(Packages, TextWidthsSlotsAndNames) {
  auto *cp = uci_chargingpoint_init("7A0000000001o");
  auto *rt = uci_chargingpoint_rt_init("7A0000000001ort");
  ASSERT_NE(cp, nullptr);
  ASSERT_NE(rt, nullptr);
  // Cut to the cached width; the file holds what the cache holds.
  EXPECT_EQ(uci_chargingpoint_common_chargeBoxId_set(cp, std::string(100, 'c').c_str()), 0);
  EXPECT_EQ(std::string(uci_chargingpoint_common_chargeBoxId_get(cp)), std::string(63, 'c'));
  // A signed meter record keeps its whole text.
  ASSERT_EQ(uci_chargingpoint_rt_add_connector(rt, "ccsleft"), 1);
  std::string ocmf = "OCMF|" + std::string(5000, 'r');
  EXPECT_EQ(uci_chargingpoint_rt_connector_ocmf_set(rt, 1, ocmf.c_str()), 0);
  EXPECT_EQ(uci_chargingpoint_rt_connector_ocmf_get(rt, 1), ocmf);
  ASSERT_EQ(uci_chargingpoint_commit(cp), 0);
  ASSERT_EQ(uci_chargingpoint_rt_commit(rt), 0);
  EXPECT_EQ(file_text("/etc/config", "7A0000000001o", "common", "chargeBoxId"), std::string(63, 'c'));
  EXPECT_EQ(file_text("/tmp/.config", "7A0000000001ort", "ccsleft", "ocmf"), ocmf);

  // Three connector slots; a fourth is refused; bad slots touch nothing.
  EXPECT_EQ(uci_chargingpoint_add_connector(cp, "a"), 1);
  EXPECT_EQ(uci_chargingpoint_add_connector(cp, "b"), 2);
  EXPECT_EQ(uci_chargingpoint_add_connector(cp, "c"), 3);
  EXPECT_EQ(uci_chargingpoint_add_connector(cp, "d"), -1);
  for (int slot : {0, 4, -1}) {
    EXPECT_EQ(uci_chargingpoint_connector_soc_limit_get(cp, slot), 0);
    EXPECT_STREQ(uci_chargingpoint_connector_session_uid_get(cp, slot), "");
    EXPECT_EQ(uci_chargingpoint_connector_soc_limit_set(cp, slot, 50), -1);
  }
  EXPECT_EQ(uci_chargingpoint_rt_connector_fsm_set(rt, 2, "x"), -1);
  uci_chargingpoint_free(cp);
  uci_chargingpoint_rt_free(rt);

  // Names that would leave the configuration directory are refused.
  for (const char *bad : {"../passwd", "a/b", "", "-x", "7A0000000001o.bak"}) {
    EXPECT_EQ(uci_chargingpoint_init(bad), nullptr) << bad;
    EXPECT_EQ(uci_chargingpoint_rt_init(bad), nullptr) << bad;
  }
  EXPECT_FALSE(fs::exists(root_ + "/etc/passwd"));
}

TEST_F(Packages, ReleaseOfOwnAndOtherUnits) {
  auto *other = uci_chargingpoint_init("7A0000000002o");
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(uci_chargingpoint_common_release_get(other), "unknown");
  uci_chargingpoint_free(other);

  // The own unit's "unknown" is replaced by the maker release at start.
  std::ofstream(root_ + "/etc/config/7A0000000001o") << "config common 'common'\n\toption release 'unknown'\n";
  auto *own = uci_chargingpoint_init("7A0000000001o");
  ASSERT_NE(own, nullptr);
  EXPECT_STREQ(uci_chargingpoint_common_release_get(own), "R2.4.1");
  ASSERT_EQ(uci_chargingpoint_commit(own), 0);
  EXPECT_EQ(file_text("/etc/config", "7A0000000001o", "common", "release"), "R2.4.1");
  uci_chargingpoint_free(own);
}

TEST_F(Packages, RuntimePackageCommitsPastTheSizeLimit) {
  auto *rt = uci_chargingpoint_rt_init("7A0000000001ort");
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(uci_chargingpoint_rt_commit_if_large(rt, "7A0000000001"), -1) << "nothing saved yet";
  ASSERT_EQ(uci_chargingpoint_rt_add_connector(rt, "mennekes"), 1);
  EXPECT_EQ(uci_chargingpoint_rt_commit_if_large(rt, "7A0000000001"), 0);
  std::string a(2000, 'a'), b(2000, 'b');
  int n = 0, committed = 0;
  while (committed == 0 && n < 200) {
    ASSERT_EQ(uci_chargingpoint_rt_connector_ocmf_set(rt, 1, (n++ % 2 ? a : b).c_str()), 0);
    long size = delta_size("7A0000000001ort");
    committed = uci_chargingpoint_rt_commit_if_large(rt, "7A0000000001");
    EXPECT_EQ(committed, size > uci_chargingpoint_rt_commit_size ? 1 : 0) << size;
  }
  EXPECT_EQ(committed, 1);
  EXPECT_LT(delta_size("7A0000000001ort"), 1000) << "committed";
  EXPECT_EQ(file_text("/tmp/.config", "7A0000000001ort", "mennekes", "ocmf"),
            uci_chargingpoint_rt_connector_ocmf_get(rt, 1));
  uci_chargingpoint_rt_free(rt);
}

// What the accessors log: the error texts by type and option, their levels,
// and the transaction id trace of every set.
std::vector<std::pair<int, std::string>> logged;

TEST_F(Packages, ErrorTextsAndLevels) {
  static const log_syslog_ops record = {
      [](const char *, int, int) {}, [](int prio, const char *m) { logged.emplace_back(prio, m); },
      [] {}};
  log_deinit();
  unsetenv("STATION_LOG_OUTPUT");
  log_set_syslog_ops(&record);
  log_init(LOG_OUTPUT_SYSLOG, "packages_test");
  log_set_level(LOG_LEVEL_VERBOSE);

  auto *cp = uci_chargingpoint_init("7A0000000001o");
  auto *rt = uci_chargingpoint_rt_init("7A0000000001ort");
  ASSERT_NE(cp, nullptr);
  ASSERT_NE(rt, nullptr);
  ASSERT_EQ(uci_chargingpoint_add_connector(cp, "mennekes"), 1);
  ASSERT_EQ(uci_chargingpoint_rt_add_connector(rt, "mennekes"), 1);
  logged.clear();
  EXPECT_EQ(uci_chargingpoint_connector_transaction_id_set(cp, 1, 0), 0) << "unchanged";
  EXPECT_EQ(logged, (std::vector<std::pair<int, std::string>>{{LOG_LEVEL_INFO, "set uci tran id tid: 0"}}));

  // Every write fails once the sections are gone.
  for (const char *sec : {"common", "mennekes"}) {
    ucix_del(cp->h.uci, "7A0000000001o", sec, nullptr);
    ucix_del(rt->h.uci, "7A0000000001ort", sec, nullptr);
  }
  struct {
    int (*call)(uci_chargingpoint_ctx *, uci_chargingpoint_rt_ctx *);
    int level;
    const char *text;
  } cases[] = {
      {[](auto *c, auto *) { return uci_chargingpoint_common_chargeBoxId_set(c, "X"); }, LOG_LEVEL_INFO,
       "error set chargeBoxId\n"},
      {[](auto *c, auto *) { return uci_chargingpoint_common_chargeBoxId_add(c, "X"); }, LOG_LEVEL_INFO,
       "error add chargeBoxId\n"},
      {[](auto *c, auto *) { return uci_chargingpoint_common_language_add(c, 2); }, LOG_LEVEL_INFO,
       "error set language\n"},
      {[](auto *c, auto *) { return uci_chargingpoint_connector_session_uid_add(c, 1, "U"); },
       LOG_LEVEL_INFO, "error add session_uid\n"},
      {[](auto *, auto *r) { return uci_chargingpoint_rt_common_backend_online_set(r, true); },
       LOG_LEVEL_INFO, "error set backend_online"},
      {[](auto *, auto *r) { return uci_chargingpoint_rt_common_backend_online_add(r, true); },
       LOG_LEVEL_INFO, "error set backend_online"},
      {[](auto *, auto *r) { return uci_chargingpoint_rt_connector_energylimit_already_notified_set(r, 1, true); },
       LOG_LEVEL_WARN, "error set energylimit_already_notified\n"},
      {[](auto *, auto *r) { return uci_chargingpoint_rt_connector_fsm_add(r, 1, "s"); }, LOG_LEVEL_INFO,
       "error add fsm\n"},
  };
  for (const auto &c : cases) {
    logged.clear();
    EXPECT_EQ(c.call(cp, rt), -1) << c.text;
    EXPECT_EQ(logged, (std::vector<std::pair<int, std::string>>{{c.level, c.text}})) << c.text;
  }
  uci_chargingpoint_free(cp);
  uci_chargingpoint_rt_free(rt);
  log_deinit();
  log_set_syslog_ops(nullptr);
}

TEST_F(Packages, ModulePackage) {
  ASSERT_EQ(uci_sample_init(), 0);
  EXPECT_EQ(uci_sample_healthcheck_max_megabytes_mem_get(), 40);
  EXPECT_STREQ(uci_sample_internal_backend_url_get(), "ws:");
  EXPECT_EQ(uci_sample_internal_mode3_costperkwh_get(), -1.0f);
  EXPECT_EQ(uci_sample_internal_heartbeat_interval_set(300), 0);
  EXPECT_EQ(uci_sample_internal_backend_url_set("wss://cs.example:443/ocpp"), 0);
  ASSERT_EQ(uci_sample_commit(), 0);
  uci_sample_free();
  EXPECT_EQ(file_text("/etc/config", "sample", "internal", "gzip_enabled"), "off");
  ASSERT_EQ(uci_sample_init(), 0);
  EXPECT_EQ(uci_sample_internal_heartbeat_interval_get(), 300);
  EXPECT_STREQ(uci_sample_internal_backend_url_get(), "wss://cs.example:443/ocpp");
  uci_sample_free();
}

}  // namespace
