#include "root.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
