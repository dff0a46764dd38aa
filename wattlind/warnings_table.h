// The daemon's table of active warnings, keyed by the issue text, in the
// order the warnings were first raised.
#pragma once

#include <ctime>
#include <string>

struct warning_entry {
  std::string issue;   // key, at most 127 characters
  time_t date = 0;     // raised or last refreshed
  std::string origin;  // "wattlind" or a connector word
};

// Adds the issue, or refreshes the origin and date of an existing one.
void warnings_add(const char *issue, const char *origin);
// The first entry whose issue and origin both match, or nullptr.
const warning_entry *warnings_find(const char *issue, const char *origin);
// 0, or -1 when there is no such issue.
int warnings_remove(const char *issue);
// 1 when any entry of the origin was removed, else 0.
int warnings_remove_from(const char *origin);
void warnings_clear();
// The first entry (prev nullptr) or the one after prev; nullptr at the end.
const warning_entry *warnings_next(const warning_entry *prev);
void warnings_dump();
