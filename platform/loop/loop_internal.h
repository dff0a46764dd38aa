// State shared by the parts of the loop (one loop per process).
#pragma once

#include <sys/epoll.h>

#include <set>
#include <unordered_map>
#include <vector>

#include "loop.h"

namespace loop::detail {

struct TimeoutOrder {
  bool operator()(const Timeout *a, const Timeout *b) const {
    if (a->deadline_ != b->deadline_) return a->deadline_ < b->deadline_;
    return a->seq_ < b->seq_;
  }
};

struct FdImpl {
  Fd *owner;
  int fd;
  uint64_t id;  // what the epoll set reports: never reused
};

struct ProcImpl;

struct State {
  uv_loop_t *uv = nullptr;
  bool running = false;
  bool cancelled = false;

  // Timeouts: one ordered set driving one uv timer (or the idle handle when
  // the first one is already due, so that due timeouts never starve fds).
  std::set<Timeout *, TimeoutOrder> timeouts;
  uint64_t seq = 0;
  uv_timer_t timer;
  uv_idle_t idle;

  // Fd watches live in an epoll set of their own, itself watched by libuv.
  // This gives edge-triggered watches and lets a library watch the same fd
  // through libuv directly.
  int epfd = -1;
  uv_poll_t epoll_watch;
  // Watches by id. An fd closed before its watch was removed can stay in the
  // epoll set (another process or descriptor keeps the file open); its
  // events carry an id that is no longer here and are dropped.
  std::unordered_map<uint64_t, FdImpl *> fds;
  uint64_t fd_seq = 0;
  // Which watch owns an fd number in the epoll set (a closed fd leaves a
  // stale watch behind whose removal must not hit a newer one).
  std::unordered_map<int, FdImpl *> by_fd;
  epoll_event batch[64];
  int batch_len = 0;
  int batch_pos = 0;

  uv_signal_t sigchld;
  // SIGINT and SIGTERM: a handler of the loop's own notes the signal (even
  // while a callback blocks) and wakes the loop through this handle.
  uv_async_t stop_wake;
  bool have_sigint = false, have_sigterm = false;

  std::vector<ProcImpl *> procs;
  std::vector<pid_t> orphans;  // started by us, forgotten: reaped silently
  Timeout reap;                // a reap pass right after a process is added
};

// Calls rec.*cb(rec, args...) so that the callback may destroy the record
// or assign a new callback: the std::function runs from a local copy.
template <class R, class F, class... A>
void call_guarded(R &rec, F R::*cb, A... args) {
  if (!(rec.*cb)) return;
  bool gone = false;
  bool *outer = rec.gone_;
  rec.gone_ = &gone;
  F f = std::move(rec.*cb);
  f(rec, args...);
  if (gone) {
    if (outer) *outer = true;
    return;
  }
  rec.gone_ = outer;
  if (!(rec.*cb)) rec.*cb = std::move(f);
}

State &st();
// Creates the loop when it does not exist yet; false when that failed.
bool ensure_init();
// Monotonic milliseconds.
uint64_t now_ms();

void timeouts_arm();
void timeouts_clear();
void fds_dispatch();
void fds_clear();
void procs_reap();
void procs_clear();

}  // namespace loop::detail
