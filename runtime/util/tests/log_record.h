// Test helper: records what the log call writes, as (level, text) pairs, by
// sending the log to the syslog output with its calls replaced.
#pragma once

#include <stdlib.h>
#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

#include "../../../platform/log/tests/log_fixture.h"
#include "log.h"

struct LogRecord {
  LogRecord() {
    log_deinit();
    unsetenv("STATION_LOG_OUTPUT");
    logtest::syslog_calls().clear();
    log_set_syslog_ops(&logtest::kRecordingOps);
    log_init(LOG_OUTPUT_SYSLOG, "test");
    log_set_level(LOG_LEVEL_DEBUG);
  }
  ~LogRecord() {
    log_deinit();
    log_set_syslog_ops(nullptr);
  }
  void clear() { logtest::syslog_calls().clear(); }
  // The texts written at exactly this syslog priority (LOG_INFO, LOG_DEBUG).
  std::vector<std::string> at(int priority) const {
    std::vector<std::string> out;
    for (const auto &c : logtest::syslog_calls())
      if (c.kind == 'w' && (c.priority & 7) == priority) out.push_back(c.message);
    return out;
  }
  // Every text written, in order.
  std::vector<std::string> all() const {
    std::vector<std::string> out;
    for (const auto &c : logtest::syslog_calls())
      if (c.kind == 'w') out.push_back(c.message);
    return out;
  }
  bool has(int priority, const std::string &text) const {
    for (const auto &t : at(priority))
      if (t == text) return true;
    return false;
  }
};
