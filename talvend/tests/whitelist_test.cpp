// Authorization lists: insertion and families, expiry, the DOT files and
// their atomic saving.
#include "whitelist.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "../../runtime/util/tests/log_record.h"
#include "test_root.h"

namespace {

const int64_t kFuture = time(nullptr) + 86400;
const int64_t kPast = time(nullptr) - 86400;
const char *kSerial = "7K0300000001";

// "tag(status)[children]" in pre-order, for comparing whole trees.
std::string shape(const whitelist_entry *e) {
  std::string out = e->idtag + "(" + std::to_string(e->status) + ")";
  if (!e->children.empty()) {
    out += "[";
    for (size_t i = 0; i < e->children.size(); ++i)
      out += (i ? " " : "") + shape(e->children[i].get());
    out += "]";
  }
  return out;
}
std::string shape(const whitelist &l) { return l.root ? shape(l.root.get()) : "none"; }

TEST(Whitelist, InsertBuildsFamilies) {
  whitelist l;
  whitelist_init(&l);
  EXPECT_EQ(whitelist_count(&l), 1);
  EXPECT_EQ(whitelist_insert(&l, "B", "A", kFuture, 1), 0);  // unknown parent A made first
  EXPECT_EQ(shape(l), "0(0)[A(1)[B(1)]]");
  EXPECT_EQ(l.root->children[0]->expiry, kFuture);
  EXPECT_EQ(whitelist_insert(&l, "C", "A", kFuture, 0), 0);
  EXPECT_EQ(whitelist_insert(&l, "D", "", kPast, 0), 0);  // past expiry: expired
  EXPECT_EQ(shape(l), "0(0)[A(1)[B(1) C(0)] D(3)]");
  EXPECT_EQ(whitelist_first_tag(&l), std::string("A"));
  EXPECT_EQ(whitelist_count(&l), 5);
  EXPECT_EQ(whitelist_latest_expiry(&l), kFuture);

  l.changed = 0;
  EXPECT_EQ(whitelist_insert(&l, "C", "A", kFuture, 0), 0);  // nothing new
  EXPECT_EQ(whitelist_insert(&l, "A", "0", kFuture, 1), 0);
  EXPECT_EQ(whitelist_is_dirty(&l), 0);

  EXPECT_EQ(whitelist_insert(&l, "A", nullptr, kFuture, 0), 0);  // status refreshed
  EXPECT_EQ(whitelist_is_dirty(&l), 1);
  EXPECT_EQ(whitelist_insert(&l, "C", "D", kFuture, 0), 0);  // moved, appended last
  EXPECT_EQ(shape(l), "0(0)[A(0)[B(1)] D(3)[C(0)]]");
  EXPECT_EQ(whitelist_insert(&l, "A", "C", kFuture, 0), 0);  // family moves along
  EXPECT_EQ(shape(l), "0(0)[D(3)[C(0)[A(0)[B(1)]]]]");
  EXPECT_EQ(whitelist_insert(&l, "X", "X", kFuture, 0), 0);  // own parent: top level
  EXPECT_EQ(shape(l), "0(0)[D(3)[C(0)[A(0)[B(1)]]] X(0)]");
}

TEST(Whitelist, RefusedInsertions) {
  whitelist l;
  EXPECT_EQ(whitelist_insert(&l, "A", nullptr, kFuture, 0), -1);  // no tree yet
  whitelist_init(&l);
  EXPECT_EQ(whitelist_insert(&l, "0", nullptr, kFuture, 0), -1);
  EXPECT_EQ(whitelist_insert(&l, nullptr, nullptr, kFuture, 0), 0);
  std::string longest(31, 'A'), too_long(32, 'A');
  EXPECT_EQ(whitelist_insert(&l, longest.c_str(), nullptr, kFuture, 0), 0);
  // Two tags that agree on their first 31 characters stay apart.
  EXPECT_EQ(whitelist_insert(&l, too_long.c_str(), nullptr, kFuture, 2), -1);
  EXPECT_EQ(whitelist_insert(&l, "B", too_long.c_str(), kFuture, 2), -1);
  // The length counts characters: 32 of two bytes each are too many.
  std::string too_long_wide;
  for (int k = 0; k < 32; ++k) too_long_wide += "\xc3\xa9";
  EXPECT_EQ(whitelist_insert(&l, too_long_wide.c_str(), nullptr, kFuture, 0), -1);
  EXPECT_EQ(whitelist_insert(&l, "B", too_long_wide.c_str(), kFuture, 0), -1);
  EXPECT_EQ(whitelist_insert(&l, "", nullptr, kFuture, 0), 0);  // empty: nothing stored
  EXPECT_EQ(whitelist_status(&l, longest.c_str()), 0);
  EXPECT_EQ(whitelist_count(&l), 2);
  // An entry cannot become a child of its own family.
  ASSERT_EQ(whitelist_insert(&l, "C", "P", kFuture, 0), 0);
  EXPECT_EQ(whitelist_insert(&l, "P", "C", kFuture, 0), -1);
  EXPECT_EQ(shape(l), "0(0)[" + longest + "(0) P(0)[C(0)]]");
}

TEST(Whitelist, StatusAndExpiry) {
  whitelist l;
  whitelist_init(&l);
  whitelist_insert(&l, "OK", nullptr, kFuture, 0);
  whitelist_insert(&l, "BL", nullptr, kFuture, 2);
  whitelist_insert(&l, "ODD", nullptr, kFuture, 9);
  whitelist_insert(&l, "ZERO", nullptr, 0, 0);
  l.changed = 0;
  EXPECT_EQ(whitelist_status(&l, "OK"), 0);
  EXPECT_EQ(whitelist_status(&l, "BL"), 2);
  EXPECT_EQ(whitelist_status(&l, "ODD"), 9);
  EXPECT_EQ(whitelist_status(&l, "ok"), -127);  // exact comparison
  EXPECT_EQ(whitelist_status(&l, "0"), -127);
  EXPECT_EQ(whitelist_status(&l, nullptr), -127);
  EXPECT_EQ(whitelist_is_dirty(&l), 0);
  // whitelist_expire leaves an expiry of 0 alone; a status query does not.
  whitelist_expire(&l);
  EXPECT_EQ(whitelist_is_dirty(&l), 0);
  EXPECT_EQ(whitelist_status(&l, "ZERO"), 3);
  EXPECT_EQ(whitelist_is_dirty(&l), 1);

  // Expire and purge look at non-zero expiries in the past only.
  whitelist p;
  whitelist_init(&p);
  whitelist_insert(&p, "OLD", nullptr, kFuture, 0);
  whitelist_insert(&p, "KID", "OLD", kFuture, 0);
  whitelist_insert(&p, "NEW", nullptr, kFuture, 0);
  p.root->children[0]->expiry = kPast;  // came due since it was inserted
  p.changed = 0;
  whitelist_expire(&p);
  EXPECT_EQ(whitelist_is_dirty(&p), 1);
  EXPECT_EQ(shape(p), "0(0)[OLD(3)[KID(0)] NEW(0)]");
  p.changed = 0;
  whitelist_purge_expired(&p);
  EXPECT_EQ(whitelist_is_dirty(&p), 1);
  EXPECT_EQ(shape(p), "0(0)[NEW(0)]");
  whitelist_remove(&p, "NEW");
  EXPECT_EQ(whitelist_count(&p), 1);
  EXPECT_EQ(whitelist_first_tag(&p), nullptr);
  EXPECT_EQ(whitelist_latest_expiry(&p), 0);
}

TEST(Whitelist, FamilyStatus) {
  whitelist l;
  whitelist_init(&l);
  whitelist_insert(&l, "S", "P", kFuture, 0);  // P -> S, T; U alone
  whitelist_insert(&l, "T", "P", kFuture, 0);
  whitelist_insert(&l, "U", nullptr, kFuture, 0);
  whitelist_insert(&l, "B", "P", kFuture, 1);
  whitelist_insert(&l, "E", "P", kFuture, 0);
  l.root->children[0]->children[3]->expiry = kPast;  // E expired since
  struct {
    const char *session, *stop;
    int result;
  } cases[] = {
      {"S", "T", 0},       {"S", "P", 0},       {"P", "S", 0},     {"S", "S", 0},
      {"U", "U", 0},       {"S", "U", -127},    {"U", "S", -127},  {"S", "B", -127},
      {"S", "E", -127},    {"NONE", "S", -127}, {nullptr, "S", 0}, {"S", nullptr, 0},
      {"S", "NONE", -127},
      // An empty idTag is an unknown tag, not a missing one.
      {"", "S", -127},     {"S", "", -127},     {"", "", -127},
  };
  for (const auto &c : cases)
    EXPECT_EQ(whitelist_family_status(&l, c.session, c.stop), c.result)
        << (c.session ? c.session : "null") << " " << (c.stop ? c.stop : "null");
  EXPECT_EQ(whitelist_status(&l, "E"), 3);
}

TEST(Whitelist, StatusFromOcpp) {
  const int expected[] = {0, 2, 3, 2, 0};
  for (int s = 0; s < 5; ++s) EXPECT_EQ(whitelist_status_from_ocpp(s), expected[s]) << s;
  EXPECT_EQ(whitelist_status_from_ocpp(7), 7);
}

using WhitelistFile = TempRoot;

std::string read(const std::filesystem::path &p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(WhitelistFile, RoundTripKeepsFamiliesVersionAndRoot) {
  auto dir = cp_dir(kSerial);
  whitelist l;
  whitelist_init(&l);
  whitelist_insert(&l, "TOP", nullptr, kFuture, 0);
  whitelist_insert(&l, "KID1", "FAM", kFuture, 1);
  whitelist_insert(&l, "KID2", "FAM", kFuture, 2);
  whitelist_insert(&l, "GRAND", "KID2", kFuture, 0);
  whitelist_insert(&l, "ODD", nullptr, kFuture, 9);
  whitelist_insert(&l, "has space\"q", nullptr, kFuture, 0);
  // DOT keywords, numbers, control and non-ASCII bytes stay plain idTags.
  for (const char *tag : {"node", "Graph", "-5", "1.5e3", "--", "<b>", "x\ny", "t\tt", "\xe9t\xe9"})
    whitelist_insert(&l, tag, "KID1", kFuture, 0);
  whitelist_set_list_version(&l, 42);
  ASSERT_EQ(whitelist_save(&l, kSerial, "remote.dot"), 0);
  EXPECT_EQ(whitelist_is_dirty(&l), 0);
  std::string text = read(dir / "remote.dot");
  EXPECT_TRUE(std::regex_search(text, std::regex(R"re((^|[\s;{])"?0"?\s*->\s*"?0"?)re")))
      << text;  // the root's self-edge
  EXPECT_NE(text.find("listversion"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "remote.dot.tmp"));

  whitelist r;
  ASSERT_EQ(whitelist_load(&r, kSerial, "remote.dot"), 0);
  EXPECT_EQ(whitelist_list_version(&r), 42);
  // The unknown status 9 is written empty and reads back as no list status.
  EXPECT_EQ(shape(r),
            "0(0)[TOP(0) FAM(1)[KID1(1)[node(0) Graph(0) -5(0) 1.5e3(0) --(0) <b>(0) x\ny(0) "
            "t\tt(0) \xe9t\xe9(0)] KID2(2)[GRAND(0)]] ODD(-1) has space\"q(0)]");
  // Expiry survives to the second (local time in the file).
  EXPECT_EQ(r.root->children[0]->expiry, kFuture);
}

TEST_F(WhitelistFile, NodeWithoutEdgeIsIgnoredAndHexPrefixDropped) {
  auto dir = cp_dir(kSerial);
  std::string date = "Fri Dec 31 23:59:59 2037";
  std::ofstream(dir / "cached.dot")
      << "digraph \"x\" {\n graph [listversion=3];\n"
      << " node [uid=\"\", expirydate=\"\", status=\"\"];\n"
      << " 0 [uid=0];\n 0 -> 0;\n"
      << " A [uid=\"0xA1\", expirydate=\"" << date << "\", status=accepted];\n A -> 0;\n"
      << " LONE [uid=LONE, expirydate=\"" << date << "\", status=blocked];\n"
      << " B [uid=B, expirydate=\"" << date
      << "\", status=weird];\n B -> A;\n"
      // A loop between two nodes loads once.
      << " C [uid=C, expirydate=\"" << date << "\", status=accepted];\n C -> D;\n"
      << " D [uid=D, expirydate=\"" << date << "\", status=blocked];\n D -> C;\n}\n";
  whitelist l;
  ASSERT_EQ(whitelist_load(&l, kSerial, "cached.dot"), 0);
  EXPECT_EQ(shape(l), "0(0)[A1(0)[B(-1)] D(1)[C(0)]]");
  EXPECT_EQ(whitelist_list_version(&l), 3);
}

// A file the graph library cannot read is one line of the library's error
// text in the log, then the loader's own lines.
TEST_F(WhitelistFile, LibraryErrorIsOneLogLine) {
  auto dir = cp_dir(kSerial);
  std::ofstream(dir / "remote.dot") << "digraph { a -> -> b; }";
  LogRecord rec;
  whitelist l;
  EXPECT_EQ(whitelist_load(&l, kSerial, "remote.dot"), -1);
  auto lines = rec.at(LOG_ERR);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("dot: Error: syntax error in line 1 near '->'")))
      << lines[0];
  EXPECT_EQ(lines[1], "whitelist_from_dot error agread");
  int dot_lines = 0;
  for (const auto &t : lines) dot_lines += t.starts_with("dot:");
  EXPECT_EQ(dot_lines, 1);
}

TEST_F(WhitelistFile, MissingAndUnreadableFiles) {
  auto dir = cp_dir(kSerial);
  whitelist l;
  whitelist_init(&l);
  whitelist_insert(&l, "KEEP", nullptr, kFuture, 0);
  EXPECT_EQ(whitelist_load(&l, kSerial, "remote.dot"), -1);  // missing: untouched
  EXPECT_EQ(whitelist_count(&l), 2);

  std::ofstream(dir / "remote.dot") << "digraph { this is not dot ->->; ";
  EXPECT_EQ(whitelist_load(&l, kSerial, "remote.dot"), -1);
  EXPECT_EQ(whitelist_count(&l), 1);  // left empty
  EXPECT_FALSE(std::filesystem::exists(dir / "remote.dot"));
  EXPECT_EQ(read(dir / "remote.dot.bad"), "digraph { this is not dot ->->; ");
}

TEST_F(WhitelistFile, SaveRefusesBadNamesAndKeepsTheFlagOnFailure) {
  whitelist l;
  whitelist_init(&l);
  whitelist_insert(&l, "A", nullptr, kFuture, 0);
  for (const char *serial :
       {"7k0300000001", "7K030000001", "7K03000000012", "../../etc/xx", "7K03/0000001", ""})
    EXPECT_EQ(whitelist_save(&l, serial, "cached.dot"), -1) << serial;
  EXPECT_EQ(whitelist_save(&l, kSerial, "../cached.dot"), -1);
  // The charging point's directory does not exist: nothing written.
  EXPECT_EQ(whitelist_save(&l, "7K0300000009", "cached.dot"), -1);
  EXPECT_EQ(whitelist_is_dirty(&l), 1);
}

// A writer killed at any moment leaves either the old or the new file, never
// a partial one.
TEST_F(WhitelistFile, KilledWriterLeavesACompleteFile) {
  cp_dir(kSerial);
  whitelist old_list;
  whitelist_init(&old_list);
  whitelist_insert(&old_list, "OLD", nullptr, kFuture, 0);
  ASSERT_EQ(whitelist_save(&old_list, kSerial, "cached.dot"), 0);

  for (int round = 0; round < 5; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      whitelist big;
      whitelist_init(&big);
      for (int i = 0; i < 2000; ++i)
        whitelist_insert(&big, ("T" + std::to_string(i)).c_str(), i % 7 ? "T0" : nullptr, kFuture,
                         0);
      (void)!::write(ready[1], "x", 1);
      for (;;) whitelist_save(&big, kSerial, "cached.dot");
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    close(ready[0]);
    usleep(static_cast<useconds_t>(1000 * (round * 7 % 11)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    whitelist l;
    ASSERT_EQ(whitelist_load(&l, kSerial, "cached.dot"), 0) << "round " << round;
    int n = whitelist_count(&l);
    EXPECT_TRUE(n == 2 || n == 2001) << "round " << round << ": " << n << " nodes";
  }
}

TEST_F(WhitelistFile, HexLikeIdTagsSurviveASaveAndReload) {
  cp_dir(kSerial);
  whitelist l;
  whitelist_init(&l);
  whitelist_insert(&l, "0xAB", nullptr, kFuture, 0);
  whitelist_insert(&l, "KID", "0x0", kFuture, 1);
  whitelist_insert(&l, "0x", nullptr, kFuture, 0);
  whitelist_insert(&l, "AB", "0xAB", kFuture, 0);
  ASSERT_EQ(whitelist_save(&l, kSerial, "cached.dot"), 0);
  whitelist r;
  ASSERT_EQ(whitelist_load(&r, kSerial, "cached.dot"), 0);
  EXPECT_EQ(shape(r), shape(l));
  EXPECT_EQ(shape(r), "0(0)[0xAB(0)[AB(0)] 0x0(1)[KID(1)] 0x(0)]");
}

// An idTag is stored whatever its characters: backslashes anywhere (the
// file escapes them), and up to 31 characters however many bytes they take.
// A save and reload gives the same list, through either reader.
TEST_F(WhitelistFile, AnyCharactersSurviveASaveAndReload) {
  std::string wide20, wide31, four_byte;
  for (int k = 0; k < 20; ++k) wide20 += "\xc3\xa9";  // 20 characters, 40 bytes
  for (int k = 0; k < 31; ++k) wide31 += "\xe2\x82\xac";  // 31 characters, 93 bytes
  for (int k = 0; k < 8; ++k) four_byte += "\xf0\x9f\x94\x8b";
  const std::string tags[] = {"C\\", "\\\"D", "E\\F", "\\", "\\\\", "\\5C", "\\5c\\", "G\\\"",
                              "\\\nH", "0x\\", wide20, wide31, four_byte};
  cp_dir(kSerial);
  whitelist l;
  whitelist_init(&l);
  // Each tag heads a family of one child.
  auto kid = [&](size_t i) { return "K" + std::to_string(i); };
  for (size_t i = 0; i < std::size(tags); ++i) {
    EXPECT_EQ(whitelist_insert(&l, tags[i].c_str(), nullptr, kFuture, 0), 0) << tags[i];
    EXPECT_EQ(whitelist_insert(&l, kid(i).c_str(), tags[i].c_str(), kFuture, 0), 0) << tags[i];
  }
  ASSERT_EQ(whitelist_save(&l, kSerial, "cached.dot"), 0);
  const std::string text = read(cp_dir(kSerial) / "cached.dot");
  for (int reader : {0, 2}) {
    whitelist r;
    ASSERT_EQ(whitelist_from_dot(&r, text, reader), 0) << reader << "\n" << text;
    EXPECT_EQ(shape(r), shape(l)) << reader;
    for (size_t i = 0; i < std::size(tags); ++i) {
      EXPECT_EQ(whitelist_status(&r, tags[i].c_str()), 0) << tags[i];
      EXPECT_EQ(whitelist_family_status(&r, tags[i].c_str(), kid(i).c_str()), 0) << tags[i];
    }
  }
  whitelist r;
  ASSERT_EQ(whitelist_load(&r, kSerial, "cached.dot"), 0);
  EXPECT_EQ(shape(r), shape(l));
}

// Expiry dates are written as the system's ctime text: the day padded with a
// space. Files with a zero-padded day still read.
TEST_F(WhitelistFile, ExpiryDateFormat) {
  auto dir = cp_dir(kSerial);
  struct tm tm {};
  tm.tm_year = 2037 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  int64_t when = mktime(&tm);
  whitelist l;
  whitelist_init(&l);
  whitelist_insert(&l, "A", nullptr, when, 0);
  ASSERT_EQ(whitelist_save(&l, kSerial, "cached.dot"), 0);
  EXPECT_NE(read(dir / "cached.dot").find("\"Mon Jan  5 07:08:09 2037\""), std::string::npos)
      << read(dir / "cached.dot");
  for (const char *date : {"Mon Jan  5 07:08:09 2037", "Mon Jan 05 07:08:09 2037"}) {
    std::ofstream(dir / "cached.dot", std::ios::trunc)
        << "digraph x {\n 0 [uid=0];\n 0 -> 0;\n A [uid=A, expirydate=\"" << date
        << "\", status=accepted];\n A -> 0;\n}\n";
    whitelist r;
    ASSERT_EQ(whitelist_load(&r, kSerial, "cached.dot"), 0);
    ASSERT_EQ(whitelist_count(&r), 2);
    EXPECT_EQ(r.root->children[0]->expiry, when) << date;
  }
}

// Files that cannot be the list's own are set aside; none of them disturbs
// the next load in the same process.
TEST_F(WhitelistFile, RefusedGraphsAndWhatFollowsThem) {
  auto dir = cp_dir(kSerial);
  const std::string good = "digraph x {\n graph [listversion=7];\n 0 [uid=0];\n 0 -> 0;\n"
                           " A [uid=A, expirydate=\"Fri Dec 31 23:59:59 2037\", status=accepted];\n"
                           " A -> 0;\n}\n";
  std::string nested = "digraph x {";
  for (int i = 0; i < 3500; ++i) nested += "subgraph s" + std::to_string(i) + " {";
  nested += std::string(3500, '}') + "}";
  std::string nested_parse_error = "digraph x {" + std::string(40, '{') + " -> ; }";
  struct {
    const char *what;
    std::string text;
  } cases[] = {
      {"deep subgraphs", nested},
      {"deep braces with a syntax error", nested_parse_error},
      {"syntax error", "digraph { a -> -> b"},
      {"comment left open", "digraph { a [uid=a]; a -> 0; /* x"},
      {"string left open", "digraph { a [uid=\"a]; a -> 0; "},
      {"stray backslash before a string", "\\\"\\\\\"\""},
      {"HTML string left open", "digraph { a [uid=<a<b>]; a -> 0; "},
      {"undirected", "graph x {\n 0 [uid=0];\n A [uid=A, status=accepted];\n A -- 0;\n}\n"},
      {"strict", "strict digraph x {\n 0 [uid=0];\n 0 -> 0;\n A [uid=A];\n A -> 0;\n}\n"},
      {"version too big", "digraph x {\n graph [listversion=99999999999];\n 0 -> 0;\n}\n"},
      {"version not a number", "digraph x {\n graph [listversion=\"12abc\"];\n 0 -> 0;\n}\n"},
  };
  for (const auto &c : cases) {
    std::ofstream(dir / "remote.dot", std::ios::trunc) << c.text;
    whitelist l;
    EXPECT_EQ(whitelist_load(&l, kSerial, "remote.dot"), -1) << c.what;
    EXPECT_EQ(whitelist_count(&l), 1) << c.what;
    EXPECT_TRUE(std::filesystem::exists(dir / "remote.dot.bad")) << c.what;
    std::filesystem::remove(dir / "remote.dot.bad");

    std::ofstream(dir / "remote.dot", std::ios::trunc) << good;
    whitelist r;
    EXPECT_EQ(whitelist_load(&r, kSerial, "remote.dot"), 0) << "after " << c.what;
    EXPECT_EQ(whitelist_count(&r), 2) << "after " << c.what;
    EXPECT_EQ(whitelist_list_version(&r), 7) << "after " << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "remote.dot.bad")) << "after " << c.what;
  }
  // Text after the graph is not read, and not left for the next load either.
  std::ofstream(dir / "remote.dot", std::ios::trunc)
      << "digraph { a [uid=a]; a -> 0; } a -> b [uid=x]; }}} \xff";
  whitelist first;
  EXPECT_EQ(whitelist_load(&first, kSerial, "remote.dot"), 0);
  EXPECT_EQ(whitelist_count(&first), 2);
  std::ofstream(dir / "remote.dot", std::ios::trunc) << good;
  whitelist second;
  EXPECT_EQ(whitelist_load(&second, kSerial, "remote.dot"), 0);
  EXPECT_EQ(whitelist_count(&second), 2);
  // The biggest and smallest versions that fit are kept.
  for (const char *v : {"2147483647", "-2147483648", "0"}) {
    std::ofstream(dir / "remote.dot", std::ios::trunc)
        << "digraph x {\n graph [listversion=\"" << v << "\"];\n 0 -> 0;\n}\n";
    whitelist r;
    ASSERT_EQ(whitelist_load(&r, kSerial, "remote.dot"), 0) << v;
    EXPECT_EQ(whitelist_list_version(&r), std::stoi(v));
  }
}

// Runs f on a thread with a stack of 256 KiB. A walk that recursed once per
// level of a chain of 20000 entries overflows it whatever its frame (13 bytes
// a level do), where the main thread's 8 MiB take a chain of 100000 entries
// in frames of 48 bytes: the short chain on the small stack proves more, in a
// fifth of the time.
void on_small_stack(const std::function<void()> &f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  auto body = [](void *p) -> void * {
    (*static_cast<const std::function<void()> *>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()> *>(&f)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// A long chain of parents: inserting, looking up, saving, loading and
// freeing never recurse per level.
TEST_F(WhitelistFile, DeepParentChain) {
  cp_dir(kSerial);
  const int n = 20000;
  auto tag = [](int i) { return "T" + std::to_string(i); };
  on_small_stack([&] {
    {
      whitelist l;
      whitelist_init(&l);
      for (int i = 1; i < n; ++i) ASSERT_EQ(whitelist_insert(&l, tag(i).c_str(), tag(i - 1).c_str(), kFuture, 0), 0);
      EXPECT_EQ(whitelist_count(&l), n + 1);
      EXPECT_EQ(whitelist_family_status(&l, "T1", tag(n - 1).c_str()), 0);  // family head T0
      ASSERT_EQ(whitelist_save(&l, kSerial, "cached.dot"), 0);
      whitelist_remove(&l, tag(n / 2).c_str());
      EXPECT_EQ(whitelist_count(&l), n / 2 + 1);
      EXPECT_EQ(whitelist_status(&l, tag(n / 2 + n / 10).c_str()), -127);
    }
    whitelist r;
    ASSERT_EQ(whitelist_load(&r, kSerial, "cached.dot"), 0);
    EXPECT_EQ(whitelist_count(&r), n + 1);
    EXPECT_EQ(whitelist_status(&r, tag(n - 1).c_str()), 0);
    whitelist_purge_expired(&r);
    whitelist_clear(&r);
  });
}

// Files of the lists' own form are read by a fast reader of their own; it
// gives what the graph library gives, and leaves anything else to it.
TEST_F(WhitelistFile, FastReaderAgreesWithTheGraphLibrary) {
  const std::string date = "\"Fri Dec 31 23:59:59 2037\"";
  whitelist big;
  whitelist_init(&big);
  for (const char *tag : {"TOP", "node", "Graph", "-5", "1.5e3", "--", "<b>", "x\ny", "t\tt",
                          "has space\"q", "\xe9t\xe9", "0xAB", "0x0", "B\\", "\\\"q", "\\5C"})
    whitelist_insert(&big, tag, "FAM", kFuture, 0);
  whitelist_insert(&big, "KID", "0x0", kFuture, 2);
  whitelist_set_list_version(&big, 77);
  cp_dir(kSerial);
  ASSERT_EQ(whitelist_save(&big, kSerial, "cached.dot"), 0);
  std::string own = read(cp_dir(kSerial) / "cached.dot");
  struct {
    std::string text;
    bool fast;  // the fast reader takes it
  } cases[] = {
      {own, true},
      {"digraph x {\n graph [listversion=3];\n 0 [uid=0];\n 0 -> 0;\n A [uid=\"0xA1\", "
       "expirydate=" + date + ", status=accepted];\n A -> 0;\n B [uid=B, status=weird]; B -> A;\n"
       " C -> D; D -> C; C [uid=C]; D [uid=D, status=blocked]\n LONE [uid=LONE]\n}\n", true},
      {"digraph { listversion = \"12\"; a -> b [color=red]; a -> c; a [uid=a]; b [uid=b] "
       "c [uid=c]; /* note */ // more\n}", true},
      {"digraph { a [uid=a] [status=blocked]; a -> 0; 0 [uid=0] }", true},
      // Of several edges, the one to the node made first counts.
      {"digraph { b [uid=b]; a [uid=a]; c [uid=c]; a -> c; a -> b; a -> a; c -> 0; }", true},
      {"digraph { node [uid=\"\"]; a -> 0; a [uid=a]; }", false},
      {"digraph { a -> b -> 0; a [uid=a]; b [uid=b]; }", false},
      {"digraph { subgraph s { a [uid=a]; } a -> 0; }", false},
      {"digraph { a [uid=\"x\" + \"y\"]; a -> 0; }", false},
      // A backslash before anything but a quote or a line end is kept, a
      // pair of them too, and a quote after a pair ends the string.
      {"digraph { a [uid=\"x\\\\\"]; a -> 0; }", true},
      {"digraph { a [uid=\"C\\\\\"D\"]; a -> 0; }", false},
      {"digraph { a [uid=\"x\\\\y\"]; a -> 0; }", true},
      {"digraph { a [uid=\"a\\\\\\\"b\"]; a -> 0; }", true},
      {"digraph { a [uid=\"x\\\\\ny\"]; a -> 0; }", true},
      {"digraph { a [uid=\"x\\\ny\"]; a -> 0; }", false},
      {"digraph { a:p -> 0; a [uid=a]; }", false},
      {"digraph { a [uid=<b>]; a -> 0; }", false},
      {"digraph { a [uid=a]; a -> 0; } digraph { }", false},
      {"strict digraph { a [uid=a]; a -> 0; }", false},
      {"graph { a [uid=a]; a -- 0; }", false},
      {"digraph { 1abc [uid=a]; }", false},
  };
  for (const auto &c : cases) {
    whitelist fast, lib;
    int rf = whitelist_from_dot(&fast, c.text, 1);
    int rl = whitelist_from_dot(&lib, c.text, 2);
    EXPECT_EQ(rf != -2, c.fast) << c.text;
    if (rf == -2) continue;
    EXPECT_EQ(rf, rl) << c.text;
    EXPECT_EQ(shape(fast), shape(lib)) << c.text;
    EXPECT_EQ(whitelist_list_version(&fast), whitelist_list_version(&lib)) << c.text;
  }
}

// Log lines the list writes, matched as a table of (what is done, line).
TEST(WhitelistLog, Lines) {
  whitelist l;
  whitelist_init(&l);
  whitelist_insert(&l, "KID", "FAM", kFuture, 0);
  whitelist_insert(&l, "TOP", nullptr, kFuture, 0);
  whitelist_insert(&l, "GONE", nullptr, kFuture, 0);
  l.root->children.back()->expiry = 1000;  // came due since
  struct {
    std::function<void()> act;
    std::string line;  // a regular expression for one whole line
  } rows[] = {
      {[&] { whitelist_insert(&l, "KID", "FAM", kFuture, 0); }, "same parent FAM, dont change"},
      {[&] { whitelist_insert(&l, "TOP", "0", kFuture, 0); }, "same no parent, dont change"},
      {[&] { whitelist_insert(&l, "OLD", nullptr, kPast, 0); }, "expired OLD"},
      {[&] { whitelist_insert(&l, "NEW", "KID", kFuture, 0); }, "new parent NEW -> KID \\(exist\\)"},
      {[&] { whitelist_status(&l, "GONE"); }, "Caducado uid GONE now [0-9]+ expiry_date 1000"},
      {[&] { whitelist_remove(&l, "TOP"); }, "whitelist_remove uid TOP"},
  };
  for (auto &r : rows) {
    LogRecord rec;
    r.act();
    bool found = false;
    for (const auto &t : rec.all()) found = found || std::regex_match(t, std::regex(r.line));
    EXPECT_TRUE(found) << r.line;
  }
}

}  // namespace
