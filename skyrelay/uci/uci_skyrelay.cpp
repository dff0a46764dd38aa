#include "uci_skyrelay.h"

#include "log.h"
#include "root.h"
#include "skyrelay.h"

namespace {
ucipkg::handle uci_skyrelay_handle;
uci_skyrelay_device uci_skyrelay_device_cache;
uci_skyrelay_samples uci_skyrelay_samples_cache;
std::string backend_url;
}  // namespace

UCI_SKYRELAY_DEVICE(UCIPKG_DEF_MODULE, uci_skyrelay, device)
UCI_SKYRELAY_SAMPLES(UCIPKG_DEF_MODULE, uci_skyrelay, samples)

int uci_skyrelay_init() {
  // The package holds the access token: readable by its owner only.
  ucix_make_private(station::path("/etc/config/skyrelay").c_str());
  ucix_context *uci = ucix_open(nullptr, nullptr, "skyrelay", UCIX_BROKEN_WAIT);
  if (!uci) {
    LOGWARN("/etc/config/skyrelay is missing or corrupt\n");
    return -1;
  }
  uci_skyrelay_handle.uci = uci;
  uci_skyrelay_handle.package = "skyrelay";
  UCIPKG_LOAD_MODULE_SECTION(UCI_SKYRELAY_DEVICE, uci_skyrelay, device);
  UCIPKG_LOAD_MODULE_SECTION(UCI_SKYRELAY_SAMPLES, uci_skyrelay, samples);
  // The user is loaded by hand: a missing one means provisioning.
  std::string user;
  if (ucix_get_option_string(uci, "skyrelay", "device", "user", user) == 0) {
    uci_skyrelay_device_cache.user = user;
  } else {
    ucix_add_option_string(uci, "skyrelay", "device", "user", "provision");
    uci_skyrelay_device_cache.user = "provision";
    skyrelay::set_prov_state(1);
    LOGINFO("Charger not registered in Nimbrel. Default token\n");
  }
  return uci_skyrelay_commit();
}

int uci_skyrelay_commit() {
  if (!uci_skyrelay_handle.uci) return -1;
  ucix_save(uci_skyrelay_handle.uci, "skyrelay");
  return ucix_commit(uci_skyrelay_handle.uci, "skyrelay");
}

void uci_skyrelay_free() {
  if (uci_skyrelay_handle.uci) ucix_cleanup(uci_skyrelay_handle.uci);
  uci_skyrelay_handle = {};
  uci_skyrelay_device_cache = {};
  uci_skyrelay_samples_cache = {};
}

int uci_talvend_init() {
  backend_url.clear();
  ucipkg::touch_package_file("/etc/config", "talvend");
  ucix_context *uci = ucix_init("talvend");
  if (!uci) {
    LOGERR("/etc/config/talvend is missing or corrupt\n");
    return -1;
  }
  ucix_get_option_string(uci, "talvend", "internal", "backend_url", backend_url);
  ucix_cleanup(uci);
  return 0;
}

const char *uci_talvend_internal_backend_url_get() { return backend_url.c_str(); }

int uci_placefixd_init() {
  ucipkg::touch_package_file("/etc/config", "placefixd");
  ucix_context *uci = ucix_init("placefixd");
  if (!uci) {
    LOGERR("/etc/config/placefixd is missing or corrupt\n");
    return -1;
  }
  ucix_add_section(uci, "placefixd", "internal", "internal");
  std::string v;
  static constexpr struct {
    const char *option;
    const char *value;
  } kDefaults[] = {{"device", "a"},
                   {"token", PLACEFIXD_DEFAULT_TOKEN},
                   {"api", "opencellid"},
                   {"latitude", "41.387400"},
                   {"longitude", "2.168600"}};
  for (const auto &d : kDefaults)
    if (ucix_get_option_string(uci, "placefixd", "internal", d.option, v) != 0)
      ucix_add_option_string(uci, "placefixd", "internal", d.option, d.value);
  ucix_save(uci, "placefixd");
  int r = ucix_commit(uci, "placefixd");
  ucix_cleanup(uci);
  return r == 0 ? 0 : -1;
}
