#include "uci_wattlind.h"

#include <array>
#include <string>

#include "log.h"

namespace {
constexpr const char *kPackage = "wattlind";

ucipkg::handle uci_wattlind_handle;
uci_wattlind_internal uci_wattlind_internal_cache;
uci_wattlind_fan uci_wattlind_fan_cache;
uci_wattlind_gpio_inputs uci_wattlind_gpio_inputs_cache;
uci_wattlind_OCMF uci_wattlind_OCMF_cache;

struct meter_record {
  std::string section;  // empty: unused
  UCI_WATTLIND_POWERMETER(UCIPKG_FIELD, uci_wattlind, powermeter)
};
std::array<meter_record, kWattlindMaxMeters> meters;

meter_record *meter(int idx) {
  if (idx < 0 || idx >= kWattlindMaxMeters || meters[static_cast<size_t>(idx)].section.empty())
    return nullptr;
  return &meters[static_cast<size_t>(idx)];
}
}  // namespace

UCI_WATTLIND_INTERNAL(UCIPKG_DEF_MODULE, uci_wattlind, internal)
UCI_WATTLIND_FAN(UCIPKG_DEF_MODULE, uci_wattlind, fan)
UCI_WATTLIND_GPIO_INPUTS(UCIPKG_DEF_MODULE, uci_wattlind, gpio_inputs)
UCI_WATTLIND_OCMF(UCIPKG_DEF_MODULE, uci_wattlind, OCMF)

#define UCI_WATTLIND_DEF_METER(P, S, name, type, width, def, flags)                              \
  UCIPKG_T(type)::ret P##_##S##_##name##_get(int idx) {                                          \
    meter_record *r = meter(idx);                                                                \
    return r ? UCIPKG_T(type)::get(r->name) : UCIPKG_T(type)::zero();                            \
  }                                                                                              \
  int P##_##S##_##name##_set(int idx, UCIPKG_T(type)::arg v) {                                   \
    meter_record *r = meter(idx);                                                                \
    if (!r || !uci_wattlind_handle.uci) return -1;                                               \
    return ucipkg::set<UCIPKG_T(type)>(uci_wattlind_handle, r->section.c_str(),                  \
                                       UCIPKG_OPT(name, width, flags), r->name, v, #name);       \
  }
UCI_WATTLIND_POWERMETER(UCI_WATTLIND_DEF_METER, uci_wattlind, powermeter)

int uci_wattlind_init() {
  ucipkg::touch_package_file("/etc/config", kPackage);
  ucix_context *uci = ucix_init(kPackage);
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
  meters = {};
}

int uci_wattlind_powermeter_count() {
  int n = 0;
  while (n < kWattlindMaxMeters && !meters[static_cast<size_t>(n)].section.empty()) ++n;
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
  meter_record &rec = meters[static_cast<size_t>(idx)];
  rec.section = connector;
  ucipkg::handle &ucipkg_h = uci_wattlind_handle;
  const char *ucipkg_sec = connector;
  meter_record &ucipkg_rec = rec;
  UCI_WATTLIND_POWERMETER(UCIPKG_LOAD, uci_wattlind, powermeter)
  ucipkg::save(uci_wattlind_handle);
  return idx;
}
