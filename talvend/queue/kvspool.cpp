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

// Creates a data file exclusively with its header and a fresh mark, locked.
// errno is EEXIST when the name is taken.
kv_fd create_data_file(const std::string &path) {
  kv_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return fd;
  if (!spool_try_lock(fd.fd) || !pwrite_full(fd.fd, kv_spool_magic.data(), kv_spool_magic.size(), 0) ||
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
  if (!fd || !spool_try_lock(fd.fd)) return kv_fd();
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
      spool_parse_number(std::string_view(w.path).substr(hyphen + 1, w.path.size() - hyphen - 4), series)) {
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
bool open_file(const std::string &path, kv_spool_file &f) {
  f.data_path = path;
  f.mark_path = mark_of(path);
  f.data_fd = kv_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!f.data_fd || ::fstat(f.data_fd.fd, &st) != 0) return false;
  // A file that holds a frame is read even when its mark is lost: the mark
  // is made again. (A file of only its header may be a writer's, whose mark
  // is still being made.)
  bool has_frame = st.st_size > static_cast<off_t>(kv_spool_magic.size()) + 4;
  int flags = O_RDWR | O_CLOEXEC | (has_frame ? O_CREAT : 0);
  f.mark_fd = kv_fd(::open(f.mark_path.c_str(), flags, 0644));
  if (!f.mark_fd || !spool_try_lock(f.mark_fd.fd)) return false;
  auto mark = read_mark_fd(f.mark_fd.fd);
  std::uint32_t good = 8;
  const char *why = check_mark(f.data_fd.fd, st.st_size, mark, good);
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

// The index of the reader's directory; the reader's files that are gone or
// replaced are dropped when the listing changed. nullptr on failure.
spool_dir_index *reader_index(kv_spoolreader &r) {
  auto now = std::chrono::steady_clock::now();
  if (now - r.last_scan > std::chrono::seconds(1)) {
    r.passed.clear();
    r.last_scan = now;
  }
  spool_dir_index *x = spool_index_refresh(r.dir, r.scan_due);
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
kv_spool_file *reader_file(kv_spoolreader &r, const spool_index_entry &e) {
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
bool retire_if_finished(kv_spoolreader &r, spool_dir_index &x, std::size_t i, kv_spool_file &f) {
  struct stat st;
  if (f.acked != f.mark || !spool_file_finished(f.data_fd.fd, f.acked, st)) return false;
  spool_index_mark_finished(x, i, st, f.acked);
  r.files.erase(x.entries[i].path);
  return true;
}

// Deletes a data file and its mark while holding the data file's lock, so no
// writer can be appending to it.
bool remove_unheld(kv_spool_file &f) {
  if (!spool_try_lock(f.data_fd.fd)) return false;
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
    return spool_base_name(a) < spool_base_name(b);
  }
  if (na || nb) return na.has_value();  // names of another form last
  return spool_base_name(a) < spool_base_name(b);
}

// ---- Writer ----

std::unique_ptr<kv_spoolwriter> kv_spoolwriter_new(const std::string &dir) {
  auto w = std::make_unique<kv_spoolwriter>();
  w->dir = dir;
  // The newest data file of the writer's own naming: files named otherwise
  // replay last, so a record put into one would pass records written later.
  std::string last;
  if (spool_dir_index *x = spool_index_refresh(dir, false); x != nullptr) {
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
  spool_dir_index *x = reader_index(*r);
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
  spool_dir_index *x = reader_index(r);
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
  spool_index_unfinish(r.dir, spool_base_name(data_path));
  return 0;
}

void kv_spoolreader_free(std::unique_ptr<kv_spoolreader> &reader) { reader.reset(); }

// ---- Statistics, emptiness, attrition ----

int kv_spool_stats(const std::string &dir, int &pct_consumed, std::uint64_t &total) {
  // Finished files count from the index without being opened, so the cost
  // does not grow with the consumed files of a long replay.
  spool_dir_index *x = spool_index_refresh(dir, false);
  if (x == nullptr) return -1;
  std::uint64_t consumed = 0, sum = 0;
  for (const spool_index_entry &e : x->entries) {
    std::uint64_t size = 0, mark = 0;
    if (e.finished) {
      size = static_cast<std::uint64_t>(e.size);
      mark = e.mark ? e.mark : size;
    } else {
      auto m = read_mark(mark_of(e.path));
      struct stat st;
      if (!m || ::stat(e.path.c_str(), &st) != 0) continue;
      size = static_cast<std::uint64_t>(st.st_size);
      mark = *m;
    }
    if (size < 8) continue;
    std::uint64_t at = std::clamp<std::uint64_t>(mark, 8, size);
    consumed += at - 8;
    sum += size - 8;
  }
  total = sum;
  pct_consumed = sum == 0 ? 100 : static_cast<int>(consumed * 100 / sum);
  return 0;
}

int kv_spool_is_empty(const std::string &dir) {
  spool_dir_index *x = spool_index_refresh(dir, false);
  if (x == nullptr) return 1;
  for (std::size_t i = x->first_open; i < x->entries.size(); i++) {
    const spool_index_entry &e = x->entries[i];
    if (e.finished) continue;
    kv_fd fd(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC));
    auto mark = read_mark(mark_of(e.path));
    struct stat st;
    if (!fd || ::fstat(fd.fd, &st) != 0) continue;
    // A lost or damaged mark hides nothing: a reader reads such a file again.
    if (!mark || *mark < 8 || *mark > st.st_size)
      mark = static_cast<std::uint32_t>(kv_spool_magic.size());
    // Unread frame: the mark lies before the last trailer. A file holding
    // only its header has none.
    if (static_cast<off_t>(*mark) + 4 < st.st_size) return 0;
    if (spool_file_finished(fd.fd, *mark, st)) spool_index_mark_finished(*x, i, st, *mark);
  }
  return 1;
}

int sp_attrition(const std::string &dir, const std::string &spare) {
  kv_spool_read_limits(dir);
  if (g_dir_limit == 0) return 0;
  std::vector<std::string> paths;
  if (spool_list_dir(dir, ".sp", paths) != 0) return -1;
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
    bool held = !spool_try_lock(fd.fd);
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
