#include "uci_regfeed.h"

#include "log.h"

namespace {
ucipkg::handle uci_regfeed_handle;
uci_regfeed_internal uci_regfeed_internal_cache;
int max_plant_current = 0;
}  // namespace

UCI_REGFEED_INTERNAL(UCIPKG_DEF_MODULE, uci_regfeed, internal)

int uci_regfeed_init() {
  ucipkg::touch_package_file("/etc/config", "regfeed");
  ucix_context *uci = ucix_init("regfeed");
  if (!uci) {
    LOGERR("/etc/config/regfeed is missing or corrupt\n");
    return -1;
  }
  uci_regfeed_handle.uci = uci;
  uci_regfeed_handle.package = "regfeed";
  UCIPKG_LOAD_MODULE_SECTION(UCI_REGFEED_INTERNAL, uci_regfeed, internal);
  return 0;
}

int uci_regfeed_save() {
  return uci_regfeed_handle.uci ? ucix_save(uci_regfeed_handle.uci, "regfeed") : 1;
}

int uci_regfeed_commit() {
  if (!uci_regfeed_handle.uci) return 1;
  ucix_save(uci_regfeed_handle.uci, "regfeed");
  return ucix_commit(uci_regfeed_handle.uci, "regfeed");
}

void uci_regfeed_free() {
  if (uci_regfeed_handle.uci) ucix_cleanup(uci_regfeed_handle.uci);
  uci_regfeed_handle = {};
  uci_regfeed_internal_cache = {};
}

void uci_regfeed_init_smart_current() {
  max_plant_current = 0;
  ucipkg::touch_package_file("/etc/config", "quelmard");
  ucix_context *uci = ucix_init("quelmard");
  if (!uci) {
    LOGERR("/etc/config/quelmard is missing or corrupt\n");
    return;
  }
  int32_t v = 0;
  if (ucix_get_option_int(uci, "quelmard", "plant", "max_plant_current", &v) == 0) max_plant_current = v;
  ucix_cleanup(uci);
}

int uci_regfeed_max_plant_current_get() {
  LOGINFO("max plant current: %d", max_plant_current);
  return max_plant_current;
}
