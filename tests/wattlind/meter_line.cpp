#include "meter_line.h"

#include <sys/stat.h>

#include "bus.h"

::testing::AssertionResult MeterLine::start(const std::string &units) {
  ::mkdir(root.path("dev").c_str(), 0755);
  testkit::Process::Options so;
  so.err = root.path("socat.err");
  auto r = socat.start({"socat", "-d", "-d", "pty,raw,echo=0,link=" + root.path("dev/ttyS2"),
                        "pty,raw,echo=0,link=" + root.path("dev/ttySIM")},
                       so);
  if (!r) return r;
  struct stat st {};
  if (!testkit::wait_until([&] {
        return ::stat(root.path("dev/ttyS2").c_str(), &st) == 0 && ::stat(root.path("dev/ttySIM").c_str(), &st) == 0;
      }))
    return ::testing::AssertionFailure() << "socat made no ptys: " << testkit::slurp(root.path("socat.err"));
  std::string config = root.write("sim/units.json", units);
  log_path = root.path("sim/writes.jsonl");
  testkit::Process::Options o;
  o.err = root.path("sim/sim.err");
  o.stdin_pipe = true;
  r = sim.start({"/usr/bin/python3", std::string(STATION_SOURCE_DIR) + "/wattlind/sim/meter_sim.py", "--port",
                 root.path("dev/ttySIM"), "--config", config, "--log", log_path},
                o);
  if (!r) return r;
  if (!wait_log("\"ready\": true", 1, testkit::kWaitMs))
    return ::testing::AssertionFailure() << "simulator not ready: " << testkit::slurp(root.path("sim/sim.err"));
  return ::testing::AssertionSuccess();
}

bool MeterLine::command(const std::string &json) {
  if (!sim.write(json + "\n")) return false;
  ++commands;
  return wait_log("\"done\"", commands);
}

bool MeterLine::wait_log(const std::string &needle, int count, int timeout_ms) const {
  return testkit::wait_until([&] { return testkit::count(log(), needle) >= count; }, timeout_ms);
}
