// Line layout, environment, outputs, file splitting and syslog of the log call.
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>

#include <algorithm>
#include <regex>

#include "log_fixture.h"
#include "testing.h"

namespace logtest {
namespace {

constexpr const char *kStamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\])";
constexpr const char *kTimeName = R"(\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d_\d{3}\.log)";

// Regex of an expected text: literal except <TS> (line time stamp) and <PID>.
std::string pattern(const std::string &expected) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string re = std::regex_replace(expected, special, R"(\$&)");
  re = std::regex_replace(re, std::regex("<TS>"), kStamp);
  return std::regex_replace(re, std::regex("<PID>"), std::to_string(getpid()));
}

int emit(int level) { return log_print(level, "tag", "f.c", 7, "fn", "hi %d\n", 1); }

std::vector<std::string> files_in(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(LogTest, LineLayoutByLevelOutputStampAndVerbose) {
  struct line_case {
    const char *env_level;  // LIBLOG_LEVEL or nullptr
    const char *env_stamp;  // LIBLOG_TIMESTAMP or nullptr
    int output;
    int level;
    const char *expected;
  };
  const line_case cases[] = {
      // standard error is a terminal here; LIBLOG_LEVEL unset filters at ERR
      {nullptr, nullptr, 2, 3, "\033[1;31m[    ERR]\033[0m[f.c:7: fn] \033[31mhi 1\033[0m\n"},
      {nullptr, nullptr, 2, 0, "\033[1;31m[  EMERG]\033[0m[f.c:7: fn] \033[31mhi 1\033[0m\n"},
      {nullptr, nullptr, 2, 4, ""},
      {"info", nullptr, 2, 4, "\033[1;33m[   WARN]\033[0m[f.c:7: fn] \033[33mhi 1\033[0m\n"},
      {"info", nullptr, 2, 5, "[ NOTICE][f.c:7: fn] hi 1\n"},
      {"info", nullptr, 2, 6, "\033[1;32m[   INFO]\033[0m[f.c:7: fn] \033[32mhi 1\033[0m\n"},
      {nullptr, nullptr, 2, 7, ""},
      {"warn", nullptr, 3, 4, "[   WARN][f.c:7: fn] hi 1\n"},
      {"notice", "1", 2, 5, "<TS>[ NOTICE][f.c:7: fn] hi 1\n"},
      {nullptr, "yes", 3, 1, "<TS>[  ALERT][f.c:7: fn] hi 1\n"},
      {"debug", nullptr, 2, 7, "\033[1;37m[  DEBUG]\033[0m[f.c:7: fn] \033[37mhi 1\033[0m\n"},
      {"debug", "true", 3, 2, "<TS>[   CRIT][f.c:7: fn] hi 1\n"},
      {"debug", nullptr, 3, 8, ""},
      {"verbose", nullptr, 2, 8, "<TS>[log_test pid:<PID> tid:<PID>][VERBOSE][tag][f.c:7: fn] hi 1\n"},
      {"8", "0", 3, 7, "<TS>[log_test pid:<PID> tid:<PID>][  DEBUG][tag][f.c:7: fn] hi 1\n"},
      {"verbose", nullptr, 2, 3,
       "<TS>[log_test pid:<PID> tid:<PID>]\033[1;31m[    ERR]\033[0m[tag][f.c:7: fn] "
       "\033[31mhi 1\033[0m\n"},
  };
  use_terminal();
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << n << ": " << c.expected);
    restart();
    if (c.env_level) setenv("LIBLOG_LEVEL", c.env_level, 1);
    if (c.env_stamp) setenv("LIBLOG_TIMESTAMP", c.env_stamp, 1);
    fs::path file = cwd_ / ("case" + std::to_string(n++) + ".log");
    ASSERT_EQ(log_init(c.output, c.output == 3 ? file.c_str() : nullptr), 0);
    int written = emit(c.level);
    std::string out = c.output == 3 ? read_file(file) : captured();
    EXPECT_TRUE(std::regex_match(out, std::regex(pattern(c.expected)))) << out;
    EXPECT_EQ(written, static_cast<int>(out.size()));
    if (c.output == 3) {
      EXPECT_EQ(captured(), "");
    }
  }
}

TEST_F(LogTest, LevelAndTimeStampFromEnvironment) {
  struct env_case {
    const char *level;
    const char *stamp;
    int want_level;
    bool want_stamp;
  };
  const env_case cases[] = {
      {nullptr, nullptr, 3, false}, {"0", nullptr, 6, false},     {"err", nullptr, 6, false},
      {"9", nullptr, 6, false},     {"crit", nullptr, 6, false},  {"-2", nullptr, 6, false},
      {"1", nullptr, 1, false},     {"4abc", nullptr, 4, false},  {"error", nullptr, 3, false},
      {"WaRn", nullptr, 4, false},  {"notice", nullptr, 5, false}, {"INFO", nullptr, 6, false},
      {"dEbUg", nullptr, 7, false}, {"DEBUG", nullptr, 7, false}, {"verbose", nullptr, 8, true},
      {"8", nullptr, 8, true},      {"verbose", "0", 8, true},    {nullptr, "2", 3, false},
      {nullptr, "TRUE", 3, true},   {nullptr, "1", 3, true},      {nullptr, "Y", 3, true},
      {nullptr, "yes", 3, true},    {nullptr, "no", 3, false},    {nullptr, "0", 3, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "LIBLOG_LEVEL=" << (c.level ? c.level : "(unset)")
                                    << " LIBLOG_TIMESTAMP=" << (c.stamp ? c.stamp : "(unset)"));
    restart();
    if (c.level) setenv("LIBLOG_LEVEL", c.level, 1);
    if (c.stamp) setenv("LIBLOG_TIMESTAMP", c.stamp, 1);
    log_init(LOG_OUTPUT_STDERR, nullptr);
    EXPECT_EQ(log_get_level(), c.want_level);
    emit(LOG_LEVEL_EMERG);
    EXPECT_EQ(std::regex_search(captured(), std::regex(std::string("^") + kStamp)), c.want_stamp)
        << captured();
  }
}

TEST_F(LogTest, OutputKindFromEnvironmentAndType) {
  struct output_case {
    const char *env;  // LIBLOG_OUTPUT or nullptr
    int type;         // 0: lazy initialisation from the first log_print
    char where;       // 'e' stderr, 'f' file named by the time, 's' syslog
    bool unsupported;
  };
  const output_case cases[] = {
      {nullptr, 0, 'e', false},   {"stderr", 0, 'e', false}, {"FILE", 0, 'f', false},
      {"rsyslog", 0, 's', false}, {"2", 0, 'e', false},      {"3", 0, 'f', false},
      {"4", 0, 's', false},       {"1", 0, 'e', true},       {"bogus", 0, 'e', true},
      {"5", 0, 'e', true},        {"file", 2, 'e', false},   {"rsyslog", 2, 'e', false},
      {"stderr", 1, 'e', true},   {nullptr, 3, 'f', false},  {"file", 7, 'e', true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "LIBLOG_OUTPUT=" << (c.env ? c.env : "(unset)")
                                    << " type " << c.type);
    restart();
    for (const auto &f : fs::directory_iterator(cwd_)) fs::remove(f.path());
    if (c.env) setenv("LIBLOG_OUTPUT", c.env, 1);
    if (c.type) log_init(c.type, nullptr);
    int written = emit(LOG_LEVEL_ERR);

    std::string err = captured();
    const std::string notice = "unsupport log type!\n";
    EXPECT_EQ(err.starts_with(notice), c.unsupported) << err;
    if (c.unsupported) err.erase(0, notice.size());
    auto files = files_in(cwd_);
    if (c.where == 'f') {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_TRUE(std::regex_match(files[0], std::regex(kTimeName))) << files[0];
      EXPECT_EQ(read_file(cwd_ / files[0]), "[    ERR][f.c:7: fn] hi 1\n");
    } else {
      EXPECT_TRUE(files.empty());
    }
    if (c.where == 'e') {
      EXPECT_EQ(err, "[    ERR][f.c:7: fn] hi 1\n");  // not a terminal: no colours
    } else {
      EXPECT_EQ(err, "");
    }
    if (c.where == 's') {
      EXPECT_EQ(written, 0);
      ASSERT_EQ(syslog_calls().size(), 2u);
      EXPECT_EQ(syslog_calls()[0].ident, "log_test");  // no identity: the program name
      EXPECT_EQ(syslog_calls()[0].facility, LOG_LOCAL0);
      EXPECT_EQ(syslog_calls()[1].message, "hi 1\n");
    } else {
      EXPECT_TRUE(syslog_calls().empty());
    }
  }
}

TEST_F(LogTest, SimulationOverrideBeatsTheDaemonsSyslogChoice) {
  // STATION_LOG_OUTPUT naming standard error starts each line with the time
  // and name syslog would have added: the identity the daemon asked syslog
  // for, or else the program name.
  struct sim_case {
    const char *station;  // STATION_LOG_OUTPUT or nullptr
    const char *liblog;   // LIBLOG_OUTPUT or nullptr
    int type;
    const char *arg;
    bool terminal;
    const char *expected;  // on standard error; <HEAD> is "Mmm dd hh:mm:ss "
  };
  const sim_case cases[] = {
      {"stderr", nullptr, 4, "talvend", false, "<HEAD>talvend[<PID>]: [   WARN][f.c:7: fn] hi 1\n"},
      {"2", nullptr, 4, "talvend", true,
       "<HEAD>talvend[<PID>]: \033[1;33m[   WARN]\033[0m[f.c:7: fn] \033[33mhi 1\033[0m\n"},
      {"stderr", nullptr, 2, nullptr, false, "<HEAD>log_test[<PID>]: [   WARN][f.c:7: fn] hi 1\n"},
      {"stderr", nullptr, 3, "x.log", false, "<HEAD>log_test[<PID>]: [   WARN][f.c:7: fn] hi 1\n"},
      {"stderr", "rsyslog", 0, nullptr, false, "<HEAD>log_test[<PID>]: [   WARN][f.c:7: fn] hi 1\n"},
      {"bogus", nullptr, 2, nullptr, false, "[   WARN][f.c:7: fn] hi 1\n"},
      {nullptr, nullptr, 2, nullptr, false, "[   WARN][f.c:7: fn] hi 1\n"},
      {"file", nullptr, 4, "talvend", false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "STATION_LOG_OUTPUT=" << (c.station ? c.station : "(unset)")
                                    << " type " << c.type << " terminal " << c.terminal);
    on_terminal_ = c.terminal;
    restart();
    for (const auto &f : fs::directory_iterator(cwd_)) fs::remove(f.path());
    setenv("LIBLOG_LEVEL", "warn", 1);
    if (c.station) setenv("STATION_LOG_OUTPUT", c.station, 1);
    if (c.liblog) setenv("LIBLOG_OUTPUT", c.liblog, 1);
    if (c.type) log_init(c.type, c.arg);
    emit(LOG_LEVEL_WARN);
    EXPECT_TRUE(syslog_calls().empty());
    std::string want = pattern(c.expected);
    want = std::regex_replace(want, std::regex("<HEAD>"),
                              R"([A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d )");
    EXPECT_TRUE(std::regex_match(captured(), std::regex(want))) << captured();
    if (std::string(c.station ? c.station : "") == "file") {
      auto files = files_in(cwd_);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(read_file(cwd_ / files[0]), "[   WARN][f.c:7: fn] hi 1\n");
    }
  }
}

TEST_F(LogTest, ForkedChildNamesItsOwnProcess) {
  setenv("LIBLOG_LEVEL", "warn", 1);
  setenv("STATION_LOG_OUTPUT", "stderr", 1);
  log_init(LOG_OUTPUT_STDERR, "talvend");
  emit(LOG_LEVEL_WARN);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    emit(LOG_LEVEL_WARN);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  emit(LOG_LEVEL_WARN);
  const std::string text = captured();
  EXPECT_EQ(testkit::count(text, "[" + std::to_string(getpid()) + "]: "), 2) << text;
  EXPECT_EQ(testkit::count(text, "[" + std::to_string(child) + "]: "), 1) << text;
}

TEST_F(LogTest, ColoursOnlyOnATerminalAndNotForNoticeOrVerbose) {
  enum where { terminal, stderr_file, stderr_pipe, log_file };
  for (where w : {terminal, stderr_file, stderr_pipe, log_file}) {
    if (w == terminal) use_terminal();
    for (int level = 0; level <= 8; ++level) {
      SCOPED_TRACE(testing::Message() << "destination " << w << " level " << level);
      restart();
      int pipe_fds[2] = {-1, -1};
      if (w == stderr_pipe) {
        ASSERT_EQ(pipe(pipe_fds), 0);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[1]);
      }
      setenv("LIBLOG_LEVEL", "verbose", 1);
      log_init(w == log_file ? LOG_OUTPUT_FILE : LOG_OUTPUT_STDERR,
               w == log_file ? "colours.log" : nullptr);
      emit(level);
      std::string out;
      if (w == log_file) {
        out = read_file(cwd_ / "colours.log");
      } else if (w == stderr_pipe) {
        char buf[512];
        ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        out.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        close(pipe_fds[0]);
      } else {
        out = captured();
      }
      EXPECT_NE(out.find("hi 1"), std::string::npos) << out;
      bool coloured = w == terminal && level != 5 && level != 8;
      EXPECT_EQ(out.find('\033') != std::string::npos, coloured) << out;
      fs::remove(cwd_ / "colours.log");
    }
    on_terminal_ = false;
  }
}

TEST_F(LogTest, UnopenableLogFileFallsBackToColouredStandardError) {
  std::ofstream(cwd_ / "plain") << "not a directory";
  struct open_case {
    const char *path;
    const char *diagnostics;
  };
  const open_case cases[] = {
      {"plain/x.log", "open plain/x.log failed: Not a directory\nuse STDERR_FILEIO as output\n"},
      {"plain/sub/x.log",
       "failed to mkdir plain/sub: 20:Not a directory\nmkdir plain/sub/ failed\n"
       "open plain/sub/x.log failed: Not a directory\nuse STDERR_FILEIO as output\n"},
  };
  use_terminal();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    restart();
    setenv("LIBLOG_LEVEL", "warn", 1);
    log_init(LOG_OUTPUT_FILE, c.path);
    emit(LOG_LEVEL_WARN);
    emit(LOG_LEVEL_WARN);
    const std::string line = "\033[1;33m[   WARN]\033[0m[f.c:7: fn] \033[33mhi 1\033[0m\n";
    EXPECT_EQ(captured(), c.diagnostics + line + line);
  }
  // Standard error stays open after the file output is closed.
  log_deinit();
  EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
}

TEST_F(LogTest, FileOutputCreatesMissingDirectories) {
  fs::path path = root_ / "a" / "b" / "c" / "app.log";
  log_init(LOG_OUTPUT_FILE, path.c_str());
  emit(LOG_LEVEL_ERR);
  EXPECT_EQ(read_file(path), "[    ERR][f.c:7: fn] hi 1\n");
  EXPECT_EQ(captured(), "");
  // Programs the daemon starts do not inherit the log file.
  int found = 0;
  for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != path) continue;
    ++found;
    EXPECT_TRUE(fcntl(std::stoi(e.path().filename().string()), F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(found, 1);
}

TEST_F(LogTest, SplitsWithinOneMillisecondLoseNoLines) {
  fs::path dir = root_ / "logs";
  fs::path path = dir / "talvend.log";
  log_init(LOG_OUTPUT_FILE, path.c_str());
  log_set_split_size(1);
  // Every message splits; several land in the same millisecond and so would
  // get the same split name. Five messages stay within the kept split files.
  for (int i = 0; i < 5; ++i) emit(LOG_LEVEL_ERR);
  std::string all;
  for (const auto &name : files_in(dir)) all += read_file(dir / name);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 5) << captured();
}

TEST_F(LogTest, EveryMessageEndsItsLineOnce) {
  // With or without its own line end, a message is one line; on a terminal
  // the colour is reset before the line ends, never at the start of the next.
  struct end_case {
    const char *message;
    const char *file;      // line in a log file
    const char *terminal;  // line on a terminal
  };
  const end_case cases[] = {
      {"no end", "[    ERR][f.c:7: fn] no end\n",
       "\033[1;31m[    ERR]\033[0m[f.c:7: fn] \033[31mno end\033[0m\n"},
      {"has end\n", "[    ERR][f.c:7: fn] has end\n",
       "\033[1;31m[    ERR]\033[0m[f.c:7: fn] \033[31mhas end\033[0m\n"},
      {"", "[    ERR][f.c:7: fn] \n", "\033[1;31m[    ERR]\033[0m[f.c:7: fn] \033[31m\033[0m\n"},
      {"\n", "[    ERR][f.c:7: fn] \n", "\033[1;31m[    ERR]\033[0m[f.c:7: fn] \033[31m\033[0m\n"},
      {"two\n\n", "[    ERR][f.c:7: fn] two\\n\n",
       "\033[1;31m[    ERR]\033[0m[f.c:7: fn] \033[31mtwo\\n\033[0m\n"},
  };
  for (bool on_terminal : {false, true}) {
    if (on_terminal) use_terminal();
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "terminal " << on_terminal << " message '" << c.message << "'");
      restart();
      fs::path path = root_ / "lines.log";
      fs::remove(path);
      log_init(on_terminal ? LOG_OUTPUT_STDERR : LOG_OUTPUT_FILE, path.c_str());
      log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", "%s", c.message);
      log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", "next");
      std::string next = on_terminal ? "\033[1;31m[    ERR]\033[0m[f.c:7: fn] \033[31mnext\033[0m\n"
                                     : "[    ERR][f.c:7: fn] next\n";
      EXPECT_EQ(on_terminal ? captured() : read_file(path),
                std::string(on_terminal ? c.terminal : c.file) + next);
    }
  }
}

TEST_F(LogTest, ControlBytesOfAMessageAreEscapedOnEveryOutput) {
  // Text from a peer can neither end the line, forge another nor steer the
  // terminal: control bytes come out escaped, in files, on standard error
  // and in syslog alike; other bytes (UTF-8 included) pass unchanged.
  struct escape_case {
    std::string message;
    std::string shown;
  };
  const escape_case cases[] = {
      {"a\nb", "a\\nb"},
      {"rx: x\r\n", "rx: x\\r"},
      {"a\tb", "a\\tb"},
      {"\033[2J\033]0;t\007", "\\x1b[2J\\x1b]0;t\\x07"},
      {"\x01\x1f\x7f ~", "\\x01\\x1f\\x7f ~"},
      {"\nforged [    ERR] line\n", "\\nforged [    ERR] line"},
      {"back\\slash caf\xc3\xa9", "back\\slash caf\xc3\xa9"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    restart();
    fs::path path = root_ / "esc.log";
    fs::remove(path);
    log_init(LOG_OUTPUT_FILE, path.c_str());
    log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", "%s", c.message.c_str());
    EXPECT_EQ(read_file(path), "[    ERR][f.c:7: fn] " + c.shown + "\n");

    restart();
    log_init(LOG_OUTPUT_STDERR, nullptr);
    log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", "%s", c.message.c_str());
    EXPECT_EQ(captured(), "[    ERR][f.c:7: fn] " + c.shown + "\n");

    restart();
    log_init(LOG_OUTPUT_SYSLOG, "talvend");
    log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", "%s", c.message.c_str());
    ASSERT_EQ(syslog_calls().size(), 2u);
    // Syslog gets the caller's own line end back and makes the line itself.
    EXPECT_EQ(syslog_calls()[1].message, c.shown + (c.message.ends_with('\n') ? "\n" : ""));
  }

  // A message full of control bytes stays within the line limit and is cut
  // at a whole escape, never inside one.
  restart();
  log_init(LOG_OUTPUT_STDERR, nullptr);
  log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", "%s", std::string(600, '\x1b').c_str());
  std::string line = captured();
  std::string body = line.substr(line.find("] ") + 2);
  ASSERT_EQ(body.back(), '\n');
  body.pop_back();
  EXPECT_EQ(body.size(), 1020u);  // 255 whole escapes of 4 bytes within 1023
  EXPECT_EQ(body.find_first_not_of("\\x1b"), std::string::npos);
  EXPECT_EQ(body.substr(body.size() - 4), "\\x1b");
}

TEST_F(LogTest, FileGrownPastSplitSizeIsMovedAsideOnTheNextMessage) {
  fs::path dir = root_ / "logs";
  fs::path path = dir / "talvend.log";
  log_init(LOG_OUTPUT_FILE, path.c_str());
  log_set_split_size(30);
  log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", "first\n");  // 27 bytes
  log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", "second\n");  // file now 55 bytes
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"talvend.log"});
  EXPECT_EQ(captured(), "");

  log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", "third\n");
  auto files = files_in(dir);
  ASSERT_EQ(files.size(), 2u);
  std::string split_name = files[0] == "talvend.log" ? files[1] : files[0];
  EXPECT_TRUE(std::regex_match(split_name, std::regex(std::string("talvend_") + kTimeName)));
  EXPECT_EQ(read_file(dir / split_name),
            "[    ERR][f.c:7: fn] first\n[    ERR][f.c:7: fn] second\n");
  EXPECT_EQ(read_file(path), "[    ERR][f.c:7: fn] third\n");
  EXPECT_EQ(captured(), path.string() + " size= 55 reach max 30, splited\nsplited file " +
                            (dir / split_name).string() + "\n");
}

TEST_F(LogTest, OnlyTheNewestSplitFilesAreKept) {
  fs::path dir = root_ / "logs";
  fs::create_directories(dir);
  const std::vector<std::string> others = {"talvend_notes.log", "other_2000_01_01_00_00_00_000.log",
                                           "talvend_2000_01_01_00_00_00_000.log.bak"};
  for (const auto &name : others) std::ofstream(dir / name) << "keep";
  for (int i = 0; i < 6; ++i)
    std::ofstream(dir / ("talvend_2000_01_01_00_00_0" + std::to_string(i) + "_000.log")) << i;

  fs::path path = dir / "talvend.log";
  log_init(LOG_OUTPUT_FILE, path.c_str());
  log_set_split_size(1);
  emit(LOG_LEVEL_ERR);
  emit(LOG_LEVEL_ERR);  // splits: 7 split files, the two oldest go

  auto files = files_in(dir);
  for (const auto &name : others) EXPECT_NE(std::find(files.begin(), files.end(), name), files.end());
  for (int i = 0; i < 6; ++i) {
    bool present = fs::exists(dir / ("talvend_2000_01_01_00_00_0" + std::to_string(i) + "_000.log"));
    EXPECT_EQ(present, i >= 2) << i;
  }
  EXPECT_EQ(files.size(), others.size() + 4 + 1 + 1);  // 4 old, 1 new split, the log
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(LogTest, SplitPathPrefixAndFailedRename) {
  EXPECT_EQ(log_set_path(""), -1);
  EXPECT_EQ(log_set_path(nullptr), -1);
  EXPECT_EQ(captured(), "invalid path!\ninvalid path!\n");

  fs::path path = root_ / "talvend.log";
  fs::create_directories(root_ / "old");
  log_init(LOG_OUTPUT_FILE, path.c_str());
  log_set_split_size(1);
  EXPECT_EQ(log_set_path((root_ / "old/").c_str()), 0);
  redirect_stderr();
  emit(LOG_LEVEL_ERR);
  emit(LOG_LEVEL_ERR);
  auto moved = files_in(root_ / "old");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(std::regex_match(moved[0], std::regex(std::string("talvend_") + kTimeName)));
  EXPECT_EQ(read_file(path), "[    ERR][f.c:7: fn] hi 1\n");

  // A prefix whose directory is missing: the log goes on in the same file.
  EXPECT_EQ(log_set_path((root_ / "missing/").c_str()), 0);
  redirect_stderr();
  emit(LOG_LEVEL_ERR);
  EXPECT_EQ(read_file(path), "[    ERR][f.c:7: fn] hi 1\n[    ERR][f.c:7: fn] hi 1\n");
  std::regex diag(pattern(path.string() + " size= 26 reach max 1, splited\nlog file splited " +
                          (root_ / "missing/talvend_").string()) +
                  kTimeName + " error: 2:No such file or directory\nsplited file .*\n");
  EXPECT_TRUE(std::regex_match(captured(), diag)) << captured();
}

TEST_F(LogTest, SplitSizeIsClampedToTenMebibytes) {
  for (uint32_t size : {10485761u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    restart();
    fs::path path = root_ / "big" / "big.log";
    fs::create_directories(path.parent_path());
    for (const auto &f : fs::directory_iterator(path.parent_path())) fs::remove(f.path());
    std::ofstream(path).close();
    fs::resize_file(path, 10485761);  // sparse
    log_init(LOG_OUTPUT_FILE, path.c_str());
    EXPECT_EQ(log_set_split_size(size), 0);
    emit(LOG_LEVEL_ERR);
    EXPECT_TRUE(captured().starts_with(path.string() + " size= 10485761 reach max 10485760, splited\n"))
        << captured();
    EXPECT_EQ(fs::file_size(path), 26u);
  }
}

TEST_F(LogTest, SyslogFacilityAndPriority) {
  struct ident_case {
    const char *ident;
    int facility;
  };
  const ident_case cases[] = {{"local3", LOG_LOCAL3}, {"talvend", LOG_LOCAL0},
                              {"USER", LOG_USER},     {"Local7", LOG_LOCAL7},
                              {"local8", LOG_LOCAL0}, {"", LOG_LOCAL0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ident);
    restart();
    ASSERT_EQ(log_init(LOG_OUTPUT_SYSLOG, c.ident), 0);
    log_set_level(LOG_LEVEL_VERBOSE);
    EXPECT_EQ(emit(LOG_LEVEL_ERR), 0);
    EXPECT_EQ(emit(LOG_LEVEL_VERBOSE), 0);
    EXPECT_EQ(emit(-4), 0);
    log_deinit();

    const auto &calls = syslog_calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].kind, 'o');
    EXPECT_EQ(calls[0].ident, *c.ident ? c.ident : "log_test");
    EXPECT_EQ(calls[0].option, LOG_PID | LOG_NDELAY | LOG_NOWAIT);
    EXPECT_EQ(calls[0].option, 25);
    EXPECT_EQ(calls[0].facility, c.facility);
    const int priorities[] = {LOG_ERR, LOG_DEBUG, LOG_EMERG};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(calls[1 + i].kind, 'w');
      EXPECT_EQ(calls[1 + i].priority, priorities[i]);
      EXPECT_EQ(calls[1 + i].message, "hi 1\n");
    }
    EXPECT_EQ(calls[4].kind, 'c');
    EXPECT_EQ(captured(), "");
  }
}

TEST_F(LogTest, SecondInitKeepsTheFirstOutputAndIdentity) {
  ASSERT_EQ(log_init(LOG_OUTPUT_SYSLOG, "local3"), 0);
  EXPECT_EQ(log_init(LOG_OUTPUT_STDERR, nullptr), 0);
  EXPECT_EQ(log_init(LOG_OUTPUT_SYSLOG, "talvend"), 0);
  emit(LOG_LEVEL_ERR);
  ASSERT_EQ(syslog_calls().size(), 2u);
  EXPECT_EQ(syslog_calls()[0].ident, "local3");
  EXPECT_EQ(syslog_calls()[0].facility, LOG_LOCAL3);
  EXPECT_EQ(syslog_calls()[1].message, "hi 1\n");
  EXPECT_EQ(captured(), "");

  restart();
  setenv("LIBLOG_LEVEL", "notice", 1);
  log_init(LOG_OUTPUT_STDERR, nullptr);
  log_init(LOG_OUTPUT_SYSLOG, "local3");
  emit(LOG_LEVEL_NOTICE);
  EXPECT_TRUE(syslog_calls().empty());
  EXPECT_EQ(captured(), "[ NOTICE][f.c:7: fn] hi 1\n");
}

TEST_F(LogTest, LevelsOutsideTheTableAreClampedOrFiltered) {
  use_terminal();
  struct set_case {
    int set;
    int got;
  };
  for (auto c : {set_case{0, 0}, {4, 4}, {8, 8}, {9, 6}, {100, 6}, {-1, 6}}) {
    log_set_level(c.set);
    EXPECT_EQ(log_get_level(), c.got) << c.set;
  }

  log_init(LOG_OUTPUT_STDERR, nullptr);
  log_set_level(LOG_LEVEL_VERBOSE);
  EXPECT_EQ(emit(42), 0);
  int written = emit(-7);
  EXPECT_EQ(written, static_cast<int>(captured().size()));
  EXPECT_EQ(emit(LOG_LEVEL_VERBOSE) > 0, true);
  // The layout stays the one chosen at initialisation.
  EXPECT_EQ(captured(),
            "\033[1;31m[  EMERG]\033[0m[f.c:7: fn] \033[31mhi 1\033[0m\n"
            "[VERBOSE][f.c:7: fn] hi 1\n");
}

TEST_F(LogTest, FormattingErrorIsReported) {
  log_init(LOG_OUTPUT_STDERR, nullptr);
  EXPECT_EQ(log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", "%lc", static_cast<wint_t>(0x100)), -1);
  EXPECT_EQ(captured(), "vsnprintf errno:" + std::to_string(EILSEQ) + "\n");
}

}  // namespace
}  // namespace logtest

namespace logtest {
namespace {

// A limited line: the first of a period in full, the others counted, their
// count written when the period has ended (by the next line or a flush).
TEST_F(LogTest, LimiterWritesOneLineThenACountPerPeriod) {
  struct Step {
    char kind;  // 't': a line at `at`; 'f': a flush at `at`
    uint64_t at;
  };
  struct Case {
    const char *name;
    uint64_t period_ms;
    std::vector<Step> steps;
    const char *expected;  // R<i>: step i written in full; C<n>: a count of n
  };
  std::vector<Step> flood;  // a line every 100 ms for three periods
  for (uint64_t t = 0; t < 180000; t += 100) flood.push_back({'t', t});
  flood.push_back({'f', 240000});
  const Case cases[] = {
      {"counted until the period ends", 60000, {{'t', 0}, {'t', 1}, {'t', 59999}, {'t', 60000}}, "R0 C2 R3"},
      {"the flush writes an ended period's count", 60000, {{'t', 5}, {'t', 10}, {'t', 20}, {'f', 60005}, {'t', 60006}},
       "R0 C2 R4"},
      {"a flush within the period writes nothing", 60000,
       {{'t', 0}, {'t', 5}, {'f', 59999}, {'t', 59999}, {'f', 60000}, {'f', 200000}}, "R0 C2"},
      {"a lone line leaves no count", 60000, {{'t', 0}, {'f', 60000}, {'t', 70000}, {'t', 200000}}, "R0 R2 R3"},
      {"a flood writes two lines a period", 60000, flood, "R0 C599 R600 C599 R1200 C599"},
      {"a short period", 1500, {{'t', 1000}, {'t', 2000}, {'t', 2500}, {'t', 2600}}, "R0 C1 R2"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    const std::string file = "limited" + std::to_string(n++) + ".log";
    log_init(LOG_OUTPUT_FILE, file.c_str());
    log_limiter l{.what = "refusals", .period_ms = c.period_ms};
    for (size_t i = 0; i < c.steps.size(); i++) {
      if (c.steps[i].kind == 'f')
        log_limiter_flush(&l, LOG_LEVEL_ERR, c.steps[i].at);
      else if (log_limiter_take(&l, LOG_LEVEL_ERR, c.steps[i].at))
        log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", "refused %zu", i);
    }
    std::string text = read_file(cwd_ / file), got;
    static const std::regex line(R"(refused (\d+)|refusals: (\d+) more in (\d+ m?s))");
    std::string unit = c.period_ms % 1000 ? std::to_string(c.period_ms) + " ms" : std::to_string(c.period_ms / 1000) + " s";
    for (std::sregex_iterator m(text.begin(), text.end(), line), end; m != end; ++m) {
      if (!got.empty()) got += " ";
      if ((*m)[1].matched) {
        got += "R" + (*m)[1].str();
      } else {
        got += "C" + (*m)[2].str();
        EXPECT_EQ((*m)[3].str(), unit);
      }
    }
    EXPECT_EQ(got, c.expected) << text;
    EXPECT_EQ(testkit::count(text, "\n"), testkit::count(got, " ") + 1) << text;
  }
}

// The library's limiters, one per format: each kind of line is written once
// a period, whatever the others do, and a flush writes each kind's count at
// its own level, naming its format.
TEST_F(LogTest, LimitersOfEachKindOfLine) {
  restart();
  log_init(LOG_OUTPUT_FILE, "kinds.log");
  log_set_level(LOG_LEVEL_DEBUG);
  log_limiters_set_period(1000);
  static const char kRefused[] = "setting %s refused";
  static const char kLost[] = "answer lost: %d bytes";
  const uint64_t t0 = log_monotonic_ms();
  for (int i = 0; i < 50; i++) {
    if (log_limiter_take(&log_limiter_of(kRefused, LOG_LEVEL_ERR), LOG_LEVEL_ERR, t0 + i))
      log_print(LOG_LEVEL_ERR, "tag", "f.c", 7, "fn", kRefused, "x");
    if (log_limiter_take(&log_limiter_of(kLost, LOG_LEVEL_WARN), LOG_LEVEL_WARN, t0 + i))
      log_print(LOG_LEVEL_WARN, "tag", "f.c", 8, "fn", kLost, i);
  }
  log_limiters_flush(t0 + 999);  // within the period: nothing yet
  EXPECT_EQ(testkit::count(read_file(cwd_ / "kinds.log"), "\n"), 2);
  log_limiters_flush(t0 + 1000);
  log_limiters_flush(t0 + 5000);  // written once
  const std::string text = read_file(cwd_ / "kinds.log");
  EXPECT_EQ(testkit::count(text, "setting x refused"), 1) << text;
  EXPECT_EQ(testkit::count(text, "answer lost: 0 bytes"), 1) << text;
  EXPECT_EQ(testkit::count(text, "lines like \"setting %s refused\": 49 more in 1 s"), 1) << text;
  EXPECT_EQ(testkit::count(text, "lines like \"answer lost: %d bytes\": 49 more in 1 s"), 1) << text;
  EXPECT_EQ(testkit::count(text, "\n"), 4) << text;
  log_limiters_set_period(60000);
}

}  // namespace
}  // namespace logtest
