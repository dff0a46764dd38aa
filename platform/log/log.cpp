// The one log call of every daemon: filter by level, format into fixed
// buffers, then one gathered write to standard error or a size-split file, or
// one syslog call.
//
// Built twice: platform_log, and platform_log_wide (LOG_WIDE_PIECES) whose
// coloured message and process pieces have room for the closing colour code
// and long program names.
#include "log.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

#ifdef LOG_WIDE_PIECES
constexpr size_t kColouredMessageSize = 1056;
constexpr size_t kProcessPieceSize = 512;
#else
constexpr size_t kColouredMessageSize = 1024;
constexpr size_t kProcessPieceSize = 32;
#endif
constexpr size_t kMessageSize = 1024;
constexpr size_t kNameMax = 255;  // names and paths: 256-byte fields
constexpr int kLevelMax = LOG_LEVEL_VERBOSE;
constexpr int kLevelDefault = LOG_LEVEL_INFO;
constexpr uint64_t kSplitSizeMax = 10485760;
constexpr size_t kSplitFilesKept = 5;

// Bits of the line layout.
constexpr unsigned FLAG_LOCATION = 1u << 0;
constexpr unsigned FLAG_PROCESS = 1u << 1;
constexpr unsigned FLAG_TIMESTAMP = 1u << 2;
constexpr unsigned FLAG_TAG = 1u << 3;
constexpr unsigned FLAG_SYSLOG_HEAD = 1u << 4;  // "Dec 14 18:05:26 name[pid]: " first

constexpr const char *kLevelNames[] = {"EMERG", "ALERT",  "CRIT",  "ERR",    "WARN",
                                       "NOTICE", "INFO", "DEBUG", "VERBOSE"};

// Level piece and message piece formats on standard error.
struct colour {
  const char *level;
  const char *message;
};
constexpr colour kColours[] = {
    {"\033[1;31m[%7s]\033[0m", "\033[31m%s\033[0m"},
    {"\033[1;31m[%7s]\033[0m", "\033[31m%s\033[0m"},
    {"\033[1;31m[%7s]\033[0m", "\033[31m%s\033[0m"},
    {"\033[1;31m[%7s]\033[0m", "\033[31m%s\033[0m"},
    {"\033[1;33m[%7s]\033[0m", "\033[33m%s\033[0m"},
    {"[%7s]", "%s"},
    {"\033[1;32m[%7s]\033[0m", "\033[32m%s\033[0m"},
    {"\033[1;37m[%7s]\033[0m", "\033[37m%s\033[0m"},
    {"[%7s]", "%s"},
};
constexpr colour kPlain = {"[%7s]", "%s"};

struct output_hooks {
  void (*open)(const char *arg);
  void (*close)();
};

// A name or path of at most kNameMax bytes, kept in place so that the
// context below is constant-initialised with every compiler (clang 14 cannot
// constant-initialise libstdc++'s std::string). Longer text is cut.
class name_field {
 public:
  name_field &operator=(std::string_view s) {
    size_t n = std::min(s.size(), kNameMax);
    memmove(text_, s.data(), n);
    text_[n] = '\0';
    return *this;
  }
  const char *c_str() const { return text_; }
  std::string str() const { return text_; }
  bool empty() const { return text_[0] == '\0'; }
  void clear() { text_[0] = '\0'; }

 private:
  char text_[kNameMax + 1] = {};
};

struct log_context {
  std::atomic<int> level{kLevelDefault};
  int kind = 0;
  const output_hooks *hooks = nullptr;
  unsigned flags = 0;
  std::atomic<bool> syslog_on{false};
  name_field program;
  name_field ident;  // openlog keeps the pointer: unchanged while open
  name_field log_path;
  name_field split_prefix;
  name_field split_base;
  name_field split_time;
  uint64_t split_size = kSplitSizeMax;
  int fd = 0;
  bool fd_owned = false;  // only descriptors we opened are closed
  bool colour = false;  // standard error on a terminal
  name_field head_name;  // name in the syslog-like head of a line
  std::atomic<bool> initialised{false};
  std::mutex mutex;
};

// Constant-initialised, so log calls from other static constructors find it ready.
constinit log_context g;

// The syslog calls, replaceable by tests.
void default_syslog_open(const char *ident, int option, int facility) {
  openlog(ident, option, facility);
}
void default_syslog_write(int priority, const char *message) { syslog(priority, "%s", message); }
void default_syslog_close() { closelog(); }
constexpr log_syslog_ops kDefaultSyslogOps = {default_syslog_open, default_syslog_write,
                                              default_syslog_close};
std::atomic<const log_syslog_ops *> g_syslog_ops{&kDefaultSyslogOps};

std::string capped(const char *text) {
  std::string s(text);
  if (s.size() > kNameMax) s.resize(kNameMax);
  return s;
}

// Local time of day with milliseconds.
// The process id of every line: getpid() is a system call, and the id only
// changes in a forked child (the fork handler makes the next line ask again).
std::atomic<pid_t> g_pid{0};

pid_t current_pid() {
  pid_t p = g_pid.load(std::memory_order_relaxed);
  if (p == 0) {
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, [] { g_pid.store(0); }); });
    p = getpid();
    g_pid.store(p, std::memory_order_relaxed);
  }
  return p;
}

int now_local(struct tm *tm) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  localtime_r(&secs, tm);
  return static_cast<int>(tv.tv_usec / 1000);
}

// "2024_05_01_13_45_07_123.log": names of split files and of an unnamed log.
std::string time_name() {
  struct tm tm {};
  int ms = now_local(&tm);
  char date[64];
  strftime(date, sizeof date, "%Y_%m_%d_%H_%M_%S", &tm);
  char name[kNameMax + 1];
  snprintf(name, sizeof name, "%s_%03d.log", date, ms);
  return name;
}

// True for the part of a split file name after "<base>_".
bool is_time_name(const std::string &s) {
  static constexpr char kShape[] = "dddd_dd_dd_dd_dd_dd_ddd.log";
  if (s.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

// Creates a directory level by level, accepting levels that exist.
int make_dirs(const std::string &dir) {
  size_t start = 0;
  if (dir.starts_with("/")) start = 1;
  else if (dir.starts_with("./")) start = 2;
  for (size_t pos = dir.find('/', start); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0775) != 0 && errno != EEXIST) {
      int e = errno;
      fprintf(stderr, "failed to mkdir %s: %d:%s\n", part.c_str(), e, strerror(e));
      return -1;
    }
  }
  return 0;
}

// Opens the log file for appending; on failure the output goes on to stderr.
int fileio_open(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    std::string dir = path.substr(0, slash + 1);
    if (access(dir.c_str(), R_OK | W_OK) != 0 && make_dirs(dir) != 0)
      fprintf(stderr, "mkdir %s failed\n", dir.c_str());
  }
  // Close-on-exec: programs the daemon starts never inherit its log file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    fprintf(stderr, "open %s failed: %s\n", path.c_str(), strerror(e));
    fprintf(stderr, "use STDERR_FILEIO as output\n");
    g.fd = STDERR_FILENO;
    g.fd_owned = false;
    g.colour = isatty(STDERR_FILENO) == 1;
  } else {
    g.fd = fd;
    g.fd_owned = true;
    g.colour = false;
  }
  return 0;
}

void fileio_close() {
  if (g.fd_owned && close(g.fd) != 0) fprintf(stderr, "_log_close errno:%d", errno);
  g.fd = 0;
  g.fd_owned = false;
}

// Keeps the newest split files of the log and unlinks the older ones.
void prune_split_files() {
  std::string pattern = g.split_prefix.str() + g.split_base.c_str() + "_";
  size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  std::string lead = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  DIR *d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with(lead) && is_time_name(name.substr(lead.size()))) names.push_back(name);
  }
  closedir(d);
  if (names.size() <= kSplitFilesKept) return;
  std::sort(names.begin(), names.end());  // time names sort oldest first
  for (size_t i = 0; i + kSplitFilesKept < names.size(); ++i) unlink((dir + names[i]).c_str());
}

// Two splits within one millisecond get the same name: the second must not
// replace the first split file, it fails and the log goes on in the same file.
bool rename_noreplace(const std::string &from, const std::string &to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE.
  struct stat st {};
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return rename(from.c_str(), to.c_str()) == 0;
}

// Moves a log file that grew past the split size aside and reopens the path.
void split(uint64_t size) {
  fprintf(stderr, "%s size= %llu reach max %llu, splited\n", g.log_path.c_str(),
          static_cast<unsigned long long>(size), static_cast<unsigned long long>(g.split_size));
  fileio_close();
  g.split_time = time_name();
  std::string target = g.split_prefix.str() + g.split_base.c_str() + "_" + g.split_time.c_str();
  if (target.size() > kNameMax) target.resize(kNameMax);
  bool moved = rename_noreplace(g.log_path.str(), target);
  if (!moved) {
    int e = errno;
    fprintf(stderr, "log file splited %s error: %d:%s\n", target.c_str(), e, strerror(e));
  }
  fileio_open(g.log_path.str());
  fprintf(stderr, "splited file %s\n", target.c_str());
  if (moved) prune_split_files();
}

int fileio_write(const iovec *pieces, int count) {
  if (!g.log_path.empty()) {
    struct stat st {};
    uint64_t size = stat(g.log_path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (size > g.split_size) split(size);
  }
  return static_cast<int>(writev(g.fd, pieces, count));
}

void stderr_open(const char *) {
  // Colour codes only for a person at a terminal, never into a file or pipe.
  g.colour = isatty(STDERR_FILENO) == 1;
  g.fd = STDERR_FILENO;
  g.fd_owned = false;
}
void stderr_close() {}

void file_open(const char *arg) {
  if (arg && *arg) {
    std::string path = capped(arg);
    g.split_prefix.clear();
    g.split_base.clear();
    size_t last_slash = path.rfind('/');
    size_t base_start = 0;
    if (std::count(path.begin(), path.end(), '/') >= 2) {
      g.split_prefix = path.substr(0, last_slash + 1);
      base_start = last_slash + 1;
    }
    // Only a '.' in the file name ends the base name.
    size_t name_start = last_slash == std::string::npos ? 0 : last_slash + 1;
    size_t dot = path.rfind('.');
    size_t base_end = dot != std::string::npos && dot >= name_start ? dot : path.size();
    g.split_base = path.substr(base_start, base_end - base_start);
    g.log_path = path;
  } else {
    g.log_path = time_name();
  }
  g.fd = 0;
  g.fd_owned = false;
  fileio_open(g.log_path.str());
}
void file_close() { fileio_close(); }

int facility_of(const char *ident) {
  static constexpr struct {
    const char *name;
    int facility;
  } kFacilities[] = {
      {"user", LOG_USER},     {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
      {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
      {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
  };
  for (const auto &f : kFacilities)
    if (strcasecmp(ident, f.name) == 0) return f.facility;
  return LOG_LOCAL0;
}

void syslog_open(const char *arg) {
  g.syslog_on = true;
  // Without an identity (lazy initialisation) the program name is used.
  g.ident = arg && *arg ? std::string_view(arg) : std::string_view(g.program.c_str());
  int facility = arg && *arg ? facility_of(g.ident.c_str()) : LOG_LOCAL0;
  g_syslog_ops.load()->open(g.ident.c_str(), LOG_PID | LOG_NDELAY | LOG_NOWAIT, facility);
}
void syslog_close() {
  g_syslog_ops.load()->close();
  g.syslog_on = false;
}

constexpr output_hooks kStderrHooks = {stderr_open, stderr_close};
constexpr output_hooks kFileHooks = {file_open, file_close};
constexpr output_hooks kSyslogHooks = {syslog_open, syslog_close};

long leading_number(const char *text) { return strtol(text, nullptr, 10); }

const char *env_or(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v ? v : fallback;
}

int level_from_text(const char *text) {
  long n = leading_number(text);
  if (n >= 1 && n <= kLevelMax) return static_cast<int>(n);
  if (n != 0) return kLevelDefault;
  static constexpr struct {
    const char *name;
    int level;
  } kNames[] = {{"error", 3}, {"warn", 4},  {"notice", 5},
                {"info", 6},  {"debug", 7}, {"verbose", 8}};
  for (const auto &e : kNames)
    if (strcasecmp(text, e.name) == 0) return e.level;
  return kLevelDefault;
}

int kind_from_text(const char *text, int kind) {
  long n = leading_number(text);
  if (n >= 1 && n <= 4) return static_cast<int>(n);
  if (n != 0) return kind;
  if (strcasecmp(text, "stderr") == 0) return LOG_OUTPUT_STDERR;
  if (strcasecmp(text, "file") == 0) return LOG_OUTPUT_FILE;
  if (strcasecmp(text, "rsyslog") == 0) return LOG_OUTPUT_SYSLOG;
  return kind;
}

bool timestamp_from_text(const char *text) {
  return leading_number(text) == 1 || strcasecmp(text, "y") == 0 ||
         strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0;
}

int syslog_priority(int level) { return level > LOG_DEBUG ? LOG_DEBUG : level; }

// One message, one line: a single line end of the caller's own is taken
// off (true when there was one), and every other control byte (a peer's line
// ends, escape sequences, ...) is written as "\n", "\r", "\t" or "\xHH", so
// that no text can end a line, forge another or steer a terminal. The result
// is cut at a whole escape.
bool escape_message(const char *in, size_t len, char *out, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool line_end = len > 0 && in[len - 1] == '\n';
  if (line_end) --len;
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    char seq[4] = {static_cast<char>(c)};
    size_t n = 1;
    if (c < 0x20 || c == 0x7f) {
      seq[0] = '\\';
      seq[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : 'x';
      n = 2;
      if (seq[1] == 'x') {
        seq[2] = kHex[c >> 4];
        seq[3] = kHex[c & 0xf];
        n = 4;
      }
    }
    if (o + n >= size) break;
    memcpy(out + o, seq, n);
    o += n;
  }
  out[o] = '\0';
  return line_end;
}

}  // namespace

int log_init(int type, const char *arg) {
  std::lock_guard lock(g.mutex);
  if (g.initialised) return 0;

  // Unset, the level is ERR ("error" is a name the table knows).
  int level = level_from_text(env_or("LIBLOG_LEVEL", "error"));
  g.level = level;
  g.kind = kind_from_text(env_or("LIBLOG_OUTPUT", "stderr"), g.kind);
  g.flags = timestamp_from_text(env_or("LIBLOG_TIMESTAMP", "0")) ? FLAG_TIMESTAMP : 0u;
  if (level == LOG_LEVEL_VERBOSE) g.flags |= FLAG_LOCATION | FLAG_PROCESS | FLAG_TIMESTAMP | FLAG_TAG;
  g.flags |= FLAG_LOCATION;
  g.program = capped(program_invocation_short_name);

  if (type != 0) g.kind = type;
  // The simulated station and the tests run without a syslog daemon: there
  // STATION_LOG_OUTPUT ("stderr", "file", "rsyslog" or 2 to 4) overrides the
  // output the daemon asks for. Sent to standard error this way, every line
  // starts with the time and name syslog would have added, so that the
  // interleaved lines of several daemons can be told apart.
  if (const char *forced = getenv("STATION_LOG_OUTPUT"); forced != nullptr && *forced != '\0') {
    int asked = g.kind;
    g.kind = kind_from_text(forced, g.kind);
    if (kind_from_text(forced, 0) == LOG_OUTPUT_STDERR) {
      g.flags |= FLAG_SYSLOG_HEAD;
      g.head_name = asked == LOG_OUTPUT_SYSLOG && arg && *arg ? std::string_view(arg) : std::string_view(g.program.c_str());
    }
  }
  switch (g.kind) {
    case LOG_OUTPUT_STDERR: g.hooks = &kStderrHooks; break;
    case LOG_OUTPUT_FILE: g.hooks = &kFileHooks; break;
    case LOG_OUTPUT_SYSLOG: g.hooks = &kSyslogHooks; break;
    default:
      // Unsupported kinds log to standard error rather than nowhere.
      fprintf(stderr, "unsupport log type!\n");
      g.kind = LOG_OUTPUT_STDERR;
      g.hooks = &kStderrHooks;
      break;
  }
  g.hooks->open(arg);
  g.initialised = true;
  return 0;
}

int log_print(int level, const char *tag, const char *file, int line, const char *func,
              const char *fmt, ...) {
  if (!g.initialised) log_init(LOG_OUTPUT_ENV, nullptr);
  if (level > g.level) return 0;
  level = std::clamp(level, 0, kLevelMax);

  std::array<char, kMessageSize> raw;
  va_list ap;
  va_start(ap, fmt);
  raw[0] = '\0';
  int n = fmt ? vsnprintf(raw.data(), raw.size(), fmt, ap) : 0;
  va_end(ap);
  if (n < 0) {
    fprintf(stderr, "vsnprintf errno:%d\n", errno);
    return -1;
  }
  // One byte kept for the line end syslog gets back.
  std::array<char, kMessageSize + 1> message;
  bool line_end = escape_message(raw.data(), strnlen(raw.data(), raw.size()), message.data(), kMessageSize);
  if (g.syslog_on) {
    // Syslog gets the message as the caller ended it; it makes the line itself.
    if (line_end) strcat(message.data(), "\n");
    g_syslog_ops.load()->write(syslog_priority(level), message.data());
    return 0;
  }

  std::lock_guard lock(g.mutex);
  if (g.syslog_on) return 0;
  const colour &c = g.colour && g.fd == STDERR_FILENO ? kColours[level] : kPlain;
  std::array<iovec, 10> pieces;
  int count = 0;
  auto add = [&](char *text, int len) {
    if (len < 0) return;
    pieces[count++] = {text, strnlen(text, static_cast<size_t>(len))};
  };

  std::array<char, kNameMax + 64> head;
  if (g.flags & FLAG_SYSLOG_HEAD) {
    struct tm tm {};
    now_local(&tm);
    char date[32];
    strftime(date, sizeof date, "%b %e %H:%M:%S", &tm);
    add(head.data(), snprintf(head.data(), head.size(), "%s %s[%d]: ", date, g.head_name.c_str(),
                              static_cast<int>(current_pid())));
  }
  std::array<char, 32> stamp;
  if (g.flags & FLAG_TIMESTAMP) {
    struct tm tm {};
    int ms = now_local(&tm);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    add(stamp.data(), snprintf(stamp.data(), stamp.size(), "[%s.%03d]", date, ms));
  }
  std::array<char, kProcessPieceSize> program, pid, tid;
  if (g.flags & FLAG_PROCESS) {
    add(program.data(), snprintf(program.data(), program.size(), "[%s ", g.program.c_str()));
    add(pid.data(), snprintf(pid.data(), pid.size(), "pid:%d ", static_cast<int>(current_pid())));
    add(tid.data(), snprintf(tid.data(), tid.size(), "tid:%d]", static_cast<int>(gettid())));
  }
  std::array<char, 64> level_piece;
  add(level_piece.data(),
      snprintf(level_piece.data(), level_piece.size(), c.level, kLevelNames[level]));
  std::array<char, 32> tag_piece;
  if (g.flags & FLAG_TAG)
    add(tag_piece.data(), snprintf(tag_piece.data(), tag_piece.size(), "[%s]", tag ? tag : ""));
  std::array<char, 256> location;
  if (g.flags & FLAG_LOCATION)
    add(location.data(), snprintf(location.data(), location.size(), "[%s:%d: %s] ",
                                  file ? file : "", line, func ? func : ""));
  // Every line ends here, once, after the closing colour code.
  std::array<char, kColouredMessageSize> message_piece;
  add(message_piece.data(),
      snprintf(message_piece.data(), message_piece.size(), c.message, message.data()));
  static char newline[] = "\n";
  add(newline, 1);

  return fileio_write(pieces.data(), count);
}

void log_set_level(int level) {
  g.level = static_cast<unsigned>(level) > static_cast<unsigned>(kLevelMax) ? kLevelDefault : level;
}

int log_get_level() { return g.level; }

int log_set_split_size(uint32_t size) {
  std::lock_guard lock(g.mutex);
  g.split_size = std::min<uint64_t>(size, kSplitSizeMax);
  return 0;
}

int log_set_path(const char *path) {
  if (!path || !*path) {
    fprintf(stderr, "invalid path!\n");
    return -1;
  }
  std::lock_guard lock(g.mutex);
  g.split_prefix = capped(path);
  return 0;
}

void log_deinit() {
  std::lock_guard lock(g.mutex);
  if (g.hooks) g.hooks->close();
  g.hooks = nullptr;
  g.kind = 0;
  g.initialised = false;
  g.syslog_on = false;
  g.level = kLevelDefault;
  g.flags = 0;
  g.ident.clear();
  g.log_path.clear();
  g.split_prefix.clear();
  g.split_base.clear();
  g.split_time.clear();
  g.split_size = kSplitSizeMax;
  g.fd = 0;
  g.fd_owned = false;
  g.colour = false;
  g.head_name.clear();
}

void log_set_syslog_ops(const log_syslog_ops *ops) {
  g_syslog_ops = ops ? ops : &kDefaultSyslogOps;
}

namespace {
void limiter_report(log_limiter *l, int level) {
  if (l->counted > 0) {
    bool whole = l->period_ms % 1000 == 0;
    log_print(level, "tag", __FILE__, __LINE__, "log_limiter", "%s: %llu more in %llu %s", l->what ? l->what : "lines",
              static_cast<unsigned long long>(l->counted),
              static_cast<unsigned long long>(whole ? l->period_ms / 1000 : l->period_ms), whole ? "s" : "ms");
  }
  l->counted = 0;
}
}  // namespace

bool log_limiter_take(log_limiter *l, int level, uint64_t now_ms) {
  if (l->open && now_ms - l->start_ms < l->period_ms) {
    l->counted++;
    return false;
  }
  limiter_report(l, level);
  l->open = true;
  l->start_ms = now_ms;
  return true;
}

void log_limiter_flush(log_limiter *l, int level, uint64_t now_ms) {
  if (!l->open || now_ms - l->start_ms < l->period_ms) return;
  limiter_report(l, level);
  l->open = false;
}

namespace {
struct KindLimiter {
  std::string what;
  int level;
  log_limiter limiter;
};
struct Kinds {
  uint64_t period_ms = 60000;
  std::map<const char *, KindLimiter> of;
};
Kinds &kinds() {
  static Kinds k;
  return k;
}
}  // namespace

void log_limiters_set_period(uint64_t period_ms) { kinds().period_ms = period_ms; }

log_limiter &log_limiter_of(const char *format, int level) {
  Kinds &k = kinds();
  auto [it, made] = k.of.try_emplace(format);
  if (made) {
    it->second.what = std::string("lines like \"") + format + "\"";
    it->second.level = level;
    it->second.limiter.what = it->second.what.c_str();
    it->second.limiter.period_ms = k.period_ms;
  }
  return it->second.limiter;
}

void log_limiters_flush(uint64_t now_ms) {
  for (auto &[format, kind] : kinds().of) log_limiter_flush(&kind.limiter, kind.level, now_ms);
}

uint64_t log_monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
