#include "root.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
