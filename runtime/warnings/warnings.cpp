#include "warnings.h"

#include <array>
#include <cstring>
#include <ctime>
#include <iterator>
#include <list>
#include <string_view>
#include <unordered_map>

#include "log.h"
#include "util.h"

namespace {

struct table {
  std::list<warning_item> items;
  std::unordered_map<std::string, std::list<warning_item>::iterator> index;
};

std::array<std::array<table, warnings_max_lc>, warnings_max_cp> tables;
warnings_lookup lookup;

table *table_of(int cp, int lc) {
  if (cp < 0 || cp >= warnings_max_cp || lc < 0 || lc >= warnings_max_lc) {
    LOGERR("connector %d/%d out of range\n", cp, lc);
    return nullptr;
  }
  return &tables[static_cast<size_t>(cp)][static_cast<size_t>(lc)];
}

void rebuild_index(table &t) {
  t.index.clear();
  for (auto it = t.items.begin(); it != t.items.end(); ++it) t.index.emplace(it->issue, it);
}

// Is "<connector name>: <text>" active on the connector?
bool active(table &t, const std::string &prefix, const char *text) {
  return t.index.count(cut((prefix + text).c_str(), warnings_issue_max)) > 0;
}

constexpr const char *emergency = "10 - emergency pushbutton";
constexpr const char *dcdc_faulted = "400 - dcdc in faulted state";
constexpr const char *acdc_emcy = "282 - acdc: emcy: 82";
constexpr const char *dcdc_emcy = "482 - dcdc: emcy: 82";
constexpr const char *faulted = "faulted state";

// Which active warnings keep an announced text from being reported.
struct suppression {
  const char *announced;
  const char *by[4];
  const char *log[4];  // logged when that one suppresses (nullptr: nothing)
};

const suppression suppressions[] = {
    {emergency, {dcdc_faulted, acdc_emcy, dcdc_emcy, faulted}, {}},
    {dcdc_faulted, {emergency, acdc_emcy, dcdc_emcy, faulted}, {}},
    {acdc_emcy,
     {emergency, dcdc_faulted, dcdc_emcy, faulted},
     {"emergengy pushbutton", "emergengy faulted", "dcdc emergengy pushbutton", "faulted pushbutton"}},
    {dcdc_emcy, {emergency, dcdc_faulted, acdc_emcy, faulted}, {}},
    {faulted, {emergency, acdc_emcy, dcdc_emcy}, {}},
    {"08 - ev: evse emergency shutdown", {emergency, acdc_emcy, dcdc_emcy}, {}},
    {"07 - ev: chademo charger malfunction", {emergency, acdc_emcy, dcdc_emcy}, {}},
};

const char *const ev_comm_errors[] = {
    "01 - ev: ev side disconnection", "03 - ev: homeplug greenphy comm error",
    "04 - ev: sdp comm error",        "05 - ev: handshake comm error",
    "06 - ev: v2g comm error",
};

}  // namespace

void warnings_set_lookup(const warnings_lookup &l) { lookup = l; }

void warnings_reset(int cp, int lc) { warnings_clear(cp, lc); }

void warnings_add(int cp, int lc, const char *issue, const char *from) {
  table *t = table_of(cp, lc);
  if (!t || !issue) return;
  std::string key = cut(issue, warnings_issue_max);
  auto now = static_cast<int32_t>(std::time(nullptr));
  auto found = t->index.find(key);
  if (found != t->index.end()) {
    found->second->from = cut(from, warnings_from_max);
    found->second->time = now;
    return;
  }
  t->items.push_back(warning_item{key, now, cut(from, warnings_from_max)});
  t->index.emplace(key, std::prev(t->items.end()));
}

const warning_item *warnings_find(int cp, int lc, const char *issue) {
  table *t = table_of(cp, lc);
  if (!t || !issue) return nullptr;
  auto found = t->index.find(cut(issue, warnings_issue_max));
  return found == t->index.end() ? nullptr : &*found->second;
}

int warnings_remove(int cp, int lc, const char *issue) {
  table *t = table_of(cp, lc);
  if (!t || !issue) return -1;
  auto found = t->index.find(cut(issue, warnings_issue_max));
  if (found == t->index.end()) return -1;
  t->items.erase(found->second);
  t->index.erase(found);
  return 0;
}

int warnings_remove_from(int cp, int lc, const char *from) {
  table *t = table_of(cp, lc);
  if (!t || !from) return 0;
  std::string key = cut(from, warnings_from_max);
  size_t n = t->items.remove_if([&](const warning_item &w) { return w.from == key; });
  if (n > 0) rebuild_index(*t);
  return n > 0 ? 1 : 0;
}

int warnings_count(int cp, int lc) {
  table *t = table_of(cp, lc);
  return t ? static_cast<int>(t->items.size()) : 0;
}

void warnings_clear(int cp, int lc) {
  if (table *t = table_of(cp, lc)) {
    t->index.clear();
    t->items.clear();
  }
}

const warning_item *warnings_next(int cp, int lc, const warning_item *item) {
  table *t = table_of(cp, lc);
  if (!t || t->items.empty()) return nullptr;
  if (!item) return &t->items.front();
  auto found = t->index.find(item->issue);
  if (found == t->index.end() || &*found->second != item) return nullptr;
  auto next = std::next(found->second);
  return next == t->items.end() ? nullptr : &*next;
}

void warnings_dump(int cp, int lc) {
  table *t = table_of(cp, lc);
  if (!t) return;
  for (const auto &w : t->items) {
    LOGINFO("issue [%s]", w.issue.c_str());
    LOGINFO("date %d", w.time);
    LOGINFO("from [%s]", w.from.c_str());
  }
}

const std::list<warning_item> *warnings_items(int cp, int lc) {
  table *t = table_of(cp, lc);
  return t ? &t->items : nullptr;
}

void warnings_sort_by_issue(int cp, int lc) {
  if (table *t = table_of(cp, lc))
    t->items.sort([](const warning_item &a, const warning_item &b) { return a.issue < b.issue; });
}

void warnings_sort_by_date(int cp, int lc) {
  if (table *t = table_of(cp, lc))
    t->items.sort([](const warning_item &a, const warning_item &b) { return a.time < b.time; });
}

int warnings_is_ev_comm_error(int cp, int lc, const char *issue) {
  if (!issue) return 0;
  std::string_view text(issue);
  bool comm = false;
  for (const char *e : ev_comm_errors)
    if (text.find(e) != std::string_view::npos) comm = true;
  if (!comm) return 0;
  int nodes = lookup.reservation_nodes ? lookup.reservation_nodes(cp, lc) : 0;
  return nodes > 1 ? 1 : 0;
}

int warnings_filter_notification(int cp, int lc, const char *issue) {
  table *t = table_of(cp, lc);
  if (!t || !issue) return 0;
  std::string prefix = (lookup.connector_name ? lookup.connector_name(cp, lc) : std::string()) + ": ";
  for (const suppression &s : suppressions) {
    if (std::strcmp(issue, s.announced) != 0) continue;
    for (size_t i = 0; i < std::size(s.by) && s.by[i]; ++i) {
      if (!active(*t, prefix, s.by[i])) continue;
      if (s.log[i]) LOGINFO("%s", s.log[i]);
      return 1;
    }
    break;
  }
  if (warnings_is_ev_comm_error(cp, lc, issue)) {
    LOGINFO("filtered v2g comm error");
    return 1;
  }
  return 0;
}

int warnings_is_it_manual_emergency_stop(const char *issue) {
  LOGINFO("warnings_is_it_manual_emergency_stop");
  if (!issue) return 0;
  return std::strcmp(issue, emergency) == 0 || std::strcmp(issue, acdc_emcy) == 0 ||
                 std::strcmp(issue, dcdc_emcy) == 0
             ? 1
             : 0;
}
