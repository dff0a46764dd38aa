#include "warnings.h"

#include <ctime>
#include <list>

#include "journals.h"
#include "log.h"

namespace {

std::list<warning_item> table;
warning_hooks hooks;

std::string key(const std::string &text) { return text.substr(0, 64); }

std::list<warning_item>::iterator locate(const std::string &text) {
  std::string k = key(text);
  for (auto it = table.begin(); it != table.end(); ++it)
    if (it->issue == k) return it;
  return table.end();
}

std::string connector() { return hooks.connector ? hooks.connector() : std::string(); }
bool standby() { return hooks.in_standby && hooks.in_standby(); }

}  // namespace

void warnings_add(const std::string &text, const std::string &from) {
  auto it = locate(text);
  int32_t now = static_cast<int32_t>(std::time(nullptr));
  if (it != table.end()) {
    it->from = from.substr(0, 32);
    it->date = now;
    return;
  }
  table.push_back({key(text), now, from.substr(0, 32)});
}

const warning_item *warnings_find(const std::string &text) {
  auto it = locate(text);
  return it == table.end() ? nullptr : &*it;
}

void warnings_del(const std::string &text) {
  auto it = locate(text);
  if (it != table.end()) table.erase(it);
}

int warnings_count() { return static_cast<int>(table.size()); }

const warning_item *warnings_next(const warning_item *item) {
  if (item == nullptr) return table.empty() ? nullptr : &table.front();
  for (auto it = table.begin(); it != table.end(); ++it)
    if (&*it == item) {
      ++it;
      return it == table.end() ? nullptr : &*it;
    }
  return nullptr;
}

void warnings_dump() {
  for (const auto &w : table) {
    LOGINFO("issue [%s]", w.issue.c_str());
    LOGINFO("date %d", w.date);
    LOGINFO("from [%s]", w.from.c_str());
  }
}

void warnings_clear() { table.clear(); }

void warnings_set_hooks(const warning_hooks &h) { hooks = h; }

void warning_raise(const std::string &text, const std::string &from, bool signal) {
  warnings_add(text, from);
  csv_save_warning(connector(), text, "on");
  if (!standby() && hooks.publish) hooks.publish(text, true);
  if (signal && hooks.post_any) hooks.post_any();
}

void warning_remove(const std::string &text, bool signal) {
  warnings_del(text);
  csv_save_warning(connector(), text, "off");
  if (!standby() && hooks.publish) hooks.publish(text, false);
  if (signal && warnings_count() < 1 && hooks.post_none) hooks.post_none();
}
