// The key-value spool: records across restarts, replay order, limits,
// attrition, rewind, emptiness and damaged files.
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <set>

#include "kvspool_index.h"
#include "spool_fixture.h"

using namespace talvend;
using namespace spooltest;
using strs = std::vector<std::string>;

namespace {

// Runs fn in a child process (a restart of the daemon); returns its exit status.
template <class F>
int in_child(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

using KvSet = SpoolDir;
TEST_F(KvSet, OrderReplaceAndIteration) {
  kv_set s;
  EXPECT_EQ(kv_add(s, "b", "1"), 0);
  EXPECT_EQ(kv_add(s, "a", "2"), 0);
  EXPECT_EQ(kv_add(s, "b", "3"), 0);  // replaced in place
  EXPECT_EQ(kv_add(s, "", "x"), -1);
  strs seen;
  for (auto *p = kv_set_next(s, nullptr); p; p = kv_set_next(s, p)) seen.push_back(p->key + "=" + p->value);
  EXPECT_EQ(seen, (strs{"b=3", "a=2"}));
  EXPECT_EQ(kv_set_find(s, "zz"), nullptr);
  kv_set_clear(s);
  EXPECT_EQ(kv_set_next(s, nullptr), nullptr);
}

using KvSpool = SpoolDir;

TEST_F(KvSpool, RoundTripAcrossRestarts) {
  // One process writes, a second reads and dies before acknowledging its
  // second record, a third reads what is left.
  ASSERT_EQ(in_child([&] {
              for (auto id : {"1", "2", "3"}) {
                kv_set s = record(id);
                kv_add(s, "info", "");
                if (write_record(dir, s) != 0) return 1;
              }
              return 0;
            }),
            0);
  EXPECT_EQ(kv_spool_is_empty(dir), 0);
  ASSERT_EQ(in_child([&] {
              auto r = kv_spoolreader_new(dir);
              kv_set s;
              if (!r || kv_spool_read(*r, s) != 1 || kv_spool_ack(*r) != 0) return 1;
              if (kv_spool_read(*r, s) != 1) return 2;
              return 0;  // exits with record 2 read, not acknowledged
            }),
            0);
  auto r = kv_spoolreader_new(dir);
  ASSERT_TRUE(r);
  kv_set s;
  ASSERT_EQ(kv_spool_read(*r, s), 1);
  strs keys;
  for (auto *p = kv_set_next(s, nullptr); p; p = kv_set_next(s, p)) keys.push_back(p->key);
  EXPECT_EQ(keys, (strs{"action", "id", "info"}));
  EXPECT_EQ(kv_set_find(s, "id")->value, "2");
  EXPECT_EQ(kv_set_find(s, "info")->value, "");
  EXPECT_FALSE(s.frame.empty());
  ASSERT_EQ(kv_spool_read(*r, s), 1);
  EXPECT_EQ(kv_set_find(s, "id")->value, "3");
  EXPECT_EQ(kv_spool_read(*r, s), 0);
  EXPECT_EQ(kv_set_find(s, "id")->value, "3") << "a read without record leaves the set";
  EXPECT_EQ(kv_spool_is_empty(dir), 0) << "read but not acknowledged";
  int pct = -1;
  uint64_t total = 0;
  ASSERT_EQ(kv_spool_stats(dir, pct, total), 0);
  EXPECT_GT(total, 0u);
  EXPECT_LT(pct, 70) << "two of three records acknowledged";
  ASSERT_EQ(kv_spool_ack(*r), 0);
  kv_spoolreader_free(r);
  EXPECT_EQ(kv_spool_is_empty(dir), 1);
  ASSERT_EQ(kv_spool_stats(dir, pct, total), 0);
  EXPECT_LT(pct, 100) << "the trailers stay unread";
  EXPECT_GT(pct, 80);
  EXPECT_TRUE(read_ids(dir).empty());
}

TEST_F(KvSpool, FilesOnDisk) {
  mode_t old = umask(0);
  const long before = time(nullptr);
  ASSERT_EQ(write_record(dir, record("1")), 0);
  const long after = time(nullptr);
  EXPECT_EQ(umask(old), 0u) << "the umask is left alone";
  auto sp = files(".sp"), sr = files(".sr");
  ASSERT_EQ(sp.size(), 1u);
  ASSERT_EQ(sr.size(), 1u);
  unsigned sec = 0, ctr = 0, series = 9;
  ASSERT_EQ(sscanf(sp[0].c_str(), "kv.%u.%u-%u.sp", &sec, &ctr, &series), 3) << sp[0];
  EXPECT_EQ(series, 0u);
  // Named after the second it was written in.
  EXPECT_GE(long(sec), before);
  EXPECT_LE(long(sec), after);
  EXPECT_EQ(sp[0].substr(0, sp[0].size() - 1) + "r", sr[0]);
  struct stat st;
  ASSERT_EQ(stat(path(sp[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(path(sr[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::string f = frame_of(record("1"));
  std::ifstream in(path(sp[0]), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "KV+SPOOL" + f + le32(uint32_t(f.size())));
  EXPECT_EQ(mark_value(path(sr[0])), 8u);
  EXPECT_EQ(read_ids(dir), strs{"1"});
  EXPECT_EQ(mark_value(path(sr[0])), 8u + f.size());

  // One writer, several records: each frame replaces the previous trailer.
  auto w = kv_spoolwriter_new(dir);
  ASSERT_TRUE(w);
  ASSERT_EQ(kv_spool_write(*w, record("2")), 0);
  ASSERT_EQ(kv_spool_write(*w, record("3")), 0);
  std::string f2 = frame_of(record("2")), f3 = frame_of(record("3"));
  std::ifstream in2(w->path, std::ios::binary);
  std::string bytes2((std::istreambuf_iterator<char>(in2)), {});
  EXPECT_EQ(bytes2, "KV+SPOOL" + f2 + f3 + le32(uint32_t(f3.size())));
  kv_spoolwriter_free(w);
  EXPECT_EQ(read_ids(dir), (strs{"2", "3"}));
}

TEST(KvSpoolOrder, SortTable) {
  // Each name sorts before the next.
  const strs order = {"/d/kv.99.999-0.sp",  "/d/kv.100.001-0.sp", "/d/kv.100.001-1.sp",
                      "/d/kv.100.001-2.sp", "/d/kv.100.001-10.sp", "/d/kv.100.002-0.sp",
                      "/d/kv.100.999-0.sp", "/d/kv.100.1000-0.sp", "/d/kv.101.000-0.sp",
                      "/d/kv.1000.001-0.sp", "/d/other.sp"};
  for (size_t i = 0; i < order.size(); i++)
    for (size_t j = 0; j < order.size(); j++)
      EXPECT_EQ(spool_sort(order[i], order[j]), i < j) << order[i] << " vs " << order[j];
}

TEST_F(KvSpool, ReplayOrderAcrossSecondsAndCounters) {
  unsigned now = unsigned(time(nullptr));
  // Two writers in this second get consecutive counters, series 0.
  ASSERT_EQ(write_record(dir, record("w1")), 0);
  ASSERT_EQ(write_record(dir, record("w2")), 0);
  auto sp = files(".sp");
  ASSERT_EQ(sp.size(), 2u);
  unsigned s1, c1, s2, c2, z1, z2;
  sscanf(sp[0].c_str(), "kv.%u.%u-%u.sp", &s1, &c1, &z1);
  sscanf(sp[1].c_str(), "kv.%u.%u-%u.sp", &s2, &c2, &z2);
  if (s1 == s2) {
    EXPECT_EQ(c1 + 1, c2);
  }
  EXPECT_EQ(z1 + z2, 0u);
  // Files of earlier seconds, written by hand, out of name order.
  char name[64];
  snprintf(name, sizeof name, "kv.%u.010-0.sp", now - 100);
  put_data_file(dir, name, {frame_of(record("old10"))});
  snprintf(name, sizeof name, "kv.%u.002-1.sp", now - 100);
  put_data_file(dir, name, {frame_of(record("old2s1"))});
  snprintf(name, sizeof name, "kv.%u.002-0.sp", now - 100);
  put_data_file(dir, name, {frame_of(record("old2"))});
  snprintf(name, sizeof name, "kv.%u.500-0.sp", now - 200);
  put_data_file(dir, name, {frame_of(record("older"))});
  EXPECT_EQ(read_ids(dir, false), (strs{"older", "old2", "old2s1", "old10", "w1", "w2"}));

  // A file from a later second and a high counter (an earlier run within the
  // same second, or a clock set back): the next record still sorts after it.
  snprintf(name, sizeof name, "kv.%u.700-0.sp", now + 100);
  put_data_file(dir, name, {frame_of(record("future"))});
  ASSERT_EQ(write_record(dir, record("w3")), 0);
  // A reusable file of another name form replays last: writers leave it be.
  put_data_file(dir, "other.sp", {});
  ASSERT_EQ(write_record(dir, record("w4")), 0);
  ASSERT_EQ(write_record(dir, record("w5")), 0);
  EXPECT_EQ(fs::file_size(path("other.sp")), 8u);
  EXPECT_EQ(read_ids(dir),
            (strs{"older", "old2", "old2s1", "old10", "w1", "w2", "future", "w3", "w4", "w5"}));
}

TEST_F(KvSpool, NewFilesNeverReuseAName) {
  // Counters far above this process's own, which grows with every new file
  // of earlier tests run in the same process.
  unsigned later = unsigned(time(nullptr)) + 100;
  const unsigned c = 900000;
  char name[64];
  snprintf(name, sizeof name, "kv.%u.%u-0.sp", later, c);
  put_data_file(dir, name, {frame_of(record("a"))}, 8);
  // A stale mark of the next name, and a non-file in the place after it.
  snprintf(name, sizeof name, "kv.%u.%u-0.sr", later, c + 1);
  put_file(path(name), le32(4000));
  snprintf(name, sizeof name, "kv.%u.%u-0.sp", later, c + 2);
  ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0);
  snprintf(name, sizeof name, "kv.%u.%u-0.sr", later, c + 2);
  put_file(path(name), le32(9999));

  ASSERT_EQ(write_record(dir, record("b")), 0);
  snprintf(name, sizeof name, "kv.%u.%u-0.sr", later, c + 1);
  EXPECT_EQ(mark_value(path(name)), 8u) << "fresh mark";
  ASSERT_EQ(write_record(dir, record("c")), 0);
  snprintf(name, sizeof name, "kv.%u.%u-0.sp", later, c + 3);
  EXPECT_TRUE(exists(name)) << "the name in use was passed over";
  snprintf(name, sizeof name, "kv.%u.%u-0.sr", later, c + 2);
  EXPECT_EQ(mark_value(path(name)), 9999u) << "untouched";
  EXPECT_EQ(read_ids(dir), (strs{"a", "b", "c"}));
}

TEST_F(KvSpool, LimitsFileForms) {
  struct {
    const char *content;  // nullptr: no file
    int64_t dir_limit;    // -1: unchanged
  } cases[] = {
      {"100k", 102400}, {"100K\n", 102400}, {"2M", 2097152}, {"0", 0},       {"4096", 4096},
      {"4096\n", 4096}, {"1g", 1073741824}, {"5x", -1},      {"", -1},       {"k", -1},
      {"-5k", -1},      {"3g", -1},         {"1t", -1},      {nullptr, -1},
  };
  for (auto &c : cases) {
    kv_spool_set_dir_limit(7770);
    unlink(path("limits").c_str());
    if (c.content) put_file(path("limits"), c.content);
    int64_t want = c.dir_limit < 0 ? 7770 : c.dir_limit;
    EXPECT_EQ(kv_spool_read_limits(dir), want / 10) << (c.content ? c.content : "(none)");
    EXPECT_EQ(kv_spool_dir_limit(), want) << (c.content ? c.content : "(none)");
  }
}

TEST_F(KvSpool, AttritionOrder) {
  // 120 files of 1 KiB under a limit of 100 KiB: 21 go. The oldest is held by
  // a writer; ten are consumed.
  put_file(path("limits"), "100k");
  kv_set s = record("x");
  kv_add(s, "pad", "");
  std::string f = frame_of(record("x", 1024 - 8 - 4 - frame_of(s).size()));
  ASSERT_EQ(f.size() + 12, 1024u);
  const std::set<int> consumed = {5, 50, 60, 70, 80, 90, 100, 110, 115, 119};
  for (int i = 0; i < 120; i++) {
    char name[64];
    snprintf(name, sizeof name, "kv.%d.001-0.sp", 1000 + i);
    put_data_file(dir, name, {f}, consumed.count(i) ? uint32_t(8 + f.size()) : 8);
    struct timespec t[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
    utimensat(AT_FDCWD, path(name).c_str(), t, 0);
  }
  int held = open(path("kv.1000.001-0.sp").c_str(), O_RDWR);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

  ASSERT_EQ(sp_attrition(dir), 0);
  std::set<int> gone;
  for (int i = 0; i < 120; i++) {
    char name[64];
    snprintf(name, sizeof name, "kv.%d.001-0.s", 1000 + i);
    bool data = exists(std::string(name) + "p"), mark = exists(std::string(name) + "r");
    EXPECT_EQ(data, mark) << i;
    if (!data) gone.insert(i);
  }
  std::set<int> want = consumed;
  for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12}) want.insert(i);
  EXPECT_EQ(gone, want);
  close(held);

  // A limit of 0 switches attrition off.
  put_file(path("limits"), "0");
  ASSERT_EQ(sp_attrition(dir), 0);
  EXPECT_EQ(files(".sp").size(), 99u);
}

// With a policy, attrition goes by the rank of the unread records: consumed
// files first, then the lowest rank, oldest first; records of the keep rank
// stay beyond the limit up to its keep factor, then the oldest go. Each
// attrition reports once what it dropped.
std::vector<std::pair<std::vector<std::string>, bool>> reports;

TEST_F(KvSpool, AttritionPolicyRanks) {
  // 20 files of 1 KiB: every fifth a start (kept), the one after it a data
  // transfer (rank 1), the others meter values (rank 0); the last consumed.
  auto frame = [](const std::string &action) {
    kv_set s;
    kv_add(s, "action", action);
    kv_add(s, "pad", "");
    const size_t bare = frame_of(s).size();
    kv_add(s, "pad", std::string(1024 - 12 - bare, 'p'));
    return frame_of(s);
  };
  auto action_of = [](int i) {
    return i % 5 == 0 ? "/StartTransaction" : i % 5 == 1 ? "/DataTransfer" : "/MeterValues";
  };
  for (int i = 0; i < 20; i++) {
    char name[64];
    snprintf(name, sizeof name, "kv.%d.001-0.sp", 1000 + i);
    const std::string f = frame(action_of(i));
    ASSERT_EQ(f.size() + 12, 1024u);
    put_data_file(dir, name, {f}, i == 19 ? uint32_t(8 + f.size()) : 8);
    struct timespec t[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
    utimensat(AT_FDCWD, path(name).c_str(), t, 0);
  }
  reports.clear();
  kv_spool_set_attrition_policy(
      dir, {.rank = [](const kv_set &s) {
              const kv_pair *a = kv_set_find(s, "action");
              return a->value == "/StartTransaction" ? 2 : a->value == "/DataTransfer" ? 1 : 0;
            },
            .keep_rank = 2,
            .keep_factor = 2,
            .dropped = [](const std::string &, const std::vector<std::string> &actions,
                          bool kept) { reports.emplace_back(actions, kept); }});
  auto left = [&] {
    std::set<int> v;
    for (int i = 0; i < 20; i++)
      if (exists("kv." + std::to_string(1000 + i) + ".001-0.sp")) v.insert(i);
    return v;
  };
  struct Step {
    const char *limit;
    std::set<int> left;
    std::vector<std::string> dropped;  // in one report, nothing when empty
    bool kept_dropped;
  } steps[] = {
      // 20 KiB over 10 KiB: the consumed file, then ten meter values.
      {"10k", {0, 1, 5, 6, 10, 11, 15, 16, 18}, std::vector<std::string>(10, "/MeterValues"), false},
      // Below the limit: nothing.
      {"10k", {0, 1, 5, 6, 10, 11, 15, 16, 18}, {}, false},
      // 3 KiB: the last meter value, then the data transfers; the starts
      // stay above the limit while below twice it.
      {"3k", {0, 5, 10, 15},
       {"/MeterValues", "/DataTransfer", "/DataTransfer", "/DataTransfer", "/DataTransfer"}, false},
      // 1 KiB: the starts go, oldest first, until below twice the limit.
      {"1k", {15}, {"/StartTransaction", "/StartTransaction", "/StartTransaction"}, true},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.limit);
    reports.clear();
    put_file(path("limits"), st.limit);
    ASSERT_EQ(sp_attrition(dir), 0);
    EXPECT_EQ(left(), st.left);
    if (st.dropped.empty()) {
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, st.dropped);
    EXPECT_EQ(reports[0].second, st.kept_dropped);
  }
  kv_spool_set_attrition_policy(dir, {});
}

TEST_F(KvSpool, RewindMakesTheRecordReadableAgain) {
  ASSERT_EQ(write_record(dir, record("1")), 0);
  ASSERT_EQ(write_record(dir, record("2")), 0);
  auto r = kv_spoolreader_new(dir);
  kv_set s;
  EXPECT_EQ(kv_spoolreader_rewind(*r), 0) << "nothing read yet";
  ASSERT_EQ(kv_spool_read(*r, s), 1);
  ASSERT_EQ(kv_spool_ack(*r), 0);  // even an acknowledged record
  ASSERT_EQ(kv_spoolreader_rewind(*r), 0);
  kv_spoolreader_free(r);
  EXPECT_EQ(kv_spool_is_empty(dir), 0);
  EXPECT_EQ(read_ids(dir, false), (strs{"1", "2"}));

  // A rewind that cannot write the mark leaves the record readable.
  ASSERT_EQ(in_child([&] {
              auto r = kv_spoolreader_new(dir);
              kv_set s;
              if (!r || kv_spool_read(*r, s) != 1) return 1;
              signal(SIGXFSZ, SIG_IGN);
              struct rlimit lim = {0, 0};
              setrlimit(RLIMIT_FSIZE, &lim);
              return kv_spoolreader_rewind(*r) == -1 ? 0 : 2;
            }),
            0);
  EXPECT_EQ(files(".sr").size(), 2u);
  EXPECT_EQ(read_ids(dir), (strs{"1", "2"}));
  EXPECT_EQ(kv_spool_is_empty(dir), 1);
}

TEST_F(KvSpool, HeaderOnlyFilesNeitherCountNorStay) {
  // A writer that wrote nothing leaves a header-only file: the spool is empty
  // and the next writer reuses the file.
  auto w = kv_spoolwriter_new(dir);
  ASSERT_TRUE(w);
  std::string first = w->path;
  kv_spoolwriter_free(w);
  EXPECT_EQ(fs::file_size(first), 8u);
  EXPECT_EQ(kv_spool_is_empty(dir), 1);
  w = kv_spoolwriter_new(dir);
  EXPECT_EQ(w->path, first);
  kv_spoolwriter_free(w);

  // The same without its mark (a crash between the two): reused, fresh mark.
  std::string mark = first;
  mark.back() = 'r';
  unlink(mark.c_str());
  ASSERT_EQ(write_record(dir, record("1")), 0);
  EXPECT_EQ(files(".sp").size(), 1u);
  EXPECT_EQ(read_ids(dir), strs{"1"});

  // A record above the per-file limit rolls the writer over; the header-only
  // file it leaves does not make the spool look non-empty, and a reader
  // removes it.
  put_file(path("limits"), "1k");
  ASSERT_EQ(write_record(dir, record("big", 300)), 0);
  auto sp = files(".sp");
  ASSERT_EQ(sp.size(), 3u);
  EXPECT_NE(sp[2].find("-1.sp"), std::string::npos) << sp[2];
  EXPECT_EQ(fs::file_size(path(sp[2])), 8u);
  EXPECT_EQ(kv_spool_is_empty(dir), 0);
  EXPECT_EQ(read_ids(dir), strs{"big"});
  EXPECT_EQ(kv_spool_is_empty(dir), 1);
  EXPECT_FALSE(exists(sp[2]));
}

TEST_F(KvSpool, DamagedFilesAreSetAsideAndReadingGoesOn) {
  std::string good = frame_of(record("a"));
  std::string huge = good;
  huge.replace(4, 4, le32(0xfffffff0));
  std::string small = good;
  small.replace(4, 4, le32(4));
  std::string nottpl = "xyz" + good.substr(3);
  std::string badtype = good;
  badtype[11] = 'i';  // "A(si)"
  struct {
    const char *name;
    std::vector<std::string> frames;
    bool trailer;
    std::string mark;  // mark file content
    strs read;         // records read
    bool kept;         // the damaged file stays
    const char *text;  // on standard error
  } cases[] = {
      {"length beyond the file", {huge}, true, le32(8), {"next"}, false, "possible spool corruption"},
      {"truncated frame", {good.substr(0, good.size() - 5)}, false, le32(8), {"next"}, false,
       "possible spool corruption"},
      {"length below the header", {small}, true, le32(8), {"next"}, false, "possible spool corruption"},
      {"not an image", {nottpl}, true, le32(8), {"next"}, false, "non-tpl input"},
      {"frame does not decode", {badtype}, true, le32(8), {"?", "next"}, true, "tpl_load failed"},
      // A damaged mark hides nothing: the file is read from its start.
      {"mark of 3 bytes", {good}, true, std::string(3, '\x08'), {"a", "next"}, true,
       "bad reader mark"},
      {"mark beyond the end", {good}, true, le32(5000), {"next"}, true, "bad reader mark"},
  };
  for (auto &c : cases) {
    fs::remove_all(dir);
    fs::create_directory(dir);
    put_data_file(dir, "kv.100.001-0.sp", c.frames, 8, c.trailer);
    put_file(path("kv.100.001-0.sr"), c.mark);
    put_data_file(dir, "kv.200.001-0.sp", {frame_of(record("next"))});
    testing::internal::CaptureStderr();
    strs got = read_ids(dir);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.read) << c.name;
    EXPECT_EQ(exists("kv.100.001-0.sp"), c.kept) << c.name;
    EXPECT_EQ(exists("kv.100.001-0.sr"), c.kept) << c.name;
    EXPECT_NE(err.find(c.text), std::string::npos) << c.name << ": " << err;
    EXPECT_TRUE(read_ids(dir).empty()) << c.name;
  }
}

TEST_F(KvSpool, BrokenTailKeepsUnacknowledgedRecords) {
  std::string f1 = frame_of(record("1")), f2 = frame_of(record("2"));
  put_data_file(dir, "kv.100.001-0.sp", {f1, f2.substr(0, 20)}, 8, false);
  put_data_file(dir, "kv.200.001-0.sp", {frame_of(record("3"))});
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_ids(dir, false), (strs{"1", "3"}));
  EXPECT_TRUE(exists("kv.100.001-0.sp")) << "record 1 is not acknowledged";
  EXPECT_EQ(read_ids(dir, true), (strs{"1", "3"}));
  EXPECT_TRUE(read_ids(dir).empty());
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(exists("kv.100.001-0.sp"));

  // An incomplete frame in a file that a writer holds is being written: left alone.
  put_data_file(dir, "kv.300.001-0.sp", {f1.substr(0, 20)}, 8, false);
  int held = open(path("kv.300.001-0.sp").c_str(), O_RDWR);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(read_ids(dir).empty());
  EXPECT_TRUE(exists("kv.300.001-0.sp"));
  close(held);
}

TEST_F(KvSpool, SecondReaderDoesNotSeeFilesOfTheFirst) {
  ASSERT_EQ(write_record(dir, record("1")), 0);
  auto r1 = kv_spoolreader_new(dir);
  ASSERT_TRUE(r1);
  EXPECT_TRUE(read_ids(dir).empty());
  kv_set s;
  EXPECT_EQ(kv_spool_read(*r1, s), 1);
  EXPECT_EQ(kv_spoolreader_new(dir + "/missing"), nullptr);
  int pct;
  uint64_t total;
  EXPECT_EQ(kv_spool_stats(dir + "/missing", pct, total), -1);
}

TEST_F(KvSpool, KeptReaderAndRememberedConsumedFiles) {
  // A reader kept open sees records written after it was opened, in order,
  // and a writer appending to a file it has consumed.
  ASSERT_EQ(write_record(dir, record("1")), 0);
  auto r = kv_spoolreader_new(dir);
  ASSERT_TRUE(r);
  kv_set s;
  auto next_id = [&]() -> std::string {
    if (kv_spool_read(*r, s) != 1) return "none";
    EXPECT_EQ(kv_spool_ack(*r), 0);
    return kv_set_find(s, "id")->value;
  };
  EXPECT_EQ(next_id(), "1");
  EXPECT_EQ(next_id(), "none");
  auto w = kv_spoolwriter_new(dir);
  ASSERT_EQ(kv_spool_write(*w, record("2")), 0);
  EXPECT_EQ(next_id(), "2");
  EXPECT_EQ(next_id(), "none");
  ASSERT_EQ(kv_spool_write(*w, record("3")), 0);
  EXPECT_EQ(next_id(), "3") << "appended to a consumed file its writer still holds";
  kv_spoolwriter_free(w);
  ASSERT_EQ(write_record(dir, record("4")), 0);
  ASSERT_EQ(write_record(dir, record("5")), 0);
  EXPECT_EQ(next_id(), "4");
  EXPECT_EQ(kv_spool_is_empty(dir), 0);
  EXPECT_EQ(next_id(), "5");
  EXPECT_EQ(kv_spool_is_empty(dir), 1);

  // A rewind makes a consumed file readable again for every reader of the
  // process, whatever the spelling of the directory.
  struct timespec pause = {0, 150000000};  // past the time in which file times could repeat
  nanosleep(&pause, nullptr);
  EXPECT_EQ(kv_spool_is_empty(dir), 1);
  ASSERT_EQ(kv_spoolreader_rewind(*r), 0);
  kv_spoolreader_free(r);
  EXPECT_EQ(kv_spool_is_empty(dir + "/"), 0);
  EXPECT_EQ(read_ids(dir + "//"), strs{"5"});
  EXPECT_EQ(kv_spool_is_empty(dir), 1);

  // Consumed files replaced under the same names (and in a directory made
  // anew under the same path) are read: the process does not go by name.
  auto sp = files(".sp");
  fs::remove_all(dir);
  fs::create_directory(dir);
  for (size_t i = 0; i < sp.size(); i++) put_data_file(dir, sp[i], {frame_of(record("n" + std::to_string(i)))});
  EXPECT_EQ(kv_spool_is_empty(dir), 0);
  EXPECT_EQ(read_ids(dir), (strs{"n0", "n1", "n2", "n3"}));
  nanosleep(&pause, nullptr);
  EXPECT_TRUE(read_ids(dir).empty());
  for (size_t i = 0; i < sp.size(); i++) {
    unlink(path(sp[i]).c_str());
    put_data_file(dir, sp[i], {frame_of(record("m" + std::to_string(i)))});
  }
  EXPECT_EQ(read_ids(dir), (strs{"m0", "m1", "m2", "m3"}));
}

// A lost or damaged reader mark never costs a record: the file is read from
// the last frame boundary at or before the mark (a record may come twice).
TEST_F(KvSpool, BadMarksDropNoRecord) {
  std::string a = frame_of(record("a")), b = frame_of(record("b"));
  const uint32_t after_a = 8 + static_cast<uint32_t>(a.size());
  const uint32_t end = after_a + static_cast<uint32_t>(b.size());
  struct {
    const char *name;
    std::string mark;  // mark file content; "-" for no mark file
    strs read;
    const char *text;  // on standard error ("" for nothing)
  } cases[] = {
      {"no mark", "-", {"a", "b", "next"}, "bad reader mark"},
      {"empty mark", "", {"a", "b", "next"}, "bad reader mark"},
      {"mark of 5 bytes", le32(after_a) + "x", {"a", "b", "next"}, "bad reader mark"},
      {"mark 0", le32(0), {"a", "b", "next"}, "bad reader mark"},
      {"mark inside the first frame", le32(11), {"a", "b", "next"}, "inside a frame"},
      {"mark inside the second frame", le32(after_a + 3), {"b", "next"}, "inside a frame"},
      {"mark inside the trailer", le32(end + 2), {"next"}, "inside a frame"},
      {"mark beyond the end", le32(end + 100), {"next"}, "beyond the end"},
      {"mark at the second frame", le32(after_a), {"b", "next"}, ""},
      {"mark at the trailer", le32(end), {"next"}, ""},
  };
  for (auto &c : cases) {
    fs::remove_all(dir);
    fs::create_directory(dir);
    put_data_file(dir, "kv.100.001-0.sp", {a, b});
    if (std::string(c.mark) == "-")
      fs::remove(path("kv.100.001-0.sr"));
    else
      put_file(path("kv.100.001-0.sr"), c.mark);
    put_data_file(dir, "kv.200.001-0.sp", {frame_of(record("next"))});
    EXPECT_EQ(talvend::kv_spool_is_empty(dir), 0) << c.name;
    testing::internal::CaptureStderr();
    strs got = read_ids(dir);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.read) << c.name;
    if (*c.text)
      EXPECT_NE(err.find(c.text), std::string::npos) << c.name << ": " << err;
    else
      EXPECT_EQ(err, "") << c.name;
    EXPECT_EQ(mark_value(path("kv.100.001-0.sr")), end) << c.name;  // repaired, then consumed
    EXPECT_TRUE(read_ids(dir).empty()) << c.name;
  }
}

// A frame header claiming gigabytes, on a file that really is that large
// (sparse), is refused before anything is allocated for it.
TEST_F(KvSpool, HugeFrameOnAHugeFileIsRefused) {
  std::string f = frame_of(record("a"));
  const uint32_t len = 0x7fff0000;
  f.replace(4, 4, le32(len));
  put_data_file(dir, "kv.100.001-0.sp", {f});
  ASSERT_EQ(truncate(path("kv.100.001-0.sp").c_str(), 8 + static_cast<off_t>(len) + 4), 0);
  put_data_file(dir, "kv.200.001-0.sp", {frame_of(record("next"))});
  testing::internal::CaptureStderr();
  strs got = read_ids(dir);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, strs{"next"});
  EXPECT_NE(err.find("refused"), std::string::npos) << err;
  EXPECT_FALSE(exists("kv.100.001-0.sp"));
}

// New records are found even when the directory's modification time does
// not move (coarse time stamps): a listing lives at most a second.
TEST_F(KvSpool, NewRecordsSeenWithTheDirectoryTimeHeldFixed) {
  const struct timespec fixed[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(write_record(dir, record("a")), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), fixed, 0), 0);
  EXPECT_EQ(talvend::kv_spool_is_empty(dir), 0);
  auto reader = talvend::kv_spoolreader_new(dir);
  ASSERT_NE(reader, nullptr);
  talvend::kv_set s;
  ASSERT_EQ(talvend::kv_spool_read(*reader, s), 1);
  ASSERT_EQ(talvend::kv_spool_ack(*reader), 0);
  EXPECT_EQ(talvend::kv_spool_read(*reader, s), 0);
  EXPECT_EQ(talvend::kv_spool_is_empty(dir), 1);

  ASSERT_EQ(write_record(dir, record("b")), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), fixed, 0), 0);
  usleep(1100 * 1000);
  EXPECT_EQ(talvend::kv_spool_is_empty(dir), 0);
  ASSERT_EQ(talvend::kv_spool_read(*reader, s), 1);
  auto *id = talvend::kv_set_find(s, "id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->value, "b");
}

// Acknowledged and removed: a wholly read file goes with its mark; a file
// a writer still holds only gets its mark, and goes once it is closed.
TEST_F(KvSpool, AcknowledgedRecordsAreRemoved) {
  ASSERT_EQ(write_record(dir, record("1")), 0);
  ASSERT_EQ(write_record(dir, record("2")), 0);
  auto w = kv_spoolwriter_new(dir);
  ASSERT_TRUE(w);
  ASSERT_EQ(kv_spool_write(*w, record("3")), 0);
  const std::string held = w->path;
  auto r = kv_spoolreader_new(dir);
  kv_set s;
  ASSERT_EQ(kv_spool_read(*r, s), 1);
  ASSERT_EQ(kv_spool_read(*r, s), 1);
  ASSERT_EQ(kv_spool_read(*r, s), 1);
  EXPECT_EQ(kv_set_find(s, "id")->value, "3");
  ASSERT_EQ(kv_spool_ack_and_remove(*r), 0);
  kv_spoolreader_free(r);
  EXPECT_EQ(files(".sp"), strs{std::string(spool_base_name(held))});
  EXPECT_EQ(files(".sr").size(), 1u);
  EXPECT_EQ(kv_spool_is_empty(dir), 1);
  ASSERT_EQ(kv_spool_write(*w, record("4")), 0);
  kv_spoolwriter_free(w);
  r = kv_spoolreader_new(dir);
  ASSERT_EQ(kv_spool_read(*r, s), 1);
  EXPECT_EQ(kv_set_find(s, "id")->value, "4");
  ASSERT_EQ(kv_spool_ack_and_remove(*r), 0);
  EXPECT_TRUE(files(".sp").empty());
  EXPECT_TRUE(files(".sr").empty());
}

// Records held in memory are the spool's end: counted by the emptiness
// test, written when a reader has nothing else, in order.
TEST_F(KvSpool, HeldRecordsComeAfterTheFiles) {
  ASSERT_EQ(write_record(dir, record("disk")), 0);
  ASSERT_EQ(kv_spool_hold(dir, record("held1")), 0);
  ASSERT_EQ(kv_spool_hold(dir, record("held2")), 0);
  uint64_t bytes = 0;
  EXPECT_EQ(kv_spool_held(dir, &bytes), 2u);
  EXPECT_EQ(bytes, 2 * frame_of(record("held1")).size());
  EXPECT_EQ(kv_spool_held_actions(dir), (strs{"/MeterValues", "/MeterValues"}));
  EXPECT_EQ(read_ids(dir), (strs{"disk", "held1", "held2"}));
  EXPECT_EQ(kv_spool_held(dir), 0u);
  EXPECT_EQ(kv_spool_is_empty(dir), 1);
  ASSERT_EQ(kv_spool_hold(dir, record("held3")), 0);
  EXPECT_EQ(kv_spool_is_empty(dir), 0);
  strs with_held = kv_spool_held_dirs();
  EXPECT_NE(std::find(with_held.begin(), with_held.end(), dir), with_held.end());
  EXPECT_EQ(kv_spool_write_held(dir), 0u);
  EXPECT_EQ(files(".sp").size(), 4u);
  ASSERT_EQ(kv_spool_hold(dir, record("dropped")), 0);
  EXPECT_EQ(kv_spool_drop_held(dir, 0), 0);
  EXPECT_EQ(kv_spool_drop_held(dir, 0), -1);
  EXPECT_EQ(read_ids(dir), strs{"held3"});
}

// Room on a full file system: consumed files first, then the oldest file
// whose records may all go, one at a time, never one a reader holds.
TEST_F(KvSpool, MakeRoomDropsTheOldestDroppable) {
  auto droppable = [](const kv_set &s) {
    auto *id = kv_set_find(s, "id");
    return id && id->value[0] == 'd';
  };
  std::string f = frame_of(record("x"));
  put_data_file(dir, "kv.100.001-0.sp", {f}, uint32_t(8 + f.size()));  // consumed
  put_data_file(dir, "kv.101.001-0.sp", {frame_of(record("d1"))});
  put_data_file(dir, "kv.102.001-0.sp", {frame_of(record("keep"))});
  put_data_file(dir, "kv.103.001-0.sp", {frame_of(record("d2")), frame_of(record("keep2"))});
  put_data_file(dir, "kv.104.001-0.sp", {frame_of(record("d3"))});
  put_data_file(dir, "kv.105.001-0.sp", {frame_of(record("d4"))});
  for (int i = 0; i < 6; i++) {
    char name[64];
    snprintf(name, sizeof name, "kv.%d.001-0.sp", 100 + i);
    struct timespec t[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
    utimensat(AT_FDCWD, path(name).c_str(), t, 0);
  }
  // A reader holds d3.
  int mark = open(path("kv.104.001-0.sr").c_str(), O_RDWR);
  ASSERT_EQ(flock(mark, LOCK_EX | LOCK_NB), 0);
  strs dropped;
  EXPECT_EQ(kv_spool_make_room(dir, droppable, dropped), 1);
  EXPECT_EQ(dropped, strs{"/MeterValues"});
  EXPECT_FALSE(exists("kv.100.001-0.sp"));
  EXPECT_FALSE(exists("kv.101.001-0.sp"));
  EXPECT_FALSE(exists("kv.101.001-0.sr"));
  EXPECT_EQ(kv_spool_make_room(dir, droppable, dropped), 1);
  EXPECT_FALSE(exists("kv.105.001-0.sp"));
  EXPECT_EQ(kv_spool_make_room(dir, droppable, dropped), 0);
  close(mark);
  EXPECT_EQ(read_ids(dir), (strs{"keep", "d2", "keep2", "d3"}));
}
