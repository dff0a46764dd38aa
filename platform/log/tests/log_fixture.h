// Shared fixture of the logging tests: a temporary working directory, standard
// error captured in a file (or, after use_terminal(), on a pseudo-terminal),
// the LIBLOG_* variables cleared and the syslog calls recorded instead of sent.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"

namespace logtest {

namespace fs = std::filesystem;

struct syslog_call {
  char kind;  // 'o' open, 'w' write, 'c' close
  std::string ident;
  int option = 0;
  int facility = 0;
  int priority = 0;
  std::string message;
};

inline std::vector<syslog_call> &syslog_calls() {
  static std::vector<syslog_call> calls;
  return calls;
}

inline const log_syslog_ops kRecordingOps = {
    [](const char *ident, int option, int facility) {
      syslog_calls().push_back({'o', ident, option, facility, 0, {}});
    },
    [](int priority, const char *message) {
      syslog_calls().push_back({'w', {}, 0, 0, priority, message});
    },
    [] { syslog_calls().push_back({'c', {}, 0, 0, 0, {}}); },
};

inline std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_deinit();
    clear_env();
    std::string tmpl = (fs::temp_directory_path() / "log_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    cwd_ = root_ / "cwd";
    fs::create_directories(cwd_);
    old_cwd_ = fs::current_path();
    fs::current_path(cwd_);
    fflush(stderr);
    saved_stderr_ = dup(STDERR_FILENO);
    redirect_stderr();
    syslog_calls().clear();
    log_set_syslog_ops(&kRecordingOps);
  }

  void TearDown() override {
    log_deinit();
    log_set_syslog_ops(nullptr);
    fflush(stderr);
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    close_terminal();
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
    clear_env();
  }

  static void clear_env() {
    for (const char *v : {"LIBLOG_LEVEL", "LIBLOG_OUTPUT", "LIBLOG_TIMESTAMP", "STATION_LOG_OUTPUT"})
      unsetenv(v);
  }

  // Standard error becomes a terminal (a raw pseudo-terminal) for this test.
  void use_terminal() {
    on_terminal_ = true;
    redirect_stderr();
  }

  // Starts a new capture of standard error (previous text is dropped).
  void redirect_stderr() {
    close_terminal();
    if (on_terminal_) {
      master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(master_, 0);
      ASSERT_EQ(grantpt(master_), 0);
      ASSERT_EQ(unlockpt(master_), 0);
      slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(slave_, 0);
      termios t{};
      tcgetattr(slave_, &t);
      cfmakeraw(&t);  // bytes pass unchanged ("\n" stays "\n")
      tcsetattr(slave_, TCSANOW, &t);
      dup2(slave_, STDERR_FILENO);
      return;
    }
    int fd = open((root_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }

  // Everything written to standard error since the capture started.
  std::string captured() {
    if (!on_terminal_) return read_file(root_ / "stderr.txt");
    // The terminal passes bytes on asynchronously: read up to a marker
    // written after everything else.
    static const std::string kMarker = "\x01end-of-capture\x01";
    if (::write(slave_, kMarker.data(), kMarker.size()) != static_cast<ssize_t>(kMarker.size()))
      return terminal_text_;
    std::string text;
    char buf[4096];
    while (text.find(kMarker) == std::string::npos) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    terminal_text_ += text.substr(0, text.find(kMarker));
    return terminal_text_;
  }

  void close_terminal() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    master_ = slave_ = -1;
    terminal_text_.clear();
  }

  // Fresh library state and capture for one case of a table.
  void restart() {
    log_deinit();
    clear_env();
    syslog_calls().clear();
    redirect_stderr();
  }

  fs::path root_, cwd_, old_cwd_;
  int saved_stderr_ = -1;
  bool on_terminal_ = false;
  int master_ = -1, slave_ = -1;
  std::string terminal_text_;
};

}  // namespace logtest
