#include "uci_talvend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// An absent file becomes an empty one; the mode is 0600 either way.
static void touch_private(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    LOGERR("cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  if (::fchmod(fd, 0600) != 0) LOGERR("cannot chmod %s: %s\n", path.c_str(), std::strerror(errno));
  ::close(fd);
}

int uci_talvend_init() {
  touch_private(station::path("/etc/config/talvend"));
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
