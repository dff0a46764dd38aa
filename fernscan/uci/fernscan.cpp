#include "fernscan.h"

#include <cstdio>
#include <string>

#include "log.h"
#include "root.h"

namespace fernscan {

namespace {
ucipkg::handle uci_fernscan_handle;
uci_fernscan_internal uci_fernscan_internal_cache;
ucipkg::handle uci_fernscan_rt_handle;
uci_fernscan_rt_internal uci_fernscan_rt_internal_cache;
}  // namespace

UCI_FERNSCAN_INTERNAL(UCIPKG_DEF_MODULE, uci_fernscan, internal)
UCI_FERNSCAN_RT_INTERNAL(UCIPKG_DEF_MODULE, uci_fernscan_rt, internal)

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
  uci_fernscan_internal_cache = {};
  uci_fernscan_rt_internal_cache = {};
}

}  // namespace fernscan
