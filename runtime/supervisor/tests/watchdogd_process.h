// Test helpers: a temporary station root, the real watchdogd simulator as a
// child process, and a capture of this process's standard error (the log).
#pragma once

#include <sys/types.h>

#include <string>

// A temporary directory used as STATION_ROOT (with var/run), removed at the end.
struct TempRoot {
  std::string dir;
  TempRoot();
  ~TempRoot();
  std::string socket() const;
};

// The simulator, started on the root's socket with its log in a file.
struct Watchdogd {
  pid_t pid = -1;
  std::string log_path;

  Watchdogd() = default;
  Watchdogd(const Watchdogd &) = delete;
  Watchdogd &operator=(const Watchdogd &) = delete;
  ~Watchdogd() { stop(); }

  // Starts it and waits for its socket. False when it did not come up.
  bool start(const TempRoot &root, const std::string &mode = "normal");
  void stop();
  std::string log() const;
  // Waits (at most 10 s) for text to appear in the log.
  bool wait_log(const std::string &text) const;
};

// Redirects fd 2 into a file while alive.
struct StderrCapture {
  int saved = -1;
  std::string path;
  StderrCapture();
  ~StderrCapture();
  std::string text() const;
};

// Occurrences of needle in hay.
int count(const std::string &hay, const std::string &needle);
