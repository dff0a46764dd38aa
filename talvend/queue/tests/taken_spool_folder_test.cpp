// The backend link's online spool lives in <root>/tmp/<serial>, where every
// local user can make things first, swap them in after a check, or take the
// name once root's own folder went (a clean-up of /tmp). Whatever another
// user put there, before the spool was set up, right after its folder was
// checked, or while the daemon runs, no record of theirs is read, nothing
// is written into what they hold, and the records go on through the
// private twin under /var/run, which is made when first needed. The same
// through the running talvendv16: its run-time package's folder and its
// spool folder taken while it runs, a session's records still reach the
// central system and its commits still work, through the private folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "central_system.h"
#include "filewriter.h"
#include "kvspool.h"
#include "one_point.h"
#include "peers.h"
#include "queue.h"
#include "talvend_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// What another user can put at <root>/tmp/<name>: "folder" (theirs,
// holding a data file of theirs), "link to a folder" (to a folder of
// root's), "file", "fifo", "open folder" (root's, writable by all), and in
// root's own folder "their file inside" (a data file of theirs) or "link
// inside" (a data file that is a link to root's file).
const char *const kSquats[] = {"folder", "link to a folder", "file", "fifo", "open folder", "their file inside",
                               "link inside"};

// A data file holding one Heartbeat record of theirs ("planted" as its
// only key besides the action, so a read of it shows).
std::string planted_spool_file() {
  talvend::kv_set s;
  talvend::kv_add(s, "action", "/Heartbeat");
  talvend::kv_add(s, "planted", "yes");
  std::string frame;
  talvend::kv_set_encode(s, frame);
  std::string bytes = "KV+SPOOL" + frame;
  for (int i = 0; i < 4; i++) bytes += static_cast<char>((frame.size() >> (8 * i)) & 0xff);
  return bytes;
}

void plant(const std::string &tmp, const std::string &name, const std::string &kind, const std::string &victim) {
  const std::string p = tmp + "/" + name;
  const std::string data = p + "/kv.1.001-0.sp";
  if (kind == "folder" || kind == "open folder" || kind == "their file inside" || kind == "link inside") {
    if (!fs::exists(p)) ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    if (kind == "link inside") {
      ASSERT_EQ(symlink(victim.c_str(), data.c_str()), 0);
    } else {
      std::ofstream(data) << planted_spool_file();
      ASSERT_EQ(chown(data.c_str(), kNobody, kNobody), 0);
    }
    if (kind == "folder") ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
    if (kind == "open folder") ASSERT_EQ(chmod(p.c_str(), 0777), 0);
    return;
  }
  if (kind == "link to a folder") ASSERT_EQ(symlink(fs::path(victim).parent_path().c_str(), p.c_str()), 0);
  if (kind == "file") std::ofstream(p) << planted_spool_file();
  if (kind == "fifo") ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
  ASSERT_EQ(lchown(p.c_str(), kNobody, kNobody), 0);
}

// The actions of the records left in a spool, read as the sender reads
// them, each acknowledged; "planted" for a record of theirs.
std::vector<std::string> drain(const std::string &dir) {
  std::vector<std::string> got;
  for (int i = 0; i < 50; i++) {
    std::string action;
    std::unique_ptr<talvend::kv_spoolreader> reader;
    std::unique_ptr<talvend::kv_set> set;
    if (queue_read_action_message(dir, action, reader, set) != 1) break;
    got.push_back(talvend::kv_set_find(*set, "planted") ? "planted" : action);
    talvend::kv_spool_ack_and_remove(*reader);
  }
  return got;
}

class TakenSpool : public OnePoint {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
    fs::create_directories(root.path("tmp"));
    ASSERT_EQ(chmod(root.path("tmp").c_str(), 01777), 0);
    fs::create_directories(root.path("var/run"));
    fs::create_directories(root.path("home/root"));
    victim = root.write("home/root/kv.1.001-0.sp", "root's file");
    spool = root.path(std::string("tmp/") + kSerial);
    twin = root.path(std::string("var/run/") + kSerial);
  }
  void TearDown() override {
    set_folder_hook(nullptr);
    take_down_point();
  }
  // The point's set-up, as the daemon does it, and its end.
  void set_up_point() {
    OnePoint::SetUp();
    up = true;
  }
  void take_down_point() {
    if (up) OnePoint::TearDown();
    up = false;
  }
  // A Heartbeat record written into the point's online spool.
  int heartbeat(const char *serial = kSerial) { return online_queue_add_heartbeat(serial, heartbeat_msg{}); }
  // What they planted is as they left it.
  void expect_untouched(const std::string &kind, const std::string &dir) {
    EXPECT_EQ(testkit::slurp(victim), "root's file");
    if (kind == "folder") {
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
      EXPECT_EQ(testkit::slurp(dir + "/kv.1.001-0.sp"), planted_spool_file());
    }
  }
  std::string victim, spool, twin;
  bool up = false;
};

// Planted before the daemon sets its spool up: the twin is the spool from
// the start, and what stands in /tmp is never read. Root's own folder
// holding a file of theirs (or a link): that file is passed over, the
// spool goes on in the folder.
TEST_F(TakenSpool, BeforeTheStart) {
  for (const char *kind : kSquats) {
    SCOPED_TRACE(kind);
    fs::remove_all(spool);
    fs::remove_all(twin);
    plant(root.path("tmp"), kSerial, kind, victim);
    ASSERT_NO_FATAL_FAILURE(set_up_point());
    const bool inside = std::string(kind).find("inside") != std::string::npos;
    EXPECT_EQ(online, inside ? spool : twin);
    ASSERT_EQ(heartbeat(), 0);
    EXPECT_EQ(drain(online_queue_dir(kSerial)), std::vector<std::string>{"/Heartbeat"});
    expect_untouched(kind, spool);
    take_down_point();
  }
}

// Root's spool folder swapped for theirs right after a check (the hook of
// the folder rule): after the check that names the folder in use, the
// spool's own opening of it finds the swap, and the record goes into the
// twin, made then; after the spool's own check, the record goes into the
// folder checked. Never into theirs, and none is lost.
TEST_F(TakenSpool, SwappedRightAfterTheCheck) {
  int n = 0;
  for (const char *kind : {"folder", "link to a folder", "file", "fifo", "open folder"}) {
    for (int check : {1, 2}) {
      SCOPED_TRACE(std::string(kind) + (check == 1 ? ", after the folder in use was named" : ", after the spool's check"));
      // A point whose spool this process has not opened yet.
      const std::string serial = "7K00000001" + std::to_string(10 + ++n);
      const std::string dir = root.path("tmp/" + serial), roots = dir + ".roots";
      int looks = 0;
      set_folder_hook([&](const std::string &p, bool opened) {
        if (p != dir || !opened || ++looks != check) return;
        ASSERT_EQ(rename(dir.c_str(), roots.c_str()), 0);
        plant(root.path("tmp"), serial, kind, victim);
      });
      ASSERT_EQ(heartbeat(serial.c_str()), 0);
      set_folder_hook(nullptr);
      EXPECT_GE(looks, check);
      const std::string twin_of = root.path("var/run/" + serial);
      EXPECT_EQ(drain(roots), check == 2 ? std::vector<std::string>{"/Heartbeat"} : std::vector<std::string>{});
      EXPECT_EQ(drain(twin_of), check == 1 ? std::vector<std::string>{"/Heartbeat"} : std::vector<std::string>{});
      expect_untouched(kind, dir);
      // The next record finds the swap: the twin from then on.
      ASSERT_EQ(heartbeat(serial.c_str()), 0);
      EXPECT_EQ(online_queue_dir(serial.c_str()), twin_of);
      EXPECT_EQ(drain(twin_of), std::vector<std::string>{"/Heartbeat"});
      expect_untouched(kind, dir);
    }
  }
}

// Root's spool folder removed while the daemon runs (records unsent in it
// go with it) and taken meanwhile: the next records go into the twin, made
// then, and are read from there. Removed and left alone, or made again with
// a file of theirs inside: the folder in /tmp serves, that file passed
// over.
TEST_F(TakenSpool, TakenWhileTheDaemonRuns) {
  std::vector<std::string> kinds = {"none"};
  kinds.insert(kinds.end(), std::begin(kSquats), std::end(kSquats));
  for (const std::string &kind : kinds) {
    SCOPED_TRACE(kind);
    fs::remove_all(spool);
    fs::remove_all(twin);
    ASSERT_NO_FATAL_FAILURE(set_up_point());
    ASSERT_EQ(online, spool);
    ASSERT_EQ(heartbeat(), 0);
    fs::remove_all(spool);
    const bool taken = kind != "none" && kind.find("inside") == std::string::npos;
    if (kind != "none") plant(root.path("tmp"), kSerial, kind, victim);
    ASSERT_EQ(heartbeat(), 0);
    ASSERT_EQ(heartbeat(), 0);
    EXPECT_EQ(online_queue_dir(kSerial), taken ? twin : spool);
    EXPECT_EQ(drain(online_queue_dir(kSerial)), (std::vector<std::string>{"/Heartbeat", "/Heartbeat"}));
    struct stat st {};
    ASSERT_EQ(lstat(online_queue_dir(kSerial).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    expect_untouched(kind, spool);
    take_down_point();
  }
}

// ---- the running daemon ----

constexpr const char *kUnit = "7J2001000001";

// talvendv16 up, its run-time packages in <root>/tmp/.config and its spool
// in <root>/tmp/<unit>. A clean-up of /tmp removes both (and the folder of
// changes); another user makes folders of its own in their place, each
// holding a file of theirs. A session's start then reaches the central
// system through the spool's private twin, the run-time package lives on in
// /var/run/.config (its commits work: the file there holds the connector as
// the daemon keeps it), root's tool reads it there, each folder is refused
// in one line, and nothing of theirs is read or changed.
TEST(TakenFoldersDaemon, FoldersTakenWhileRunningLeaveCommitsAndTheSpoolWorking) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  TalvendStation st{kUnit};
  fs::create_directories(st.root.path("tmp"));
  ASSERT_EQ(chmod(st.root.path("tmp").c_str(), 01777), 0);
  fs::create_directories(st.root.path("var/run"));
  testkit::BusPeer peer{st.root, st.broker};
  CentralSystem cs{st.root};
  copy_ocpp16_schemas(st.root);
  ASSERT_TRUE(cs.start());
  ASSERT_TRUE(cs.command(R"({"reply":{"BootNotification":{"status":"Accepted","currentTime":"now","interval":60}}})"));
  st.root.write(std::string("etc/config/") + kUnit + "o", "config common 'common'\n\toption already_registered 'on'\n");
  st.write_config("\toption backend_url 'ws://127.0.0.1:" + std::to_string(cs.port) +
                  "/ocpp/'\n\toption heartbeat_interval '60'\n\toption AllowOfflineTxForUnknownId 'on'\n");
  ASSERT_TRUE(st.broker.start());
  ASSERT_TRUE(peer.start(
      peers::description({peers::services(), peers::point(kUnit, {{"mennekesleft", "mennekesleft"}})})))
      << peer.errors();
  ASSERT_TRUE(st.start(false, true));
  auto send = [&](const std::string &word, const std::string &data) {
    ASSERT_TRUE(peer.command(std::string(R"({"cmd":"send","event":")") + kUnit + ".mennekesleft." + word +
                             R"(","data":)" + data + "}"));
  };
  const std::string config = st.root.path("tmp/.config"), spool = st.root.path(std::string("tmp/") + kUnit);
  const std::string rt = std::string(kUnit) + "ort";
  ASSERT_TRUE(testkit::wait_until([&] { return cs.count_calls("StatusNotification") >= 1; })) << st.log();
  ASSERT_TRUE(fs::exists(config + "/" + rt)) << st.log();
  ASSERT_TRUE(fs::is_directory(spool)) << st.log();

  // The clean-up, and their folders in place, each holding a file of theirs.
  fs::remove_all(config);
  fs::remove_all(spool);
  fs::remove_all(st.root.path("tmp/.uci"));
  const std::string their_package = "config common 'common'\n\toption uid 'planted'\n";
  for (const std::string &dir : {config, spool}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  }
  std::ofstream(config + "/" + rt) << their_package;
  std::ofstream(spool + "/kv.1.001-0.sp") << planted_spool_file();
  for (const std::string &f : {config + "/" + rt, spool + "/kv.1.001-0.sp"})
    ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0);

  // A session starts: its records go out, its state is saved and committed.
  const int statuses = cs.count_calls("StatusNotification");
  send("plugged", R"({"connector":true})");
  ASSERT_TRUE(st.wait_log("start session pcid 0", 1)) << st.log();
  send("fsm", R"({"fsm":"charging"})");
  ASSERT_TRUE(testkit::wait_until([&] { return cs.count_calls("StartTransaction") == 1; })) << st.log();
  EXPECT_GT(cs.count_calls("StatusNotification"), statuses);
  const std::string twin_rt = st.root.path("var/run/.config/" + rt);
  ASSERT_TRUE(testkit::wait_until([&] {
    return testkit::slurp(twin_rt).find("config connector 'mennekesleft'") != std::string::npos;
  })) << st.log();
  testkit::Process tool;
  const std::string out = st.root.unique("uci");
  ASSERT_TRUE(tool.start({std::string(STATION_BUILD_DIR) + "/platform/uci/uci", "-c", config, "get",
                          rt + ".mennekesleft.plugged"},
                         {out + ".out", out + ".err", false, false}));
  EXPECT_EQ(testkit::exit_code(tool.wait()), 0) << testkit::slurp(out + ".err");
  EXPECT_EQ(testkit::slurp(out + ".out"), "on\n") << "the tool reads where the daemon writes";
  st.stop();

  const std::string log = st.log();
  EXPECT_EQ(log.find("failed: I/O error"), std::string::npos) << log;
  EXPECT_EQ(log.find("kv_spoolwriter_new error"), std::string::npos) << log;
  EXPECT_EQ(log.find("planted"), std::string::npos) << log;
  for (const std::string &dir : {config, spool}) {
    const std::string twin = st.root.path("var/run/" + fs::path(dir).filename().string());
    EXPECT_EQ(testkit::count(log, "refusing folder " + dir + ": " + dir + " is owned by uid 65534; using " + twin),
              1)
        << log;
    struct stat s {};
    ASSERT_EQ(lstat(twin.c_str(), &s), 0);
    EXPECT_EQ(s.st_uid, 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1) << dir << ": nothing written in theirs";
  }
  EXPECT_EQ(testkit::slurp(config + "/" + rt), their_package);
  EXPECT_EQ(testkit::slurp(spool + "/kv.1.001-0.sp"), planted_spool_file());
  EXPECT_TRUE(cs.clean());
  cs.stop();
}

}  // namespace
