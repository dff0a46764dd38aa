// The one log call of every daemon.
//
// Output to standard error (coloured when it is a terminal), to a file split
// at a size limit, or to syslog; the threshold (ERR when unset), output and
// time stamps come from LIBLOG_LEVEL, LIBLOG_OUTPUT and LIBLOG_TIMESTAMP
// unless the daemon sets them. Every message is one line: it ends once,
// whether or not the message ends in "\n", and its control bytes are written
// escaped ("\n", "\r", "\t", "\x1b", ...).
#pragma once

#include <cstdint>

// Levels: syslog numbering plus 8 for verbose.
enum log_level : int {
  LOG_LEVEL_EMERG = 0,
  LOG_LEVEL_ALERT = 1,
  LOG_LEVEL_CRIT = 2,
  LOG_LEVEL_ERR = 3,
  LOG_LEVEL_WARN = 4,
  LOG_LEVEL_NOTICE = 5,
  LOG_LEVEL_INFO = 6,
  LOG_LEVEL_DEBUG = 7,
  LOG_LEVEL_VERBOSE = 8,
};

// Output kinds of log_init.
enum log_output : int {
  LOG_OUTPUT_ENV = 0,     // from LIBLOG_OUTPUT
  LOG_OUTPUT_STDERR = 2,
  LOG_OUTPUT_FILE = 3,
  LOG_OUTPUT_SYSLOG = 4,
};

// First call only: reads the environment, selects and opens the output
// (type 4: arg is the syslog identity; type 3: the file path). Returns 0.
// A non-zero type overrides LIBLOG_OUTPUT; STATION_LOG_OUTPUT (simulation
// and tests) overrides both, and when it names standard error every line
// starts as syslog would start it: "Dec 14 18:05:26 <name>[<pid>]: ", the
// name being the syslog identity the daemon asked for, or the program name.
int log_init(int type, const char *arg);
// Formats and writes one message when level <= threshold.
int log_print(int level, const char *tag, const char *file, int line, const char *func,
              const char *fmt, ...) __attribute__((format(printf, 6, 7)));
// Sets the threshold; a value above 8 becomes 6.
void log_set_level(int level);
int log_get_level();
// Split size of the file output, at most 10 MiB. Returns 0.
int log_set_split_size(uint32_t size);
// Directory prefix for split files. Returns 0, or -1 for an empty path.
int log_set_path(const char *path);
// Closes the output and forgets the initialisation; the next log_init starts
// from the initial state (level, split size and paths included).
void log_deinit();

// The syslog calls of the syslog output. Tests replace them; nullptr restores
// openlog/syslog/closelog. Set before log_init.
struct log_syslog_ops {
  void (*open)(const char *ident, int option, int facility);
  void (*write)(int priority, const char *message);
  void (*close)();
};
void log_set_syslog_ops(const log_syslog_ops *ops);

// A line that a peer can make a daemon repeat at will (a refused
// connection, a bad request) is bounded by a limiter of its own: the first
// one of a period is written in full, the others of that period are only
// counted, and their count is written once the period has ended, by the
// next such line or by log_limiter_flush (called from a periodic timer of
// the daemon, so that a count is not held back once the peer stops). A
// steady flood thus writes two lines a period. Not for use from several
// threads at once.
struct log_limiter {
  const char *what;            // names the lines in their count
  uint64_t period_ms = 60000;
  // kept by the calls below
  uint64_t start_ms = 0;
  uint64_t counted = 0;
  bool open = false;  // a period runs
};
// One occurrence at now_ms: true when it is to be written in full, false
// when it was counted. An ended period's count is written first, at level:
// "<what>: <n> more in <s> s".
bool log_limiter_take(log_limiter *l, int level, uint64_t now_ms);
// Writes an ended period's count, if any, and closes that period.
void log_limiter_flush(log_limiter *l, int level, uint64_t now_ms);
// The monotonic clock in milliseconds: now_ms of the calls above.
uint64_t log_monotonic_ms();

// Limiters kept by the library, one per kind of line, named by the line's
// format (LOG_LIMITED_LINE): for a daemon whose peer can cause many kinds of
// line, each kind written once a period and then counted. Their count line
// names the format. The period of those made after this call (60 s by
// default); log_limiters_flush writes the ended periods' counts of them all.
void log_limiters_set_period(uint64_t period_ms);
log_limiter &log_limiter_of(const char *format, int level);
void log_limiters_flush(uint64_t now_ms);

// Names avoid <syslog.h>'s LOG_ERR, LOG_INFO, ... macros.
#define LOG_AT(level, ...) log_print((level), "tag", __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOGEMERG(...) LOG_AT(LOG_LEVEL_EMERG, __VA_ARGS__)
#define LOGALERT(...) LOG_AT(LOG_LEVEL_ALERT, __VA_ARGS__)
#define LOGCRIT(...) LOG_AT(LOG_LEVEL_CRIT, __VA_ARGS__)
#define LOGERR(...) LOG_AT(LOG_LEVEL_ERR, __VA_ARGS__)
#define LOGWARN(...) LOG_AT(LOG_LEVEL_WARN, __VA_ARGS__)
#define LOGNOTICE(...) LOG_AT(LOG_LEVEL_NOTICE, __VA_ARGS__)
#define LOGINFO(...) LOG_AT(LOG_LEVEL_INFO, __VA_ARGS__)
#define LOGDEBUG(...) LOG_AT(LOG_LEVEL_DEBUG, __VA_ARGS__)
#define LOGVERBOSE(...) LOG_AT(LOG_LEVEL_VERBOSE, __VA_ARGS__)
// LOG_AT through a limiter.
#define LOG_LIMITED(limiter, level, ...)                                    \
  do {                                                                      \
    if (log_limiter_take(&(limiter), (level), log_monotonic_ms())) LOG_AT((level), __VA_ARGS__); \
  } while (0)
// LOG_AT through the library's limiter of its format.
#define LOG_LIMITED_LINE(level, format, ...) \
  LOG_LIMITED(log_limiter_of((format), (level)), (level), format __VA_OPT__(, ) __VA_ARGS__)
