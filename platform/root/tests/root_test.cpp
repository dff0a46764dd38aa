#include "root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

TEST(Root, PathsResolveUnderTheRootPrefix) {
  struct Case {
    const char *root;
    const char *in;
    const char *out;
  } cases[] = {
      {nullptr, "/etc/config", "/etc/config"},
      {"", "/etc/config", "/etc/config"},
      {"/", "/etc/config", "/etc/config"},
      {"/tmp/st", "/etc/config", "/tmp/st/etc/config"},
      {"/tmp/st/", "/var/run/ubus/ubus.sock", "/tmp/st/var/run/ubus/ubus.sock"},
      {"/tmp/st", "relative/file", "relative/file"},
  };
  for (const auto &c : cases) {
    if (c.root)
      setenv("STATION_ROOT", c.root, 1);
    else
      unsetenv("STATION_ROOT");
    EXPECT_EQ(station::path(c.in), c.out) << (c.root ? c.root : "(unset)") << " " << c.in;
  }
  unsetenv("STATION_ROOT");
}

TEST(Root, HostnameOverride) {
  setenv("STATION_HOSTNAME", "7A1234567890", 1);
  EXPECT_EQ(station::hostname(), "7A1234567890");
  unsetenv("STATION_HOSTNAME");
  EXPECT_FALSE(station::hostname().empty());
}

TEST(Root, ClockUnderARootIsRecordedNotSet) {
  char dir[] = "/tmp/root_clock_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("STATION_ROOT", dir, 1);
  EXPECT_EQ(station::set_clock(1700000000), 0);
  EXPECT_EQ(station::set_clock(1700000060), 0);
  std::string file = std::string(dir) + "/var/run/clock_set";
  std::ifstream in(file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "1700000000\n1700000060\n");
  unsetenv("STATION_ROOT");
  std::filesystem::remove_all(dir);
}

TEST(Root, UptimeFromTheRootOrTheKernel) {
  char dir[] = "/tmp/root_uptime_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("STATION_ROOT", dir, 1);
  long up = -5;
  ASSERT_EQ(station::uptime(up), 0) << "no file: the kernel's";
  EXPECT_GT(up, 0);
  std::filesystem::create_directories(std::string(dir) + "/proc");
  const struct {
    const char *text;
    int rc;
    long seconds;
  } cases[] = {{"12.34 40.00\n", 0, 12}, {"31 1\n", 0, 31}, {"", -1, -5}, {"-3 1\n", -1, -5}, {"x\n", -1, -5}};
  for (const auto &c : cases) {
    std::ofstream(std::string(dir) + "/proc/uptime") << c.text;
    long s = -5;
    EXPECT_EQ(station::uptime(s), c.rc) << c.text;
    EXPECT_EQ(s, c.seconds) << c.text;
  }
  unsetenv("STATION_ROOT");
  std::filesystem::remove_all(dir);
}

TEST(Root, PeakResidentFromTheRootOrTheProcess) {
  char dir[] = "/tmp/root_rss_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("STATION_ROOT", dir, 1);
  EXPECT_GT(station::peak_resident_kb(), 100) << "no file: the process's own";
  std::filesystem::create_directories(std::string(dir) + "/proc/self");
  const struct {
    const char *text;
    long kb;
  } cases[] = {{"Name:\tx\nVmHWM:\t40960 kB\nVmRSS:\t1 kB\n", 40960}, {"VmHWM:\t40959 kB\n", 40959}, {"Name:\tx\n", -1}};
  for (const auto &c : cases) {
    std::ofstream(std::string(dir) + "/proc/self/status") << c.text;
    EXPECT_EQ(station::peak_resident_kb(), c.kb) << c.text;
  }
  unsetenv("STATION_ROOT");
  std::filesystem::remove_all(dir);
}

TEST(Root, WallClockSetForTests) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const time_t kAt = 1780302598;  // 2026-06-01 10:29:58 in Berlin (summer time)
  const struct {
    const char *value;  // nullptr: unset
    time_t start;       // 0: the real clock
    bool runs;
    bool reported;
  } cases[] = {
      {nullptr, 0, true, false},
      {"", 0, true, false},
      {"at 2026-06-01 10:29:58", kAt, false, false},
      {"from 2026-06-01 10:29:58", kAt, true, false},
      {"at 2026-01-01 00:00:00", 1767222000, false, false},
      {"2026-06-01 10:29:58", 0, true, true},
      {"still 2026-06-01 10:29:58", 0, true, true},
      {"at 2026-06-01 10:29", 0, true, true},
      {"at 2026-06-01 10:29:58x", 0, true, true},
      {"at 2026-06-31 10:29:58", 0, true, true},
      {"at 2026-13-01 10:29:58", 0, true, true},
      {"at 2026-06-01 24:00:00", 0, true, true},
      {"at 1969-12-31 23:59:59", 0, true, true},
  };
  for (const auto &c : cases) {
    const std::string what = c.value ? c.value : "(unset)";
    if (c.value)
      setenv("STATION_WALL_CLOCK", c.value, 1);
    else
      unsetenv("STATION_WALL_CLOCK");
    testing::internal::CaptureStderr();
    const time_t real = time(nullptr);
    const time_t first = station::now();
    station::now();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.reported ? 1 : 0) << what << ": " << err;
    const time_t start = c.start ? c.start : real;
    EXPECT_GE(first, start) << what;
    EXPECT_LE(first, start + 1) << what;
    // The same clock in milliseconds: a clock that stands still at its whole
    // second, and the seconds of now() never ahead of it.
    const int64_t ms = station::now_ms();
    EXPECT_GE(ms / 1000, first) << what;
    EXPECT_LE(ms / 1000, first + 1) << what;
    if (!c.runs) EXPECT_EQ(ms, static_cast<int64_t>(c.start) * 1000) << what;
    if (c.reported) continue;
    // A clock that runs shows the next second within 1.5 s; one that stands
    // still gives the same instant however often it is read.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    bool moved = false;
    while (!moved && std::chrono::steady_clock::now() < until) {
      moved = station::now() != first;
      if (!moved) usleep(10000);
    }
    EXPECT_EQ(moved, c.runs) << what;
  }
  unsetenv("STATION_WALL_CLOCK");
  unsetenv("TZ");
  tzset();
}
