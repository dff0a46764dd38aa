// Per charging point, a short history of what happened to it (state
// changes, queued status notifications), oldest first, kept in memory only.
// Charging points are addressed by their index in the charging-point table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

// Number of charging points with a history.
constexpr int events_max_cp = 30;
// Longest texts kept (longer ones are cut).
constexpr size_t events_text_max = 64;
constexpr size_t events_connector_max = 32;
// An addition that makes the history longer than this drops the oldest
// entries until events_keep remain.
constexpr int events_limit = 100;
constexpr int events_keep = 50;

struct history_event {
  std::string text;                // at most events_text_max characters
  int32_t time = 0;                // seconds since the epoch
  std::string logical_connector;   // name, or "all"
  std::string physical_connector;  // "all" from the backend link
};

// Where events_dump finds a charging point's serial number (set once by the
// owner of the charging-point table; unset: an empty text).
using events_serial_fn = std::string (*)(int cp);
void events_set_serial_lookup(events_serial_fn fn);

// Empties the history of cp (at start-up).
void events_reset(int cp);
// Appends an entry stamped now and applies the limit. The count afterwards,
// or -1 for a charging point out of range.
int events_add(int cp, const char *text, const char *logical_connector,
               const char *physical_connector);
// The oldest entry whose text equals the given one (cut like a stored text),
// or nullptr. Valid until the entry is removed.
const history_event *events_find(int cp, const char *text);
// Removes the oldest entry with that text: 0, or -1 when there is none.
int events_remove(int cp, const char *text);
// Removes every entry of the logical connector: 1 when any was removed.
int events_remove_all(int cp, const char *logical_connector);
// Removes the n + 1 oldest entries (all when there are fewer).
void events_drop_oldest(int cp, int n);
int events_count(int cp);
void events_clear(int cp);
// The history of cp itself, oldest first; nullptr for a charging point out
// of range.
std::list<history_event> *events_history(int cp);
// Iteration from the oldest: index 0 .. events_count - 1; nullptr past the end.
const history_event *events_at(int cp, int index);
// Logs the history at INFO.
void events_dump(int cp);
// Writes the time as "%Y-%m-%dT%H:%M:%SZ" (UTC) into buf; the number of
// characters written, or 0 with buf emptied when it cannot be converted or
// does not fit.
int events_time_iso8601(int64_t time, char *buf, size_t size);
