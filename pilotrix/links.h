// Calls from the state machine, the outputs and the plug bookkeeping into
// the modules that publish events and read the other inputs (AC voltage
// sensing, digital inputs, DC leakage). Each module sets its entries when it
// starts; an unset entry does nothing and reads as "absent" (0, false).
#pragma once

#include <string>

struct pilotrix_links {
  // Events of the connector objects.
  void (*publish_fsm)(const char *word) = nullptr;
  void (*publish_uid)(const std::string &uid) = nullptr;
  void (*publish_plugged)(const std::string &physical_connector, bool plugged) = nullptr;
  void (*publish_warning)(const std::string &text, bool on) = nullptr;
  // AC voltage sensing: open, start and abandon a sampling window.
  bool (*acs_open)() = nullptr;
  void (*acs_start)() = nullptr;
  void (*acs_stop)() = nullptr;
  // Digital inputs: phase presence R, S, T and the schuko contactor feedback
  // (1 = present / closed).
  int (*phase_r)() = nullptr;
  int (*phase_s)() = nullptr;
  int (*phase_t)() = nullptr;
  int (*schuko_feedback)() = nullptr;
  // DC leakage: the contactor is closing (mask the alarm, reset 40 ms later).
  void (*leakage_closing)() = nullptr;
  // DC leakage: one sensor reset.
  int (*leakage_reset)() = nullptr;
};

pilotrix_links &links();
