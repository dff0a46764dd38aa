// The loop itself: creation, run, end, signals and teardown.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "loop_internal.h"

namespace loop {
namespace detail {

State &st() {
  // Never destroyed: records in static storage may still disarm at exit.
  static State *s = new State;
  return *s;
}

uint64_t now_ms() { return uv_hrtime() / 1000000; }

static void on_epoll(uv_poll_t *, int, int) { fds_dispatch(); }

static void on_sigchld(uv_signal_t *, int) { procs_reap(); }

// The terminating signal taken, and what runs in its handler. The wake
// handle is set while the handler is installed.
static volatile sig_atomic_t stop_signal = 0;
static std::atomic<void (*)()> stop_hook{nullptr};
static std::atomic<uv_async_t *> wake_on_stop{nullptr};

static void take_stop_signal(int sig) {
  const int saved = errno;
  stop_signal = sig;
  if (void (*hook)() = stop_hook.load()) hook();
  // uv_async_send may be called from a signal handler.
  if (uv_async_t *wake = wake_on_stop.load()) uv_async_send(wake);
  errno = saved;
}

// Takes sig only while nobody else installed a handler for it.
static bool watch_if_default(int sig) {
  struct sigaction old{};
  if (sigaction(sig, nullptr, &old) != 0) return false;
  if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return false;
  struct sigaction sa{};
  sa.sa_handler = take_stop_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  return sigaction(sig, &sa, nullptr) == 0;
}

bool ensure_init() { return st().uv != nullptr || init() == 0; }

}  // namespace detail

using namespace detail;

int init() {
  State &s = st();
  if (s.uv) return 0;
  auto *l = static_cast<uv_loop_t *>(std::malloc(sizeof(uv_loop_t)));
  if (!l) return -1;
  if (uv_loop_init(l) != 0) {
    std::free(l);
    return -1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    uv_loop_close(l);
    std::free(l);
    return -1;
  }
  s.uv = l;
  s.epfd = ep;
  s.cancelled = false;
  s.batch_len = s.batch_pos = 0;

  struct sigaction pipe_sa{};
  if (sigaction(SIGPIPE, nullptr, &pipe_sa) == 0 && !(pipe_sa.sa_flags & SA_SIGINFO) &&
      pipe_sa.sa_handler == SIG_DFL)
    signal(SIGPIPE, SIG_IGN);

  uv_timer_init(l, &s.timer);
  uv_idle_init(l, &s.idle);
  uv_poll_init(l, &s.epoll_watch, ep);
  uv_poll_start(&s.epoll_watch, UV_READABLE, on_epoll);
  uv_signal_init(l, &s.sigchld);
  uv_signal_start(&s.sigchld, on_sigchld, SIGCHLD);
  stop_signal = 0;
  uv_async_init(l, &s.stop_wake, [](uv_async_t *) { end(); });
  wake_on_stop.store(&s.stop_wake);
  s.have_sigint = watch_if_default(SIGINT);
  s.have_sigterm = watch_if_default(SIGTERM);
  s.reap.cb = [](Timeout &) { procs_reap(); };
  // Timeouts armed before init.
  timeouts_arm();
  return 0;
}

int run() {
  State &s = st();
  if (!s.uv || s.running) return -1;
  s.running = true;
  s.cancelled = false;
  // Fd events left over when a previous run() ended mid-batch.
  fds_dispatch();
  timeouts_arm();
  while (!s.cancelled) uv_run(s.uv, UV_RUN_DEFAULT);
  s.running = false;
  return 0;
}

void end() {
  State &s = st();
  s.cancelled = true;
  if (s.uv) uv_stop(s.uv);
}

bool cancelled() { return st().cancelled; }

uv_loop_t *uv() { return st().uv; }

bool stop_signalled() { return stop_signal != 0; }

void on_stop_signal(void (*hook)()) { stop_hook.store(hook); }

void done() {
  State &s = st();
  if (!s.uv) return;
  // The default disposition back before the wake handle goes.
  if (s.have_sigint) signal(SIGINT, SIG_DFL);
  if (s.have_sigterm) signal(SIGTERM, SIG_DFL);
  wake_on_stop.store(nullptr);
  procs_clear();
  fds_clear();
  s.reap.cancel();
  timeouts_clear();
  // Close every handle, ours and those of libraries that attached.
  uv_walk(
      s.uv,
      [](uv_handle_t *h, void *) {
        if (!uv_is_closing(h)) uv_close(h, nullptr);
      },
      nullptr);
  while (uv_run(s.uv, UV_RUN_NOWAIT) != 0) {
  }
  uv_loop_close(s.uv);
  std::free(s.uv);
  s.uv = nullptr;
  ::close(s.epfd);
  s.epfd = -1;
  s.batch_len = s.batch_pos = 0;
  s.have_sigint = s.have_sigterm = false;
  s.running = false;
}

}  // namespace loop
