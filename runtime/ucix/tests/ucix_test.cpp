#include "ucix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "../../../platform/uci/tests/test_dir.h"
#include "../../util/tests/log_record.h"
#include "loop.h"

namespace {

struct Ucix : ::testing::Test {
  TestDir dir;
  ucix_context *ctx = nullptr;
  void SetUp() override {
    ucix_set_variant(ucix_variant{});
    dir.write("p", "config s 's'\n\toption text 'hello'\n\tlist l 'a'\n\tlist l 'b'\n"
                   "config k 'k1'\n\toption v '1'\nconfig s 's2'\nconfig k 'k2'\n\toption v '2'\n");
    ctx = ucix_init("p");
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override {
    ucix_cleanup(ctx);
    ucix_set_variant(ucix_variant{});
  }
  std::string stored(const char *opt) {
    std::string v;
    return ucix_get_option(ctx, "p", "s", opt, v) ? v : "<none>";
  }
};

}  // namespace

// Each writer's stored text.
TEST_F(Ucix, WriterTable) {
  using W = std::function<int()>;
  struct Case {
    W write;
    const char *text;
  } cases[] = {
      {[&] { return ucix_set_option_bool(ctx, "p", "s", "o", 2); }, "on"},
      {[&] { return ucix_add_option_bool(ctx, "p", "s", "o", 0); }, "off"},
      {[&] { int v = 300; return ucix_set_option_u8(ctx, "p", "s", "o", uint8_t(v)); }, "44"},
      {[&] { return ucix_set_option_s8(ctx, "p", "s", "o", int8_t(-1)); }, "255"},
      {[&] { return ucix_set_option_u16(ctx, "p", "s", "o", uint16_t(65535)); }, "65535"},
      {[&] { return ucix_set_option_s16(ctx, "p", "s", "o", int16_t(-2)); }, "-2"},
      {[&] { return ucix_set_option_int(ctx, "p", "s", "o", -7); }, "-7"},
      {[&] { return ucix_set_option_uint(ctx, "p", "s", "o", 4294967295u); }, "-1"},
      {[&] { return ucix_set_option_ulong(ctx, "p", "s", "o", 4294967295u); }, "4294967295"},
      {[&] { return ucix_set_option_long(ctx, "p", "s", "o", -5); }, "-5"},
      {[&] { return ucix_set_option_float(ctx, "p", "s", "o", 16.0f); }, "16.000000"},
      {[&] { return ucix_add_option_double(ctx, "p", "s", "o", 0.5); }, "0.500000"},
      {[&] { return ucix_add_int_option(ctx, "p", "s", "o", 12); }, "12"},
      {[&] { return ucix_add_option_string(ctx, "p", "s", "o", nullptr); }, ""},
      {[&] { return ucix_set_option_string(ctx, "p", "s", "o", "x y"); }, "x y"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.write(), 0) << c.text;
    EXPECT_EQ(stored("o"), c.text);
  }
  // A large double is stored whole, not cut at 64 bytes.
  EXPECT_EQ(ucix_set_option_double(ctx, "p", "s", "o", 1e80), 0);
  EXPECT_EQ(stored("o").size(), 81u + 7u);
  // Failures are negative; nothing is written.
  EXPECT_EQ(ucix_set_option_string(ctx, "p", "s", "o", nullptr), -1);
  EXPECT_EQ(ucix_set_option_int(ctx, "p", "nosuch", "o", 1), -1);
  EXPECT_EQ(ucix_set_option_int(ctx, "p", "s", "bad-name", 1), -1);
  EXPECT_EQ(ucix_set_option_int(ctx, "nopkg", "s", "o", 1), -1);
}

// Each getter's reading of a stored text.
TEST_F(Ucix, GetterTable) {
  struct Case {
    const char *text;
    uint8_t b, u8;
    int8_t s8;
    uint16_t u16;
    int16_t s16;
    int32_t i;
    uint32_t ui, ul;
    float f;
  } cases[] = {
      {"on", 1, 0, 0, 0, 0, 0, 0, 0, 0.0f},
      {"yes", 0, 0, 0, 0, 0, 0, 0, 0, 0.0f},
      {"1", 0, 1, 1, 1, 1, 1, 1, 1, 1.0f},
      {"true", 0, 0, 0, 0, 0, 0, 0, 0, 0.0f},
      {"12abc", 0, 12, 12, 12, 12, 12, 12, 12, 12.0f},
      {"300", 0, 44, 44, 300, 300, 300, 300, 300, 300.0f},
      {"255", 0, 255, -1, 255, 255, 255, 255, 255, 255.0f},
      {"-1", 0, 255, -1, 65535, -1, -1, 4294967295u, 4294967295u, -1.0f},
      {"65535", 0, 255, -1, 65535, -1, 65535, 65535, 65535, 65535.0f},
      // Read as the 32-bit station reads it: saturated to the signed range.
      {"4294967295", 0, 255, -1, 65535, -1, 2147483647, 2147483647, 2147483647, 4294967295.0f},
      {" 7", 0, 7, 7, 7, 7, 7, 7, 7, 7.0f},
      {"2.5", 0, 2, 2, 2, 2, 2, 2, 2, 2.5f},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(ucix_set_option_string(ctx, "p", "s", "o", c.text), 0);
    uint8_t b = 9, u8 = 9;
    int8_t s8 = 9;
    uint16_t u16 = 9;
    int16_t s16 = 9;
    int32_t i = 9, l = 9;
    uint32_t ui = 9, ul = 9;
    float f = 9;
    double d = 9;
    EXPECT_EQ(ucix_get_option_bool(ctx, "p", "s", "o", &b), 0);
    EXPECT_EQ(ucix_get_option_u8(ctx, "p", "s", "o", &u8), 0);
    EXPECT_EQ(ucix_get_option_s8(ctx, "p", "s", "o", &s8), 0);
    EXPECT_EQ(ucix_get_option_u16(ctx, "p", "s", "o", &u16), 0);
    EXPECT_EQ(ucix_get_option_s16(ctx, "p", "s", "o", &s16), 0);
    EXPECT_EQ(ucix_get_option_int(ctx, "p", "s", "o", &i), 0);
    EXPECT_EQ(ucix_get_option_long(ctx, "p", "s", "o", &l), 0);
    EXPECT_EQ(ucix_get_option_uint(ctx, "p", "s", "o", &ui), 0);
    EXPECT_EQ(ucix_get_option_ulong(ctx, "p", "s", "o", &ul), 0);
    EXPECT_EQ(ucix_get_option_float(ctx, "p", "s", "o", &f), 0);
    EXPECT_EQ(ucix_get_option_double(ctx, "p", "s", "o", &d), 0);
    EXPECT_EQ(b, c.b) << c.text;
    EXPECT_EQ(u8, c.u8) << c.text;
    EXPECT_EQ(s8, c.s8) << c.text;
    EXPECT_EQ(u16, c.u16) << c.text;
    EXPECT_EQ(s16, c.s16) << c.text;
    EXPECT_EQ(i, c.i) << c.text;
    EXPECT_EQ(l, c.i) << c.text;
    EXPECT_EQ(ui, c.ui) << c.text;
    EXPECT_EQ(ul, c.ul) << c.text;
    EXPECT_FLOAT_EQ(f, c.f) << c.text;
    EXPECT_NEAR(d, double(c.f), 1.0) << c.text;
    EXPECT_EQ(ucix_get_option_int_def(ctx, "p", "s", "o", 99), c.i);
  }
  // Missing option, list option, bad names: -1 and the out-parameter untouched.
  int32_t i = 42;
  EXPECT_EQ(ucix_get_option_int(ctx, "p", "s", "missing", &i), -1);
  EXPECT_EQ(ucix_get_option_int(ctx, "p", "s", "l", &i), -1);
  EXPECT_EQ(ucix_get_option_int(ctx, "p", "nosuch", "o", &i), -1);
  EXPECT_EQ(ucix_get_option_int(ctx, "p", "s.text", nullptr, &i), -1);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(ucix_get_option_int_def(ctx, "p", "s", "missing", 99), 99);
}

TEST_F(Ucix, RawReadsAndStringBuffer) {
  char *t = ucix_get_option(ctx, "p", "s", nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "s");  // the section's type
  free(t);
  EXPECT_EQ(ucix_get_option(ctx, "p", "s", "l"), nullptr);
  t = ucix_get_option(ctx, "p", "@k[-1]", "v");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "2");
  free(t);

  // The string getter never writes past the caller's buffer.
  char buf[8 + 4];
  memset(buf, 'Z', sizeof buf);
  ASSERT_EQ(ucix_set_option_string(ctx, "p", "s", "long", "0123456789abcdef"), 0);
  EXPECT_EQ(ucix_get_option_string(ctx, "p", "s", "long", buf, 8), 0);
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(std::string(buf + 8, 4), "ZZZZ");
  EXPECT_EQ(ucix_get_option_string(ctx, "p", "s", "text", buf, 8), 0);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(ucix_get_option_string(ctx, "p", "s", "missing", buf, 8), -1);
  EXPECT_STREQ(buf, "hello");
}

TEST_F(Ucix, ListsAndVariants) {
  std::vector<std::string> list{"x"};
  EXPECT_EQ(ucix_get_option_list(ctx, "p", "s", "l", list), 0);
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a", "x"}));  // front insertion
  ucix_variant v;
  v.list_reverse = false;
  ucix_set_variant(v);
  list.clear();
  EXPECT_EQ(ucix_get_option_list(ctx, "p", "s", "l", list), 0);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ucix_get_option_list(ctx, "p", "s", "text", list), 0);  // plain: unchanged
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(ucix_get_option_list(ctx, "p", "s", "missing", list), 1);

  EXPECT_EQ(ucix_list_append(ctx, "p", "s", "l", "a"), 0);
  EXPECT_EQ(ucix_add_list(ctx, "p", "s", "l", {"c", "d"}), 0);
  ucix_list_delete(ctx, "p", "s", "l", "a");  // every occurrence
  list.clear();
  ucix_get_option_list(ctx, "p", "s", "l", list);
  EXPECT_EQ(list, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(ucix_list_append(ctx, "p", "s", "text", "more"), 0);  // plain becomes a list
  list.clear();
  ucix_get_option_list(ctx, "p", "s", "text", list);
  EXPECT_EQ(list, (std::vector<std::string>{"hello", "more"}));

  // add_section: retypes by default, keeps an existing section in the other variant.
  EXPECT_EQ(ucix_add_section(ctx, "p", "k1", "other"), 0);
  std::string t;
  EXPECT_TRUE(ucix_get_option(ctx, "p", "k1", nullptr, t));
  EXPECT_EQ(t, "other");
  v.retype_section = false;
  ucix_set_variant(v);
  EXPECT_EQ(ucix_add_section(ctx, "p", "k1", "third"), 0);
  EXPECT_EQ(ucix_add_section(ctx, "p", "new", "new"), 0);
  EXPECT_TRUE(ucix_get_option(ctx, "p", "k1", nullptr, t));
  EXPECT_EQ(t, "other");
  EXPECT_TRUE(ucix_get_option(ctx, "p", "new", nullptr, t));
  EXPECT_EQ(t, "new");
  EXPECT_EQ(ucix_add_section(ctx, "p", "bad.name", "t"), 2);

  EXPECT_EQ(ucix_del(ctx, "p", "s", "text"), 0);
  EXPECT_FALSE(ucix_get_option(ctx, "p", "s", "text", t));
  EXPECT_EQ(ucix_del(ctx, "p", "new", nullptr), 0);
  EXPECT_FALSE(ucix_get_option(ctx, "p", "new", nullptr, t));
}

TEST_F(Ucix, Walks) {
  std::vector<std::string> seen;
  auto section_cb = [](const char *name, void *data) {
    auto *ctx_seen = static_cast<std::pair<ucix_context *, std::vector<std::string> *> *>(data);
    // A callback may use ucix itself.
    int32_t v = 0;
    ucix_get_option_int(ctx_seen->first, "p", name, "v", &v);
    ctx_seen->second->push_back(std::string(name) + "=" + std::to_string(v));
    return 5;
  };
  std::pair<ucix_context *, std::vector<std::string> *> data{ctx, &seen};
  EXPECT_EQ(ucix_for_each_section_type(ctx, "p", "k", section_cb, &data), 5);
  EXPECT_EQ(seen, (std::vector<std::string>{"k1=1", "k2=2"}));

  seen.clear();
  auto option_cb = [](const char *name, const char *value, void *d) {
    static_cast<std::vector<std::string> *>(d)->push_back(std::string(name) + "=" +
                                                          (value ? value : "<list>"));
    return 3;
  };
  EXPECT_EQ(ucix_for_each_option(ctx, "p", "s", option_cb, &seen), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"text=hello", "l=<list>"}));
  EXPECT_EQ(ucix_for_each_option(ctx, "p", "s2", option_cb, &seen), 0);
  EXPECT_EQ(ucix_for_each_section_type(ctx, "nopkg", "k", section_cb, &data), 3);
}

TEST_F(Ucix, SaveCommitRevert) {
  EXPECT_EQ(ucix_set_option_int(ctx, "p", "k1", "v", 10), 0);
  EXPECT_EQ(ucix_set_option_int(ctx, "p", "k2", "v", 20), 0);
  EXPECT_EQ(ucix_save(ctx, "p"), 0);
  EXPECT_EQ(ucix_save(ctx, "nopkg"), 1);
  ucix_context *other = ucix_init("p");
  ASSERT_NE(other, nullptr);
  int32_t v = 0;
  ucix_get_option_int(other, "p", "k1", "v", &v);
  EXPECT_EQ(v, 10);
  EXPECT_EQ(ucix_revert(other, "p", "k1", "v"), 0);
  ucix_get_option_int(other, "p", "k1", "v", &v);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ucix_commit(other, "p"), 0);
  EXPECT_EQ(ucix_commit(other, "nopkg"), 1);
  ucix_cleanup(other);
  EXPECT_NE(dir.conf("p").find("config k 'k2'\n\toption v '20'\n"), std::string::npos);
  EXPECT_NE(dir.conf("p").find("config k 'k1'\n\toption v '1'\n"), std::string::npos);
  EXPECT_EQ(dir.delta("p"), "");  // committed: the change file stays, empty

  // A run-time package lives in its own directory.
  std::filesystem::create_directories(dir.root + "/tmp/.config");
  std::ofstream(dir.root + "/tmp/.config/rt") << "";
  ucix_context *rt = ucix_alloc((dir.root + "/tmp/.config").c_str(), nullptr);
  EXPECT_EQ(ucix_add_section(rt, "rt", "common", "common"), 0);
  EXPECT_EQ(ucix_set_option_bool(rt, "rt", "common", "online", 1), 0);
  EXPECT_EQ(ucix_save(rt, "rt"), 0);
  EXPECT_EQ(dir.delta("rt"), "rt.common='common'\nrt.common.online='on'\n");
  EXPECT_EQ(ucix_commit(rt, "rt"), 0);
  EXPECT_EQ(TestDir::read(dir.root + "/tmp/.config/rt"), "\nconfig common 'common'\n\toption online 'on'\n\n");
  ucix_cleanup(rt);
}

// The delta grows with every save until a commit clears it (the daemons'
// commit rule reads its size).
TEST_F(Ucix, DeltaGrowsUntilCommit) {
  std::string a(2000, 'a'), b(2000, 'b');
  long last = 0;
  int commits = 0;
  for (int i = 0; i < 120; i++) {
    ASSERT_EQ(ucix_set_option_string(ctx, "p", "k1", "ocmf", (i % 2 ? a : b).c_str()), 0);
    ASSERT_EQ(ucix_save(ctx, "p"), 0);
    long size = long(std::filesystem::file_size(dir.savedir + "/p"));
    EXPECT_GT(size, last);
    last = size;
    if (size > 100000) {
      ASSERT_EQ(ucix_commit(ctx, "p"), 0);
      EXPECT_EQ(dir.delta("p"), "");
      last = 0;
      commits++;
    }
  }
  EXPECT_EQ(commits, 2);
  EXPECT_NE(dir.conf("p").find(a), std::string::npos);
}

TEST(UcixInit, MissingOrCorruptPackage) {
  TestDir dir;
  dir.write("bad", "config x\n\toption\n");
  for (const char *name : {"absent", "bad"}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(ucix_init(name), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              dir.confdir + "/" + name + " is missing or corrupt\n");
  }
}

// Files that cannot be read, each kind with the line the ERR names: a file
// cut short (the last line without its line feed, here an option whose value
// went), cut inside a value, and a syntax error. None is ever written.
struct Broken {
  const char *kind, *text;
  int line;
  const char *reason;
};
const Broken kBroken[] = {
    {"cut after a name", "config s 's'\n\toption a 'one'\n\toption chargeBoxSerialNu", 3,
     "last line has no line feed (file cut short?)"},
    {"cut in a value", "config s 's'\n\toption a 'one'\n\toption b '0T40", 3, "EOF with unterminated '"},
    {"syntax error", "config s 's'\n\toptoin a 'one'\n\toption b 'two'\n", 2, "invalid command"},
};

std::vector<std::string> errors(const LogRecord &rec, const std::string &file) {
  std::vector<std::string> out;
  for (const std::string &t : rec.at(LOG_ERR))
    if (t.find(file) != std::string::npos) out.push_back(t);
  return out;
}

TEST(UcixBroken, FailOrRunOnDefaultsLeavingTheFileAlone) {
  for (const Broken &b : kBroken) {
    SCOPED_TRACE(b.kind);
    TestDir dir;
    dir.write("p", b.text);
    const std::string file = dir.confdir + "/p";
    const std::string where = file + ":" + std::to_string(b.line) + ": " + b.reason;
    {
      LogRecord rec;
      testing::internal::CaptureStdout();
      EXPECT_EQ(ucix_init("p"), nullptr);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), file + " is missing or corrupt\n");
      EXPECT_EQ(errors(rec, file), std::vector<std::string>{where});
    }
    {
      // Lazily loaded: reported once, however often it is asked for.
      LogRecord rec;
      ucix_context *c = ucix_alloc(nullptr, nullptr);
      std::string v;
      for (int i = 0; i < 3; i++) EXPECT_FALSE(ucix_get_option(c, "p", "s", "a", v));
      EXPECT_EQ(ucix_set_option(c, "p", "s", "a", "x"), -1);
      EXPECT_EQ(ucix_save(c, "p"), 1);
      EXPECT_EQ(errors(rec, file), std::vector<std::string>{where});
      ucix_cleanup(c);
    }
    {
      LogRecord rec;
      ucix_context *c = ucix_open(nullptr, nullptr, "p", UCIX_BROKEN_DEFAULTS);
      ASSERT_NE(c, nullptr);
      EXPECT_TRUE(ucix_detached(c, "p"));
      EXPECT_EQ(errors(rec, file),
                std::vector<std::string>{where + ": running on defaults, the file is left as it is"});
      std::string v;
      EXPECT_FALSE(ucix_get_option(c, "p", "s", "a", v)) << "nothing of the file is used";
      EXPECT_EQ(ucix_add_section(c, "p", "s", "s"), 0);
      EXPECT_EQ(ucix_set_option(c, "p", "s", "a", "x"), 0);
      EXPECT_EQ(ucix_save(c, "p"), 0);
      EXPECT_EQ(ucix_commit(c, "p"), 0);
      EXPECT_EQ(ucix_commit_overwrite(c, "p"), 0);
      EXPECT_EQ(ucix_revert(c, "p", nullptr, nullptr), 0);
      EXPECT_TRUE(ucix_get_option(c, "p", "s", "a", v));
      EXPECT_EQ(v, "x") << "kept in memory";
      ucix_cleanup(c);
    }
    EXPECT_EQ(dir.conf("p"), b.text);
    EXPECT_FALSE(dir.has_delta("p"));
  }
}

// A package read well whose file breaks afterwards: its commit fails and the
// broken file stays as it is (the change stays in the delta).
TEST(UcixBroken, CommitDoesNotWriteOverABrokenFile) {
  for (const Broken &b : kBroken) {
    SCOPED_TRACE(b.kind);
    TestDir dir;
    dir.write("p", "config s 's'\n\toption a 'one'\n");
    ucix_context *c = ucix_init("p");
    ASSERT_NE(c, nullptr);
    dir.write("p", b.text);
    LogRecord rec;
    EXPECT_EQ(ucix_set_option(c, "p", "s", "a", "two"), 0);
    EXPECT_EQ(ucix_save(c, "p"), 0);
    EXPECT_NE(ucix_commit(c, "p"), 0);
    EXPECT_EQ(dir.conf("p"), b.text);
    EXPECT_NE(dir.delta("p").find("p.s.a='two'"), std::string::npos);
    ucix_cleanup(c);
  }
}

// Refused until mended: the loop runs while the file is broken; a failed
// mend is reported again with its own line, a good one ends the wait.
TEST(UcixBroken, WaitsUntilTheFileIsMended) {
  for (const Broken &b : kBroken) {
    SCOPED_TRACE(b.kind);
    TestDir dir;
    dir.write("p", b.text);
    const std::string file = dir.confdir + "/p";
    const std::string where = file + ":" + std::to_string(b.line) + ": " + b.reason;
    ASSERT_EQ(loop::init(), 0);
    LogRecord rec;
    int step = 0;
    std::vector<std::vector<std::string>> seen;
    // Runs while ucix_open waits: each time the log shows the file refused,
    // the next version is written in place.
    loop::Timeout mend([&](loop::Timeout &t) {
      size_t refused = errors(rec, file).size();
      if (refused == static_cast<size_t>(step) + 1) {
        seen.push_back(errors(rec, file));
        if (step == 0) dir.write("p", "config s 's'\n\toption a 'two\n");  // still broken
        if (step == 1) dir.write("p", "config s 's'\n\toption a 'three'\n");
        step++;
      }
      t.set_real(5);
    });
    mend.set_real(5);
    ucix_context *c = ucix_open(nullptr, nullptr, "p", UCIX_BROKEN_WAIT);
    mend.cancel();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(step, 2);
    EXPECT_EQ(seen[0], std::vector<std::string>{where + ": refused until the file changes"});
    EXPECT_EQ(seen[1].size(), 2u);
    EXPECT_EQ(seen[1][1], file + ":2: EOF with unterminated ': refused until the file changes");
    std::string v;
    EXPECT_TRUE(ucix_get_option(c, "p", "s", "a", v));
    EXPECT_EQ(v, "three");
    EXPECT_FALSE(ucix_detached(c, "p"));
    ucix_cleanup(c);
    loop::done();
  }
}

// A package that holds a secret (in its file or among its changes) is
// written readable by its owner only, by either commit; others keep their
// mode. The daemons' own private packages are made so at once.
TEST_F(Ucix, PackagesHoldingASecretAreCommittedPrivate) {
  struct Case {
    const char *file;
    const char *option;  // set before the commit
    bool overwrite;
    mode_t mode;
  } cases[] = {
      {"config s 's'\n\toption password 'pw'\n", "other", false, 0600},
      {"config s 's'\n\toption proxy_password 'pw'\n", "other", true, 0600},
      {"config s 's'\n\toption device 'a'\n", "token", false, 0600},
      {"config s 's'\n\toption device 'a'\n", "api_key", true, 0600},
      {"config s 's'\n\toption device 'a'\n", "ssl_key_filepath", false, 0644},
      {"config s 's'\n\toption public_key 'k'\n", "user", false, 0644},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    dir.write("q", c.file);
    const std::string path = dir.confdir + "/q";
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ucix_context *q = ucix_init("q");
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(ucix_set_option(q, "q", "s", c.option, "v"), 0);
    ASSERT_EQ(c.overwrite ? ucix_commit_overwrite(q, "q") : ucix_commit(q, "q"), 0);
    ucix_cleanup(q);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_NE(TestDir::read(path).find("option " + std::string(c.option) + " 'v'"), std::string::npos);
  }
  const std::string fresh = dir.confdir + "/fresh";
  dir.write("wide", "");
  const std::string wide = dir.confdir + "/wide";
  ASSERT_EQ(chmod(wide.c_str(), 0666), 0);
  for (const std::string &p : {fresh, wide}) {
    EXPECT_EQ(ucix_make_private(p.c_str()), 0) << p;
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

// The shared save folder made first by another user: a daemon reads its
// committed configuration, never the planted changes; its saves go to the
// fallback folder and it can commit them; one line names the folder and its
// owner, however often the daemon reads and saves.
TEST(UcixForeignSaveFolder, CommittedValuesHoldAndSavesGoOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  constexpr uid_t kOther = 65534;
  TestDir dir;
  dir.write("p", "config s 's'\n\toption production 'off'\n");
  std::filesystem::create_directories(dir.savedir);
  std::ofstream(dir.savedir + "/p") << "p.s.production='on'\n";
  for (const std::string &f : {dir.savedir, dir.savedir + "/p"}) ASSERT_EQ(chown(f.c_str(), kOther, kOther), 0);
  LogRecord rec;
  ucix_context *c = ucix_init("p");
  ASSERT_NE(c, nullptr);
  uint8_t on = 1;
  EXPECT_EQ(ucix_get_option_bool(c, "p", "s", "production", &on), 0);
  EXPECT_EQ(on, 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(ucix_set_option_int(c, "p", "s", "count", i), 0);
    EXPECT_EQ(ucix_save(c, "p"), 0);
  }
  EXPECT_EQ(TestDir::read(dir.root + "/var/run/.uci/p"), "p.s.count='0'\np.s.count='1'\np.s.count='2'\n");
  EXPECT_EQ(ucix_commit(c, "p"), 0);
  EXPECT_EQ(dir.conf("p"), "\nconfig s 's'\n\toption production 'off'\n\toption count '2'\n\n");
  EXPECT_EQ(rec.at(LOG_ERR), std::vector<std::string>{"refusing folder " + dir.savedir + ": " + dir.savedir +
                                                      " is owned by uid 65534 (changes are saved in " +
                                                      dir.root + "/var/run/.uci)"});
  EXPECT_EQ(TestDir::read(dir.savedir + "/p"), "p.s.production='on'\n") << "their file is left alone";
  ucix_cleanup(c);
}

// The shared save folder another user made may be removed (and made again)
// while a daemon runs: what the daemon saved in the fallback meanwhile still
// counts for every process (before the newer changes in the save folder)
// until the daemon commits or reverts it, which clears both folders; a
// folder planted again brings back nothing. Each row: steps of one daemon,
// and what a process loading the package afresh reads after each.
TEST(UcixForeignSaveFolder, ChangesSavedAsideHoldWhileTheFolderComesAndGoes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  constexpr uid_t kOther = 65534;
  enum Kind { kPlant, kRemove, kSave, kCommit, kRevert, kReads };
  struct Step {
    Kind kind;
    const char *option = "";
    const char *value = "";  // kReads: "<none>" for no such option
  };
  struct Row {
    const char *name;
    std::vector<Step> steps;
    const char *conf;      // the options committed
    const char *saves;     // <root>/tmp/.uci/p afterwards ("<none>": no folder)
  } rows[] = {
      {"removed between a save and a commit",
       {{kPlant}, {kSave, "a", "1"}, {kRemove}, {kReads, "a", "1"}, {kCommit}, {kReads, "a", "1"}},
       "\toption a '1'\n", "<none>"},
      {"removed, saved again in a new folder, committed",
       {{kPlant}, {kSave, "a", "1"}, {kRemove}, {kSave, "b", "2"}, {kReads, "a", "1"}, {kReads, "b", "2"}, {kCommit}},
       "\toption a '1'\n\toption b '2'\n", ""},
      {"the later change wins",
       {{kPlant}, {kSave, "a", "1"}, {kRemove}, {kSave, "a", "2"}, {kReads, "a", "2"}, {kCommit}},
       "\toption a '2'\n", ""},
      {"removed and planted again after a commit",
       {{kPlant}, {kSave, "a", "1"}, {kRemove}, {kSave, "a", "2"}, {kCommit}, {kRemove}, {kPlant}, {kReads, "a", "2"},
        {kSave, "b", "3"}, {kCommit}},
       "\toption a '2'\n\toption b '3'\n", "p.s.a='planted'\n"},
      {"a revert while both hold changes",
       {{kPlant}, {kSave, "a", "1"}, {kSave, "c", "3"}, {kRemove}, {kSave, "b", "2"}, {kSave, "a", "4"},
        {kRevert, "a"}, {kReads, "a", "<none>"}, {kReads, "b", "2"}, {kReads, "c", "3"}, {kRevert}, {kReads, "b", "<none>"},
        {kReads, "c", "<none>"}, {kSave, "d", "5"}, {kCommit}},
       "\toption d '5'\n", ""},
  };
  for (const Row &row : rows) {
    TestDir dir;
    std::filesystem::create_directories(dir.root + "/tmp");
    ASSERT_EQ(chmod((dir.root + "/tmp").c_str(), 01777), 0);
    dir.write("p", "config s 's'\n");
    ucix_context *c = ucix_init("p");
    ASSERT_NE(c, nullptr);
    for (const Step &s : row.steps) {
      std::string what = std::string(row.name) + ": step " + std::to_string(&s - row.steps.data());
      switch (s.kind) {
        case kPlant:
        case kRemove:
          std::filesystem::remove_all(dir.savedir);
          if (s.kind == kRemove) break;
          ASSERT_EQ(mkdir(dir.savedir.c_str(), 0777), 0);
          ASSERT_EQ(chmod(dir.savedir.c_str(), 0777), 0);
          std::ofstream(dir.savedir + "/p") << "p.s.a='planted'\n";
          for (const std::string &f : {dir.savedir, dir.savedir + "/p"})
            ASSERT_EQ(chown(f.c_str(), kOther, kOther), 0);
          break;
        case kSave:
          EXPECT_EQ(ucix_set_option(c, "p", "s", s.option, s.value), 0) << what;
          EXPECT_EQ(ucix_save(c, "p"), 0) << what;
          break;
        case kCommit: EXPECT_EQ(ucix_commit(c, "p"), 0) << what; break;
        case kRevert:
          EXPECT_EQ(s.option[0] ? ucix_revert(c, "p", "s", s.option) : ucix_revert_package(c, "p"), 0) << what;
          break;
        case kReads: {
          ucix_context *fresh = ucix_init("p");
          ASSERT_NE(fresh, nullptr) << what;
          std::string v;
          EXPECT_EQ(ucix_get_option(fresh, "p", "s", s.option, v) ? v : "<none>", s.value) << what;
          ucix_cleanup(fresh);
          break;
        }
      }
    }
    ucix_cleanup(c);
    EXPECT_EQ(dir.conf("p"), std::string("\nconfig s 's'\n") + row.conf + "\n") << row.name;
    EXPECT_EQ(TestDir::read(dir.root + "/var/run/.uci/p"), "") << row.name << ": nothing left behind";
    if (std::string(row.saves) == "<none>")
      EXPECT_FALSE(std::filesystem::exists(dir.savedir)) << row.name;
    else
      EXPECT_EQ(TestDir::read(dir.savedir + "/p"), row.saves) << row.name;
  }
}
