#include "keys.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log.h"
#include "root.h"

namespace evsim {

int write_atomic(const std::string &path, const std::string &data) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".tmp" + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    LOGERR("cannot write %s: %s", tmp.c_str(), std::strerror(errno));
    return -1;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != data.size() || ::rename(tmp.c_str(), path.c_str()) != 0) {
    LOGERR("cannot write %s: %s", path.c_str(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

KeyReader::~KeyReader() {
  watch.remove();
  if (fd >= 0) ::close(fd);
}

namespace {

std::string record(const struct timeval &tv, uint16_t type, uint16_t code, int32_t value) {
  input_event ev{};
  ev.input_event_sec = tv.tv_sec;
  ev.input_event_usec = tv.tv_usec;
  ev.type = type;
  ev.code = code;
  ev.value = value;
  return std::string(reinterpret_cast<const char *>(&ev), sizeof ev);
}

void forget(KeyDevice &d, KeyReader *r) {
  for (size_t i = 0; i < d.readers.size(); i++)
    if (d.readers[i].get() == r) {
      d.readers.erase(d.readers.begin() + static_cast<long>(i));
      return;
    }
}

// Sends one message; 1 sent, 0 would block, -1 the reader is gone.
int send_one(int fd, const std::string &m) {
  ssize_t n;
  do {
    n = ::send(fd, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(m.size())) return 1;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return -1;
}

// Drains what the reader's socket takes; -1 when the reader is gone.
int flush(KeyReader &r) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const std::string dropped = record(tv, EV_SYN, SYN_DROPPED, 0);
  for (;;) {
    if (r.dropped) {
      int s = send_one(r.fd, dropped);
      if (s <= 0) return s;
      r.dropped = false;
    }
    if (r.queue.empty()) return 0;
    int s = send_one(r.fd, r.queue.front());
    if (s <= 0) return s;
    r.queue.pop_front();
  }
}

void reader_event(KeyDevice &d, KeyReader &r, unsigned events) {
  if (r.watch.eof || r.watch.error) {
    forget(d, &r);
    return;
  }
  if (events & loop::READ) {
    // Readers send nothing; anything read is dropped, the end forgets it.
    char buf[256];
    ssize_t n = ::recv(r.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      forget(d, &r);
      return;
    }
  }
  if (events & loop::WRITE) {
    if (flush(r) < 0) {
      forget(d, &r);
      return;
    }
    if (r.queue.empty() && !r.dropped) r.watch.add(loop::READ);
  }
}

void accept_pending(KeyDevice &d) {
  for (;;) {
    int fd = ::accept4(d.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto r = std::make_unique<KeyReader>();
    r->fd = fd;
    KeyReader *rp = r.get();
    r->watch.fd = fd;
    r->watch.cb = [&d, rp](loop::Fd &, unsigned ev) { reader_event(d, *rp, ev); };
    if (r->watch.add(loop::READ) != 0) {
      LOGERR("event%d: cannot watch a reader", d.event);
      continue;
    }
    d.readers.push_back(std::move(r));
  }
}

int write_bitmap(const KeyDevice &d) {
  return write_atomic(devices::input_keys_path(d.event), std::string(d.bits.begin(), d.bits.end()));
}

}  // namespace

int keydev_start(KeyDevice &d, int event, const std::string &name, const std::vector<int> &pressed) {
  d.event = event;
  d.name = name;
  d.bits.fill(0);
  for (int k : pressed)
    if (k >= 0 && k < static_cast<int>(d.bits.size() * 8)) d.bits[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  std::error_code ec;
  std::string namefile = devices::input_name_path(event);
  std::filesystem::create_directories(std::filesystem::path(namefile).parent_path(), ec);
  d.socket_path = station::path("/dev/input/event" + std::to_string(event));
  std::filesystem::create_directories(std::filesystem::path(d.socket_path).parent_path(), ec);
  if (write_atomic(namefile, name + "\n") != 0 || write_bitmap(d) != 0) return -1;

  struct sockaddr_un addr;
  int dirfd = -1;
  socklen_t len = devices::unix_address(d.socket_path, addr, dirfd);
  if (len == 0) {
    LOGERR("event%d: socket path unusable: %s", event, d.socket_path.c_str());
    return -1;
  }
  ::unlink(d.socket_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int rc = fd < 0 ? -1 : ::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len);
  if (dirfd >= 0) ::close(dirfd);
  if (rc != 0 || ::listen(fd, 64) != 0) {
    LOGERR("event%d: cannot listen on %s: %s", event, d.socket_path.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  d.listen_fd = fd;
  d.listen_watch.fd = fd;
  d.listen_watch.cb = [&d](loop::Fd &, unsigned) { accept_pending(d); };
  if (d.listen_watch.add(loop::READ) != 0) return -1;
  return 0;
}

int keydev_get(const KeyDevice &d, int code) {
  if (code < 0 || code >= static_cast<int>(d.bits.size() * 8)) return 0;
  return devices::key_set(d.bits, static_cast<unsigned>(code)) ? 1 : 0;
}

void keydev_set(KeyDevice &d, int code, int value) {
  if (code < 0 || code >= static_cast<int>(d.bits.size() * 8)) return;
  uint8_t mask = static_cast<uint8_t>(1u << (code % 8));
  if (value) d.bits[code / 8] |= mask;
  else d.bits[code / 8] &= static_cast<uint8_t>(~mask);
  // Bitmap first, then the readers connected so far: whoever connects later
  // reads the new bitmap.
  write_bitmap(d);
  accept_pending(d);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::string batch = record(tv, EV_KEY, static_cast<uint16_t>(code), value);
  batch += record(tv, EV_SYN, SYN_REPORT, 0);
  std::vector<KeyReader *> gone;
  for (auto &r : d.readers) {
    if (r->queue.empty() && !r->dropped) {
      int s = send_one(r->fd, batch);
      if (s == 1) continue;
      if (s < 0) {
        gone.push_back(r.get());
        continue;
      }
    }
    if (r->queue.size() >= KeyDevice::kQueueLimit) {
      r->queue.pop_front();
      r->dropped = true;
    }
    r->queue.push_back(batch);
    r->watch.add(loop::READ | loop::WRITE);
  }
  for (KeyReader *r : gone) forget(d, r);
}

void keydev_stop(KeyDevice &d) {
  d.readers.clear();
  d.listen_watch.remove();
  if (d.listen_fd >= 0) ::close(d.listen_fd);
  d.listen_fd = -1;
  if (!d.socket_path.empty()) ::unlink(d.socket_path.c_str());
}

}  // namespace evsim
