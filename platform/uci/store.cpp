// Packages in memory, addressing, changes, and the files on disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "root.h"
#include "uci.h"

namespace uci {

const char *error_text(int err) {
  switch (err) {
    case OK: return "Success";
    case ERR_MEM: return "Out of memory";
    case ERR_INVAL: return "Invalid argument";
    case ERR_NOTFOUND: return "Entry not found";
    case ERR_IO: return "I/O error";
    case ERR_PARSE: return "Parse error";
    case ERR_DUPLICATE: return "Duplicate entry";
    default: return "Unknown error";
  }
}

Option *Section::find(std::string_view option) {
  for (auto &o : options)
    if (o.name == option) return &o;
  return nullptr;
}
const Option *Section::find(std::string_view option) const {
  return const_cast<Section *>(this)->find(option);
}
Section *Package::find(std::string_view section) {
  for (auto &s : sections)
    if (s.name == section) return &s;
  return nullptr;
}
const Section *Package::find(std::string_view section) const {
  return const_cast<Package *>(this)->find(section);
}

bool Ptr::complete() const {
  if (!p) return false;
  if (section.empty()) return true;
  if (!s) return false;
  return option.empty() || o != nullptr;
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

bool valid_package_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.size() > 255) return false;
  for (char c : name)
    if (c != '-' && !valid_name(std::string_view(&c, 1))) return false;
  return true;
}

std::unique_ptr<Context> make_context() {
  auto ctx = std::make_unique<Context>();
  ctx->confdir = station::path("/etc/config");
  ctx->savedir = station::path("/tmp/.uci");
  return ctx;
}

// ---------------------------------------------------------------------------
// Addressing

namespace {

// "@type[n]": the type and the index.
bool parse_anonymous(std::string_view s, std::string &type, long &index) {
  if (s.size() < 4 || s.front() != '@' || s.back() != ']') return false;
  size_t br = s.find('[');
  if (br == std::string_view::npos) return false;
  type = std::string(s.substr(1, br - 1));
  std::string num(s.substr(br + 1, s.size() - br - 2));
  if (!valid_name(type) || num.empty() || num.size() > 9) return false;
  size_t i = (num[0] == '-') ? 1 : 0;
  if (i == num.size()) return false;
  for (; i < num.size(); i++)
    if (num[i] < '0' || num[i] > '9') return false;
  index = std::strtol(num.c_str(), nullptr, 10);
  return true;
}

}  // namespace

int parse_ptr(std::string_view expr, Ptr &out) {
  out = Ptr{};
  size_t eq = expr.find('=');
  if (eq != std::string_view::npos) {
    out.value = std::string(expr.substr(eq + 1));
    out.has_value = true;
    expr = expr.substr(0, eq);
  }
  std::string_view parts[3];
  int n = 0;
  for (;;) {
    size_t dot = expr.find('.');
    if (n == 2 && dot != std::string_view::npos) return ERR_INVAL;
    parts[n++] = expr.substr(0, dot);
    if (dot == std::string_view::npos) break;
    expr = expr.substr(dot + 1);
  }
  if (!valid_package_name(parts[0])) return ERR_INVAL;
  out.package = std::string(parts[0]);
  if (n >= 2) {
    std::string type;
    long idx;
    if (!valid_name(parts[1]) && !parse_anonymous(parts[1], type, idx)) return ERR_INVAL;
    out.section = std::string(parts[1]);
  }
  if (n == 3) {
    if (!valid_name(parts[2])) return ERR_INVAL;
    out.option = std::string(parts[2]);
  }
  return OK;
}

int lookup(Context &ctx, Ptr &ptr) {
  ptr.p = nullptr;
  ptr.s = nullptr;
  ptr.o = nullptr;
  auto it = ctx.packages.find(ptr.package);
  if (it == ctx.packages.end()) {
    int r = load(ctx, ptr.package, &ptr.p);
    if (r != OK) return r;
  } else {
    ptr.p = it->second.get();
  }
  if (ptr.section.empty()) return OK;
  std::string type;
  long idx;
  if (ptr.section.front() == '@') {
    if (!parse_anonymous(ptr.section, type, idx)) return ERR_INVAL;
    std::vector<Section *> of_type;
    for (auto &s : ptr.p->sections)
      if (s.type == type) of_type.push_back(&s);
    if (idx < 0) idx += long(of_type.size());
    if (idx < 0 || idx >= long(of_type.size())) return ERR_NOTFOUND;
    ptr.s = of_type[size_t(idx)];
    ptr.section = ptr.s->name;
  } else {
    ptr.s = ptr.p->find(ptr.section);
  }
  if (ptr.s && !ptr.option.empty()) ptr.o = ptr.s->find(ptr.option);
  return OK;
}

int lookup(Context &ctx, std::string_view expr, Ptr &out) {
  int r = parse_ptr(expr, out);
  if (r != OK) return r;
  return lookup(ctx, out);
}

// ---------------------------------------------------------------------------
// Changes in memory

int apply(Package &pkg, const Delta &d) {
  Section *s = pkg.find(d.section);
  switch (d.cmd) {
    case Cmd::Set:
      if (d.option.empty()) {
        if (!valid_name(d.value)) return ERR_INVAL;
        if (s) {
          s->type = d.value;
        } else {
          pkg.sections.emplace_back();
          pkg.sections.back().name = d.section;
          pkg.sections.back().type = d.value;
        }
        return OK;
      }
      if (!s) return ERR_NOTFOUND;
      if (Option *o = s->find(d.option)) {
        o->is_list = false;
        o->values.clear();
        o->value = d.value;
      } else {
        s->options.push_back(Option{d.option, false, d.value, {}});
      }
      return OK;
    case Cmd::Remove:
      if (!s) return ERR_NOTFOUND;
      if (d.option.empty()) {
        pkg.sections.erase(pkg.sections.begin() + (s - pkg.sections.data()));
        return OK;
      }
      if (Option *o = s->find(d.option)) {
        s->options.erase(s->options.begin() + (o - s->options.data()));
        return OK;
      }
      return ERR_NOTFOUND;
    case Cmd::AddList:
      if (d.option.empty()) {  // a new anonymous section
        if (s) return ERR_DUPLICATE;
        if (!valid_name(d.value)) return ERR_INVAL;
        pkg.sections.emplace_back();
        pkg.sections.back().name = d.section;
        pkg.sections.back().type = d.value;
        pkg.sections.back().anonymous = true;
        return OK;
      }
      if (!s) return ERR_NOTFOUND;
      if (Option *o = s->find(d.option)) {
        if (!o->is_list) {
          o->is_list = true;
          o->values = {o->value};
          o->value.clear();
        }
        o->values.push_back(d.value);
      } else {
        s->options.push_back(Option{d.option, true, {}, {d.value}});
      }
      return OK;
    case Cmd::DelList: {
      if (!s || d.option.empty()) return ERR_NOTFOUND;
      Option *o = s->find(d.option);
      if (!o) return ERR_NOTFOUND;
      if (o->is_list)
        std::erase(o->values, d.value);
      else if (o->value == d.value)
        s->options.erase(s->options.begin() + (o - s->options.data()));
      return OK;
    }
    case Cmd::Rename:
      if (!s) return ERR_NOTFOUND;
      if (!valid_name(d.value)) return ERR_INVAL;
      if (d.option.empty()) {
        if (d.value != s->name && pkg.find(d.value)) return ERR_DUPLICATE;
        s->name = d.value;
        s->anonymous = false;
        return OK;
      }
      if (Option *o = s->find(d.option)) {
        if (d.value != o->name && s->find(d.value)) return ERR_DUPLICATE;
        o->name = d.value;
        return OK;
      }
      return ERR_NOTFOUND;
    case Cmd::Reorder: {
      if (!s || !d.option.empty()) return ERR_NOTFOUND;
      char *end = nullptr;
      long pos = std::strtol(d.value.c_str(), &end, 10);
      if (d.value.empty() || *end != '\0' || pos < 0) return ERR_INVAL;
      size_t from = size_t(s - pkg.sections.data());
      size_t to = std::min(size_t(pos), pkg.sections.size() - 1);
      Section moved = std::move(pkg.sections[from]);
      pkg.sections.erase(pkg.sections.begin() + long(from));
      pkg.sections.insert(pkg.sections.begin() + long(to), std::move(moved));
      return OK;
    }
  }
  return ERR_INVAL;
}

namespace {

int record(Package &pkg, Delta d) {
  int r = apply(pkg, d);
  if (r == OK) pkg.pending.push_back(std::move(d));
  return r;
}

bool resolved(const Ptr &ptr) { return ptr.p && !ptr.section.empty() && ptr.section[0] != '@'; }

}  // namespace

int set(Context &, Ptr &ptr) {
  if (!resolved(ptr)) return ERR_INVAL;
  if (ptr.option.empty()) {
    if (!valid_name(ptr.value)) return ERR_INVAL;
  } else if (!ptr.s) {
    return ERR_NOTFOUND;
  }
  return record(*ptr.p, Delta{Cmd::Set, ptr.section, ptr.option, ptr.value});
}

int add_section(Context &, Package &pkg, std::string_view type, std::string *name) {
  if (!valid_name(type)) return ERR_INVAL;
  // Names of sections added at run time mix in the process and time, so two
  // processes adding at once do not pick the same name.
  static unsigned counter = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Section probe;
  probe.type = std::string(type);
  probe.options.push_back(Option{"p", false,
                                 std::to_string(getpid()) + "." + std::to_string(ts.tv_nsec) +
                                     "." + std::to_string(counter++),
                                 {}});
  std::string n = anonymous_name(pkg, probe, pkg.sections.size());
  int r = record(pkg, Delta{Cmd::AddList, n, "", std::string(type)});
  if (r == OK && name) *name = n;
  return r;
}

int add_list(Context &, Ptr &ptr) {
  if (!resolved(ptr) || ptr.option.empty()) return ERR_INVAL;
  if (!ptr.s) return ERR_NOTFOUND;
  return record(*ptr.p, Delta{Cmd::AddList, ptr.section, ptr.option, ptr.value});
}

int del_list(Context &, Ptr &ptr) {
  if (!resolved(ptr) || ptr.option.empty()) return ERR_INVAL;
  if (!ptr.o) return ERR_NOTFOUND;
  return record(*ptr.p, Delta{Cmd::DelList, ptr.section, ptr.option, ptr.value});
}

int remove(Context &, Ptr &ptr) {
  if (!resolved(ptr)) return ERR_INVAL;
  if (!ptr.complete()) return ERR_NOTFOUND;
  return record(*ptr.p, Delta{Cmd::Remove, ptr.section, ptr.option, ""});
}

int rename(Context &, Ptr &ptr) {
  if (!resolved(ptr)) return ERR_INVAL;
  if (!ptr.complete()) return ERR_NOTFOUND;
  return record(*ptr.p, Delta{Cmd::Rename, ptr.section, ptr.option, ptr.value});
}

int reorder(Context &, Ptr &ptr) {
  if (!resolved(ptr) || !ptr.option.empty()) return ERR_INVAL;
  if (!ptr.s) return ERR_NOTFOUND;
  return record(*ptr.p, Delta{Cmd::Reorder, ptr.section, "", ptr.value});
}

// ---------------------------------------------------------------------------
// Files

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd &operator=(Fd &&o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::string join(const std::string &dir, std::string_view name) {
  std::string r = dir;
  if (r.empty() || r.back() != '/') r += '/';
  r += name;
  return r;
}

// Opens the file and takes the flock. The file may be replaced by a rename
// while we wait, so the lock counts only when it is on the current file.
int lock_file(const std::string &path, int op, Fd &out, bool create = false) {
  for (int tries = 0; tries < 1000; tries++) {
    Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0644));
    if (f.fd < 0) return errno == ENOENT ? ERR_NOTFOUND : ERR_IO;
    while (flock(f.fd, op) != 0)
      if (errno != EINTR) return ERR_IO;
    struct stat a, b;
    if (fstat(f.fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
        a.st_dev == b.st_dev) {
      out = std::move(f);
      return OK;
    }
  }
  return ERR_IO;
}

bool read_fd(int fd, std::string &out) {
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, size_t(n));
  }
}

// Reads a whole file; a missing file is empty.
int read_file(const std::string &path, std::string &out) {
  out.clear();
  Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return errno == ENOENT ? OK : ERR_IO;
  return read_fd(f.fd, out) ? OK : ERR_IO;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

void sync_dir(const std::string &path) {
  std::string dir = path.substr(0, path.rfind('/') + 1);
  Fd d(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) fsync(d.fd);
}

// Replaces the file atomically: temporary file beside it, fsync, rename.
// With hold, the new file is flock'ed before it appears and its descriptor
// returned there, so readers wait until the caller has finished.
// before_rename runs on the complete temporary file; false stops the write.
int write_atomic(const std::string &path, std::string_view data, mode_t mode, Fd *hold = nullptr,
                 const std::function<bool(int)> &before_rename = nullptr) {
  size_t slash = path.rfind('/');
  std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
  Fd f(mkostemp(tmp.data(), O_CLOEXEC));
  if (f.fd < 0) return ERR_IO;
  bool ok = write_all(f.fd, data) && fchmod(f.fd, mode) == 0 && fsync(f.fd) == 0;
  if (ok && hold) ok = flock(f.fd, LOCK_EX) == 0;
  if (ok && before_rename) ok = before_rename(f.fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return ERR_IO;
  }
  sync_dir(path);
  if (hold) *hold = std::move(f);
  return OK;
}

int make_dirs(const std::string &dir) {
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return ERR_IO;
    }
  }
  return OK;
}

constexpr std::string_view kMerged = "# merged ";

std::string merged_line(const struct stat &st) {
  return std::string(kMerged) + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n";
}

// Reads the package's delta file in the save directory, without the lines
// that a commit interrupted by a crash has already merged into the file: a
// commit appends a line naming the new file before putting it in place, so
// while that file is in place, what precedes the line is in it.
int read_delta(const Context &ctx, std::string_view package, std::string &out) {
  int r = read_file(join(ctx.savedir, package), out);
  if (r != OK || out.find(kMerged) == std::string::npos) return r;
  struct stat st;
  if (stat(join(ctx.confdir, package).c_str(), &st) != 0) return OK;
  std::string mark = merged_line(st);
  for (size_t pos = out.rfind(mark); pos != std::string::npos;
       pos = pos ? out.rfind(mark, pos - 1) : std::string::npos) {
    if (pos == 0 || out[pos - 1] == '\n') {
      out.erase(0, pos + mark.size());
      break;
    }
  }
  return OK;
}

// Appends lines to the delta file under the package's exclusive lock. A last
// line without its line feed (a writer that died in the middle of it) is
// completed when it reads as a whole change and cut off otherwise. The
// length before the append goes to before.
int append_delta(const std::string &path, std::string_view lines, off_t *before = nullptr) {
  Fd f(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (f.fd < 0) return ERR_IO;
  struct stat st;
  if (fstat(f.fd, &st) != 0) return ERR_IO;
  off_t size = st.st_size;
  std::string data;
  char last = '\n';
  if (size > 0 && pread(f.fd, &last, 1, size - 1) != 1) return ERR_IO;
  if (last != '\n') {
    std::string text, pkg;
    Delta d;
    if (!read_fd(f.fd, text)) return ERR_IO;
    size_t nl = text.rfind('\n');
    size_t start = nl == std::string::npos ? 0 : nl + 1;
    if (parse_delta_line(std::string_view(text).substr(start), pkg, d)) {
      data = "\n";
    } else {
      size = off_t(start);
      if (ftruncate(f.fd, size) != 0) return ERR_IO;
    }
  }
  data += lines;
  if (before) *before = size;
  if (!write_all(f.fd, data) || fdatasync(f.fd) != 0) {
    if (ftruncate(f.fd, size) != 0) return ERR_IO;
    return ERR_IO;
  }
  return OK;
}

// Applies the delta files of the package (further paths first, then the save
// directory). Changes that no longer apply are skipped.
void apply_deltas(const Context &ctx, Package &pkg, bool only_savedir = false) {
  std::vector<std::string> dirs;
  if (!only_savedir) dirs = ctx.delta_paths;
  for (size_t i = 0; i <= dirs.size(); i++) {
    std::string text;
    int r = i < dirs.size() ? read_file(join(dirs[i], pkg.name), text) : read_delta(ctx, pkg.name, text);
    if (r != OK || text.empty()) continue;
    std::vector<std::pair<std::string, Delta>> deltas;
    parse_deltas(text, deltas);
    for (const auto &[name, d] : deltas)
      if (name == pkg.name) apply(pkg, d);
  }
}

}  // namespace

int load(Context &ctx, std::string_view package, Package **out) {
  if (!valid_package_name(package)) return ERR_INVAL;
  std::string path = join(ctx.confdir, package);
  Fd lock;
  int r = lock_file(path, LOCK_SH, lock);
  if (r != OK) {
    ctx.error = path + ": " + (r == ERR_NOTFOUND ? "no such package" : strerror(errno));
    return r;
  }
  std::string text;
  if (!read_fd(lock.fd, text)) return ERR_IO;
  std::vector<Package> parsed;
  r = parse(text, path, package, parsed, ctx.error);
  if (r != OK) return r;
  apply_deltas(ctx, parsed.front());
  // A reload keeps the Package object, so pointers to it stay valid.
  auto &slot = ctx.packages[std::string(package)];
  if (!slot) slot = std::make_unique<Package>();
  *slot = std::move(parsed.front());
  if (out) *out = slot.get();
  return OK;
}

void unload(Context &ctx, std::string_view package) {
  auto it = ctx.packages.find(package);
  if (it != ctx.packages.end()) ctx.packages.erase(it);
}

std::vector<std::string> list_packages(const Context &ctx) {
  std::vector<std::string> names;
  DIR *d = opendir(ctx.confdir.c_str());
  if (!d) return names;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.' || !valid_package_name(e->d_name)) continue;
    struct stat st;
    if (stat(join(ctx.confdir, e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int save(Context &ctx, std::string_view package) {
  auto it = ctx.packages.find(package);
  if (it == ctx.packages.end()) return ERR_NOTFOUND;
  Package &pkg = *it->second;
  if (pkg.pending.empty()) return OK;
  if (make_dirs(ctx.savedir) != OK) return ERR_IO;
  Fd lock;
  int r = lock_file(join(ctx.confdir, package), LOCK_EX, lock);
  if (r != OK) return r;
  std::string lines;
  for (const Delta &d : pkg.pending) lines += format_delta(package, d) + "\n";
  r = append_delta(join(ctx.savedir, package), lines);
  if (r == OK) pkg.pending.clear();
  return r;
}

int commit(Context &ctx, std::string_view package, bool overwrite) {
  auto it = ctx.packages.find(package);
  if (it == ctx.packages.end()) return ERR_NOTFOUND;
  std::string path = join(ctx.confdir, package);
  Fd lock;
  int r = lock_file(path, LOCK_EX, lock, overwrite);
  if (r != OK) return r;
  std::unique_ptr<Package> image;
  if (overwrite) {
    image = std::make_unique<Package>(*it->second);
  } else {
    std::string text;
    if (!read_fd(lock.fd, text)) return ERR_IO;
    std::vector<Package> parsed;
    r = parse(text, path, package, parsed, ctx.error);
    if (r != OK) return r;
    image = std::make_unique<Package>(std::move(parsed.front()));
    apply_deltas(ctx, *image, true);
    for (const Delta &d : it->second->pending) apply(*image, d);
  }
  image->pending.clear();
  struct stat st;
  mode_t mode = fstat(lock.fd, &st) == 0 ? (st.st_mode & 07777) : 0644;
  std::string delta_path = join(ctx.savedir, package);
  struct stat dst;
  bool has_delta = stat(delta_path.c_str(), &dst) == 0 && dst.st_size > 0;
  Fd hold;
  off_t before = 0;
  // The new file is complete on disk before the delta names it; the delta
  // names it before it replaces the old one.
  r = write_atomic(path, export_package(*image, false), mode, &hold,
                   [&](int fd) {
                     if (!has_delta) return true;
                     struct stat nst;
                     return fstat(fd, &nst) == 0 &&
                            append_delta(delta_path, merged_line(nst), &before) == OK;
                   });
  if (r != OK) {
    // The new file never took the old one's place: the mark must not stay.
    if (has_delta && before > 0 && truncate(delta_path.c_str(), before) != 0)
      ctx.error = delta_path + ": " + strerror(errno);
    return r;
  }
  if (unlink(delta_path.c_str()) == 0) sync_dir(delta_path);
  *it->second = std::move(*image);
  return OK;
}

int revert(Context &ctx, Ptr &ptr) {
  if (!ptr.p) return ERR_NOTFOUND;
  auto matches = [&](const Delta &d) {
    return ptr.section.empty() ||
           (d.section == ptr.section && (ptr.option.empty() || d.option == ptr.option));
  };
  Fd lock;
  int r = lock_file(join(ctx.confdir, ptr.package), LOCK_EX, lock);
  if (r != OK) return r;
  std::string delta_path = join(ctx.savedir, ptr.package);
  std::string text;
  if (read_delta(ctx, ptr.package, text) != OK) return ERR_IO;
  if (!text.empty() || access(delta_path.c_str(), F_OK) == 0) {
    std::vector<std::pair<std::string, Delta>> deltas;
    parse_deltas(text, deltas);
    std::string kept;
    for (const auto &[name, d] : deltas)
      if (name != ptr.package || !matches(d)) kept += format_delta(name, d) + "\n";
    if (kept.empty()) {
      if (unlink(delta_path.c_str()) != 0 && errno != ENOENT) return ERR_IO;
    } else {
      r = write_atomic(delta_path, kept, 0600);
      if (r != OK) return r;
    }
  }
  std::vector<Delta> pending = std::move(ptr.p->pending);
  std::erase_if(pending, matches);
  lock = Fd();  // load takes its own (shared) lock
  Package *pkg = nullptr;
  r = load(ctx, ptr.package, &pkg);
  if (r != OK) return r;
  for (Delta &d : pending)
    if (apply(*pkg, d) == OK) pkg->pending.push_back(std::move(d));
  ptr.p = pkg;
  ptr.s = nullptr;
  ptr.o = nullptr;
  return OK;
}

std::vector<Delta> changes(Context &ctx, std::string_view package) {
  std::vector<Delta> out;
  std::string text;
  if (valid_package_name(package) && read_delta(ctx, package, text) == OK) {
    std::vector<std::pair<std::string, Delta>> deltas;
    parse_deltas(text, deltas);
    for (auto &[name, d] : deltas)
      if (name == package) out.push_back(std::move(d));
  }
  auto it = ctx.packages.find(package);
  if (it != ctx.packages.end())
    out.insert(out.end(), it->second->pending.begin(), it->second->pending.end());
  return out;
}

}  // namespace uci
