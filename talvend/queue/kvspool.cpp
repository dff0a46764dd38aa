// The key-value spool.
#include "kvspool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

#include "tpl.h"

namespace talvend {

kv_fd &kv_fd::operator=(kv_fd &&o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

kv_fd::~kv_fd() {
  if (fd >= 0) ::close(fd);
}

// ---- Key-value sets ----

std::unique_ptr<kv_set> kv_set_alloc() { return std::make_unique<kv_set>(); }

int kv_add(kv_set &set, std::string_view key, std::string_view value) {
  if (key.empty()) return -1;
  auto it = set.index.find(std::string(key));
  if (it != set.index.end()) {
    set.pairs[it->second].value.assign(value);
    return 0;
  }
  set.index.emplace(std::string(key), set.pairs.size());
  set.pairs.push_back(kv_pair{std::string(key), std::string(value)});
  return 0;
}

const kv_pair *kv_set_find(const kv_set &set, std::string_view key) {
  auto it = set.index.find(std::string(key));
  return it == set.index.end() ? nullptr : &set.pairs[it->second];
}

const kv_pair *kv_set_next(const kv_set &set, const kv_pair *pair) {
  if (set.pairs.empty()) return nullptr;
  if (pair == nullptr) return &set.pairs.front();
  std::size_t i = static_cast<std::size_t>(pair - set.pairs.data()) + 1;
  return i < set.pairs.size() ? &set.pairs[i] : nullptr;
}

void kv_set_clear(kv_set &set) {
  set.pairs.clear();
  set.index.clear();
  set.frame.clear();
}

void kv_set_free(std::unique_ptr<kv_set> &set) { set.reset(); }

int kv_set_encode(const kv_set &set, std::string &frame) {
  std::optional<std::string> key, value;
  auto tn = tpl_create_map(tpl_type, &key, &value);
  for (const auto &p : set.pairs) {
    key = p.key;
    value = p.value;
    tpl_pack(*tn, 1);
  }
  return tpl_dump(*tn, frame);
}

int kv_set_decode(kv_set &set, std::string_view frame) {
  kv_set_clear(set);
  std::optional<std::string> key, value;
  auto tn = tpl_create_map(tpl_type, &key, &value);
  if (tpl_load(*tn, frame.data(), frame.size()) != 0) return -1;
  while (tpl_unpack(*tn, 1) > 0) {
    if (key && !key->empty()) kv_add(set, *key, value ? *value : std::string());
  }
  return 0;
}

// ---- Helpers ----

namespace {

std::int64_t g_dir_limit = 1073741824;
std::int64_t g_file_limit = 107374182;
unsigned g_counter = 1;  // counter of new data files, one per process

void put_le32(unsigned char *b, std::uint32_t v) {
  b[0] = v & 0xff;
  b[1] = (v >> 8) & 0xff;
  b[2] = (v >> 16) & 0xff;
  b[3] = (v >> 24) & 0xff;
}

std::uint32_t get_le32(const unsigned char *b) {
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
         (std::uint32_t{b[3]} << 24);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ".sp" -> ".sr"
std::string mark_of(const std::string &data_path) {
  std::string m = data_path;
  m.back() = 'r';
  return m;
}

std::string data_of(const std::string &mark_path) {
  std::string d = mark_path;
  d.back() = 'p';
  return d;
}

bool pwrite_full(int fd, const void *buf, std::size_t n, off_t at) {
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return true;
}

bool pread_full(int fd, void *buf, std::size_t n, off_t at) {
  char *p = static_cast<char *>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    at += r;
  }
  return true;
}

bool try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Reads a mark file: the 4-byte mark, or nothing when it is not exactly 4 bytes.
std::optional<std::uint32_t> read_mark_fd(int fd) {
  struct stat st;
  unsigned char b[4];
  if (::fstat(fd, &st) != 0 || st.st_size != 4 || !pread_full(fd, b, 4, 0)) return std::nullopt;
  return get_le32(b);
}

std::optional<std::uint32_t> read_mark(const std::string &mark_path) {
  kv_fd fd(::open(mark_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return read_mark_fd(fd.fd);
}

bool write_mark_fd(int fd, std::uint32_t mark) {
  unsigned char b[4];
  put_le32(b, mark);
  return pwrite_full(fd, b, 4, 0);
}

// Replaces the mark with a fresh one holding 8: written beside it and renamed
// over it, so a stale mark of an earlier file of the same name is never reused.
bool fresh_mark(const std::string &mark_path) {
  std::string tmp = mark_path + ".tmp";
  kv_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || !write_mark_fd(fd.fd, 8) || ::rename(tmp.c_str(), mark_path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// The parts of a data file name "kv.<second>.<counter>-<series>.sp".
struct spool_name {
  std::uint64_t second = 0, counter = 0, series = 0;
};

bool parse_number(std::string_view s, std::uint64_t &out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<spool_name> parse_spool_name(std::string_view path) {
  std::string_view n = base_name(path);
  if (n.substr(0, 3) != "kv." || !ends_with(n, ".sp")) return std::nullopt;
  n = n.substr(3, n.size() - 6);
  auto dot = n.find('.');
  auto hyphen = n.rfind('-');
  if (dot == std::string_view::npos || hyphen == std::string_view::npos || hyphen < dot)
    return std::nullopt;
  spool_name s;
  if (!parse_number(n.substr(0, dot), s.second) ||
      !parse_number(n.substr(dot + 1, hyphen - dot - 1), s.counter) ||
      !parse_number(n.substr(hyphen + 1), s.series))
    return std::nullopt;
  return s;
}

int list_dir(const std::string &dir, std::string_view suffix, std::vector<std::string> &paths) {
  paths.clear();
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (struct dirent *e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!ends_with(name, suffix)) continue;
    std::string path = dir + "/" + std::string(name);
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    } else if (e->d_type != DT_REG) {
      continue;
    }
    paths.push_back(std::move(path));
  }
  ::closedir(d);
  return 0;
}

// Creates a data file exclusively with its header and a fresh mark, locked.
// errno is EEXIST when the name is taken.
kv_fd create_data_file(const std::string &path) {
  kv_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return fd;
  if (!try_lock(fd.fd) || !pwrite_full(fd.fd, kv_spool_magic.data(), kv_spool_magic.size(), 0) ||
      !fresh_mark(mark_of(path))) {
    int e = errno == EEXIST ? EIO : errno;
    ::unlink(path.c_str());
    errno = e;
    return kv_fd();
  }
  return fd;
}

// Reopens a data file that holds no frame yet. A missing or damaged mark is
// replaced by a fresh one: a file without a frame has read nothing.
kv_fd reopen_data_file(const std::string &path) {
  kv_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd || !try_lock(fd.fd)) return kv_fd();
  struct stat st;
  char head[8];
  if (::fstat(fd.fd, &st) != 0 || st.st_nlink == 0 ||
      st.st_size != static_cast<off_t>(kv_spool_magic.size()) ||
      (g_file_limit != 0 && st.st_size > g_file_limit) || !pread_full(fd.fd, head, 8, 0) ||
      std::string_view(head, 8) != kv_spool_magic)
    return kv_fd();
  auto mark = read_mark(mark_of(path));
  if ((!mark || *mark != 8) && !fresh_mark(mark_of(path))) return kv_fd();
  return fd;
}

std::string make_name(const std::string &dir, std::uint64_t second, std::uint64_t counter,
                      std::uint64_t series) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "/kv.%llu.%.3llu-%llu.sp",
                static_cast<unsigned long long>(second), static_cast<unsigned long long>(counter),
                static_cast<unsigned long long>(series));
  return dir + buf;
}

// A new series after every existing data file, so replay order stays write
// order after a restart within one second or a clock step backwards.
bool new_series(kv_spoolwriter &w, const std::string &last_existing) {
  std::uint64_t second = static_cast<std::uint64_t>(std::time(nullptr));
  std::uint64_t counter = g_counter;
  if (!last_existing.empty()) {
    if (auto last = parse_spool_name(last_existing)) {
      if (last->second > second) second = last->second;
      if (last->second == second && counter <= last->counter) counter = last->counter + 1;
    }
  }
  std::string path;
  for (int tries = 0; tries < 1000; tries++, counter++) {
    path = make_name(w.dir, second, counter, 0);
    kv_fd fd = create_data_file(path);
    if (fd) {
      g_counter = static_cast<unsigned>(counter + 1);
      w.path = path;
      w.fd = std::move(fd);
      return true;
    }
    if (errno != EEXIST) break;
  }
  std::fprintf(stderr, "failed to open output spool [%s]\n", path.c_str());
  return false;
}

// Moves the writer to the next file of its series.
void roll_over(kv_spoolwriter &w) {
  auto hyphen = w.path.rfind('-');
  std::uint64_t series = 0;
  std::string path = w.path;
  if (hyphen != std::string::npos &&
      parse_number(std::string_view(w.path).substr(hyphen + 1, w.path.size() - hyphen - 4), series)) {
    for (int tries = 1; tries <= 16; tries++) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%llu.sp", static_cast<unsigned long long>(series + tries));
      path = w.path.substr(0, hyphen + 1) + buf;
      kv_fd fd = create_data_file(path);
      if (fd) {
        w.path = path;
        w.fd = std::move(fd);
        return;
      }
      if (errno != EEXIST) break;
    }
  }
  std::fprintf(stderr, "failed to re-open output spool [%s]\n", path.c_str());
}

// Sorts paths in replay order, parsing each name once.
void sort_replay_order(std::vector<std::string> &paths) {
  struct keyed {
    std::optional<spool_name> name;
    std::string path;
  };
  std::vector<keyed> v;
  v.reserve(paths.size());
  for (auto &p : paths) v.push_back(keyed{parse_spool_name(p), std::move(p)});
  std::sort(v.begin(), v.end(), [](const keyed &a, const keyed &b) {
    if (a.name && b.name) {
      if (a.name->second != b.name->second) return a.name->second < b.name->second;
      if (a.name->counter != b.name->counter) return a.name->counter < b.name->counter;
      if (a.name->series != b.name->series) return a.name->series < b.name->series;
    } else if (a.name || b.name) {
      return a.name.has_value();  // names of another form last
    }
    return base_name(a.path) < base_name(b.path);
  });
  paths.clear();
  for (auto &k : v) paths.push_back(std::move(k.path));
}

// ---- Per-process index of each spool directory ----
//
// The data files of a directory in replay order, each flagged once it is known
// to be finished: it holds a frame, its mark lies at or after its last trailer
// and no writer holds it. A writer never reopens a file that holds a frame, so
// only a rewind can make such a file readable again, and a rewind in this
// process clears the flag. Readers and the emptiness test pass over finished
// files without opening them, so their cost does not grow with the number of
// consumed files.
//
// The listing is reused while the directory's modification time stays the
// same: writing a mark does not change it, creating, renaming or deleting a
// file does. It is reused only when that time already lay well in the past
// when the listing was taken, so a change within the same clock tick is never
// missed. When the listing is renewed, a finished file keeps its flag only
// if its inode, size and times are unchanged and were already a while old
// when it was flagged: a file that replaced it under the same name was
// written later, so its times differ. Indexes are keyed by the directory's
// path without trailing slashes.

struct index_entry {
  std::string path;
  bool finished = false;
  ino_t ino = 0;  // identity of a finished file
  off_t size = 0;
  struct timespec mtime {}, ctime {};
  bool settled = false;  // the times were old when flagged
};

struct dir_index {
  std::vector<index_entry> entries;  // replay order
  std::unordered_map<std::string, std::size_t> pos;
  std::size_t first_open = 0;  // every entry before it is finished
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  bool reusable = false;
  std::uint64_t generation = 0;
};

std::unordered_map<std::string, dir_index> g_index;
std::uint64_t g_generation = 0;

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::int64_t ns_of(const struct timespec &t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Clock ticks are at most 10 ms: anything changed after a quiet 100 ms gets a new time.
constexpr std::int64_t quiet_ns = 100000000;

std::int64_t now_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

// The index of the directory, listed again when it may have changed (always
// when force). nullptr when the directory cannot be listed.
dir_index *refresh_index(const std::string &dir, bool force) {
  std::int64_t now = now_ns();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return nullptr;
  std::string key = dir;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  dir_index &x = g_index[key];
  if (!force && x.reusable && x.dev == st.st_dev && x.ino == st.st_ino && same_time(x.mtime, st.st_mtim))
    return &x;
  std::vector<std::string> paths;
  if (list_dir(key, ".sp", paths) != 0) return nullptr;
  sort_replay_order(paths);
  std::vector<index_entry> entries;
  entries.reserve(paths.size());
  for (auto &p : paths) {
    index_entry e;
    e.path = std::move(p);
    auto it = x.pos.find(e.path);
    if (it != x.pos.end() && x.entries[it->second].finished && x.entries[it->second].settled) {
      const index_entry &old = x.entries[it->second];
      struct stat fs;
      if (::stat(e.path.c_str(), &fs) == 0 && fs.st_ino == old.ino && fs.st_size == old.size &&
          same_time(fs.st_mtim, old.mtime) && same_time(fs.st_ctim, old.ctime))
        e = old;
    }
    entries.push_back(std::move(e));
  }
  x.entries = std::move(entries);
  x.pos.clear();
  for (std::size_t i = 0; i < x.entries.size(); i++) x.pos.emplace(x.entries[i].path, i);
  x.first_open = 0;
  while (x.first_open < x.entries.size() && x.entries[x.first_open].finished) x.first_open++;
  x.dev = st.st_dev;
  x.ino = st.st_ino;
  x.mtime = st.st_mtim;
  x.reusable = now - ns_of(st.st_mtim) > quiet_ns;
  x.generation = ++g_generation;
  return &x;
}

// True when the data file holds a frame, the mark lies at or after its last
// trailer (and within the file), and no writer holds it: nothing will be
// added to it. Examined under the file's lock, so no writer appends meanwhile.
bool finished(int data_fd, std::uint32_t mark, struct stat &st) {
  if (!try_lock(data_fd)) return false;
  bool done = ::fstat(data_fd, &st) == 0 && st.st_nlink > 0 &&
              st.st_size > static_cast<off_t>(kv_spool_magic.size()) &&
              static_cast<off_t>(mark) + 4 >= st.st_size && static_cast<off_t>(mark) <= st.st_size;
  ::flock(data_fd, LOCK_UN);
  return done;
}

void mark_finished(dir_index &x, std::size_t i, const struct stat &st) {
  index_entry &e = x.entries[i];
  e.finished = true;
  e.ino = st.st_ino;
  e.size = st.st_size;
  e.mtime = st.st_mtim;
  e.ctime = st.st_ctim;
  e.settled = now_ns() - ns_of(st.st_ctim) > quiet_ns;
  while (x.first_open < x.entries.size() && x.entries[x.first_open].finished) x.first_open++;
}

// Opens a data file and its mark for a reader, the mark locked; false when a
// step fails (then the reader passes the file over until its next scan).
bool open_file(const std::string &path, kv_spool_file &f) {
  f.data_path = path;
  f.mark_path = mark_of(path);
  f.data_fd = kv_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.data_fd) return false;
  f.mark_fd = kv_fd(::open(f.mark_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!f.mark_fd || !try_lock(f.mark_fd.fd)) return false;
  auto mark = read_mark_fd(f.mark_fd.fd);
  struct stat st;
  if (!mark || ::fstat(f.data_fd.fd, &st) != 0 || *mark < 8 || *mark > st.st_size) return false;
  f.mark = f.acked = *mark;
  return true;
}

// The index of the reader's directory; the reader's files that are gone or
// replaced are dropped when the listing changed. nullptr on failure.
dir_index *reader_index(kv_spoolreader &r) {
  auto now = std::chrono::steady_clock::now();
  if (now - r.last_scan > std::chrono::seconds(1)) {
    r.passed.clear();
    r.last_scan = now;
  }
  dir_index *x = refresh_index(r.dir, r.scan_due);
  if (x == nullptr) {
    std::fprintf(stderr, "failed to opendir [%s]: %s\n", r.dir.c_str(), std::strerror(errno));
    return nullptr;
  }
  r.scan_due = false;
  if (x->generation != r.listing) {
    r.listing = x->generation;
    r.passed.clear();
    std::erase_if(r.files, [&](const auto &item) {
      const kv_spool_file &f = item.second;
      struct stat a, b;
      return x->pos.count(f.data_path) == 0 || ::stat(f.data_path.c_str(), &a) != 0 ||
             ::fstat(f.data_fd.fd, &b) != 0 || a.st_ino != b.st_ino || a.st_dev != b.st_dev;
    });
  }
  return x;
}

// The reader's open file of entry i, opened now if need be; nullptr when it
// cannot be opened.
kv_spool_file *reader_file(kv_spoolreader &r, const index_entry &e) {
  auto it = r.files.find(e.path);
  if (it != r.files.end()) return &it->second;
  if (r.passed.count(e.path)) return nullptr;
  kv_spool_file f;
  if (!open_file(e.path, f)) {
    r.passed.insert(e.path);
    return nullptr;
  }
  return &r.files.emplace(e.path, std::move(f)).first->second;
}

// When everything of the reader's file is acknowledged and the file is
// finished: flags it in the index and closes it. True then.
bool retire_if_finished(kv_spoolreader &r, dir_index &x, std::size_t i, kv_spool_file &f) {
  struct stat st;
  if (f.acked != f.mark || !finished(f.data_fd.fd, f.acked, st)) return false;
  mark_finished(x, i, st);
  r.files.erase(x.entries[i].path);
  return true;
}

// Deletes a data file and its mark while holding the data file's lock, so no
// writer can be appending to it.
bool remove_unheld(kv_spool_file &f) {
  if (!try_lock(f.data_fd.fd)) return false;
  struct stat st;
  if (::fstat(f.data_fd.fd, &st) == 0 && st.st_nlink > 0) {
    ::unlink(f.data_path.c_str());
    ::unlink(f.mark_path.c_str());
  }
  ::flock(f.data_fd.fd, LOCK_UN);
  return true;
}

}  // namespace

// ---- Limits ----

std::int64_t kv_spool_read_limits(const std::string &dir) {
  std::string path = dir + "/limits";
  kv_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) {
    char buf[20] = {};
    ssize_t n = ::read(fd.fd, buf, 19);
    long value = 0;
    char unit = 0;
    int got = n > 0 ? std::sscanf(buf, "%ld%c", &value, &unit) : 0;
    std::int64_t mult = -1;
    if (got == 1 || (got == 2 && std::strchr(" \t\n\r", unit) != nullptr)) mult = 1;
    else if (got == 2 && (unit == 'k' || unit == 'K')) mult = 1024;
    else if (got == 2 && (unit == 'm' || unit == 'M')) mult = 1024 * 1024;
    else if (got == 2 && (unit == 'g' || unit == 'G')) mult = 1024 * 1024 * 1024;
    else if (got == 2 && (unit == 't' || unit == 'T')) mult = std::int64_t{1024} * 1024 * 1024 * 1024;
    // Limits are 32-bit signed byte counts: anything larger is not taken.
    constexpr std::int64_t max = std::numeric_limits<std::int32_t>::max();
    if (mult > 0 && value >= 0 && value <= max / mult) g_dir_limit = value * mult;
  }
  g_file_limit = g_dir_limit / 10;
  return g_file_limit;
}

void kv_spool_set_dir_limit(std::int64_t bytes) {
  g_dir_limit = bytes < 0 ? 0 : bytes;
  g_file_limit = g_dir_limit / 10;
}

std::int64_t kv_spool_dir_limit() { return g_dir_limit; }
std::int64_t kv_spool_file_limit() { return g_file_limit; }

// ---- Order ----

bool spool_sort(std::string_view a, std::string_view b) {
  auto na = parse_spool_name(a), nb = parse_spool_name(b);
  if (na && nb) {
    if (na->second != nb->second) return na->second < nb->second;
    if (na->counter != nb->counter) return na->counter < nb->counter;
    if (na->series != nb->series) return na->series < nb->series;
    return base_name(a) < base_name(b);
  }
  if (na || nb) return na.has_value();  // names of another form last
  return base_name(a) < base_name(b);
}

int kv_spool_scan_dir(const std::string &dir, std::vector<std::string> &paths) {
  if (list_dir(dir, ".sp", paths) != 0) return -1;
  sort_replay_order(paths);
  return 0;
}

// ---- Writer ----

std::unique_ptr<kv_spoolwriter> kv_spoolwriter_new(const std::string &dir) {
  auto w = std::make_unique<kv_spoolwriter>();
  w->dir = dir;
  // The newest data file of the writer's own naming: files named otherwise
  // replay last, so a record put into one would pass records written later.
  std::string last;
  if (dir_index *x = refresh_index(dir, false); x != nullptr) {
    for (auto it = x->entries.rbegin(); it != x->entries.rend(); ++it) {
      if (parse_spool_name(it->path)) {
        last = it->path;
        break;
      }
    }
  }
  kv_spool_read_limits(dir);
  // Only the newest data file may be reused (when it holds no frame yet), so
  // a new record never lands before records written earlier.
  if (!last.empty()) {
    kv_fd fd = reopen_data_file(last);
    if (fd) {
      w->path = last;
      w->fd = std::move(fd);
      return w;
    }
  }
  if (!new_series(*w, last)) return nullptr;
  return w;
}

int kv_spool_write(kv_spoolwriter &w, const kv_set &set) {
  std::string buf;
  bool ok = kv_set_encode(set, buf) == 0 && !buf.empty();
  struct stat st;
  if (ok && ::fstat(w.fd.fd, &st) != 0) ok = false;
  if (ok) {
    // The frame replaces the trailer of the previous frame, if any.
    off_t at = st.st_size > 8 ? st.st_size - 4 : 8;
    unsigned char trailer[4], old_trailer[4];
    put_le32(trailer, static_cast<std::uint32_t>(buf.size()));
    buf.append(reinterpret_cast<const char *>(trailer), 4);
    bool had_trailer = st.st_size > 8 && pread_full(w.fd.fd, old_trailer, 4, at);
    if (!pwrite_full(w.fd.fd, buf.data(), buf.size(), at)) {
      // Leave the file as it was rather than with half a frame.
      ok = false;
      if (::ftruncate(w.fd.fd, st.st_size) == 0 && had_trailer)
        pwrite_full(w.fd.fd, old_trailer, 4, at);
    }
  }
  std::uint64_t size = 0;
  bool examined = ::fstat(w.fd.fd, &st) == 0;
  if (examined) size = static_cast<std::uint64_t>(st.st_size);
  const std::string written = w.path;
  if (!ok || !examined ||
      (g_file_limit != 0 && size > static_cast<std::uint64_t>(g_file_limit)))
    roll_over(w);
  if (size > w.attrition_threshold) {
    // The record just written survives its own write, even above the limit.
    sp_attrition(w.dir, ok ? written : std::string());
    w.attrition_threshold += static_cast<std::uint64_t>(g_file_limit / 2);
  }
  return ok ? 0 : -1;
}

void kv_spoolwriter_free(std::unique_ptr<kv_spoolwriter> &writer) { writer.reset(); }

// ---- Reader ----

std::unique_ptr<kv_spoolreader> kv_spoolreader_new(const std::string &dir) {
  auto r = std::make_unique<kv_spoolreader>();
  r->dir = dir;
  kv_spool_read_limits(dir);
  dir_index *x = reader_index(*r);
  if (x == nullptr) return nullptr;
  // Take the first file with an unread frame now: a reader opened later
  // passes it over.
  for (std::size_t i = x->first_open; i < x->entries.size(); i++) {
    if (x->entries[i].finished) continue;
    kv_spool_file *f = reader_file(*r, x->entries[i]);
    if (f == nullptr || retire_if_finished(*r, *x, i, *f)) continue;
    struct stat st;
    if (::fstat(f->data_fd.fd, &st) == 0 && static_cast<off_t>(f->mark) + 4 < st.st_size) break;
  }
  return r;
}

int kv_spool_read(kv_spoolreader &r, kv_set &set) {
  dir_index *x = reader_index(r);
  if (x == nullptr) return -1;
  for (std::size_t i = x->first_open; i < x->entries.size(); i++) {
    if (x->entries[i].finished) continue;
    kv_spool_file *fp = reader_file(r, x->entries[i]);
    if (fp == nullptr) continue;
    kv_spool_file &f = *fp;
    struct stat st;
    if (f.set_aside) continue;
    if (::fstat(f.data_fd.fd, &st) != 0 || st.st_nlink == 0) {
      r.scan_due = true;
      continue;
    }
    // A file that never got a frame (left by a crash, a failed write or a
    // roll-over) is removed unless a writer holds it.
    if (st.st_size == static_cast<off_t>(kv_spool_magic.size())) {
      if (remove_unheld(f)) r.files.erase(x->entries[i].path);
      continue;
    }
    if (static_cast<off_t>(f.mark) + 4 >= st.st_size) {
      retire_if_finished(r, *x, i, f);
      continue;
    }
    std::string frame;
    int got = -1;
    if (::lseek(f.data_fd.fd, f.mark, SEEK_SET) == static_cast<off_t>(f.mark))
      got = tpl_gather_fd_blocking(f.data_fd.fd, frame);
    if (got != 1) {
      // An incomplete frame of a file a writer still holds is being written.
      if (!try_lock(f.data_fd.fd)) continue;
      ::flock(f.data_fd.fd, LOCK_UN);
      if (f.acked != f.mark) {
        // Records before the broken frame still await acknowledgement:
        // keep the file until they are acknowledged, read nothing more of it.
        std::fprintf(stderr, "possible spool corruption on %s: kept until acknowledged\n",
                     f.data_path.c_str());
        f.set_aside = true;
        continue;
      }
      std::fprintf(stderr, "possible spool corruption on %s: unlinking\n", f.data_path.c_str());
      if (remove_unheld(f)) r.files.erase(x->entries[i].path);
      r.scan_due = true;
      continue;
    }
    f.mark += static_cast<std::uint32_t>(frame.size());
    if (kv_set_decode(set, frame) != 0)
      std::fprintf(stderr, "tpl_load failed (sz %d)\n", static_cast<int>(frame.size()));
    set.frame = std::move(frame);
    r.last_mark_path = f.mark_path;
    return 1;
  }
  return 0;
}

int kv_spool_ack(kv_spoolreader &r) {
  int rc = 0;
  for (auto &[path, f] : r.files) {
    if (f.mark == f.acked) continue;
    if (!write_mark_fd(f.mark_fd.fd, f.mark)) {
      std::fprintf(stderr, "failed to update srmark: %s\n", std::strerror(errno));
      f.mark = f.acked;  // read again
      f.set_aside = false;
      r.scan_due = true;
      rc = -1;
      continue;
    }
    f.acked = f.mark;
    // A broken frame after what was just acknowledged is removed by the next read.
    f.set_aside = false;
  }
  return rc;
}

int kv_spoolreader_rewind(kv_spoolreader &r) {
  if (r.last_mark_path.empty()) return 0;
  kv_fd fd(::open(r.last_mark_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd || !write_mark_fd(fd.fd, 8)) {
    // The mark stays: an unacknowledged record is still unread on disk.
    std::fprintf(stderr, "failed to update srmark: %s\n", std::strerror(errno));
    return -1;
  }
  std::string data_path = data_of(r.last_mark_path);
  auto it = r.files.find(data_path);
  if (it != r.files.end()) {
    it->second.mark = it->second.acked = 8;
    it->second.set_aside = false;
  }
  // The file is no longer finished for any reader of this process, under
  // whatever path its directory was named.
  struct stat dst;
  std::string name(base_name(data_path));
  if (::stat(r.dir.c_str(), &dst) == 0) {
    for (auto &[key, x] : g_index) {
      if (x.dev != dst.st_dev || x.ino != dst.st_ino) continue;
      auto p = x.pos.find(key + "/" + name);
      if (p != x.pos.end()) {
        x.entries[p->second].finished = false;
        x.first_open = std::min(x.first_open, p->second);
      }
    }
  }
  return 0;
}

void kv_spoolreader_free(std::unique_ptr<kv_spoolreader> &reader) { reader.reset(); }

// ---- Statistics, emptiness, attrition ----

int kv_spool_stats(const std::string &dir, int &pct_consumed, std::uint64_t &total) {
  std::vector<std::string> marks;
  if (list_dir(dir, ".sr", marks) != 0) return -1;
  std::uint64_t consumed = 0, sum = 0;
  for (const auto &m : marks) {
    auto mark = read_mark(m);
    struct stat st;
    if (!mark || ::stat(data_of(m).c_str(), &st) != 0 || st.st_size < 8) continue;
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t at = std::clamp<std::uint64_t>(*mark, 8, size);
    consumed += at - 8;
    sum += size - 8;
  }
  total = sum;
  pct_consumed = sum == 0 ? 100 : static_cast<int>(consumed * 100 / sum);
  return 0;
}

int kv_spool_is_empty(const std::string &dir) {
  dir_index *x = refresh_index(dir, false);
  if (x == nullptr) return 1;
  for (std::size_t i = x->first_open; i < x->entries.size(); i++) {
    const index_entry &e = x->entries[i];
    if (e.finished) continue;
    kv_fd fd(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC));
    auto mark = read_mark(mark_of(e.path));
    struct stat st;
    if (!fd || !mark || ::fstat(fd.fd, &st) != 0 || *mark < 8) continue;
    // Unread frame: the mark lies before the last trailer. A file holding
    // only its header has none.
    if (static_cast<off_t>(*mark) + 4 < st.st_size) return 0;
    if (finished(fd.fd, *mark, st)) mark_finished(*x, i, st);
  }
  return 1;
}

int sp_attrition(const std::string &dir, const std::string &spare) {
  kv_spool_read_limits(dir);
  if (g_dir_limit == 0) return 0;
  std::vector<std::string> paths;
  if (list_dir(dir, ".sp", paths) != 0) return -1;
  struct entry {
    std::string path;
    std::uint64_t size;
    bool consumed, held;
    struct timespec mtime;
  };
  std::vector<entry> files;
  std::uint64_t sum = 0;
  for (auto &p : paths) {
    kv_fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.fd, &st) != 0) continue;
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t mark = read_mark(mark_of(p)).value_or(0);
    bool held = !try_lock(fd.fd);
    files.push_back(entry{p, size, mark + 4 >= size, held, st.st_mtim});
    sum += size;
  }
  std::sort(files.begin(), files.end(), [](const entry &a, const entry &b) {
    if (a.held != b.held) return !a.held;
    if (a.consumed != b.consumed) return a.consumed;
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return spool_sort(a.path, b.path);
  });
  for (auto &e : files) {
    if (sum < static_cast<std::uint64_t>(g_dir_limit)) break;
    if (e.path == spare) continue;
    if (::unlink(e.path.c_str()) != 0) continue;
    ::unlink(mark_of(e.path).c_str());
    sum -= e.size;
  }
  return 0;
}

}  // namespace talvend
