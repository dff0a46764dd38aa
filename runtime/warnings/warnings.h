// The warnings active on each logical connector of each charging point, as
// announced by the other daemons, keyed by their exact text. Answers whether
// a warning is already active, which are active, and whether one must be
// kept from the central system because a more important one is active.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

constexpr int warnings_max_cp = 30;
constexpr int warnings_max_lc = 3;
// Longest texts kept; longer issue texts and look-up keys are cut alike.
constexpr size_t warnings_issue_max = 127;
constexpr size_t warnings_from_max = 32;

struct warning_item {
  std::string issue;  // "<connector name>: <announced text>"
  int32_t time = 0;   // raised or last refreshed, seconds since the epoch
  std::string from;   // "ev", "acdc", "dcdc" or the connector's name
};

// What the warnings need of the charging-point table, set once by its owner:
// the logical connector's name and the number of nodes of its reservation
// list (its root included). Unset: an empty name and no reservations.
struct warnings_lookup {
  std::string (*connector_name)(int cp, int lc) = nullptr;
  int (*reservation_nodes)(int cp, int lc) = nullptr;
};
void warnings_set_lookup(const warnings_lookup &lookup);

// Empties the table of the connector.
void warnings_reset(int cp, int lc);
// Adds the issue, or refreshes its source and time when it is active.
void warnings_add(int cp, int lc, const char *issue, const char *from);
// The active item with exactly that issue, or nullptr. Valid until removed.
const warning_item *warnings_find(int cp, int lc, const char *issue);
// Removes the issue: 0, or -1 when it is not active.
int warnings_remove(int cp, int lc, const char *issue);
// Removes every item of the source: 1 when any was removed.
int warnings_remove_from(int cp, int lc, const char *from);
int warnings_count(int cp, int lc);
void warnings_clear(int cp, int lc);
// Iteration in order of addition (or of the last sort): nullptr gives the
// first item, an item the next one; nullptr at the end.
const warning_item *warnings_next(int cp, int lc, const warning_item *item);
void warnings_dump(int cp, int lc);
// The active items of the connector in iteration order (read only: changes
// go through the calls above); nullptr for a connector out of range.
const std::list<warning_item> *warnings_items(int cp, int lc);
void warnings_sort_by_issue(int cp, int lc);
void warnings_sort_by_date(int cp, int lc);
// 1 when the announced text (without the connector prefix) must not be
// reported because a more important warning is active, or it is a vehicle
// communication error during a reservation; else 0.
int warnings_filter_notification(int cp, int lc, const char *issue);
// 1 when the text holds a vehicle communication error and the connector's
// reservation list holds more than its root; else 0.
int warnings_is_ev_comm_error(int cp, int lc, const char *issue);
// 1 for the texts of a manual emergency stop.
int warnings_is_it_manual_emergency_stop(const char *issue);
