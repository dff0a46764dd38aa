/*
 * Reads, edits, saves and commits configuration packages through a context that owns a uci store.
 * Package, section and option names go through ucix_get_ptr, which rebuilds the context's one
 * look-up record; readers then copy the value out of it, and writers hand the same record to the
 * store. The next look-up on that context replaces the record, so nothing may keep pointers from
 * it across calls. A package whose file cannot be parsed makes opening fail, wait for a change of
 * the file, or go on with an empty package in memory, and for that last kind save, commit and
 * revert just drop the pending changes.
 */
#include "ucix.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "log.h"
#include "loop.h"
#include "root.h"
#include "uci.h"
#include "util.h"

// The record's p, s and o point into packages owned by the store, so whatever drops those packages
// must reset the record as well, as ucix_set_confdir does.
struct ucix_context {
  std::unique_ptr<uci::Context> uci;
  uci::Ptr ptr;          // look-up record of the last operation
  std::string detached;  // a package kept in memory only: its file could not be read
  std::string reported;  // the last parse error logged
};

namespace {

// Shared by all contexts of the process and read at the time of each call, with no lock. A change
// therefore also affects contexts that are already open.
ucix_variant g_variant;

// The format attribute makes the compiler check the arguments against the format string, also
// where UCIX_WRITER_PAIR passes its literals.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return {};
  // vsnprintf returns the full length without the terminator: 63 characters still fit in the 64
  // bytes, 64 do not. The largest double under "%f" needs 316.
  if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
  // Large floating-point values need more than 64 bytes; never cut them.
  std::string out(size_t(n) + 1, '\0');
  // The first vsnprintf has used up the argument list, so it must be started again before the
  // second pass.
  va_start(ap, format);
  vsnprintf(out.data(), out.size(), format, ap);
  va_end(ap);
  // Drops the extra byte that was there for vsnprintf's terminator.
  out.resize(size_t(n));
  return out;
}

// A leading decimal integer as the 32-bit station's strtol reads it.
int32_t parse_long32(const std::string &s) {
  errno = 0;
  // Read in 64 bits and then clamped: "3000000000" gives 2147483647 and "12abc" gives 12. Text
  // with no leading number, or an empty value, gives 0, which callers cannot tell from a real "0".
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

// The value of a plain option (or the section's type without an option).
bool read_value(ucix_context *ctx, const char *p, const char *s, const char *o, std::string &out) {
  // OK from the look-up is not enough: it can also be returned when the section or option does not
  // exist, which ucix_add_section relies on. On each failure out keeps its old content.
  if (ucix_get_ptr(ctx, p, s, o, nullptr) != uci::OK || !ctx->ptr.complete()) return false;
  if (!o) {
    if (!ctx->ptr.s) return false;
    out = ctx->ptr.s->type;
    return true;
  }
  // A list has no single value and counts as unreadable here; ucix_get_option_list is the way to
  // read one.
  if (!ctx->ptr.o || ctx->ptr.o->is_list) return false;
  out = ctx->ptr.o->value;
  return true;
}

// Shared body of the typed getters. The result is -1 when there is nothing to read, and *out is
// then left alone, so a caller can put its default there first. The conversion cannot fail: "abc"
// read as an integer stores 0 and returns 0.
template <typename T, typename Conv>
int get_typed(ucix_context *ctx, const char *p, const char *s, const char *o, T *out, Conv conv) {
  std::string v;
  if (!out || !read_value(ctx, p, s, o, v)) return -1;
  *out = conv(v);
  return 0;
}

// Shared body of the set and add functions, which differ only in how they take a null value: set
// refuses it, add writes an empty string.
int write(ucix_context *ctx, const char *p, const char *s, const char *o, const char *value,
          bool add_family) {
  if (!value) {
    if (!add_family) return -1;
    value = "";
  }
  // The option is required because a record with a value but no option addresses the section's
  // type, as ucix_add_section uses it; without this test a write could retype the section.
  if (!o || ucix_get_ptr(ctx, p, s, o, value) != uci::OK) return -1;
  return uci::set(*ctx->uci, ctx->ptr) == uci::OK ? 0 : -1;
}

// One ERR line for each new parse error of a context: the file, the line and
// why, with what the daemon does about it.
void report_parse_error(ucix_context *ctx, const char *what = nullptr) {
  const std::string &e = ctx->uci->error;
  // Only the last text is remembered, so retries on the same broken file log once, while an error
  // that returns after a different one is logged again.
  if (e == ctx->reported) return;
  ctx->reported = e;
  if (what)
    LOGERR("%s: %s", e.c_str(), what);
  else
    LOGERR("%s", e.c_str());
}

// Which file is there (and as it was written last), or that there is none.
struct FileMark {
  bool exists = false;
  // Device and inode reveal a file replaced by rename even if size and times match; ctime reveals
  // a mode change, or a write whose mtime was set back.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  // Two marks of a missing file are equal, since their other fields keep the zero defaults.
  bool operator==(const FileMark &o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Every stat failure counts as "not there", not just a missing file. A symbolic link is followed,
// so the mark describes its target.
FileMark file_mark(const std::string &path) {
  FileMark m;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return m;
  m.exists = true;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  m.size = st.st_size;
  m.mtime = st.st_mtim;
  m.ctime = st.st_ctim;
  return m;
}

// The slow look at the file, for changes that inotify does not report.
constexpr int64_t kPollMs = 10000;

// stopped means the loop ended without a change of the file; impossible means the loop could not
// be set up or reported a failure.
enum class Waited { changed, stopped, impossible };

// Runs the loop until the file differs from before: written, replaced,
// removed or its mode changed. A file found changed by the slow look is taken
// once it has kept still for a whole period, so a file being written is not
// read half-way.
Waited wait_for_change(const std::string &path, const FileMark &before) {
  if (loop::init() != 0) return Waited::impossible;
  bool changed = false;
  // The folder is watched rather than the file, because a missing file cannot be watched and a
  // rename puts a new inode in its place. "/etc/config/net" splits into "/etc/config" and "net",
  // "/net" into "/" and "net", and a bare "net" into "." and "net".
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  // Must not block: the callback reads until nothing is left, and a blocking read would then hang
  // the loop.
  int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  loop::Fd watch;
  // Writes are noticed when the writer closes the file, not while it is still writing. If inotify
  // is not available, the watch is never added and the slow look below does the work alone.
  if (ino >= 0 && inotify_add_watch(ino, dir.c_str(),
                                    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB) >= 0) {
    watch.fd = ino;
    watch.cb = [&](loop::Fd &, unsigned) {
      alignas(inotify_event) char buf[4096];
      bool ours = false;
      ssize_t n;
      while ((n = ::read(ino, buf, sizeof buf)) > 0) {
        // Events have variable length: a fixed header, then len bytes of name padded with zeros.
        // The step must include len or the next header would be read from the middle of a name.
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
          const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
          if (ev->len > 0 && name == ev->name) ours = true;
          at += ssize_t(sizeof(inotify_event) + ev->len);
        }
      }
      // An event alone is not enough: opening the file for writing and closing it untouched raises
      // one too, and loading the same content again would be pointless.
      if (ours && !(file_mark(path) == before)) {
        changed = true;
        loop::end();
      }
    };
    watch.add(loop::READ);
  }
  FileMark seen = before;
  loop::Timeout look([&](loop::Timeout &t) {
    FileMark now = file_mark(path);
    // The first look that sees a difference only remembers it. With a change at 4 s, the look at
    // 10 s stores the new mark and the look at 20 s finds it unmoved and ends the wait; further
    // writing in between puts the end off by another period.
    if (!(now == before) && now == seen) {
      changed = true;
      loop::end();
      return;
    }
    seen = now;
    // The timer is set again after each look that does not end the wait.
    t.set_real(kPollMs);
  });
  look.set_real(kPollMs);
  int r = loop::run();
  // The callback uses the descriptor and locals of this function, so the watch leaves the loop
  // before the descriptor is closed and the locals go away.
  watch.remove();
  if (ino >= 0) ::close(ino);
  if (r != 0) return Waited::impossible;
  return changed ? Waited::changed : Waited::stopped;
}

constexpr const char *kWaiting = "refused until the file changes";

// The package's file cannot be read: waits until a change of the file makes
// it readable. A missing file is waited for too. The loop ended by anything
// else (a stop signal) ends the process.
int wait_until_mended(ucix_context *ctx, const char *package) {
  std::string path = uci::package_path(*ctx->uci, package);
  bool waited = false;
  for (;;) {
    // Marked before it is read, so a change after the reading is not missed.
    FileMark mark = file_mark(path);
    int r = uci::load(*ctx->uci, package);
    // Every result but OK leads to another wait, so a file that disappears during the wait does
    // not end it.
    if (r == uci::OK) {
      if (waited) LOGINFO("%s can be read now", path.c_str());
      return r;
    }
    if (r == uci::ERR_PARSE) report_parse_error(ctx, kWaiting);
    Waited w = wait_for_change(path, mark);
    // Handed back as a parse error so that init takes its ordinary failure path. Its second
    // report_parse_error stays silent if the error text is unchanged.
    if (w == Waited::impossible) return uci::ERR_PARSE;
    if (w == Waited::stopped) {
      LOGINFO("stopped while waiting for %s", path.c_str());
      // The caller of ucix_open never gets control back in this case; the process ends with status
      // 0.
      std::exit(0);
    }
    waited = true;
  }
}

// An empty package in memory in place of a file that cannot be read; saves
// and commits of it write nothing.
void detach(ucix_context *ctx, const char *package) {
  report_parse_error(ctx, "running on defaults, the file is left as it is");
  auto pkg = std::make_unique<uci::Package>();
  pkg->name = package;
  pkg->path = uci::package_path(*ctx->uci, package);
  ctx->uci->packages[package] = std::move(pkg);
  // There is room for one name, so a context can have one detached package at a time.
  ctx->detached = package;
}

bool detached(const ucix_context *ctx, const char *package) {
  return !ctx->detached.empty() && package && ctx->detached == package;
}

// Common body of the opening functions. A context that is returned belongs to the caller, who
// releases it with ucix_cleanup; on failure it is released here and the result is null. A null
// package takes the failure path too.
ucix_context *init(const char *confdir, const char *savedir, const char *package,
                   ucix_broken how = UCIX_BROKEN_FAIL) {
  ucix_context *ctx = ucix_alloc(confdir, savedir);
  int r = package ? uci::load(*ctx->uci, package) : uci::ERR_INVAL;
  // Only a parse error starts the wait; other load failures fall through to the message below at
  // once.
  if (r == uci::ERR_PARSE && how == UCIX_BROKEN_WAIT) r = wait_until_mended(ctx, package);
  if (r == uci::ERR_PARSE && how == UCIX_BROKEN_DEFAULTS) {
    detach(ctx, package);
    r = uci::OK;
  }
  if (r != uci::OK) {
    if (r == uci::ERR_PARSE) report_parse_error(ctx);
    if (g_variant.log_init_failure)
      LOGWARN("%s/%s is missing or corrupt\n", ctx->uci->confdir.c_str(), package ? package : "");
    else
      printf("%s/%s is missing or corrupt\n", ctx->uci->confdir.c_str(), package ? package : "");
    // Comes after the message, which still reads the folder name from the context.
    ucix_cleanup(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

void ucix_set_variant(const ucix_variant &v) { g_variant = v; }
const ucix_variant &ucix_get_variant() { return g_variant; }

// Loads no package. A null or empty folder name leaves the store's own default in place.
ucix_context *ucix_alloc(const char *confdir, const char *savedir) {
  auto *ctx = new ucix_context;
  ctx->uci = uci::make_context();
  ctx->uci->refuse_cut = true;
  if (confdir && *confdir) ctx->uci->confdir = confdir;
  if (savedir && *savedir) ctx->uci->savedir = savedir;
  return ctx;
}

// This and the next two openings use UCIX_BROKEN_FAIL, so a broken file gives null at once.
ucix_context *ucix_init(const char *package) { return init(nullptr, nullptr, package); }

ucix_context *ucix_init_path(const char *savedir, const char *package) {
  return init(nullptr, savedir, package);
}

ucix_context *ucix_init_dirs(const char *confdir, const char *savedir, const char *package) {
  return init(confdir, savedir, package);
}

// With UCIX_BROKEN_WAIT this call can block for as long as the file stays broken.
ucix_context *ucix_open(const char *confdir, const char *savedir, const char *package, ucix_broken how) {
  return init(confdir, savedir, package, how);
}

bool ucix_detached(const ucix_context *ctx, const char *package) { return ctx && detached(ctx, package); }

void ucix_cleanup(ucix_context *ctx) { delete ctx; }

// Packages loaded from the old folder are dropped with whatever unsaved changes they hold. The
// look-up record points into them and must go too, and the detached mark is cleared so that a
// package of the same name in the new folder is saved and committed normally.
int ucix_set_confdir(ucix_context *ctx, const char *dir) {
  if (!ctx || !dir || !*dir) return -1;
  ctx->uci->confdir = dir;
  ctx->uci->packages.clear();
  ctx->ptr = uci::Ptr{};
  ctx->detached.clear();
  return 0;
}

// Loaded packages stay as they are, unlike with ucix_set_confdir.
int ucix_set_savedir(ucix_context *ctx, const char *dir) {
  if (!ctx || !dir || !*dir) return -1;
  ctx->uci->savedir = dir;
  return 0;
}

// The pointer belongs to the context and is valid until the folder is changed or the context is
// released. The same holds for the text of ucix_last_error, which a later operation may replace.
const char *ucix_confdir(const ucix_context *ctx) { return ctx ? ctx->uci->confdir.c_str() : ""; }
std::string ucix_change_file(ucix_context *ctx, const char *package) {
  return ctx && package ? uci::change_file(*ctx->uci, package) : std::string();
}
const char *ucix_last_error(const ucix_context *ctx) { return ctx ? ctx->uci->error.c_str() : ""; }

// Fills ctx->ptr for the operation that follows. The record is emptied first, so a refused name
// cannot leave the target of the previous call behind for a later write. OK does not promise that
// the section or option exists; callers that need it test ptr.s, ptr.o or complete().
int ucix_get_ptr(ucix_context *ctx, const char *package, const char *section, const char *option,
                 const char *value) {
  if (!ctx) return uci::ERR_INVAL;
  ctx->ptr = uci::Ptr{};
  if (!package || (!section && option)) return uci::ERR_INVAL;
  std::string expr = package;
  if (section) expr += std::string(".") + section;
  if (option) expr += std::string(".") + option;
  // Names are checked here: "a.b" as a section name is refused rather than
  // read as section a, option b.
  if (expr.find('=') != std::string::npos) return uci::ERR_INVAL;
  int r = uci::parse_ptr(expr, ctx->ptr);
  // For package "p" and section "a.b" the parser sees section "a" and option "b"; "a" differs from
  // the name passed in, so the call is refused.
  if (r != uci::OK || (section && ctx->ptr.section != section) ||
      (option && ctx->ptr.option != option)) {
    ctx->ptr = uci::Ptr{};
    return uci::ERR_INVAL;
  }
  // The value is put in after parsing and never becomes part of the expression, so it may hold
  // dots or "=". has_value keeps an empty value apart from no value.
  if (value) {
    ctx->ptr.value = value;
    ctx->ptr.has_value = true;
  }
  r = uci::lookup(*ctx->uci, ctx->ptr);
  // The look-up may have to read the package file itself, so a parse error can turn up in every
  // call that comes through here.
  if (r == uci::ERR_PARSE) report_parse_error(ctx);
  return r;
}

// Returns 1 when the package cannot be looked up, otherwise 0 or the store's error code.
int ucix_save(ucix_context *ctx, const char *package) {
  if (ucix_get_ptr(ctx, package, nullptr, nullptr, nullptr) != uci::OK) return 1;
  // Success is reported on purpose, so that a program running on defaults carries on while the
  // broken file stays untouched.
  if (detached(ctx, package)) {
    ctx->ptr.p->pending.clear();
    return 0;
  }
  int r = uci::save(*ctx->uci, package);
  if (r != uci::OK)
    LOGERR("save of %s failed: %s %s", package, uci::error_text(r), r == uci::ERR_IO ? ctx->uci->error.c_str() : "");
  return r;
}

// The new save folder stays set on the context, so later plain ucix_save calls go there as well.
int ucix_save_state(ucix_context *ctx, const char *package) {
  if (ctx) ctx->uci->savedir = station::path("/var/state/");
  return ucix_save(ctx, package);
}

// True when the package names a secret: an option (in the file or among
// the changes) whose name secret_name() takes for one.
static bool holds_secret(const uci::Package &p) {
  for (const uci::Section &s : p.sections)
    for (const uci::Option &o : s.options)
      if (secret_name(o.name)) return true;
  // Changes are searched too, because a secret may have been set but not yet be part of the
  // sections. An empty option name marks a change to the section itself.
  for (const auto *changes : {&p.saved, &p.pending})
    for (const uci::Delta &d : *changes)
      if (!d.option.empty() && secret_name(d.option)) return true;
  return false;
}

// Makes sure the file exists with mode 0600 and keeps its content, as it is not truncated.
int ucix_make_private(const char *path) {
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    LOGERR("cannot create %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  // The mode given to open applies only to a file it creates; this also closes down one that was
  // already there. Working on the descriptor keeps it to the very file that was opened.
  int r = ::fchmod(fd, 0600);
  if (r != 0) LOGERR("cannot chmod %s: %s\n", path, std::strerror(errno));
  ::close(fd);
  return r == 0 ? 0 : -1;
}

static int commit(ucix_context *ctx, const char *package, bool overwrite) {
  int r = ucix_get_ptr(ctx, package, nullptr, nullptr, nullptr);
  // The variant decides whether callers see a plain 1 or the store's own code for a package that
  // cannot be looked up.
  if (r != uci::OK) return g_variant.commit_missing_is_one ? 1 : r;
  if (detached(ctx, package)) {
    ctx->ptr.p->pending.clear();
    return 0;
  }
  // A package that holds a secret is written readable by its owner only:
  // the new file takes the mode of the old one. Only in a folder closed to
  // other users, where no link was planted (the store refuses to commit into
  // any other and says why).
  if (holds_secret(*ctx->ptr.p)) {
    // A refused folder or file is said by the commit below.
    if (uci::chmod_package(*ctx->uci, package, 0600) == uci::ERR_IO && !ctx->uci->error.starts_with("refusing"))
      LOGERR("cannot %s\n", ctx->uci->error.c_str());
  }
  r = uci::commit(*ctx->uci, package, overwrite);
  if (r != uci::OK)
    LOGERR("commit of %s failed: %s %s", package, uci::error_text(r), ctx->uci->error.c_str());
  return r;
}

int ucix_commit(ucix_context *ctx, const char *package) { return commit(ctx, package, false); }
int ucix_commit_overwrite(ucix_context *ctx, const char *package) {
  return commit(ctx, package, true);
}

// A null option widens the revert to the section, and a null section to the whole package.
int ucix_revert(ucix_context *ctx, const char *package, const char *section, const char *option) {
  int r = ucix_get_ptr(ctx, package, section, option, nullptr);
  if (r != uci::OK) return r;
  // For a detached package the pending changes go as a whole, even if one section or option was
  // named.
  if (detached(ctx, package)) {  // nothing was saved
    ctx->ptr.p->pending.clear();
    return uci::OK;
  }
  return uci::revert(*ctx->uci, ctx->ptr);
}

int ucix_revert_package(ucix_context *ctx, const char *package) {
  return ucix_revert(ctx, package, nullptr, nullptr);
}

// The string is a fresh strdup copy that the caller must free; null means there was no plain
// value.
char *ucix_get_option(ucix_context *ctx, const char *package, const char *section,
                      const char *option) {
  std::string v;
  if (!read_value(ctx, package, section, option, v)) return nullptr;
  return strdup(v.c_str());
}

bool ucix_get_option(ucix_context *ctx, const char *package, const char *section,
                     const char *option, std::string &out) {
  return read_value(ctx, package, section, option, out);
}

// The default covers only a value that cannot be read. An option holding "abc" gives 0, not def.
int ucix_get_option_int_def(ucix_context *ctx, const char *package, const char *section,
                            const char *option, int def) {
  std::string v;
  if (!read_value(ctx, package, section, option, v)) return def;
  return parse_long32(v);
}

// Returns 1 if the option is missing. A plain option returns 0 and adds nothing.
int ucix_get_option_list(ucix_context *ctx, const char *package, const char *section,
                         const char *option, std::vector<std::string> &list) {
  if (!option || ucix_get_ptr(ctx, package, section, option, nullptr) != uci::OK ||
      !ctx->ptr.o)
    return 1;
  if (!ctx->ptr.o->is_list) return 0;
  std::vector<std::string> values = ctx->ptr.o->values;
  for (const auto &v : values) {
    if (g_variant.log_list_values) LOGVERBOSE("list %s", v.c_str());
    // The caller's entries are kept. With x already in the list, the values a, b, c give x, a, b,
    // c, or c, b, a, x when reversed.
    if (g_variant.list_reverse)
      list.insert(list.begin(), v);
    else
      list.push_back(v);
  }
  return 0;
}

int ucix_get_option_string(ucix_context *ctx, const char *package, const char *section,
                           const char *option, char *buf, size_t size) {
  std::string v;
  if (!buf || size == 0 || !read_value(ctx, package, section, option, v)) return -1;
  // One byte is kept for the terminator: a value of 10 bytes in a buffer of 4 is cut to 3. The
  // call still returns 0, so the warning is the only sign of the cut.
  if (v.size() >= size) {
    LOGWARN("%s.%s.%s: value of %zu bytes cut to %zu", package, section ? section : "",
            option ? option : "", v.size(), size - 1);
    v.resize(size - 1);
  }
  memcpy(buf, v.c_str(), v.size() + 1);
  return 0;
}

int ucix_get_option_string(ucix_context *ctx, const char *package, const char *section,
                           const char *option, std::string &out) {
  return read_value(ctx, package, section, option, out) ? 0 : -1;
}

// Just the exact text "on" gives 1; "1" or "true" give 0, and the call still succeeds.
int ucix_get_option_bool(ucix_context *ctx, const char *p, const char *s, const char *o, uint8_t *out) {
  return get_typed(ctx, p, s, o, out, [](const std::string &v) { return uint8_t(v == "on"); });
}
// The narrow getters keep the low bits instead of clamping: "300" gives 44 and "-1" gives 255.
int ucix_get_option_u8(ucix_context *ctx, const char *p, const char *s, const char *o, uint8_t *out) {
  return get_typed(ctx, p, s, o, out, [](const std::string &v) { return uint8_t(parse_long32(v)); });
}
// Going through the unsigned type first lets "200" come out as -56, which matches how the s8
// writers store negative values.
int ucix_get_option_s8(ucix_context *ctx, const char *p, const char *s, const char *o, int8_t *out) {
  return get_typed(ctx, p, s, o, out,
                   [](const std::string &v) { return int8_t(uint8_t(parse_long32(v))); });
}
int ucix_get_option_u16(ucix_context *ctx, const char *p, const char *s, const char *o, uint16_t *out) {
  return get_typed(ctx, p, s, o, out, [](const std::string &v) { return uint16_t(parse_long32(v)); });
}
int ucix_get_option_s16(ucix_context *ctx, const char *p, const char *s, const char *o, int16_t *out) {
  return get_typed(ctx, p, s, o, out,
                   [](const std::string &v) { return int16_t(uint16_t(parse_long32(v))); });
}
int ucix_get_option_int(ucix_context *ctx, const char *p, const char *s, const char *o, int32_t *out) {
  return get_typed(ctx, p, s, o, out, [](const std::string &v) { return parse_long32(v); });
}
// A negative text wraps around: "-1294967296" gives 3000000000, the form in which the uint writers
// store that number.
int ucix_get_option_uint(ucix_context *ctx, const char *p, const char *s, const char *o, uint32_t *out) {
  return get_typed(ctx, p, s, o, out, [](const std::string &v) { return uint32_t(parse_long32(v)); });
}
int ucix_get_option_ulong(ucix_context *ctx, const char *p, const char *s, const char *o, uint32_t *out) {
  return get_typed(ctx, p, s, o, out, [](const std::string &v) { return uint32_t(parse_long32(v)); });
}
int ucix_get_option_long(ucix_context *ctx, const char *p, const char *s, const char *o, int32_t *out) {
  return get_typed(ctx, p, s, o, out, [](const std::string &v) { return parse_long32(v); });
}
int ucix_get_option_float(ucix_context *ctx, const char *p, const char *s, const char *o, float *out) {
  return get_typed(ctx, p, s, o, out,
                   [](const std::string &v) { return std::strtof(v.c_str(), nullptr); });
}
int ucix_get_option_double(ucix_context *ctx, const char *p, const char *s, const char *o, double *out) {
  return get_typed(ctx, p, s, o, out,
                   [](const std::string &v) { return std::strtod(v.c_str(), nullptr); });
}

int ucix_set_option(ucix_context *ctx, const char *p, const char *s, const char *o, const char *value) {
  return write(ctx, p, s, o, value, false);
}
int ucix_add_option(ucix_context *ctx, const char *p, const char *s, const char *o, const char *value) {
  return write(ctx, p, s, o, value, true);
}

// Without an option the record's value is the section's type, so the type is passed as the value.
int ucix_add_section(ucix_context *ctx, const char *package, const char *section, const char *type) {
  if (!section || !type) return uci::ERR_INVAL;
  int r = ucix_get_ptr(ctx, package, section, nullptr, type);
  if (r != uci::OK) return r;
  // An existing section keeps its type, even a different one, and the call succeeds, unless the
  // variant asks for retyping.
  if (ctx->ptr.s && !g_variant.retype_section) return uci::OK;
  return uci::set(*ctx->uci, ctx->ptr);
}

// The string made by fmt lives until the whole write call has ended, so its c_str() may be passed
// straight in.
#define UCIX_WRITER_PAIR(suffix, type, format, expr)                                          \
  int ucix_set_option_##suffix(ucix_context *ctx, const char *p, const char *s, const char *o, \
                               type value) {                                                  \
    return write(ctx, p, s, o, fmt(format, expr).c_str(), false);                            \
  }                                                                                           \
  int ucix_add_option_##suffix(ucix_context *ctx, const char *p, const char *s, const char *o, \
                               type value) {                                                  \
    return write(ctx, p, s, o, fmt(format, expr).c_str(), true);                             \
  }

int ucix_set_option_string(ucix_context *ctx, const char *p, const char *s, const char *o,
                           const char *value) {
  return write(ctx, p, s, o, value, false);
}
int ucix_add_option_string(ucix_context *ctx, const char *p, const char *s, const char *o,
                           const char *value) {
  return write(ctx, p, s, o, value, true);
}
// Each nonzero value is stored as "on", the one text that ucix_get_option_bool reads as true.
int ucix_set_option_bool(ucix_context *ctx, const char *p, const char *s, const char *o, uint8_t value) {
  return write(ctx, p, s, o, value ? "on" : "off", false);
}
int ucix_add_option_bool(ucix_context *ctx, const char *p, const char *s, const char *o, uint8_t value) {
  return write(ctx, p, s, o, value ? "on" : "off", true);
}
UCIX_WRITER_PAIR(u8, uint8_t, "%d", int(value))
UCIX_WRITER_PAIR(s8, int8_t, "%d", int(uint8_t(value)))
UCIX_WRITER_PAIR(u16, uint16_t, "%d", int(value))
UCIX_WRITER_PAIR(s16, int16_t, "%d", int(value))
UCIX_WRITER_PAIR(int, int32_t, "%d", int(value))
UCIX_WRITER_PAIR(uint, uint32_t, "%d", int(int32_t(value)))
UCIX_WRITER_PAIR(ulong, uint32_t, "%lu", (unsigned long)value)
UCIX_WRITER_PAIR(long, int32_t, "%ld", long(value))
UCIX_WRITER_PAIR(float, float, "%f", double(value))
UCIX_WRITER_PAIR(double, double, "%f", value)
#undef UCIX_WRITER_PAIR

int ucix_add_int_option(ucix_context *ctx, const char *p, const char *s, const char *o, int32_t value) {
  return ucix_add_option(ctx, p, s, o, fmt("%d", int(value)).c_str());
}

// A null value is appended as an empty string, whereas ucix_list_delete ignores the call when the
// value is null.
int ucix_list_append(ucix_context *ctx, const char *p, const char *s, const char *o, const char *value) {
  int r = ucix_get_ptr(ctx, p, s, o, value ? value : "");
  if (r != uci::OK) return r;
  if (!o) return uci::ERR_INVAL;
  return uci::add_list(*ctx->uci, ctx->ptr);
}

void ucix_list_delete(ucix_context *ctx, const char *p, const char *s, const char *o, const char *value) {
  if (!o || !value || ucix_get_ptr(ctx, p, s, o, value) != uci::OK) return;
  uci::del_list(*ctx->uci, ctx->ptr);
}

// Stops at the first failure, and the values appended before it stay in the list. An empty input
// returns 0 without checking the names.
int ucix_add_list(ucix_context *ctx, const char *p, const char *s, const char *o,
                  const std::vector<std::string> &list) {
  for (const auto &v : list) {
    int r = ucix_list_append(ctx, p, s, o, v.c_str());
    if (r != uci::OK) return r;
    if (g_variant.log_list_append) LOGINFO("uci append: %s", v.c_str());
  }
  return 0;
}

int ucix_del(ucix_context *ctx, const char *p, const char *s, const char *o) {
  int r = ucix_get_ptr(ctx, p, s, o, nullptr);
  if (r != uci::OK) return r;
  // With no section the record addresses the package itself, and remove must not be reached with
  // that.
  if (!s) return uci::ERR_INVAL;  // whole packages are not deleted here
  // The kind of element addressed: 2 a section, 3 an option.
  LOGINFO("try to remove at ptr: %p", reinterpret_cast<void *>(uintptr_t(o ? 3 : 2)));
  return uci::remove(*ctx->uci, ctx->ptr);
}

int ucix_for_each_section_type(ucix_context *ctx, const char *package, const char *type,
                               ucix_section_cb cb, void *data) {
  int r = ucix_get_ptr(ctx, package, nullptr, nullptr, nullptr);
  if (r != uci::OK) return r;
  if (!type || !cb) return uci::ERR_INVAL;
  // Names and types are copied before the first callback, because the callback may use this
  // context, which replaces the look-up record and can change the sections being walked.
  std::vector<std::pair<std::string, std::string>> sections;
  for (const auto &sec : ctx->ptr.p->sections) sections.emplace_back(sec.name, sec.type);
  int last = 0;
  for (const auto &[name, stype] : sections) {
    // The result is that of the last section alone, and a nonzero callback result does not end the
    // walk. If the last section has another type the result is 1, even when earlier ones matched;
    // a package without sections gives 0.
    last = stype == type ? 0 : 1;
    if (last == 0) last = cb(name.c_str(), data);
  }
  return last;
}

int ucix_for_each_option(ucix_context *ctx, const char *package, const char *section,
                         ucix_option_cb cb, void *data) {
  int r = ucix_get_ptr(ctx, package, section, nullptr, nullptr);
  if (r != uci::OK) return r;
  // With a null section the look-up can succeed for the package alone, so this has to be tested
  // separately.
  if (!section || !ctx->ptr.s) return uci::ERR_NOTFOUND;
  if (!cb) return uci::ERR_INVAL;
  // Copied for the same reason as the sections above. A list is kept as nullopt and reaches the
  // callback as a null value, which sets it apart from an option with an empty value.
  std::vector<std::pair<std::string, std::optional<std::string>>> options;
  for (const auto &o : ctx->ptr.s->options)
    options.emplace_back(o.name, o.is_list ? std::nullopt : std::optional<std::string>(o.value));
  int last = 0;
  for (const auto &[name, value] : options) last = cb(name.c_str(), value ? value->c_str() : nullptr, data);
  return last;
}
