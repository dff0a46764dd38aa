// The per-process index of spool directories.
#include "kvspool_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <set>
#include <unordered_map>

#include "filewriter.h"
#include "kvspool.h"
#include "util.h"

namespace talvend {

std::string_view spool_base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool spool_try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool spool_parse_number(std::string_view s, std::uint64_t &out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<spool_name> parse_spool_name(std::string_view path) {
  std::string_view n = spool_base_name(path);
  if (n.substr(0, 3) != "kv." || !n.ends_with(".sp")) return std::nullopt;
  n = n.substr(3, n.size() - 6);
  auto dot = n.find('.');
  auto hyphen = n.rfind('-');
  if (dot == std::string_view::npos || hyphen == std::string_view::npos || hyphen < dot)
    return std::nullopt;
  spool_name s;
  if (!spool_parse_number(n.substr(0, dot), s.second) ||
      !spool_parse_number(n.substr(dot + 1, hyphen - dot - 1), s.counter) ||
      !spool_parse_number(n.substr(hyphen + 1), s.series))
    return std::nullopt;
  return s;
}

int spool_open_at(int dir, const std::string &name, int flags, unsigned mode) {
  std::string why;
  int fd = open_file_at(dir, name, flags, mode, &why);
  if (fd < 0 && errno == EPERM && !why.empty()) {
    // Once per name and process: a reader passes the file over at every look.
    static std::set<std::string> said;
    if (said.size() < 1024 && said.insert(name).second)
      std::fprintf(stderr, "refusing spool file %s: %s\n", name.c_str(), why.c_str());
    errno = EPERM;
  }
  return fd;
}

bool spool_key::operator<(const spool_key &o) const {
  if (other != o.other) return !other;  // names of another form last
  if (!other) {
    if (second != o.second) return second < o.second;
    if (counter != o.counter) return counter < o.counter;
    if (series != o.series) return series < o.series;
  }
  return name < o.name;
}

spool_key spool_key_of(std::string_view path) {
  spool_key k;
  k.name = std::string(spool_base_name(path));
  if (auto n = parse_spool_name(k.name)) {
    k.second = n->second;
    k.counter = n->counter;
    k.series = n->series;
  } else {
    k.other = true;
  }
  return k;
}

void spool_sort_replay_order(std::vector<std::string> &paths) {
  std::vector<std::pair<spool_key, std::string>> v;
  v.reserve(paths.size());
  for (auto &p : paths) v.emplace_back(spool_key_of(p), std::move(p));
  std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  paths.clear();
  for (auto &k : v) paths.push_back(std::move(k.second));
}

namespace {

std::unordered_map<std::string, std::unique_ptr<spool_dir>> g_dirs;

// One inotify instance watches every spool directory of the process for
// names that come and go.
int g_inotify = -1;
bool g_inotify_failed = false;
// Set while an event loop watches the descriptor: reports are then taken
// only when it says they are there.
bool (*g_loop_watches)() = nullptr;
std::unordered_map<int, std::vector<spool_dir *>> g_watches;  // watch -> indexes (several spellings)

void unwatch(spool_dir &d) {
  if (d.wd < 0) return;
  auto it = g_watches.find(d.wd);
  if (it != g_watches.end()) {
    std::erase(it->second, &d);
    if (it->second.empty()) {
      if (g_inotify >= 0) ::inotify_rm_watch(g_inotify, d.wd);
      g_watches.erase(it);
    }
  }
  d.wd = -1;
}

// A forked child shares the parent's inotify instance: it must not read the
// parent's events. It makes its own and lists every directory again.
void after_fork_in_child() {
  if (g_inotify >= 0) ::close(g_inotify);
  g_inotify = -1;
  g_loop_watches = nullptr;
  g_watches.clear();
  for (auto &[key, d] : g_dirs) {
    d->wd = -1;
    d->listing_due = true;
  }
}

int inotify_fd() {
  if (g_inotify < 0 && !g_inotify_failed) {
    static bool registered = false;
    if (!registered) {
      ::pthread_atfork(nullptr, nullptr, after_fork_in_child);
      registered = true;
    }
    g_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_inotify < 0) g_inotify_failed = true;
  }
  return g_inotify;
}

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string key_of(const std::string &dir) {
  std::string key = dir;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// The mark of a data file as the index counts it: a mark file of other than
// 4 bytes, and a mark outside the file, count as 8 (nothing read): a reader
// reads such a file again.
void read_mark_into(int dir, spool_entry &e) {
  std::string mark_name(spool_base_name(e.path));
  mark_name.back() = 'r';
  e.mark = 8;
  e.mark_known = false;
  int fd = spool_open_at(dir, mark_name, O_RDONLY);
  if (fd < 0) return;
  struct stat st;
  unsigned char b[4];
  if (::fstat(fd, &st) == 0 && st.st_size == 4 && ::pread(fd, b, 4, 0) == 4) {
    e.mark_known = true;
    std::uint32_t m = get_le32(b);
    if (m >= 8 && m <= e.size) e.mark = m;
  }
  ::close(fd);
}

// The status of a name of the folder, never through a link.
int stat_at(int dir, std::string_view path, struct stat &st) {
  return ::fstatat(dir, std::string(spool_base_name(path)).c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

// A data file the index has not seen yet (or that was replaced).
bool examine(int dir, spool_entry &e) {
  struct stat st;
  if (stat_at(dir, e.path, st) != 0 || !S_ISREG(st.st_mode)) return false;
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.mtime = st.st_mtim;
  read_mark_into(dir, e);
  e.finished = false;
  return true;
}

void list(spool_dir &d, const struct stat &dst) {
  std::map<spool_key, spool_entry> old = std::move(d.files);
  d.files.clear();
  d.open.clear();
  d.unread = 0;
  d.frame_bytes = d.consumed_bytes = d.bytes = 0;
  d.dev = dst.st_dev;
  d.ino = dst.st_ino;
  d.mtime = dst.st_mtim;
  d.listed_at = std::chrono::steady_clock::now();
  d.listing_due = false;
  d.listings++;
  int own = ::openat(d.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dp = own < 0 ? nullptr : ::fdopendir(own);
  if (dp == nullptr) {
    if (own >= 0) ::close(own);
    d.listing_due = true;
    return;
  }
  while (struct dirent *de = ::readdir(dp)) {
    std::string_view name = de->d_name;
    if (!name.ends_with(".sp")) continue;
    if (de->d_type != DT_REG && de->d_type != DT_UNKNOWN) continue;
    spool_key k = spool_key_of(name);
    auto it = old.find(k);
    spool_entry e;
    if (it != old.end() && it->second.ino == de->d_ino) {
      e = std::move(it->second);
      // A finished file is passed over unopened: only while it is the file
      // it was (a file replaced within the tick it was flagged in keeps its
      // times, so only flags of files that had settled then are trusted).
      if (e.finished) {
        struct stat st;
        if (!e.settled || stat_at(d.fd, e.path, st) != 0 || st.st_ino != e.file_ino ||
            static_cast<std::uint64_t>(st.st_size) != e.size || !same_time(st.st_mtim, e.mtime) ||
            !same_time(st.st_ctim, e.ctime)) {
          e.finished = false;
          if (!examine(d.fd, e)) continue;
        }
      }
    } else {
      e.path = d.path + "/" + std::string(name);
      e.key = k;
      e.ino = de->d_ino;
      if (it != old.end()) e.writers = it->second.writers;
      if (!examine(d.fd, e)) continue;
    }
    e.key = k;
    auto [at, fresh] = d.files.emplace(k, std::move(e));
    spool_dir_account(d, at->second, +1);
  }
  ::closedir(dp);
}

}  // namespace

void spool_dir_account(spool_dir &d, const spool_entry &e, int sign) {
  const auto s = static_cast<std::int64_t>(sign);
  if (e.unread()) d.unread = static_cast<std::size_t>(static_cast<std::int64_t>(d.unread) + s);
  if (e.mark_known && e.size >= 8) {
    std::uint64_t at = std::clamp<std::uint64_t>(e.mark, 8, e.size);
    d.frame_bytes += static_cast<std::uint64_t>(s * static_cast<std::int64_t>(e.size - 8));
    d.consumed_bytes += static_cast<std::uint64_t>(s * static_cast<std::int64_t>(at - 8));
  }
  d.bytes += static_cast<std::uint64_t>(s * static_cast<std::int64_t>(e.size));
  if (sign < 0)
    d.open.erase(e.key);
  else if (!e.finished)
    d.open.insert(e.key);
}

spool_dir *spool_dir_find(const std::string &dir) {
  auto it = g_dirs.find(key_of(dir));
  return it == g_dirs.end() ? nullptr : it->second.get();
}

namespace {

// A name that came or went in a watched directory.
void name_event(spool_dir &d, std::string_view name, std::uint32_t mask) {
  if (!name.ends_with(".sp")) return;
  spool_key k = spool_key_of(name);
  auto it = d.files.find(k);
  if (mask & (IN_DELETE | IN_MOVED_FROM)) {
    if (it != d.files.end()) {
      spool_dir_account(d, it->second, -1);
      d.files.erase(it);
    }
    return;
  }
  // Created: this process's own new files are known already. Renamed into
  // place: always another's (the spool never renames data files).
  if (it != d.files.end() && !(mask & IN_MOVED_TO)) return;
  spool_entry e;
  e.path = d.path + "/" + std::string(name);
  e.key = k;
  struct stat st;
  if (stat_at(d.fd, e.path, st) != 0 || !S_ISREG(st.st_mode)) {
    if (it != d.files.end()) {
      spool_dir_account(d, it->second, -1);
      d.files.erase(it);
    }
    return;
  }
  e.ino = st.st_ino;
  if (!examine(d.fd, e)) return;
  if (it != d.files.end()) {
    e.writers = it->second.writers;
    spool_dir_account(d, it->second, -1);
    d.files.erase(it);
  }
  auto [at, fresh] = d.files.emplace(k, std::move(e));
  spool_dir_account(d, at->second, +1);
}

// Applies what the watches report.
void drain() {
  if (g_inotify < 0) return;
  alignas(struct inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = ::read(g_inotify, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    for (char *p = buf; p < buf + n;) {
      auto *ev = reinterpret_cast<struct inotify_event *>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        for (auto &[key, d] : g_dirs) d->listing_due = true;
        continue;
      }
      auto w = g_watches.find(ev->wd);
      if (w == g_watches.end()) continue;
      if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        // The directory itself went: found anew next time.
        std::vector<spool_dir *> dirs = w->second;
        for (spool_dir *d : dirs) {
          d->listing_due = true;
          unwatch(*d);
        }
        continue;
      }
      if (ev->len == 0) continue;
      for (spool_dir *d : w->second) name_event(*d, ev->name, ev->mask);
    }
  }
}

void watch(spool_dir &d) {
  unwatch(d);
  int fd = inotify_fd();
  if (fd < 0) return;
  int wd = ::inotify_add_watch(
      fd, d.path.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                              IN_ONLYDIR);
  if (wd < 0) return;
  d.wd = wd;
  auto &v = g_watches[wd];
  if (std::find(v.begin(), v.end(), &d) == v.end()) v.push_back(&d);
}

// The folder's descriptor, kept while the name still leads to it; opened
// (again) with the checks of a folder this process trusts otherwise. st:
// the folder's status. False when it is missing or refused.
bool open_folder(spool_dir &d, struct stat &st) {
  struct stat named;
  if (d.fd >= 0 && ::fstat(d.fd, &st) == 0 && st.st_nlink > 0 && ::stat(d.path.c_str(), &named) == 0 &&
      named.st_dev == st.st_dev && named.st_ino == st.st_ino)
    return true;
  std::string why;
  Folder f = open_dir(d.path, false, 0, &why);
  if (!f) {
    // Nothing more goes through a folder the name no longer leads to.
    const int e = errno;
    if (d.fd >= 0) ::close(d.fd);
    d.fd = -1;
    if (e != ENOENT) {
      static std::set<std::string> said;
      if (said.size() < 1024 && said.insert(why).second) std::fprintf(stderr, "%s\n", why.c_str());
    }
    return false;
  }
  if (::fstat(f.fd(), &st) != 0) return false;
  if (d.fd >= 0) ::close(d.fd);
  d.fd = f.release();
  return true;
}

}  // namespace

spool_dir::~spool_dir() {
  if (fd >= 0) ::close(fd);
}

int spool_events_fd() { return inotify_fd(); }

void spool_events_take() { drain(); }

void spool_events_from_loop(bool (*watching)()) { g_loop_watches = watching; }

spool_dir *spool_dir_get(const std::string &dir) {
  if (!g_loop_watches || !g_loop_watches()) drain();
  std::string key = key_of(dir);
  auto &slot = g_dirs[key];
  if (!slot) {
    slot = std::make_unique<spool_dir>();
    slot->path = key;
  }
  spool_dir &d = *slot;
  // Watched: the index follows every name that comes or goes, and only a
  // directory that went away (or a watch that overflowed) is listed again.
  // (A file system mounted over a spool directory in use is not noticed.)
  // (The folder's descriptor keeps a removed folder alive, so its removal is
  // not reported: the count of its names says so.)
  struct stat held;
  if (d.wd >= 0 && !d.listing_due && d.fd >= 0 && ::fstat(d.fd, &held) == 0 && held.st_nlink > 0) return &d;
  struct stat st;
  if (!open_folder(d, st)) {
    unwatch(d);
    d.listing_due = true;
    return nullptr;
  }
  if (d.dev != st.st_dev || d.ino != st.st_ino) {
    // Another directory under the same path: nothing known of it.
    d.files.clear();
    d.open.clear();
    d.unread = 0;
    d.frame_bytes = d.consumed_bytes = d.bytes = 0;
    d.listing_due = true;
  }
  if (d.listing_due) {
    // Watched before it is listed, so nothing in between is missed.
    watch(d);
    list(d, st);
    drain();
    return &d;
  }
  // Without a watch: listed again when the directory's time moved, and at
  // least once a second (coarse time stamps).
  if (!same_time(d.mtime, st.st_mtim) || std::chrono::steady_clock::now() - d.listed_at > spool_listing_max_age)
    list(d, st);
  return &d;
}

void spool_dir_touched(spool_dir &d) {
  if (d.wd >= 0) return;
  struct stat st;
  if (d.fd >= 0 && ::fstat(d.fd, &st) == 0 && st.st_nlink > 0 && st.st_dev == d.dev && st.st_ino == d.ino)
    d.mtime = st.st_mtim;
  else
    d.listing_due = true;
}

std::vector<std::string> spool_dirs_with_held() {
  std::vector<std::string> out;
  for (auto &[key, d] : g_dirs)
    if (!d->held.empty()) out.push_back(key);
  return out;
}

spool_entry *spool_dir_entry(spool_dir &d, std::string_view path) {
  auto it = d.files.find(spool_key_of(path));
  return it == d.files.end() ? nullptr : &it->second;
}

spool_entry &spool_dir_put(spool_dir &d, const spool_entry &e) {
  spool_key k = spool_key_of(e.path);
  auto it = d.files.find(k);
  if (it != d.files.end()) {
    spool_dir_account(d, it->second, -1);
    d.files.erase(it);
  }
  auto [at, fresh] = d.files.emplace(k, e);
  at->second.key = k;
  spool_dir_account(d, at->second, +1);
  return at->second;
}

void spool_dir_erase(spool_dir &d, std::string_view path) {
  auto it = d.files.find(spool_key_of(path));
  if (it == d.files.end()) return;
  spool_dir_account(d, it->second, -1);
  d.files.erase(it);
}

spool_dir &spool_dir_slot(const std::string &dir) {
  std::string key = key_of(dir);
  auto &slot = g_dirs[key];
  if (!slot) {
    slot = std::make_unique<spool_dir>();
    slot->path = key;
  }
  return *slot;
}

void spool_dir_forget(const std::string &dir) {
  spool_dir *d = spool_dir_find(dir);
  if (!d) return;
  d->files.clear();
  d->open.clear();
  d->unread = 0;
  d->frame_bytes = d->consumed_bytes = d->bytes = 0;
  d->listing_due = true;
}

void spool_dir_rewound(const std::string &dir, std::string_view name, std::uint32_t mark) {
  struct stat dst;
  if (::stat(dir.c_str(), &dst) != 0) return;
  for (auto &[key, d] : g_dirs) {
    if (d->dev != dst.st_dev || d->ino != dst.st_ino) continue;
    spool_entry *e = spool_dir_entry(*d, key + "/" + std::string(name));
    if (!e) continue;
    spool_dir_update(*d, *e, [&](spool_entry &x) {
      x.mark = mark;
      x.mark_known = true;
      x.mark_checked = true;
      x.finished = false;
    });
  }
}

void spool_dir_mark_finished(spool_dir &d, spool_entry &e, const struct stat &st, std::uint32_t mark) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t age = (static_cast<std::int64_t>(now.tv_sec) - st.st_ctim.tv_sec) * 1000000000 +
                           (now.tv_nsec - st.st_ctim.tv_nsec);
  spool_dir_update(d, e, [&](spool_entry &x) {
    x.finished = true;
    x.mark = mark;
    x.mark_known = true;
    x.mark_checked = true;
    x.size = static_cast<std::uint64_t>(st.st_size);
    x.file_ino = st.st_ino;
    x.mtime = st.st_mtim;
    x.ctime = st.st_ctim;
    // Clock ticks are at most 10 ms: anything changed after a quiet 100 ms gets a new time.
    x.settled = age > 100000000;
  });
}

}  // namespace talvend
