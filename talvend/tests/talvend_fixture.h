// A station root for tests of the running daemon talvendv16: the bus broker,
// the maker package, the daemon as a child process with its log (standard
// error) in a file, and helpers to call its object with the `ubus` tool.
#pragma once

#include <string>
#include <vector>

#include "testing.h"

std::string talvendv16_program();

class TalvendStation {
 public:
  // serial: the unit's host name; factory_code: the maker package's code.
  explicit TalvendStation(const std::string &serial = "7J2001000001",
                          const std::string &factory_code = "V01-AC332-T2T2-1NN0-4G-00-0000000-000001");

  // Writes the configuration file "talvend" (raises the memory limit, which
  // sanitized builds exceed, unless the text sets it).
  void write_config(const std::string &extra_internal = "", int max_megabytes = 4000);
  // Starts the broker (when asked) and the daemon; waits for "uloop_run"
  // when wait_ready.
  ::testing::AssertionResult start(bool with_broker = true, bool wait_ready = true,
                                   unsigned time_scale = 1);
  // Exit code of the daemon within timeout_ms, -2 when it is still running,
  // -1 when it ended by a signal.
  int wait_exit(int timeout_ms);
  // SIGTERM and the exit code.
  int stop();

  std::string log() const { return testkit::slurp(err_); }
  bool wait_log(const std::string &text, int count = 1, int timeout_ms = testkit::kWaitMs) const;
  // ubus call talvend <method> <json>
  testkit::Run call(const std::string &method, const std::string &json = "{}");
  // Text of a file below the root.
  std::string file(const std::string &rel) const { return testkit::slurp(root.path(rel)); }

  testkit::TempRoot root{"talvendv16"};
  testkit::BusBroker broker{root};
  std::string program = talvendv16_program();  // or the OCPP 1.5 build's
  testkit::Process daemon;
  std::string serial;

 private:
  std::string err_;
  int runs_ = 0;
  bool broker_started_ = false;
};
