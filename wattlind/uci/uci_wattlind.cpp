#include "uci_wattlind.h"

#include <string>

#include "log.h"

namespace {
constexpr const char *kPackage = "wattlind";

ucipkg::handle uci_wattlind_handle;
uci_wattlind_internal uci_wattlind_internal_cache;
uci_wattlind_fan uci_wattlind_fan_cache;
uci_wattlind_gpio_inputs uci_wattlind_gpio_inputs_cache;
uci_wattlind_OCMF uci_wattlind_OCMF_cache;

ucipkg::module_slots<uci_wattlind_powermeter, kWattlindMaxMeters> uci_wattlind_powermeter_slots;
}  // namespace

UCI_WATTLIND_INTERNAL(UCIPKG_DEF_MODULE, uci_wattlind, internal)
UCI_WATTLIND_FAN(UCIPKG_DEF_MODULE, uci_wattlind, fan)
UCI_WATTLIND_GPIO_INPUTS(UCIPKG_DEF_MODULE, uci_wattlind, gpio_inputs)
UCI_WATTLIND_OCMF(UCIPKG_DEF_MODULE, uci_wattlind, OCMF)

UCI_WATTLIND_POWERMETER(UCIPKG_DEF_MODULE_SLOT, uci_wattlind, powermeter)

int uci_wattlind_init() {
  ucipkg::touch_package_file("/etc/config", kPackage);
  ucix_context *uci = ucix_open(nullptr, nullptr, kPackage, UCIX_BROKEN_WAIT);
  if (!uci) {
    LOGINFO("/etc/config/wattlind is missing or corrupt\n");
    return -1;
  }
  uci_wattlind_free();
  uci_wattlind_handle.uci = uci;
  uci_wattlind_handle.package = kPackage;
  UCIPKG_LOAD_MODULE_SECTION(UCI_WATTLIND_INTERNAL, uci_wattlind, internal);
  UCIPKG_LOAD_MODULE_SECTION(UCI_WATTLIND_FAN, uci_wattlind, fan);
  UCIPKG_LOAD_MODULE_SECTION(UCI_WATTLIND_GPIO_INPUTS, uci_wattlind, gpio_inputs);
  UCIPKG_LOAD_MODULE_SECTION(UCI_WATTLIND_OCMF, uci_wattlind, OCMF);
  return 0;
}

int uci_wattlind_save() { return ucix_save(uci_wattlind_handle.uci, kPackage); }

int uci_wattlind_commit() {
  ucix_save(uci_wattlind_handle.uci, kPackage);
  return ucix_commit(uci_wattlind_handle.uci, kPackage);
}

void uci_wattlind_free() {
  ucix_cleanup(uci_wattlind_handle.uci);
  uci_wattlind_handle = {};
  uci_wattlind_internal_cache = {};
  uci_wattlind_fan_cache = {};
  uci_wattlind_gpio_inputs_cache = {};
  uci_wattlind_OCMF_cache = {};
  uci_wattlind_powermeter_slots.clear();
}

int uci_wattlind_powermeter_count() {
  int n = 0;
  while (uci_wattlind_powermeter_slots.used(n)) ++n;
  return n;
}

int uci_wattlind_powermeter_add(const char *connector) {
  if (!uci_wattlind_handle.uci || !connector || !*connector) return -1;
  int idx = uci_wattlind_powermeter_count();
  if (idx >= kWattlindMaxMeters) {
    LOGERR("no room for meter %s: the package holds %d meters", connector, kWattlindMaxMeters);
    return -1;
  }
  if (ucix_add_section(uci_wattlind_handle.uci, kPackage, connector, "powermeter") != 0) {
    LOGERR("cannot add meter section %s", connector);
    return -1;
  }
  uci_wattlind_powermeter_slots.section[static_cast<size_t>(idx)] = connector;
  UCIPKG_LOAD_RECORD(UCI_WATTLIND_POWERMETER, uci_wattlind, powermeter, uci_wattlind_handle, connector,
                     uci_wattlind_powermeter_slots.rec[static_cast<size_t>(idx)]);
  ucipkg::save(uci_wattlind_handle);
  return idx;
}
