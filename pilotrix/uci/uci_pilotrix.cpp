#include "uci_pilotrix.h"

#include "log.h"

namespace {
ucipkg::handle uci_pilotrix_handle;
uci_pilotrix_internal uci_pilotrix_internal_cache;
uci_pilotrix_session uci_pilotrix_session_cache;
uci_pilotrix_relays uci_pilotrix_relays_cache;
uci_pilotrix_leds uci_pilotrix_leds_cache;
uci_pilotrix_pilot uci_pilotrix_pilot_cache;
uci_pilotrix_proximity uci_pilotrix_proximity_cache;
uci_pilotrix_ac uci_pilotrix_ac_cache;
uci_pilotrix_gpio_inputs uci_pilotrix_gpio_inputs_cache;
uci_pilotrix_diff uci_pilotrix_diff_cache;
}  // namespace

#define UCI_PILOTRIX_DEF(LIST, S) LIST(UCIPKG_DEF_MODULE, uci_pilotrix, S)
UCI_PILOTRIX_DEF(UCI_PILOTRIX_INTERNAL, internal)
UCI_PILOTRIX_DEF(UCI_PILOTRIX_SESSION, session)
UCI_PILOTRIX_DEF(UCI_PILOTRIX_RELAYS, relays)
UCI_PILOTRIX_DEF(UCI_PILOTRIX_LEDS, leds)
UCI_PILOTRIX_DEF(UCI_PILOTRIX_PILOT, pilot)
UCI_PILOTRIX_DEF(UCI_PILOTRIX_PROXIMITY, proximity)
UCI_PILOTRIX_DEF(UCI_PILOTRIX_AC, ac)
UCI_PILOTRIX_DEF(UCI_PILOTRIX_GPIO_INPUTS, gpio_inputs)
UCI_PILOTRIX_DEF(UCI_PILOTRIX_DIFF, diff)
#undef UCI_PILOTRIX_DEF

// session.session: as generated, with a log line before the write.
bool uci_pilotrix_session_session_get() { return uci_pilotrix_session_cache.session; }

int uci_pilotrix_session_session_set(bool v) {
  if (!uci_pilotrix_handle.uci) return -1;
  LOGINFO("set option session %d", v ? 1 : 0);
  return ucipkg::set<ucipkg::type_bool>(uci_pilotrix_handle, "session", UCIPKG_OPT(session, 0, 0),
                                        uci_pilotrix_session_cache.session, v, "uci_pilotrix_session_session_set");
}

int uci_pilotrix_session_session_add(bool v) {
  if (!uci_pilotrix_handle.uci) return -1;
  return ucipkg::add<ucipkg::type_bool>(uci_pilotrix_handle, "session", UCIPKG_OPT(session, 0, 0),
                                        uci_pilotrix_session_cache.session, v, "uci_pilotrix_session_session_add");
}

int uci_pilotrix_init(const char *name) {
  uci_pilotrix_free();
  if (!ucipkg::valid_package_name(name)) {
    LOGERR("invalid package name\n");
    return -1;
  }
  ucix_context *uci = nullptr;
  if (ucipkg::touch_package_file("/etc/config", name)) uci = ucix_open(nullptr, nullptr, name, UCIX_BROKEN_WAIT);
  if (!uci || ucix_get_ptr(uci, name, nullptr, nullptr, nullptr) != 0) {
    LOGINFO("/etc/config/%s is missing or corrupt\n", name);
    ucix_cleanup(uci);
    return -1;
  }
  uci_pilotrix_handle.uci = uci;
  uci_pilotrix_handle.package = name;
#define UCI_PILOTRIX_LOAD(LIST, S) UCIPKG_LOAD_MODULE_SECTION(LIST, uci_pilotrix, S);
  UCI_PILOTRIX_SECTIONS(UCI_PILOTRIX_LOAD)
#undef UCI_PILOTRIX_LOAD
  return 0;
}

int uci_pilotrix_save() {
  if (!uci_pilotrix_handle.uci) return -1;
  return ucix_save(uci_pilotrix_handle.uci, uci_pilotrix_handle.package.c_str());
}

int uci_pilotrix_commit() {
  if (!uci_pilotrix_handle.uci) return -1;
  return ucix_commit(uci_pilotrix_handle.uci, uci_pilotrix_handle.package.c_str());
}

void uci_pilotrix_free() {
  if (uci_pilotrix_handle.uci) ucix_cleanup(uci_pilotrix_handle.uci);
  uci_pilotrix_handle = {};
  uci_pilotrix_internal_cache = {};
  uci_pilotrix_session_cache = {};
  uci_pilotrix_relays_cache = {};
  uci_pilotrix_leds_cache = {};
  uci_pilotrix_pilot_cache = {};
  uci_pilotrix_proximity_cache = {};
  uci_pilotrix_ac_cache = {};
  uci_pilotrix_gpio_inputs_cache = {};
  uci_pilotrix_diff_cache = {};
}
