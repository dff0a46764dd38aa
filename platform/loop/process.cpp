// Child processes: started with posix_spawn from an argument vector, reaped
// per pid on SIGCHLD (other waiters in the process keep their children).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "loop_internal.h"

extern char **environ;

namespace loop {
using namespace detail;

namespace detail {

// Captured output beyond this is read and dropped.
constexpr size_t kMaxOutput = 16u << 20;

struct ProcImpl {
  Process *owner;
  pid_t pid;
  bool ours;
  int out = -1;
  Fd out_watch;
  Timeout kill_timer;

  ~ProcImpl() { close_output(); }

  // Reads what the pipe holds now; closes it at end of file.
  void read_output() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n > 0) {
        size_t room = kMaxOutput - std::min(kMaxOutput, owner->output.size());
        owner->output.append(buf, std::min(room, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close_output();
      return;
    }
  }
  void close_output() {
    out_watch.remove();
    if (out >= 0) ::close(out);
    out = -1;
  }
};

static void unlink_proc(ProcImpl *impl) {
  auto &v = st().procs;
  for (size_t i = 0; i < v.size(); i++)
    if (v[i] == impl) {
      v.erase(v.begin() + static_cast<long>(i));
      break;
    }
  impl->owner->impl_ = nullptr;
}

static int watch(Process &p, pid_t pid, bool ours, int out, int64_t timeout_ms) {
  auto *impl = new ProcImpl{&p, pid, ours, out, {}, {}};
  p.pid = pid;
  p.timed_out = false;
  p.impl_ = impl;
  st().procs.push_back(impl);
  if (out >= 0) {
    impl->out_watch.fd = out;
    impl->out_watch.cb = [impl](Fd &, unsigned) { impl->read_output(); };
    impl->out_watch.add(READ);
  }
  if (timeout_ms > 0) {
    impl->kill_timer.cb = [impl](Timeout &) {
      impl->owner->timed_out = true;
      kill(impl->pid, SIGKILL);
    };
    impl->kill_timer.set(timeout_ms);
  }
  // The child may already be gone (a caller's own fork): look soon.
  if (!st().reap.pending()) st().reap.set(0);
  return 0;
}

void procs_reap() {
  State &s = st();
  for (size_t i = 0; i < s.orphans.size();) {
    int status;
    pid_t r = waitpid(s.orphans[i], &status, WNOHANG);
    if (r == 0) {
      i++;
      continue;
    }
    s.orphans.erase(s.orphans.begin() + static_cast<long>(i));
  }
  // Callbacks may add or delete processes: restart the scan after each one.
  bool again = true;
  while (again) {
    again = false;
    for (ProcImpl *impl : s.procs) {
      int status = 0;
      pid_t r;
      do {
        r = waitpid(impl->pid, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == 0) continue;
      if (r < 0) status = 0xff00;  // reaped elsewhere: report exit code 255
      Process &p = *impl->owner;
      if (impl->out >= 0) impl->read_output();
      unlink_proc(impl);
      delete impl;
      call_guarded(p, &Process::cb, status);
      again = true;
      break;
    }
  }
}

void procs_clear() {
  State &s = st();
  auto v = std::move(s.procs);
  s.procs.clear();
  for (ProcImpl *impl : v) {
    impl->owner->impl_ = nullptr;
    delete impl;
  }
  s.orphans.clear();
}

}  // namespace detail

Process::~Process() {
  if (gone_) *gone_ = true;
  process_delete(*this);
}

int process_start(Process &p, const ProcessOptions &opt) {
  if (p.impl_ || opt.argv.empty() || !ensure_init()) return -1;

  std::vector<std::string> args;
  if (opt.shell) {
    args = {"/bin/sh", "-c", opt.argv[0], "sh"};
    args.insert(args.end(), opt.argv.begin() + 1, opt.argv.end());
  } else {
    args = opt.argv;
  }
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment with the extra entries replacing those of the same name.
  std::vector<std::string> env;
  for (char **e = environ; e && *e; e++) env.emplace_back(*e);
  for (const auto &x : opt.env) {
    size_t eq = x.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    bool replaced = false;
    for (auto &e : env)
      if (e.compare(0, eq + 1, x, 0, eq + 1) == 0) {
        e = x;
        replaced = true;
        break;
      }
    if (!replaced) env.push_back(x);
  }
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipefd[2] = {-1, -1};
  if (opt.capture_stdout && pipe2(pipefd, O_CLOEXEC) != 0) return -1;

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (pipefd[1] >= 0) posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  // Nothing but stdin, stdout and stderr reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int err = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (pipefd[1] >= 0) ::close(pipefd[1]);
  if (err != 0) {
    if (pipefd[0] >= 0) ::close(pipefd[0]);
    errno = err;
    return -1;
  }
  p.output.clear();
  return watch(p, pid, true, pipefd[0], opt.timeout_ms);
}

int process_add(Process &p) {
  if (p.impl_ || p.pid <= 0 || !ensure_init()) return -1;
  return watch(p, p.pid, false, -1, 0);
}

int process_delete(Process &p) {
  auto *impl = static_cast<ProcImpl *>(p.impl_);
  if (!impl) return -1;
  if (impl->ours) st().orphans.push_back(impl->pid);
  unlink_proc(impl);
  delete impl;
  return 0;
}

}  // namespace loop
