// Fd watches on the loop's own epoll set.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "loop_internal.h"

namespace loop {
using namespace detail;

namespace detail {

// Hands the ready fds to their callbacks. A callback may add, change or
// remove any watch, including its own; events of removed ones are dropped.
void fds_dispatch() {
  State &s = st();
  if (s.epfd < 0) return;
  if (s.batch_pos >= s.batch_len) {
    s.batch_pos = s.batch_len = 0;
    int n;
    do {
      n = epoll_wait(s.epfd, s.batch, static_cast<int>(std::size(s.batch)), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return;
    s.batch_len = n;
  }
  // Callbacks that ran before may have drained fds of this batch.
  bool first = s.batch_pos == 0;
  while (s.batch_pos < s.batch_len && !s.cancelled) {
    epoll_event &e = s.batch[s.batch_pos++];
    // epoll_event is packed: its 64-bit data is copied out, never bound to a
    // reference at its unaligned address.
    const uint64_t id = e.data.u64;
    auto it = s.fds.find(id);
    if (it == s.fds.end()) continue;
    Fd &f = *it->second->owner;
    uint32_t ev = e.events;
    unsigned events = 0;
    if (ev & EPOLLIN) events |= READ;
    if (ev & EPOLLOUT) events |= WRITE;
    // An earlier callback of this batch may have changed what is watched.
    events &= f.flags_;
    if ((f.flags_ & BLOCKING) && !first && (events & (READ | WRITE))) {
      // An earlier callback of this batch may have drained this fd (a
      // synchronous caller polling it); a blocking read must not hang.
      pollfd p{f.fd, 0, 0};
      if (events & READ) p.events |= POLLIN;
      if (events & WRITE) p.events |= POLLOUT;
      events = 0;
      if (poll(&p, 1, 0) > 0) {
        if (p.revents & POLLIN) events |= READ;
        if (p.revents & POLLOUT) events |= WRITE;
      }
    }
    if (ev & (EPOLLHUP | EPOLLRDHUP)) f.eof = true;
    if (ev & EPOLLERR) f.error = true;
    if (!events && !(ev & (EPOLLHUP | EPOLLRDHUP | EPOLLERR))) continue;
    first = false;
    call_guarded(f, &Fd::cb, events);
  }
}

void fds_clear() {
  State &s = st();
  for (auto &[id, impl] : s.fds) {
    impl->owner->impl_ = nullptr;
    impl->owner->flags_ = 0;
    delete impl;
  }
  s.fds.clear();
  s.by_fd.clear();
  s.batch_len = s.batch_pos = 0;
}

}  // namespace detail

Fd::~Fd() {
  if (gone_) *gone_ = true;
  remove();
}

int Fd::add(unsigned flags) {
  if (!(flags & (READ | WRITE))) return remove();
  if (fd < 0 || !ensure_init()) return -1;
  State &s = st();
  auto *impl = static_cast<FdImpl *>(impl_);
  if (impl && impl->fd != fd) {
    // The caller switched to another fd: drop the old registration.
    remove();
    impl = nullptr;
  }
  if (!(flags & BLOCKING)) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return -1;
    if (!(fl & O_NONBLOCK) && fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return -1;
  }
  epoll_event e{};
  if (flags & READ) e.events |= EPOLLIN | EPOLLRDHUP;
  if (flags & WRITE) e.events |= EPOLLOUT;
  if (flags & EDGE) e.events |= EPOLLET;
  if (impl) {
    e.data.u64 = impl->id;
    if (epoll_ctl(s.epfd, EPOLL_CTL_MOD, fd, &e) != 0) {
      // The fd was closed and its number reused since the last add.
      if (errno != ENOENT || epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &e) != 0) return -1;
      s.by_fd[fd] = impl;
    }
  } else {
    impl = new FdImpl{this, fd, ++s.fd_seq};
    e.data.u64 = impl->id;
    if (epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &e) != 0) {
      delete impl;
      return -1;
    }
    s.fds.emplace(impl->id, impl);
    s.by_fd[fd] = impl;
    impl_ = impl;
    eof = false;
    error = false;
  }
  flags_ = flags;
  return 0;
}

int Fd::remove() {
  auto *impl = static_cast<FdImpl *>(impl_);
  if (!impl) return 0;
  State &s = st();
  auto it = s.by_fd.find(impl->fd);
  if (it != s.by_fd.end() && it->second == impl) {
    if (s.epfd >= 0) epoll_ctl(s.epfd, EPOLL_CTL_DEL, impl->fd, nullptr);
    s.by_fd.erase(it);
  }
  s.fds.erase(impl->id);  // events of this batch for it are dropped
  delete impl;
  impl_ = nullptr;
  flags_ = 0;
  return 0;
}

}  // namespace loop
