// The per-process index of spool directories.
#include "kvspool_index.h"

#include <dirent.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "kvspool.h"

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

int spool_list_dir(const std::string &dir, std::string_view suffix, std::vector<std::string> &paths) {
  paths.clear();
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (struct dirent *e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(suffix)) continue;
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

// Sorts paths in replay order, parsing each name once.
void spool_sort_replay_order(std::vector<std::string> &paths) {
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
    return spool_base_name(a.path) < spool_base_name(b.path);
  });
  paths.clear();
  for (auto &k : v) paths.push_back(std::move(k.path));
}

namespace {

std::unordered_map<std::string, spool_dir_index> g_index;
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

}  // namespace

spool_dir_index *spool_index_refresh(const std::string &dir, bool force) {
  std::int64_t now = now_ns();
  auto listed_now = std::chrono::steady_clock::now();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return nullptr;
  std::string key = dir;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  spool_dir_index &x = g_index[key];
  if (!force && x.reusable && x.dev == st.st_dev && x.ino == st.st_ino &&
      same_time(x.mtime, st.st_mtim) && listed_now - x.listed_at <= spool_index_max_age)
    return &x;
  std::vector<std::string> paths;
  if (spool_list_dir(key, ".sp", paths) != 0) return nullptr;
  spool_sort_replay_order(paths);
  std::vector<spool_index_entry> entries;
  entries.reserve(paths.size());
  for (auto &p : paths) {
    spool_index_entry e;
    e.path = std::move(p);
    auto it = x.pos.find(e.path);
    if (it != x.pos.end() && x.entries[it->second].finished && x.entries[it->second].settled) {
      const spool_index_entry &old = x.entries[it->second];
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
  x.listed_at = listed_now;
  return &x;
}

// Examined under the file's lock, so no writer appends meanwhile.
bool spool_file_finished(int data_fd, std::uint32_t mark, struct stat &st) {
  if (!spool_try_lock(data_fd)) return false;
  bool done = ::fstat(data_fd, &st) == 0 && st.st_nlink > 0 &&
              st.st_size > static_cast<off_t>(kv_spool_magic.size()) &&
              static_cast<off_t>(mark) + 4 >= st.st_size && static_cast<off_t>(mark) <= st.st_size;
  ::flock(data_fd, LOCK_UN);
  return done;
}

void spool_index_mark_finished(spool_dir_index &x, std::size_t i, const struct stat &st, std::uint32_t mark) {
  spool_index_entry &e = x.entries[i];
  e.finished = true;
  e.mark = mark;
  e.ino = st.st_ino;
  e.size = st.st_size;
  e.mtime = st.st_mtim;
  e.ctime = st.st_ctim;
  e.settled = now_ns() - ns_of(st.st_ctim) > quiet_ns;
  while (x.first_open < x.entries.size() && x.entries[x.first_open].finished) x.first_open++;
}

void spool_index_unfinish(const std::string &dir, std::string_view name) {
  struct stat dst;
  if (::stat(dir.c_str(), &dst) != 0) return;
  for (auto &[key, x] : g_index) {
    if (x.dev != dst.st_dev || x.ino != dst.st_ino) continue;
    auto p = x.pos.find(key + "/" + std::string(name));
    if (p != x.pos.end()) {
      x.entries[p->second].finished = false;
      x.first_open = std::min(x.first_open, p->second);
    }
  }
}

}  // namespace talvend
