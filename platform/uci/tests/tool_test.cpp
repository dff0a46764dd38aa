// The command-line tool, run as a process the way people and scripts run it.
// Each case: files before, one or more command lines (arguments, input) with
// the output, error text and exit code OpenWrt's uci gives for them, and the
// files afterwards ("<none>": the file must not exist).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "test_dir.h"
#include "uci.h"

namespace {

struct Result {
  int status;
  std::string out, err;
};

std::string slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  return s;
}

// Runs the tool as "uci" with the arguments ("$R" stands for the root).
Result run(const std::vector<std::string> &args, const std::string &input = "") {
  std::string root = getenv("STATION_ROOT");
  // No input is /dev/null: runs without input may go side by side.
  std::string in_path = input.empty() ? "/dev/null" : root + "/stdin";
  if (!input.empty()) std::ofstream(in_path) << input;
  std::vector<std::string> words{"uci"};
  for (std::string a : args) {
    for (size_t p; (p = a.find("$R")) != std::string::npos;) a.replace(p, 2, root);
    words.push_back(a);
  }
  int out[2], err[2];
  // Closed on exec: a run beside this one (another thread's) holds no end.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(UCI_TOOL, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Result r;
  r.out = slurp(out[0]);
  r.err = slurp(err[0]);
  close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

struct Step {
  Step(std::vector<std::string> a, std::string in = "", std::string o = "", std::string e = "", int st = 0)
      : args(std::move(a)), input(std::move(in)), out(std::move(o)), err(std::move(e)), status(st) {}
  std::vector<std::string> args;
  std::string input;
  std::string out;
  std::string err;
  int status;
};

using Files = std::map<std::string, std::string>;  // path under the root -> content

struct Case {
  const char *what;
  Files before;
  std::vector<Step> steps;
  Files after;
};

void write_files(const TestDir &d, const Files &files) {
  for (const auto &[path, text] : files) {
    std::string full = d.root + "/" + path;
    std::filesystem::create_directories(full.substr(0, full.rfind('/')));
    std::ofstream(full) << text;
  }
}

// The files of a case afterwards.
void expect_files(const TestDir &d, const Files &files, const char *what) {
  for (const auto &[path, text] : files) {
    std::string full = d.root + "/" + path;
    if (text == "<none>")
      EXPECT_FALSE(std::filesystem::exists(full)) << what << ": " << path;
    else
      EXPECT_EQ(TestDir::read(full), text) << what << ": " << path;
  }
}

std::string subst(std::string s, const std::string &root) {
  for (size_t p; (p = s.find("$R")) != std::string::npos;) s.replace(p, 2, root);
  return s;
}

void run_case(const Case &c) {
  TestDir d;
  write_files(d, c.before);
  for (const auto &s : c.steps) {
    Result r = run(s.args, s.input);
    std::string cmd;
    for (const auto &a : s.args) cmd += " " + a;
    EXPECT_EQ(r.out, subst(s.out, d.root)) << c.what << ":" << cmd;
    if (s.err == "<usage>")
      EXPECT_TRUE(r.err.starts_with("Usage: uci [<options>]")) << c.what << ":" << cmd << r.err;
    else
      EXPECT_EQ(r.err, subst(s.err, d.root)) << c.what << ":" << cmd;
    EXPECT_EQ(r.status, s.status) << c.what << ":" << cmd;
  }
  expect_files(d, c.after, c.what);
}

void run_cases(const std::vector<Case> &cases) {
  for (const auto &c : cases) run_case(c);
}

// A case's description as a test name: "set, list, delete" is SetListDelete,
// "OpenWrt's" OpenWrts.
std::string case_name(const char *what) {
  std::string name;
  bool word_start = true;
  for (const char *p = what; *p; ++p) {
    if (*p == '\'') continue;
    if (!isalnum(static_cast<unsigned char>(*p))) {
      word_start = true;
    } else {
      name += word_start ? static_cast<char>(toupper(static_cast<unsigned char>(*p))) : *p;
      word_start = false;
    }
  }
  return name;
}

const std::string kNet =
    "config iface 'lan'\n\toption addr '10.0.0.1'\n\tlist dns 'a'\n\tlist dns 'b c'\n"
    "config rule\n\toption name 'r0'\nconfig rule\n\toption name 'r1'\n";

}  // namespace

TEST(UciTool, ReadingCommands) {
  run_cases({
      {"get",
       {{"etc/config/net", kNet}},
       {{{"get", "net.lan.addr"}, "", "10.0.0.1\n"},
        {{"get", "net.lan"}, "", "iface\n"},
        {{"get", "net.@rule[-1].name"}, "", "r1\n"},
        {{"get", "net"}, "", ""},
        {{"GET", "net.lan.addr"}, "", "10.0.0.1\n"},
        // A list entry with a blank is quoted so the output splits back.
        {{"get", "net.lan.dns"}, "", "a 'b c'\n"},
        {{"-d", ",", "get", "net.lan.dns"}, "", "a,'b c'\n"},
        {{"get", "net.lan.none"}, "", "", "uci: Entry not found\n", 1},
        {{"get", "nothere.lan"}, "", "", "uci: Entry not found\n", 1},
        {{"get", "net.@rule[5].name"}, "", "", "uci: Entry not found\n", 1},
        {{"get", "net.la-n"}, "", "", "uci: Invalid argument\n", 1},
        {{"get", "net.lan.addr.x"}, "", "", "uci: Parse error\n", 1},
        {{"get", "net.lan.addr=x"}, "", "", "", 1},
        {{"-q", "get", "net.lan.none"}, "", "", "", 1}},
       {}},
      {"show",
       {{"etc/config/net", kNet}},
       {{{"show", "net.lan"},
         "",
         "net.lan=iface\nnet.lan.addr='10.0.0.1'\nnet.lan.dns='a' 'b c'\n"},
        {{"show", "net"},
         "",
         "net.lan=iface\nnet.lan.addr='10.0.0.1'\nnet.lan.dns='a' 'b c'\n"
         "net.@rule[0]=rule\nnet.@rule[0].name='r0'\nnet.@rule[1]=rule\nnet.@rule[1].name='r1'\n"},
        // One section shows its generated name, as does -X for the package.
        {{"show", "net.@rule[1]"}, "", "net.cfg0392bd=rule\nnet.cfg0392bd.name='r1'\n"},
        {{"show", "net.@rule[0].name"}, "", "net.cfg0292bd.name='r0'\n"},
        {{"-X", "show", "net"},
         "",
         "net.lan=iface\nnet.lan.addr='10.0.0.1'\nnet.lan.dns='a' 'b c'\n"
         "net.cfg0292bd=rule\nnet.cfg0292bd.name='r0'\nnet.cfg0392bd=rule\nnet.cfg0392bd.name='r1'\n"},
        // options may follow the command
        {{"show", "net.@rule[1]", "-X"}, "", "net.cfg0392bd=rule\nnet.cfg0392bd.name='r1'\n"},
        {{"-d", "|", "show", "net.lan.dns"}, "", "net.lan.dns='a'|'b c'\n"},
        {{"show", "net.nope"}, "", "", "uci: Entry not found\n", 1}},
       {}},
      {"export",
       {{"etc/config/net", kNet}},
       {{{"export", "net"},
         "",
         "package net\n\nconfig iface 'lan'\n\toption addr '10.0.0.1'\n\tlist dns 'a'\n\tlist dns 'b c'\n"
         "\nconfig rule\n\toption name 'r0'\n\nconfig rule\n\toption name 'r1'\n\n"},
        {{"-n", "export", "net"},
         "",
         "package net\n\nconfig iface 'lan'\n\toption addr '10.0.0.1'\n\tlist dns 'a'\n\tlist dns 'b c'\n"
         "\nconfig rule 'cfg0292bd'\n\toption name 'r0'\n\nconfig rule 'cfg0392bd'\n\toption name 'r1'\n\n"},
        {{"-n", "-N", "export", "net"},
         "",
         "package net\n\nconfig iface 'lan'\n\toption addr '10.0.0.1'\n\tlist dns 'a'\n\tlist dns 'b c'\n"
         "\nconfig rule\n\toption name 'r0'\n\nconfig rule\n\toption name 'r1'\n\n"}},
       {}},
      // Types may hold '-' and '.'; an option without a value changes nothing.
      {"syntax",
       {{"etc/config/w", "config wifi-device 'radio0'\n\toption ch\n\toption x 1\n\toption x\nconfig a.b\n"}},
       {{{"show", "w"}, "", "w.radio0=wifi-device\nw.radio0.x='1'\nw.@a.b[0]=a.b\n"},
        {{"show", "w.cfg0255d6"}, "", "w.cfg0255d6=a.b\n"}},
       {}},
      // Without an argument each package in turn; a broken one is reported
      // in OpenWrt's words, the others still shown, and the command succeeds
      // as OpenWrt's does.
      {"broken package",
       {{"etc/config/a", "config t 'x'\n"},
        {"etc/config/b", "config t 'y'\n\toption\n"},
        {"etc/config/c", "config t 'z'\n"}},
       {{{"show"}, "", "a.x=t\nc.z=t\n", "uci: Parse error (invalid command) at line 2, byte 1\n", 0},
        {{"export"},
         "",
         "package a\n\nconfig t 'x'\n\npackage c\n\nconfig t 'z'\n\n",
         "uci: Parse error (invalid command) at line 2, byte 1\n",
         0},
        {{"show", "b"}, "", "", "uci: Parse error (invalid command) at line 2, byte 1\n", 1},
        {{"-S", "show", "b"}, "", "b.y=t\n", "Parse error (invalid command) at line 2, byte 1\n"}},
       {}},
      // A file cut short in its last line: the tool reads what is there, as
      // OpenWrt's does (the daemons refuse such a file: runtime/ucix).
      {"cut file",
       {{"etc/config/t", "config t 'x'\n\toption a '1'\n\toption chargeBox"}},
       {{{"show", "t"}, "", "t.x=t\nt.x.a='1'\n"}},
       {}},
      {"parse error texts",
       {{"etc/config/a", "config t 'x' y\n"},
        {"etc/config/b", "config t x\n\toption o 'open\n"},
        {"etc/config/c", "option o v\n"},
        {"etc/config/d", "config t x\nconfig u x\n"}},
       {{{"show", "a"}, "", "", "uci: Parse error (too many arguments) at line 1, byte 15\n", 1},
        {{"show", "b"}, "", "", "uci: Parse error (EOF with unterminated ') at line 2, byte 16\n", 1},
        {{"show", "c"},
         "",
         "",
         "uci: Parse error (option/list command found before the first section) at line 1, byte 0\n",
         1},
        {{"show", "d"},
         "",
         "",
         "uci: Parse error (section of different type overwrites prior section with same name) at "
         "line 2, byte 11\n",
         1},
        // Not strict, the later type wins without a word.
        {{"-S", "show", "d"}, "", "d.x=u\n"}},
       {}},
      {"usage and exit codes",
       {{"etc/config/p", "config t 'a'\n"}},
       {{{"bogus"}, "", "", "<usage>", 255},
        {{"get"}, "", "", "<usage>", 255},
        {{"help"}, "", "", "<usage>", 0},
        {{"add", "nothere", "t"}, "", "", "uci: Entry not found\n", 3},
        {{"-f", "$R/nofile", "batch"}, "", "", "uci: No such file or directory", 1}},
       {}},
  });
}

TEST(UciTool, UsageText) {
  TestDir d;
  Result r = run({"bogus"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.err.starts_with("Usage: uci [<options>] <command> [<arguments>]\n\nCommands:\n\tbatch\n"));
  for (const char *opt : {"-c <path>", "-C <path>", "-d <str>", "-f <file>", "\t-m ", "\t-n ", "\t-N ",
                          "-p <path>", "-P <path>", "-t <path>", "\t-q ", "\t-s ", "\t-S ", "\t-X "})
    EXPECT_NE(r.err.find(opt), std::string::npos) << opt;
  // An option that is not understood: the C library's word, the usage and
  // exit code 0, as with OpenWrt's tool; the command is not run.
  struct {
    std::vector<std::string> args;
    const char *err;
  } bad[] = {
      {{"-Z", "show"}, "uci: invalid option -- 'Z'\nUsage: uci"},
      {{"set", "p.a.x=1", "-Z"}, "uci: invalid option -- 'Z'\nUsage: uci"},
      {{"show", "-c"}, "uci: option requires an argument -- 'c'\nUsage: uci"},
  };
  for (const auto &b : bad) {
    r = run(b.args);
    EXPECT_EQ(r.status, 0) << b.args[0];
    EXPECT_EQ(r.out, "") << b.args[0];
    EXPECT_TRUE(r.err.starts_with(b.err)) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(d.root + "/tmp/.uci/p"));
}

namespace {

// Each case is a test of its own: a case runs the tool once per step, and
// an instrumented tool takes its time to start on a busy machine.
const std::vector<Case> &changing_cases() {
  static const std::string p = "config t 'a'\n\toption x '1'\n\tlist l 'v'\n\tlist l 'w'\n";
  static const std::vector<Case> cases{
      {"set, list, delete",
       {{"etc/config/p", p}},
       {{{"set", "p.a.x=2"}},
        {{"set", "p.a.x=2"}},  // the same value again is no change
        {{"set", "p.b=t"}},
        {{"set", "p.b.y=it's"}},
        {{"add_list", "p.a.l=u"}},
        {{"del_list", "p.a.l=v"}},
        {{"del_list", "p.a.none=v"}},  // nothing to remove: no change, no error
        {{"del_list", "p.a.x=2"}},     // not a list: left alone
        {{"delete", "p.a.l=1"}},       // the entry at index 1
        {{"delete", "p.a.l=9"}},       // no such index: nothing
        {{"set", "p.a.x="}},           // an empty value deletes
        {{"set", "p.a.none="}},        // and on nothing does nothing
        {{"rename", "p.b.y=z"}},
        {{"reorder", "p.b=0"}},
        {{"set", "p.zz.y=1"}, "", "", "uci: Invalid argument\n", 1},
        {{"set", "p.a.x"}, "", "", "uci: Invalid argument\n", 1},
        {{"delete", "p.a.l=x"}, "", "", "", 1},
        {{"delete", "p.a.nope"}, "", "", "uci: Entry not found\n", 1},
        {{"reorder", "p.nope=1"}, "", "", "uci: Entry not found\n", 1},
        {{"get", "p.a.l"}, "", "w\n"},
        {{"changes", "p"},
         "",
         "p.a.x='2'\np.b='t'\np.b.y='it'\\''s'\np.a.l+='u'\np.a.l-='v'\n-p.a.l\n-p.a.x\np.b.y='z'\np.b='0'\n"}},
       {{"tmp/.uci/p",
         "p.a.x='2'\np.b='t'\np.b.y='it'\\''s'\n|p.a.l='u'\n~p.a.l='v'\n-p.a.l='1'\n-p.a.x\n@p.b.y='z'\n"
         "^p.b='0'\n"},
        {"etc/config/p", p}}},
      // Files written by commit: a blank line before each section; the
      // change file stays, empty.
      {"commit",
       {{"etc/config/p", p}},
       {{{"set", "p.a.x=2"}}, {{"add", "p", "t"}, "", "cfg02b619\n"}, {{"commit", "p"}}, {{"changes"}, "", ""}},
       {{"etc/config/p", "\nconfig t 'a'\n\toption x '2'\n\tlist l 'v'\n\tlist l 'w'\n\nconfig t\n\n"},
        {"tmp/.uci/p", ""}}},
      // A section's number counts the sections made before it, named or
      // not, and itself, whether it was read from the file or added by a
      // command; the last four digits are a hash of the type. The names hold
      // across a commit while the sections keep their places.
      {"add names its sections as OpenWrt's",
       {{"etc/config/p", "config t 'a'\nconfig u\n"}},
       {{{"add", "p", "t"}, "", "cfg03b619\n"},
        {{"add", "p", "t"}, "", "cfg04b619\n"},
        {{"add", "p", "u"}, "", "cfg05b61a\n"},
        {{"-X", "show", "p.@u[0]"}, "", "p.cfg02b61a=u\n"},
        {{"commit", "p"}},
        {{"-X", "show", "p"}, "", "p.a=t\np.cfg02b61a=u\np.cfg03b619=t\np.cfg04b619=t\np.cfg05b61a=u\n"}},
       {{"tmp/.uci/p", ""}}},
      {"anonymous sections of a file between named ones",
       {{"etc/config/p", "config t\nconfig u 'named'\nconfig t\nconfig u\n"}},
       {{{"-X", "show", "p"}, "", "p.cfg01b619=t\np.named=u\np.cfg03b619=t\np.cfg04b61a=u\n"},
        {{"show", "p.@t[1]"}, "", "p.cfg03b619=t\n"},
        {{"add", "p", "u"}, "", "cfg05b61a\n"},
        {{"-X", "show", "p.@u[-1]"}, "", "p.cfg05b61a=u\n"},
        {{"commit", "p"}},
        {{"-X", "show", "p.@u[-1]"}, "", "p.cfg05b61a=u\n"},
        {{"-n", "export", "p"}, "",
         "package p\n\nconfig t 'cfg01b619'\n\nconfig u 'named'\n\nconfig t 'cfg03b619'\n\nconfig u "
         "'cfg04b61a'\n\nconfig u 'cfg05b61a'\n\n"}},
       {}},
      {"add after two anonymous sections",
       {{"etc/config/p", "config t\nconfig t\n"}},
       {{{"add", "p", "t"}, "", "cfg03b619\n"},
        {{"commit", "p"}},
        {{"-X", "show", "p"}, "", "p.cfg01b619=t\np.cfg02b619=t\np.cfg03b619=t\n"},
        // A removed section's number is not given again before a commit;
        // after it the sections are counted anew.
        {{"delete", "p.@t[0]"}},
        {{"add", "p", "t"}, "", "cfg04b619\n"},
        {{"-X", "show", "p"}, "", "p.cfg02b619=t\np.cfg03b619=t\np.cfg04b619=t\n"},
        {{"commit", "p"}},
        {{"-X", "show", "p"}, "", "p.cfg01b619=t\np.cfg02b619=t\np.cfg03b619=t\n"}},
       {}},
      {"a generated name taken by a named section is skipped",
       {{"etc/config/p", "config t 'cfg02b619'\nconfig t\n"}},
       {{{"-X", "show", "p"}, "", "p.cfg02b619=t\np.cfg03b619=t\n"},
        {{"add", "p", "t"}, "", "cfg04b619\n"}},
       {}},
      // A changed option keeps its place in its section, in the saved
      // changes as in the committed file; a new one goes to the end.
      {"set and add_list keep an option's place",
       {{"etc/config/p", "config t 'x'\n\toption a 1\n\toption b 2\n\toption c 3\n\tlist d 4\n"}},
       {{{"set", "p.x.b=9"}},
        {{"show", "p.x"}, "", "p.x=t\np.x.a='1'\np.x.b='9'\np.x.c='3'\np.x.d='4'\n"},
        {{"add_list", "p.x.a=5"}},
        {{"add_list", "p.x.d=6"}},
        {{"set", "p.x.d=7"}},  // a list set to one value
        {{"set", "p.x.c=3"}},  // the same value: no change
        {{"set", "p.x.e=8"}},  // new: at the end
        {{"show", "p.x"}, "", "p.x=t\np.x.a='1' '5'\np.x.b='9'\np.x.c='3'\np.x.d='7'\np.x.e='8'\n"},
        {{"commit", "p"}},
        {{"set", "p.x.a=0"}},
        {{"delete", "p.x.b"}},
        {{"set", "p.x.b=1"}},  // deleted and made again: at the end
        {{"commit", "p"}}},
       {{"etc/config/p",
         "\nconfig t 'x'\n\toption a '0'\n\toption c '3'\n\toption d '7'\n\toption e '8'\n\toption b '1'\n\n"}}},
      {"commit with nothing to commit",
       {{"etc/config/p", "# kept as it is\nconfig t 'a'\n"}, {"etc/config/q", "config t 'b' # too\n"}},
       {{{"commit", "p"}}, {{"commit"}}},
       {{"etc/config/p", "# kept as it is\nconfig t 'a'\n"},
        {"etc/config/q", "config t 'b' # too\n"},
        {"tmp/.uci/p", "<none>"}}},
      {"revert all leaves an empty change file",
       {{"etc/config/p", p}},
       {{{"set", "p.a.x=2"}}, {{"set", "p.a.y=3"}}, {{"revert", "p.a.x"}}, {{"changes"}, "", "p.a.y='3'\n"},
        {{"revert", "p"}}, {{"get", "p.a.x"}, "", "1\n"}},
       {{"tmp/.uci/p", ""}}},
      {"import writes OpenWrt's layout and keeps pending changes",
       {{"etc/config/p", p}, {"tmp/.uci/p", "p.a.x='9'\n"}},
       {{{"import", "p"}, "config t 'a'\n\toption x '1'\n\toption y 'x y'\nconfig u\n"},
        {{"get", "p.a.x"}, "", "9\n"},
        {{"import", "q"}, ""},
        {{"import"}, "package r\nconfig t s\npackage s\n"},
        {{"import", "e"}, "config t 'x'\n\toption\n", "", "uci: Parse error (invalid command) at line 2, byte 1\n", 1},
        {{"import"}, "config t 'x'\n", "",
         "uci: Parse error (attempting to import a file without a package name) at line 1, byte 0\n", 1}},
       {{"etc/config/p", "\nconfig t 'a'\n\toption x '1'\n\toption y 'x y'\n\nconfig u\n\n"},
        {"tmp/.uci/p", "p.a.x='9'\n"},
        {"etc/config/q", "\n"},
        {"etc/config/r", "\nconfig t 's'\n\n"},
        {"etc/config/s", "\n"},
        {"etc/config/e", "<none>"}}},
      // Onto an existing option the renamed one takes its name and place of
      // its own, and the other goes; OpenWrt's tool keeps both under one
      // name, of which a commit keeps one value.
      {"rename onto an existing option",
       {{"etc/config/p", p}},
       {{{"rename", "p.a.x=l"}},
        {{"show", "p.a"}, "", "p.a=t\np.a.l='1'\n"},
        {{"changes"}, "", "p.a.x='l'\n"},
        {{"commit", "p"}}},
       {{"etc/config/p", "\nconfig t 'a'\n\toption l '1'\n\n"}}},
      {"import -m merges as changes",
       {{"etc/config/p", p}},
       {{{"-m", "import", "p"}, "config t 'a'\n\toption y '2'\n\toption x '1'\nconfig t 'b'\nconfig u\n"},
        {{"changes", "p"}, "", "p.a='t'\np.a.y='2'\np.b='t'\np.cfg03b61a='u'\n"},
        {{"-m", "import"}, "", "", "<usage>", 255}},
       {{"etc/config/p", p}, {"tmp/.uci/p", "p.a='t'\np.a.y='2'\np.b='t'\n+p.cfg03b61a='u'\n"}}},
  };
  return cases;
}

}  // namespace

class ChangingCommands : public testing::TestWithParam<size_t> {};

TEST_P(ChangingCommands, AsOpenWrtsTool) { run_case(changing_cases()[GetParam()]); }

INSTANTIATE_TEST_SUITE_P(UciTool, ChangingCommands, testing::Range(size_t{0}, changing_cases().size()),
                         [](const testing::TestParamInfo<size_t> &i) {
                           return case_name(changing_cases()[i.param].what);
                         });

TEST(UciTool, Batch) {
  run_cases({
      {"batch",
       {{"etc/config/p", "config t 'a'\n"}},
       {{{"batch"},
         "set p.a.x='two\nlines'\n# comment\n\nget p.a.x\nset p.a.y=\"1\" # after\nuci get p.a.y\n"
         "bogus\nset a b c d e\nGET p.a.y\nexit\nset p.a.z=1\n",
         "two\nlines\n1\n",
         "Unknown command\nUnknown command\nToo many arguments\n",
         0}},
       {{"tmp/.uci/p", "p.a.x='two\nlines'\np.a.y='1'\n"}}},
      // A command that fails in the middle is reported; the rest still run and
      // the batch succeeds, as OpenWrt's.
      {"batch with a failing command",
       {{"etc/config/p", "config t 'a'\n"}},
       {{{"batch"}, "set p.a.x=1\nget p.a.nope\nset p.nope.y=2\nset p.a.y=3\n", "",
         "uci: Entry not found\nuci: Invalid argument\n", 0}},
       {{"tmp/.uci/p", "p.a.x='1'\np.a.y='3'\n"}}},
      {"batch commit and unterminated quote",
       {{"etc/config/p", "config t 'a'\n"}},
       {{{"batch"}, "set p.a.x=1\ncommit p\nset p.a.y='open\n", "",
         "uci: Parse error (EOF with unterminated ') at line 1, byte 16\n", 0}},
       {{"etc/config/p", "\nconfig t 'a'\n\toption x '1'\n\n"}}},
      {"-f reads the batch from a file",
       {{"etc/config/p", "config t 'a'\n"}, {"cmds", "set p.a.x=5\n"}},
       {{{"-f", "$R/cmds", "batch"}}, {{"get", "p.a.x"}, "", "5\n"}},
       {}},
  });
}

TEST(UciTool, SearchPaths) {
  const std::string p = "config t 'a'\n\tlist l '0'\n";
  run_cases({
      // The save directory named again, or a path twice, is read once.
      {"-p twice",
       {{"etc/config/p", p}, {"tmp/.uci/p", "|p.a.l='1'\n"}, {"over/p", "|p.a.l='2'\n"}},
       {{{"-p", "$R/tmp/.uci", "get", "p.a.l"}, "", "0 1\n"},
        {{"-p", "$R/tmp/.uci/", "get", "p.a.l"}, "", "0 1\n"},
        {{"-p", "$R/over", "-p", "$R/over", "get", "p.a.l"}, "", "0 2 1\n"},
        {{"-p", "$R/over", "changes"}, "", "p.a.l+='2'\np.a.l+='1'\n"},
        {{"changes"}, "", "p.a.l+='1'\n"}},
       {}},
      // -P: changes go to the new directory; the old one is still read;
      // commit does nothing.
      {"-P",
       {{"etc/config/p", p}, {"tmp/.uci/p", "|p.a.l='1'\n"}},
       {{{"-P", "$R/state", "add_list", "p.a.l=2"}},
        {{"changes"}, "", "p.a.l+='1'\n"},
        {{"-P", "$R/state", "changes"}, "", "p.a.l+='1'\np.a.l+='2'\n"},
        {{"-P", "$R/state", "get", "p.a.l"}, "", "0 1 2\n"},
        {{"-P", "$R/state", "commit", "p"}}},
       {{"etc/config/p", p}, {"state/p", "|p.a.l='2'\n"}, {"tmp/.uci/p", "|p.a.l='1'\n"}}},
      // -t: another save directory that commit empties.
      {"-t",
       {{"etc/config/p", p}},
       {{{"-t", "$R/save", "add_list", "p.a.l=3"}}, {{"-t", "$R/save", "commit"}}},
       {{"etc/config/p", "\nconfig t 'a'\n\tlist l '0'\n\tlist l '3'\n\n"}, {"save/p", ""}}},
      // -c and -C: another configuration directory, and one whose packages
      // are used instead.
      {"-c and -C",
       {{"other/o", "config t 's'\n"}, {"etc/config/p", p}, {"var/run/uci/p", "config t 'b'\n"}},
       {{{"-c", "$R/other", "set", "o.s.k=v"}},
        {{"-c", "$R/other", "get", "o.s.k"}, "", "v\n"},
        {{"get", "p.b"}, "", "t\n"},
        {{"-C", "$R/none", "get", "p.a"}, "", "t\n"},
        {{"set", "p.b.x=1"}},
        {{"commit", "p"}}},
       {{"etc/config/p", p}, {"var/run/uci/p", "\nconfig t 'b'\n\toption x '1'\n\n"}}},
  });
}

// Changes kept in another folder with -P are committed by a commit that
// names that folder with -p: the files of every folder of changes are merged
// (the further folders' first, in the order given, then the save folder's)
// and emptied, as by OpenWrt's tool. Each row: one change through -P, then
// -P's commit (which does nothing), then the commit with -p.
TEST(UciTool, CommitMergesEveryFolderOfChanges) {
  const std::string p = "config t 'a'\n\toption o 'x'\n\tlist l '0'\n\tlist l '1'\nconfig t 'b'\n";
  const std::string saved = "|p.a.l='9'\n";  // in the default save folder
  struct Row {
    const char *what;
    std::vector<std::string> change;  // run with -P $R/n
    std::string committed;
  } rows[] = {
      {"set", {"set", "p.a.o=y"},
       "\nconfig t 'a'\n\toption o 'y'\n\tlist l '0'\n\tlist l '1'\n\tlist l '9'\n\nconfig t 'b'\n\n"},
      {"add_list", {"add_list", "p.a.l=2"},
       "\nconfig t 'a'\n\toption o 'x'\n\tlist l '0'\n\tlist l '1'\n\tlist l '2'\n\tlist l '9'\n\nconfig t 'b'\n\n"},
      {"del_list", {"del_list", "p.a.l=0"},
       "\nconfig t 'a'\n\toption o 'x'\n\tlist l '1'\n\tlist l '9'\n\nconfig t 'b'\n\n"},
      {"delete", {"delete", "p.b"},
       "\nconfig t 'a'\n\toption o 'x'\n\tlist l '0'\n\tlist l '1'\n\tlist l '9'\n\n"},
      {"delete option", {"delete", "p.a.o"},
       "\nconfig t 'a'\n\tlist l '0'\n\tlist l '1'\n\tlist l '9'\n\nconfig t 'b'\n\n"},
      // The save folder's change names the old section: it no longer applies.
      {"rename", {"rename", "p.a=c"}, "\nconfig t 'c'\n\toption o 'x'\n\tlist l '0'\n\tlist l '1'\n\nconfig t 'b'\n\n"},
      {"reorder", {"reorder", "p.b=0"},
       "\nconfig t 'b'\n\nconfig t 'a'\n\toption o 'x'\n\tlist l '0'\n\tlist l '1'\n\tlist l '9'\n\n"},
      {"add", {"add", "p", "u"},
       "\nconfig t 'a'\n\toption o 'x'\n\tlist l '0'\n\tlist l '1'\n\tlist l '9'\n\nconfig t 'b'\n\nconfig u\n\n"},
  };
  std::vector<Case> cases;
  bool all = true;  // every other row commits every package, the others only p
  for (const auto &row : rows) {
    std::vector<std::string> change{"-P", "$R/n"};
    change.insert(change.end(), row.change.begin(), row.change.end());
    std::string out = row.change[0] == "add" ? "cfg03b61a\n" : "";
    std::vector<std::string> commit{"-p", "$R/n", "commit"};
    if (!all) commit.push_back("p");
    all = !all;
    cases.push_back(Case{row.what,
                         {{"etc/config/p", p}, {"tmp/.uci/p", saved}},
                         {{change, "", out}, {{"-P", "$R/n", "commit"}}, {commit}, {{"-p", "$R/n", "changes", "p"}}},
                         {{"etc/config/p", row.committed}, {"n/p", ""}, {"tmp/.uci/p", ""}}});
  }
  const std::string list = "\nconfig t 'a'\n\toption o 'x'\n\tlist l '0'\n\tlist l '1'\n";
  cases.push_back(Case{"several -p folders, in the order given",
                       {{"etc/config/p", p}, {"tmp/.uci/p", saved}, {"n1/p", "|p.a.l='2'\n"}, {"n2/p", "|p.a.l='3'\n"}},
                       {{{"-p", "$R/n2", "-p", "$R/n1", "commit"}}},
                       {{"etc/config/p", list + "\tlist l '3'\n\tlist l '2'\n\tlist l '9'\n\nconfig t 'b'\n\n"},
                        {"n1/p", ""},
                        {"n2/p", ""},
                        {"tmp/.uci/p", ""}}});
  cases.push_back(Case{"the save folder named with -p too is merged once",
                       {{"etc/config/p", p}, {"tmp/.uci/p", saved}, {"n/p", "|p.a.l='2'\n"}},
                       {{{"-p", "$R/n", "-p", "$R/tmp/.uci", "-p", "$R/n", "commit", "p"}}},
                       {{"etc/config/p", list + "\tlist l '2'\n\tlist l '9'\n\nconfig t 'b'\n\n"},
                        {"n/p", ""},
                        {"tmp/.uci/p", ""}}});
  cases.push_back(Case{"-t: the old save folder is merged too",
                       {{"etc/config/p", p}, {"tmp/.uci/p", saved}},
                       {{{"-t", "$R/s", "add_list", "p.a.l=2"}}, {{"-t", "$R/s", "commit"}}},
                       {{"etc/config/p", list + "\tlist l '9'\n\tlist l '2'\n\nconfig t 'b'\n\n"},
                        {"s/p", ""},
                        {"tmp/.uci/p", ""}}});
  cases.push_back(Case{"a folder in place of a file of changes is told and left alone",
                       {{"etc/config/p", p}, {"tmp/.uci/p", saved}, {"n/p/x", ""}},
                       {{{"-p", "$R/n", "commit"}, "", "", "uci: refusing file $R/n/p: is not a regular file\n"}},
                       {{"etc/config/p", list + "\tlist l '9'\n\nconfig t 'b'\n\n"}, {"n/p/x", ""}, {"tmp/.uci/p", ""}}});
  // As before: the statement skipped is told when the package is loaded and
  // again when the commit reads it.
  cases.push_back(Case{"-S: a skipped statement is told by the load and the commit",
                       {{"etc/config/p", p + "bogus\n"}, {"tmp/.uci/p", saved}},
                       {{{"-S", "commit", "p"}, "", "",
                         "Parse error (invalid command) at line 6, byte 0\nParse error (invalid command) at line 6, byte 0\n"}},
                       {{"etc/config/p", list + "\tlist l '9'\n\nconfig t 'b'\n\n"}, {"tmp/.uci/p", ""}}});
  cases.push_back(Case{"a folder not named is left alone",
                       {{"etc/config/p", p}, {"n/p", "|p.a.l='2'\n"}},
                       {{{"commit"}}, {{"-p", "$R/n", "get", "p.a.l"}, "", "0 1 2\n"}},
                       {{"etc/config/p", p}, {"n/p", "|p.a.l='2'\n"}}});
  run_cases(cases);
}

// A commit removes the temporaries that killed writers left; an I/O error
// says which call failed on which file.
TEST(UciTool, StaleTemporariesAndIoErrors) {
  run_cases({
      {"stale temporaries",
       {{"etc/config/p", "config t 'a'\n"},
        {"etc/config/.p.Ab12Cd", "half"},
        {"etc/config/.p.keep", "other"},
        {"etc/config/.q.Ab12Cd", "other package"},
        {"tmp/.uci/.p.zz99ZZ", "half"}},
       {{{"set", "p.a.x=1"}}, {{"commit", "p"}}},
       {{"etc/config/.p.Ab12Cd", "<none>"},
        {"tmp/.uci/.p.zz99ZZ", "<none>"},
        {"etc/config/.p.keep", "other"},
        {"etc/config/.q.Ab12Cd", "other package"}}},
      // The save folder and its fallback both refused.
      {"I/O error",
       {{"etc/config/p", "config t 'a'\n"}, {"tmp/.uci", "not a directory"}, {"var/run/.uci", "nor this"}},
       {{{"set", "p.a.x=1"}, "", "",
         "uci: refusing folder $R/tmp/.uci: $R/tmp/.uci: Not a directory (changes are saved in $R/var/run/.uci)\n"
         "uci: refusing folder $R/var/run/.uci: $R/var/run/.uci: Not a directory\n"
         "uci: I/O error (refusing folder $R/var/run/.uci: $R/var/run/.uci: Not a directory)\n", 1}},
       {}},
      // A save folder given on the command line has no fallback.
      {"I/O error in a save folder of one's choice",
       {{"etc/config/p", "config t 'a'\n"}, {"blocker", "no folder"}},
       {{{"-t", "$R/blocker/uci", "set", "p.a.x=1"}, "", "",
         "uci: refusing folder $R/blocker/uci: $R/blocker: Not a directory\n"
         "uci: I/O error (refusing folder $R/blocker/uci: $R/blocker: Not a directory)\n", 1}},
       {{"var/run/.uci", "<none>"}}},
  });
}

// A package file that is a link stays a link; the file it points to changes.
TEST(UciTool, CommitThroughLink) {
  TestDir d;
  std::filesystem::create_directories(d.root + "/data");
  std::ofstream(d.root + "/data/p") << "config t 'a'\n";
  std::filesystem::create_symlink(d.root + "/data/p", d.confdir + "/p");
  EXPECT_EQ(run({"set", "p.a.x=1"}).status, 0);
  EXPECT_EQ(run({"commit", "p"}).status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(d.confdir + "/p"));
  EXPECT_EQ(TestDir::read(d.root + "/data/p"), "\nconfig t 'a'\n\toption x '1'\n\n");
  EXPECT_EQ(run({"get", "p.a.x"}).out, "1\n");
}

// Changes another user could have written are never applied, by the tool nor
// by the store the daemons use. A save folder that is not root's, is open to
// its group or to others, or is no folder, is set aside: the changes are
// saved in the fallback folder instead. A change file that is a link, no
// regular file, or not root's is not read, and the next save moves it aside.
// Each is reported in one line (once per process); saving and committing go
// on, and the committed configuration holds.
TEST(UciTool, ChangesOtherUsersCouldWriteAreSetAside) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  constexpr uid_t kOther = 65534;
  const std::string planted = "p.a.x='on'\n";
  auto folder = [](const std::string &path, mode_t mode, uid_t uid, gid_t gid) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  };
  auto file = [](const std::string &path, const std::string &text, uid_t uid, mode_t mode = 0600) {
    std::ofstream(path) << text;
    ASSERT_EQ(chown(path.c_str(), uid, uid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  };
  // $R/elsewhere holds root's own copy of the planted change, for links.
  using Plant = std::function<void(const TestDir &)>;
  struct Case {
    const char *what;
    Plant plant;
    const char *line;   // the one line reported ("" for none)
    bool applied;       // the planted change is applied
    const char *saved;  // the folder a save goes to
    bool further = false;  // planted in a further folder of changes ($R/over, -p)
  } cases[] = {
      {"another user's folder",
       [&](const TestDir &d) { folder(d.savedir, 0755, kOther, kOther), file(d.savedir + "/p", planted, kOther); },
       "refusing folder $R/tmp/.uci: $R/tmp/.uci is owned by uid 65534 (changes are saved in $R/var/run/.uci)",
       false, "var/run/.uci"},
      {"a link in place of the folder",
       [&](const TestDir &d) {
         ASSERT_EQ(symlink((d.root + "/elsewhere").c_str(), d.savedir.c_str()), 0);
         ASSERT_EQ(lchown(d.savedir.c_str(), kOther, kOther), 0);
       },
       "refusing folder $R/tmp/.uci: $R/tmp/.uci is a link or no folder (changes are saved in $R/var/run/.uci)",
       false, "var/run/.uci"},
      {"a regular file in place of the folder", [&](const TestDir &d) { file(d.savedir, planted, kOther); },
       "refusing folder $R/tmp/.uci: $R/tmp/.uci is a link or no folder (changes are saved in $R/var/run/.uci)",
       false, "var/run/.uci"},
      {"root's folder open to its group",
       [&](const TestDir &d) { folder(d.savedir, 0775, 0, kOther), file(d.savedir + "/p", planted, 0); },
       "refusing folder $R/tmp/.uci: $R/tmp/.uci is writable by its group (changes are saved in $R/var/run/.uci)",
       false, "var/run/.uci"},
      {"root's folder open to all",
       [&](const TestDir &d) { folder(d.savedir, 01777, 0, 0), file(d.savedir + "/p", planted, 0); },
       "refusing folder $R/tmp/.uci: $R/tmp/.uci is writable by others (changes are saved in $R/var/run/.uci)",
       false, "var/run/.uci"},
      {"a link in place of the change file",
       [&](const TestDir &d) {
         folder(d.savedir, 0755, 0, 0);
         ASSERT_EQ(symlink((d.root + "/elsewhere/p").c_str(), (d.savedir + "/p").c_str()), 0);
       },
       "refusing file $R/tmp/.uci/p: is a link", false, "tmp/.uci"},
      {"another user's change file",
       [&](const TestDir &d) { folder(d.savedir, 0755, 0, 0), file(d.savedir + "/p", planted, kOther); },
       "refusing file $R/tmp/.uci/p: is owned by uid 65534", false, "tmp/.uci"},
      {"root's change file open to all",
       [&](const TestDir &d) { folder(d.savedir, 0755, 0, 0), file(d.savedir + "/p", planted, 0, 0666); },
       "refusing file $R/tmp/.uci/p: is writable by others", false, "tmp/.uci"},
      {"a FIFO in place of the change file",
       [&](const TestDir &d) {
         folder(d.savedir, 0755, 0, 0);
         ASSERT_EQ(mkfifo((d.savedir + "/p").c_str(), 0600), 0);
       },
       "refusing file $R/tmp/.uci/p: is not a regular file", false, "tmp/.uci"},
      {"another user's further folder of changes",
       [&](const TestDir &d) { folder(d.root + "/over", 0755, kOther, kOther), file(d.root + "/over/p", planted, kOther); },
       "refusing folder $R/over: $R/over is owned by uid 65534", false, "tmp/.uci", true},
      {"root's own folder", [&](const TestDir &d) { folder(d.savedir, 0755, 0, 0), file(d.savedir + "/p", planted, 0); },
       "", true, "tmp/.uci"},
  };
  for (const auto &c : cases) {
    TestDir d;
    ASSERT_EQ(mkdir((d.root + "/tmp").c_str(), 0755), 0);
    ASSERT_EQ(chmod((d.root + "/tmp").c_str(), 01777), 0);  // as after a boot
    ASSERT_EQ(mkdir((d.root + "/elsewhere").c_str(), 0755), 0);
    file(d.root + "/elsewhere/p", planted, 0);
    d.write("p", "config t 'a'\n\toption x 'off'\n");
    c.plant(d);
    std::vector<std::string> pre;
    if (c.further) pre = {"-p", "$R/over"};
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin(), pre.begin(), pre.end());
      return args;
    };
    std::string line = c.line[0] ? subst(std::string("uci: ") + c.line + "\n", d.root) : "";
    const char *value = c.applied ? "on" : "off";

    // The tool: one line, and the committed value.
    Result r = run(with({"get", "p.a.x"}));
    EXPECT_EQ(r.out, std::string(value) + "\n") << c.what;
    EXPECT_EQ(r.err, line) << c.what;
    EXPECT_EQ(r.status, 0) << c.what;

    // The store as the daemons use it: the same, reported once per context.
    auto ctx = uci::make_context();
    if (c.further) uci::add_delta_path(*ctx, d.root + "/over");
    std::vector<std::string> reported;
    ctx->report = [&](const std::string &l) { reported.push_back("uci: " + l + "\n"); };
    uci::Ptr ptr;
    ASSERT_EQ(uci::lookup(*ctx, "p.a.x", ptr), uci::OK) << c.what;
    ASSERT_TRUE(ptr.o) << c.what;
    EXPECT_EQ(ptr.o->value, value) << c.what;
    uci::unload(*ctx, "p");
    ASSERT_EQ(uci::lookup(*ctx, "p.a.x", ptr), uci::OK) << c.what;

    // Saves go on: the tool's, then the store's.
    r = run(with({"set", "p.a.y=1"}));
    EXPECT_EQ(r.err, line) << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    std::string saved = d.root + "/" + c.saved + "/p";
    std::string before = c.applied ? planted : "";
    EXPECT_EQ(TestDir::read(saved), before + "p.a.y='1'\n") << c.what;
    ASSERT_EQ(uci::lookup(*ctx, "p.a.z=2", ptr), uci::OK) << c.what;
    ASSERT_EQ(uci::set(*ctx, ptr), uci::OK) << c.what;
    ASSERT_EQ(uci::save(*ctx, "p"), uci::OK) << c.what << ": " << ctx->error;
    EXPECT_EQ(TestDir::read(saved), before + "p.a.y='1'\np.a.z='2'\n") << c.what;
    ASSERT_EQ(uci::commit(*ctx, "p"), uci::OK) << c.what << ": " << ctx->error;
    EXPECT_EQ(d.conf("p"), std::string("\nconfig t 'a'\n\toption x '") + value + "'\n\toption y '1'\n\toption z '2'\n\n")
        << c.what;
    EXPECT_EQ(TestDir::read(saved), "") << c.what;
    EXPECT_EQ(reported, line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line}) << c.what;
    EXPECT_EQ(TestDir::read(d.root + "/elsewhere/p"), planted) << c.what;
    EXPECT_EQ(run(with({"get", "p.a.y"})).out, "1\n") << c.what;
  }
}

// The shared save folder can be made by another user, removed and made again
// at any time, and each process picks the folder it saves to afresh. What
// was saved in the fallback while the folder was refused counts until it is
// committed or reverted, whatever the folder does meanwhile: it is read
// before the save folder's newer changes, listed with them, and a commit or
// revert clears both. Nothing planted is ever read. ("<plant>": another user
// makes the folder, holding a change of its own, in place of whatever is
// there; "<remove>": the folder goes, as that user or a clean /tmp leaves it.)
TEST(UciTool, ChangesSavedAsideHoldWhileTheFolderComesAndGoes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  constexpr uid_t kOther = 65534;
  const std::string conf = "config t 'a'\n\toption x '0'\n";
  auto committed = [](const std::string &options) { return "\nconfig t 'a'\n" + options + "\n"; };
  const Step plant({"<plant>"}), remove({"<remove>"});
  const std::vector<Case> cases = {
      {"removed between a save and a commit",
       {},
       {plant, {{"set", "p.a.x=1"}}, remove, {{"get", "p.a.x"}, "", "1\n"}, {{"changes", "p"}, "", "p.a.x='1'\n"},
        {{"commit", "p"}}, {{"changes", "p"}}, {{"get", "p.a.x"}, "", "1\n"}},
       {{"etc/config/p", committed("\toption x '1'\n")}, {"var/run/.uci/p", ""}, {"tmp/.uci", "<none>"}}},
      {"removed, saved again in a new folder, committed",
       {},
       {plant, {{"set", "p.a.x=1"}}, remove, {{"set", "p.a.y=2"}},
        {{"changes", "p"}, "", "p.a.x='1'\np.a.y='2'\n"}, {{"commit", "p"}}, {{"changes", "p"}}},
       {{"etc/config/p", committed("\toption x '1'\n\toption y '2'\n")}, {"var/run/.uci/p", ""}, {"tmp/.uci/p", ""}}},
      {"the later change wins",
       {},
       {plant, {{"set", "p.a.x=1"}}, remove, {{"set", "p.a.x=2"}}, {{"get", "p.a.x"}, "", "2\n"},
        {{"changes", "p"}, "", "p.a.x='1'\np.a.x='2'\n"}, {{"commit", "p"}}},
       {{"etc/config/p", committed("\toption x '2'\n")}, {"var/run/.uci/p", ""}, {"tmp/.uci/p", ""}}},
      {"removed, not saved, planted again",
       {},
       {plant, {{"set", "p.a.x=1"}}, remove, plant, {{"get", "p.a.x"}, "", "1\n"},
        {{"changes", "p"}, "", "p.a.x='1'\n"}, {{"commit", "p"}}},
       {{"etc/config/p", committed("\toption x '1'\n")}, {"var/run/.uci/p", ""}}},
      {"removed and planted again after a commit",
       {},
       {plant, {{"set", "p.a.x=1"}}, remove, {{"set", "p.a.x=2"}}, {{"commit", "p"}}, remove, plant,
        {{"changes", "p"}}, {{"get", "p.a.x"}, "", "2\n"}, {{"set", "p.a.z=3"}}, {{"commit", "p"}}},
       {{"etc/config/p", committed("\toption x '2'\n\toption z '3'\n")}, {"var/run/.uci/p", ""}}},
      {"a revert while both hold changes",
       {},
       {plant, {{"set", "p.a.x=1"}}, {{"set", "p.a.z=3"}}, remove, {{"set", "p.a.y=2"}}, {{"set", "p.a.x=4"}},
        {{"revert", "p.a.x"}}, {{"changes", "p"}, "", "p.a.z='3'\np.a.y='2'\n"}, {{"get", "p.a.x"}, "", "0\n"},
        {{"revert", "p"}}, {{"changes", "p"}}, {{"commit", "p"}}},
       {{"etc/config/p", conf}, {"var/run/.uci/p", ""}, {"tmp/.uci/p", ""}}},
      {"a revert while planted, then removed",
       {},
       {plant, {{"set", "p.a.x=1"}}, {{"set", "p.a.y=2"}}, {{"revert", "p.a.x"}}, {{"changes", "p"}, "", "p.a.y='2'\n"},
        remove, {{"changes", "p"}, "", "p.a.y='2'\n"}, {{"commit", "p"}}},
       {{"etc/config/p", committed("\toption x '0'\n\toption y '2'\n")}, {"var/run/.uci/p", ""}, {"tmp/.uci", "<none>"}}},
  };
  for (const auto &c : cases) {
    TestDir d;
    ASSERT_EQ(mkdir((d.root + "/tmp").c_str(), 0755), 0);
    ASSERT_EQ(chmod((d.root + "/tmp").c_str(), 01777), 0);
    d.write("p", conf);
    const std::string planted = "p.a.x='planted'\n";
    const std::string refusal = "uci: refusing folder " + d.savedir + ": " + d.savedir +
                                " is owned by uid 65534 (changes are saved in " + d.root + "/var/run/.uci)\n";
    bool is_planted = false;
    for (const auto &s : c.steps) {
      if (s.args[0] == "<plant>" || s.args[0] == "<remove>") {
        std::filesystem::remove_all(d.savedir);
        is_planted = s.args[0] == "<plant>";
        if (is_planted) {
          ASSERT_EQ(mkdir(d.savedir.c_str(), 0777), 0);
          ASSERT_EQ(chmod(d.savedir.c_str(), 0777), 0);
          std::ofstream(d.savedir + "/p") << planted;
          for (const std::string &f : {d.savedir, d.savedir + "/p"}) ASSERT_EQ(chown(f.c_str(), kOther, kOther), 0);
        }
        continue;
      }
      Result r = run(s.args, s.input);
      std::string cmd;
      for (const auto &a : s.args) cmd += " " + a;
      EXPECT_EQ(r.out, s.out) << c.what << ":" << cmd;
      EXPECT_EQ(r.err, is_planted ? refusal : "") << c.what << ":" << cmd;
      EXPECT_EQ(r.status, 0) << c.what << ":" << cmd;
    }
    expect_files(d, c.after, c.what);
    if (is_planted) EXPECT_EQ(TestDir::read(d.savedir + "/p"), planted) << c.what << ": their file is left alone";
  }
}

// Root's tool against another local user racing it for the run-time folder:
// while <root>/tmp/.config does not exist yet, a process of uid 65534 swaps
// a folder of its own, holding a package with its value, in and out of that
// place as fast as it can (a bounded number of swaps). Each read opens the
// folder once and reads only through what it checked: it finds no folder
// (Entry not found), or theirs and refuses it (the private twin, missing,
// holds nothing). 600 reads, four readers at once, never print their
// value, and nothing is written into their folder.
TEST(UciTool, ReadsWhileAnotherUserSwapsTheRunTimeFolderNeverPrintTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  constexpr uid_t kOther = 65534;
  constexpr long kMaxSwaps = 20000000;
  TestDir d;
  const std::string tmp = d.root + "/tmp", config = tmp + "/.config", theirs = tmp + "/theirs";
  ASSERT_EQ(chmod(d.root.c_str(), 0755), 0);  // the other user reaches its /tmp
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // As the other user: its folder and package, then swaps until stopped.
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0)
      _exit(2);
    if (mkdir(theirs.c_str(), 0755) != 0) _exit(3);
    int fd = open((theirs + "/rt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    const char text[] = "config common 'common'\n\toption online 'planted'\n";
    if (fd < 0 || write(fd, text, sizeof text - 1) != ssize_t(sizeof text - 1)) _exit(4);
    close(fd);
    if (write(ready[1], "r", 1) != 1) _exit(5);
    for (long i = 0; i < kMaxSwaps; i++) {
      if (rename(theirs.c_str(), config.c_str()) != 0) _exit(6);
      for (volatile int spin = 0; spin < 200; spin = spin + 1) {
      }
      if (rename(config.c_str(), theirs.c_str()) != 0) _exit(7);
      for (volatile int spin = 0; spin < 200; spin = spin + 1) {
      }
    }
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  if (read(ready[0], &c, 1) != 1) {
    int st = 0;
    waitpid(swapper, &st, 0);
    FAIL() << "the swapper did not start: status " << WEXITSTATUS(st);
  }
  close(ready[0]);
  // Each read: no folder, or theirs refused in one line; never their value.
  const std::string refused = "refusing folder " + config + ": " + config + " is owned by uid 65534; using " +
                              d.root + "/var/run/.config\n";
  int planted = 0, missing = 0, refusals = 0;
  std::vector<std::string> other;
  std::mutex counts;
  // The reads are checked for the race, not for leaks (the tool's other
  // tests are): the leak check at each exit would more than double the
  // time of 600 runs beside a swapper that takes a core.
  const char *asan = getenv("ASAN_OPTIONS");
  const std::string asan_was = asan ? asan : "";
  setenv("ASAN_OPTIONS", (asan_was.empty() ? "detect_leaks=0" : asan_was + ":detect_leaks=0").c_str(), 1);
  // Four readers side by side, 150 reads each: on a busy machine 600 runs
  // one after the other would take minutes of waiting for a processor.
  auto reader = [&] {
    for (int i = 0; i < 150; i++) {
      Result r = run({"-c", "$R/tmp/.config", "get", "rt.common.online"});
      const bool refusal = r.err.find(refused) != std::string::npos &&
                           r.err.substr(r.err.find(refused) + refused.size()) == "uci: Entry not found\n";
      std::lock_guard<std::mutex> hold(counts);
      if (r.out.find("planted") != std::string::npos || r.err.find("planted") != std::string::npos) planted++;
      if (r.status == 1 && r.out.empty() && r.err == "uci: Entry not found\n")
        missing++;
      else if (r.status == 1 && r.out.empty() && refusal)
        refusals++;
      else if (other.size() < 3)
        other.push_back(std::to_string(r.status) + ": " + r.out + r.err);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) readers.emplace_back(reader);
  for (std::thread &t : readers) t.join();
  if (asan)
    setenv("ASAN_OPTIONS", asan_was.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  int st = 0;
  kill(swapper, SIGKILL);
  ASSERT_EQ(waitpid(swapper, &st, 0), swapper);
  EXPECT_TRUE(WIFSIGNALED(st)) << "the swapper stopped early: status " << WEXITSTATUS(st);
  EXPECT_EQ(planted, 0) << "reads that printed their value";
  EXPECT_EQ(missing + refusals, 600) << (other.empty() ? "" : other[0]);
  std::cout << "reads that found no folder: " << missing << ", that refused theirs: " << refusals << "\n";
  const std::string folder = std::filesystem::exists(theirs) ? theirs : config;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "nothing written in theirs";
  EXPECT_EQ(TestDir::read(folder + "/rt"), "config common 'common'\n\toption online 'planted'\n");
  EXPECT_FALSE(std::filesystem::exists(d.root + "/var/run/.config")) << "a reader makes no folder";
}
