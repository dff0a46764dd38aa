/*
 * Keeps two UCI packages in memory, the permanent configuration and a run-time twin under /tmp,
 * and writes changes back to them. An init function opens a package, replaces the old handle,
 * resets the caches and loads the fixed sections; connector sections come later, one by one,
 * through the add functions, which return the slot number used from then on. The generated
 * accessors work on the handles and caches declared at the top, so init has to come before them.
 * Saving and committing are separate steps, and a shared timer bundles frequent commits.
 */
#include "uci_quelmard.h"

#include <sys/stat.h>

#include <cstring>

#include "filewriter.h"
#include "hwutil.h"
#include "log.h"
#include "loop.h"
#include "root.h"

namespace {

ucipkg::handle uci_quelmard_handle;
uci_quelmard_internal uci_quelmard_internal_cache;
uci_quelmard_hw uci_quelmard_hw_cache;
uci_quelmard_plant uci_quelmard_plant_cache;
ucipkg::module_slots<uci_quelmard_connector, kQuelmardSlots> uci_quelmard_connector_slots;
// The blacklist is a UCI list, which the field macros don't cover, so it has its own cache and its
// own functions below.
std::vector<std::string> blacklist_cache;

ucipkg::handle uci_quelmard_rt_handle;
uci_quelmard_rt_internal uci_quelmard_rt_internal_cache;
uci_quelmard_rt_stats uci_quelmard_rt_stats_cache;
ucipkg::module_slots<uci_quelmard_rt_connector, kQuelmardSlots> uci_quelmard_rt_connector_slots;

const char *kPkg = "quelmard";
const char *kRtPkg = "quelmard_rt";

// Creates each level in turn, as mkdir makes only the last one: "/etc/config" gives "/etc", then
// "/etc/config". Starting at 1 skips the leading slash. Results are ignored, since a level that
// exists already fails harmlessly and a real failure shows when the package is opened.
void make_dir(const char *dir) {
  std::string p = station::path(dir);
  for (size_t i = 1; i <= p.size(); ++i)
    if (i == p.size() || p[i] == '/') mkdir(p.substr(0, i).c_str(), 0755);
}

bool is_7j09_or_7h09(const char *name) {
  return std::strncmp(name, "7J09", 4) == 0 || std::strncmp(name, "7H09", 4) == 0;
}

}  // namespace

// These expansions of the header's field lists provide the accessors, such as
// uci_quelmard_connector_rst_set. A new option is added to its list in the header, not here.
UCI_QUELMARD_INTERNAL(UCIPKG_DEF_MODULE, uci_quelmard, internal)
UCI_QUELMARD_HW(UCIPKG_DEF_MODULE, uci_quelmard, hw)
UCI_QUELMARD_PLANT(UCIPKG_DEF_MODULE, uci_quelmard, plant)
UCI_QUELMARD_CONNECTOR(UCIPKG_DEF_MODULE_SLOT, uci_quelmard, connector)
UCI_QUELMARD_RT_INTERNAL(UCIPKG_DEF_MODULE, uci_quelmard_rt, internal)
UCI_QUELMARD_RT_STATS(UCIPKG_DEF_MODULE, uci_quelmard_rt, stats)
UCI_QUELMARD_RT_CONNECTOR(UCIPKG_DEF_MODULE_SLOT, uci_quelmard_rt, connector)

void uci_quelmard_set_ucix_variant() {
  ucix_variant v;
  v.retype_section = false;
  v.list_reverse = false;
  v.log_list_values = false;
  v.log_list_append = false;
  v.log_init_failure = false;
  v.commit_missing_is_one = true;
  ucix_set_variant(v);
}

// The new context is opened before the old one is released, so a failed reload returns nullptr and
// leaves the previous handle and caches in use. A successful one empties the connector slots: slot
// numbers from before are void until the connectors are added again.
ucix_context *uci_quelmard_init() {
  make_dir("/etc/config");
  ucipkg::touch_package_file("/etc/config", kPkg);
  ucix_context *uci = ucix_init(kPkg);
  if (!uci) {
    LOGINFO("/etc/config/quelmard is missing or corrupt\n");
    return nullptr;
  }
  if (uci_quelmard_handle.uci) ucix_cleanup(uci_quelmard_handle.uci);
  ucipkg::open_handle(uci_quelmard_handle, uci, kPkg);
  uci_quelmard_internal_cache = {};
  uci_quelmard_hw_cache = {};
  uci_quelmard_plant_cache = {};
  uci_quelmard_connector_slots.clear();
  UCIPKG_LOAD_MODULE_SECTION(UCI_QUELMARD_INTERNAL, uci_quelmard, internal);
  UCIPKG_LOAD_MODULE_SECTION(UCI_QUELMARD_HW, uci_quelmard, hw);
  UCIPKG_LOAD_MODULE_SECTION(UCI_QUELMARD_PLANT, uci_quelmard, plant);
  // Must follow open_handle, because it reads through the new handle.
  uci_quelmard_internal_blacklist_init();
  return uci;
}

int uci_quelmard_rt_init() {
  // The package's folder under /tmp is made (or, when another user took it,
  // its private twin) as the file is; the folder of saved changes is the
  // store's: it makes it at the first save, and sets aside one another user
  // made.
  ucipkg::touch_package_file("/tmp/.config", kRtPkg);
  ucix_context *uci = ucix_init_dirs(station::path("/tmp/.config").c_str(), nullptr, kRtPkg);
  if (!uci) {
    LOGWARN("/tmp/.config/quelmard_rt is missing or corrupt\n");
    return -1;
  }
  // Same order as in uci_quelmard_init: the old context goes only once the new one is open.
  if (uci_quelmard_rt_handle.uci) ucix_cleanup(uci_quelmard_rt_handle.uci);
  ucipkg::open_handle(uci_quelmard_rt_handle, uci, kRtPkg);
  uci_quelmard_rt_internal_cache = {};
  uci_quelmard_rt_stats_cache = {};
  uci_quelmard_rt_connector_slots.clear();
  UCIPKG_LOAD_MODULE_SECTION(UCI_QUELMARD_RT_INTERNAL, uci_quelmard_rt, internal);
  UCIPKG_LOAD_MODULE_SECTION(UCI_QUELMARD_RT_STATS, uci_quelmard_rt, stats);
  return 0;
}

// Returns 1 when the package isn't loaded, so callers may use it before init or after
// uci_quelmard_free.
int uci_quelmard_save() { return uci_quelmard_handle.uci ? ucix_save(uci_quelmard_handle.uci, kPkg) : 1; }
int uci_quelmard_commit() {
  return uci_quelmard_handle.uci ? ucix_commit(uci_quelmard_handle.uci, kPkg) : 1;
}
namespace {
// One timer, built on first use and shared by uci_quelmard_commit_later and
// uci_quelmard_commit_pending, so the second can cancel what the first has armed.
loop::Timeout &later_commit() {
  static loop::Timeout t([](loop::Timeout &) {
    LOGINFO("package quelmard committed");
    uci_quelmard_commit();
  });
  return t;
}
}  // namespace

void uci_quelmard_commit_later() {
  // A running timer is left alone. Setting it again would push the commit back with each change,
  // and steady changes could put it off forever. Changes at 0 s and 50 s both reach the file at 60
  // s.
  if (!later_commit().pending()) later_commit().set(kCommitBoundMs);
}

void uci_quelmard_commit_pending() {
  // Cancel returning 0 is taken to mean that the timer was armed; only then is there a change to
  // write.
  if (later_commit().cancel() == 0) {
    LOGINFO("package quelmard committed");
    uci_quelmard_commit();
  }
}

int uci_quelmard_rt_save() {
  return uci_quelmard_rt_handle.uci ? ucix_save(uci_quelmard_rt_handle.uci, kRtPkg) : 1;
}
int uci_quelmard_rt_commit() {
  return uci_quelmard_rt_handle.uci ? ucix_commit(uci_quelmard_rt_handle.uci, kRtPkg) : 1;
}
ucix_context *uci_quelmard_context() { return uci_quelmard_handle.uci; }
ucix_context *uci_quelmard_rt_context() { return uci_quelmard_rt_handle.uci; }

// Clearing the handles makes the later calls that test them fail early instead of using a released
// context. The caches of the fixed sections keep their values until the next init.
void uci_quelmard_free() {
  if (uci_quelmard_handle.uci) ucix_cleanup(uci_quelmard_handle.uci);
  if (uci_quelmard_rt_handle.uci) ucix_cleanup(uci_quelmard_rt_handle.uci);
  uci_quelmard_handle = {};
  uci_quelmard_rt_handle = {};
  uci_quelmard_connector_slots.clear();
  uci_quelmard_rt_connector_slots.clear();
  blacklist_cache.clear();
}

// A name of exactly 12 characters succeeds with an empty lc and so stands for the charging point
// itself; "7J0900000000schuko" splits into "7J0900000000" and "schuko". On -1 both outputs are
// left as they were.
int get_cp_lc_from_name(const char *name, std::string &sn, std::string &lc) {
  if (!name || std::strlen(name) < 12) return -1;
  sn.assign(name, 12);
  lc.assign(name + 12);
  LOGINFO("%s %s", sn.c_str(), lc.c_str());
  return 0;
}

// Adding a known name just returns its slot, without reloading. For a new one the section is
// created in the store before the slot is claimed, so a rejected name leaves the slot free.
int uci_quelmard_add_connector(const char *name) {
  auto &slots = uci_quelmard_connector_slots;
  ucipkg::handle &h = uci_quelmard_handle;
  if (!h.uci || !name) return -1;
  int slot = slots.find(name);
  if (slot >= 0) return slot;
  slot = slots.first_free();
  if (slot < 0) {
    ucipkg::log_no_slot(h, name);
    return -1;
  }
  if (ucix_add_section(h.uci, kPkg, name, "connector") != 0) {
    ucipkg::log_bad_section(h, name);
    return -1;
  }
  uci_quelmard_connector &rec = slots.rec[static_cast<size_t>(slot)];
  rec = {};
  slots.section[static_cast<size_t>(slot)] = name;

  // A missing limit is derived from the model and written to the store, so it is fixed from then
  // on and can be edited. A name too short to hold a serial number gets 63.
  if (ucix_get_option_int(h.uci, kPkg, name, "max_current", &rec.max_current) != 0) {
    std::string sn, lc;
    int def = 63;
    if (get_cp_lc_from_name(name, sn, lc) == 0) {
      def = get_hw_max_current(sn.c_str(), lc.c_str());
      LOGINFO("max current init of %s = %d", name, def);
    } else {
      LOGINFO("wrong sn.lc at max current init of %s -> default 63", name);
    }
    ucix_add_option_int(h.uci, kPkg, name, "max_current", def);
    rec.max_current = def;
    ucix_get_option_int(h.uci, kPkg, name, "max_current", &rec.max_current);
  }

  // At 13 characters there is at least one beyond the serial number, so this is a logical
  // connector. Shorter names get no further options loaded or stored, and "none" as rst in the
  // cache only.
  if (std::strlen(name) >= 13) {
    std::string rst;
    if (ucix_get_option_string(h.uci, kPkg, name, "rst", rst) == 0) {
      rec.rst = ucipkg::type_string::make(rst, 64);
      if (is_7j09_or_7h09(name)) {
        // On these models only the first letter of rst is kept, and a longer stored value is
        // rewritten at load: "srt" becomes "s--", and an empty one "r--".
        std::string one = rst.empty() ? std::string("r--") : rst.substr(0, 1) + "--";
        uci_quelmard_connector_rst_set(slot, one.c_str());
      }
    } else {
      const char *def = is_7j09_or_7h09(name) ? "r--" : "rst";
      ucix_add_option_string(h.uci, kPkg, name, "rst", def);
      rec.rst = def;
    }
    // Loads the remaining options. max_current and rst are marked F_NOLOAD in the header because
    // their defaults, worked out above, depend on the name.
    UCIPKG_LOAD_RECORD(UCI_QUELMARD_CONNECTOR, uci_quelmard, connector, h, name, rec);
  } else {
    rec.rst = "none";
  }
  ucipkg::save(h);
  return slot;
}

// Searches for a slot in the same way as uci_quelmard_add_connector. The numbers of the two
// packages agree only while each name is added to both, in the same order.
int uci_quelmard_rt_add_connector(const char *name) {
  auto &slots = uci_quelmard_rt_connector_slots;
  ucipkg::handle &h = uci_quelmard_rt_handle;
  if (!h.uci || !name) return -1;
  int slot = slots.find(name);
  if (slot >= 0) return slot;
  slot = slots.first_free();
  if (slot < 0) {
    ucipkg::log_no_slot(h, name);
    return -1;
  }
  if (ucix_add_section(h.uci, kRtPkg, name, "connector") != 0) {
    ucipkg::log_bad_section(h, name);
    return -1;
  }
  uci_quelmard_rt_connector &rec = slots.rec[static_cast<size_t>(slot)];
  rec = {};
  slots.section[static_cast<size_t>(slot)] = name;
  UCIPKG_LOAD_RECORD(UCI_QUELMARD_RT_CONNECTOR, uci_quelmard_rt, connector, h, name, rec);
  ucipkg::save(h);
  return slot;
}

const std::string &uci_quelmard_connector_section(int slot) {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string none;
  if (slot < 0 || slot >= kQuelmardSlots) return none;
  return uci_quelmard_connector_slots.section[static_cast<size_t>(slot)];
}

// Clears first, so without a loaded package the list is empty rather than stale.
void uci_quelmard_internal_blacklist_init() {
  blacklist_cache.clear();
  if (!uci_quelmard_handle.uci) return;
  ucix_get_option_list(uci_quelmard_handle.uci, kPkg, "internal", "blacklist", blacklist_cache);
}

const std::vector<std::string> &uci_quelmard_internal_blacklist_get() { return blacklist_cache; }

int uci_quelmard_internal_blacklist_contains(const char *text) {
  return ucix_list_contains(&blacklist_cache, text);
}

int uci_quelmard_internal_blacklist_add(const char *value) {
  if (!uci_quelmard_handle.uci || !value) return -1;
  int r = ucix_list_append(uci_quelmard_handle.uci, kPkg, "internal", "blacklist", value);
  // The cache follows only a successful append, which keeps it in step with the store.
  if (r >= 0) blacklist_cache.emplace_back(value);
  return r;
}

int uci_quelmard_internal_blacklist_del() {
  if (!uci_quelmard_handle.uci) return -1;
  blacklist_cache.clear();
  return ucix_del(uci_quelmard_handle.uci, kPkg, "internal", "blacklist");
}

namespace {

bool starts(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

}  // namespace

// Finds the model by the first two characters of the serial number, then the connector by name
// prefix. No connector name asks for the whole charging point. Whatever matches nothing, including
// a null serial number or an unlisted connector of a listed model, gets 32: "7E" with "mennekes"
// gives 32, "7F" with "mennekes" 63.
int get_hw_max_current(const char *serial, const char *lc_name) {
  const char *sn = serial ? serial : "";
  bool none = !lc_name || !*lc_name;
  const char *n = lc_name ? lc_name : "";
  auto model = [&](const char *m) { return std::strncmp(sn, m, 2) == 0; };
  if (model("7F")) {
    if (none || starts(n, "chademoccs")) return 80;
    if (starts(n, "mennekes")) return 63;
  } else if (model("7E")) {
    if (none || starts(n, "chademoccs")) return 80;
  } else if (model("7D")) {
    if (none || starts(n, "ccs")) return 80;
  } else if (model("7C")) {
    if (none || starts(n, "ccs")) return 80;
    if (starts(n, "mennekes")) return 63;
  } else if (model("7A")) {
    if (none || starts(n, "ccsleft") || starts(n, "ccsright") || starts(n, "chademo")) return 275;
    if (starts(n, "mennekes")) return 32;
  } else if (model("7B")) {
    if (none || starts(n, "ccs") || starts(n, "chademo")) return 580;
  } else if (model("7J") || model("7H")) {
    // The longer name has to be tested first: "schukomennekes" also starts with "schuko" and would
    // otherwise get 10 instead of 32.
    if (none || starts(n, "schukomennekes")) return 32;
    if (starts(n, "schuko")) return 10;
    if (starts(n, "scame")) return 16;
  }
  return 32;
}
