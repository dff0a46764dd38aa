// The shared helpers: text limits, serial numbers, little-endian fields and
// directory creation.
#include "util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(Util, CutAndAbsent) {
  EXPECT_EQ(cut(nullptr, 4), "");
  EXPECT_EQ(cut("abc", 4), "abc");
  EXPECT_EQ(cut("abcdef", 4), "abcd");
  EXPECT_EQ(cut("abcd", 0), "");
  EXPECT_TRUE(absent(nullptr));
  EXPECT_TRUE(absent(""));
  EXPECT_FALSE(absent(" "));
}

TEST(Util, Utf8Decode) {
  struct Case {
    std::string text;
    bool valid;
    std::vector<uint32_t> points;
  } cases[] = {
      {"", true, {}},
      {"a\x7f", true, {0x61, 0x7f}},
      {"\xc2\x80\xdf\xbf", true, {0x80, 0x7ff}},
      {"\xe0\xa0\x80\xef\xbf\xbf", true, {0x800, 0xffff}},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true, {0x10000, 0x10ffff}},
      {"\x80", false, {}},                 // a continuation byte alone
      {"\xc3", false, {}},                 // cut short at the end
      {"\xe2\x80", false, {}},
      {"\xc3(", false, {}},                // a lead byte without its continuation
      {"\xc0\xaf", false, {}},            // overlong
      {"\xe0\x80\xaf", false, {}},
      {"\xf0\x80\x80\xaf", false, {}},
      {"\xed\xa0\x80", false, {}},       // a surrogate
      {"\xf4\x90\x80\x80", false, {}},  // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", false, {}},
      {"\xff\xfe", false, {}},
  };
  for (const Case &c : cases) {
    std::vector<uint32_t> got;
    EXPECT_EQ(utf8_decode(c.text, got), c.valid) << testing::PrintToString(c.text);
    if (c.valid) EXPECT_EQ(got, c.points) << testing::PrintToString(c.text);
  }
}

TEST(Util, SerialNumbers) {
  struct {
    const char *serial;
    bool valid;
  } cases[] = {{"7K0300000001", true}, {"7K030000000", false}, {"7K03000000012", false},
               {"7k0300000001", false}, {"7K030000000/", false}, {"../../etc/pa", false},
               {"", false},             {nullptr, false}};
  for (const auto &c : cases) EXPECT_EQ(serial_is_valid(c.serial), c.valid) << (c.serial ? c.serial : "null");
}

TEST(Util, LittleEndianFields) {
  unsigned char b[4];
  put_le32(b, 0x11223344u);
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(b[3], 0x11);
  EXPECT_EQ(get_le32(b), 0x11223344u);
  std::string s;
  append_le32(s, 42);
  EXPECT_EQ(s, std::string("\x2a\0\0\0", 4));
  put_le32(b, 0xffffffffu);
  EXPECT_EQ(get_le32(b), 0xffffffffu);
}

TEST(Util, MkdirCreatesParentsAndAcceptsExisting) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "util_test.XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string base = tmpl;
  EXPECT_EQ(mkdir_p((base + "/a/b/c").c_str(), 0777), 0);
  EXPECT_TRUE(std::filesystem::is_directory(base + "/a/b/c"));
  struct stat before {}, after{};
  ASSERT_EQ(stat((base + "/a/b/c").c_str(), &before), 0);
  EXPECT_EQ(mkdir_p((base + "/a/b/c/").c_str(), 0777), 0);
  ASSERT_EQ(stat((base + "/a/b/c").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  std::ofstream(base + "/file") << "x";
  EXPECT_EQ(mkdir_p((base + "/file").c_str(), 0777), -1);
  EXPECT_EQ(mkdir_p((base + "/file/sub").c_str(), 0777), -1);
  EXPECT_EQ(mkdir_p("", 0777), -1);
  EXPECT_EQ(mkdir_p(nullptr, 0777), -1);
  EXPECT_EQ(mkdir_p(("/" + std::string(1100, 'a')).c_str(), 0777), -1);
  std::filesystem::remove_all(base);
}

// The one rule by which the daemons keep secrets out of logs and replies.
TEST(Util, SecretNames) {
  for (const char *name : {"password", "http_auth_password", "ssl_key_passphrase", "provision_secret", "api_token",
                           "psk", "key", "AuthorizationKey", "provision_key", "PASSES"})
    EXPECT_TRUE(secret_name(name)) << name;
  for (const char *name : {"url", "backend_url", "ssl_key_filepath", "client_key_file", "public_key", "keyboard_path",
                           "monkey_path", ""})
    EXPECT_FALSE(secret_name(name)) << name;
}

// Log lines name their source file relative to the repository.
TEST(Util, SourceFileNamesAreRelative) {
  EXPECT_STREQ(__FILE__, "runtime/util/tests/util_test.cpp");
}

}  // namespace
