// Packages in memory, addressing, changes, and the files on disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "filewriter.h"
#include "log.h"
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
// The index holds the position of every section among the first `indexed`;
// a removal or insertion among them shifts the positions after it.
namespace {
constexpr uint32_t kGone = UINT32_MAX;
}  // namespace

Section *Package::find(std::string_view section) {
  if (indexed > sections.size() || dead > slot_pos.size() / 2 + 64) reindex();
  for (; indexed < sections.size(); indexed++) {
    auto [it, fresh] = index.try_emplace(sections[indexed].name, uint32_t(slot_pos.size()));
    if (fresh)
      slot_pos.push_back(uint32_t(indexed));
    else
      slot_pos[it->second] = uint32_t(indexed);
  }
  auto it = index.find(section);
  if (it == index.end()) return nullptr;
  uint32_t pos = slot_pos[it->second];
  if (pos >= sections.size() || sections[pos].name != section) return nullptr;
  return &sections[pos];
}
void Package::index_erased(std::string_view name, size_t pos) const {
  if (pos >= indexed) return;
  if (auto it = index.find(name); it != index.end() && slot_pos[it->second] == pos) {
    slot_pos[it->second] = kGone;
    index.erase(it);
    dead++;
  }
  for (uint32_t &p : slot_pos)
    if (p != kGone && p > pos) p--;
  indexed--;
}
void Package::index_inserted(std::string_view name, size_t pos) const {
  if (pos > indexed) return;
  for (uint32_t &p : slot_pos)
    if (p != kGone && p >= pos) p++;
  auto [it, fresh] = index.try_emplace(std::string(name), uint32_t(slot_pos.size()));
  if (fresh)
    slot_pos.push_back(uint32_t(pos));
  else
    slot_pos[it->second] = uint32_t(pos);
  indexed++;
}
void Package::index_renamed(std::string_view from, std::string_view to, size_t pos) const {
  if (pos >= indexed) return;
  auto it = index.find(from);
  if (it == index.end() || slot_pos[it->second] != pos) return reindex();
  uint32_t slot = it->second;
  index.erase(it);
  index.insert_or_assign(std::string(to), slot);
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

std::unique_ptr<Context> make_context() {
  auto ctx = std::make_unique<Context>();
  ctx->confdir = station::path("/etc/config");
  ctx->conf2dir = station::path("/var/run/uci");
  ctx->savedir = station::path("/tmp/.uci");
  ctx->fallback_savedir = tmp_twin(ctx->savedir);  // <root>/var/run/.uci
  return ctx;
}

int add_delta_path(Context &ctx, std::string_view dir) {
  if (dir == ctx.savedir) return ERR_DUPLICATE;
  for (const auto &d : ctx.delta_paths)
    if (d == dir) return ERR_DUPLICATE;
  ctx.delta_paths.emplace_back(dir);
  return OK;
}

void set_savedir(Context &ctx, std::string_view dir) {
  if (dir == ctx.savedir) return;
  if (std::find(ctx.delta_paths.begin(), ctx.delta_paths.end(), ctx.savedir) == ctx.delta_paths.end())
    ctx.delta_paths.push_back(ctx.savedir);
  std::erase(ctx.delta_paths, std::string(dir));
  ctx.savedir = std::string(dir);
}

// ---------------------------------------------------------------------------
// Addressing

namespace {

// "@type[n]" ("@[n]": any type): the type and the index.
bool parse_anonymous(std::string_view s, std::string &type, long &index) {
  if (s.empty() || s.front() != '@') return false;
  size_t br = s.find('[');
  if (br == std::string_view::npos || s.back() != ']' || s.find(']') != s.size() - 1) return false;
  type = std::string(s.substr(1, br - 1));
  if (!type.empty() && !valid_type(type)) return false;
  std::string num(s.substr(br + 1, s.size() - br - 2));
  if (num.size() > 11) return false;
  char *end = nullptr;
  index = std::strtol(num.c_str(), &end, 10);
  return *end == '\0';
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
    if (n == 2 && dot != std::string_view::npos) return ERR_PARSE;
    parts[n++] = expr.substr(0, dot);
    if (dot == std::string_view::npos) break;
    expr = expr.substr(dot + 1);
  }
  if (!valid_package_name(parts[0])) return ERR_PARSE;
  out.package = std::string(parts[0]);
  if (n >= 2) {
    out.section = std::string(parts[1]);
    out.extended = !valid_name(parts[1]);
  }
  if (n == 3) {
    if (!valid_name(parts[2])) return ERR_PARSE;
    out.option = std::string(parts[2]);
  }
  if (out.has_value && !valid_text(out.value)) return ERR_PARSE;
  // "p." names an empty section: the look-up refuses it.
  if (n >= 2 && out.section.empty()) out.extended = true;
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
  if (ptr.section.empty() && !ptr.extended) return OK;
  if (ptr.extended) {
    std::string type;
    long idx;
    if (!parse_anonymous(ptr.section, type, idx)) return ERR_INVAL;
    long count = 0;
    for (auto &s : ptr.p->sections)
      if (type.empty() || s.type == type) count++;
    if (idx < 0) idx += count;
    long c = 0;
    for (auto &s : ptr.p->sections) {
      if (!type.empty() && s.type != type) continue;
      if (c++ == idx) {
        ptr.s = &s;
        break;
      }
    }
    if (!ptr.s) return OK;
    ptr.section = ptr.s->name;
    ptr.extended = false;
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

std::string anonymous_name(Package &pkg, std::string_view type) {
  uint32_t h = 5381;
  for (char c : type) h = h * 33 + uint32_t(static_cast<signed char>(c));
  h &= 0x7fffffff;
  // The section is counted when it is made (new_section); a name skipped
  // here is counted as made, so that no later section is given it.
  for (int n = pkg.n_section + 1;; n++) {
    char buf[32];
    snprintf(buf, sizeof buf, "cfg%02x%04x", unsigned(n), unsigned(h % 65536));
    if (!pkg.find(buf)) {
      pkg.n_section = n - 1;
      return buf;
    }
  }
}

namespace {

Section &new_section(Package &pkg, const std::string &name, const std::string &type, bool anon) {
  pkg.n_section++;
  pkg.sections.emplace_back();
  Section &s = pkg.sections.back();
  s.name = name;
  s.type = type;
  s.anonymous = anon;
  return s;
}

void erase_option(Section &s, Option *o) { s.options.erase(s.options.begin() + (o - s.options.data())); }

// The leading number of a string as strtoul reads it, as an int.
int leading_number(const std::string &v) { return int(std::strtoul(v.c_str(), nullptr, 10)); }

}  // namespace

int apply(Package &pkg, const Delta &d, bool record) {
  Section *s = pkg.find(d.section);
  Option *o = s && !d.option.empty() ? s->find(d.option) : nullptr;
  auto keep = [&](Delta rec) {
    if (record) pkg.pending.push_back(std::move(rec));
    return OK;
  };
  switch (d.cmd) {
    case Cmd::Set: {
      if (!s && !d.option.empty()) return ERR_INVAL;
      if (d.option.empty() && !valid_type(d.value)) return ERR_INVAL;
      if (!d.option.empty()) {
        if (o && !o->is_list && o->value == d.value) return OK;
        // A replaced option keeps its place in the section.
        if (o)
          *o = Option{d.option, false, d.value, {}};
        else
          s->options.push_back(Option{d.option, false, d.value, {}});
      } else if (!s) {
        new_section(pkg, d.section, d.value, false);
      } else {
        s->type = d.value;
      }
      return keep(d);
    }
    case Cmd::Remove: {
      if (!s || (!d.option.empty() && !o)) return ERR_NOTFOUND;
      if (!d.value.empty() && o && o->is_list) {
        int index = 0;
        if (sscanf(d.value.c_str(), "%d", &index) != 1) return ERR_INVAL;
        if (index < 0 || size_t(index) >= o->values.size()) return OK;
        o->values.erase(o->values.begin() + index);
        return keep(d);
      }
      if (o) {
        erase_option(*s, o);
      } else {
        size_t pos = size_t(s - pkg.sections.data());
        pkg.index_erased(d.section, pos);
        pkg.sections.erase(pkg.sections.begin() + long(pos));
      }
      return keep(Delta{Cmd::Remove, d.section, d.option, ""});
    }
    case Cmd::AddList:
      if (d.option.empty()) {  // a new anonymous section
        if (!valid_type(d.value)) return ERR_INVAL;
        if (s)
          s->type = d.value;
        else
          s = &new_section(pkg, d.section, d.value, true);
        s->anonymous = true;
        return keep(d);
      }
      if (!s) return ERR_INVAL;
      if (o && o->is_list) {
        o->values.push_back(d.value);
      } else if (o) {
        // A plain value becomes the first entry of a list in its place.
        o->is_list = true;
        o->values = {std::move(o->value), d.value};
        o->value.clear();
      } else {
        s->options.push_back(Option{d.option, true, {}, {d.value}});
      }
      return keep(d);
    case Cmd::DelList:
      if (!s) return ERR_INVAL;
      if (!o || !o->is_list) return OK;
      std::erase(o->values, d.value);
      return keep(d);
    case Cmd::Rename:
      if (!s || (!d.option.empty() && !o)) return ERR_NOTFOUND;
      if (!valid_name(d.value)) return ERR_INVAL;
      if (o) {
        // Onto an existing option: that one is replaced, so that one name
        // never holds two options (one of which a commit would lose).
        if (Option *target = d.value != o->name ? s->find(d.value) : nullptr) {
          erase_option(*s, target);
          o = s->find(d.option);
        }
        o->name = d.value;
      } else {
        if (d.value != s->name && pkg.find(d.value)) return ERR_DUPLICATE;
        pkg.index_renamed(s->name, d.value, size_t(s - pkg.sections.data()));
        s->name = d.value;
        s->anonymous = false;
      }
      return keep(d);
    case Cmd::Reorder: {
      if (!s) return ERR_NOTFOUND;
      int pos = leading_number(d.value);
      size_t from = size_t(s - pkg.sections.data());
      Section moved = std::move(pkg.sections[from]);
      pkg.index_erased(moved.name, from);
      pkg.sections.erase(pkg.sections.begin() + long(from));
      size_t to = pos <= 0 ? 0 : std::min(size_t(pos), pkg.sections.size());
      pkg.index_inserted(moved.name, to);
      pkg.sections.insert(pkg.sections.begin() + long(to), std::move(moved));
      return keep(Delta{Cmd::Reorder, d.section, "", std::to_string(pos)});
    }
  }
  return ERR_INVAL;
}

namespace {

// The section of a resolved pointer (not an unresolved @type[n]).
bool resolved(const Ptr &ptr) { return ptr.p && !ptr.section.empty() && !ptr.extended; }

}  // namespace

int set(Context &, Ptr &ptr) {
  if (!resolved(ptr)) return ERR_INVAL;
  Delta d{Cmd::Set, ptr.section, ptr.option, ptr.value};
  // The same value again changes nothing in memory but is still recorded:
  // the daemons' writers count on every write reaching the delta.
  if (ptr.o && !ptr.o->is_list && ptr.o->value == ptr.value) {
    ptr.p->pending.push_back(std::move(d));
    return OK;
  }
  return apply(*ptr.p, d, true);
}

int add_section(Context &, Package &pkg, std::string_view type, std::string *name) {
  if (!valid_type(type)) return ERR_INVAL;
  std::string n = anonymous_name(pkg, type);
  int r = apply(pkg, Delta{Cmd::AddList, n, "", std::string(type)}, true);
  if (r == OK && name) *name = n;
  return r;
}

int add_list(Context &, Ptr &ptr) {
  if (!resolved(ptr) || ptr.option.empty()) return ERR_INVAL;
  return apply(*ptr.p, Delta{Cmd::AddList, ptr.section, ptr.option, ptr.value}, true);
}

int del_list(Context &, Ptr &ptr) {
  if (!resolved(ptr)) return ERR_INVAL;
  if (ptr.option.empty()) return ptr.s ? OK : ERR_INVAL;
  return apply(*ptr.p, Delta{Cmd::DelList, ptr.section, ptr.option, ptr.value}, true);
}

int remove(Context &, Ptr &ptr) {
  if (!ptr.p) return ERR_INVAL;
  if (!ptr.complete() || ptr.section.empty()) return ptr.section.empty() ? ERR_INVAL : ERR_NOTFOUND;
  return apply(*ptr.p, Delta{Cmd::Remove, ptr.section, ptr.option, ptr.has_value ? ptr.value : ""},
               true);
}

int rename(Context &, Ptr &ptr) {
  if (!ptr.p || ptr.section.empty()) return ERR_INVAL;
  if (!ptr.complete()) return ERR_NOTFOUND;
  return apply(*ptr.p, Delta{Cmd::Rename, ptr.section, ptr.option, ptr.value}, true);
}

int reorder(Context &, Ptr &ptr) {
  if (!ptr.s) return ERR_NOTFOUND;
  return apply(*ptr.p, Delta{Cmd::Reorder, ptr.section, "", ptr.value}, true);
}

// ---------------------------------------------------------------------------
// Files
//
// Every file is reached through a descriptor of its folder, opened once per
// operation and checked on that descriptor (platform/filewriter): a folder
// another user swaps in under the same name after the checks is never read
// or written.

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

// Records which call failed on which file; returns ERR_IO.
int io_error(std::string *err, const char *call, const std::string &path) {
  int e = errno;
  if (err) *err = std::string(call) + " " + path + ": " + strerror(e);
  return ERR_IO;
}

// A folder of packages: in a shared one (under the shared /tmp, run through
// the folder rule) a package file is opened only as that rule allows (no
// link, root's or ours, closed to others); elsewhere (/etc/config) a
// package file may be a link, as OpenWrt's.
struct Dir {
  Folder f;
  bool shared = false;
  int error = 0;  // why a folder outside /tmp could not be opened
  int fd() const { return f.fd(); }
  const std::string &path() const { return f.path(); }
  std::string file(std::string_view name) const { return join(f.path(), name); }
  explicit operator bool() const { return bool(f); }
};

// Opens a package file of the folder: in a shared folder as the rule allows
// (EPERM with why when refused), elsewhere as asked.
int open_in(const Dir &d, const std::string &name, int flags, mode_t mode, std::string *why) {
  if (d.shared) return open_file_at(d.fd(), name, flags, mode, why);
  return openat(d.fd(), name.c_str(), flags | O_CLOEXEC, mode);
}

// The status of a name in the folder (in a shared folder never through a link).
int stat_in(const Dir &d, const std::string &name, struct stat &st) {
  return fstatat(d.fd(), name.c_str(), &st, d.shared ? AT_SYMLINK_NOFOLLOW : 0);
}

// Where a package lives: the folder and the file's name in it.
struct Place {
  Dir dir;
  std::string name;
  std::string path() const { return dir.file(name); }
};

// Opens a configuration folder. Under the shared /tmp through the folder
// rule (its private twin once another user took it; with make, made when
// missing), so that every process and the tool meet in one folder and
// nothing another user wrote is read. Elsewhere as it is, or with write
// only when it passes the checks of a folder whose files are trusted (the
// folder of a commit or a revert). A folder that cannot be used: ERR_IO
// with the reason in err; a missing one: a Dir without descriptor.
int open_config_folder(const std::string &path, bool write, bool make, Dir &out, std::string *err) {
  out = Dir{};
  out.shared = !tmp_twin(path).empty();
  if (out.shared) {
    out.f = open_tmp_dir(path, make, 0755);
    if (!out.f && out.f.path().empty()) {
      if (err) *err = "refusing folder " + path;
      return ERR_IO;
    }
    return OK;
  }
  if (write) {
    std::string why;
    out.f = open_dir(path, false, 0, &why);
    if (!out.f && errno != ENOENT) {
      if (err) *err = why;
      return ERR_IO;
    }
    if (!out.f) out.f = Folder(-1, path);
    return OK;
  }
  out.f = Folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
  if (!out.f) out.error = errno;
  return OK;
}

// The place of a package: the override directory when it holds the
// package (conf2 true), else the configuration folder. ERR_IO (ctx.error)
// when no folder can be used.
int package_place(Context &ctx, std::string_view package, bool write, bool make, Place &out, bool conf2 = true) {
  out.name = std::string(package);
  if (conf2 && !ctx.conf2dir.empty()) {
    Dir d;
    struct stat st;
    if (open_config_folder(ctx.conf2dir, false, false, d, nullptr) == OK && d && stat_in(d, out.name, st) == 0 &&
        S_ISREG(st.st_mode)) {
      if (!write) {
        out.dir = std::move(d);
        return OK;
      }
      return open_config_folder(ctx.conf2dir, true, false, out.dir, &ctx.error);
    }
  }
  return open_config_folder(ctx.confdir, write, make, out.dir, &ctx.error);
}

// A package file in a shared folder that fails the checks: no file of a
// folder where it could appear is trusted any more. The folder is set aside
// for its private twin (said once), and the place moves there (made with
// make).
void set_place_aside(Place &pl, const std::string &why, bool make) {
  Dir twin;
  twin.shared = true;
  twin.f = set_tmp_dir_aside(pl.dir.path(), pl.path() + " " + why, make, 0755);
  pl.dir = std::move(twin);
}

// Opens the package file and takes the flock. The file may be replaced by a
// rename while we wait, so the lock counts only when it is on the current
// file. A refused file in a shared folder moves the place to the folder's
// twin and is tried there. ERR_NOTFOUND for a missing file or folder.
int lock_file(Place &pl, int op, Fd &out, std::string *err, mode_t create = 0, bool make = false) {
  std::string folder = pl.dir.path();
  for (int tries = 0; tries < 1000; tries++) {
    if (!pl.dir) {
      if (pl.dir.path().empty()) {
        if (err) *err = "refusing folder " + folder;
        return ERR_IO;
      }
      if (pl.dir.error && pl.dir.error != ENOENT && pl.dir.error != ENOTDIR) {
        errno = pl.dir.error;
        return io_error(err, "open", pl.path());
      }
      return ERR_NOTFOUND;
    }
    std::string why;
    Fd f(open_in(pl.dir, pl.name, O_RDONLY | (create ? O_CREAT : 0), create, &why));
    if (f.fd < 0) {
      if (errno == ENOENT) return ERR_NOTFOUND;
      if (errno == EPERM && pl.dir.shared && !why.empty()) {
        folder = pl.dir.path();
        set_place_aside(pl, why, make);
        continue;
      }
      return io_error(err, "open", pl.path());
    }
    while (flock(f.fd, op) != 0)
      if (errno != EINTR) return io_error(err, "flock", pl.path());
    struct stat a, b;
    if (fstat(f.fd, &a) == 0 && stat_in(pl.dir, pl.name, b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
      out = std::move(f);
      return OK;
    }
  }
  errno = EAGAIN;
  return io_error(err, "flock", pl.path());
}

// The whole content of a file open at fd, from its start.
bool read_fd(int fd, std::string &out) {
  out.clear();
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(size_t(st.st_size) + 1);
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, size_t(n));
    at += n;
  }
}

// Says once per context why a folder or file of changes is set aside; the
// log, which the process's contexts share, gets each line once.
void report_once(Context &ctx, const std::string &what, const std::string &line) {
  if (!ctx.reported.insert(what).second) return;
  if (ctx.report) {
    ctx.report(line);
    return;
  }
  static std::mutex lock;
  static std::set<std::string> logged;
  std::lock_guard<std::mutex> hold(lock);
  if (logged.insert(line).second) LOGERR("%s", line.c_str());
}

// Why a folder or file of changes cannot be trusted, or "": it must be root's
// or this user's and closed to group and others.
std::string distrust(const struct stat &st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "is owned by uid " + std::to_string(st.st_uid);
  if (st.st_mode & S_IWOTH) return "is writable by others";
  if (st.st_mode & S_IWGRP) return "is writable by its group";
  return {};
}

// A folder of changes: the checks of a folder whose files are trusted (every
// folder on the way included), then closed to its group too, opened once.
// With create, a missing folder is made (mode without group and other
// write). An empty Folder with errno and the reason in why on failure
// (ENOENT without create: missing).
Folder trusted_folder(const std::string &dir, bool create, mode_t mode, std::string &why) {
  Folder f = open_dir(dir, create, mode & ~mode_t(022), &why);
  if (!f) return f;
  struct stat st;
  if (fstat(f.fd(), &st) != 0) {
    why = "refusing folder " + dir + ": " + strerror(errno);
    return {};
  }
  std::string bad = distrust(st);
  if (!bad.empty()) {
    why = "refusing folder " + dir + ": " + dir + " " + bad;
    errno = EPERM;
    return {};
  }
  return f;
}

// Only the shared default save directory has a fallback; a folder the caller
// chose is its own to mend.
std::string fallback_of(const Context &ctx) {
  if (ctx.savedir != station::path("/tmp/.uci") || ctx.fallback_savedir == ctx.savedir) return {};
  return ctx.fallback_savedir;
}

// The folder changes are saved to: the save directory, or the fallback when
// the save directory exists and cannot be trusted, opened once. With
// create, the folder is made when missing. An empty Folder when neither
// can be used (why in err); a missing folder without create is a Folder
// without descriptor and with its path.
Folder save_folder(Context &ctx, bool create, std::string *err) {
  struct stat cst;
  mode_t mode = stat(ctx.confdir.c_str(), &cst) == 0 ? (cst.st_mode & 07777) : 0700;
  std::string why;
  Folder f = trusted_folder(ctx.savedir, create, mode, why);
  if (f) return f;
  if (errno == ENOENT && !create) return Folder(-1, ctx.savedir);
  std::string fallback = fallback_of(ctx);
  if (fallback.empty()) {
    report_once(ctx, ctx.savedir, why);
    if (err) *err = why;
    return {};
  }
  report_once(ctx, ctx.savedir, why + " (changes are saved in " + fallback + ")");
  std::string why2;
  f = trusted_folder(fallback, create, 0700, why2);
  if (f) return f;
  if (errno == ENOENT && !create) return Folder(-1, fallback);
  report_once(ctx, fallback, why2);
  if (err) *err = why2;
  return {};
}

// The folders of saved changes, oldest first: the fallback when it exists,
// can be trusted and is not the save folder itself, then the save folder
// (when one can be used). The fallback holds what was saved while the save
// directory was refused; that folder can go away or come back at any time
// and no process can tell when, so what the fallback holds is read beside
// the save folder's newer changes, and commit and revert clear both.
std::vector<Folder> save_folders(Context &ctx, bool create, std::string *err) {
  std::vector<Folder> dirs;
  Folder save_dir = save_folder(ctx, create, err);
  std::string fallback = fallback_of(ctx);
  if (!fallback.empty() && fallback != save_dir.path()) {
    std::string why;
    Folder f = trusted_folder(fallback, false, 0, why);
    if (f)
      dirs.push_back(std::move(f));
    else if (errno != ENOENT)
      report_once(ctx, fallback, why);
  }
  if (save_dir) dirs.push_back(std::move(save_dir));
  return dirs;
}

// Opens a file of changes: never through a link nor a FIFO, and only a
// regular file that distrust() accepts. -1 with errno ENOENT for a missing
// file; a refused one is reported (errno EPERM).
int open_changes(Context &ctx, const Folder &dir, const std::string &name, int mode = O_RDONLY) {
  const std::string path = dir.file(name);
  Fd f(openat(dir.fd(), name.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string bad;
  struct stat st;
  if (f.fd < 0) {
    if (errno == EISDIR)  // asked for writing
      bad = "is not a regular file";
    else if (errno == ELOOP)
      bad = "is a link";
    else
      return -1;
  } else if (fstat(f.fd, &st) != 0) {
    return -1;
  } else if (!S_ISREG(st.st_mode)) {
    bad = "is not a regular file";
  } else {
    bad = distrust(st);
  }
  if (!bad.empty()) {
    report_once(ctx, path, "refusing file " + path + ": " + bad);
    errno = EPERM;
    return -1;
  }
  int fd = f.fd;
  f.fd = -1;
  return fd;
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

// Removes ".<package>.XXXXXX" files in the folder: temporaries of
// write_atomic that a killed writer left. Called under the package's
// exclusive lock, which every writer of such a file holds while it exists.
void remove_stale_temporaries(const Folder &dir, std::string_view package) {
  int own = openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return;
  DIR *d = fdopendir(own);
  if (!d) {
    close(own);
    return;
  }
  std::string prefix = "." + std::string(package) + ".";
  while (dirent *e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() != prefix.size() + 6 || !n.starts_with(prefix)) continue;
    bool tmp = true;
    for (char c : n.substr(prefix.size()))
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) tmp = false;
    if (tmp) unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

// Replaces the file name of the folder atomically: temporary file beside
// it, fsync, rename. fill writes the content to the temporary file (false:
// a write failed). With hold, the new file is flock'ed before it appears and
// its descriptor returned there, so readers wait until the caller has
// finished. before_rename runs on the complete temporary file; false stops
// the write.
int write_atomic(const Folder &dir, const std::string &name, const std::function<bool(int)> &fill, mode_t mode,
                 std::string *err, Fd *hold = nullptr, const std::function<bool(int)> &before_rename = nullptr) {
  std::string tmp;
  Fd f;
  for (int i = 0; i < 100 && f.fd < 0; i++) {
    tmp = "." + name + "." + random_name_tail(6);
    f = Fd(openat(dir.fd(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0 && errno != EEXIST) break;
  }
  if (f.fd < 0) return io_error(err, "mkstemp", dir.file(tmp));
  const char *call = nullptr;
  std::string what = dir.file(tmp);
  if (!fill(f.fd)) {
    call = "write";
  } else if (fchmod(f.fd, mode) != 0) {
    call = "chmod";
  } else if (fsync(f.fd) != 0) {
    call = "fsync";
  } else if (hold && flock(f.fd, LOCK_EX) != 0) {
    call = "flock";
  } else if (before_rename && !before_rename(f.fd)) {
    call = "write";
    what = "the merge mark of " + dir.file(name);
  }
  int r = OK;
  if (call)
    r = io_error(err, call, what);
  else if (renameat(dir.fd(), tmp.c_str(), dir.fd(), name.c_str()) != 0)
    r = io_error(err, "rename", dir.file(tmp) + " to " + dir.file(name));
  if (r != OK) {
    unlinkat(dir.fd(), tmp.c_str(), 0);
    return r;
  }
  fsync(dir.fd());
  if (hold) *hold = std::move(f);
  return OK;
}

int write_atomic(const Folder &dir, const std::string &name, std::string_view data, mode_t mode, std::string *err) {
  return write_atomic(dir, name, [data](int fd) { return write_all(fd, data); }, mode, err);
}

constexpr std::string_view kMerged = "# merged ";

std::string merged_line(const struct stat &st) {
  return std::string(kMerged) + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n";
}

// Drops from the text of a delta file the lines that a commit interrupted
// by a crash has already merged into the package file (package: its status
// now, nullptr when there is none): a commit appends a line naming the new
// file before putting it in place, so while that file is in place, what
// precedes the line is in it.
void drop_merged(std::string &text, const struct stat *package) {
  if (!package || text.find(kMerged) == std::string::npos) return;
  std::string mark = merged_line(*package);
  for (size_t pos = text.rfind(mark); pos != std::string::npos;
       pos = pos ? text.rfind(mark, pos - 1) : std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') {
      text.erase(0, pos + mark.size());
      break;
    }
  }
}

// Appends lines to the delta file open at fd (O_APPEND) under the package's
// exclusive lock. A last line without its line feed (a writer that died in
// the middle of it) is completed when it reads as a whole change and cut
// off otherwise. The length before the append goes to before.
int append_delta_fd(int fd, const std::string &path, std::string_view lines, std::string *err,
                    off_t *before = nullptr) {
  struct stat st;
  if (fstat(fd, &st) != 0) return io_error(err, "stat", path);
  off_t size = st.st_size;
  std::string data;
  char last = '\n';
  if (size > 0 && pread(fd, &last, 1, size - 1) != 1) return io_error(err, "read", path);
  if (last != '\n') {
    std::string text, pkg;
    Delta d;
    if (!read_fd(fd, text)) return io_error(err, "read", path);
    size_t nl = text.rfind('\n');
    size_t start = nl == std::string::npos ? 0 : nl + 1;
    if (parse_delta_line(std::string_view(text).substr(start), pkg, d)) {
      data = "\n";
    } else {
      size = off_t(start);
      if (ftruncate(fd, size) != 0) return io_error(err, "truncate", path);
    }
  }
  data += lines;
  if (before) *before = size;
  if (!write_all(fd, data) || fdatasync(fd) != 0) {
    int r = io_error(err, "write", path);
    if (ftruncate(fd, size) != 0) return r;
    return r;
  }
  return OK;
}

// The same for the file name of the folder, made when missing (never
// through a link).
int append_delta(const Folder &dir, const std::string &name, std::string_view lines, std::string *err) {
  Fd f(openat(dir.fd(), name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd < 0) return io_error(err, "open", dir.file(name));
  return append_delta_fd(f.fd, dir.file(name), lines, err);
}

// The folders whose deltas apply to a package, in order: further delta
// directories first, then the folders of saved changes (see save_folders),
// each once; folders that cannot be trusted are left out.
std::vector<Folder> delta_dirs(Context &ctx) {
  std::vector<Folder> saves = save_folders(ctx, false, nullptr);
  std::vector<Folder> dirs;
  std::vector<std::string> seen;
  for (const auto &f : saves) seen.push_back(f.path());
  for (const auto &d : ctx.delta_paths) {
    if (d == ctx.savedir || std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
    seen.push_back(d);
    std::string why;
    Folder f = trusted_folder(d, false, 0, why);
    if (f)
      dirs.push_back(std::move(f));
    else if (errno != ENOENT)
      report_once(ctx, d, why);
  }
  for (auto &f : saves) dirs.push_back(std::move(f));
  return dirs;
}

// A file of changes that a commit merged, emptied once the new package file
// is in place.
struct Merged {
  std::string path;
  Fd fd;              // open for reading and appending
  off_t before = -1;  // its length before the merge mark, once appended
};

// Reads the files of changes of the package, in the order of delta_dirs, and
// hands each change to use (package: the status of the package file the
// changes apply to, nullptr when there is none). A file reached by two
// paths is read once; a missing or refused file is left out. With merge (a
// commit's), every file is opened for writing too and those that hold
// something go to merge; a file that cannot be opened so fails the read
// (ERR_IO, the reason in ctx.error), as its changes would be merged and
// then applied a second time.
int read_deltas(Context &ctx, const Package &pkg, const struct stat *package, std::vector<Merged> *merge,
                const std::function<void(const Delta &)> &use) {
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const auto &dir : delta_dirs(ctx)) {
    Fd f(open_changes(ctx, dir, pkg.name, merge ? O_RDWR | O_APPEND : O_RDONLY));
    struct stat st;
    if (f.fd < 0) {
      if (errno == ENOENT || errno == EPERM || !merge) continue;
      return io_error(&ctx.error, "open", dir.file(pkg.name));
    }
    if (fstat(f.fd, &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
    std::string text;
    if (!read_fd(f.fd, text)) {
      if (!merge) continue;
      return io_error(&ctx.error, "read", dir.file(pkg.name));
    }
    if (merge && !text.empty()) merge->push_back(Merged{dir.file(pkg.name), std::move(f)});
    drop_merged(text, package);
    if (text.empty()) continue;
    std::vector<std::pair<std::string, Delta>> deltas;
    parse_deltas(text, deltas);
    for (const auto &[name, d] : deltas)
      if (name == pkg.name) use(d);
  }
  return OK;
}

// Applies the files of changes to the package; changes that no longer apply
// are skipped. Returns how many applied, or -1 when read_deltas fails.
int apply_deltas(Context &ctx, Package &pkg, const struct stat *package, bool keep_saved,
                 std::vector<Merged> *merge = nullptr) {
  int applied = 0;
  int r = read_deltas(ctx, pkg, package, merge, [&](const Delta &d) {
    if (keep_saved) pkg.saved.push_back(d);
    if (apply(pkg, d) == OK) applied++;
  });
  return r == OK ? applied : -1;
}

}  // namespace

std::string package_path(const Context &ctx, std::string_view package) {
  if (!ctx.conf2dir.empty()) {
    std::string p = join(ctx.conf2dir, package);
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  // The name only: what is read is opened through the folder's descriptor.
  if (tmp_twin(ctx.confdir).empty()) return join(ctx.confdir, package);
  Folder f = open_tmp_dir(ctx.confdir, false, 0);
  return f.path().empty() ? std::string() : join(f.path(), package);
}

std::string change_file(Context &ctx, std::string_view package) {
  if (!valid_package_name(package)) return {};
  Folder dir = save_folder(ctx, false, nullptr);
  return dir.path().empty() ? std::string() : join(dir.path(), package);
}

namespace {

// Reads the lines of a file (each with its line feed) through a small
// buffer, so that a large package is never held whole as text beside its
// parsed form.
struct LineReader {
  int fd;
  char buf[64 * 1024];
  size_t pos = 0, len = 0;
  bool eof = false;
  int failed = 0;      // errno of a failed read
  int feeds = 0;       // line feeds read
  size_t last = 0;     // length of the last line read
  bool cut = false;    // the last line read has no line feed

  explicit LineReader(int f) : fd(f) {}
  bool next(std::string &line) {
    line.clear();
    for (;;) {
      if (pos == len) {
        if (eof || failed) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n < 0) failed = errno;
          eof = n == 0;
          break;
        }
        pos = 0;
        len = size_t(n);
      }
      const char *nl = static_cast<const char *>(memchr(buf + pos, '\n', len - pos));
      size_t end = nl ? size_t(nl - buf) + 1 : len;
      line.append(buf + pos, end - pos);
      pos = end;
      if (nl) {
        feeds++;
        last = line.size();
        cut = false;
        return true;
      }
    }
    if (line.empty() || failed) return false;
    last = line.size();
    cut = true;
    return true;
  }
};

// Reads and parses the package file open at fd.
int parse_file(Context &ctx, const std::string &path, std::string_view package, int fd,
               std::vector<Package> &out) {
  ParseOptions opts;
  opts.strict = ctx.strict;
  opts.print_errors = ctx.print_parse_errors;
  auto reader = std::make_unique<LineReader>(fd);
  int r = parse_stream([&](std::string &line) { return reader->next(line); }, package, out, ctx.parse, opts);
  if (reader->failed) {
    errno = reader->failed;
    return io_error(&ctx.error, "read", path);
  }
  if (r == OK && ctx.refuse_cut && reader->cut) {
    int line = reader->feeds;
    ctx.parse = ParseError{"last line has no line feed (file cut short?)", line, int(reader->last), line + 1};
    r = ERR_PARSE;
  }
  if (r == ERR_PARSE)
    ctx.error = path + ":" + std::to_string(ctx.parse.file_line) + ": " + ctx.parse.reason;
  return r;
}

// The folder's identity, to tell later whether a package still lives there.
void note_folder(Package &pkg, const Place &pl, const struct stat &file) {
  struct stat st;
  if (pl.dir && fstat(pl.dir.fd(), &st) == 0) {
    pkg.dir_dev = st.st_dev;
    pkg.dir_ino = st.st_ino;
  }
  pkg.file_mode = file.st_mode & 07777;
  pkg.path = pl.path();
}

// A package read from a folder that is no longer the one in use (removed,
// say by a clean-up, and made anew, or taken by another user and set aside
// for its twin) and whose file the folder in use does not hold.
bool moved(const Package &pkg, const Place &pl) {
  if (pkg.dir_ino == 0) return false;
  struct stat st;
  if (!pl.dir || fstat(pl.dir.fd(), &st) != 0) return true;
  return st.st_dev != pkg.dir_dev || st.st_ino != pkg.dir_ino;
}

int commit_package(Context &ctx, std::string_view package, bool overwrite, bool move);

}  // namespace

int load(Context &ctx, std::string_view package, Package **out) {
  if (!valid_package_name(package)) return ERR_INVAL;
  Place pl;
  int r = package_place(ctx, package, false, false, pl);
  if (r != OK) return r;
  struct stat st;
  if (pl.dir && !pl.dir.shared && stat_in(pl.dir, pl.name, st) == 0 && !S_ISREG(st.st_mode)) return ERR_NOTFOUND;
  Fd lock;
  r = lock_file(pl, LOCK_SH, lock, &ctx.error);
  if (r != OK) {
    if (r == ERR_NOTFOUND) ctx.error = pl.path() + ": no such package";
    return r;
  }
  ctx.loads++;
  std::vector<Package> parsed;
  const std::string path = pl.path();
  r = parse_file(ctx, path, package, lock.fd, parsed);
  if (r != OK) return r;
  Package &pkg = parsed.front();
  if (fstat(lock.fd, &st) != 0) return io_error(&ctx.error, "stat", path);
  note_folder(pkg, pl, st);
  apply_deltas(ctx, pkg, &st, true);
  // A reload keeps the Package object, so pointers to it stay valid.
  auto &slot = ctx.packages[std::string(package)];
  if (!slot) slot = std::make_unique<Package>();
  *slot = std::move(pkg);
  if (out) *out = slot.get();
  return OK;
}

void unload(Context &ctx, std::string_view package) {
  auto it = ctx.packages.find(package);
  if (it != ctx.packages.end()) ctx.packages.erase(it);
}

std::vector<std::string> list_packages(const Context &ctx) {
  std::vector<std::string> names;
  for (const std::string *path : {&ctx.confdir, &ctx.conf2dir}) {
    if (path->empty()) continue;
    Dir dir;
    if (open_config_folder(*path, false, false, dir, nullptr) != OK || !dir) continue;
    int own = openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = own < 0 ? nullptr : fdopendir(own);
    if (!d) {
      if (own >= 0) close(own);
      continue;
    }
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.' || !valid_package_name(e->d_name)) continue;
      struct stat st;
      if (stat_in(dir, e->d_name, st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

namespace {

// Names of sections that the package's files on disk hold or create.
std::set<std::string> names_on_disk(Context &ctx, const Package &pkg) {
  std::set<std::string> names;
  std::string text;
  std::vector<Package> parsed;
  std::string err;
  struct stat st;
  bool have = false;
  Place pl;
  if (package_place(ctx, pkg.name, false, false, pl) == OK && pl.dir) {
    Fd f(open_in(pl.dir, pl.name, O_RDONLY, 0, nullptr));
    if (f.fd >= 0 && fstat(f.fd, &st) == 0 && read_fd(f.fd, text)) {
      have = true;
      if (parse(text, pl.path(), pkg.name, parsed, err) == OK)
        for (const auto &s : parsed.front().sections) names.insert(s.name);
    }
  }
  read_deltas(ctx, pkg, have ? &st : nullptr, nullptr, [&](const Delta &d) {
    names.insert(d.section);
    if (d.cmd == Cmd::Rename && d.option.empty()) names.insert(d.value);
  });
  return names;
}

// A section added here whose generated name another process has used since
// this one loaded the package gets a new name, so the two stay apart.
void rename_clashing_sections(Context &ctx, Package &pkg) {
  std::set<std::string> disk;
  bool read = false;
  for (size_t i = 0; i < pkg.pending.size(); i++) {
    Delta &d = pkg.pending[i];
    if (d.cmd != Cmd::AddList || !d.option.empty()) continue;
    if (!read) {
      disk = names_on_disk(ctx, pkg);
      read = true;
    }
    if (!disk.count(d.section)) continue;
    std::string old = d.section, fresh;
    do {
      fresh = anonymous_name(pkg, d.value);
      pkg.n_section++;
    } while (disk.count(fresh));
    if (Section *s = pkg.find(old)) {
      pkg.index_renamed(old, fresh, size_t(s - pkg.sections.data()));
      s->name = fresh;
    }
    for (size_t j = i; j < pkg.pending.size(); j++)
      if (pkg.pending[j].section == old) pkg.pending[j].section = fresh;
  }
}


// A file of changes in the save folder that cannot be trusted is moved aside
// (".<package>.refused") before a save writes a new one in its place.
int set_aside(Context &ctx, const Folder &dir, std::string_view package) {
  const std::string name(package);
  Fd f(open_changes(ctx, dir, name));
  if (f.fd >= 0 || errno != EPERM) return OK;
  std::string aside = "." + name + ".refused";
  if (renameat(dir.fd(), name.c_str(), dir.fd(), aside.c_str()) != 0)
    return io_error(&ctx.error, "rename", dir.file(name) + " to " + dir.file(aside));
  return OK;
}

}  // namespace

int save(Context &ctx, std::string_view package) {
  auto it = ctx.packages.find(package);
  if (it == ctx.packages.end()) return ERR_NOTFOUND;
  Package &pkg = *it->second;
  if (pkg.pending.empty()) return OK;
  Place pl;
  int r = package_place(ctx, package, false, false, pl);
  if (r != OK) return r;
  if (pkg.path.empty()) pkg.path = pl.path();
  Folder dir = save_folder(ctx, true, &ctx.error);
  if (!dir) return ERR_IO;
  Fd lock;
  r = lock_file(pl, LOCK_EX, lock, &ctx.error);
  // The folder the package was read from is gone or set aside: the package
  // as this process holds it is written where it lives now.
  if (r == ERR_NOTFOUND && moved(pkg, pl)) return commit_package(ctx, package, true, true);
  if (r != OK) return r;
  r = set_aside(ctx, dir, package);
  if (r != OK) return r;
  rename_clashing_sections(ctx, pkg);
  std::string lines;
  for (const Delta &d : pkg.pending) lines += format_delta(package, d) + "\n";
  r = append_delta(dir, std::string(package), lines, &ctx.error);
  if (r == OK) {
    pkg.saved.insert(pkg.saved.end(), pkg.pending.begin(), pkg.pending.end());
    pkg.pending.clear();
  }
  return r;
}

int commit(Context &ctx, std::string_view package, bool overwrite) {
  return commit_package(ctx, package, overwrite, false);
}

namespace {

// commit; with move (a loaded package whose folder went, see moved()) the
// memory image is written into the folder in use, made when missing.
int commit_package(Context &ctx, std::string_view package, bool overwrite, bool move) {
  auto it = ctx.packages.find(package);
  // A package that is not loaded is committed from its files alone (without
  // holding it in memory twice).
  Package *mem = it == ctx.packages.end() ? nullptr : it->second.get();
  if (!mem && (overwrite || !valid_package_name(package))) return ERR_NOTFOUND;
  // An imported package (no file read) goes to the configuration folder.
  Place pl;
  int r = package_place(ctx, package, true, move, pl, !(mem && mem->path.empty()));
  if (r != OK) return r;
  struct stat st;
  if (!mem && pl.dir && stat_in(pl.dir, pl.name, st) == 0 && !S_ISREG(st.st_mode)) return ERR_NOTFOUND;
  // A new file takes the mode of the configuration folder's file of that
  // name (of the file it was read from, for a package that moved), else
  // 0600.
  mode_t create_mode = 0;
  if (move) {
    create_mode = mem->file_mode ? mem->file_mode : 0600;
  } else if (overwrite) {
    Place conf;
    create_mode = package_place(ctx, package, false, false, conf, false) == OK && conf.dir &&
                          stat_in(conf.dir, conf.name, st) == 0
                      ? (st.st_mode & 07777)
                      : 0600;
  }
  std::string err;
  std::vector<Folder> saves = save_folders(ctx, false, &err);
  if (!err.empty()) {
    ctx.error = err;
    return ERR_IO;
  }
  Fd lock;
  r = lock_file(pl, LOCK_EX, lock, &ctx.error, create_mode, move);
  if (r == ERR_NOTFOUND && mem && !move && moved(*mem, pl)) return commit_package(ctx, package, true, true);
  if (r != OK) {
    if (r == ERR_NOTFOUND && !mem) ctx.error = pl.path() + ": no such package";
    return r;
  }
  // A package file that is a link (in a folder outside /tmp) is written
  // where the link points to.
  Folder target_dir;
  std::string target_name = pl.name;
  if (!pl.dir.shared && fstatat(pl.dir.fd(), pl.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    if (char *real = realpath(pl.path().c_str(), nullptr)) {
      std::string target = real;
      free(real);
      size_t slash = target.rfind('/');
      target_name = target.substr(slash + 1);
      target_dir = open_dir(slash == 0 ? "/" : target.substr(0, slash), false, 0, &ctx.error);
      if (!target_dir) return io_error(&ctx.error, "open", target);
    }
  }
  const Folder &dir = target_dir ? target_dir : pl.dir.f;
  remove_stale_temporaries(dir, target_name);
  for (const auto &d : saves) remove_stale_temporaries(d, package);
  struct stat now;
  const struct stat *on_disk = fstat(lock.fd, &now) == 0 ? &now : nullptr;
  // The files of changes merged (every folder's the package was read with),
  // each emptied once the new file is in place. A refused file was not
  // merged and stays as it is.
  std::vector<Merged> merged;
  // The package written: the memory image, or the file as it is on disk now
  // plus its changes.
  std::unique_ptr<Package> disk;
  if (overwrite) {
    // An imported package replaces the file and leaves the changes alone.
    if (mem->has_delta && read_deltas(ctx, *mem, on_disk, &merged, [](const Delta &) {}) != OK) return ERR_IO;
  } else {
    disk = std::make_unique<Package>();
    {
      if (!mem) ctx.loads++;  // read in place of a load
      std::vector<Package> parsed;
      r = parse_file(ctx, pl.path(), package, lock.fd, parsed);
      if (r != OK) return r;
      *disk = std::move(parsed.front());
    }
    disk->path = pl.path();
    int changed = apply_deltas(ctx, *disk, on_disk, false, &merged);
    if (changed < 0) return ERR_IO;
    if (mem)
      for (const Delta &d : mem->pending)
        if (apply(*disk, d) == OK) changed++;
    if (changed == 0) {  // nothing to commit: the file stays as it is
      if (mem) mem->pending.clear();
      return OK;
    }
  }
  const Package &image = disk ? *disk : *mem;
  mode_t mode = on_disk ? (now.st_mode & 07777) : 0600;
  Fd hold;
  // The new file is complete on disk before the deltas name it; they name it
  // before it replaces the old one.
  r = write_atomic(
      dir, target_name,
      [&](int fd) {
        return export_package(image, false, ctx.export_names,
                              [fd](std::string_view piece) { return write_all(fd, piece); });
      },
      mode, &ctx.error, &hold, [&](int fd) {
        struct stat nst;
        if (fstat(fd, &nst) != 0) return merged.empty();
        for (auto &m : merged) {
          off_t before = 0;
          if (append_delta_fd(m.fd.fd, m.path, merged_line(nst), nullptr, &before) != OK) return false;
          m.before = before;
        }
        return true;
      });
  if (r != OK) {
    // The new file never took the old one's place: the marks must not stay.
    for (auto &m : merged)
      if (m.before > 0 && ftruncate(m.fd.fd, m.before) != 0) {}
    return r;
  }
  for (const auto &m : merged)
    if (ftruncate(m.fd.fd, 0) == 0) fsync(m.fd.fd);
  if (!mem) return OK;
  if (disk) *mem = std::move(*disk);
  mem->pending.clear();
  mem->saved.clear();
  mem->has_delta = true;
  if (fstat(hold.fd, &st) == 0) note_folder(*mem, pl, st);
  return OK;
}

}  // namespace

int chmod_package(Context &ctx, std::string_view package, mode_t mode) {
  if (!valid_package_name(package)) return ERR_INVAL;
  auto it = ctx.packages.find(package);
  Place pl;
  int r = package_place(ctx, package, true, false, pl, !(it != ctx.packages.end() && it->second->path.empty()));
  if (r != OK) return r;
  if (!pl.dir) return ERR_NOTFOUND;
  std::string why;
  Fd f(open_in(pl.dir, pl.name, O_RDONLY, 0, &why));
  if (f.fd < 0) {
    if (errno == ENOENT) return ERR_NOTFOUND;
    if (!why.empty()) {
      ctx.error = "refusing file " + pl.path() + ": " + why;
      return ERR_IO;
    }
    return io_error(&ctx.error, "open", pl.path());
  }
  if (fchmod(f.fd, mode) != 0) return io_error(&ctx.error, "chmod", pl.path());
  return OK;
}

int revert(Context &ctx, Ptr &ptr) {
  if (!ptr.p) return ERR_NOTFOUND;
  int r = save(ctx, ptr.package);
  if (r != OK) return r;
  std::string section = ptr.section, option = ptr.option;
  auto matches = [&](const Delta &d) {
    return (section.empty() || d.section == section) && (option.empty() || d.option == option);
  };
  Place pl;
  r = package_place(ctx, ptr.package, true, false, pl, !ptr.p->path.empty());
  if (r != OK) return r;
  std::string err;
  std::vector<Folder> saves = save_folders(ctx, false, &err);
  if (!err.empty()) {
    ctx.error = err;
    return ERR_IO;
  }
  Fd lock;
  r = lock_file(pl, LOCK_EX, lock, &ctx.error);
  if (r != OK) return r;
  struct stat now;
  const struct stat *on_disk = fstat(lock.fd, &now) == 0 ? &now : nullptr;
  for (const auto &dir : saves) {
    remove_stale_temporaries(dir, ptr.package);
    Fd f(open_changes(ctx, dir, ptr.package));
    if (f.fd < 0) continue;
    std::string text;
    if (!read_fd(f.fd, text)) return io_error(&ctx.error, "read", dir.file(ptr.package));
    drop_merged(text, on_disk);
    std::vector<std::pair<std::string, Delta>> deltas;
    parse_deltas(text, deltas);
    std::string kept;
    for (const auto &[name, d] : deltas)
      if (!matches(d)) kept += format_delta(ptr.package, d) + "\n";
    // The file stays, empty when every change went.
    r = write_atomic(dir, ptr.package, kept, 0600, &ctx.error);
    if (r != OK) return r;
  }
  lock = Fd();  // load takes its own (shared) lock
  Package *pkg = nullptr;
  r = load(ctx, ptr.package, &pkg);
  if (r != OK) return r;
  ptr.p = pkg;
  ptr.s = nullptr;
  ptr.o = nullptr;
  return OK;
}

std::vector<Delta> changes(Context &ctx, std::string_view package) {
  auto it = ctx.packages.find(package);
  if (it == ctx.packages.end()) {
    if (load(ctx, package) != OK) return {};
    it = ctx.packages.find(package);
  }
  std::vector<Delta> out = it->second->saved;
  out.insert(out.end(), it->second->pending.begin(), it->second->pending.end());
  return out;
}

}  // namespace uci
