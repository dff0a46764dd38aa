// The per-process index of spool directories: the spool's own operations
// keep it without listing the directory; files that others create, replace
// or delete are seen at once; a forked child keeps an index of its own.
#include "kvspool_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spool_fixture.h"

using namespace talvend;
using namespace spooltest;
using strs = std::vector<std::string>;

namespace {

using SpoolIndex = SpoolDir;

uint64_t listings(const std::string &dir) {
  spool_dir *d = spool_dir_get(dir);
  return d ? d->listings : 0;
}

// Hundreds of records written, read, acknowledged and removed, with the
// statistics and the emptiness test asked after each as the link asks them:
// the directory is listed once, when it is first used.
TEST_F(SpoolIndex, OwnOperationsNeverListTheDirectoryAgain) {
  put_file(path("limits"), "100k");
  const uint64_t first = listings(dir);
  ASSERT_EQ(first, 1u);
  for (int i = 0; i < 300; i++) {
    ASSERT_EQ(write_record(dir, record(std::to_string(i))), 0);
    int pct = 0;
    uint64_t total = 0;
    ASSERT_EQ(kv_spool_stats(dir, pct, total), 0);
    ASSERT_EQ(kv_spool_is_empty(dir), 0);
    auto r = kv_spoolreader_new(dir);
    kv_set s;
    ASSERT_EQ(kv_spool_read(*r, s), 1);
    ASSERT_EQ(kv_set_find(s, "id")->value, std::to_string(i));
    ASSERT_EQ(kv_spool_ack_and_remove(*r), 0);
    ASSERT_EQ(kv_spool_is_empty(dir), 1);
  }
  EXPECT_EQ(listings(dir), first);
  EXPECT_TRUE(files(".sp").empty()) << "acknowledged records are removed";
  EXPECT_TRUE(files(".sr").empty());
}

// Files that appear, are replaced under the same name or go without this
// process's doing are known at the next operation, with no wait.
TEST_F(SpoolIndex, ChangesByOthersAreSeenAtOnce) {
  ASSERT_EQ(write_record(dir, record("own")), 0);
  put_data_file(dir, "kv.100.001-0.sp", {frame_of(record("theirs"))});
  EXPECT_EQ(read_ids(dir), (strs{"theirs", "own"}));
  EXPECT_EQ(kv_spool_is_empty(dir), 1);
  // Consumed, then replaced under the same name by an unread record.
  unlink(path("kv.100.001-0.sp").c_str());
  put_data_file(dir, "kv.100.001-0.sp", {frame_of(record("again"))});
  EXPECT_EQ(kv_spool_is_empty(dir), 0);
  EXPECT_EQ(read_ids(dir, false), strs{"again"});
  // Gone: nothing is left to read.
  unlink(path("kv.100.001-0.sp").c_str());
  EXPECT_EQ(kv_spool_is_empty(dir), 1);
  // Renamed into place.
  put_data_file(dir, "tmp.x", {frame_of(record("renamed"))});
  ASSERT_EQ(rename(path("tmp.x").c_str(), path("kv.200.001-0.sp").c_str()), 0);
  ASSERT_EQ(rename(path("tmp.r").c_str(), path("kv.200.001-0.sr").c_str()), 0);
  EXPECT_EQ(read_ids(dir), strs{"renamed"});
  // The directory made anew under the same path.
  fs::remove_all(dir);
  fs::create_directory(dir);
  EXPECT_EQ(kv_spool_is_empty(dir), 1);
  put_data_file(dir, "kv.300.001-0.sp", {frame_of(record("new dir"))});
  EXPECT_EQ(read_ids(dir), strs{"new dir"});
}

// A forked child (a restart of the daemon in tests) reads and writes with
// an index of its own; the parent sees what it did.
TEST_F(SpoolIndex, ForkedChildKeepsItsOwnIndex) {
  ASSERT_EQ(write_record(dir, record("1")), 0);
  EXPECT_EQ(kv_spool_is_empty(dir), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = read_ids(dir) == strs{"1"} && write_record(dir, record("2")) == 0 && write_record(dir, record("3")) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(kv_spool_is_empty(dir), 0);
  EXPECT_EQ(read_ids(dir), (strs{"2", "3"}));
}

TEST(SpoolNames, ParseAndOrder) {
  struct {
    const char *name;
    bool ok;
    uint64_t second, counter, series;
  } cases[] = {{"kv.100.001-0.sp", true, 100, 1, 0},     {"/d/kv.7.1234-12.sp", true, 7, 1234, 12},
               {"kv.100.001.sp", false, 0, 0, 0},        {"kv.x.001-0.sp", false, 0, 0, 0},
               {"kv.100.001-0.sr", false, 0, 0, 0},      {"xx.100.001-0.sp", false, 0, 0, 0}};
  for (const auto &c : cases) {
    auto n = parse_spool_name(c.name);
    EXPECT_EQ(n.has_value(), c.ok) << c.name;
    if (n) {
      EXPECT_EQ(n->second, c.second) << c.name;
      EXPECT_EQ(n->counter, c.counter) << c.name;
      EXPECT_EQ(n->series, c.series) << c.name;
    }
  }
  std::vector<std::string> paths = {"/d/other.sp", "/d/kv.100.002-0.sp", "/d/kv.100.001-1.sp",
                                    "/d/kv.99.009-0.sp", "/d/kv.100.001-0.sp"};
  spool_sort_replay_order(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"/d/kv.99.009-0.sp", "/d/kv.100.001-0.sp",
                                             "/d/kv.100.001-1.sp", "/d/kv.100.002-0.sp",
                                             "/d/other.sp"}));
}

}  // namespace
