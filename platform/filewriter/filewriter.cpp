// Writing files where other local users can write too: every folder on the
// way is opened without trusting a name another user could have planted, and
// a file is only ever written through a temporary this process created.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "log.h"
#include "filewriter.h"
#include "root.h"

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

std::function<void(const std::string &, bool)> &folder_hook() {
  static std::function<void(const std::string &, bool)> hook;
  return hook;
}

void looked_at(const std::string &path, bool opened) {
  if (folder_hook()) folder_hook()(path, opened);
}

// What a folder must be. kOnWay: a folder on the way, or the folder of a
// single file (root's or ours, or shared but sticky); kClosed: a folder whose
// files are trusted by name (root's or ours, closed to others); kOwn: the
// folder the process takes for itself (ours, closed to others).
enum class Need { kOnWay, kClosed, kOwn };

// Why the folder cannot hold this process's files, or "" when it can.
std::string refusal(const struct stat &st, Need need) {
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  uid_t me = geteuid();
  if (st.st_uid != me && (need == Need::kOwn || st.st_uid != 0)) return "is owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & S_IWOTH) && (need != Need::kOnWay || !(st.st_mode & S_ISVTX))) return "is writable by others";
  return {};
}

// Opens the folder path, component by component from the root, checking each.
// With create, missing components are made with mode; the folder itself must
// meet need. -1 with errno and why.
int open_dir_checked(const std::string &path, bool create, unsigned mode, Need need, std::string &why) {
  if (path.empty() || path.size() >= 4096) {
    why = "is not a usable folder name";
    errno = EINVAL;
    return -1;
  }
  // The walk needs only search rights on the folders it passes (O_PATH).
  Fd dir(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0) {
    why = std::strerror(errno);
    return -1;
  }
  std::string walked = path[0] == '/' ? "/" : ".";
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      why = "goes up with ..";
      errno = EINVAL;
      return -1;
    }
    // The folder holding this name must itself be acceptable before the name
    // is trusted; in a folder open to others (sticky /tmp) a link is refused.
    std::string bad = refusal(st, Need::kOnWay);
    if (!bad.empty()) {
      why = walked + " " + bad;
      errno = EPERM;
      return -1;
    }
    bool shared = (st.st_mode & S_IWOTH) != 0;
    int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0);
    walked = walked == "/" ? "/" + part : walked + "/" + part;
    int next = ::openat(dir.fd, part.c_str(), flags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.fd, part.c_str(), mode) != 0 && errno != EEXIST) {
        why = walked + ": " + std::strerror(errno);
        return -1;
      }
      next = ::openat(dir.fd, part.c_str(), flags | O_NOFOLLOW);
    }
    if (next < 0) {
      int e = errno;
      bool link = shared && (e == ELOOP || e == ENOTDIR);
      why = walked + (link ? " is a link or no folder" : ": " + std::string(std::strerror(e)));
      errno = e;
      return -1;
    }
    dir.reset(next);
    if (::fstat(dir.fd, &st) != 0) {
      why = walked + ": " + std::strerror(errno);
      return -1;
    }
  }
  std::string bad = refusal(st, need);
  if (!bad.empty()) {
    why = walked + " " + bad;
    errno = EPERM;
    return -1;
  }
  // The folder itself, opened for real (its mode, fsync) through the walk.
  dir.reset(::openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    why = walked + ": " + std::strerror(errno);
    return -1;
  }
  int fd = dir.fd;
  dir.fd = -1;
  return fd;
}

}  // namespace

std::string random_name_tail(size_t length) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<unsigned char> b(length);
  if (getrandom(b.data(), length, GRND_NONBLOCK) != static_cast<ssize_t>(length)) {
    static unsigned counter = 0;
    unsigned long v = static_cast<unsigned long>(getpid()) * 2654435761u ^ ++counter ^
                      static_cast<unsigned long>(std::time(nullptr));
    for (auto &c : b) {
      c = static_cast<unsigned char>(v);
      v = v * 6364136223846793005ull + 1442695040888963407ull;
    }
  }
  std::string s;
  for (unsigned char c : b) s += kChars[c % (sizeof kChars - 1)];
  return s;
}

int take_dir(const char *path, unsigned mode) {
  std::string why;
  Fd dir(open_dir_checked(path ? path : "", true, mode, Need::kOwn, why));
  if (dir.fd < 0) {
    int e = errno;
    LOGERR("refusing folder %s: %s", path ? path : "", why.c_str());
    errno = e;
    return -1;
  }
  if (::fchmod(dir.fd, mode) != 0) {
    int e = errno;
    LOGERR("refusing folder %s: %s", path, std::strerror(e));
    errno = e;
    return -1;
  }
  return 0;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Folder &Folder::operator=(Folder &&o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

std::string Folder::file(const std::string &name) const {
  return path_.empty() || path_.back() == '/' ? path_ + name : path_ + "/" + name;
}

void set_folder_hook(std::function<void(const std::string &, bool)> hook) { folder_hook() = std::move(hook); }

Folder open_dir(const std::string &path, bool create, unsigned mode, std::string *why) {
  std::string reason;
  Fd dir(open_dir_checked(path, create, mode, Need::kClosed, reason));
  if (dir.fd >= 0) {
    looked_at(path, true);
    Folder f(dir.fd, path);
    dir.fd = -1;
    return f;
  }
  int e = errno;
  if (e == ENOENT && !create) {
    looked_at(path, false);
  } else {
    std::string line = "refusing folder " + path + ": " + reason;
    if (why)
      *why = line;
    else
      LOGERR("%s", line.c_str());
  }
  errno = e;
  return {};
}

namespace {

// What stands at path, for the line that refuses it: "a link of uid 65534".
std::string what_stands(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  const char *kind = S_ISDIR(st.st_mode)    ? "a folder"
                     : S_ISLNK(st.st_mode)  ? "a link"
                     : S_ISREG(st.st_mode)  ? "a file"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                                            : "no folder";
  return std::string(kind) + " of uid " + std::to_string(st.st_uid);
}

// Logs the line once per process.
void log_once(const std::string &line) {
  static std::mutex lock;
  static std::set<std::string> logged;
  std::lock_guard<std::mutex> hold(lock);
  if (logged.insert(line).second) LOGERR("%s", line.c_str());
}

// Opens the folder in use with the rule's checks; with create a missing one
// is made and a folder of ours gets mode. An empty Folder with errno and why
// on failure (ENOENT without create: missing, the hook told).
Folder open_in_use(const std::string &path, bool create, unsigned mode, std::string &why) {
  Fd dir(open_dir_checked(path, create, mode, Need::kClosed, why));
  if (dir.fd < 0) {
    int e = errno;
    if (e == ENOENT && !create) looked_at(path, false);
    errno = e;
    return {};
  }
  struct stat st {};
  if (create && ::fstat(dir.fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != mode &&
      ::fchmod(dir.fd, mode) != 0) {
    int e = errno;
    why = path + ": " + std::strerror(e);
    errno = e;
    return {};
  }
  looked_at(path, true);
  Folder f(dir.fd, path);
  dir.fd = -1;
  return f;
}

// The twin in use: opened (made with create), or missing without create.
Folder open_twin(const std::string &twin, bool create, unsigned mode) {
  std::string why;
  Folder f = open_in_use(twin, create, mode, why);
  if (f) return f;
  if (errno == ENOENT && !create) return Folder(-1, twin);
  log_once("refusing folder " + twin + ": " + why);
  return {};
}

}  // namespace

std::string tmp_twin(const std::string &path) {
  const std::string tmp = station::path("/tmp/");
  if (path.size() <= tmp.size() || path.compare(0, tmp.size(), tmp) != 0) return {};
  std::string rest = path.substr(tmp.size());
  // Only a plain name below /tmp has a twin; ".." would lead out of /var/run.
  size_t pos = 0;
  bool named = false;
  while (pos <= rest.size()) {
    size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(pos, end - pos);
    if (part == "." || part == "..") return {};
    named = named || !part.empty();
    pos = end + 1;
  }
  if (!named) return {};
  return station::path("/var/run/") + rest;
}

Folder open_tmp_dir(const std::string &path, bool create, unsigned mode) {
  const std::string twin = tmp_twin(path);
  if (twin.empty()) {
    Folder f(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
    if (f) looked_at(path, true);
    return f;
  }
  struct stat st {};
  // Made when path was refused: it keeps serving, so that no process goes
  // back to a /tmp folder the others have left.
  if (::lstat(twin.c_str(), &st) == 0) return open_twin(twin, create, mode);
  std::string why;
  {
    Folder f = open_in_use(path, create, mode, why);
    if (f) return f;
    if (errno == ENOENT && !create) return Folder(-1, path);
  }
  std::string line = "refusing folder " + path + ": " + why;
  std::string owner = what_stands(path);
  if (!owner.empty() && line.find(" is owned by uid ") == std::string::npos) line += " (" + owner + ")";
  log_once(line + "; using " + twin);
  return open_twin(twin, create, mode);
}

Folder set_tmp_dir_aside(const std::string &path, const std::string &why, bool create, unsigned mode) {
  const std::string twin = tmp_twin(path);
  if (twin.empty()) {
    log_once("refusing folder " + path + ": " + why);
    return {};
  }
  log_once("refusing folder " + path + ": " + why + "; using " + twin);
  return open_twin(twin, create, mode);
}

int open_file_at(int dir, const std::string &name, int flags, unsigned mode, std::string *why) {
  std::string bad;
  Fd f(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (f.fd < 0) {
    // A link (ELOOP), a folder opened for writing (EISDIR), a FIFO without
    // a reader opened for writing (ENXIO).
    if (errno == ELOOP)
      bad = "is a link";
    else if (errno == EISDIR || errno == ENXIO)
      bad = "is not a regular file";
    else
      return -1;
  } else {
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return -1;
    uid_t me = geteuid();
    if (!S_ISREG(st.st_mode))
      bad = "is not a regular file";
    else if (st.st_uid != 0 && st.st_uid != me)
      bad = "is owned by uid " + std::to_string(st.st_uid);
    else if (st.st_mode & S_IWOTH)
      bad = "is writable by others";
  }
  if (!bad.empty()) {
    if (why) *why = bad;
    errno = EPERM;
    return -1;
  }
  // Reads and writes of a regular file do not block anyway; the flag only
  // kept a FIFO's open from waiting.
  int fl = ::fcntl(f.fd, F_GETFL);
  if (fl >= 0 && !(flags & O_NONBLOCK)) ::fcntl(f.fd, F_SETFL, fl & ~O_NONBLOCK);
  int fd = f.fd;
  f.fd = -1;
  return fd;
}

int create_file_at(int dir, const std::string &name, unsigned mode) {
  Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  return out.fd >= 0 || errno == EEXIST ? 0 : -1;
}

int empty_dir_at(int dir, std::vector<std::pair<std::string, int>> *failed) {
  int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return -1;
  DIR *d = ::fdopendir(own);
  if (!d) {
    int e = errno;
    ::close(own);
    errno = e;
    return -1;
  }
  std::vector<std::string> names;
  while (dirent *e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  int count = 0;
  for (const std::string &n : names) {
    if (::unlinkat(dirfd(d), n.c_str(), 0) == 0) {
      count++;
      continue;
    }
    if (errno == EISDIR || errno == EPERM) {
      // A folder: emptied through its own descriptor (never a link: O_NOFOLLOW).
      Fd sub(::openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd >= 0) {
        std::vector<std::pair<std::string, int>> inner_failed;
        int inner = empty_dir_at(sub.fd, failed ? &inner_failed : nullptr);
        if (inner > 0) count += inner;
        for (auto &[name, e] : inner_failed) failed->emplace_back(n + "/" + name, e);
      }
      if (::unlinkat(dirfd(d), n.c_str(), AT_REMOVEDIR) == 0) {
        count++;
        continue;
      }
    }
    if (errno != ENOENT && failed) failed->emplace_back(n, errno);
  }
  ::closedir(d);
  return count;
}

// Opens the folder of path for a write of its last name (base), with the
// checks of a folder on the way; -1 with errno (EINVAL for a path without a
// file name). A missing folder is the caller's to report; anything else is
// refused here with one line.
static int open_parent(const std::string &path, Fd &dir, std::string &base) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    errno = EINVAL;
    return -1;
  }
  std::string why;
  dir.reset(open_dir_checked(folder, false, 0, Need::kOnWay, why));
  if (dir.fd >= 0) return 0;
  int e = errno;
  if (e != ENOENT) LOGERR("refusing to write %s: %s", path.c_str(), why.c_str());
  errno = e;
  return -1;
}

int create_file(const std::string &path, unsigned mode) {
  Fd dir;
  std::string base;
  if (open_parent(path, dir, base) != 0) return -1;
  return create_file_at(dir.fd, base, mode);
}

int atomic_open_at(int dir, const std::string &name, unsigned mode, AtomicFile &file) {
  file = AtomicFile{};
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  Fd folder(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (folder.fd < 0) return -1;
  // A hidden name of our own: listings that skip dot files never see it, and
  // no planted name (or link) is ever opened.
  Fd out;
  std::string tmp;
  for (int i = 0; i < 8 && out.fd < 0; ++i) {
    tmp.assign(1, '.');
    tmp.append(name, 0, 200);
    tmp += '.';
    tmp += random_name_tail(8);
    out.reset(::openat(folder.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0 && errno != EEXIST) break;
  }
  if (out.fd < 0) return -1;
  if (::fchmod(out.fd, mode) != 0) {
    int e = errno;
    ::unlinkat(folder.fd, tmp.c_str(), 0);
    errno = e;
    return -1;
  }
  file.fd = out.fd;
  out.fd = -1;
  file.dir = folder.fd;
  folder.fd = -1;
  file.tmp = tmp;
  file.base = name;
  return 0;
}

int atomic_open(const std::string &path, unsigned mode, AtomicFile &file) {
  file = AtomicFile{};
  Fd dir;
  std::string base;
  if (open_parent(path, dir, base) != 0) return -1;
  return atomic_open_at(dir.fd, base, mode, file);
}

int atomic_commit(AtomicFile &file) {
  if (file.dir < 0) {
    errno = EBADF;
    return -1;
  }
  bool ok = true;
  int saved = 0;
  if (file.fd >= 0) {
    ok = ::fsync(file.fd) == 0;
    saved = errno;
    ok = ::close(file.fd) == 0 && ok;
    file.fd = -1;
  }
  if (ok && ::renameat(file.dir, file.tmp.c_str(), file.dir, file.base.c_str()) == 0) {
    ::fsync(file.dir);
    ::close(file.dir);
    file = AtomicFile{};
    return 0;
  }
  saved = errno ? errno : saved;
  atomic_abort(file);
  errno = saved;
  return -1;
}

void atomic_abort(AtomicFile &file) {
  int e = errno;
  if (file.fd >= 0) ::close(file.fd);
  if (file.dir >= 0) {
    ::unlinkat(file.dir, file.tmp.c_str(), 0);
    ::close(file.dir);
  }
  file = AtomicFile{};
  errno = e;
}

namespace {

int write_whole(AtomicFile &file, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      atomic_abort(file);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return atomic_commit(file);
}

}  // namespace

int write_file_atomic(const std::string &path, const std::string &text, unsigned mode) {
  AtomicFile file;
  if (atomic_open(path, mode, file) != 0) return -1;
  return write_whole(file, text);
}

int write_file_atomic_at(int dir, const std::string &name, const std::string &text, unsigned mode) {
  AtomicFile file;
  if (atomic_open_at(dir, name, mode, file) != 0) return -1;
  return write_whole(file, text);
}
