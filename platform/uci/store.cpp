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

// Opens the file and takes the flock. The file may be replaced by a rename
// while we wait, so the lock counts only when it is on the current file.
int lock_file(const std::string &path, int op, Fd &out, std::string *err, mode_t create = 0) {
  for (int tries = 0; tries < 1000; tries++) {
    Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), create));
    if (f.fd < 0) {
      if (errno == ENOENT) return ERR_NOTFOUND;
      return io_error(err, "open", path);
    }
    while (flock(f.fd, op) != 0)
      if (errno != EINTR) return io_error(err, "flock", path);
    struct stat a, b;
    if (fstat(f.fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
        a.st_dev == b.st_dev) {
      out = std::move(f);
      return OK;
    }
  }
  errno = EAGAIN;
  return io_error(err, "flock", path);
}

bool read_fd(int fd, std::string &out) {
  out.clear();
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(size_t(st.st_size) + 1);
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
int read_file(const std::string &path, std::string &out, std::string *err) {
  out.clear();
  Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return errno == ENOENT ? OK : io_error(err, "open", path);
  return read_fd(f.fd, out) ? OK : io_error(err, "read", path);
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

// A folder of changes: the checks of a folder whose files are trusted by name
// (every folder on the way included), then closed to its group too. With
// create, a missing folder is made (mode without group and other write).
// 0, or -1 with errno and the reason in why (ENOENT without create: missing).
int trusted_folder(const std::string &dir, bool create, mode_t mode, std::string &why) {
  if (check_dir(dir, create, mode & ~mode_t(022), &why) != 0) return -1;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    why = "refusing folder " + dir + ": " + strerror(errno);
    return -1;
  }
  std::string bad = distrust(st);
  if (!bad.empty()) {
    why = "refusing folder " + dir + ": " + dir + " " + bad;
    errno = EPERM;
    return -1;
  }
  return 0;
}

// Only the shared default save directory has a fallback; a folder the caller
// chose is its own to mend.
std::string fallback_of(const Context &ctx) {
  if (ctx.savedir != station::path("/tmp/.uci") || ctx.fallback_savedir == ctx.savedir) return {};
  return ctx.fallback_savedir;
}

// The folder changes are saved to: the save directory, or the fallback when
// the save directory exists and cannot be trusted. With create, the folder
// is made when missing. "" when neither can be used (why in err); a missing
// folder without create is returned as it is.
std::string save_folder(Context &ctx, bool create, std::string *err) {
  struct stat cst;
  mode_t mode = stat(ctx.confdir.c_str(), &cst) == 0 ? (cst.st_mode & 07777) : 0700;
  std::string why;
  if (trusted_folder(ctx.savedir, create, mode, why) == 0 || (errno == ENOENT && !create)) return ctx.savedir;
  std::string fallback = fallback_of(ctx);
  if (fallback.empty()) {
    report_once(ctx, ctx.savedir, why);
    if (err) *err = why;
    return {};
  }
  report_once(ctx, ctx.savedir, why + " (changes are saved in " + fallback + ")");
  std::string why2;
  if (trusted_folder(fallback, create, 0700, why2) == 0 || (errno == ENOENT && !create)) return fallback;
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
std::vector<std::string> save_folders(Context &ctx, bool create, std::string *err) {
  std::vector<std::string> dirs;
  std::string save_dir = save_folder(ctx, create, err);
  std::string fallback = fallback_of(ctx);
  if (!fallback.empty() && fallback != save_dir) {
    std::string why;
    if (trusted_folder(fallback, false, 0, why) == 0)
      dirs.push_back(fallback);
    else if (errno != ENOENT)
      report_once(ctx, fallback, why);
  }
  if (!save_dir.empty()) dirs.push_back(save_dir);
  return dirs;
}

// Opens a file of changes for reading: never through a link nor a FIFO, and
// only a regular file that distrust() accepts. -1 with errno ENOENT for a
// missing file; a refused one is reported (errno EPERM).
int open_changes(Context &ctx, const std::string &path, int mode = O_RDONLY) {
  Fd f(open(path.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

// Reads a file of changes (see open_changes); a missing or refused file is
// empty.
int read_changes(Context &ctx, const std::string &path, std::string &out, std::string *err) {
  out.clear();
  Fd f(open_changes(ctx, path));
  if (f.fd < 0) return errno == ENOENT || errno == EPERM ? OK : io_error(err, "open", path);
  return read_fd(f.fd, out) ? OK : io_error(err, "read", path);
}

void sync_dir(const std::string &path);

// Empties a file of changes, never through a link.
void truncate_changes(const std::string &path) {
  Fd f(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (f.fd >= 0 && fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(f.fd, 0) == 0) sync_dir(path);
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

// Removes ".<package>.XXXXXX" files in dir: temporaries of write_atomic that
// a killed writer left. Called under the package's exclusive lock, which
// every writer of such a file holds while it exists.
void remove_stale_temporaries(const std::string &dir, std::string_view package) {
  DIR *d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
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

std::string dir_of(const std::string &path) { return path.substr(0, path.rfind('/') + 1); }

// Replaces the file atomically: temporary file beside it, fsync, rename.
// fill writes the content to the temporary file (false: a write failed).
// With hold, the new file is flock'ed before it appears and its descriptor
// returned there, so readers wait until the caller has finished.
// before_rename runs on the complete temporary file; false stops the write.
int write_atomic(const std::string &path, const std::function<bool(int)> &fill, mode_t mode,
                 std::string *err, Fd *hold = nullptr,
                 const std::function<bool(int)> &before_rename = nullptr) {
  size_t slash = path.rfind('/');
  std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
  Fd f(mkostemp(tmp.data(), O_CLOEXEC));
  if (f.fd < 0) return io_error(err, "mkstemp", tmp);
  const char *call = nullptr;
  std::string what = tmp;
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
    what = "the merge mark of " + path;
  }
  int r = OK;
  if (call)
    r = io_error(err, call, what);
  else if (::rename(tmp.c_str(), path.c_str()) != 0)
    r = io_error(err, "rename", tmp + " to " + path);
  if (r != OK) {
    unlink(tmp.c_str());
    return r;
  }
  sync_dir(path);
  if (hold) *hold = std::move(f);
  return OK;
}

int write_atomic(const std::string &path, std::string_view data, mode_t mode, std::string *err) {
  return write_atomic(path, [data](int fd) { return write_all(fd, data); }, mode, err);
}

constexpr std::string_view kMerged = "# merged ";

std::string merged_line(const struct stat &st) {
  return std::string(kMerged) + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n";
}

// Drops from the text of a delta file the lines that a commit interrupted
// by a crash has already merged into the package file: a commit appends a
// line naming the new file before putting it in place, so while that file is
// in place, what precedes the line is in it.
void drop_merged(std::string &text, const std::string &package_path) {
  if (text.find(kMerged) == std::string::npos) return;
  struct stat st;
  if (stat(package_path.c_str(), &st) != 0) return;
  std::string mark = merged_line(st);
  for (size_t pos = text.rfind(mark); pos != std::string::npos;
       pos = pos ? text.rfind(mark, pos - 1) : std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') {
      text.erase(0, pos + mark.size());
      break;
    }
  }
}

// Reads a delta file (see read_changes) without its merged lines.
int read_delta(Context &ctx, const std::string &delta_path, const std::string &package_path,
               std::string &out, std::string *err) {
  int r = read_changes(ctx, delta_path, out, err);
  if (r == OK) drop_merged(out, package_path);
  return r;
}

// Appends lines to the delta file under the package's exclusive lock. A last
// line without its line feed (a writer that died in the middle of it) is
// completed when it reads as a whole change and cut off otherwise. The
// length before the append goes to before.
int append_delta(const std::string &path, std::string_view lines, std::string *err,
                 off_t *before = nullptr) {
  Fd f(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd < 0) return io_error(err, "open", path);
  struct stat st;
  if (fstat(f.fd, &st) != 0) return io_error(err, "stat", path);
  off_t size = st.st_size;
  std::string data;
  char last = '\n';
  if (size > 0 && pread(f.fd, &last, 1, size - 1) != 1) return io_error(err, "read", path);
  if (last != '\n') {
    std::string text, pkg;
    Delta d;
    if (!read_fd(f.fd, text)) return io_error(err, "read", path);
    size_t nl = text.rfind('\n');
    size_t start = nl == std::string::npos ? 0 : nl + 1;
    if (parse_delta_line(std::string_view(text).substr(start), pkg, d)) {
      data = "\n";
    } else {
      size = off_t(start);
      if (ftruncate(f.fd, size) != 0) return io_error(err, "truncate", path);
    }
  }
  data += lines;
  if (before) *before = size;
  if (!write_all(f.fd, data) || fdatasync(f.fd) != 0) {
    int r = io_error(err, "write", path);
    if (ftruncate(f.fd, size) != 0) return r;
    return r;
  }
  return OK;
}

// The directories whose deltas apply to a package, in order (the folders
// of saved changes last, see save_folders, which go to saves), each once;
// folders that cannot be trusted are left out.
std::vector<std::string> delta_dirs(Context &ctx, std::vector<std::string> &saves) {
  saves = save_folders(ctx, false, nullptr);
  std::vector<std::string> dirs;
  for (const auto &d : ctx.delta_paths) {
    if (d == ctx.savedir || std::find(saves.begin(), saves.end(), d) != saves.end() ||
        std::find(dirs.begin(), dirs.end(), d) != dirs.end())
      continue;
    std::string why;
    if (trusted_folder(d, false, 0, why) == 0)
      dirs.push_back(d);
    else if (errno != ENOENT)
      report_once(ctx, d, why);
  }
  dirs.insert(dirs.end(), saves.begin(), saves.end());
  return dirs;
}

// A file of changes that a commit merged, emptied once the new package file
// is in place.
struct Merged {
  std::string path;
  Fd fd;
  off_t before = -1;  // its length before the merge mark, once appended
};

// Reads the files of changes of the package, in the order of delta_dirs, and
// hands each change to use. A file reached by two paths is read once; a
// missing or refused file is left out. With merge (a commit's), every file is
// opened for writing too and those that hold something go to merge; a file
// that cannot be opened so fails the read (ERR_IO, the reason in ctx.error),
// as its changes would be merged and then applied a second time.
int read_deltas(Context &ctx, const Package &pkg, std::vector<Merged> *merge,
                const std::function<void(const Delta &)> &use) {
  std::vector<std::string> saves;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const auto &dir : delta_dirs(ctx, saves)) {
    std::string path = join(dir, pkg.name);
    Fd f(open_changes(ctx, path, merge ? O_RDWR : O_RDONLY));
    struct stat st;
    if (f.fd < 0) {
      if (errno == ENOENT || errno == EPERM || !merge) continue;
      return io_error(&ctx.error, "open", path);
    }
    if (fstat(f.fd, &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
    std::string text;
    if (!read_fd(f.fd, text)) {
      if (!merge) continue;
      return io_error(&ctx.error, "read", path);
    }
    if (merge && !text.empty()) merge->push_back(Merged{path, std::move(f)});
    drop_merged(text, pkg.path);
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
int apply_deltas(Context &ctx, Package &pkg, bool keep_saved, std::vector<Merged> *merge = nullptr) {
  int applied = 0;
  int r = read_deltas(ctx, pkg, merge, [&](const Delta &d) {
    if (keep_saved) pkg.saved.push_back(d);
    if (apply(pkg, d) == OK) applied++;
  });
  return r == OK ? applied : -1;
}

}  // namespace

namespace {

// The folder packages are read from and committed to: the configuration
// directory, or its private twin when that is a folder under /tmp another
// user took (tmp_dir), so that every process and the tool meet in the same
// folder and nothing that user wrote is read. "" when neither can be used.
std::string conf_folder(const Context &ctx) { return tmp_dir(ctx.confdir, false, 0); }

// The package's file in that folder, or "" (no folder can be used).
std::string conf_file(const Context &ctx, std::string_view package) {
  std::string dir = conf_folder(ctx);
  return dir.empty() ? std::string() : join(dir, package);
}

}  // namespace

std::string package_path(const Context &ctx, std::string_view package) {
  if (!ctx.conf2dir.empty()) {
    std::string p = join(ctx.conf2dir, package);
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return conf_file(ctx, package);
}

std::string change_file(Context &ctx, std::string_view package) {
  if (!valid_package_name(package)) return {};
  std::string dir = save_folder(ctx, false, nullptr);
  return dir.empty() ? std::string() : join(dir, package);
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

}  // namespace

int load(Context &ctx, std::string_view package, Package **out) {
  if (!valid_package_name(package)) return ERR_INVAL;
  std::string path = package_path(ctx, package);
  if (path.empty()) {
    ctx.error = "refusing folder " + ctx.confdir;
    return ERR_IO;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return ERR_NOTFOUND;
  Fd lock;
  int r = lock_file(path, LOCK_SH, lock, &ctx.error);
  if (r != OK) {
    if (r == ERR_NOTFOUND) ctx.error = path + ": no such package";
    return r;
  }
  ctx.loads++;
  std::vector<Package> parsed;
  r = parse_file(ctx, path, package, lock.fd, parsed);
  if (r != OK) return r;
  Package &pkg = parsed.front();
  pkg.path = path;
  apply_deltas(ctx, pkg, true);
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
  for (const std::string &dir : {conf_folder(ctx), ctx.conf2dir}) {
    if (dir.empty()) continue;
    DIR *d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.' || !valid_package_name(e->d_name)) continue;
      struct stat st;
      if (stat(join(dir, e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        names.emplace_back(e->d_name);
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
  if (read_file(pkg.path, text, nullptr) == OK && parse(text, pkg.path, pkg.name, parsed, err) == OK)
    for (const auto &s : parsed.front().sections) names.insert(s.name);
  read_deltas(ctx, pkg, nullptr, [&](const Delta &d) {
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

// The folders a commit or revert writes in must be closed to other users:
// the package's own and the folders of saved changes (see save_folders,
// which go to saves; the save folder in use is last). ERR_IO with the
// reason in ctx.error when the package's folder or the save folder is
// refused.
int check_write_dirs(Context &ctx, const std::string &package_path, std::vector<std::string> &saves) {
  // A missing folder is left to the calls that follow to report.
  std::string dir = dir_of(package_path);
  if (check_dir(dir.empty() ? "." : dir, false, 0, &ctx.error) != 0 && errno != ENOENT) return ERR_IO;
  std::string err;
  saves = save_folders(ctx, false, &err);
  if (!err.empty()) {
    ctx.error = err;
    return ERR_IO;
  }
  return OK;
}

// A file of changes in the save folder that cannot be trusted is moved aside
// (".<package>.refused") before a save writes a new one in its place.
int set_aside(Context &ctx, const std::string &dir, std::string_view package) {
  std::string path = join(dir, package);
  Fd f(open_changes(ctx, path));
  if (f.fd >= 0 || errno != EPERM) return OK;
  std::string aside = join(dir, "." + std::string(package) + ".refused");
  if (::rename(path.c_str(), aside.c_str()) != 0) return io_error(&ctx.error, "rename", path + " to " + aside);
  return OK;
}

}  // namespace

int save(Context &ctx, std::string_view package) {
  auto it = ctx.packages.find(package);
  if (it == ctx.packages.end()) return ERR_NOTFOUND;
  Package &pkg = *it->second;
  if (pkg.pending.empty()) return OK;
  if (pkg.path.empty()) pkg.path = conf_file(ctx, package);
  std::string dir = save_folder(ctx, true, &ctx.error);
  if (dir.empty()) return ERR_IO;
  Fd lock;
  int r = lock_file(pkg.path, LOCK_EX, lock, &ctx.error);
  if (r != OK) return r;
  r = set_aside(ctx, dir, package);
  if (r != OK) return r;
  rename_clashing_sections(ctx, pkg);
  std::string lines;
  for (const Delta &d : pkg.pending) lines += format_delta(package, d) + "\n";
  r = append_delta(join(dir, package), lines, &ctx.error);
  if (r == OK) {
    pkg.saved.insert(pkg.saved.end(), pkg.pending.begin(), pkg.pending.end());
    pkg.pending.clear();
  }
  return r;
}

int commit(Context &ctx, std::string_view package, bool overwrite) {
  auto it = ctx.packages.find(package);
  // A package that is not loaded is committed from its files alone (without
  // holding it in memory twice).
  Package *mem = it == ctx.packages.end() ? nullptr : it->second.get();
  if (!mem && (overwrite || !valid_package_name(package))) return ERR_NOTFOUND;
  std::string path = mem && !mem->path.empty() ? mem->path
                     : mem                     ? conf_file(ctx, package)
                                               : package_path(ctx, package);
  if (!mem) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return ERR_NOTFOUND;
  }
  // A new file takes the mode of the configuration directory's file of that
  // name, else 0600.
  mode_t create_mode = 0;
  if (overwrite) {
    struct stat cst;
    create_mode = stat(conf_file(ctx, package).c_str(), &cst) == 0 ? (cst.st_mode & 07777) : 0600;
  }
  std::vector<std::string> saves;
  int r = check_write_dirs(ctx, path, saves);
  if (r != OK) return r;
  Fd lock;
  r = lock_file(path, LOCK_EX, lock, &ctx.error, create_mode);
  if (r != OK) {
    if (r == ERR_NOTFOUND && !mem) ctx.error = path + ": no such package";
    return r;
  }
  // A package file that is a link is written where the link points to.
  std::string target = path;
  if (char *real = realpath(path.c_str(), nullptr)) {
    target = real;
    free(real);
  }
  remove_stale_temporaries(dir_of(target), target.substr(target.rfind('/') + 1));
  for (const auto &dir : saves) remove_stale_temporaries(dir, package);
  // The files of changes merged (every folder's the package was read with),
  // each emptied once the new file is in place. A refused file was not
  // merged and stays as it is.
  std::vector<Merged> merged;
  // The package written: the memory image, or the file as it is on disk now
  // plus its changes.
  std::unique_ptr<Package> disk;
  if (overwrite) {
    // An imported package replaces the file and leaves the changes alone.
    if (mem->has_delta && read_deltas(ctx, *mem, &merged, [](const Delta &) {}) != OK) return ERR_IO;
  } else {
    disk = std::make_unique<Package>();
    {
      if (!mem) ctx.loads++;  // read in place of a load
      std::vector<Package> parsed;
      r = parse_file(ctx, path, package, lock.fd, parsed);
      if (r != OK) return r;
      *disk = std::move(parsed.front());
    }
    disk->path = path;
    int changed = apply_deltas(ctx, *disk, false, &merged);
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
  struct stat st;
  mode_t mode = fstat(lock.fd, &st) == 0 ? (st.st_mode & 07777) : 0600;
  Fd hold;
  // The new file is complete on disk before the deltas name it; they name it
  // before it replaces the old one.
  r = write_atomic(
      target,
      [&](int fd) {
        return export_package(image, false, ctx.export_names,
                              [fd](std::string_view piece) { return write_all(fd, piece); });
      },
      mode, &ctx.error, &hold, [&](int fd) {
        struct stat nst;
        if (fstat(fd, &nst) != 0) return merged.empty();
        for (auto &m : merged) {
          off_t before = 0;
          if (append_delta(m.path, merged_line(nst), nullptr, &before) != OK) return false;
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
  for (const auto &m : merged) truncate_changes(m.path);
  if (!mem) return OK;
  if (disk) *mem = std::move(*disk);
  mem->pending.clear();
  mem->saved.clear();
  mem->path = path;
  mem->has_delta = true;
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
  std::string path = ptr.p->path.empty() ? conf_file(ctx, ptr.package) : ptr.p->path;
  std::vector<std::string> saves;
  r = check_write_dirs(ctx, path, saves);
  if (r != OK) return r;
  Fd lock;
  r = lock_file(path, LOCK_EX, lock, &ctx.error);
  if (r != OK) return r;
  for (const auto &dir : saves) {
    remove_stale_temporaries(dir, ptr.package);
    std::string delta_path = join(dir, ptr.package);
    if (Fd(open_changes(ctx, delta_path)).fd < 0) continue;
    std::string text;
    if (read_delta(ctx, delta_path, path, text, &ctx.error) != OK) return ERR_IO;
    std::vector<std::pair<std::string, Delta>> deltas;
    parse_deltas(text, deltas);
    std::string kept;
    for (const auto &[name, d] : deltas)
      if (!matches(d)) kept += format_delta(ptr.package, d) + "\n";
    // The file stays, empty when every change went.
    r = write_atomic(delta_path, kept, 0600, &ctx.error);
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
