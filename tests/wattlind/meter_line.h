// A simulated RS-485 line for the power-meter tests: a socat pty pair with
// <root>/dev/ttyS2 for the daemon and the meter simulator on the far end.
#pragma once

#include <string>

#include "testing.h"

struct MeterLine {
  explicit MeterLine(testkit::TempRoot &r) : root(r) {}
  ~MeterLine() {
    sim.stop();
    socat.stop();
  }
  // Starts socat and the simulator with the units (JSON, see meter_sim.py).
  ::testing::AssertionResult start(const std::string &units);
  // Sends one command line to the simulator and waits until it is done.
  bool command(const std::string &json);
  // The simulator's log of writes.
  std::string log() const { return testkit::slurp(log_path); }
  bool wait_log(const std::string &needle, int count = 1, int timeout_ms = testkit::kWaitMs) const;

  testkit::TempRoot &root;
  testkit::Process socat, sim;
  std::string log_path;
  int commands = 0;
};
