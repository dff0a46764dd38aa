// The texts renovad takes from outside and its package with the feed file.
#include <gtest/gtest.h>

#include "feed.h"
#include "testing.h"
#include "uci_renovad.h"

namespace {

// One text for feed_parse with the return code, source and address expected from it; rows with -1
// expect both strings empty.
struct FeedCase {
  const char *text;
  int result;
  const char *source;
  const char *url;
};

TEST(Feed, ReadBack) {
  const FeedCase cases[] = {
      {"src main http://feed.example.com/a\ndest root /\n", 0, "main", "http://feed.example.com/a"},
      {"src/gz main ftp://f.example.com/p\n", 0, "gz main", "ftp://f.example.com/p"},
      {"src main https://h/x", -1, "", ""},           // no line end
      {"src main /local/dir\n", -1, "", ""},          // no protocol
      {"http://h/x\nsrc main\n", -1, "", ""},         // src after the address
      {"srchttp://h\n", -1, "", ""},                  // no name before the address
      {"", -1, "", ""},
  };
  for (const FeedCase &c : cases) {
    // Fresh strings for each row, so an address or source left by an earlier row can't leak into
    // one that expects them empty.
    std::string source, url;
    EXPECT_EQ(renovad::feed_parse(c.text, source, url), c.result) << c.text;
    EXPECT_EQ(source, c.source) << c.text;
    EXPECT_EQ(url, c.url) << c.text;
  }
  // The writer and the three readers must agree on one format. As feed_parse refuses a line
  // without an end, feed_text has to supply the newline itself.
  std::string source, url;
  ASSERT_EQ(renovad::feed_parse(renovad::feed_text("main", "http://h/p"), source, url), 0);
  EXPECT_EQ(source, "main");
  EXPECT_EQ(url, "http://h/p");
  std::string path, name;
  ASSERT_EQ(renovad::feed_path_url(renovad::feed_text("main", "http://h/p"), path), 0);
  EXPECT_EQ(path, "http://h/p");
  ASSERT_EQ(renovad::feed_list_name(renovad::feed_text("main", "http://h/p"), name), 0);
  EXPECT_EQ(name, "main");
}

TEST(Feed, FieldsFromOutside) {
  EXPECT_TRUE(renovad::feed_url_valid("http://feed.example.com/a?b=c"));
  // The address ends up on a line of the feed file, so a line break inside it would add a second
  // src entry, and a blank would split the line into more fields.
  for (const char *bad : {"", "http://a b", "http://a\nsrc x http://b", "http://a\t", "http://a\x7f"})
    EXPECT_FALSE(renovad::feed_url_valid(bad)) << bad;
  EXPECT_TRUE(renovad::version_valid("2.10.3"));
  // Exactly three numeric parts pass: two, four, an empty middle part or a trailing space are all
  // refused, as is a word such as "latest".
  for (const char *bad : {"latest", "2.10", "2.10.3.4", "2.10.3 ", "a.b.c", "2..3", ""})
    EXPECT_FALSE(renovad::version_valid(bad)) << bad;
  EXPECT_TRUE(renovad::packages_index_valid("1.2.3.Packages"));
  // The whole name has to match, in this case of letters: a full three-part version, then
  // ".Packages" with nothing after it, so no "/../" can follow.
  for (const char *bad : {"Packages", "1.2.Packages", "1.2.3.Packages/../x", "1.2.3.packages"})
    EXPECT_FALSE(renovad::packages_index_valid(bad)) << bad;
  EXPECT_TRUE(renovad::download_url_valid("https://h:8443/img/fw-1.2.bin"));
  // Stricter than feed_url_valid, which takes a query: the last component becomes the name of the
  // local image file. Thus "img/", "..", a bare host, a blank and "?y=1" are refused, as are
  // schemes such as file and gopher.
  for (const char *bad : {"file:///etc/shadow", "https://h/img/", "https://h/img/..", "https://h", "gopher://h/x",
                          "https://h/a b.bin", "https://h/x?y=1"})
    EXPECT_FALSE(renovad::download_url_valid(bad)) << bad;
  EXPECT_EQ(renovad::last_component("https://h/img/fw.bin"), "fw.bin");
  EXPECT_EQ(renovad::directory_part("https://h/img/fw.bin"), "https://h/img");
}

TEST(Feed, PackageLines) {
  using V = std::vector<std::string>;
  // Only the first two " - " separate fields; a later one stays in the description, so "text -
  // more" comes back whole.
  EXPECT_EQ(renovad::split_package_line("a - 1.0"), (V{"a", "1.0"}));
  EXPECT_EQ(renovad::split_package_line("a - 1.0 - text - more"), (V{"a", "1.0", "text - more"}));
  EXPECT_EQ(renovad::split_package_line("lonely"), (V{"lonely"}));
}

// The package with its defaults, the feed file written and read back, and
// the factory copy for "korvrev" addresses.
TEST(Package, FeedFileFollowsThePackage) {
  testkit::TempRoot root{"renovad-pkg"};
  ASSERT_EQ(uci_renovad_init(), 0);
  EXPECT_STREQ(uci_renovad_common_state_get(), "ready");
  EXPECT_STREQ(uci_renovad_common_auto_expr_get(), "0 0 0 * * *");
  EXPECT_STREQ(uci_renovad_opkg_feeds_packages_get(), "Packages");
  EXPECT_FALSE(uci_renovad_sysupgrade_booting_from_sysupgrade_get());
  EXPECT_EQ(merge_source_and_url(), -1);  // no feed file yet

  root.write("etc/opkg/opkg.conf", "src main http://feed.example.com/a\ndest root /\n");
  ASSERT_EQ(merge_source_and_url(), 0);
  EXPECT_STREQ(uci_renovad_opkg_feeds_source_get(), "main");
  EXPECT_STREQ(uci_renovad_common_url_get(), "http://feed.example.com/a");
  ASSERT_EQ(uci_renovad_common_url_set("http://feed.example.com/b"), 0);
  // The rebuilt file takes source and address from the package, here "main" and the new /b
  // address, and gains the fixed ram and overlay lines that the file read before did not have.
  ASSERT_EQ(build_from_uci_opkg_conf(), 0);
  EXPECT_EQ(testkit::slurp(root.path("etc/opkg/opkg.conf")),
            "src main http://feed.example.com/b\ndest root /\ndest ram /tmp\noption overlay_root /overlay\n");
  ASSERT_EQ(uci_renovad_commit(), 0);
  EXPECT_NE(testkit::slurp(root.path("etc/config/renovad")).find("option url 'http://feed.example.com/b'"),
            std::string::npos);

  // korvrev: the factory file, from the encrypted store or else the serial one.
  ASSERT_EQ(uci_renovad_common_url_set("http://korvrev.example.com/feed"), 0);
  // Neither factory file exists yet, so the build reports failure.
  EXPECT_EQ(build_from_uci_opkg_conf(), -1);
  root.write("serialnumber/etc/opkg/opkg.conf", "src factory http://factory/serial\n");
  ASSERT_EQ(build_from_uci_opkg_conf(), 0);
  EXPECT_EQ(testkit::slurp(root.path("etc/opkg/opkg.conf")), "src factory http://factory/serial\n");
  // The serial copy is still there, so this shows that the encrypted store wins when both exist.
  // Either is copied as it stands, without the package's address or the fixed lines.
  root.write("etc/ecryptfs/opkg/opkg.conf", "src factory http://factory/ecryptfs\n");
  ASSERT_EQ(build_from_uci_opkg_conf(), 0);
  EXPECT_EQ(testkit::slurp(root.path("etc/opkg/opkg.conf")), "src factory http://factory/ecryptfs\n");
  uci_renovad_free();
}

}  // namespace
