#include "warnings_table.h"

#include <list>

#include "log.h"

namespace {
std::list<warning_entry> table;
constexpr size_t kTextMax = 127;

std::string cut(const char *s) {
  std::string v = s ? s : "";
  if (v.size() > kTextMax) v.resize(kTextMax);
  return v;
}
}  // namespace

void warnings_add(const char *issue, const char *origin) {
  std::string key = cut(issue);
  for (auto &e : table) {
    if (e.issue == key) {
      e.origin = cut(origin);
      e.date = time(nullptr);
      return;
    }
  }
  table.push_back({key, time(nullptr), cut(origin)});
}

const warning_entry *warnings_find(const char *issue, const char *origin) {
  std::string key = cut(issue), from = cut(origin);
  for (const auto &e : table)
    if (e.issue == key && e.origin == from) return &e;
  return nullptr;
}

int warnings_remove(const char *issue) {
  std::string key = cut(issue);
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->issue == key) {
      table.erase(it);
      return 0;
    }
  }
  return -1;
}

int warnings_remove_from(const char *origin) {
  std::string from = cut(origin);
  size_t before = table.size();
  table.remove_if([&](const warning_entry &e) { return e.origin == from; });
  return table.size() != before ? 1 : 0;
}

void warnings_clear() { table.clear(); }

const warning_entry *warnings_next(const warning_entry *prev) {
  if (!prev) return table.empty() ? nullptr : &table.front();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (&*it == prev) {
      ++it;
      return it == table.end() ? nullptr : &*it;
    }
  }
  return nullptr;
}

void warnings_dump() {
  for (const auto &e : table) {
    LOGINFO("issue [%s]", e.issue.c_str());
    LOGINFO("date %d", static_cast<int>(e.date));
    LOGINFO("from [%s]", e.origin.c_str());
  }
}
