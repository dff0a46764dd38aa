#include "codes.h"

#include <cstring>

#include "cp_table.h"
#include "log.h"
#include "warnings.h"

namespace fernscan {

namespace {

struct fsm_row {
  int code;
  const char *text;
  bool published;
};

constexpr fsm_row fsm_rows[] = {
    {0, "initializing", true},   {1, "available", true},        {2, "auth plugin", true},
    {3, "waiting plug", true},   {4, "charging", true},         {5, "auth plugout", true},
    {6, "waiting unplug", true}, {7, "reserved", true},         {8, "warning", true},
    {9, "faulted", true},        {10, "faulted", true},         {13, "rejected", false},
    {14, "standby", true},       {15, "reset", false},          {16, "deferred charge", true},
    {17, "remote", false},       {19, "start session info", false},
    {20, "end session info", false},                            {21, "suspendedevse", true},
    {22, "select outlet", false},
};

struct reason_row {
  const char *text;
  int code;
};

constexpr reason_row reasons[] = {
    {"inactive_tag", 1},      {"blocked_tag", 2}, {"unauthorized_tag", 3},    {"in_use_tag", 4},
    {"not_enough_credit", 5}, {"unavailable_chp", 6}, {"not_enabled_roaming", 7}, {"offline", 8},
};

constexpr const char *warning_texts[] = {
    "12 - auxiliary circuit breaker tripped",
    "17 - ac failure",
    "11 - open door",
    "22 - ac contactor malfunction",
    "33 - powermeter comm error",
    "20 - rfid reader malfunction",
    "19 - tilt sensor alarm",
    "13 - ground fault detection",
    "18 - charging sequence fault",
    "32 - charging current out of ev current setpoint",
    "36 - smart charging failure",
};

warning_sinks g_sinks;

}  // namespace

int fsm2str(int code, std::string &text) {
  for (const fsm_row &r : fsm_rows) {
    if (r.code == code) {
      text = r.text;
      return r.published ? 0 : -1;
    }
  }
  LOGINFO("fsm state %d! who cares!", code);
  text = "who cares";
  return -1;
}

int str2fsm(const char *text) {
  if (!text) return -1;
  if (strcmp(text, "start_session") == 0) return 3;
  if (strcmp(text, "stop_session") == 0) return 6;
  for (const fsm_row &r : fsm_rows)
    if (strcmp(text, r.text) == 0) return r.code;
  return -1;
}

int reject_reason2code(const char *text) {
  if (text)
    for (const reason_row &r : reasons)
      if (strcmp(text, r.text) == 0) return r.code;
  return 9;
}

void warning_bit2str(uint32_t bit, std::string &text) {
  for (size_t i = 0; i < sizeof warning_texts / sizeof *warning_texts; ++i) {
    if (bit == (1u << i)) {
      text = warning_texts[i];
      return;
    }
  }
  text = "who cares";
}

void warnings_set_sinks(const warning_sinks &s) { g_sinks = s; }

void warnings_update(int i, int lc, uint32_t word) {
  const char *name = cp_table_get_lc_name(i, lc);
  for (size_t b = 0; b < sizeof warning_texts / sizeof *warning_texts; ++b) {
    const char *t = warning_texts[b];
    bool set = (word & (1u << b)) != 0;
    bool active = ::warnings_find(i, lc, t) != nullptr;
    if (set && !active) {
      ::warnings_add(i, lc, t, "cp");
      if (g_sinks.event) g_sinks.event(name, t, true);
      if (g_sinks.journal) g_sinks.journal(name, t, "on");
    } else if (!set && active) {
      ::warnings_remove(i, lc, t);
      if (g_sinks.event) g_sinks.event(name, t, false);
      if (g_sinks.journal) g_sinks.journal(name, t, "off");
    }
  }
  ::warnings_dump(i, lc);
}

bool is_right_connector(const char *name) {
  return name && strstr(name, "right") && !strstr(name, "left");
}

bool is_mennekes_connector(const char *name) {
  return name && strstr(name, "mennekes") && !strstr(name, "schuko");
}

}  // namespace fernscan
