/*
 * Keeps the list of installed certificates and their properties in memory and in one configuration
 * package. Init opens the package and loads it into the slots and the installed list; add,
 * property add and delete change the package and the memory together and then persist. Lookups
 * read memory only. The three changing calls return -1 while no package is open, so init has to
 * come first.
 */
#include "uci_certificates.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "log.h"
#include "root.h"
#include "ucix.h"
#include "util.h"

namespace {

// These names are the format of the file on disk; after a change, existing files would load as
// empty.
constexpr const char *kPackage = "certificates";
constexpr const char *kMap = "Cert_map";
constexpr const char *kInstalled = "CertificatesInstalled";
constexpr const char *kProperties = "Properties";
// Longest entry text accepted, serial number, dash and slot number together.
constexpr size_t kEntryMax = 64;

// An empty entry marks the slot as free.
struct Slot {
  std::string entry;
  std::vector<std::string> properties;
};

// Null until init succeeds and again after close.
ucix_context *uci = nullptr;
std::array<Slot, kCertSlots> slots;
std::vector<std::string> installed;
// The getters return references, so a bad slot needs a lasting empty object to refer to.
const std::vector<std::string> kNone;
const std::string kEmpty;

std::string section_of(int slot) { return "Cert_" + std::to_string(slot); }

// The list in file order, whatever the variant's reading order.
std::vector<std::string> read_list(const char *section, const char *option) {
  std::vector<std::string> list;
  ucix_get_option_list(uci, kPackage, section, option, list);
  if (ucix_get_variant().list_reverse) std::reverse(list.begin(), list.end());
  return list;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char above 127 can have, hence the
  // cast to unsigned char.
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The serial number of an entry "<serial>-<slot>", upper-cased.
std::string serial_of(const std::string &entry) { return upper(entry.substr(0, entry.find('-'))); }

bool slot_ok(int slot) { return slot >= 0 && slot < kCertSlots; }

int persist() {
  if (!uci) return -1;
  int a = ucix_save(uci, kPackage);
  // The commit is tried even when the save failed; either failure gives -1.
  int b = ucix_commit(uci, kPackage);
  if (a != 0 || b != 0) {
    LOGERR("cannot commit certificates");
    return -1;
  }
  return 0;
}

}  // namespace

int uci_certificates_init() {
  mkdir_p(station::path("/etc/config").c_str(), 0755);
  const std::string path = station::path("/etc/config/certificates");
  // O_CREAT without O_TRUNC makes an empty file when there is none and leaves an existing one as
  // it is.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  // Drops the handle and data of an earlier init, so a repeated call reloads from the file.
  uci_certificates_close();
  uci = ucix_init(kPackage);
  if (!uci) {
    LOGERR("/etc/config/certificates is missing or corrupt\n");
    return -1;
  }
  uci_certificates_internal_Cert_map_init();
  return 0;
}

void uci_certificates_internal_Cert_map_init() {
  // Emptied before the handle is checked, so without a package the result is an empty table.
  for (Slot &s : slots) s = Slot{};
  installed.clear();
  if (!uci) return;
  for (const std::string &e : read_list(kMap, kInstalled)) {
    LOGINFO("init data to charge Certificate: %s", e.c_str());
    // The first dash separates the two parts: AB-3 has it at position 2, giving serial number AB
    // and slot 3.
    const size_t dash = e.find('-');
    if (e.empty() || dash == 0 || dash == std::string::npos) {
      LOGERR("Wrong serial number registered");
      continue;
    }
    const std::string serial = e.substr(0, dash);
    LOGINFO("serial number: %s", serial.c_str());
    char *end = nullptr;
    const long id = std::strtol(e.c_str() + dash + 1, &end, 10);
    LOGINFO("cert id: %d", static_cast<int>(id));
    // The first entry to claim a slot keeps it: after AB-3, EF-3 is skipped. Text behind the
    // number, as in AB-3x, leaves end on the x and is refused.
    if (*end != '\0' || !slot_ok(static_cast<int>(id)) || !slots[id].entry.empty() || e.size() > kEntryMax) {
      LOGERR("Wrong serial number registered");
      continue;
    }
    Slot &s = slots[id];
    s.entry = e;
    installed.push_back(e);
    const std::string sec = section_of(static_cast<int>(id));
    ucix_add_section(uci, kPackage, sec.c_str(), "internal");
    s.properties = read_list(sec.c_str(), kProperties);
    for (const std::string &p : s.properties)
      LOGINFO("init data to charge Certificate %s property: %s", e.c_str(), p.c_str());
  }
}

int uci_certificates_find_Cert(const std::string &serial) {
  const std::string want = upper(serial);
  // An empty serial number matches nothing.
  if (want.empty()) return -1;
  for (const std::string &e : installed) {
    LOGDEBUG("node: %s", e.c_str());
    if (serial_of(e) != want) continue;
    LOGINFO("found Cert id: %s", e.c_str());
    // The slot is found by the whole entry text, so the list and the slots must hold identical
    // strings.
    for (int i = 0; i < kCertSlots; ++i)
      if (slots[i].entry == e) return i;
  }
  return -1;
}

int uci_certificates_Cert_add(const std::string &serial) {
  if (!uci) return -1;
  const std::string s = upper(serial);
  // A dash would make the loader split the entry in the wrong place. The 4 leaves room for the
  // dash and a slot number of up to two digits, so 60 characters is the longest serial number.
  if (s.empty() || s.find('-') != std::string::npos || s.size() + 4 > kEntryMax) {
    LOGERR("bad serial number: %s", s.c_str());
    return -1;
  }
  if (uci_certificates_find_Cert(s) >= 0) {
    LOGINFO("already registered Cert: %s", s.c_str());
    return -1;
  }
  int slot = -1;
  for (int i = 0; i < kCertSlots && slot < 0; ++i)
    if (slots[i].entry.empty()) slot = i;
  if (slot < 0) {
    LOGERR("no free certificate slot for %s", s.c_str());
    return -1;
  }
  const std::string entry = s + "-" + std::to_string(slot);
  LOGINFO("add Certificate %s at new pos: %d", entry.c_str(), slot);
  const std::string sec = section_of(slot);
  ucix_add_section(uci, kPackage, kMap, "internal");
  // Done before memory changes: if the append fails, the slot is still free and the list
  // untouched.
  if (ucix_list_append(uci, kPackage, kMap, kInstalled, entry.c_str()) != 0) {
    LOGERR("cannot add %s to certificates", entry.c_str());
    return -1;
  }
  ucix_del(uci, kPackage, sec.c_str(), nullptr);  // a stale section of a lost entry
  ucix_add_section(uci, kPackage, sec.c_str(), "internal");
  slots[slot].entry = entry;
  slots[slot].properties.clear();
  // The front here, but the end of the list in the file, so the order differs after a reload.
  installed.insert(installed.begin(), entry);
  persist();
  return slot;
}

int uci_certificates_Cert_property_add(int slot, const std::string &text) {
  if (!uci || !slot_ok(slot) || slots[slot].entry.empty()) return -1;
  LOGINFO("add at Cert:%d, property: %s", slot, text.c_str());
  LOGINFO("add at pos: %d", slot);
  const std::string sec = section_of(slot);
  // The package comes first, so a failed append leaves the properties in memory as they were.
  // Equal texts are not merged.
  if (ucix_list_append(uci, kPackage, sec.c_str(), kProperties, text.c_str()) != 0) return -1;
  slots[slot].properties.push_back(text);
  LOGINFO("uci added");
  persist();
  return 0;
}

int uci_certificates_Cert_list_delete(const std::string &serial) {
  const int slot = uci_certificates_find_Cert(serial);
  if (!uci || slot < 0) return -1;
  const std::string want = upper(serial);
  // Goes through the whole list, because the loader only refuses a shared slot: AB-1 and AB-3 from
  // an edited file both load, and both are removed here.
  for (auto it = installed.begin(); it != installed.end();) {
    if (serial_of(*it) == want) {
      // Must precede the erase, which would invalidate the text that it points to.
      ucix_list_delete(uci, kPackage, kMap, kInstalled, it->c_str());
      it = installed.erase(it);
    } else {
      ++it;
    }
  }
  for (int i = 0; i < kCertSlots; ++i) {
    // Matches by serial number, not by the slot found above, so every slot with this serial number
    // is freed.
    if (slots[i].entry.empty() || serial_of(slots[i].entry) != want) continue;
    for (const std::string &p : slots[i].properties) LOGINFO("delete local property: %s", p.c_str());
    slots[i] = Slot{};
    ucix_del(uci, kPackage, section_of(i).c_str(), nullptr);
  }
  persist();
  return 0;
}

const std::vector<std::string> &uci_certificates_get(int slot) {
  return slot_ok(slot) ? slots[slot].properties : kNone;
}

const std::string &uci_certificates_entry(int slot) { return slot_ok(slot) ? slots[slot].entry : kEmpty; }

const std::vector<std::string> &uci_certificates_installed() { return installed; }

// The first match wins. For certType the head is "certType: ", so "certType: X" gives X and a
// longer name with the same beginning does not match.
std::string uci_certificates_property(int slot, const std::string &name) {
  const std::string head = name + ": ";
  for (const std::string &p : uci_certificates_get(slot))
    if (p.compare(0, head.size(), head) == 0) return p.substr(head.size());
  return {};
}

// Without an open package this gives 1, not the -1 of the other calls.
int uci_certificates_save() { return uci ? ucix_save(uci, kPackage) : 1; }

int uci_certificates_commit() { return uci ? ucix_commit(uci, kPackage) : 1; }

void uci_certificates_close() {
  // The check lets init call this before any package was opened.
  if (uci) ucix_cleanup(uci);
  uci = nullptr;
  for (Slot &s : slots) s = Slot{};
  installed.clear();
}
