#include "talvend_fixture.h"

#include <sys/wait.h>

#include <cstdlib>

std::string talvendv16_program() { return STATION_BUILD_DIR "/talvend/talvendv16"; }

TalvendStation::TalvendStation(const std::string &sn, const std::string &factory_code) : serial(sn) {
  root.write("etc/config/korvanta", "config korvanta 'korvanta'\n\toption release '1.0.0'\n\toption factory_code '" +
                                        factory_code + "'\n");
  root.write("tmp/.uci/.keep", "");
  root.write("tmp/.config/.keep", "");
  root.write("home/talvend/offline/.keep", "");
  write_config();
}

void TalvendStation::write_config(const std::string &extra_internal, int max_megabytes) {
  std::string text;
  if (max_megabytes > 0)
    text += "config healthcheck 'healthcheck'\n\toption max_megabytes_mem '" + std::to_string(max_megabytes) + "'\n\n";
  if (!extra_internal.empty()) text += "config internal 'internal'\n" + extra_internal;
  root.write("etc/config/talvend", text);
}

::testing::AssertionResult TalvendStation::start(bool with_broker, bool wait_ready, unsigned time_scale) {
  if (with_broker && !broker_started_) {
    auto r = broker.start();
    if (!r) return r;
    broker_started_ = true;
  }
  setenv("STATION_HOSTNAME", serial.c_str(), 1);
  setenv("STATION_LOG_OUTPUT", "stderr", 1);
  setenv("STATION_TIME_SCALE", std::to_string(time_scale).c_str(), 1);
  err_ = root.path("talvend." + std::to_string(++runs_) + ".err");
  testkit::Process::Options o;
  o.err = err_;
  auto r = daemon.start({program}, o);
  unsetenv("STATION_TIME_SCALE");
  if (!r) return r;
  if (wait_ready && !wait_log("uloop_run"))
    return ::testing::AssertionFailure() << program << " did not come up:\n" << log();
  return ::testing::AssertionSuccess();
}

int TalvendStation::wait_exit(int timeout_ms) {
  int status = 0;
  if (!daemon.wait_for(timeout_ms, status)) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int TalvendStation::stop() {
  int status = daemon.stop();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool TalvendStation::wait_log(const std::string &text, int count, int timeout_ms) const {
  return testkit::wait_until([&] { return testkit::count(log(), text) >= count; }, timeout_ms);
}

testkit::Run TalvendStation::call(const std::string &method, const std::string &json) {
  return broker.tool({"call", "talvend", method, json});
}
