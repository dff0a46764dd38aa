#include "uci_wattlind_rt.h"

#include <sys/stat.h>

#include <string>

#include "filewriter.h"
#include "log.h"
#include "root.h"
#include "uci_wattlind.h"

namespace {
constexpr const char *kPackage = "wattlind_rt";

ucipkg::handle uci_wattlind_rt_handle;
uci_wattlind_rt_internal uci_wattlind_rt_internal_cache;

ucipkg::module_slots<uci_wattlind_rt_powermeter, kWattlindMaxMeters> uci_wattlind_rt_powermeter_slots;
}  // namespace

UCI_WATTLIND_RT_INTERNAL(UCIPKG_DEF_MODULE, uci_wattlind_rt, internal)

UCI_WATTLIND_RT_POWERMETER(UCIPKG_DEF_MODULE_SLOT, uci_wattlind_rt, powermeter)

int uci_wattlind_rt_init() {
  // A fresh /tmp after a reboot has no configuration directory yet: it is
  // made with the file (its private twin when another user took it).
  ucipkg::touch_package_file("/tmp/.config", kPackage);
  ucix_context *uci = ucix_open(station::path("/tmp/.config").c_str(), nullptr, kPackage, UCIX_BROKEN_WAIT);
  if (!uci) {
    LOGINFO("/tmp/.config/powermeter_rt is missing or corrupt");
    return -1;
  }
  uci_wattlind_rt_free();
  uci_wattlind_rt_handle.uci = uci;
  uci_wattlind_rt_handle.package = kPackage;
  UCIPKG_LOAD_MODULE_SECTION(UCI_WATTLIND_RT_INTERNAL, uci_wattlind_rt, internal);
  return 0;
}

int uci_wattlind_rt_save() { return ucix_save(uci_wattlind_rt_handle.uci, kPackage); }

int uci_wattlind_rt_commit() {
  ucix_save(uci_wattlind_rt_handle.uci, kPackage);
  return ucix_commit(uci_wattlind_rt_handle.uci, kPackage);
}

std::string uci_wattlind_rt_change_file() { return ucix_change_file(uci_wattlind_rt_handle.uci, kPackage); }

void uci_wattlind_rt_free() {
  ucix_cleanup(uci_wattlind_rt_handle.uci);
  uci_wattlind_rt_handle = {};
  uci_wattlind_rt_internal_cache = {};
  uci_wattlind_rt_powermeter_slots.clear();
}

int uci_wattlind_rt_powermeter_add(const char *connector) {
  if (!uci_wattlind_rt_handle.uci || !connector || !*connector) return -1;
  int idx = uci_wattlind_rt_powermeter_slots.first_free();
  if (idx < 0) return -1;
  if (ucix_add_section(uci_wattlind_rt_handle.uci, kPackage, connector, "powermeter") != 0) {
    LOGERR("cannot add run-time meter section %s", connector);
    return -1;
  }
  uci_wattlind_rt_powermeter_slots.section[static_cast<size_t>(idx)] = connector;
  UCIPKG_LOAD_RECORD(UCI_WATTLIND_RT_POWERMETER, uci_wattlind_rt, powermeter, uci_wattlind_rt_handle, connector,
                     uci_wattlind_rt_powermeter_slots.rec[static_cast<size_t>(idx)]);
  ucipkg::save(uci_wattlind_rt_handle);
  return idx;
}
