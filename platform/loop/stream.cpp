// Buffered streams over a non-blocking fd.
#include <unistd.h>

#include <cerrno>

#include "loop_internal.h"

namespace loop {
using detail::call_guarded;

Stream::~Stream() {
  if (gone_) *gone_ = true;
  close();
}

int Stream::init_fd(int fd) {
  if (fd < 0) return -1;
  close();
  fd_ = fd;
  eof = false;
  write_error = false;
  state_due_ = false;
  read_blocked_ = false;
  rbuf.clear();
  watch_.fd = fd;
  watch_.cb = [this](Fd &, unsigned events) { handle(events); };
  if (watch_.add(READ) != 0) {
    fd_ = -1;
    return -1;
  }
  return 0;
}

void Stream::update_watch() {
  if (fd_ < 0) return;
  unsigned flags = 0;
  if (!read_blocked_ && !eof && rbuf.size() < kReadLimit) flags |= READ;
  if (!wbuf_.empty() || state_due_) flags |= WRITE;
  if (flags != watch_.flags_ || !watch_.registered()) {
    if (flags)
      watch_.add(flags);
    else
      watch_.remove();
  }
}

// Writes what the fd takes now. Returns true when some bytes went out.
bool Stream::flush() {
  size_t done = 0;
  while (done < wbuf_.size()) {
    ssize_t n = ::write(fd_, wbuf_.data() + done, wbuf_.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    write_error = true;
    state_due_ = true;
    wbuf_.clear();
    return done > 0;
  }
  wbuf_.erase(0, done);
  return done > 0;
}

void Stream::handle(unsigned events) {
  bool gone = false;
  gone_ = &gone;
  bool was_eof = eof;

  bool wrote = false;
  if (!wbuf_.empty() && ((events & WRITE) || watch_.error)) wrote = flush();

  size_t added = 0;
  if (!read_blocked_ && !eof && ((events & READ) || watch_.eof || watch_.error)) {
    char buf[16384];
    while (rbuf.size() < kReadLimit && added < 256 * 1024) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        rbuf.append(buf, static_cast<size_t>(n));
        added += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      eof = true;  // end of file, or a read error that ends the stream
      break;
    }
  }

  if (added) {
    call_guarded(*this, &Stream::on_read, added);
    if (gone) return;
  }
  if (wrote && !write_error && fd_ >= 0 && wbuf_.size() <= kLowWater) {
    call_guarded(*this, &Stream::on_write, wbuf_.size());
    if (gone) return;
  }
  if (fd_ >= 0 && ((eof && !was_eof) || state_due_)) {
    state_due_ = false;
    call_guarded(*this, &Stream::on_state);
    if (gone) return;
  }
  gone_ = nullptr;
  update_watch();
}

ssize_t Stream::write(const void *data, size_t len) {
  if (fd_ < 0 || write_error) return -1;
  wbuf_.append(static_cast<const char *>(data), len);
  if (wbuf_.size() == len) flush();
  update_watch();
  return write_error ? -1 : static_cast<ssize_t>(len);
}

void Stream::consume(size_t n) {
  rbuf.erase(0, std::min(n, rbuf.size()));
  update_watch();
}

size_t Stream::pending() const { return wbuf_.size(); }

void Stream::set_read_blocked(bool blocked) {
  read_blocked_ = blocked;
  update_watch();
}

void Stream::close() {
  watch_.remove();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  wbuf_.clear();
  state_due_ = false;
}

}  // namespace loop
