#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "loop_fixture.h"

using loop::Process;
using loop::ProcessOptions;

TEST_F(LoopTest, ProcessExitStatusTimeoutAndOutput) {
  struct Case {
    ProcessOptions opt;
    int code;    // exit code, or -1 when killed
    int signal;  // terminating signal when killed
    bool timed_out;
    std::string output;
  };
  std::vector<Case> cases = {
      {{.argv = {"/bin/sh", "-c", "exit 3"}}, 3, 0, false, ""},
      {{.argv = {"/bin/sh", "-c", "kill -TERM $$"}}, -1, SIGTERM, false, ""},
      {{.argv = {"sleep", "30"}, .timeout_ms = 50}, -1, SIGKILL, true, ""},
      {{.argv = {"printf", "%s-%s", "a", "b"}, .capture_stdout = true}, 0, 0, false, "a-b"},
      {{.argv = {"echo $((1+2)) $0 $1", "x"}, .shell = true, .capture_stdout = true}, 0, 0, false,
       "3 sh x\n"},
      {{.argv = {"/bin/sh", "-c", "printf %s \"$LOOP_T\"; exit 1"},
        .capture_stdout = true,
        .env = {"LOOP_T=v;$(x)"}},
       1, 0, false, "v;$(x)"},
      {{.argv = {"head", "-c", "300000", "/dev/zero"}, .capture_stdout = true}, 0, 0, false,
       std::string(300000, '\0')},
  };
  std::vector<std::unique_ptr<Process>> procs;
  std::vector<int> status(cases.size(), -1);
  size_t left = cases.size();
  for (size_t i = 0; i < cases.size(); i++) {
    procs.push_back(std::make_unique<Process>());
    procs[i]->cb = [&, i](Process &, int st) {
      status[i] = st;
      if (--left == 0) loop::end();
    };
    ASSERT_EQ(loop::process_start(*procs[i], cases[i].opt), 0) << i;
    EXPECT_GT(procs[i]->pid, 0);
  }
  run_loop();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    const Case &c = cases[i];
    if (c.code >= 0) {
      ASSERT_TRUE(WIFEXITED(status[i]));
      EXPECT_EQ(WEXITSTATUS(status[i]), c.code);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status[i]));
      EXPECT_EQ(WTERMSIG(status[i]), c.signal);
    }
    EXPECT_EQ(procs[i]->timed_out, c.timed_out);
    EXPECT_EQ(procs[i]->output, c.output);
  }
}

TEST_F(LoopTest, ProcessStartFailsForMissingProgram) {
  Process p;
  EXPECT_EQ(loop::process_start(p, {.argv = {"/nonexistent/loop-test-program"}}), -1);
  EXPECT_EQ(loop::process_start(p, {}), -1);
  EXPECT_EQ(p.impl_, nullptr);
}

TEST_F(LoopTest, ChildGetsOnlyStandardFdsAndDefaultSignals) {
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);  // deliberately without O_CLOEXEC
  Process p;
  int status = -1;
  p.cb = [&](Process &, int st) {
    status = st;
    loop::end();
  };
  // SIGPIPE is ignored in the loop's process but not in the child.
  ASSERT_EQ(loop::process_start(p, {.argv = {"sleep", "30"}, .timeout_ms = 60000}), 0);
  // None of the child's fds is the pipe (the program may open files itself).
  struct stat sb;
  ASSERT_EQ(fstat(leak[0], &sb), 0);
  const std::string leaked = "pipe:[" + std::to_string(sb.st_ino) + "]";
  std::string dir = "/proc/" + std::to_string(p.pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  int seen = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) < 0) continue;
    EXPECT_NE(leaked, target) << "fd " << e->d_name;
    seen++;
  }
  closedir(d);
  EXPECT_GE(seen, 1);
  kill(p.pid, SIGPIPE);
  run_loop();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  close(leak[0]);
  close(leak[1]);
}

TEST_F(LoopTest, ProcessAddedByCallerAndDeleted) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(7);
  // Let it exit before it is watched: the exit must still be reported.
  siginfo_t si{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT), 0);
  Process added;
  added.pid = pid;
  int status = -1;
  added.cb = [&](Process &, int s) {
    status = s;
    loop::end();
  };
  bool forgotten_called = false;
  Process forgotten;
  forgotten.cb = [&](Process &, int) { forgotten_called = true; };
  ASSERT_EQ(loop::process_start(forgotten, {.argv = {"sleep", "30"}}), 0);
  ASSERT_EQ(loop::process_delete(forgotten), 0);
  EXPECT_EQ(loop::process_delete(forgotten), -1);
  kill(forgotten.pid, SIGKILL);
  ASSERT_EQ(loop::process_add(added), 0);
  run_loop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_FALSE(forgotten_called);
}
