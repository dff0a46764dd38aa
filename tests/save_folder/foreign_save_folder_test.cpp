// <root>/tmp/.uci, the folder of saved changes, is empty after a boot and
// any local user may make it first. Changes planted there by another user
// steer nothing: the factory test server stays closed although the planted
// maker package change turns production on, the registry pushes its
// committed rules, its run-time values are saved in <root>/var/run/.uci,
// the planted files are left as they are and each daemon says once why.
// The same changes in root's own folder are obeyed: the planted lines
// would switch what the test watches.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const std::string kHost = "7J2001000001";

std::string built(const std::string &rel) { return std::string(STATION_BUILD_DIR) + "/" + rel; }

// The changes planted, one file per package.
const char kKorvantaChange[] = "korvanta.korvanta.production='on'\n";
const char kPlinthdChange[] = "plinthd.internal.min_ac_current='7'\n";
const char kPlinthdRtChange[] = "plinthd_rt.stats.daily_energy='999999'\n";

enum class Made { kRootsFolder, kTheirFolder, kTheirLink, kTheirFile };

struct Row {
  const char *name;
  Made made;
  bool obeyed;  // the planted changes are read
};

const Row kRows[] = {
    {"roots_own_folder", Made::kRootsFolder, true},
    {"folder_of_nobody", Made::kTheirFolder, false},
    {"link_of_nobody_in_place_of_the_folder", Made::kTheirLink, false},
    {"file_of_nobody_in_place_of_the_folder", Made::kTheirFile, false},
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class ForeignSaveFolder : public ::testing::TestWithParam<Row> {
 protected:
  testkit::TempRoot root{"save_folder"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  testkit::Process benchtalk, plinthd;
  std::string saves = root.path("tmp/.uci");
  std::string fallback = root.path("var/run/.uci");
  std::vector<std::string> planted;  // files of the planted changes

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    setenv("STATION_HOSTNAME", kHost.c_str(), 1);
    unsetenv("STATION_TIME_SCALE");
    fs::create_directories(root.path("etc/config"));
    root.write("etc/config/korvanta", "config korvanta 'korvanta'\n\toption release '2.4.1'\n"
                                      "\toption factory_code 'FC-0042'\n\toption production 'off'\n");
    root.write("etc/config/plinthd", "config internal 'internal'\n\toption min_ac_current '10'\n");
    fs::create_directories(root.path("tmp"));
    ASSERT_EQ(::chmod(root.path("tmp").c_str(), 01777), 0);
  }
  void TearDown() override {
    benchtalk.stop();
    plinthd.stop();
  }

  // Makes <root>/tmp/.uci as the row says, holding the planted changes.
  void plant(Made made) {
    const std::pair<const char *, const char *> files[] = {
        {"korvanta", kKorvantaChange}, {"plinthd", kPlinthdChange}, {"plinthd_rt", kPlinthdRtChange}};
    auto own = [&](const std::string &p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; };
    std::string dir = saves;
    uid_t uid = made == Made::kRootsFolder ? 0 : kNobody;
    if (made == Made::kTheirFile) {
      std::string all;
      for (const auto &f : files) all += f.second;
      planted.push_back(root.write("tmp/.uci", all));
      own(saves, uid);
      return;
    }
    if (made == Made::kTheirLink) {
      dir = root.path("home/nobody/uci");
      fs::create_directories(dir);
      ASSERT_EQ(::symlink(dir.c_str(), saves.c_str()), 0);
      own(saves, uid);
    } else {
      ASSERT_TRUE(fs::create_directory(saves));
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    own(dir, uid);
    for (const auto &f : files) {
      planted.push_back(dir + "/" + f.first);
      root.write(fs::relative(planted.back(), root.dir()).string(), f.second);
      own(planted.back(), uid);
    }
  }

  std::string log(const char *daemon) const { return testkit::slurp(root.path(std::string(daemon) + ".err")); }
  ::testing::AssertionResult start(testkit::Process &p, const char *daemon, const std::string &program) {
    testkit::Process::Options o;
    o.err = root.path(std::string(daemon) + ".err");
    return p.start({program}, o);
  }
};

TEST_P(ForeignSaveFolder, PlantedChangesSteerNothingAndSavesGoOn) {
  const Row &row = GetParam();
  ASSERT_NO_FATAL_FAILURE(plant(row.made));
  std::vector<std::string> before;
  for (const std::string &f : planted) before.push_back(testkit::slurp(f));

  ASSERT_TRUE(broker.start());
  // The outlet and the network service the two daemons ask for.
  ASSERT_TRUE(peer.start(
      R"({"objects":[{"name":")" + kHost +
      R"(.mennekes","methods":{"get_logical_connector":[{"reply":{"logical_connector":"mennekes"}}],)"
      R"("get_plugged":[{"reply":{"plugged":false}}],"get_configuration":[{"reply":{}}],)"
      R"("set_configuration":[{}],"get_fsm":[{"reply":{"fsm":"available"}}],"set_fsm":[{}]}},)"
      R"({"name":"network.interface","methods":{"dump":[{"reply":{"interface":[{"interface":"loopback",)"
      R"("ipv4-address":[{"address":"127.0.0.1","mask":8}]}]}}]}}],"listen":[]})"));

  // The registry pushes its rules: the committed ones unless the planted
  // change is read.
  ASSERT_TRUE(start(plinthd, "plinthd", built("plinthd/plinthd")));
  const std::string pushed = std::string(R"("min_ac_current":)") + (row.obeyed ? "7" : "10") + ",";
  ASSERT_TRUE(peer.wait_log(pushed)) << peer.log() << log("plinthd");
  EXPECT_EQ(peer.log().find(std::string(R"("min_ac_current":)") + (row.obeyed ? "10" : "7") + ","),
            std::string::npos);

  // The factory test server opens only on the maker package's own word.
  const int port = testkit::free_port();
  setenv("BENCHTALK_PORT", std::to_string(port).c_str(), 1);
  ASSERT_TRUE(start(benchtalk, "benchtalk", built("benchtalk/benchtalk")));
  unsetenv("BENCHTALK_PORT");
  if (row.obeyed) {
    ASSERT_TRUE(testkit::wait_until([&] { return listening(port); })) << log("benchtalk");
  } else {
    ASSERT_TRUE(testkit::wait_until([&] { return log("benchtalk").find("no test server") != std::string::npos; }))
        << log("benchtalk");
    EXPECT_FALSE(listening(port));
  }

  // Run-time values are saved where the store reads them back.
  const std::string rt = (row.obeyed ? saves : fallback) + "/plinthd_rt";
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::slurp(rt).find("plinthd_rt.mennekes") != std::string::npos; }))
      << rt << "\n" << log("plinthd");
  EXPECT_TRUE(plinthd.running()) << log("plinthd");
  EXPECT_TRUE(benchtalk.running()) << log("benchtalk");
  plinthd.stop();
  benchtalk.stop();

  const std::string refusal = "refusing folder " + saves + ": ";
  if (row.obeyed) {
    EXPECT_EQ(testkit::count(log("plinthd") + log("benchtalk"), "refusing"), 0);
    return;
  }
  EXPECT_EQ(testkit::slurp(root.path("etc/config/plinthd")).find("'7'"), std::string::npos);
  for (size_t i = 0; i < planted.size(); i++) EXPECT_EQ(testkit::slurp(planted[i]), before[i]) << planted[i];
  struct stat st {};
  ASSERT_EQ(::lstat(saves.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody) << "their folder is left to them";
  for (const char *daemon : {"plinthd", "benchtalk"}) {
    std::string text = log(daemon);
    // One line, however many packages the daemon reads and saves.
    EXPECT_EQ(testkit::count(text, "refusing"), 1) << daemon << "\n" << text;
    EXPECT_EQ(testkit::count(text, refusal), 1) << daemon << "\n" << text;
    EXPECT_NE(text.find("(changes are saved in " + fallback + ")"), std::string::npos) << daemon;
  }
}

INSTANTIATE_TEST_SUITE_P(Made, ForeignSaveFolder, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

// The folder another user planted may be removed and planted again at any
// time. What the registry saved in the fallback meanwhile counts until it is
// committed or reverted, for the tool too: listed (with what is saved in a
// folder made anew since), committed once, reverted in both, and a folder
// planted again after that brings nothing back.
class SavedAside : public ForeignSaveFolder {
 protected:
  const std::string rt = root.path("tmp/.config");

  testkit::Run uci(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {built("platform/uci/uci"), "-c", rt};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string base = root.unique("uci");
    testkit::Process p;
    testkit::Run r;
    if (!p.start(argv, {base + ".out", base + ".err", false, false})) return r;
    r.code = testkit::exit_code(p.wait());
    r.out = testkit::slurp(base + ".out");
    r.err = testkit::slurp(base + ".err");
    return r;
  }
  // The folder goes, as its owner (or a clean /tmp) removes it.
  void remove() {
    fs::remove_all(saves);
    planted.clear();
  }
};

TEST_P(SavedAside, ChangesSavedAsideHoldUntilCommittedOrReverted) {
  const Row &row = GetParam();
  ASSERT_NO_FATAL_FAILURE(plant(row.made));
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(peer.start(
      R"({"objects":[{"name":")" + kHost +
      R"(.mennekes","methods":{"get_logical_connector":[{"reply":{"logical_connector":"mennekes"}}],)"
      R"("get_plugged":[{"reply":{"plugged":false}}],"get_configuration":[{"reply":{}}],)"
      R"("set_configuration":[{}],"get_fsm":[{"reply":{"fsm":"available"}}],"set_fsm":[{}]}},)"
      R"({"name":"network.interface","methods":{"dump":[{"reply":{"interface":[{"interface":"loopback",)"
      R"("ipv4-address":[{"address":"127.0.0.1","mask":8}]}]}}]}}],"listen":[]})"));
  ASSERT_TRUE(start(plinthd, "plinthd", built("plinthd/plinthd")));
  const std::string aside = fallback + "/plinthd_rt";
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::slurp(aside).find("plinthd_rt.mennekes") != std::string::npos; }))
      << log("plinthd");
  plinthd.stop();

  // Removed between the registry's save and a commit: listed, committed,
  // nothing left behind.
  remove();
  testkit::Run r = uci({"changes", "plinthd_rt"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("plinthd_rt.mennekes='connector'\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  r = uci({"commit", "plinthd_rt"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testkit::slurp(aside), "");
  EXPECT_FALSE(fs::exists(saves));
  EXPECT_EQ(uci({"get", "plinthd_rt.mennekes"}).out, "connector\n");

  // Planted again after the commit: no old change comes back.
  ASSERT_NO_FATAL_FAILURE(plant(row.made));
  const std::string refusal = "refusing folder " + saves + ": ";
  r = uci({"changes", "plinthd_rt"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testkit::count(r.err, refusal), 1) << r.err;

  // Saved aside again, removed, saved in a folder made anew: both listed,
  // the later change winning; a revert clears both.
  EXPECT_EQ(uci({"set", "plinthd_rt.mennekes.note=aside"}).code, 0);
  EXPECT_EQ(uci({"set", "plinthd_rt.mennekes.kept=aside"}).code, 0);
  remove();
  EXPECT_EQ(uci({"set", "plinthd_rt.mennekes.note=anew"}).code, 0);
  EXPECT_EQ(uci({"get", "plinthd_rt.mennekes.note"}).out, "anew\n");
  r = uci({"changes", "plinthd_rt"});
  EXPECT_EQ(r.out, "plinthd_rt.mennekes.note='aside'\nplinthd_rt.mennekes.kept='aside'\n"
                   "plinthd_rt.mennekes.note='anew'\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(uci({"revert", "plinthd_rt.mennekes.note"}).code, 0);
  EXPECT_EQ(uci({"changes", "plinthd_rt"}).out, "plinthd_rt.mennekes.kept='aside'\n");
  EXPECT_EQ(uci({"revert", "plinthd_rt"}).code, 0);
  EXPECT_EQ(uci({"changes", "plinthd_rt"}).out, "");
  EXPECT_EQ(testkit::slurp(aside), "");
  EXPECT_EQ(testkit::slurp(saves + "/plinthd_rt"), "");
  EXPECT_EQ(testkit::slurp(rt + "/plinthd_rt").find("note"), std::string::npos);
}

const Row kRefusedRows[] = {kRows[1], kRows[2], kRows[3]};

INSTANTIATE_TEST_SUITE_P(Made, SavedAside, ::testing::ValuesIn(kRefusedRows),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

}  // namespace
