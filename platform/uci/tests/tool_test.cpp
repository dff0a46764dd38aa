// The command-line tool, run as a process the way people and scripts run it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "test_dir.h"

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

Result run(const std::vector<std::string> &args, const std::string &input = "") {
  std::string in_path = std::string(getenv("STATION_ROOT")) + "/stdin";
  std::ofstream(in_path) << input;
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char *> argv{const_cast<char *>(UCI_TOOL)};
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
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

}  // namespace

TEST(UciTool, CommandsAndOutputs) {
  TestDir d;
  d.write("net", "config iface 'lan'\n\toption addr '10.0.0.1'\n\tlist dns 'a'\n\tlist dns 'b c'\n"
                 "config rule\n\toption name 'r0'\nconfig rule\n\toption name 'r1'\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"get", "net.lan.addr"}, 0, "10.0.0.1\n", ""},
      {{"get", "net.lan"}, 0, "iface\n", ""},
      {{"get", "net.lan.dns"}, 0, "a b c\n", ""},
      {{"get", "net.@rule[-1].name"}, 0, "r1\n", ""},
      {{"get", "net.lan.none"}, 1, "", "uci: Entry not found\n"},
      {{"get", "nothere.lan"}, 1, "", "uci: Entry not found\n"},
      {{"get", "net.la-n"}, 1, "", "uci: Invalid argument\n"},
      {{"-q", "get", "net.lan.none"}, 1, "", ""},
      {{"show", "net.lan"}, 0,
       "net.lan=iface\nnet.lan.addr='10.0.0.1'\nnet.lan.dns='a' 'b c'\n", ""},
      {{"show", "net.@rule[0]"}, 0, "net.@rule[0]=rule\nnet.@rule[0].name='r0'\n", ""},
      {{"set", "net.lan.addr=10.0.0.2"}, 0, "", ""},
      {{"set", "net.wan=iface"}, 0, "", ""},
      {{"set", "net.wan.mtu=it's"}, 0, "", ""},
      {{"add_list", "net.lan.dns=d"}, 0, "", ""},
      {{"del_list", "net.lan.dns=a"}, 0, "", ""},
      {{"rename", "net.lan.addr=ip"}, 0, "", ""},
      {{"delete", "net.@rule[0]"}, 0, "", ""},
      {{"reorder", "net.wan=0"}, 0, "", ""},
      {{"set", "net.lan.addr"}, 1, "", "uci: Invalid argument\n"},
      {{"get", "net.lan.ip"}, 0, "10.0.0.2\n", ""},
      {{"changes", "net"}, 0,
       "net.lan.addr='10.0.0.2'\nnet.wan='iface'\nnet.wan.mtu='it'\\''s'\nnet.lan.dns+='d'\n"
       "net.lan.dns-='a'\nnet.lan.addr='ip'\n-net.cfg01" /* name checked below */,
       ""},
  };
  for (const auto &c : cases) {
    Result r = run(c.args);
    std::string what = c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.status, c.status) << what;
    if (c.args[0] == "changes") {
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << what;
      EXPECT_TRUE(r.out.ends_with("\nnet.wan='0'\n")) << r.out;  // the reorder
    }
    else
      EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
  Result r = run({"commit", "net"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(d.conf("net"),
            "config iface 'wan'\n\toption mtu 'it'\\''s'\n\n"
            "config iface 'lan'\n\toption ip '10.0.0.2'\n\tlist dns 'b c'\n\tlist dns 'd'\n\n"
            "config rule\n\toption name 'r1'\n\n");
  EXPECT_EQ(run({"changes"}).out, "");
  EXPECT_EQ(run({"export", "net"}).out, "package net\n\n" + d.conf("net"));
}

TEST(UciTool, AddRevertImportBatch) {
  TestDir d;
  d.write("p", "config t 'a'\n\toption x '1'\n");
  Result add = run({"add", "p", "t"});
  ASSERT_EQ(add.status, 0);
  ASSERT_EQ(add.out.size(), 10u) << add.out;  // "cfgXXXXXX\n"
  std::string name = add.out.substr(0, 9);
  EXPECT_EQ(run({"set", "p.@t[-1].y=2"}).status, 0);
  EXPECT_EQ(run({"get", "p." + name + ".y"}).out, "2\n");
  EXPECT_EQ(run({"revert", "p." + name}).status, 0);
  EXPECT_EQ(run({"get", "p.@t[-1]"}).out, "t\n");
  EXPECT_EQ(run({"get", "p." + name}).status, 1);

  // import replaces the package with what stdin holds.
  Result imp = run({"import", "q"}, "config u 'b'\n\toption z 'x y'\n");
  EXPECT_EQ(imp.status, 0) << imp.err;
  EXPECT_EQ(d.conf("q"), "config u 'b'\n\toption z 'x y'\n\n");
  Result bad = run({"import", "q"}, "config u 'b'\n\toption\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "uci: Parse error (-:2: invalid option name)\n");

  // batch: one command per line, quoting as in the files.
  Result b = run({"batch"}, "set q.b.z='with space'\nadd_list q.b.l=1\nget q.b.z\nbogus\ncommit q\n");
  EXPECT_EQ(b.status, 1);  // the bogus line
  EXPECT_EQ(b.out, "with space\n");
  EXPECT_EQ(d.conf("q"), "config u 'b'\n\toption z 'with space'\n\tlist l '1'\n\n");

  // -c and -P place configuration and changes elsewhere.
  std::filesystem::create_directories(d.root + "/other");
  std::ofstream(d.root + "/other/o") << "config t 's'\n";
  EXPECT_EQ(run({"-c", d.root + "/other", "-P", d.root + "/deltas", "set", "o.s.k=v"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(d.root + "/deltas/o"));
  EXPECT_EQ(run({"-c", d.root + "/other", "-P", d.root + "/deltas", "get", "o.s.k"}).out, "v\n");
  EXPECT_EQ(run({"-c", d.root + "/other", "get", "o.s.k"}).status, 1);
}
