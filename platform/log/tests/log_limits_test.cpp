// Buffer limits of the log line: built against platform_log and, with
// LOG_TEST_WIDE, against platform_log_wide.
#include "log_fixture.h"

#include <cerrno>

#ifdef LOG_TEST_WIDE
#define LIMITS_TEST(name) TEST_F(LogWideLimits, name)
#else
#define LIMITS_TEST(name) TEST_F(LogLimits, name)
#endif

namespace logtest {
namespace {

using LogLimits = LogTest;
using LogWideLimits = LogTest;

#ifdef LOG_TEST_WIDE
constexpr bool kWide = true;
#else
constexpr bool kWide = false;
#endif

LIMITS_TEST(MessageIsCutAt1023Characters) {
  log_init(LOG_OUTPUT_FILE, "cut.log");
  std::string text(2000, 'y');
  log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", "%s", text.c_str());
  EXPECT_EQ(read_file(cwd_ / "cut.log"), "[    ERR][f.c:7: fn] " + std::string(1023, 'y') + "\n");
}

LIMITS_TEST(ClosingColourCodeOfALongMessage) {
  use_terminal();
  log_init(LOG_OUTPUT_STDERR, nullptr);
  std::string text(1023, 'x');
  log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", "%s", text.c_str());
  const std::string head = "\033[1;31m[    ERR]\033[0m[f.c:7: fn] \033[31m";
  // The narrow buffer holds 1023 characters of coloured message in all.
  EXPECT_EQ(captured(), kWide ? head + text + "\033[0m\n" : head + std::string(1018, 'x') + "\n");
}

LIMITS_TEST(LongProgramName) {
  const std::string name(40, 'p');
  char *saved = program_invocation_short_name;
  std::string buffer = name;
  program_invocation_short_name = buffer.data();
  setenv("LIBLOG_LEVEL", "verbose", 1);
  log_init(LOG_OUTPUT_FILE, "name.log");
  program_invocation_short_name = saved;
  log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", "m");
  std::string line = read_file(cwd_ / "name.log");
  std::string piece = "[";
  piece += kWide ? name + " pid:" : name.substr(0, 30) + "pid:";
  EXPECT_NE(line.find(piece), std::string::npos) << line;
}

}  // namespace
}  // namespace logtest
