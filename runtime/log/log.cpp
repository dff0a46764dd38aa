// Placeholder until the full logging library lands: plain lines on stderr.
#include "log.h"

#include <cstdarg>
#include <cstdio>

static int g_level = 6;

int log_init(int, const char *) { return 0; }
int log_print(int level, const char *, const char *file, int line, const char *func,
              const char *fmt, ...) {
  if (level > g_level) return 0;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return fprintf(stderr, "[%d][%s:%d: %s] %s\n", level, file, line, func, buf);
}
void log_set_level(int level) { g_level = (unsigned)level > 8 ? 6 : level; }
int log_get_level() { return g_level; }
int log_set_split_size(uint32_t) { return 0; }
int log_set_path(const char *) { return 0; }
void log_deinit() {}
