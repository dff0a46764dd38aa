// The per-process index of spool directories: when a listing is reused,
// which files it remembers as finished and when it forgets them.
#include "kvspool_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "spool_fixture.h"

using namespace talvend;
using namespace spooltest;

namespace {

using SpoolIndex = SpoolDir;

std::vector<std::string> names(const spool_dir_index &x) {
  std::vector<std::string> out;
  for (const auto &e : x.entries) out.emplace_back(spool_base_name(e.path));
  return out;
}

void hold_time(const std::string &dir) {
  const struct timespec fixed[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), fixed, 0), 0);
}

// A listing is reused while the directory's time stays and it is younger
// than a second; after that the directory is listed again whatever its time.
TEST_F(SpoolIndex, ListingLivesAtMostASecond) {
  put_data_file(dir, "kv.100.001-0.sp", {frame_of(record("a"))});
  hold_time(dir);
  spool_dir_index *x = spool_index_refresh(dir, false);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(names(*x), (std::vector<std::string>{"kv.100.001-0.sp"}));
  uint64_t generation = x->generation;

  put_data_file(dir, "kv.90.001-0.sp", {frame_of(record("b"))});
  hold_time(dir);
  x = spool_index_refresh(dir, false);
  EXPECT_EQ(x->generation, generation);  // reused: the time did not move
  EXPECT_EQ(x->entries.size(), 1u);
  x = spool_index_refresh(dir + "/", true);  // forced, same directory
  EXPECT_EQ(names(*x), (std::vector<std::string>{"kv.90.001-0.sp", "kv.100.001-0.sp"}));

  put_data_file(dir, "kv.80.001-0.sp", {frame_of(record("c"))});
  hold_time(dir);
  generation = spool_index_refresh(dir, false)->generation;
  usleep(1100 * 1000);
  x = spool_index_refresh(dir, false);
  EXPECT_NE(x->generation, generation);
  EXPECT_EQ(names(*x),
            (std::vector<std::string>{"kv.80.001-0.sp", "kv.90.001-0.sp", "kv.100.001-0.sp"}));
  EXPECT_EQ(spool_index_refresh(dir + "/missing", false), nullptr);
}

// Finished files are passed over and stay flagged across listings; a file
// replaced under the same name, and a rewound one, are open again.
TEST_F(SpoolIndex, FinishedFlags) {
  std::string f = frame_of(record("a"));
  const uint32_t end = 8 + static_cast<uint32_t>(f.size());
  put_data_file(dir, "kv.100.001-0.sp", {f}, end);
  put_data_file(dir, "kv.200.001-0.sp", {f}, 8);
  usleep(150 * 1000);  // a flag outlives a listing only on files that have settled
  spool_dir_index *x = spool_index_refresh(dir, true);
  ASSERT_EQ(x->entries.size(), 2u);

  int fd = open(path("kv.100.001-0.sp").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  EXPECT_TRUE(spool_file_finished(fd, end, st));
  EXPECT_FALSE(spool_file_finished(fd, 8, st));
  ASSERT_TRUE(spool_file_finished(fd, end, st));
  spool_index_mark_finished(*x, 0, st);
  close(fd);
  EXPECT_EQ(x->first_open, 1u);

  ASSERT_TRUE(x->entries[0].settled);
  x = spool_index_refresh(dir, true);
  EXPECT_TRUE(x->entries[0].finished);

  spool_index_unfinish(dir, "kv.100.001-0.sp");
  EXPECT_FALSE(x->entries[0].finished);
  EXPECT_EQ(x->first_open, 0u);
}

TEST_F(SpoolIndex, ReplacedFileLosesItsFlag) {
  std::string f = frame_of(record("a"));
  const uint32_t end = 8 + static_cast<uint32_t>(f.size());
  put_data_file(dir, "kv.100.001-0.sp", {f}, end);
  // Old enough times, so the flag is kept by identity.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("kv.100.001-0.sp").c_str(), old, 0), 0);
  usleep(150 * 1000);
  spool_dir_index *x = spool_index_refresh(dir, true);
  int fd = open(path("kv.100.001-0.sp").c_str(), O_RDONLY);
  struct stat st;
  ASSERT_TRUE(spool_file_finished(fd, end, st));
  close(fd);
  spool_index_mark_finished(*x, 0, st);
  ASSERT_TRUE(x->entries[0].settled);
  x = spool_index_refresh(dir, true);
  EXPECT_TRUE(x->entries[0].finished);

  unlink(path("kv.100.001-0.sp").c_str());
  put_data_file(dir, "kv.100.001-0.sp", {f, frame_of(record("b"))}, end);
  x = spool_index_refresh(dir, true);
  EXPECT_FALSE(x->entries[0].finished);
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
