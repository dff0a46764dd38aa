#include "spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace renovad {

namespace {

bool regular_file(const std::string &p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string find_program(const std::string &name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return regular_file(name) ? name : std::string();
  const char *env = getenv("PATH");
  std::string path = env ? env : "/bin:/usr/bin:/sbin:/usr/sbin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty()) continue;
    std::string cand = dir + "/" + name;
    if (cand.size() > 4095) continue;
    if (regular_file(cand)) return cand;
  }
  return {};
}

pid_t spawn(const std::string &program, const std::vector<std::string> &argv, const SpawnIo &io) {
  // Everything the child needs is prepared before the fork.
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(null_fd);
    errno = e;
    return -1;
  }
  if (pid == 0) {
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
    if (io.max_file_bytes > 0) {
      struct rlimit lim = {static_cast<rlim_t>(io.max_file_bytes), static_cast<rlim_t>(io.max_file_bytes)};
      setrlimit(RLIMIT_FSIZE, &lim);
      signal(SIGXFSZ, SIG_IGN);  // a failed write, not a core dump
    }
    int in = io.in >= 0 ? io.in : null_fd;
    dup2(in, STDIN_FILENO);
    if (io.out >= 0) dup2(io.out, STDOUT_FILENO);
    if (io.err >= 0) dup2(io.err, STDERR_FILENO);
    close_range(3, ~0U, 0);
    if (!program.empty()) execv(program.c_str(), args.data());
    _exit(1);
  }
  setpgid(pid, pid);  // also from here: a kill may come before the child runs
  close(null_fd);
  return pid;
}

void kill_group(pid_t pid) {
  if (pid <= 0) return;
  if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
}

}  // namespace renovad

#include <sys/wait.h>
#include <time.h>

#include <list>
#include <memory>

#include "log.h"
#include "loop.h"

namespace renovad {

namespace {
// Abandoned children, reaped when they end.
std::list<std::unique_ptr<loop::Process>> g_abandoned;
}  // namespace

int start_child(loop::Process &p, const std::vector<std::string> &argv, const SpawnIo &io) {
  pid_t pid = spawn(find_program(argv.empty() ? std::string() : argv[0]), argv, io);
  if (pid < 0) {
    LOGERR("fork error %d", errno);
    return -1;
  }
  p.pid = pid;
  return loop::process_add(p);
}

void abandon_child(loop::Process &p) {
  if (!p.impl_) return;
  pid_t pid = p.pid;
  kill_group(pid);
  loop::process_delete(p);
  auto q = std::make_unique<loop::Process>();
  loop::Process *raw = q.get();
  q->pid = pid;
  q->cb = [raw](loop::Process &, int) {
    for (auto it = g_abandoned.begin(); it != g_abandoned.end(); ++it)
      if (it->get() == raw) {
        g_abandoned.erase(it);
        return;
      }
  };
  if (loop::process_add(*q) == 0) g_abandoned.push_back(std::move(q));
}

int run_wait(const std::vector<std::string> &argv, int timeout_ms) {
  pid_t pid = spawn(find_program(argv.empty() ? std::string() : argv[0]), argv);
  if (pid < 0) {
    LOGERR("fork error %d", errno);
    return -1;
  }
  int status = 0;
  for (int waited = 0;; waited += 10) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (waited >= timeout_ms) {
      LOGERR("%s: no end after %d ms, killed", argv[0].c_str(), timeout_ms);
      kill_group(pid);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace renovad
