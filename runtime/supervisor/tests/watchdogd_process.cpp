#include "watchdogd_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

Watchdogd::Watchdogd(testkit::TempRoot &root) : root_(root) {
  std::error_code ec;
  std::filesystem::create_directories(root_.path("var/run"), ec);
}

bool Watchdogd::start(const std::string &mode) {
  stop();
  log_path_ = root_.unique("watchdogd.") + ".log";
  const std::string sock = root_.path("var/run/watchdogd.sock");
  testkit::Process::Options opt;
  opt.err = log_path_;
  if (!proc_.start({STATION_BUILD_DIR "/platform/watchdogd/watchdogd", "-s", sock, "-m", mode}, opt))
    return false;
  auto up = [&] {
    struct stat st;
    return ::lstat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
           log().find("listening on") != std::string::npos;
  };
  return testkit::wait_until([&] { return up() || !proc_.running(); }, testkit::kWaitMs) && up() &&
         proc_.running();
}

bool Watchdogd::wait_log(const std::string &text) const {
  return testkit::wait_until([&] { return log().find(text) != std::string::npos; }, testkit::kWaitMs);
}

StderrCapture::StderrCapture(testkit::TempRoot &root) : path_(root.unique("stderr.")) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  fflush(stderr);
  saved_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() {
  fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
}

std::string StderrCapture::text() const {
  fflush(stderr);
  return testkit::slurp(path_);
}
