// The points simulator (platform/modbus_maps/sim/pointsim.py) as a test
// fixture, and the plug-ins installed under a test root.
#pragma once

#include <string>
#include <vector>

#include "testing.h"

namespace fstest {

// A free TCP port on 127.0.0.1.
inline int free_port() { return testkit::free_port(); }
// Links the built plug-ins into <root>/usr/lib.
void install_plugins(testkit::TempRoot &root);

class PointSim {
 public:
  PointSim(testkit::TempRoot &root, int port) : root_(root), port_(port) {}
  // units: "N=SERIAL[:FW]"
  ::testing::AssertionResult start(const std::vector<std::string> &units);
  // Sends one command line and waits until the simulator logged that it is
  // done (a test acts on the changed points only after that).
  bool command(const std::string &json) {
    int done = testkit::count(log(), "{\"cmd\": ");
    return proc_.write(json + "\n") && wait_log("{\"cmd\": ", done + 1, testkit::kWaitMs);
  }
  std::string log() const { return testkit::slurp(log_); }
  bool wait_log(const std::string &needle, int count = 1, int timeout_ms = testkit::kWaitMs) const;
  int port() const { return port_; }
  void stop() { proc_.stop(); }

 private:
  testkit::TempRoot &root_;
  int port_;
  std::string log_;
  testkit::Process proc_;
};

}  // namespace fstest
