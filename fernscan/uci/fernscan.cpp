#include "fernscan.h"

#include <cstdio>
#include <string>

#include "log.h"
#include "root.h"

namespace fernscan {

namespace {
ucipkg::handle uci_fernscan_handle;
uci_fernscan_internal uci_fernscan_internal_cache{1, "127.0.0.1:502", 0};
ucipkg::handle uci_fernscan_rt_handle;
uci_fernscan_rt_internal uci_fernscan_rt_internal_cache{10, 0};
}  // namespace

// As UCIPKG_DEF_MODULE, except that without a loaded package the setters
// and adders still keep the value in the cache (and report -1), so the
// daemon's counters work when a package cannot be loaded.
#define FS_DEF_MODULE(P, S, name, type, width, def, flags)                                         \
  UCIPKG_T(type)::ret UCIPKG_FN(P, S, name, get)() { return UCIPKG_T(type)::get(P##_##S##_cache.name); } \
  int UCIPKG_FN(P, S, name, set)(UCIPKG_T(type)::arg v) {                                          \
    if (!P##_handle.uci) {                                                                         \
      P##_##S##_cache.name = UCIPKG_T(type)::make(v, width);                                       \
      return -1;                                                                                   \
    }                                                                                              \
    return ucipkg::set<UCIPKG_T(type)>(P##_handle, #S, UCIPKG_OPT(name, width, flags),             \
                                       P##_##S##_cache.name, v, UCIPKG_FNAME(P, S, name, set));    \
  }                                                                                                \
  int UCIPKG_FN(P, S, name, add)(UCIPKG_T(type)::arg v) {                                          \
    if (!P##_handle.uci) {                                                                         \
      P##_##S##_cache.name = UCIPKG_T(type)::make(v, width);                                       \
      return -1;                                                                                   \
    }                                                                                              \
    return ucipkg::add<UCIPKG_T(type)>(P##_handle, #S, UCIPKG_OPT(name, width, flags),             \
                                       P##_##S##_cache.name, v, UCIPKG_FNAME(P, S, name, add));    \
  }

UCI_FERNSCAN_INTERNAL(FS_DEF_MODULE, uci_fernscan, internal)
UCI_FERNSCAN_RT_INTERNAL(FS_DEF_MODULE, uci_fernscan_rt, internal)

int uci_fernscan_init() {
  ucipkg::touch_package_file("/etc/config", "fernscan");
  ucix_context *uci = ucix_init("fernscan");
  if (!uci) {
    LOGINFO("/etc/config/fernscan is missing or corrupt\n");
    return -1;
  }
  ucipkg::open_handle(uci_fernscan_handle, uci, "fernscan");
  UCIPKG_LOAD_MODULE_SECTION(UCI_FERNSCAN_INTERNAL, uci_fernscan, internal);
  return 0;
}

int uci_fernscan_save() {
  return uci_fernscan_handle.uci ? ucix_save(uci_fernscan_handle.uci, "fernscan") : 1;
}

int uci_fernscan_commit() {
  return uci_fernscan_handle.uci ? ucix_commit(uci_fernscan_handle.uci, "fernscan") : 1;
}

int uci_fernscan_rt_init() {
  ucipkg::touch_package_file("/tmp/.config", "fernscan_rt");
  std::string confdir = station::path("/tmp/.config");
  ucix_context *uci = ucix_alloc(confdir.c_str(), nullptr);
  if (!uci) {
    LOGINFO("/tmp/.config/ is missing or corrupt\n");
    return -1;
  }
  if (ucix_get_ptr(uci, "fernscan_rt", nullptr, nullptr, nullptr) != 0) {
    printf("/tmp/.config/fernscan_rt is missing or corrupt\n");
    fflush(stdout);
    ucix_cleanup(uci);
    return -1;
  }
  ucipkg::open_handle(uci_fernscan_rt_handle, uci, "fernscan_rt");
  UCIPKG_LOAD_MODULE_SECTION(UCI_FERNSCAN_RT_INTERNAL, uci_fernscan_rt, internal);
  return 0;
}

int uci_fernscan_rt_save() {
  return uci_fernscan_rt_handle.uci ? ucix_save(uci_fernscan_rt_handle.uci, "fernscan_rt") : 1;
}

void uci_fernscan_free() {
  ucix_cleanup(uci_fernscan_handle.uci);
  ucix_cleanup(uci_fernscan_rt_handle.uci);
  uci_fernscan_handle = {};
  uci_fernscan_rt_handle = {};
  uci_fernscan_internal_cache = {1, "127.0.0.1:502", 0};
  uci_fernscan_rt_internal_cache = {10, 0};
}

}  // namespace fernscan
