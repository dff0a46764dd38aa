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
