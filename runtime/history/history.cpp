#include "history.h"

#include <array>
#include <ctime>
#include <iterator>
#include <list>

#include "log.h"
#include "util.h"

namespace {

std::array<std::list<history_event>, events_max_cp> histories;
events_serial_fn serial_lookup = nullptr;

std::list<history_event> *history_of(int cp) {
  if (cp < 0 || cp >= events_max_cp) {
    LOGERR("charging point %d out of range\n", cp);
    return nullptr;
  }
  return &histories[static_cast<size_t>(cp)];
}

}  // namespace

std::list<history_event> *events_history(int cp) { return history_of(cp); }

void events_set_serial_lookup(events_serial_fn fn) { serial_lookup = fn; }

void events_reset(int cp) { events_clear(cp); }

int events_add(int cp, const char *text, const char *logical_connector,
               const char *physical_connector) {
  auto *h = history_of(cp);
  if (!h) return -1;
  history_event e;
  e.text = cut(text, events_text_max);
  e.logical_connector = cut(logical_connector, events_connector_max);
  e.physical_connector = cut(physical_connector, events_connector_max);
  e.time = static_cast<int32_t>(std::time(nullptr));
  h->push_back(std::move(e));
  if (h->size() > static_cast<size_t>(events_limit)) 
    events_drop_oldest(cp, static_cast<int>(h->size()) - events_keep - 1);
  return static_cast<int>(h->size());
}

const history_event *events_find(int cp, const char *text) {
  auto *h = history_of(cp);
  if (!h || !text) return nullptr;
  std::string key = cut(text, events_text_max);
  for (const auto &e : *h)
    if (e.text == key) return &e;
  return nullptr;
}

int events_remove(int cp, const char *text) {
  auto *h = history_of(cp);
  if (!h || !text) return -1;
  std::string key = cut(text, events_text_max);
  for (auto it = h->begin(); it != h->end(); ++it) {
    if (it->text == key) {
      h->erase(it);
      return 0;
    }
  }
  return -1;
}

int events_remove_all(int cp, const char *logical_connector) {
  auto *h = history_of(cp);
  if (!h || !logical_connector) return 0;
  std::string key = cut(logical_connector, events_connector_max);
  size_t removed = h->remove_if([&](const history_event &e) { return e.logical_connector == key; });
  return removed > 0 ? 1 : 0;
}

void events_drop_oldest(int cp, int n) {
  auto *h = history_of(cp);
  if (!h || n < 0) return;
  size_t k = static_cast<size_t>(n) + 1;
  if (k >= h->size()) {
    h->clear();
    return;
  }
  h->erase(h->begin(), std::next(h->begin(), static_cast<long>(k)));
}

int events_count(int cp) {
  auto *h = history_of(cp);
  return h ? static_cast<int>(h->size()) : 0;
}

void events_clear(int cp) {
  if (auto *h = history_of(cp)) h->clear();
}

const history_event *events_at(int cp, int index) {
  auto *h = history_of(cp);
  if (!h || index < 0 || static_cast<size_t>(index) >= h->size()) return nullptr;
  return &*std::next(h->begin(), index);
}

void events_dump(int cp) {
  auto *h = history_of(cp);
  if (!h) return;
  std::string sn = serial_lookup ? serial_lookup(cp) : std::string();
  LOGINFO("events %s", sn.c_str());
  for (const auto &e : *h) {
    LOGINFO("event [%s]", e.text.c_str());
    LOGINFO("date %d", e.time);
    LOGINFO("lc [%s]", e.logical_connector.c_str());
    LOGINFO("pc [%s]", e.physical_connector.c_str());
  }
}

int events_time_iso8601(int64_t time, char *buf, size_t size) {
  if (!buf || size == 0) return 0;
  buf[0] = '\0';
  if (time < INT64_C(-62135596800) || time > INT64_C(253402300799)) return 0;  // years 1..9999
  std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return 0;
  size_t n = std::strftime(buf, size, "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (n == 0) buf[0] = '\0';
  return static_cast<int>(n);
}
