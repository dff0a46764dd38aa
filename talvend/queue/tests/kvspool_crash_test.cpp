// A writer and reader killed with SIGKILL at random points: afterwards every
// acknowledged record is gone, every other confirmed record is readable
// exactly once, in write order, and no record is torn.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "spool_fixture.h"
#include "testing.h"

using namespace talvend;
using namespace spooltest;

namespace {

// The payload of record n: its length and content follow from n.
std::string payload(long n) { return std::string(size_t(n * 37 % 3000), char('a' + n % 26)); }

void log_line(int fd, char what, long n) {
  std::string line = std::string(1, what) + " " + std::to_string(n) + "\n";
  (void)!write(fd, line.data(), line.size());
}

// The child: writes records from first on (1 to 3 per writer) and now and
// then reads and acknowledges one. Intent and completion go to the log, each
// line one write, so a kill leaves whole lines.
[[noreturn]] void child(const std::string &dir, const std::string &log, long first, unsigned seed) {
  int fd = open(log.c_str(), O_WRONLY | O_APPEND);
  std::mt19937 rng(seed);
  for (long n = first;; ) {
    auto w = kv_spoolwriter_new(dir);
    if (!w) _exit(3);
    int count = 1 + int(rng() % 3);
    for (int i = 0; i < count; i++, n++) {
      kv_set s;
      kv_add(s, "action", "/MeterValues");
      kv_add(s, "id", std::to_string(n));
      kv_add(s, "payload", payload(n));
      log_line(fd, 'w', n);
      if (kv_spool_write(*w, s) != 0) _exit(4);
      log_line(fd, 'W', n);
    }
    kv_spoolwriter_free(w);
    if (rng() % 2 == 0) {
      auto r = kv_spoolreader_new(dir);
      kv_set s;
      if (r && kv_spool_read(*r, s) == 1) {
        long id = std::stol(kv_set_find(s, "id")->value);
        log_line(fd, 'a', id);
        if (kv_spool_ack(*r) != 0) _exit(5);
        log_line(fd, 'A', id);
      }
    }
  }
}

}  // namespace

using KvSpoolCrash = SpoolDir;

TEST_F(KvSpoolCrash, KillDuringWritesAndReads) {
  std::string log = path("test.log");  // not a spool file: ignored by the spool
  put_file(log, "");
  put_file(path("limits"), "0");  // no attrition: every record must stay
  std::mt19937 rng(20240611);
  long next = 1;
  int rounds = 0;
  for (; rounds < 80; rounds++) {
    const auto logged = std::filesystem::file_size(log);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child(dir, log, next, rng());
    // The kill falls at a random point of the child's work, once it has
    // begun (a slow start must not make the round empty).
    ASSERT_TRUE(testkit::wait_until([&] { return std::filesystem::file_size(log) > logged; }));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << WEXITSTATUS(status);
    // Continue after the highest record the log names.
    std::ifstream in(log);
    char what;
    long n;
    while (in >> what >> n) next = std::max(next, n + 1);
  }

  std::map<long, std::string> state;  // n -> the steps the log shows
  std::ifstream in(log);
  char what;
  long n;
  while (in >> what >> n) state[n] += what;
  ASSERT_GT(state.size(), 20u) << "too little happened";

  testing::internal::CaptureStderr();
  auto r = kv_spoolreader_new(dir);
  ASSERT_TRUE(r);
  std::vector<long> ids;
  kv_set s;
  while (kv_spool_read(*r, s) == 1) {
    auto *id = kv_set_find(s, "id");
    auto *p = kv_set_find(s, "payload");
    ASSERT_TRUE(id && p) << "torn record";
    long k = std::stol(id->value);
    EXPECT_EQ(p->value, payload(k)) << "torn record " << k;
    ids.push_back(k);
  }
  testing::internal::GetCapturedStderr();

  std::map<long, int> seen;
  for (long k : ids) seen[k]++;
  int acked = 0, pending = 0;
  for (auto &[k, st] : state) {
    bool written = st.find('W') != std::string::npos;
    bool ack_started = st.find('a') != std::string::npos;
    bool ack_done = st.find('A') != std::string::npos;
    if (ack_done) {
      acked++;
      EXPECT_EQ(seen[k], 0) << "acknowledged record " << k << " read again";
    } else if (written && !ack_started) {
      pending++;
      EXPECT_EQ(seen[k], 1) << "record " << k << " (" << st << ")";
    } else {
      EXPECT_LE(seen[k], 1) << "record " << k << " (" << st << ")";
    }
  }
  for (size_t i = 1; i < ids.size(); i++) EXPECT_LT(ids[i - 1], ids[i]) << "replay order";
  EXPECT_GT(acked, 0);
  EXPECT_GT(pending, 0);
  RecordProperty("rounds", rounds);
  unlink(log.c_str());
}
