#include "uci_talvend.h"

#include "log.h"
#include "root.h"
#include "ucix.h"

namespace {
ucipkg::handle uci_talvend_handle;
uci_talvend_healthcheck uci_talvend_healthcheck_cache;
uci_talvend_internal uci_talvend_internal_cache;
constexpr const char *kPackage = "talvend";
}  // namespace

UCI_TALVEND_HEALTHCHECK(UCIPKG_DEF_MODULE, uci_talvend, healthcheck)
UCI_TALVEND_INTERNAL(UCIPKG_DEF_MODULE, uci_talvend, internal)

std::string uci_talvend_default_commonname() {
  return "ES*VSK*E" + station::hostname().substr(0, 15);
}

int uci_talvend_init() {
  // Private whatever it holds: it is the central system's credentials.
  ucix_make_private(station::path("/etc/config/talvend").c_str());
  // A file that cannot be read is refused until it is mended, not refilled.
  ucix_context *uci = ucix_open(nullptr, nullptr, kPackage, UCIX_BROKEN_WAIT);
  if (!uci) {
    LOGINFO("/etc/config/talvend is missing or corrupt\n");
    return -1;
  }
  ucipkg::open_handle(uci_talvend_handle, uci, kPackage);
  UCIPKG_LOAD_MODULE_SECTION(UCI_TALVEND_HEALTHCHECK, uci_talvend, healthcheck);
  UCIPKG_LOAD_MODULE_SECTION(UCI_TALVEND_INTERNAL, uci_talvend, internal);
  return 0;
}

int uci_talvend_save() {
  if (!uci_talvend_handle.uci) return 1;
  return ucix_save(uci_talvend_handle.uci, kPackage);
}

int uci_talvend_commit() {
  if (!uci_talvend_handle.uci) return 1;
  return ucix_commit(uci_talvend_handle.uci, kPackage);
}

std::vector<std::string> uci_talvend_internal_soap_allowed_peer_get() {
  std::vector<std::string> peers;
  if (uci_talvend_handle.uci)
    ucix_get_option_list(uci_talvend_handle.uci, kPackage, "internal", "soap_allowed_peer", peers);
  return peers;
}

void uci_talvend_free() {
  ucix_cleanup(uci_talvend_handle.uci);
  uci_talvend_handle = {};
  uci_talvend_healthcheck_cache = {};
  uci_talvend_internal_cache = {};
}
