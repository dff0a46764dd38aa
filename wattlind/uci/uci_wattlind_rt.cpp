#include "uci_wattlind_rt.h"

#include <sys/stat.h>

#include <array>
#include <string>

#include "log.h"
#include "root.h"
#include "uci_wattlind.h"

namespace {
constexpr const char *kPackage = "wattlind_rt";

ucipkg::handle uci_wattlind_rt_handle;
uci_wattlind_rt_internal uci_wattlind_rt_internal_cache;

struct meter_record {
  std::string section;
  UCI_WATTLIND_RT_POWERMETER(UCIPKG_FIELD, uci_wattlind_rt, powermeter)
};
std::array<meter_record, kWattlindMaxMeters> meters;

meter_record *meter(int idx) {
  if (idx < 0 || idx >= kWattlindMaxMeters || meters[static_cast<size_t>(idx)].section.empty())
    return nullptr;
  return &meters[static_cast<size_t>(idx)];
}
}  // namespace

UCI_WATTLIND_RT_INTERNAL(UCIPKG_DEF_MODULE, uci_wattlind_rt, internal)

#define UCI_WATTLIND_RT_DEF_METER(P, S, name, type, width, def, flags)                           \
  UCIPKG_T(type)::ret P##_##S##_##name##_get(int idx) {                                          \
    meter_record *r = meter(idx);                                                                \
    return r ? UCIPKG_T(type)::get(r->name) : UCIPKG_T(type)::zero();                            \
  }                                                                                              \
  int P##_##S##_##name##_set(int idx, UCIPKG_T(type)::arg v) {                                   \
    meter_record *r = meter(idx);                                                                \
    if (!r || !uci_wattlind_rt_handle.uci) return -1;                                            \
    return ucipkg::set<UCIPKG_T(type)>(uci_wattlind_rt_handle, r->section.c_str(),               \
                                       UCIPKG_OPT(name, width, flags), r->name, v, #name);       \
  }
UCI_WATTLIND_RT_POWERMETER(UCI_WATTLIND_RT_DEF_METER, uci_wattlind_rt, powermeter)

int uci_wattlind_rt_init() {
  // A fresh /tmp after a reboot has no configuration directory yet.
  ::mkdir(station::path("/tmp").c_str(), 0755);
  ::mkdir(station::path("/tmp/.config").c_str(), 0755);
  ucipkg::touch_package_file("/tmp/.config", kPackage);
  ucix_context *uci = ucix_init_dirs(station::path("/tmp/.config").c_str(), nullptr, kPackage);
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

void uci_wattlind_rt_free() {
  ucix_cleanup(uci_wattlind_rt_handle.uci);
  uci_wattlind_rt_handle = {};
  uci_wattlind_rt_internal_cache = {};
  meters = {};
}

int uci_wattlind_rt_powermeter_add(const char *connector) {
  if (!uci_wattlind_rt_handle.uci || !connector || !*connector) return -1;
  int idx = 0;
  while (idx < kWattlindMaxMeters && !meters[static_cast<size_t>(idx)].section.empty()) ++idx;
  if (idx >= kWattlindMaxMeters) return -1;
  if (ucix_add_section(uci_wattlind_rt_handle.uci, kPackage, connector, "powermeter") != 0) {
    LOGERR("cannot add run-time meter section %s", connector);
    return -1;
  }
  meter_record &rec = meters[static_cast<size_t>(idx)];
  rec.section = connector;
  ucipkg::handle &ucipkg_h = uci_wattlind_rt_handle;
  const char *ucipkg_sec = connector;
  meter_record &ucipkg_rec = rec;
  UCI_WATTLIND_RT_POWERMETER(UCIPKG_LOAD, uci_wattlind_rt, powermeter)
  ucipkg::save(uci_wattlind_rt_handle);
  return idx;
}
