#include "sample_package.h"

#include "log.h"

namespace {
ucipkg::handle uci_sample_handle;
uci_sample_healthcheck uci_sample_healthcheck_cache;
uci_sample_internal uci_sample_internal_cache;
}  // namespace

UCI_SAMPLE_HEALTHCHECK(UCIPKG_DEF_MODULE, uci_sample, healthcheck)
UCI_SAMPLE_INTERNAL(UCIPKG_DEF_MODULE, uci_sample, internal)

int uci_sample_init() {
  ucipkg::touch_package_file("/etc/config", "sample");
  ucix_context *uci = ucix_init("sample");
  if (!uci) {
    LOGINFO("/etc/config/sample is missing or corrupt\n");
    return -1;
  }
  uci_sample_handle.uci = uci;
  uci_sample_handle.package = "sample";
  UCIPKG_LOAD_MODULE_SECTION(UCI_SAMPLE_HEALTHCHECK, uci_sample, healthcheck);
  UCIPKG_LOAD_MODULE_SECTION(UCI_SAMPLE_INTERNAL, uci_sample, internal);
  return 0;
}

int uci_sample_commit() {
  ucix_save(uci_sample_handle.uci, "sample");
  return ucix_commit(uci_sample_handle.uci, "sample");
}

void uci_sample_free() {
  ucix_cleanup(uci_sample_handle.uci);
  uci_sample_handle = {};
  uci_sample_healthcheck_cache = {};
  uci_sample_internal_cache = {};
}
