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
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kvspool_index.h"
#include "tpl.h"
#include "util.h"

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

struct timespec now_real() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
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

// Reads a mark file: the 4-byte mark, or nothing when it is not exactly 4 bytes.
std::optional<std::uint32_t> read_mark_fd(int fd) {
  struct stat st;
  unsigned char b[4];
  if (::fstat(fd, &st) != 0 || st.st_size != 4 || !pread_full(fd, b, 4, 0)) return std::nullopt;
  return get_le32(b);
}

// The base name of a spool file's path: what is opened relative to the
// spool folder's descriptor.
std::string name_of(const std::string &path) { return std::string(spool_base_name(path)); }

// The descriptor of the spool folder dir (its index's), -1 when there is none.
int folder_of(const std::string &dir) {
  spool_dir *d = spool_dir_find(dir);
  return d ? d->fd : -1;
}

std::optional<std::uint32_t> read_mark(int dir, const std::string &mark_path) {
  kv_fd fd(spool_open_at(dir, name_of(mark_path), O_RDONLY));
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
bool fresh_mark(int dir, const std::string &mark_path) {
  std::string mark;
  append_le32(mark, 8);
  return write_file_atomic_at(dir, name_of(mark_path), mark, 0644) == 0;
}

// Creates a data file exclusively with its header and a fresh mark, locked.
// errno is EEXIST when the name is taken.
kv_fd create_data_file(int dir, const std::string &path) {
  if (dir < 0) {
    errno = ENOENT;
    return kv_fd();
  }
  kv_fd fd(::openat(dir, name_of(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fd;
  if (!spool_try_lock(fd.fd) || !pwrite_full(fd.fd, kv_spool_magic.data(), kv_spool_magic.size(), 0) ||
      !fresh_mark(dir, mark_of(path))) {
    int e = errno == EEXIST ? EIO : errno;
    ::unlinkat(dir, name_of(path).c_str(), 0);
    errno = e;
    return kv_fd();
  }
  return fd;
}

// Reopens a data file that holds no frame yet. A missing or damaged mark is
// replaced by a fresh one: a file without a frame has read nothing.
kv_fd reopen_data_file(int dir, const std::string &path) {
  kv_fd fd(spool_open_at(dir, name_of(path), O_RDWR));
  if (!fd || !spool_try_lock(fd.fd)) return kv_fd();
  struct stat st;
  char head[8];
  if (::fstat(fd.fd, &st) != 0 || st.st_nlink == 0 ||
      st.st_size != static_cast<off_t>(kv_spool_magic.size()) ||
      (g_file_limit != 0 && st.st_size > g_file_limit) || !pread_full(fd.fd, head, 8, 0) ||
      std::string_view(head, 8) != kv_spool_magic)
    return kv_fd();
  auto mark = read_mark(dir, mark_of(path));
  if ((!mark || *mark != 8) && !fresh_mark(dir, mark_of(path))) return kv_fd();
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

// The index entry of a data file this process has just created and holds.
void index_new_file(const std::string &dir, const std::string &path, int fd) {
  spool_dir *d = spool_dir_find(dir);
  if (!d) return;
  spool_entry e;
  e.path = path;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    e.ino = st.st_ino;
    e.mtime = st.st_mtim;
  }
  e.size = kv_spool_magic.size();
  e.mark = 8;
  e.mark_known = true;
  e.mark_checked = true;
  e.writers = 1;
  spool_dir_put(*d, e);
  spool_dir_touched(*d);
}

// The writer lets go of its current file (closed, or left for the next one),
// still holding its lock. With remove_consumed a file whose every record is
// acknowledged goes.
void index_release(const std::string &dir, const std::string &path, bool remove_consumed) {
  spool_dir *d = spool_dir_find(dir);
  spool_entry *e = d ? spool_dir_entry(*d, path) : nullptr;
  if (!e) return;
  if (e->writers > 0) spool_dir_update(*d, *e, [](spool_entry &x) { x.writers--; });
  if (remove_consumed && e->writers == 0 && e->mark_known && !e->unread() && e->size > kv_spool_magic.size() + 4) {
    ::unlinkat(d->fd, name_of(path).c_str(), 0);
    ::unlinkat(d->fd, name_of(mark_of(path)).c_str(), 0);
    spool_dir_erase(*d, path);
    spool_dir_touched(*d);
  }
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
    kv_fd fd = create_data_file(folder_of(w.dir), path);
    if (fd) {
      g_counter = static_cast<unsigned>(counter + 1);
      w.path = path;
      w.fd = std::move(fd);
      w.size = kv_spool_magic.size();
      index_new_file(w.dir, w.path, w.fd.fd);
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
      spool_parse_number(std::string_view(w.path).substr(hyphen + 1, w.path.size() - hyphen - 4), series)) {
    for (int tries = 1; tries <= 16; tries++) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%llu.sp", static_cast<unsigned long long>(series + tries));
      path = w.path.substr(0, hyphen + 1) + buf;
      kv_fd fd = create_data_file(folder_of(w.dir), path);
      if (fd) {
        index_release(w.dir, w.path, w.remove_consumed);
        w.path = path;
        w.fd = std::move(fd);
        w.size = kv_spool_magic.size();
        index_new_file(w.dir, w.path, w.fd.fd);
        return;
      }
      if (errno != EEXIST) break;
    }
  }
  std::fprintf(stderr, "failed to re-open output spool [%s]\n", path.c_str());
}

// Where the frames of a data file of size bytes end (the trailer's place).
std::uint64_t frames_end(off_t size) {
  return size >= static_cast<off_t>(kv_spool_magic.size()) + 4 ? static_cast<std::uint64_t>(size) - 4
                                                                : kv_spool_magic.size();
}

// The length of a sound frame header at pos whose frame ends by end, or 0.
std::uint32_t frame_at(int fd, std::uint64_t pos, std::uint64_t end) {
  unsigned char head[tpl_header_size];
  if (pos + tpl_header_size > end || !pread_full(fd, head, sizeof head, static_cast<off_t>(pos)) ||
      std::memcmp(head, "tpl", 3) != 0)
    return 0;
  std::uint32_t len = tpl_length_field(head + 4, head[3]);
  return len >= tpl_header_size && pos + len <= end ? len : 0;
}

// Checks a reader mark against its data file. nullptr when it is sound;
// else what is wrong, with good set to the last frame boundary at or before
// the mark (walking the frames from the header on).
const char *check_mark(int fd, off_t size, std::optional<std::uint32_t> mark, std::uint32_t &good) {
  const std::uint64_t end = frames_end(size);
  good = static_cast<std::uint32_t>(kv_spool_magic.size());
  if (!mark) return "missing or not 4 bytes";
  if (*mark < kv_spool_magic.size()) return "before the first frame";
  std::uint64_t pos = kv_spool_magic.size();
  bool broken = false;
  while (pos < *mark && pos < end) {
    std::uint32_t len = frame_at(fd, pos, end);
    if (len == 0) {
      broken = true;
      break;
    }
    if (pos + len > *mark) break;  // the mark lies inside this frame
    pos += len;
  }
  good = static_cast<std::uint32_t>(pos);
  if (pos == *mark) return nullptr;
  // A damaged frame before the mark: the mark itself is trusted when a frame
  // or the trailer starts there.
  if (broken && *mark <= end && (*mark == end || frame_at(fd, *mark, end) != 0)) {
    good = *mark;
    return nullptr;
  }
  return *mark > static_cast<std::uint64_t>(size) ? "beyond the end" : "inside a frame";
}

// Opens a data file and its mark for a reader, the mark locked; false when a
// step fails (then the reader passes the file over until its next scan).
bool open_file(int dir, const std::string &path, kv_spool_file &f, struct stat &st, const spool_entry *known) {
  f.data_path = path;
  f.mark_path = mark_of(path);
  f.data_fd = kv_fd(spool_open_at(dir, name_of(path), O_RDONLY));
  if (!f.data_fd || ::fstat(f.data_fd.fd, &st) != 0) return false;
  // A file that holds a frame is read even when its mark is lost: the mark
  // is made again. (A file of only its header may be a writer's, whose mark
  // is still being made.)
  bool has_frame = st.st_size > static_cast<off_t>(kv_spool_magic.size()) + 4;
  int flags = O_RDWR | O_CLOEXEC | (has_frame ? O_CREAT : 0);
  f.mark_fd = kv_fd(spool_open_at(dir, name_of(f.mark_path), flags, 0644));
  if (!f.mark_fd || !spool_try_lock(f.mark_fd.fd)) return false;
  auto mark = read_mark_fd(f.mark_fd.fd);
  std::uint32_t good = 8;
  // A mark this process wrote itself lies at a frame boundary: not walked again.
  const char *why = nullptr;
  if (known && known->mark_checked && mark && *mark == known->mark && *mark <= st.st_size)
    good = *mark;
  else
    why = check_mark(f.data_fd.fd, st.st_size, mark, good);
  if (why) {
    // Records are never dropped for a bad mark: reading goes on from the
    // last frame boundary at or before it (a record may be read twice).
    std::fprintf(stderr, "bad reader mark on %s: %s, reading from %u\n", f.mark_path.c_str(), why,
                 good);
    if (::ftruncate(f.mark_fd.fd, 4) != 0 || !write_mark_fd(f.mark_fd.fd, good))
      std::fprintf(stderr, "failed to update srmark: %s\n", std::strerror(errno));
  }
  f.mark = f.acked = good;
  return true;
}

// The index entry of a reader's file, brought up to what the reader saw.
void index_seen(spool_dir &d, const kv_spool_file &f, const struct stat &st) {
  spool_entry *e = spool_dir_entry(d, f.data_path);
  if (!e) return;
  if (e->size == static_cast<std::uint64_t>(st.st_size) && e->mark == f.acked && e->mark_known && e->mark_checked)
    return;
  spool_dir_update(d, *e, [&](spool_entry &x) {
    x.size = static_cast<std::uint64_t>(st.st_size);
    x.mtime = st.st_mtim;
    x.mark = f.acked;
    x.mark_known = true;
    x.mark_checked = true;
  });
}

// The index of the reader's directory; the reader's files that are gone or
// replaced are dropped when the directory was listed again. nullptr on
// failure.
spool_dir *reader_index(kv_spoolreader &r) {
  auto now = std::chrono::steady_clock::now();
  if (now - r.last_scan > std::chrono::seconds(1)) {
    r.passed.clear();
    r.last_scan = now;
  }
  if (r.scan_due) {
    if (spool_dir *d = spool_dir_find(r.dir)) d->listing_due = true;
  }
  spool_dir *x = spool_dir_get(r.dir);
  if (x == nullptr) {
    std::fprintf(stderr, "failed to opendir [%s]: %s\n", r.dir.c_str(), std::strerror(errno));
    return nullptr;
  }
  r.scan_due = false;
  if (x->listings != r.listing) {
    r.listing = x->listings;
    r.passed.clear();
    std::erase_if(r.files, [&](const auto &item) {
      const kv_spool_file &f = item.second;
      struct stat a, b;
      return spool_dir_entry(*x, f.data_path) == nullptr ||
             ::fstatat(x->fd, name_of(f.data_path).c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0 ||
             ::fstat(f.data_fd.fd, &b) != 0 || a.st_ino != b.st_ino || a.st_dev != b.st_dev;
    });
  }
  return x;
}

// The reader's open file of an entry, opened now if need be; nullptr when it
// cannot be opened (st then undefined).
kv_spool_file *reader_file(kv_spoolreader &r, spool_dir &d, const spool_entry &e, struct stat &st) {
  auto it = r.files.find(e.path);
  if (it != r.files.end()) {
    if (::fstat(it->second.data_fd.fd, &st) != 0) return nullptr;
    return &it->second;
  }
  if (r.passed.count(e.path)) return nullptr;
  kv_spool_file f;
  if (!open_file(d.fd, e.path, f, st, &e)) {
    r.passed.insert(e.path);
    if (!f.data_fd) {
      // Gone: the index forgets it.
      spool_dir_erase(d, e.path);
    }
    return nullptr;
  }
  auto &slot = r.files.emplace(e.path, std::move(f)).first->second;
  index_seen(d, slot, st);
  return &slot;
}

// When everything of the reader's file is acknowledged and the file is
// finished: flags it in the index and closes it. True then.
bool retire_if_finished(kv_spoolreader &r, spool_dir &d, kv_spool_file &f) {
  if (f.acked != f.mark || !spool_try_lock(f.data_fd.fd)) return false;
  struct stat st;
  bool done = ::fstat(f.data_fd.fd, &st) == 0 && st.st_nlink > 0 &&
              st.st_size > static_cast<off_t>(kv_spool_magic.size()) &&
              static_cast<off_t>(f.acked) + 4 >= st.st_size && static_cast<off_t>(f.acked) <= st.st_size;
  ::flock(f.data_fd.fd, LOCK_UN);
  if (!done) return false;
  if (spool_entry *e = spool_dir_entry(d, f.data_path)) spool_dir_mark_finished(d, *e, st, f.acked);
  r.files.erase(f.data_path);
  return true;
}

// Deletes a data file and its mark while holding the data file's lock, so no
// writer can be appending to it. False when a writer holds it.
bool remove_unheld(int dir, int data_fd, const std::string &data_path) {
  if (!spool_try_lock(data_fd)) return false;
  struct stat st;
  if (::fstat(data_fd, &st) == 0 && st.st_nlink > 0) {
    ::unlinkat(dir, name_of(data_path).c_str(), 0);
    ::unlinkat(dir, name_of(mark_of(data_path)).c_str(), 0);
  }
  ::flock(data_fd, LOCK_UN);
  return true;
}

// Removes a reader's file from disk, the index and the reader.
bool reader_remove(kv_spoolreader &r, spool_dir &d, kv_spool_file &f) {
  std::string path = f.data_path;
  if (!remove_unheld(d.fd, f.data_fd.fd, path)) return false;
  spool_dir_erase(d, path);
  spool_dir_touched(d);
  r.files.erase(path);
  return true;
}

// Appends an encoded frame. 0, or -1 when it could not be written whole
// (the file is left as it was).
int write_frame(kv_spoolwriter &w, std::string buf) {
  if (buf.empty()) return -1;
  // The frame replaces the trailer of the previous frame, if any.
  const std::uint64_t before = w.size;
  off_t at = before > 8 ? static_cast<off_t>(before) - 4 : 8;
  unsigned char trailer[4], old_trailer[4];
  put_le32(trailer, static_cast<std::uint32_t>(buf.size()));
  buf.append(reinterpret_cast<const char *>(trailer), 4);
  bool had_trailer = before > 8 && pread_full(w.fd.fd, old_trailer, 4, at);
  if (!pwrite_full(w.fd.fd, buf.data(), buf.size(), at)) {
    // Leave the file as it was rather than with half a frame.
    if (::ftruncate(w.fd.fd, static_cast<off_t>(before)) == 0 && had_trailer)
      pwrite_full(w.fd.fd, old_trailer, 4, at);
    return -1;
  }
  w.size = static_cast<std::uint64_t>(at) + buf.size();
  if (spool_dir *d = spool_dir_find(w.dir)) {
    if (spool_entry *e = spool_dir_entry(*d, w.path)) {
      spool_dir_update(*d, *e, [&](spool_entry &x) {
        x.size = w.size;
        x.mtime = now_real();
        x.finished = false;
      });
    }
  }
  return 0;
}

// Limits of a directory read from its file: the result kept while the file
// stays the same one, unchanged since a while before it was read.
struct limits_cache {
  bool valid = false;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {}, ctime {};
  bool found = false;
  std::int64_t value = 0;
};
std::unordered_map<std::string, limits_cache> g_limits;

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The directory limit of a "limits" file: nothing when it is missing,
// unreadable or malformed.
std::optional<std::int64_t> parse_limits(int fd) {
  char buf[20] = {};
  ssize_t n = ::read(fd, buf, 19);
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
  if (mult > 0 && value >= 0 && value <= max / mult) return value * mult;
  return std::nullopt;
}

}  // namespace

// ---- Limits ----

std::int64_t kv_spool_read_limits(const std::string &dir) {
  std::string path = dir + "/limits";
  limits_cache &c = g_limits[path];
  int folder = folder_of(dir);
  if (folder < 0) {
    spool_dir *d = spool_dir_get(dir);
    folder = d ? d->fd : -1;
  }
  struct stat st;
  if (folder < 0 || ::fstatat(folder, "limits", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    c.valid = false;
  } else if (c.valid && st.st_ino == c.ino && st.st_size == c.size && same_time(st.st_mtim, c.mtime) &&
             same_time(st.st_ctim, c.ctime)) {
    if (c.found) g_dir_limit = c.value;
  } else {
    kv_fd fd(spool_open_at(folder, "limits", O_RDONLY));
    std::optional<std::int64_t> v;
    if (fd) v = parse_limits(fd.fd);
    if (v) g_dir_limit = *v;
    // Kept only for a file that had not changed for a while: one rewritten
    // within the same clock tick would keep its times.
    struct timespec now = now_real();
    std::int64_t age = (static_cast<std::int64_t>(now.tv_sec) - st.st_ctim.tv_sec) * 1000000000 +
                       (now.tv_nsec - st.st_ctim.tv_nsec);
    c = limits_cache{fd && age > 100000000, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, v.has_value(),
                     v.value_or(0)};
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

bool spool_sort(std::string_view a, std::string_view b) { return spool_key_of(a) < spool_key_of(b); }

// ---- Writer ----

kv_spoolwriter::~kv_spoolwriter() {
  if (fd && !path.empty()) index_release(dir, path, remove_consumed);
}

std::unique_ptr<kv_spoolwriter> kv_spoolwriter_new(const std::string &dir) {
  auto w = std::make_unique<kv_spoolwriter>();
  w->dir = dir;
  // The newest data file of the writer's own naming: files named otherwise
  // replay last, so a record put into one would pass records written later.
  spool_dir *x = spool_dir_get(dir);
  const spool_entry *last = nullptr;
  if (x != nullptr) {
    for (auto it = x->files.rbegin(); it != x->files.rend(); ++it) {
      if (!it->first.other) {
        last = &it->second;
        break;
      }
    }
  }
  kv_spool_read_limits(dir);
  // Only the newest data file may be reused (when it holds no frame yet), so
  // a new record never lands before records written earlier.
  std::string last_path = last ? last->path : std::string();
  if (last && last->size <= kv_spool_magic.size()) {
    kv_fd fd = reopen_data_file(x->fd, last_path);
    if (fd) {
      w->path = last_path;
      w->fd = std::move(fd);
      w->size = kv_spool_magic.size();
      if (spool_entry *e = spool_dir_entry(*x, last_path)) {
        spool_dir_update(*x, *e, [](spool_entry &y) {
          y.writers++;
          y.size = kv_spool_magic.size();
          y.mark = 8;
          y.mark_known = true;
          y.mark_checked = true;
          y.finished = false;
        });
      }
      return w;
    }
  }
  if (!new_series(*w, last_path)) return nullptr;
  return w;
}

namespace {

// Appends an encoded frame, then rolls over and trims as a write does.
int write_encoded(kv_spoolwriter &w, std::string buf) {
  bool ok = write_frame(w, std::move(buf)) == 0;
  const std::uint64_t size = w.size;
  const std::string written = w.path;
  if (!ok || (g_file_limit != 0 && size > static_cast<std::uint64_t>(g_file_limit))) roll_over(w);
  if (size > w.attrition_threshold) {
    // The record just written survives its own write, even above the limit.
    sp_attrition(w.dir, ok ? written : std::string());
    w.attrition_threshold += static_cast<std::uint64_t>(g_file_limit / 2);
  }
  return ok ? 0 : -1;
}

}  // namespace

int kv_spool_write(kv_spoolwriter &w, const kv_set &set) {
  std::string buf;
  if (kv_set_encode(set, buf) != 0) buf.clear();
  return write_encoded(w, std::move(buf));
}

void kv_spoolwriter_free(std::unique_ptr<kv_spoolwriter> &writer) { writer.reset(); }

// ---- Reader ----

std::unique_ptr<kv_spoolreader> kv_spoolreader_new(const std::string &dir) {
  auto r = std::make_unique<kv_spoolreader>();
  r->dir = dir;
  spool_dir *x = reader_index(*r);
  if (x == nullptr) return nullptr;
  // Take the first file with an unread frame now: a reader opened later
  // passes it over.
  for (auto it = x->open.begin(); it != x->open.end();) {
    spool_key k = *it++;
    auto fe = x->files.find(k);
    if (fe == x->files.end()) continue;
    struct stat st;
    kv_spool_file *f = reader_file(*r, *x, fe->second, st);
    if (f == nullptr || retire_if_finished(*r, *x, *f)) continue;
    if (static_cast<off_t>(f->mark) + 4 < st.st_size) break;
  }
  return r;
}

namespace {

// Reads the frame at pos of a data file of size bytes, as
// tpl_gather_fd_blocking reads one from a descriptor: 1 with the frame, 0
// when it is not complete there, -1 when it is no frame (said why).
int gather_at(int fd, std::uint64_t pos, std::uint64_t size, std::string &out) {
  out.clear();
  unsigned char head[tpl_header_size];
  if (pos + sizeof head > size || !pread_full(fd, head, sizeof head, static_cast<off_t>(pos))) return 0;
  if (std::memcmp(head, "tpl", 3) != 0) {
    std::fprintf(stderr, "tpl_gather_fd_blocking: non-tpl input\n");
    return -1;
  }
  std::uint32_t len = tpl_length_field(head + 4, head[3]);
  if (len < sizeof head) return -1;
  if (len > tpl_max_image) {
    std::fprintf(stderr, "tpl_gather_fd_blocking: image of %u bytes refused\n", len);
    return -1;
  }
  if (pos + len > size) return 0;
  out.resize(len);
  std::memcpy(out.data(), head, sizeof head);
  if (!pread_full(fd, out.data() + sizeof head, len - sizeof head, static_cast<off_t>(pos + sizeof head))) {
    out.clear();
    return 0;
  }
  return 1;
}

int read_once(kv_spoolreader &r, spool_dir &d, kv_set &set) {
  for (auto it = d.open.begin(); it != d.open.end();) {
    spool_key k = *it++;
    auto fe = d.files.find(k);
    if (fe == d.files.end()) continue;
    struct stat st;
    kv_spool_file *fp = reader_file(r, d, fe->second, st);
    if (fp == nullptr) continue;
    kv_spool_file &f = *fp;
    if (f.set_aside) continue;
    if (st.st_nlink == 0) {
      r.scan_due = true;
      continue;
    }
    // A file that never got a frame (left by a crash, a failed write or a
    // roll-over) is removed unless a writer holds it.
    if (st.st_size == static_cast<off_t>(kv_spool_magic.size())) {
      reader_remove(r, d, f);
      continue;
    }
    if (static_cast<off_t>(f.mark) + 4 >= st.st_size) {
      retire_if_finished(r, d, f);
      continue;
    }
    std::string frame;
    int got = gather_at(f.data_fd.fd, f.mark, static_cast<std::uint64_t>(st.st_size), frame);
    if (got != 1) {
      // An incomplete frame of a file a writer still holds is being written.
      if (!spool_try_lock(f.data_fd.fd)) continue;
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
      reader_remove(r, d, f);
      r.scan_due = true;
      continue;
    }
    r.last_frame = f.mark;
    f.mark += static_cast<std::uint32_t>(frame.size());
    if (kv_set_decode(set, frame) != 0)
      std::fprintf(stderr, "tpl_load failed (sz %d)\n", static_cast<int>(frame.size()));
    set.frame = std::move(frame);
    r.last_mark_path = f.mark_path;
    return 1;
  }
  return 0;
}

}  // namespace

int kv_spool_read(kv_spoolreader &r, kv_set &set) {
  spool_dir *x = reader_index(r);
  if (x == nullptr) return -1;
  int got = read_once(r, *x, set);
  // Records held in memory come after everything on disk: written now, when
  // there is room, and read.
  if (got == 0 && !x->held.empty()) {
    const std::size_t before = x->held.size();
    if (kv_spool_write_held(r.dir) < before) {
      x = reader_index(r);
      if (x == nullptr) return -1;
      got = read_once(r, *x, set);
    }
  }
  return got;
}

namespace {

int ack(kv_spoolreader &r, bool remove) {
  int rc = 0;
  spool_dir *d = spool_dir_find(r.dir);
  std::vector<std::string> removed;
  for (auto &[path, f] : r.files) {
    if (f.mark == f.acked) continue;
    // A file a writer of this process holds may still grow: only its mark.
    spool_entry *held = d != nullptr ? spool_dir_entry(*d, path) : nullptr;
    const bool own_writer = held != nullptr && held->writers > 0;
    if (remove && d != nullptr && !own_writer) {
      // Every record of a file nobody writes to any more acknowledged: the
      // file goes. A writer that holds it may still append: its mark is
      // written instead.
      struct stat st;
      if (::fstat(f.data_fd.fd, &st) == 0 && static_cast<off_t>(f.mark) + 4 >= st.st_size &&
          remove_unheld(d->fd, f.data_fd.fd, path)) {
        removed.push_back(path);
        continue;
      }
    }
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
    if (d != nullptr) {
      if (spool_entry *e = spool_dir_entry(*d, path)) {
        const auto acked = f.acked;  // a structured binding is not captured (clang 14)
        spool_dir_update(*d, *e, [&](spool_entry &x) {
          x.mark = acked;
          x.mark_known = true;
          x.mark_checked = true;
        });
        // Wholly consumed and closed to writers: readers pass it over from now on.
        struct stat st;
        if (!own_writer && spool_try_lock(f.data_fd.fd)) {
          if (::fstat(f.data_fd.fd, &st) == 0 && st.st_nlink > 0 && st.st_size > 8 + 4 &&
              static_cast<off_t>(f.acked) + 4 >= st.st_size && static_cast<off_t>(f.acked) <= st.st_size)
            spool_dir_mark_finished(*d, *e, st, f.acked);
          ::flock(f.data_fd.fd, LOCK_UN);
        }
      }
    }
  }
  for (const std::string &path : removed) {
    r.files.erase(path);
    if (d != nullptr) spool_dir_erase(*d, path);
  }
  if (d != nullptr && !removed.empty()) spool_dir_touched(*d);
  return rc;
}

}  // namespace

int kv_spool_ack(kv_spoolreader &r) { return ack(r, false); }

int kv_spool_ack_and_remove(kv_spoolreader &r) { return ack(r, true); }

int kv_spoolreader_rewind(kv_spoolreader &r) {
  if (r.last_mark_path.empty()) return 0;
  std::string data_path = data_of(r.last_mark_path);
  auto it = r.files.find(data_path);
  // Never past a record read before it and not acknowledged.
  std::uint32_t to = r.last_frame;
  if (it != r.files.end()) to = std::min(to, it->second.acked);
  kv_fd fd(spool_open_at(folder_of(r.dir), name_of(r.last_mark_path), O_RDWR));
  if (!fd || !write_mark_fd(fd.fd, to)) {
    // The mark stays: an unacknowledged record is still unread on disk.
    std::fprintf(stderr, "failed to update srmark: %s\n", std::strerror(errno));
    return -1;
  }
  if (it != r.files.end()) {
    it->second.mark = it->second.acked = to;
    it->second.set_aside = false;
  }
  // The file is unread again for every reader of this process, under
  // whatever path its directory was named.
  spool_dir_rewound(r.dir, spool_base_name(data_path), to);
  return 0;
}

void kv_spoolreader_free(std::unique_ptr<kv_spoolreader> &reader) { reader.reset(); }

// ---- Statistics, emptiness, attrition ----

int kv_spool_stats(const std::string &dir, int &pct_consumed, std::uint64_t &total) {
  spool_dir *x = spool_dir_get(dir);
  if (x == nullptr) return -1;
  total = x->frame_bytes;
  pct_consumed = x->frame_bytes == 0 ? 100 : static_cast<int>(x->consumed_bytes * 100 / x->frame_bytes);
  return 0;
}

int kv_spool_is_empty(const std::string &dir) {
  // What others created since the loop's last turn counts: an empty spool
  // is cleaned out by its caller, and a record just written by another
  // process must not go with it.
  spool_events_take();
  spool_dir *x = spool_dir_get(dir);
  if (x == nullptr) return 1;
  if (!x->held.empty() || x->unread > 0) return 0;
  // A file holding only its header may get its first frame from a writer
  // of another process: looked at again (there is rarely more than one).
  for (auto it = x->open.begin(); it != x->open.end();) {
    spool_key k = *it++;
    auto fe = x->files.find(k);
    if (fe == x->files.end() || fe->second.size > kv_spool_magic.size() || fe->second.writers > 0) continue;
    struct stat st;
    if (::fstatat(x->fd, name_of(fe->second.path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (static_cast<std::uint64_t>(st.st_size) != fe->second.size) {
      spool_dir_update(*x, fe->second, [&](spool_entry &e) {
        e.size = static_cast<std::uint64_t>(st.st_size);
        e.mtime = st.st_mtim;
      });
      if (fe->second.unread()) return 0;
    }
  }
  return 1;
}

namespace {

// Deletes a data file and its mark unless a writer holds it (held true then,
// nothing deleted). False when it could not be deleted.
bool delete_file(spool_dir &d, const std::string &path, bool even_if_held, bool &held) {
  held = false;
  kv_fd fd(spool_open_at(d.fd, name_of(path), O_RDONLY));
  if (fd && !spool_try_lock(fd.fd)) {
    held = true;
    if (!even_if_held) return false;
  }
  if (::unlinkat(d.fd, name_of(path).c_str(), 0) != 0) {
    if (errno == ENOENT) spool_dir_erase(d, path);
    return false;
  }
  ::unlinkat(d.fd, name_of(mark_of(path)).c_str(), 0);
  spool_dir_erase(d, path);
  return true;
}

struct candidate {
  std::string path;
  bool held, consumed;
  struct timespec mtime;
  spool_key key;
  int rank = 0;  // of the unread records (0 without a policy)
};

bool attrition_before(const candidate &a, const candidate &b) {
  if (a.held != b.held) return !a.held;
  if (a.consumed != b.consumed) return a.consumed;
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
  if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
  return a.key < b.key;
}

std::string without_trailing_slashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::map<std::string, kv_attrition_policy> g_policies;  // by directory

const kv_attrition_policy *policy_of(const std::string &dir) {
  auto it = g_policies.find(without_trailing_slashes(dir));
  return it == g_policies.end() ? nullptr : &it->second;
}

// Reads the unread records of a data file for attrition: their highest rank
// and their actions, once per size and mark of the file. A file whose
// records cannot be read ranks lowest.
void rank_file(int dir, spool_entry &e, const kv_attrition_policy &p) {
  const std::uint32_t from = e.mark_known ? e.mark : static_cast<std::uint32_t>(kv_spool_magic.size());
  if (e.ranked && e.ranked_size == e.size && e.ranked_mark == from) return;
  e.ranked = true;
  e.ranked_size = e.size;
  e.ranked_mark = from;
  e.rank = INT_MIN;
  e.ranked_actions.clear();
  kv_fd data(spool_open_at(dir, name_of(e.path), O_RDONLY));
  struct stat st;
  if (!data || ::fstat(data.fd, &st) != 0) return;
  const std::uint64_t end = frames_end(st.st_size);
  std::uint64_t at = from;
  while (at < end) {
    std::uint32_t len = frame_at(data.fd, at, end);
    std::string frame(len, '\0');
    kv_set s;
    if (len == 0 || !pread_full(data.fd, frame.data(), len, static_cast<off_t>(at)) || kv_set_decode(s, frame) != 0)
      break;
    e.rank = std::max(e.rank, p.rank(s));
    const kv_pair *a = kv_set_find(s, "action");
    e.ranked_actions.push_back(a ? a->value : std::string("?"));
    at += len;
  }
}

// The files of the directory in attrition order: not held by a writer of
// this process first, then consumed before unconsumed, then by the rank of
// their unread records under the directory's policy, then older first.
std::vector<candidate> attrition_order(spool_dir &d, const std::string &spare,
                                       const kv_attrition_policy *policy = nullptr) {
  std::vector<candidate> v;
  v.reserve(d.files.size());
  for (auto &[k, e] : d.files) {
    if (e.path == spare) continue;
    const bool consumed = e.mark_known && std::uint64_t{e.mark} + 4 >= e.size;
    int rank = 0;
    if (policy && !consumed) {
      rank_file(d.fd, e, *policy);
      rank = e.rank;
    }
    v.push_back(candidate{e.path, e.writers > 0, consumed, e.mtime, k, rank});
  }
  std::sort(v.begin(), v.end(), attrition_before);
  return v;
}

}  // namespace

void kv_spool_set_attrition_policy(const std::string &dir, const kv_attrition_policy &policy) {
  if (policy.rank) g_policies[without_trailing_slashes(dir)] = policy;
  else g_policies.erase(without_trailing_slashes(dir));
}

int sp_attrition(const std::string &dir, const std::string &spare) {
  spool_dir *d = spool_dir_get(dir);
  kv_spool_read_limits(dir);
  if (g_dir_limit == 0) return 0;
  if (d == nullptr) return -1;
  const auto limit = static_cast<std::uint64_t>(g_dir_limit);
  if (d->bytes < limit) return 0;
  const kv_attrition_policy *policy = policy_of(dir);
  // Records of the keep rank stay while the directory is below this.
  const std::uint64_t keep_limit =
      policy ? limit * std::max<std::uint64_t>(policy->keep_factor, 1) : limit;
  std::vector<std::string> dropped;
  bool kept_dropped = false;
  auto remove = [&](const candidate &c, bool even_if_held, bool &held) {
    const bool kept = policy && !c.consumed && c.rank >= policy->keep_rank;
    if (kept && d->bytes < keep_limit) return false;
    std::vector<std::string> actions;
    if (policy && !c.consumed) {
      auto it = d->files.find(c.key);
      if (it != d->files.end()) actions = std::move(it->second.ranked_actions);
    }
    if (!delete_file(*d, c.path, even_if_held, held)) {
      auto it = d->files.find(c.key);
      if (it != d->files.end() && it->second.ranked_actions.empty()) it->second.ranked_actions = std::move(actions);
      return false;
    }
    dropped.insert(dropped.end(), actions.begin(), actions.end());
    kept_dropped = kept_dropped || (kept && !actions.empty());
    return true;
  };
  // Files held by a writer of another process are found as they come and
  // deleted last.
  std::vector<candidate> later;
  bool deleted = false;
  for (const candidate &c : attrition_order(*d, spare, policy)) {
    if (d->bytes < limit) break;
    bool held = false;
    if (c.held) {
      later.push_back(c);
      continue;
    }
    if (remove(c, false, held)) deleted = true;
    else if (held) later.push_back(c);
  }
  std::sort(later.begin(), later.end(), [](const candidate &a, const candidate &b) {
    candidate x = a, y = b;
    x.held = y.held = false;
    return attrition_before(x, y);
  });
  for (const candidate &c : later) {
    if (d->bytes < limit) break;
    bool held = false;
    if (remove(c, true, held)) deleted = true;
  }
  if (deleted) spool_dir_touched(*d);
  if (policy && policy->dropped && !dropped.empty()) policy->dropped(dir, dropped, kept_dropped);
  return 0;
}

void kv_spool_remove_files(const std::string &dir) {
  std::string why;
  Folder folder = open_dir(dir, false, 0, &why);
  if (!folder && errno != ENOENT) std::fprintf(stderr, "%s\n", why.c_str());
  int own = folder ? ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  DIR *dp = own < 0 ? nullptr : ::fdopendir(own);
  if (own >= 0 && dp == nullptr) ::close(own);
  if (dp != nullptr) {
    while (struct dirent *e = ::readdir(dp)) {
      if (std::strncmp(e->d_name, "kv", 2) != 0) continue;
      if (::unlinkat(folder.fd(), e->d_name, 0) != 0)
        std::fprintf(stderr, "failed to unlink %s/%s: %s\n", dir.c_str(), e->d_name, std::strerror(errno));
    }
    ::closedir(dp);
  }
  spool_dir_forget(dir);
  if (spool_dir *d = spool_dir_find(dir)) {
    d->held.clear();
    d->held_bytes = 0;
  }
}

// ---- A full file system ----

int kv_spool_hold(const std::string &dir, const kv_set &set) {
  std::string frame;
  if (kv_set_encode(set, frame) != 0 || frame.empty()) return -1;
  spool_dir *d = spool_dir_get(dir);
  // A directory that cannot even be listed: kept all the same.
  if (d == nullptr) d = &spool_dir_slot(dir);
  const kv_pair *a = kv_set_find(set, "action");
  d->held_bytes += frame.size();
  d->held.push_back(spool_held{a ? a->value : std::string(), std::move(frame)});
  return 0;
}

std::size_t kv_spool_held(const std::string &dir, std::uint64_t *bytes) {
  spool_dir *d = spool_dir_find(dir);
  if (bytes) *bytes = d ? d->held_bytes : 0;
  return d ? d->held.size() : 0;
}

std::vector<std::string> kv_spool_held_actions(const std::string &dir) {
  std::vector<std::string> out;
  if (spool_dir *d = spool_dir_find(dir))
    for (const auto &h : d->held) out.push_back(h.action);
  return out;
}

int kv_spool_drop_held(const std::string &dir, std::size_t i) {
  spool_dir *d = spool_dir_find(dir);
  if (!d || i >= d->held.size()) return -1;
  d->held_bytes -= d->held[i].frame.size();
  d->held.erase(d->held.begin() + static_cast<std::ptrdiff_t>(i));
  return 0;
}

std::size_t kv_spool_write_held(const std::string &dir) {
  spool_dir *d = spool_dir_find(dir);
  if (!d) return 0;
  while (!d->held.empty()) {
    auto w = kv_spoolwriter_new(dir);
    d = spool_dir_find(dir);
    if (!w || !d) break;
    if (write_encoded(*w, d->held.front().frame) != 0) {
      // A failed write may leave a header-only file behind: the next reader
      // removes it.
      break;
    }
    d->held_bytes -= d->held.front().frame.size();
    d->held.erase(d->held.begin());
  }
  return d ? d->held.size() : 0;
}

std::vector<std::string> kv_spool_held_dirs() { return spool_dirs_with_held(); }

int kv_spool_make_room(const std::string &dir, bool (*droppable)(const kv_set &),
                       std::vector<std::string> &dropped) {
  spool_dir *d = spool_dir_get(dir);
  if (d == nullptr) return 0;
  bool deleted = false;
  for (const candidate &c : attrition_order(*d, std::string())) {
    if (c.held) continue;
    if (c.consumed) {
      bool held = false;
      if (delete_file(*d, c.path, false, held)) deleted = true;
      continue;
    }
    // A file whose unread records may all go, and that no reader holds.
    kv_fd data(spool_open_at(d->fd, name_of(c.path), O_RDONLY));
    kv_fd mark(spool_open_at(d->fd, name_of(mark_of(c.path)), O_RDWR));
    if (!data || (mark && !spool_try_lock(mark.fd))) continue;
    struct stat st;
    if (::fstat(data.fd, &st) != 0) continue;
    std::uint32_t at = 8;
    if (mark) {
      std::uint32_t good = 8;
      if (check_mark(data.fd, st.st_size, read_mark_fd(mark.fd), good) == nullptr) at = good;
    }
    std::vector<std::string> actions;
    bool all = true;
    const std::uint64_t end = frames_end(st.st_size);
    while (all && at < end) {
      std::uint32_t len = frame_at(data.fd, at, end);
      std::string frame(len, '\0');
      kv_set s;
      if (len == 0 || !pread_full(data.fd, frame.data(), len, at) || kv_set_decode(s, frame) != 0) break;
      if (!droppable(s)) all = false;
      const kv_pair *a = kv_set_find(s, "action");
      actions.push_back(a ? a->value : std::string("?"));
      at += len;
    }
    if (!all || actions.empty()) continue;
    bool held = false;
    if (!delete_file(*d, c.path, false, held)) continue;
    dropped.insert(dropped.end(), actions.begin(), actions.end());
    spool_dir_touched(*d);
    return 1;
  }
  if (deleted) spool_dir_touched(*d);
  return deleted ? 1 : 0;
}

}  // namespace talvend
