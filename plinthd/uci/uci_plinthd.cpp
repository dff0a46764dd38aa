/*
 * Keeps the daemon's stored settings and its runtime state in two separate packages, each with an
 * open handle and cached records in this unit's static variables. An init function opens its
 * package, replaces the handle and fills the cache; connector records are then added one by one
 * into a fixed number of slots. Saving and committing are separate steps that work on the open
 * handle. Freeing closes both packages and empties the caches, after which an init is needed
 * before further use.
 */
#include "uci_plinthd.h"

#include <sys/stat.h>

#include "log.h"
#include "root.h"
#include "util.h"

namespace {

ucipkg::handle uci_plinthd_handle;
uci_plinthd_internal uci_plinthd_internal_cache;

ucipkg::handle uci_plinthd_rt_handle;
uci_plinthd_rt_internal uci_plinthd_rt_internal_cache;
uci_plinthd_rt_stats uci_plinthd_rt_stats_cache;
ucipkg::module_slots<uci_plinthd_rt_connector, kPlinthdSlots> uci_plinthd_rt_connector_slots;

const char *kPkg = "plinthd";
const char *kRtPkg = "plinthd_rt";

// AC models whose DC current is unknown rather than zero.
bool dc_unknown_model() {
  // Looks at the first two characters of the host name. A name shorter than that compares as
  // different and gives false.
  std::string h = station::hostname();
  return h.compare(0, 2, "7J") == 0 || h.compare(0, 2, "7H") == 0;
}

}  // namespace

// Each option list is a macro that is handed another macro. The same lists are expanded again
// where the sections and connector records are loaded, so the definitions and the loading stay in
// step.
UCI_PLINTHD_INTERNAL(UCIPKG_DEF_MODULE, uci_plinthd, internal)
UCI_PLINTHD_RT_INTERNAL(UCIPKG_DEF_MODULE, uci_plinthd_rt, internal)
UCI_PLINTHD_RT_STATS(UCIPKG_DEF_MODULE, uci_plinthd_rt, stats)
UCI_PLINTHD_RT_CONNECTOR(UCIPKG_DEF_MODULE_SLOT, uci_plinthd_rt, connector)

void uci_plinthd_set_ucix_variant() {
  ucix_variant v;
  v.retype_section = false;
  v.list_reverse = false;
  v.log_list_values = false;
  v.log_list_append = false;
  v.log_init_failure = false;
  v.commit_missing_is_one = true;
  ucix_set_variant(v);
}

int uci_plinthd_init() {
  mkdir_p(station::path("/etc/config").c_str(), 0755);
  ucipkg::touch_package_file("/etc/config", kPkg);
  ucix_context *uci = ucix_open(nullptr, nullptr, kPkg, UCIX_BROKEN_DEFAULTS);
  if (!uci) {
    LOGINFO("/etc/config/plinthd is missing or corrupt\n");
    return -1;
  }
  // The old context is released only after the new one has opened. If opening fails, the function
  // returns earlier and the previous handle and cache stay in use.
  if (uci_plinthd_handle.uci) ucix_cleanup(uci_plinthd_handle.uci);
  ucipkg::open_handle(uci_plinthd_handle, uci, kPkg);
  uci_plinthd_internal_cache = {};
  UCIPKG_LOAD_MODULE_SECTION(UCI_PLINTHD_INTERNAL, uci_plinthd, internal);
  return 0;
}

int uci_plinthd_rt_init() {
  // The package's folder under /tmp is made (or, when another user took it,
  // its private twin) as the file is; the folder of saved changes is the
  // store's: it makes it at the first save, and sets aside one another user
  // made.
  ucipkg::touch_package_file("/tmp/.config", kRtPkg);
  ucix_context *uci = ucix_open(station::path("/tmp/.config").c_str(), nullptr, kRtPkg, UCIX_BROKEN_DEFAULTS);
  if (!uci) {
    LOGWARN("/tmp/.config/plinthd_rt is missing or corrupt\n");
    return -1;
  }
  if (uci_plinthd_rt_handle.uci) ucix_cleanup(uci_plinthd_rt_handle.uci);
  ucipkg::open_handle(uci_plinthd_rt_handle, uci, kRtPkg);
  uci_plinthd_rt_internal_cache = {};
  uci_plinthd_rt_stats_cache = {};
  // A repeated init forgets all connector slots. Slot numbers handed out before it no longer hold,
  // and the connectors have to be added again.
  uci_plinthd_rt_connector_slots.clear();
  UCIPKG_LOAD_MODULE_SECTION(UCI_PLINTHD_RT_INTERNAL, uci_plinthd_rt, internal);
  UCIPKG_LOAD_MODULE_SECTION(UCI_PLINTHD_RT_STATS, uci_plinthd_rt, stats);
  return 0;
}

// Without an open package the save and commit functions return 1 and touch nothing, so they may be
// called before init or after free.
int uci_plinthd_save() { return uci_plinthd_handle.uci ? ucix_save(uci_plinthd_handle.uci, kPkg) : 1; }
int uci_plinthd_commit() { return uci_plinthd_handle.uci ? ucix_commit(uci_plinthd_handle.uci, kPkg) : 1; }
int uci_plinthd_rt_save() {
  return uci_plinthd_rt_handle.uci ? ucix_save(uci_plinthd_rt_handle.uci, kRtPkg) : 1;
}
int uci_plinthd_rt_commit() {
  return uci_plinthd_rt_handle.uci ? ucix_commit(uci_plinthd_rt_handle.uci, kRtPkg) : 1;
}

void uci_plinthd_free() {
  if (uci_plinthd_handle.uci) ucix_cleanup(uci_plinthd_handle.uci);
  if (uci_plinthd_rt_handle.uci) ucix_cleanup(uci_plinthd_rt_handle.uci);
  uci_plinthd_handle = {};
  uci_plinthd_rt_handle = {};
  uci_plinthd_internal_cache = {};
  uci_plinthd_rt_internal_cache = {};
  uci_plinthd_rt_stats_cache = {};
  uci_plinthd_rt_connector_slots.clear();
}

// Returns the slot number by which the connector is addressed from then on, or -1 when the runtime
// package is not open, the name is null or empty, no slot is free or the section cannot be added.
// The slot is claimed by writing its section name, which happens after the section was added, so
// these failures use up no slot.
int uci_plinthd_rt_add_connector(const char *name) {
  auto &slots = uci_plinthd_rt_connector_slots;
  ucipkg::handle &h = uci_plinthd_rt_handle;
  if (!h.uci || !name || !*name) return -1;
  int slot = slots.first_free();
  if (slot < 0) {
    ucipkg::log_no_slot(h, name);
    return -1;
  }
  if (ucix_add_section(h.uci, kRtPkg, name, "connector") != 0) {
    ucipkg::log_bad_section(h, name);
    return -1;
  }
  uci_plinthd_rt_connector &rec = slots.rec[static_cast<size_t>(slot)];
  rec = {};
  slots.section[static_cast<size_t>(slot)] = name;
  UCIPKG_LOAD_RECORD(UCI_PLINTHD_RT_CONNECTOR, uci_plinthd_rt, connector, h, name, rec);
  // c_dc is loaded again after the rest of the record because its default depends on the model: -1
  // where the current is unknown, 0 elsewhere. The status reply leaves out a c_dc of -1 and shows
  // the phase currents instead.
  float dc = dc_unknown_model() ? -1.0f : 0.0f;
  ucipkg::load<ucipkg::type_float>(h, name, ucipkg::option{"c_dc", 0, 0}, dc, rec.c_dc);
  ucipkg::save(h);
  return slot;
}

const std::string &uci_plinthd_rt_connector_section(int slot) {
  // The function returns a reference, so an invalid slot needs an empty string that outlives the
  // call.
  static const std::string none;
  if (slot < 0 || slot >= kPlinthdSlots) return none;
  return uci_plinthd_rt_connector_slots.section[static_cast<size_t>(slot)];
}

// Commits once the file of saved changes has grown past kRtCommitBytes; a size exactly at the
// limit is left alone. True means that a commit was made, while false covers both a small file and
// one that cannot be read by stat.
bool uci_plinthd_rt_commit_when_large() {
  struct stat st{};
  const std::string delta = ucix_change_file(uci_plinthd_rt_handle.uci, kRtPkg);
  if (stat(delta.c_str(), &st) != 0) {
    LOGWARN("stat error on %s", delta.c_str());
    return false;
  }
  if (st.st_size <= kRtCommitBytes) return false;
  LOGINFO("commit rt file %s", delta.c_str());
  uci_plinthd_rt_commit();
  return true;
}
