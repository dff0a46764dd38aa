// The writer of files beside other users: planted links and folders are
// never written through, a file appears whole or not at all.
#include "filewriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "root.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// The writer for folders other users can reach: what a local user plants
// (a folder of theirs, a link, a world-writable folder) is refused or never
// followed, and the file it points at keeps its text.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "util_writer.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base = tmpl;
    victim = base + "/victim";
    std::ofstream(victim) << "root's file";
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  }
  void TearDown() override { std::filesystem::remove_all(base); }
  std::string read(const std::string &p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A folder below base with the mode and owner given (owner -1: ours).
  std::string folder(const std::string &rel, unsigned mode, int owner = -1) {
    std::string p = base + "/" + rel;
    EXPECT_EQ(mkdir(p.c_str(), 0700), 0) << p;
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    if (owner >= 0) EXPECT_EQ(chown(p.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner)), 0);
    return p;
  }
  std::string base, victim;
  static constexpr int kOther = 65534;
};

TEST_F(Writer, PlantedLinksAreNeverFollowed) {
  std::string dir = folder("own", 0700);
  // the old fixed temporary name and the file itself, both links to root's file
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/data.json.tmp").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/data.json").c_str()), 0);
  ASSERT_EQ(write_file_atomic(dir + "/data.json", "new", 0600), 0);
  EXPECT_EQ(read(victim), "root's file");
  struct stat st {};
  ASSERT_EQ(lstat((dir + "/data.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(dir + "/data.json"), "new");
  // a missing file is created, an existing one or a link left as it is
  ASSERT_EQ(create_file(dir + "/pkg", 0644), 0);
  EXPECT_EQ(read(dir + "/pkg"), "");
  ASSERT_EQ(create_file(dir + "/data.json.tmp", 0644), 0);
  EXPECT_EQ(read(victim), "root's file");
  std::filesystem::remove(dir + "/pkg");
  // nothing left behind but the planted link
  int entries = 0;
  for (auto &e : std::filesystem::directory_iterator(dir)) entries += e.path().filename() != "data.json.tmp";
  EXPECT_EQ(entries, 1);
}

// A file written in pieces (a download) appears whole at commit, or not at
// all: an aborted one leaves neither the old file changed nor a temporary.
TEST_F(Writer, PiecesAppearWholeOrNotAtAll) {
  std::string dir = folder("dl", 0700);
  std::string path = dir + "/image.bin";
  std::ofstream(path) << "old";
  AtomicFile f;
  ASSERT_EQ(atomic_open(path, 0600, f), 0);
  ASSERT_EQ(write(f.fd, "part", 4), 4);
  atomic_abort(f);
  EXPECT_EQ(read(path), "old");
  ASSERT_EQ(atomic_open(path, 0600, f), 0);
  ASSERT_EQ(write(f.fd, "new ", 4), 4);
  EXPECT_EQ(read(path), "old") << "nothing shows before the commit";
  ASSERT_EQ(write(f.fd, "image", 5), 5);
  ASSERT_EQ(atomic_commit(f), 0);
  EXPECT_EQ(read(path), "new image");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  AtomicFile none;
  EXPECT_EQ(atomic_open(dir + "/missing/x", 0600, none), -1);
  EXPECT_EQ(atomic_commit(none), -1);
}

TEST_F(Writer, FoldersOthersControlAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  struct Case {
    const char *name;
    std::string file;  // written below base
    bool ok;
  };
  folder("other", 0755, kOther);
  folder("open", 0777);
  folder("shared", 01777);
  folder("shared/theirs", 0755, kOther);
  folder("shared/mine", 0700);
  folder("real", 0700);
  ASSERT_EQ(symlink((base + "/real").c_str(), (base + "/shared/link").c_str()), 0);
  ASSERT_EQ(lchown((base + "/shared/link").c_str(), kOther, kOther), 0);
  ASSERT_EQ(symlink((base + "/real").c_str(), (base + "/linked").c_str()), 0);
  const Case cases[] = {{"another user's folder", "other/f", false},
                        {"a folder writable by all", "open/f", false},
                        {"a sticky shared folder (/tmp) itself", "shared/f", true},
                        {"another user's folder in /tmp", "shared/theirs/f", false},
                        {"our folder in /tmp", "shared/mine/f", true},
                        {"a link planted in /tmp", "shared/link/f", false},
                        {"a link in a closed folder", "linked/f", true}};
  for (const Case &c : cases) {
    std::string p = base + "/" + c.file;
    EXPECT_EQ(write_file_atomic(p, "secret", 0600) == 0, c.ok) << c.name;
    EXPECT_EQ(access(p.c_str(), F_OK) == 0, c.ok) << c.name;
  }
  // A folder whose files are trusted (the UCI store's, a spool) must be
  // closed to others: a sticky shared one is not.
  const std::pair<const char *, bool> closed[] = {{"other", false},       {"open", false},
                                                  {"shared", false},      {"shared/theirs", false},
                                                  {"shared/mine", true},  {"shared/link", false},
                                                  {"linked", true},       {"missing", false}};
  for (const auto &[rel, ok] : closed) {
    std::string why;
    EXPECT_EQ(static_cast<bool>(open_dir(base + "/" + rel, false, 0, &why)), ok) << rel;
    EXPECT_EQ(why.empty(), ok || std::string(rel) == "missing") << rel << ": " << why;
  }
  EXPECT_EQ(access((base + "/real/f").c_str(), F_OK), 0) << "only through the closed folder's link";
  std::filesystem::remove(base + "/real/f");
  ASSERT_EQ(write_file_atomic(base + "/shared/link/f", "secret", 0600), -1);
  EXPECT_NE(access((base + "/real/f").c_str(), F_OK), 0);
}

TEST_F(Writer, TakeDirCreatesOrTakesOnlyOurOwn) {
  std::string fresh = base + "/a/b";
  ASSERT_EQ(take_dir(fresh.c_str(), 0700), 0);
  struct stat st {};
  ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string loose = folder("loose", 0755);
  EXPECT_EQ(take_dir(loose.c_str(), 0700), 0) << "ours: its mode is set";
  ASSERT_EQ(lstat(loose.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string open = folder("open", 0777);
  EXPECT_EQ(take_dir(open.c_str(), 0700), -1) << "others may have planted files in it";
  std::string file = base + "/victim";
  EXPECT_EQ(take_dir(file.c_str(), 0700), -1);
  if (geteuid() != 0) return;
  std::string theirs = folder("theirs", 0700, kOther);
  EXPECT_EQ(take_dir(theirs.c_str(), 0700), -1);
  ASSERT_EQ(lstat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kOther)) << "left as it was";
  std::string shared = folder("tmp", 01777);
  ASSERT_EQ(symlink(loose.c_str(), (shared + "/mqtt").c_str()), 0);
  EXPECT_EQ(take_dir((shared + "/mqtt").c_str(), 0700), -1) << "a link where the folder should be";
  EXPECT_EQ(take_dir((shared + "/own").c_str(), 0700), 0);
}

// The folders a daemon keeps under the shared /tmp: whatever another user put
// in a folder's place, before or after the daemons start, every process is
// sent to the same private twin under /var/run, one line says so, and the
// thing planted is neither read nor written.
class TmpFolders : public Writer {
 protected:
  void SetUp() override {
    Writer::SetUp();
    station_root("root");
  }
  // A fresh station root below base (each process logs a refusal once).
  void station_root(const std::string &rel) {
    folder(rel, 0755);
    tmp = folder(rel + "/tmp", 01777);
    ASSERT_EQ(std::filesystem::create_directories(base + "/" + rel + "/var/run"), true);
    setenv("STATION_ROOT", (base + "/" + rel).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("STATION_ROOT");
    Writer::TearDown();
  }
  // What another user puts at tmp/<name>: "folder", "link", "file", "fifo".
  void plant(const std::string &name, const std::string &kind) {
    std::string p = tmp + "/" + name;
    if (kind == "folder") ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    if (kind == "open folder") ASSERT_EQ(mkdir(p.c_str(), 0777), 0);
    if (kind == "link") ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0);
    if (kind == "link to a folder") ASSERT_EQ(symlink(base.c_str(), p.c_str()), 0);
    if (kind == "file") std::ofstream(p) << "theirs";
    if (kind == "fifo") ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
    if (kind == "open folder") {
      ASSERT_EQ(chmod(p.c_str(), 0777), 0);  // root's, but open to all
      return;
    }
    ASSERT_EQ(lchown(p.c_str(), kOther, kOther), 0);
  }
  static size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static uid_t owner(const std::string &p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  // The folder open_tmp_dir gives: its path, " (missing)" when it has no
  // descriptor.
  static std::string in_use(const std::string &path, bool create, unsigned mode) {
    Folder f = open_tmp_dir(path, create, mode);
    return f || f.path().empty() ? f.path() : f.path() + " (missing)";
  }
  std::string tmp;
};

TEST_F(TmpFolders, WhatAnotherUserPlantedSendsEveryProcessToTheTwin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's things";
  struct Case {
    const char *name;  // the folder of /tmp
    const char *kind;  // what stands there
    bool before;       // planted before any process asked (else between a reader and the writer)
  };
  const Case cases[] = {{".config", "folder", true},          {".config", "link", true},
                        {".config", "file", true},            {".config", "fifo", true},
                        {".config", "link to a folder", true}, {".config", "open folder", true},
                        {"7A0000000001", "folder", true},     {"7A0000000001", "link", true},
                        {"upgrade", "file", true},            {"mqtt", "fifo", true},
                        {".config", "folder", false},         {"7A0000000001", "link", false},
                        {"upgrade", "fifo", false},           {"mqtt", "file", false}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.kind + (c.before ? " before" : " after"));
    station_root("case" + std::to_string(++n));
    std::string path = station::path(std::string("/tmp/") + c.name);
    std::string twin = station::path(std::string("/var/run/") + c.name);
    testing::internal::CaptureStderr();
    if (!c.before) EXPECT_EQ(in_use(path, false, 0), path + " (missing)") << "a reader looks in /tmp";
    plant(c.name, c.kind);
    uid_t planted = owner(path);
    EXPECT_EQ(in_use(path, false, 0), twin + " (missing)") << "a reader";
    EXPECT_EQ(in_use(path, true, 0755), twin) << "the daemon that makes it";
    EXPECT_EQ(in_use(path, false, 0), twin) << "a reader after it";
    EXPECT_EQ(in_use(path + "/", false, 0), twin + "/");
    std::string log = testing::internal::GetCapturedStderr();
    std::string line = "refusing folder " + path + ": " + path;
    EXPECT_EQ(count(log, line), 1u) << log;
    const char *who = std::string(c.kind) == "open folder" ? "uid 0" : "uid 65534";
    EXPECT_EQ(count(log, std::string(who) + ")"), std::string(c.kind) == "folder" ? 0u : 1u) << log;
    EXPECT_EQ(count(log, "; using " + twin), 1u) << log;
    struct stat st {};
    ASSERT_EQ(lstat(twin.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // the planted thing is left as it was, nothing written in or through it
    EXPECT_EQ(owner(path), planted);
    EXPECT_EQ(read(victim), "root's file");
    if (std::string(c.kind) == "folder") EXPECT_TRUE(std::filesystem::is_empty(path));
    // the twin keeps serving once the planted thing is gone
    std::filesystem::remove(path);
    EXPECT_EQ(in_use(path, true, 0755), twin);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "no second folder in /tmp";
  }
}

// Folders nobody else took are used where they are, made and set to the mode
// asked; a path outside /tmp is not the resolver's; a twin that cannot be
// trusted either gives no folder at all.
TEST_F(TmpFolders, OwnFoldersStayInTmpAndOthersAreLeftAlone) {
  struct stat st {};
  const std::string config = station::path("/tmp/.config");
  EXPECT_EQ(in_use(config, false, 0), config + " (missing)");
  EXPECT_NE(access(config.c_str(), F_OK), 0) << "a reader makes nothing";
  EXPECT_EQ(in_use(config, true, 0755), config);
  ASSERT_EQ(lstat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(chmod(config.c_str(), 0700), 0);
  EXPECT_EQ(in_use(config, false, 0), config);
  ASSERT_EQ(lstat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "a reader changes nothing";
  EXPECT_EQ(in_use(config, true, 0755), config);
  ASSERT_EQ(lstat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(access(station::path("/var/run/.config").c_str(), F_OK), 0);
  // Not a folder below /tmp: as it is, untouched.
  const std::pair<std::string, std::string> twins[] = {
      {station::path("/tmp/.config"), station::path("/var/run/.config")},
      {station::path("/tmp/a/b/"), station::path("/var/run/a/b/")},
      {station::path("/tmp"), ""},
      {station::path("/tmp/"), ""},
      {station::path("/tmp//"), ""},
      {station::path("/tmp/.."), ""},
      {station::path("/tmp/../etc"), ""},
      {station::path("/tmp/a/../../etc"), ""},
      {station::path("/tmp/./a"), ""},
      {station::path("/etc/config"), ""},
      {station::path("/tmpx/a"), ""},
      {"tmp/a", ""}};
  for (const auto &[path, twin] : twins) {
    EXPECT_EQ(tmp_twin(path), twin) << path;
    if (twin.empty()) EXPECT_EQ(open_tmp_dir(path, true, 0755).path(), path) << path;
  }
  EXPECT_NE(access(station::path("/etc/config").c_str(), F_OK), 0) << "not made";
  if (geteuid() != 0) return;
  // A twin that is not root's: no folder, said once.
  const std::string spool = station::path("/tmp/7A0000000001");
  const std::string twin = station::path("/var/run/7A0000000001");
  plant("7A0000000001", "folder");
  ASSERT_EQ(mkdir(twin.c_str(), 0755), 0);
  ASSERT_EQ(chown(twin.c_str(), kOther, kOther), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(in_use(spool, false, 0), "");
  EXPECT_EQ(in_use(spool, true, 0700), "");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(log, "refusing folder " + twin + ": " + twin + " is owned by uid 65534"), 1u) << log;
  EXPECT_EQ(owner(twin), static_cast<uid_t>(kOther));
}

// The rule works on the descriptor it checked: whatever another user puts in
// the folder's place after the check (the window made certain by the hook,
// which runs right after the folder was opened and checked, or found
// missing), nothing is written into or read from it. A folder checked and
// then swapped away is still the one written through; a folder found
// missing stays missing for that use, and the next look refuses what was
// planted and sends the process to the twin.
TEST_F(TmpFolders, WhatIsSwappedInAfterTheCheckIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's things";
  const char *kinds[] = {"folder", "link to a folder", "link", "file", "fifo", "open folder"};
  int n = 0;
  for (const char *kind : kinds) {
    for (bool existed : {true, false}) {
      SCOPED_TRACE(std::string(kind) + (existed ? ", root's folder swapped out" : ", planted where none was"));
      station_root("swap" + std::to_string(++n));
      const std::string path = station::path("/tmp/.config");
      const std::string twin = station::path("/var/run/.config");
      const std::string moved = station::path("/tmp/roots.config");
      if (existed) ASSERT_TRUE(open_tmp_dir(path, true, 0755));
      int swaps = 0;
      set_folder_hook([&](const std::string &p, bool opened) {
        if (p != path || swaps++ > 0) return;
        EXPECT_EQ(opened, existed);
        if (opened) ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
        plant(".config", kind);
        if (std::string(kind) == "folder") {
          std::ofstream(path + "/rt") << "theirs";
          ASSERT_EQ(chown((path + "/rt").c_str(), kOther, kOther), 0);
        }
      });
      testing::internal::CaptureStderr();
      Folder f = open_tmp_dir(path, false, 0);
      set_folder_hook(nullptr);
      EXPECT_EQ(swaps, 1);
      EXPECT_EQ(f.path(), path);
      EXPECT_EQ(static_cast<bool>(f), existed);
      if (existed) {
        // Written, read and listed through the descriptor: root's folder.
        ASSERT_EQ(write_file_atomic_at(f.fd(), "rt", "root's", 0644), 0);
        int fd = open_file_at(f.fd(), "rt", O_RDONLY);
        ASSERT_GE(fd, 0);
        char buf[16] = {};
        EXPECT_EQ(::read(fd, buf, sizeof buf - 1), 6);
        close(fd);
        EXPECT_EQ(std::string(buf), "root's");
        EXPECT_EQ(read(moved + "/rt"), "root's");
      }
      if (std::string(kind) == "folder") EXPECT_EQ(read(path + "/rt"), "theirs");
      EXPECT_EQ(read(victim), "root's file");
      // The next look refuses what was planted, once, and the twin serves.
      EXPECT_EQ(open_tmp_dir(path, true, 0755).path(), twin);
      EXPECT_EQ(open_tmp_dir(path, false, 0).path(), twin);
      std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(count(log, "refusing folder " + path + ": "), 1u) << log;
      EXPECT_EQ(count(log, "; using " + twin), 1u) << log;
      EXPECT_EQ(owner(twin), 0u);
      if (std::string(kind) == "folder") EXPECT_EQ(read(path + "/rt"), "theirs");
      EXPECT_EQ(read(victim), "root's file");
    }
  }
}

// Root's folder in use goes (a clean-up of /tmp) while the daemons run.
// Left alone, the next writer makes it again in /tmp; taken by another user
// meanwhile (each kind of thing), the next writer makes the private twin
// and says so once, the next reader finds the twin, and nothing is written
// in what was planted.
TEST_F(TmpFolders, AFolderTakenWhileTheDaemonsRunSendsTheNextWriterToTheTwin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's things";
  const char *kinds[] = {"none", "folder", "link to a folder", "link", "file", "fifo", "open folder"};
  int n = 0;
  for (const char *kind : kinds) {
    SCOPED_TRACE(kind);
    station_root("after" + std::to_string(++n));
    const std::string path = station::path("/tmp/7A0000000001");
    const std::string twin = station::path("/var/run/7A0000000001");
    Folder held = open_tmp_dir(path, true, 0755);
    ASSERT_TRUE(held);
    ASSERT_EQ(write_file_atomic_at(held.fd(), "limits", "100k", 0644), 0);
    std::filesystem::remove_all(path);
    const bool taken = std::string(kind) != "none";
    if (taken) plant("7A0000000001", kind);
    // A write through the held descriptor finds the folder gone: nothing
    // lands in what stands there now.
    EXPECT_NE(write_file_atomic_at(held.fd(), "limits", "100k", 0644), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(in_use(path, false, 0), (taken ? twin : path) + " (missing)");
    Folder next = open_tmp_dir(path, true, 0755);
    ASSERT_TRUE(next);
    EXPECT_EQ(next.path(), taken ? twin : path);
    ASSERT_EQ(write_file_atomic_at(next.fd(), "limits", "100k", 0644), 0);
    EXPECT_EQ(read((taken ? twin : path) + "/limits"), "100k");
    EXPECT_EQ(in_use(path, false, 0), taken ? twin : path);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "refusing folder " + path), taken ? 1u : 0u) << log;
    EXPECT_EQ(read(victim), "root's file");
    if (std::string(kind) == "folder") EXPECT_TRUE(std::filesystem::is_empty(path));
  }
}

// A file in a folder opened by the rule: never through a link, only a
// regular file of root or this user that others cannot write to, and a
// FIFO refused without waiting for a writer.
TEST_F(Writer, FilesInAFolderAreOpenedOnlyWhenTheyPassTheChecks) {
  struct Case {
    const char *name;
    const char *why;  // "" when opened; nullptr when missing
  };
  std::string dir = folder("in", 0755);
  std::ofstream(dir + "/own") << "ours";
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  std::ofstream(dir + "/open") << "x";
  ASSERT_EQ(chmod((dir + "/open").c_str(), 0666), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  std::vector<Case> cases = {{"own", ""},
                             {"link", "is a link"},
                             {"fifo", "is not a regular file"},
                             {"open", "is writable by others"},
                             {"sub", "is not a regular file"},
                             {"missing", nullptr}};
  if (geteuid() == 0) {
    std::ofstream(dir + "/theirs") << "theirs";
    ASSERT_EQ(chown((dir + "/theirs").c_str(), kOther, kOther), 0);
    cases.push_back({"theirs", "is owned by uid 65534"});
  }
  Folder f = open_dir(dir, false, 0);
  ASSERT_TRUE(f);
  for (const Case &c : cases) {
    for (int flags : {O_RDONLY, O_RDWR}) {
      std::string why;
      int fd = open_file_at(f.fd(), c.name, flags, 0, &why);
      if (fd >= 0) close(fd);
      EXPECT_EQ(fd >= 0, c.why && !*c.why) << c.name;
      EXPECT_EQ(why, c.why ? c.why : "") << c.name;
      if (!c.why) EXPECT_EQ(errno, ENOENT);
    }
  }
  EXPECT_EQ(read(victim), "root's file");
  // What it holds goes, a link with it, never what it points at.
  std::ofstream(dir + "/sub/inner") << "x";
  ASSERT_EQ(symlink(base.c_str(), (dir + "/sub/up").c_str()), 0);
  EXPECT_GE(empty_dir_at(f.fd()), 6);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_EQ(read(victim), "root's file");
}

}  // namespace
