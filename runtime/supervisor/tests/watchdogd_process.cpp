#include "watchdogd_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char **environ;

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/wdog_test.XXXXXX";
  dir = mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/var/run");
  setenv("STATION_ROOT", dir.c_str(), 1);
}

TempRoot::~TempRoot() {
  unsetenv("STATION_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string TempRoot::socket() const { return dir + "/var/run/watchdogd.sock"; }

bool Watchdogd::start(const TempRoot &root, const std::string &mode) {
  stop();
  static int n = 0;
  log_path = root.dir + "/watchdogd." + std::to_string(++n) + ".log";
  const std::string prog = STATION_BUILD_DIR "/platform/watchdogd/watchdogd";
  const std::string sock = root.socket();
  std::vector<std::string> args = {prog, "-s", sock, "-m", mode};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid = -1;
    return false;
  }
  for (int i = 0; i < 1000; i++) {
    struct stat st;
    if (::lstat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        log().find("listening on") != std::string::npos)
      return true;
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Watchdogd::stop() {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  pid = -1;
}

std::string Watchdogd::log() const { return read_file(log_path); }

bool Watchdogd::wait_log(const std::string &text) const {
  for (int i = 0; i < 1000; i++) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

StderrCapture::StderrCapture() {
  char tmpl[] = "/tmp/wdog_stderr.XXXXXX";
  int fd = mkstemp(tmpl);
  path = tmpl;
  fflush(stderr);
  saved = dup(2);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() {
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  unlink(path.c_str());
}

std::string StderrCapture::text() const {
  fflush(stderr);
  return read_file(path);
}

int count(const std::string &hay, const std::string &needle) {
  int n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
    n++;
  return n;
}
