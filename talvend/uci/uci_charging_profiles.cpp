#include "uci_charging_profiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "log.h"
#include "root.h"
#include "ucix.h"
#include "util.h"

namespace {

constexpr const char *kPackage = "charging_profiles";
constexpr const char *kMap = "CP_map";
constexpr const char *kIds = "ChargingProfiles";
constexpr const char *kProperties = "Properties";
constexpr const char *kSchedule = "Schedule";

struct Slot {
  int id = -1;
  std::vector<std::string> properties, schedule;
};

ucix_context *uci = nullptr;
std::array<Slot, kChargingProfileSlots> slots;
std::vector<std::string> ids;
const std::vector<std::string> kNone;

std::string section_of(int id) { return "CP_" + std::to_string(id); }
bool slot_ok(int slot) { return slot >= 0 && slot < kChargingProfileSlots; }

// The list in package order, whatever the variant's reading order.
std::vector<std::string> read_list(const char *section, const char *option) {
  std::vector<std::string> list;
  ucix_get_option_list(uci, kPackage, section, option, list);
  if (ucix_get_variant().list_reverse) std::reverse(list.begin(), list.end());
  return list;
}

// A whole non-negative decimal id, -1 otherwise.
int parse_id(const std::string &text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  long v = std::strtol(text.c_str(), nullptr, 10);
  return v <= INT_MAX ? static_cast<int>(v) : -1;
}

int persist() {
  if (!uci) return -1;
  int a = ucix_save(uci, kPackage);
  int b = ucix_commit(uci, kPackage);
  if (a != 0 || b != 0) {
    LOGERR("cannot commit charging_profiles");
    return -1;
  }
  return 0;
}

// The number after "<name>_" of the first entry containing name, -1.
int number_of(const std::vector<std::string> &entries, const std::string &name) {
  for (const std::string &e : entries) {
    if (e.find(name) == std::string::npos) continue;
    if (e.compare(0, name.size() + 1, name + "_") != 0) return -1;
    const char *p = e.c_str() + name.size() + 1;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || v < INT_MIN || v > INT_MAX) return -1;
    return static_cast<int>(v);
  }
  return -1;
}

int entry_add(int id, const std::string &text, bool property) {
  const char *what = property ? "property" : "schedule";
  LOGINFO("add at cp:%d, %s: %s", id, what, text.c_str());
  const int slot = uci_charging_profiles_slot(id);
  if (!uci || slot < 0) return -1;
  LOGINFO("add at pos: %d", slot);
  if (!uci_charging_profiles_entry_ok(text)) {
    LOGERR("charging profile %d: %s entry of %zu characters or with control characters refused", id, what,
           text.size());
    return -1;
  }
  const std::string sec = section_of(id);
  if (ucix_list_append(uci, kPackage, sec.c_str(), property ? kProperties : kSchedule, text.c_str()) != 0) {
    LOGERR("cannot add %s to %s", text.c_str(), sec.c_str());
    return -1;
  }
  (property ? slots[slot].properties : slots[slot].schedule).push_back(text);
  return persist();
}

}  // namespace

int uci_charging_profiles_init() {
  mkdir_p(station::path("/etc/config").c_str(), 0755);
  const std::string path = station::path("/etc/config/charging_profiles");
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  uci_charging_profiles_close();
  uci = ucix_init(kPackage);
  if (!uci) {
    LOGERR("/etc/config/charging_profiles is missing or corrupt\n");
    return -1;
  }
  uci_charging_profiles_internal_CP_map_init();
  return 0;
}

void uci_charging_profiles_internal_CP_map_init() {
  for (Slot &s : slots) s = Slot{};
  ids.clear();
  if (!uci) return;
  ucix_add_section(uci, kPackage, kMap, "internal");
  int next = 0;
  for (const std::string &text : read_list(kMap, kIds)) {
    LOGINFO("init data to charge Charging Profile: %s", text.c_str());
    const int id = parse_id(text);
    if (id < 0 || std::find(ids.begin(), ids.end(), text) != ids.end()) {
      LOGERR("charging profile id %s ignored", text.c_str());
      continue;
    }
    if (next >= kChargingProfileSlots) {
      LOGERR("charging profile %s ignored: all %d slots taken", text.c_str(), kChargingProfileSlots);
      continue;
    }
    Slot &s = slots[static_cast<size_t>(next++)];
    s.id = id;
    ids.push_back(text);
    const std::string sec = section_of(id);
    ucix_add_section(uci, kPackage, sec.c_str(), "internal");
    s.properties = read_list(sec.c_str(), kProperties);
    LOGINFO("ucix get properties: %d", static_cast<int>(s.properties.size()));
    for (const std::string &p : s.properties)
      LOGINFO("init data to charge Charging Profile %d property: %s", id, p.c_str());
    s.schedule = read_list(sec.c_str(), kSchedule);
    LOGINFO("ucix get schedule: %d", static_cast<int>(s.schedule.size()));
    for (const std::string &p : s.schedule)
      LOGINFO("init data to charge Charging Profile %d schema: %s", id, p.c_str());
  }
}

bool uci_charging_profiles_loaded() { return uci != nullptr; }

bool uci_charging_profiles_entry_ok(const std::string &text) {
  if (text.size() > kChargingProfileEntryMax) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

int uci_charging_profiles_CP_add(int id) {
  if (!uci || id < 0) return -1;
  const std::string text = std::to_string(id);
  if (std::find(ids.begin(), ids.end(), text) != ids.end()) {
    LOGINFO("already registered CP: %s", text.c_str());
    return -1;
  }
  int slot = -1;
  for (int i = 0; i < kChargingProfileSlots && slot < 0; ++i)
    if (slots[static_cast<size_t>(i)].id < 0) slot = i;
  if (slot < 0) {
    LOGERR("no free charging profile slot for %s", text.c_str());
    return -1;
  }
  LOGINFO("add Charging profiel %s at new pos: %d", text.c_str(), slot);
  const std::string sec = section_of(id);
  ucix_add_section(uci, kPackage, kMap, "internal");
  // Leftovers of an id that was not loaded (beyond the slots at start).
  ucix_list_delete(uci, kPackage, kMap, kIds, text.c_str());
  ucix_del(uci, kPackage, sec.c_str(), nullptr);
  if (ucix_list_append(uci, kPackage, kMap, kIds, text.c_str()) != 0) {
    LOGERR("cannot add %s to charging_profiles", text.c_str());
    return -1;
  }
  ucix_add_section(uci, kPackage, sec.c_str(), "internal");
  Slot &s = slots[static_cast<size_t>(slot)];
  s = Slot{};
  s.id = id;
  ids.insert(ids.begin(), text);
  persist();
  return slot;
}

int uci_charging_profiles_CP_property_add(int id, const std::string &text) { return entry_add(id, text, true); }

int uci_charging_profiles_CP_schedule_add(int id, const std::string &text) { return entry_add(id, text, false); }

int uci_charging_profiles_CP_list_delete(int id) {
  const std::string text = std::to_string(id);
  auto it = std::find(ids.begin(), ids.end(), text);
  if (!uci || it == ids.end()) return -1;
  ids.erase(it);
  ucix_list_delete(uci, kPackage, kMap, kIds, text.c_str());
  const int slot = uci_charging_profiles_slot(id);
  if (slot >= 0) {
    Slot &s = slots[static_cast<size_t>(slot)];
    for (const std::string &p : s.properties) LOGINFO("delete local property: %s", p.c_str());
    for (const std::string &p : s.schedule) LOGINFO("delete local shedule: %s", p.c_str());
    s = Slot{};
  }
  ucix_del(uci, kPackage, section_of(id).c_str(), nullptr);
  persist();
  return 0;
}

const std::vector<std::string> &uci_charging_profiles_list() { return ids; }

const std::vector<std::string> &uci_charging_profiles_properties(int slot) {
  return slot_ok(slot) ? slots[static_cast<size_t>(slot)].properties : kNone;
}

const std::vector<std::string> &uci_charging_profiles_schedule(int slot) {
  return slot_ok(slot) ? slots[static_cast<size_t>(slot)].schedule : kNone;
}

int uci_charging_profiles_id(int slot) { return slot_ok(slot) ? slots[static_cast<size_t>(slot)].id : -1; }

int uci_charging_profiles_slot(int id) {
  if (id < 0) return -1;
  for (int i = 0; i < kChargingProfileSlots; ++i)
    if (slots[static_cast<size_t>(i)].id == id) return i;
  return -1;
}

int uci_charging_profiles_free() {
  int n = 0;
  for (const Slot &s : slots) n += s.id < 0;
  return n;
}

int uci_charging_profiles_connector(int slot) { return number_of(uci_charging_profiles_properties(slot), "conn"); }

int uci_charging_profiles_level(int slot) { return number_of(uci_charging_profiles_properties(slot), "level"); }

std::string uci_charging_profiles_purpose(int slot) {
  for (const std::string &e : uci_charging_profiles_properties(slot))
    if (e.find("Purp") != std::string::npos) return e;
  return {};
}

int uci_charging_profiles_save() { return uci ? ucix_save(uci, kPackage) : -1; }

int uci_charging_profiles_commit() { return uci ? ucix_commit(uci, kPackage) : -1; }

void uci_charging_profiles_close() {
  if (uci) ucix_cleanup(uci);
  uci = nullptr;
  for (Slot &s : slots) s = Slot{};
  ids.clear();
}
