// Spool throughput: records written and read per second for Heartbeat-sized
// and 30 KB MeterValues-sized records, and the time to replay a full 500 KiB
// offline spool. Each record gets its own writer; records are read and
// acknowledged one at a time, either with a reader of their own each ("new
// reader") or with one reader kept open across reads ("kept reader").
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "kvspool.h"

using namespace talvend;
using clk = std::chrono::steady_clock;

namespace {

std::string make_dir(const char *limits) {
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/spoolbenchXXXXXX";
  if (!mkdtemp(tmpl.data())) {
    perror("mkdtemp");
    exit(1);
  }
  int fd = open((tmpl + "/limits").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  (void)!write(fd, limits, strlen(limits));
  close(fd);
  return tmpl;
}

kv_set heartbeat() {
  kv_set s;
  kv_add(s, "action", "/Heartbeat");
  return s;
}

kv_set metervalues(std::size_t bytes) {
  kv_set s;
  kv_add(s, "action", "/MeterValues");
  kv_add(s, "logicalconnector", "0T4000000A00.left");
  kv_add(s, "connectorId", "1");
  kv_add(s, "transactionId", "4711");
  char key[32], val[32];
  int samples = bytes > 4096 ? 50 : 1;
  for (int i = 0; i < samples; i++) {
    const char *names[] = {"timestamp", "energy", "power", "soc", "c_r", "c_s", "c_t", "v_r",
                           "v_s", "v_t", "Frequency", "PF"};
    for (const char *n : names) {
      std::snprintf(key, sizeof key, "%s%d", n, i);
      std::snprintf(val, sizeof val, "%f", 230.0 + i);
      kv_add(s, key, val);
    }
  }
  std::string f;
  kv_set_encode(s, f);
  if (f.size() + 12 < bytes) kv_add(s, "data", std::string(bytes - f.size() - 12, 'x'));
  return s;
}

double seconds_since(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

// Writes n records, one writer each; returns records per second.
double write_n(const std::string &dir, const kv_set &s, int n) {
  auto t = clk::now();
  for (int i = 0; i < n; i++) {
    auto w = kv_spoolwriter_new(dir);
    if (!w || kv_spool_write(*w, s) != 0) {
      std::fprintf(stderr, "write failed\n");
      exit(1);
    }
  }
  return n / seconds_since(t);
}

// Reads and acknowledges every record one at a time; returns the count.
int read_all(const std::string &dir, bool kept) {
  int n = 0;
  if (kept) {
    auto r = kv_spoolreader_new(dir);
    kv_set s;
    while (r && kv_spool_read(*r, s) == 1 && kv_spool_ack(*r) == 0) n++;
    return n;
  }
  for (;;) {
    auto r = kv_spoolreader_new(dir);
    kv_set s;
    if (!r || kv_spool_read(*r, s) != 1) break;
    kv_spool_ack(*r);
    n++;
  }
  return n;
}

void rate(const char *name, const kv_set &s, int n, bool kept) {
  std::string dir = make_dir("0");
  std::string f;
  kv_set_encode(s, f);
  double w = write_n(dir, s, n);
  auto t = clk::now();
  int got = read_all(dir, kept);
  double r = got / seconds_since(t);
  std::printf("%-18s %-11s %7zu B  write %9.0f rec/s  read+ack %9.0f rec/s  (%d records)\n", name,
              kept ? "kept reader" : "new reader", f.size(), w, r, got);
  std::filesystem::remove_all(dir);
}

void replay(const char *name, const kv_set &s, bool kept) {
  // Filled without a limit (attrition on every write of a full spool would
  // dominate the set-up), then limited to 500 KiB as the offline spool is.
  std::string dir = make_dir("0");
  std::string f;
  kv_set_encode(s, f);
  int n = int(500 * 1024 / (f.size() + 12));
  write_n(dir, s, n);
  int fd = open((dir + "/limits").c_str(), O_WRONLY | O_TRUNC);
  (void)!write(fd, "500k", 4);
  close(fd);
  kv_spool_read_limits(dir);
  double full = write_n(dir, s, 20);
  auto t = clk::now();
  int got = read_all(dir, kept);
  double sec = seconds_since(t);
  std::printf("replay full 500 KiB spool, %-13s %-11s %6d records in %8.3f s  (%.3f ms/record)"
              "  write when full %6.0f rec/s\n",
              name, kept ? "kept reader" : "new reader", got, sec, got ? sec * 1000 / got : 0.0, full);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (bool kept : {false, true}) {
    rate("Heartbeat", heartbeat(), 500, kept);
    rate("MeterValues 30 KB", metervalues(30 * 1024), 100, kept);
  }
  // Heartbeats never go to the offline spool: its smallest records are
  // status notifications and one-sample meter values of a few hundred bytes.
  // A spool full of Heartbeat-sized records is the worst case of file count.
  for (bool kept : {false, true}) {
    replay("600 B records", metervalues(600), kept);
    replay("Heartbeat", heartbeat(), kept);
    replay("MeterValues", metervalues(30 * 1024), kept);
  }
  return 0;
}
