// Test helpers: the real watchdogd simulator as a child process on the
// socket under a temporary station root, and a capture of this process's
// standard error (the log).
#pragma once

#include <string>

#include "testing.h"

// The simulator, started on the root's socket with its log in a file.
class Watchdogd {
 public:
  // Makes the root's var/run, where the clients look for the socket.
  explicit Watchdogd(testkit::TempRoot &root);

  // Starts it (stopping one that runs) and waits for its socket. False when
  // it did not come up.
  bool start(const std::string &mode = "normal");
  void stop() { proc_.stop(); }
  std::string log() const { return testkit::slurp(log_path_); }
  // Waits (at most 10 s) for text to appear in the log.
  bool wait_log(const std::string &text) const;

 private:
  testkit::TempRoot &root_;
  std::string log_path_;
  testkit::Process proc_;
};

// Redirects fd 2 into a file under the root while alive.
class StderrCapture {
 public:
  explicit StderrCapture(testkit::TempRoot &root);
  ~StderrCapture();
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;
  std::string text() const;

 private:
  int saved_ = -1;
  std::string path_;
};

// A temporary root with the simulator's place on it; each test starts the
// simulator in the mode it needs.
class SimulatorTest : public ::testing::Test {
 protected:
  testkit::TempRoot root{"wdog_test"};
  Watchdogd sim{root};
};
