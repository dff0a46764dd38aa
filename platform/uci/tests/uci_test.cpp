#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "filewriter.h"
#include "test_dir.h"
#include "uci.h"

namespace {

std::unique_ptr<uci::Context> context(const TestDir &d) {
  auto ctx = uci::make_context();
  EXPECT_EQ(ctx->confdir, d.confdir);
  EXPECT_EQ(ctx->savedir, d.savedir);
  return ctx;
}

std::string get(uci::Context &ctx, const std::string &expr) {
  uci::Ptr p;
  if (uci::lookup(ctx, expr, p) != uci::OK || !p.complete()) return "<none>";
  if (p.option.empty()) return "type:" + p.s->type;
  if (p.o->is_list) {
    std::string r = "list:";
    for (auto &v : p.o->values) r += v + ";";
    return r;
  }
  return p.o->value;
}

int change(uci::Context &ctx, int (*op)(uci::Context &, uci::Ptr &), const std::string &expr) {
  uci::Ptr p;
  int r = uci::lookup(ctx, expr, p);
  return r != uci::OK ? r : op(ctx, p);
}

// Runs fn in a child process; returns its exit status.
template <typename F>
int in_child(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

// Parse and export: the text on the left exports as the text on the right.
TEST(UciParse, Table) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"config a 'x'\n\toption o 'v'\n", "\nconfig a 'x'\n\toption o 'v'\n\n"},
      {"config a x\noption o v # comment\n# full line\n\n", "\nconfig a 'x'\n\toption o 'v'\n\n"},
      {"config a \"x\"\n option o \"a\\\"b\\\\c\"\n", "\nconfig a 'x'\n\toption o 'a\"b\\c'\n\n"},
      {"config a x\n option o 'it'\\''s'\n", "\nconfig a 'x'\n\toption o 'it'\\''s'\n\n"},
      {"config a x\n option o 'two\nlines'\n", "\nconfig a 'x'\n\toption o 'two\nlines'\n\n"},
      {"config a x\n option o a\\ b\n", "\nconfig a 'x'\n\toption o 'a b'\n\n"},
      {"config a x\n option o \"one \\\ntwo\"\n", "\nconfig a 'x'\n\toption o 'one two'\n\n"},
      // An option without a value changes nothing; '' is an empty value.
      {"config a x\n option o ''\n option p\n", "\nconfig a 'x'\n\toption o ''\n\n"},
      {"config a x\n option o 1\n option p\n", "\nconfig a 'x'\n\toption o '1'\n\n"},
      {"config a x\n list l 1\n list l '2 3'\n list e ''\n",
       "\nconfig a 'x'\n\tlist l '1'\n\tlist l '2 3'\n\tlist e ''\n\n"},
      // A value given again keeps the option in its place.
      {"config a x\n option l 1\n option m 0\n list l 2\n",
       "\nconfig a 'x'\n\tlist l '1'\n\tlist l '2'\n\toption m '0'\n\n"},
      {"config a x\n option o 1\n option p 0\n option o 2\n",
       "\nconfig a 'x'\n\toption o '2'\n\toption p '0'\n\n"},
      {"config a x\n list o 1\n option p 0\n option o 2\n",
       "\nconfig a 'x'\n\toption o '2'\n\toption p '0'\n\n"},
      {"config a x\n option o 1\n option p 0\n option o 1\n",
       "\nconfig a 'x'\n\toption o '1'\n\toption p '0'\n\n"},
      {"config a\n option o 1\nconfig b\n", "\nconfig a\n\toption o '1'\n\nconfig b\n\n"},
      {"config wifi-device radio0\nc a.b\no x 1\n", "\nconfig wifi-device 'radio0'\n\nconfig a.b\n\toption x '1'\n\n"},
      {"package p\nconfig a x\nconfig a x\n", "\nconfig a 'x'\n\n"},
      {"", "\n"},
  };
  for (const auto &c : cases) {
    std::vector<uci::Package> pkgs;
    std::string err;
    ASSERT_EQ(uci::parse(c.in, "t", "p", pkgs, err), uci::OK) << c.in << err;
    EXPECT_EQ(uci::export_package(pkgs[0], false), c.out) << c.in;
    // What export writes parses back to the same package.
    std::vector<uci::Package> again;
    ASSERT_EQ(uci::parse(c.out, "t", "p", again, err), uci::OK);
    EXPECT_EQ(uci::export_package(again[0], false), c.out);
  }
}

// Parse errors: OpenWrt's reason, the line, and the byte of the statement.
TEST(UciParse, ErrorsSayWhere) {
  struct Case {
    const char *in;
    const char *reason;
    int line, byte;
  } cases[] = {
      {"config a x\n option o 'open\n", "EOF with unterminated '", 2, 16},
      {"config a x\n option o \"v\n", "EOF with unterminated \"", 2, 13},
      {"config a x\n\n option 'b-ad' v\n", "invalid character in name field", 3, 15},
      {"option o v\n", "option/list command found before the first section", 1, 0},
      {"config a x\nbogus o v\n", "invalid command", 2, 0},
      {"config a x\n\toption\n", "invalid command", 2, 1},
      {"config\n", "invalid command", 1, 0},
      {"config", "config without name", 0, 0},
      {"config a x y\n", "too many arguments", 1, 13},
      {"config a x-y\n", "invalid character in name field", 1, 13},
      {"config a x\n option o v w\n", "too many arguments", 2, 14},
      {"config 'a b' x\n", "invalid character in type field", 1, 13},
      {"config a x\nconfig b x\n", "section of different type overwrites prior section with same name", 2, 11},
  };
  for (const auto &c : cases) {
    std::vector<uci::Package> pkgs;
    uci::ParseError pe;
    size_t pos = 0;
    std::string text = c.in;
    auto lines = [&](std::string &line) {
      if (pos >= text.size()) return false;
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string::npos ? text.size() : nl + 1;
      line = text.substr(pos, end - pos);
      pos = end;
      return true;
    };
    EXPECT_EQ(uci::parse_stream(lines, "p", pkgs, pe), uci::ERR_PARSE) << c.in;
    EXPECT_EQ(pe.reason, c.reason) << c.in;
    EXPECT_EQ(pe.line, c.line) << c.in;
    EXPECT_EQ(pe.byte, c.byte) << c.in;
  }
  // Without a package name, "package" lines start packages; one twice is refused.
  std::vector<uci::Package> pkgs;
  std::string err;
  EXPECT_EQ(uci::parse("package a\nconfig t x\npackage b\n", "-", "", pkgs, err), uci::OK);
  ASSERT_EQ(pkgs.size(), 2u);
  EXPECT_EQ(pkgs[1].name, "b");
  EXPECT_EQ(uci::parse("package a\npackage a\n", "-", "", pkgs, err), uci::ERR_DUPLICATE);
}

TEST(UciStore, BadPackageIsNotLoaded) {
  TestDir d;
  d.write("bad", "config a x\n option o v\n option\n");
  auto ctx = context(d);
  uci::Ptr p;
  EXPECT_EQ(uci::lookup(*ctx, "bad.x.o", p), uci::ERR_PARSE);
  EXPECT_NE(ctx->error.find("/etc/config/bad:3:"), std::string::npos) << ctx->error;
  EXPECT_EQ(ctx->packages.count("bad"), 0u);
  EXPECT_EQ(uci::lookup(*ctx, "missing.x", p), uci::ERR_NOTFOUND);
}

TEST(UciStore, AddressingAndNames) {
  TestDir d;
  d.write("p", "config t\n option n 0\nconfig u 'named'\nconfig t\n option n 1\n");
  auto ctx = context(d);
  EXPECT_EQ(get(*ctx, "p.@t[0].n"), "0");
  EXPECT_EQ(get(*ctx, "p.@t[1].n"), "1");
  EXPECT_EQ(get(*ctx, "p.@t[-1].n"), "1");
  EXPECT_EQ(get(*ctx, "p.@t[-2].n"), "0");
  EXPECT_EQ(get(*ctx, "p.named"), "type:u");
  EXPECT_EQ(get(*ctx, "p.@[1]"), "type:u");  // any type
  uci::Ptr p;
  for (const char *missing : {"p.@t[2]", "p.@t[-3]", "p.nope", "p.named.nope"}) {
    EXPECT_EQ(uci::lookup(*ctx, missing, p), uci::OK) << missing;
    EXPECT_FALSE(p.complete()) << missing;
  }
  // Names outside [A-Za-z0-9_] are refused, never read as other addresses.
  struct Bad {
    const char *expr;
    int err;
  } bad[] = {{"p.na-med", uci::ERR_INVAL}, {"p..o", uci::ERR_INVAL},      {"p.@t[x]", uci::ERR_INVAL},
             {"p.@t", uci::ERR_INVAL},     {"p.@t[1]x", uci::ERR_INVAL},  {"p.named.o.x", uci::ERR_PARSE},
             {"../p.s", uci::ERR_PARSE},   {"p.s.o p", uci::ERR_PARSE},   {"p/x.s", uci::ERR_PARSE},
             {"", uci::ERR_PARSE},         {"p.s.o=\x01", uci::ERR_PARSE}};
  for (const auto &b : bad) EXPECT_EQ(uci::lookup(*ctx, b.expr, p), b.err) << b.expr;
  // Generated names are the same in every context that loads the file.
  auto other = context(d);
  uci::Ptr a, b;
  ASSERT_EQ(uci::lookup(*ctx, "p.@t[1]", a), uci::OK);
  ASSERT_EQ(uci::lookup(*other, "p.@t[1]", b), uci::OK);
  EXPECT_EQ(a.section, b.section);
  EXPECT_EQ(get(*other, "p." + a.section + ".n"), "1");
}

TEST(UciStore, Operations) {
  TestDir d;
  d.write("p", "config t 'a'\n option x 1\n list l v\n list l w\n list l v\nconfig t 'b'\n");
  auto ctx = context(d);
  EXPECT_EQ(change(*ctx, uci::set, "p.a.x=2"), uci::OK);  // keeps its place
  EXPECT_EQ(change(*ctx, uci::set, "p.a.new=n"), uci::OK);
  EXPECT_EQ(change(*ctx, uci::set, "p.c=z"), uci::OK);  // new section
  EXPECT_EQ(change(*ctx, uci::set, "p.b=retyped"), uci::OK);
  EXPECT_EQ(change(*ctx, uci::set, "p.missing.x=1"), uci::ERR_INVAL);
  EXPECT_EQ(change(*ctx, uci::set, "p.c=bad type"), uci::ERR_INVAL);
  EXPECT_EQ(change(*ctx, uci::del_list, "p.a.l=v"), uci::OK);  // every occurrence
  EXPECT_EQ(change(*ctx, uci::add_list, "p.a.x=3"), uci::OK);  // plain becomes list
  EXPECT_EQ(change(*ctx, uci::rename, "p.a.new=renamed"), uci::OK);
  EXPECT_EQ(change(*ctx, uci::set, "p.a.old=o"), uci::OK);
  EXPECT_EQ(change(*ctx, uci::rename, "p.a.renamed=old"), uci::OK);  // replaces it, in its own place
  EXPECT_EQ(change(*ctx, uci::rename, "p.b=c"), uci::ERR_DUPLICATE);  // a section is never replaced
  EXPECT_EQ(change(*ctx, uci::reorder, "p.c=0"), uci::OK);
  std::string added;
  ASSERT_EQ(uci::add_section(*ctx, *ctx->packages["p"], "t", &added), uci::OK);
  EXPECT_EQ(added, "cfg04b619");  // after a, b and c, each counted once: the fourth
  EXPECT_EQ(get(*ctx, "p.@t[-1]"), "type:t");
  EXPECT_EQ(change(*ctx, uci::set, "p.@t[-1].o=anon"), uci::OK);
  EXPECT_EQ(change(*ctx, uci::remove, "p.b"), uci::OK);
  EXPECT_EQ(change(*ctx, uci::remove, "p.b"), uci::ERR_NOTFOUND);

  const std::string want =
      "\nconfig z 'c'\n"
      "\nconfig t 'a'\n\tlist x '2'\n\tlist x '3'\n\tlist l 'w'\n\toption old 'n'\n"
      "\nconfig t\n\toption o 'anon'\n\n";
  EXPECT_EQ(uci::export_package(*ctx->packages["p"], false), want);

  // Saved changes reach a second context before the commit, replayed the same way.
  ASSERT_EQ(uci::save(*ctx, "p"), uci::OK);
  EXPECT_TRUE(ctx->packages["p"]->pending.empty());
  auto other = context(d);
  uci::Ptr p;
  ASSERT_EQ(uci::lookup(*other, "p", p), uci::OK);
  EXPECT_EQ(uci::export_package(*p.p, false), want);
  // Commit merges them into the file and empties the delta.
  ASSERT_EQ(uci::commit(*other, "p"), uci::OK);
  EXPECT_EQ(d.conf("p"), want);
  EXPECT_EQ(d.delta("p"), "");
}

TEST(UciStore, DeltaFileFormatAndGrowth) {
  TestDir d;
  d.write("p", "config t 'a'\n option x 1\n");
  auto ctx = context(d);
  EXPECT_EQ(change(*ctx, uci::set, "p.a.x=it's"), uci::OK);
  EXPECT_EQ(change(*ctx, uci::add_list, "p.a.l=1"), uci::OK);
  EXPECT_EQ(change(*ctx, uci::del_list, "p.a.l=1"), uci::OK);
  EXPECT_EQ(change(*ctx, uci::rename, "p.a=b"), uci::OK);
  EXPECT_EQ(change(*ctx, uci::reorder, "p.b=0"), uci::OK);
  EXPECT_EQ(change(*ctx, uci::remove, "p.b.x"), uci::OK);
  ASSERT_EQ(uci::save(*ctx, "p"), uci::OK);
  EXPECT_EQ(d.delta("p"),
            "p.a.x='it'\\''s'\n|p.a.l='1'\n~p.a.l='1'\n@p.a='b'\n^p.b='0'\n-p.b.x\n");
  EXPECT_EQ(change(*ctx, uci::set, "p.b.y=2"), uci::OK);
  std::string added;
  ASSERT_EQ(uci::add_section(*ctx, *ctx->packages["p"], "t", &added), uci::OK);
  ASSERT_EQ(uci::save(*ctx, "p"), uci::OK);
  EXPECT_TRUE(d.delta("p").ends_with("-p.b.x\np.b.y='2'\n+p." + added + "='t'\n")) << d.delta("p");
  // A delta written by hand (as other programs do) is read the same way.
  std::ofstream(d.savedir + "/p", std::ios::app) << "p.b.z=\"q\"\nbroken line\n";
  auto other = context(d);
  EXPECT_EQ(get(*other, "p.b.z"), "q");
  EXPECT_EQ(get(*other, "p.b.y"), "2");
  EXPECT_EQ(get(*other, "p.b.x"), "<none>");
}

TEST(UciStore, Revert) {
  TestDir d;
  d.write("p", "config t 'a'\n option x 1\n option y 1\nconfig t 'b'\n option x 1\n");
  auto ctx = context(d);
  for (const char *e : {"p.a.x=2", "p.a.y=2", "p.b.x=2"}) EXPECT_EQ(change(*ctx, uci::set, e), uci::OK);
  ASSERT_EQ(uci::save(*ctx, "p"), uci::OK);
  EXPECT_EQ(change(*ctx, uci::set, "p.b.y=3"), uci::OK);  // pending only

  auto other = context(d);
  EXPECT_EQ(change(*other, uci::revert, "p.a.x"), uci::OK);
  EXPECT_EQ(get(*other, "p.a.x"), "1");
  EXPECT_EQ(get(*other, "p.a.y"), "2");
  EXPECT_EQ(change(*ctx, uci::revert, "p.b"), uci::OK);  // saved and pending of b
  EXPECT_EQ(get(*ctx, "p.b.x"), "1");
  EXPECT_EQ(get(*ctx, "p.b.y"), "<none>");
  EXPECT_EQ(get(*ctx, "p.a.x"), "1");
  EXPECT_EQ(get(*ctx, "p.a.y"), "2");
  EXPECT_EQ(change(*ctx, uci::revert, "p"), uci::OK);
  EXPECT_EQ(get(*ctx, "p.a.y"), "1");
  EXPECT_EQ(d.delta("p"), "");
}

TEST(UciStore, AcrossProcesses) {
  TestDir d;
  d.write("p", "config t 'a'\n option x 1\n list l a\n");
  // Save in one process, read in another, commit in a third.
  EXPECT_EQ(in_child([] {
              auto ctx = uci::make_context();
              return change(*ctx, uci::set, "p.a.x=2") || change(*ctx, uci::add_list, "p.a.l=b") ||
                     uci::save(*ctx, "p");
            }),
            0);
  auto ctx = uci::make_context();
  EXPECT_EQ(get(*ctx, "p.a.x"), "2");
  EXPECT_EQ(get(*ctx, "p.a.l"), "list:a;b;");
  EXPECT_EQ(in_child([] {
              auto c = uci::make_context();
              uci::Ptr p;
              return uci::lookup(*c, "p", p) || uci::commit(*c, "p");
            }),
            0);
  EXPECT_EQ(d.conf("p"), "\nconfig t 'a'\n\toption x '2'\n\tlist l 'a'\n\tlist l 'b'\n\n");
  // A commit in this process now does not apply the old delta twice.
  EXPECT_EQ(change(*ctx, uci::set, "p.a.y=1"), uci::OK);
  ASSERT_EQ(uci::commit(*ctx, "p"), uci::OK);
  EXPECT_EQ(d.conf("p"), "\nconfig t 'a'\n\toption x '2'\n\tlist l 'a'\n\tlist l 'b'\n\toption y '1'\n\n");
}

TEST(UciStore, OverwriteCommitWritesMemoryImage) {
  TestDir d;
  d.write("p", "config t 'a'\n option x 1\n");
  auto ctx = context(d);
  EXPECT_EQ(get(*ctx, "p.a.x"), "1");
  d.write("p", "config t 'a'\n option x 9\n option z 9\n");  // changed behind our back
  EXPECT_EQ(change(*ctx, uci::set, "p.a.y=2"), uci::OK);
  ASSERT_EQ(uci::commit(*ctx, "p", true), uci::OK);
  EXPECT_EQ(d.conf("p"), "\nconfig t 'a'\n\toption x '1'\n\toption y '2'\n\n");
}

TEST(UciStore, TwoProcessesSavingAtOnce) {
  TestDir d;
  d.write("p", "config t 'a'\n");
  const int kEach = 150;
  auto writer = [&](char tag) {
    return [tag] {
      for (int i = 0; i < kEach; i++) {
        auto ctx = uci::make_context();
        std::string e = std::string("p.a.") + tag + std::to_string(i) + "=" + std::to_string(i);
        if (change(*ctx, uci::set, e) != uci::OK || uci::save(*ctx, "p") != uci::OK) return 1;
        if (i % 50 == 49) {
          uci::Ptr p;
          if (uci::lookup(*ctx, "p", p) != uci::OK || uci::commit(*ctx, "p") != uci::OK) return 1;
        }
      }
      return 0;
    };
  };
  pid_t a = fork();
  if (a == 0) _exit(writer('a')());
  pid_t b = fork();
  if (b == 0) _exit(writer('b')());
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  auto ctx = uci::make_context();
  uci::Ptr p;
  ASSERT_EQ(uci::lookup(*ctx, "p.a", p), uci::OK);
  EXPECT_EQ(p.s->options.size(), size_t(2 * kEach));  // nothing lost
}

TEST(UciStore, CommitSurvivesKilledWriter) {
  TestDir d;
  auto image = [](char v) {
    std::string t = "\nconfig t 'a'\n";
    for (int i = 0; i < 3000; i++) t += "\toption o" + std::to_string(i) + " '" + std::string(20, v) + "'\n";
    return t + "\n";
  };
  const std::string A = image('A'), B = image('B');
  d.write("p", A);
  for (int round = 0; round < 5; round++) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0;; i++) {
        auto ctx = uci::make_context();
        std::vector<uci::Package> pk;
        std::string err;
        uci::parse(i % 2 ? A : B, "x", "p", pk, err);
        ctx->packages["p"] = std::make_unique<uci::Package>(pk[0]);
        uci::commit(*ctx, "p", true);
      }
    }
    usleep(20000 + round * 7000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string now = d.conf("p");
    EXPECT_TRUE(now == A || now == B) << "torn file of " << now.size() << " bytes";
  }
  // Temporaries the killed writers left go with the next commit.
  std::filesystem::create_directories(d.savedir);
  std::ofstream(d.confdir + "/.p.AAAAAA") << "left by a killed writer";
  std::ofstream(d.savedir + "/.p.BBBBBB") << "left by a killed revert";
  auto ctx = context(d);
  EXPECT_EQ(change(*ctx, uci::set, "p.a.o0=new"), uci::OK);
  ASSERT_EQ(uci::commit(*ctx, "p"), uci::OK);
  for (const auto &dir : {d.confdir, d.savedir})
    for (const auto &e : std::filesystem::directory_iterator(dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".p.")) << e.path();
}

// A commit appends a line naming the new file to the delta before the file
// replaces the old one, and removes the delta after. A crash between the two
// leaves the delta; the lines before the mark are then already in the file.
// The merge mark counts in every folder of changes a commit empties: the
// save folder's and a further folder's (-p).
TEST(UciStore, InterruptedCommitDoesNotApplyTwice) {
  TestDir d;
  d.write("p", "config t 'a'\n\tlist l '1'\n");
  // "H" marks the file in place, "E" another one.
  struct Case {
    std::string delta;
    std::string list;
  } cases[] = {
      {"|p.a.l='1'\nH", "list:1;"},                   // renamed, delta left
      {"|p.a.l='1'\nH|p.a.l='2'\n", "list:1;2;"},     // and saved after
      {"|p.a.l='1'\nE", "list:1;1;"},                 // crash before the rename
      {"|p.a.l='0'\nH|p.a.l='2'\nE", "list:1;2;"},
  };
  const std::string further = d.root + "/over";
  for (bool in_further : {false, true}) {
    auto ctx_of = [&] {
      auto ctx = context(d);
      if (in_further) uci::add_delta_path(*ctx, further);
      return ctx;
    };
    const std::string delta_path = (in_further ? further : d.savedir) + "/p";
    for (const auto &c : cases) {
      struct stat st;
      ASSERT_EQ(stat((d.confdir + "/p").c_str(), &st), 0);
      std::string delta;
      for (char ch : c.delta) {
        if (ch == 'H' || ch == 'E')
          delta += "# merged " + std::to_string(st.st_dev) + " " +
                   std::to_string(ch == 'H' ? st.st_ino : st.st_ino + 1) + "\n";
        else
          delta += ch;
      }
      std::filesystem::create_directories(d.savedir);
      std::filesystem::create_directories(further);
      std::ofstream(delta_path, std::ios::trunc) << delta;
      auto ctx = ctx_of();
      EXPECT_EQ(get(*ctx, "p.a.l"), c.list) << c.delta;
      EXPECT_EQ(uci::changes(*ctx, "p").empty(), c.list == "list:1;") << c.delta;
      // A save after it keeps the meaning; a commit writes exactly that.
      EXPECT_EQ(change(*ctx, uci::set, "p.a.y=1"), uci::OK);
      ASSERT_EQ(uci::save(*ctx, "p"), uci::OK);
      auto other = ctx_of();
      EXPECT_EQ(get(*other, "p.a.l"), c.list) << c.delta;
      uci::Ptr p;
      ASSERT_EQ(uci::lookup(*other, "p", p), uci::OK);
      const std::string before = d.conf("p");
      ASSERT_EQ(uci::commit(*other, "p"), uci::OK);
      EXPECT_EQ(d.delta("p"), "");
      EXPECT_EQ(TestDir::read(delta_path), "") << c.delta;
      auto third = ctx_of();
      EXPECT_EQ(get(*third, "p.a.l"), c.list) << c.delta;
      EXPECT_EQ(get(*third, "p.a.y"), "1");
      d.write("p", before);  // back for the next case
    }
  }
}

// A package that is not loaded is committed from its files: the file plus
// every folder's changes, as a loaded one with nothing pending.
TEST(UciStore, CommitOfAPackageNotLoaded) {
  const std::string kOld = "config t 'a'\n\tlist l '1'\n";
  struct Case {
    const char *what;
    const char *package;
    bool overwrite;
    int result;
    std::string conf;   // the file afterwards
  } cases[] = {
      {"changes saved", "p", false, uci::OK, "\nconfig t 'a'\n\tlist l '1'\n\tlist l '2'\n\tlist l '3'\n\n"},
      {"no such package", "q", false, uci::ERR_NOTFOUND, kOld},
      {"a folder in place of the package", "dir", false, uci::ERR_NOTFOUND, kOld},
      {"a name that is no package", "../p", false, uci::ERR_NOTFOUND, kOld},
      {"overwrite needs the image in memory", "p", true, uci::ERR_NOTFOUND, kOld},
  };
  for (const auto &c : cases) {
    TestDir d;
    d.write("p", kOld);
    std::filesystem::create_directories(d.confdir + "/dir");
    std::filesystem::create_directories(d.savedir);
    std::filesystem::create_directories(d.root + "/over");
    std::ofstream(d.root + "/over/p") << "|p.a.l='2'\n";
    std::ofstream(d.savedir + "/p") << "|p.a.l='3'\n";
    auto ctx = context(d);
    uci::add_delta_path(*ctx, d.root + "/over");
    EXPECT_EQ(uci::commit(*ctx, c.package, c.overwrite), c.result) << c.what;
    EXPECT_EQ(d.conf("p"), c.conf) << c.what;
    if (c.result != uci::OK) {
      EXPECT_EQ(d.delta("p"), "|p.a.l='3'\n") << c.what;
      continue;
    }
    EXPECT_EQ(d.delta("p"), "") << c.what;
    EXPECT_EQ(TestDir::read(d.root + "/over/p"), "") << c.what;
    EXPECT_EQ(get(*ctx, "p.a.l"), "list:1;2;3;") << c.what;
  }
}

TEST(UciStore, TornDeltaTail) {
  TestDir d;
  d.write("p", "config t 'a'\n");
  std::filesystem::create_directories(d.savedir);
  struct Case {
    const char *tail;
    const char *want;
  } cases[] = {
      {"p.a.x='1'\np.a.y='ab", "p.a.x='1'\np.a.z='3'\n"},       // cut mid-value: dropped
      {"p.a.x='1'\np.a.y='2'", "p.a.x='1'\np.a.y='2'\np.a.z='3'\n"},  // whole line: kept
  };
  for (const auto &c : cases) {
    std::ofstream(d.savedir + "/p", std::ios::trunc) << c.tail;
    auto ctx = context(d);
    EXPECT_EQ(change(*ctx, uci::set, "p.a.z=3"), uci::OK);
    ASSERT_EQ(uci::save(*ctx, "p"), uci::OK);
    EXPECT_EQ(d.delta("p"), c.want);
  }
}

// Generated names depend on the section count, so two processes adding at
// once pick the same one; the later save renames its section instead of
// merging the two.
TEST(UciStore, SectionsAddedAtOnceStayApart) {
  TestDir d;
  d.write("p", "config t 'a'\n");
  auto a = context(d), b = context(d);
  uci::Ptr pa, pb;
  ASSERT_EQ(uci::lookup(*a, "p", pa), uci::OK);
  ASSERT_EQ(uci::lookup(*b, "p", pb), uci::OK);
  std::string na, nb;
  ASSERT_EQ(uci::add_section(*a, *pa.p, "t", &na), uci::OK);
  ASSERT_EQ(uci::add_section(*b, *pb.p, "t", &nb), uci::OK);
  EXPECT_EQ(na, nb);
  EXPECT_EQ(change(*a, uci::set, "p." + na + ".x=from_a"), uci::OK);
  EXPECT_EQ(change(*b, uci::set, "p." + nb + ".x=from_b"), uci::OK);
  ASSERT_EQ(uci::save(*b, "p"), uci::OK);
  ASSERT_EQ(uci::save(*a, "p"), uci::OK);
  EXPECT_NE(a->packages["p"]->sections.back().name, nb);
  EXPECT_EQ(get(*a, "p.@t[-1].x"), "from_a");
  auto fresh = context(d);
  EXPECT_EQ(get(*fresh, "p.@t[1].x"), "from_b");
  EXPECT_EQ(get(*fresh, "p.@t[2].x"), "from_a");
}

// The run-time packages live in <root>/tmp/.config and their changes in
// <root>/tmp/.uci, where every local user can make files. A folder another
// user made (or a link planted in its place) gets nothing: it is reported,
// save and commit go to the fallback folder, and root's files stay as they
// are.
TEST(UciStore, FoldersOtherUsersControlGetNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char *name;
    const char *savedir_kind;  // "theirs", "open" (sticky, world-writable) or "link"
  } cases[] = {{"another user's folder", "theirs"}, {"a folder open to all", "open"},
               {"a link planted where the folder should be", "link"}};
  for (const auto &c : cases) {
    TestDir d;
    std::string tmp = d.root + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    std::string victim = d.root + "/victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    std::ofstream(victim + "/p") << "root's file\n";
    std::string kind = c.savedir_kind;
    if (kind == "link") {
      ASSERT_EQ(symlink(victim.c_str(), d.savedir.c_str()), 0);
      ASSERT_EQ(lchown(d.savedir.c_str(), kOther, kOther), 0);
    } else {
      ASSERT_EQ(mkdir(d.savedir.c_str(), 0755), 0);
      ASSERT_EQ(chmod(d.savedir.c_str(), kind == "open" ? 01777 : 0755), 0);
      if (kind == "theirs") ASSERT_EQ(chown(d.savedir.c_str(), kOther, kOther), 0);
      // a link under the package's name, to root's file
      ASSERT_EQ(symlink((victim + "/p").c_str(), (d.savedir + "/p").c_str()), 0);
      ASSERT_EQ(lchown((d.savedir + "/p").c_str(), kOther, kOther), 0);
    }
    d.write("p", "config t 'a'\n option x 1\n");
    auto ctx = context(d);
    std::vector<std::string> reported;
    ctx->report = [&](const std::string &line) { reported.push_back(line); };
    EXPECT_EQ(change(*ctx, uci::set, "p.a.x=2"), uci::OK) << c.name;
    EXPECT_EQ(uci::save(*ctx, "p"), uci::OK) << c.name;
    ASSERT_EQ(reported.size(), 1u) << c.name;
    EXPECT_TRUE(reported[0].starts_with("refusing folder " + d.savedir)) << c.name << ": " << reported[0];
    EXPECT_EQ(TestDir::read(d.root + "/var/run/.uci/p"), "p.a.x='2'\n") << c.name;
    EXPECT_EQ(uci::commit(*ctx, "p", false), uci::OK) << c.name;
    EXPECT_EQ(TestDir::read(victim + "/p"), "root's file\n") << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(victim), {}), 1) << c.name;
    EXPECT_EQ(d.conf("p"), "\nconfig t 'a'\n\toption x '2'\n\n") << c.name;
    EXPECT_EQ(reported.size(), 1u) << c.name;
  }

}

// The run-time packages' folder taken by another user (a folder, a link, a
// file or a FIFO in its place, before or after a reader looked): nothing in
// it is read or written. Every context and the tool meet in its private twin
// under /var/run, which the daemons' package files are made in.
TEST(UciStore, RunTimePackagesOfATakenFolderLiveInItsTwin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  constexpr uid_t kOther = 65534;
  const std::pair<const char *, bool> cases[] = {{"folder", true}, {"link", true}, {"file", true},
                                                 {"fifo", true},   {"folder", false}, {"link", false}};
  for (const auto &[kind, before] : cases) {
    SCOPED_TRACE(std::string(kind) + (before ? " before" : " after"));
    TestDir d;
    std::string tmp = d.root + "/tmp", config = tmp + "/.config", twin = d.root + "/var/run/.config";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    std::string victim = d.root + "/victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    std::ofstream(victim + "/rt") << "config common 'common'\n\toption online 'planted'\n";
    std::vector<std::string> reported;
    auto ctx = uci::make_context();
    ctx->confdir = config;
    ctx->report = [&](const std::string &line) { reported.push_back(line); };
    if (!before) EXPECT_EQ(uci::load(*ctx, "rt"), uci::ERR_NOTFOUND);
    if (std::string(kind) == "folder") {
      ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
      std::ofstream(config + "/rt") << "config common 'common'\n\toption online 'planted'\n";
      ASSERT_EQ(chown((config + "/rt").c_str(), kOther, kOther), 0);
    } else if (std::string(kind) == "link") {
      ASSERT_EQ(symlink(victim.c_str(), config.c_str()), 0);
    } else if (std::string(kind) == "file") {
      std::ofstream(config) << "x";
    } else {
      ASSERT_EQ(mkfifo(config.c_str(), 0666), 0);
    }
    ASSERT_EQ(lchown(config.c_str(), kOther, kOther), 0);
    EXPECT_EQ(uci::load(*ctx, "rt"), uci::ERR_NOTFOUND) << "what the other user planted is not read";
    // The daemon makes its package file where the store reads it.
    ASSERT_EQ(open_tmp_dir(config, true, 0755).path(), twin);
    ASSERT_EQ(write_file_atomic(twin + "/rt", "config common 'common'\n", 0644), 0);
    EXPECT_EQ(change(*ctx, uci::set, "rt.common.online=on"), uci::OK);
    ASSERT_EQ(uci::save(*ctx, "rt"), uci::OK);
    auto reader = uci::make_context();
    reader->confdir = config;
    EXPECT_EQ(get(*reader, "rt.common.online"), "on") << "saved changes are seen";
    ASSERT_EQ(uci::commit(*ctx, "rt", false), uci::OK) << ctx->error;
    EXPECT_EQ(TestDir::read(twin + "/rt"), "\nconfig common 'common'\n\toption online 'on'\n\n");
    FILE *tool = popen((std::string(UCI_TOOL) + " -c " + config + " get rt.common.online 2>&1").c_str(), "r");
    ASSERT_NE(tool, nullptr);
    char out[128] = {};
    size_t n = fread(out, 1, sizeof out - 1, tool);
    EXPECT_EQ(pclose(tool), 0);
    EXPECT_EQ(std::string(out, n), "on\n") << "the tool reads the same folder";
    EXPECT_EQ(TestDir::read(victim + "/rt"), "config common 'common'\n\toption online 'planted'\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(victim), {}), 1);
    if (std::string(kind) == "folder")
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config), {}), 1);
    EXPECT_TRUE(reported.empty()) << reported.front();
  }
}

// Daemons measure and watch their change files through change_file: it
// names the file save writes and load reads, in the fallback folder while
// the save directory is refused, and nothing when no folder can be used.
TEST(UciStore, ChangeFileIsWhereSavesGo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  constexpr uid_t kOther = 65534;
  enum Where { kSaveDir, kFallback, kNone };
  struct Case {
    const char *name;
    const char *savedir;  // "missing", "own", "theirs", "link", "file"
    bool chosen;          // a save directory the caller set (no fallback)
    const char *package;
    Where where;
  } cases[] = {
      {"no folder yet", "missing", false, "p", kSaveDir},
      {"root's own folder", "own", false, "p", kSaveDir},
      {"another user's folder", "theirs", false, "p", kFallback},
      {"a link in place of the folder", "link", false, "p", kFallback},
      {"a regular file in place of the folder", "file", false, "p", kFallback},
      {"another user's folder the caller chose", "theirs", true, "p", kNone},
      {"a name leaving the folder", "own", false, "../p", kNone},
  };
  for (const auto &c : cases) {
    TestDir d;
    std::string tmp = d.root + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 01777), 0);
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    std::string dir = c.chosen ? d.root + "/tmp/chosen" : d.savedir;
    std::string kind = c.savedir;
    if (kind == "link") {
      ASSERT_EQ(mkdir((d.root + "/elsewhere").c_str(), 0700), 0);
      ASSERT_EQ(symlink((d.root + "/elsewhere").c_str(), dir.c_str()), 0);
      ASSERT_EQ(lchown(dir.c_str(), kOther, kOther), 0);
    } else if (kind == "file") {
      std::ofstream(dir) << "p.a.x='9'\n";
      ASSERT_EQ(chown(dir.c_str(), kOther, kOther), 0);
    } else if (kind != "missing") {
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      if (kind == "theirs") {
        ASSERT_EQ(chown(dir.c_str(), kOther, kOther), 0);
        std::ofstream(dir + "/p") << "p.a.x='9'\n";
        ASSERT_EQ(chown((dir + "/p").c_str(), kOther, kOther), 0);
      }
    }
    d.write("p", "config t 'a'\n option x 1\n");
    auto ctx = context(d);
    if (c.chosen) uci::set_savedir(*ctx, dir);
    std::vector<std::string> reported;
    ctx->report = [&](const std::string &line) { reported.push_back(line); };
    std::string expected = c.where == kSaveDir   ? dir + "/" + c.package
                           : c.where == kFallback ? d.root + "/var/run/.uci/" + c.package
                                                  : "";
    EXPECT_EQ(uci::change_file(*ctx, c.package), expected) << c.name;
    EXPECT_EQ(get(*ctx, "p.a.x"), "1") << c.name << ": their change is not read";
    EXPECT_EQ(change(*ctx, uci::set, "p.a.x=2"), uci::OK) << c.name;
    EXPECT_EQ(uci::save(*ctx, "p"), c.where == kNone && c.chosen ? uci::ERR_IO : uci::OK) << c.name;
    if (c.where != kNone) {
      EXPECT_EQ(uci::change_file(*ctx, "p"), expected) << c.name << ": the same after the save";
      EXPECT_EQ(TestDir::read(expected), "p.a.x='2'\n") << c.name;
    }
    bool refused = kind == "theirs" || kind == "link" || kind == "file";
    EXPECT_EQ(reported.size(), refused ? 1u : 0u) << c.name;
  }
}

namespace {

constexpr uid_t kNobody = 65534;

// A station root with the shared <root>/tmp (sticky, open to all) and
// <root>/var/run, and what another user can put at <root>/tmp/<name>.
struct SharedTmp {
  TestDir d;
  std::string tmp = d.root + "/tmp";
  std::string victim = d.root + "/victim";  // a folder of root's a link may lead to
  SharedTmp() {
    mkdir(tmp.c_str(), 0755);
    chmod(tmp.c_str(), 01777);
    std::filesystem::create_directories(d.root + "/var/run");
    mkdir(victim.c_str(), 0700);
    std::ofstream(victim + "/rt") << "config common 'common'\n\toption online 'planted'\n";
  }
  // kind: "folder" (nobody's, holding a package "rt" of theirs), "link to
  // a folder" (to victim), "file", "fifo", "open folder" (root's, open to
  // all, holding nobody's "rt"), "their file inside" / "link inside" (root's
  // folder, the package file nobody's or a link to victim's).
  void plant(const std::string &name, const std::string &kind) const {
    const std::string p = tmp + "/" + name;
    const std::string planted = "config common 'common'\n\toption online 'planted'\n";
    if (kind == "folder" || kind == "open folder" || kind == "their file inside" || kind == "link inside") {
      ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
      if (kind == "link inside") {
        ASSERT_EQ(symlink((victim + "/rt").c_str(), (p + "/rt").c_str()), 0);
      } else {
        std::ofstream(p + "/rt") << planted;
        ASSERT_EQ(chown((p + "/rt").c_str(), kNobody, kNobody), 0);
      }
      if (kind == "folder") ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
      if (kind == "open folder") ASSERT_EQ(chmod(p.c_str(), 0777), 0);
      return;
    }
    if (kind == "link to a folder") ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0);
    if (kind == "file") std::ofstream(p) << planted;
    if (kind == "fifo") ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
    ASSERT_EQ(lchown(p.c_str(), kNobody, kNobody), 0);
  }
  // What a fresh context of the run-time folder reads.
  std::string read_rt(const std::string &expr) const {
    auto reader = uci::make_context();
    reader->confdir = tmp + "/.config";
    return get(*reader, expr);
  }
  // What `uci -c <root>/tmp/.config get <expr>` prints (standard output).
  std::string tool_get(const std::string &expr) const {
    FILE *tool = popen((std::string(UCI_TOOL) + " -c " + tmp + "/.config get " + expr + " 2>/dev/null").c_str(), "r");
    if (!tool) return "<no tool>";
    char out[256] = {};
    size_t n = fread(out, 1, sizeof out - 1, tool);
    pclose(tool);
    return std::string(out, n);
  }
};

const char *const kSquats[] = {"folder", "link to a folder", "file", "fifo", "open folder", "their file inside",
                               "link inside"};

}  // namespace

// The run-time folder swapped between the store's check and its use (the
// window made certain by the writer's hook, right after the folder was
// opened and checked or found missing): the package is read from the
// folder checked, or not at all, never from what was swapped in; the next
// use finds the swap, sets the folder aside for its private twin and the
// daemon's package goes on there.
TEST(UciStore, RunTimeFolderSwappedAfterItsCheckIsNeverRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  for (const char *kind : kSquats) {
    for (bool existed : {true, false}) {
      SCOPED_TRACE(std::string(kind) + (existed ? ", root's folder swapped out" : ", planted where none was"));
      SharedTmp s;
      const std::string config = s.tmp + "/.config", twin = s.d.root + "/var/run/.config";
      if (existed) {
        ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
        std::ofstream(config + "/rt") << "config common 'common'\n\toption online 'root'\n";
      }
      auto ctx = uci::make_context();
      ctx->confdir = config;
      int swaps = 0;
      set_folder_hook([&](const std::string &p, bool) {
        if (p != config || swaps++ > 0) return;
        if (existed) ASSERT_EQ(rename(config.c_str(), (s.tmp + "/roots").c_str()), 0);
        s.plant(".config", kind);
      });
      EXPECT_EQ(get(*ctx, "rt.common.online"), existed ? "root" : "<none>");
      set_folder_hook(nullptr);
      EXPECT_EQ(swaps, 1);
      if (!existed) continue;
      // The daemon's next change: the swap is found, the package lives on in
      // the twin with what the daemon holds.
      EXPECT_EQ(change(*ctx, uci::set, "rt.common.online=on"), uci::OK);
      ASSERT_EQ(uci::save(*ctx, "rt"), uci::OK) << ctx->error;
      EXPECT_EQ(TestDir::read(twin + "/rt"), "\nconfig common 'common'\n\toption online 'on'\n\n");
      EXPECT_EQ(s.read_rt("rt.common.online"), "on");
      EXPECT_EQ(TestDir::read(s.victim + "/rt"), "config common 'common'\n\toption online 'planted'\n");
      if (std::string(kind).find("folder") != std::string::npos && std::string(kind) != "link to a folder")
        EXPECT_EQ(TestDir::read(config + "/rt"), "config common 'common'\n\toption online 'planted'\n");
    }
  }
}

// The run-time folder (and the folder of changes) removed while a daemon
// holds its package, say by a clean-up of /tmp, and taken by another user
// meanwhile (each kind of thing, a file inside included): the daemon's next
// save or commit works, in the private twin made then, and writes the
// package as the daemon holds it (every value it set, saved or not); fresh
// contexts and the tool read it there. Removed and left alone: the folder
// is made again in /tmp and the package written there. What was planted is
// neither read nor written.
TEST(UciStore, RunTimeFolderTakenWhileLoadedMovesThePackageToTheTwin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  std::vector<std::string> kinds = {"none"};
  kinds.insert(kinds.end(), std::begin(kSquats), std::end(kSquats));
  for (const std::string &kind : kinds) {
    for (bool commit : {false, true}) {
      for (bool changes_gone : {false, true}) {
        SCOPED_TRACE(kind + (commit ? ", commit" : ", save") + (changes_gone ? ", /tmp/.uci gone too" : ""));
        SharedTmp s;
        const std::string config = s.tmp + "/.config";
        const bool taken = kind != "none";
        const std::string lives = (taken ? s.d.root + "/var/run/.config" : config) + "/rt";
        ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
        std::ofstream(config + "/rt") << "config common 'common'\n\toption online 'off'\n";
        ASSERT_EQ(chmod((config + "/rt").c_str(), 0640), 0);
        auto ctx = uci::make_context();
        ctx->confdir = config;
        std::vector<std::string> reported;
        ctx->report = [&](const std::string &line) { reported.push_back(line); };
        EXPECT_EQ(change(*ctx, uci::set, "rt.c1=connector"), uci::OK);
        EXPECT_EQ(change(*ctx, uci::set, "rt.c1.fsm=charging"), uci::OK);
        ASSERT_EQ(uci::save(*ctx, "rt"), uci::OK) << ctx->error;
        std::filesystem::remove_all(config);
        if (changes_gone) std::filesystem::remove_all(s.d.savedir);
        if (taken) s.plant(".config", kind);
        EXPECT_EQ(change(*ctx, uci::set, "rt.common.online=on"), uci::OK);
        if (commit)
          ASSERT_EQ(uci::commit(*ctx, "rt", false), uci::OK) << ctx->error;
        else
          ASSERT_EQ(uci::save(*ctx, "rt"), uci::OK) << ctx->error;
        EXPECT_EQ(TestDir::read(lives),
                  "\nconfig common 'common'\n\toption online 'on'\n\nconfig connector 'c1'\n\toption fsm 'charging'\n\n");
        struct stat st {};
        ASSERT_EQ(stat(lives.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << "the mode of the file it was read from";
        EXPECT_EQ(s.read_rt("rt.c1.fsm"), "charging");
        EXPECT_EQ(s.tool_get("rt.common.online"), "on\n");
        EXPECT_TRUE(uci::changes(*ctx, "rt").empty()) << "what was saved is in the file now";
        // And on from there, as ever.
        EXPECT_EQ(change(*ctx, uci::set, "rt.c1.fsm=available"), uci::OK);
        ASSERT_EQ(uci::save(*ctx, "rt"), uci::OK) << ctx->error;
        EXPECT_EQ(s.read_rt("rt.c1.fsm"), "available");
        ASSERT_EQ(uci::commit(*ctx, "rt", false), uci::OK) << ctx->error;
        EXPECT_NE(TestDir::read(lives).find("option fsm 'available'"), std::string::npos);
        EXPECT_EQ(TestDir::read(s.victim + "/rt"), "config common 'common'\n\toption online 'planted'\n");
        if (kind.find("folder") != std::string::npos && kind != "link to a folder")
          EXPECT_EQ(TestDir::read(config + "/rt"), "config common 'common'\n\toption online 'planted'\n");
        EXPECT_TRUE(reported.empty()) << reported.front();
      }
    }
  }
}

// The folder of changes swapped between its check and the save's write
// (the hook again): the change goes into the folder checked, nothing into
// what was swapped in; the next save finds the swap and saves in the
// fallback.
TEST(UciStore, SaveFolderSwappedAfterItsCheckGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  for (const char *kind : {"folder", "link to a folder", "file", "fifo", "open folder"}) {
    SCOPED_TRACE(kind);
    SharedTmp s;
    s.d.write("p", "config t 'a'\n\toption x '1'\n\toption y '1'\n");
    auto ctx = uci::make_context();
    ctx->report = [](const std::string &) {};
    ASSERT_EQ(mkdir(s.d.savedir.c_str(), 0700), 0);
    EXPECT_EQ(get(*ctx, "p.a.x"), "1");
    int swaps = 0;
    set_folder_hook([&](const std::string &p, bool opened) {
      if (p != s.d.savedir || !opened || swaps++ > 0) return;
      ASSERT_EQ(rename(s.d.savedir.c_str(), (s.tmp + "/roots.uci").c_str()), 0);
      s.plant(".uci", kind);
    });
    EXPECT_EQ(change(*ctx, uci::set, "p.a.x=2"), uci::OK);
    ASSERT_EQ(uci::save(*ctx, "p"), uci::OK) << ctx->error;
    set_folder_hook(nullptr);
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(TestDir::read(s.tmp + "/roots.uci/p"), "p.a.x='2'\n");
    if (std::string(kind) == "folder" || std::string(kind) == "open folder")
      EXPECT_FALSE(std::filesystem::exists(s.d.savedir + "/p"));
    EXPECT_EQ(change(*ctx, uci::set, "p.a.y=2"), uci::OK);
    ASSERT_EQ(uci::save(*ctx, "p"), uci::OK) << ctx->error;
    EXPECT_EQ(TestDir::read(s.d.root + "/var/run/.uci/p"), "p.a.y='2'\n");
    EXPECT_EQ(TestDir::read(s.victim + "/rt"), "config common 'common'\n\toption online 'planted'\n");
  }
}
