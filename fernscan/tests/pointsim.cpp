#include "pointsim.h"

#include <filesystem>

namespace fstest {

void install_plugins(testkit::TempRoot &root) {
  namespace fs = std::filesystem;
  fs::create_directories(root.path("usr/lib"));
  for (const char *name : {"libmodbus_map_burgan.so", "libmodbus_map_binna.so", "libmodbus_map_partial.so"})
    fs::create_symlink(std::string(STATION_BUILD_DIR) + "/platform/modbus_maps/" + name,
                       root.path(std::string("usr/lib/") + name));
}

::testing::AssertionResult PointSim::start(const std::vector<std::string> &units) {
  log_ = root_.unique("pointsim") + ".log";
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(STATION_SOURCE_DIR) + "/platform/modbus_maps/sim/pointsim.py",
                                   "--port", std::to_string(port_), "--maps",
                                   std::string(STATION_SOURCE_DIR) + "/platform/modbus_maps", "--log", log_};
  for (const auto &u : units) {
    argv.push_back("--unit");
    argv.push_back(u);
  }
  testkit::Process::Options o;
  o.stdin_pipe = true;
  o.err = log_ + ".err";
  auto r = proc_.start(argv, o);
  if (!r) return r;
  if (!wait_log("\"ready\"", 1, testkit::kWaitMs))
    return ::testing::AssertionFailure() << "simulator not ready: " << testkit::slurp(log_ + ".err");
  return ::testing::AssertionSuccess();
}

bool PointSim::wait_log(const std::string &needle, int count, int timeout_ms) const {
  return testkit::wait_until([&] { return testkit::count(log(), needle) >= count; }, timeout_ms);
}

}  // namespace fstest
