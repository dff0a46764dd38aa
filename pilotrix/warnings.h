// The charge controller's table of active warnings, keyed by the warning
// text (a two-digit code, " - " and a description), in insertion order.
// Texts and keys are cut to 64 characters alike on add, find and delete, so
// a long text can be cleared again; the source is cut to 32.
#pragma once

#include <cstdint>
#include <string>

struct warning_item {
  std::string issue;
  int32_t date = 0;
  std::string from;
};

// Adds the text, or refreshes date and source of a present one in place.
void warnings_add(const std::string &text, const std::string &from);
// The record of the text, or nullptr.
const warning_item *warnings_find(const std::string &text);
// Removes the text when present.
void warnings_del(const std::string &text);
int warnings_count();
// The first record for nullptr, else the one after it; nullptr after the last.
const warning_item *warnings_next(const warning_item *item);
// Logs every record in order: "issue [%s]", "date %d", "from [%s]".
void warnings_dump();
// Empties the table.
void warnings_clear();

// The raise and remove procedures of the controller's supervision: table,
// journal row, warning event (not while the machine is in standby) and the
// signal to the state machine. The hooks are set by the daemon.
struct warning_hooks {
  // Name of the logical connector (journal and event).
  std::string (*connector)() = nullptr;
  // True while the state machine is in standby.
  bool (*in_standby)() = nullptr;
  // Publishes the connector's warning event.
  void (*publish)(const std::string &text, bool on) = nullptr;
  // Posts ANY_WARNING (raise) or NO_WARNINGS (removal, nothing left).
  void (*post_any)() = nullptr;
  void (*post_none)() = nullptr;
};
void warnings_set_hooks(const warning_hooks &h);
// Raise: table with the source, journal row "on", event unless in standby,
// ANY_WARNING unless signal is false.
void warning_raise(const std::string &text, const std::string &from = "pilotrix", bool signal = true);
// Removal: table, journal row "off", event off unless in standby, NO_WARNINGS
// when the table is empty (and signal is true).
void warning_remove(const std::string &text, bool signal = true);
