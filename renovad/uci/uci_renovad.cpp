#include "uci_renovad.h"

#include <cerrno>
#include <cstring>

#include "feed.h"
#include "files.h"
#include "log.h"
#include "root.h"
#include "util.h"

namespace {
ucipkg::handle uci_renovad_handle;
uci_renovad_common uci_renovad_common_cache;
uci_renovad_opkg uci_renovad_opkg_cache;
uci_renovad_sysupgrade uci_renovad_sysupgrade_cache;

constexpr const char *kPackage = "renovad";
constexpr const char *kFeedFile = "/etc/opkg/opkg.conf";
}  // namespace

UCI_RENOVAD_COMMON(UCIPKG_DEF_MODULE, uci_renovad, common)
UCI_RENOVAD_OPKG(UCIPKG_DEF_MODULE, uci_renovad, opkg)
UCI_RENOVAD_SYSUPGRADE(UCIPKG_DEF_MODULE, uci_renovad, sysupgrade)

int uci_renovad_init() {
  uci_renovad_free();
  // Defaults first, so that getters agree with the table without a package.
  uci_renovad_common_cache = {.state = "ready", .request = "0", .publisher = "renovad", .automagically = false,
                              .auto_expr = "0 0 0 * * *"};
  uci_renovad_opkg_cache = {.feeds_packages = "Packages"};
  uci_renovad_sysupgrade_cache = {.sysupgrade_preserve_list = "0"};
  mkdir_p(station::path("/etc/config").c_str(), 0755);
  ucipkg::touch_package_file("/etc/config", kPackage);
  ucix_context *uci = ucix_open(nullptr, nullptr, kPackage, UCIX_BROKEN_DEFAULTS);
  if (!uci) {
    LOGERR("/etc/config/renovad is missing or corrupt\n");
    return -1;
  }
  uci_renovad_handle.uci = uci;
  uci_renovad_handle.package = kPackage;
  UCIPKG_LOAD_MODULE_SECTION(UCI_RENOVAD_COMMON, uci_renovad, common);
  UCIPKG_LOAD_MODULE_SECTION(UCI_RENOVAD_OPKG, uci_renovad, opkg);
  UCIPKG_LOAD_MODULE_SECTION(UCI_RENOVAD_SYSUPGRADE, uci_renovad, sysupgrade);
  return 0;
}

int uci_renovad_commit() {
  if (!uci_renovad_handle.uci) return -1;
  if (ucix_save(uci_renovad_handle.uci, kPackage) != 0) return -1;
  return ucix_commit(uci_renovad_handle.uci, kPackage) == 0 ? 0 : -1;
}

void uci_renovad_free() {
  if (uci_renovad_handle.uci) ucix_cleanup(uci_renovad_handle.uci);
  uci_renovad_handle = {};
  uci_renovad_common_cache = {};
  uci_renovad_opkg_cache = {};
  uci_renovad_sysupgrade_cache = {};
}

int build_from_uci_opkg_conf() {
  std::string url = uci_renovad_common_url_get();
  if (url.find("korvrev") == std::string::npos) {
    std::string text = renovad::feed_text(uci_renovad_opkg_feeds_source_get(), url);
    if (renovad::write_file(kFeedFile, text) != 0) {
      LOGERR("%s: %s", kFeedFile, strerror(errno));
      return -1;
    }
    return 0;
  }
  LOGWARN("factory opkg.conf");
  if (renovad::copy_file("/etc/ecryptfs/opkg/opkg.conf", kFeedFile) == 0) return 0;
  LOGERR("%s error copy default opkg.conf", strerror(errno));
  if (renovad::copy_file("/serialnumber/etc/opkg/opkg.conf", kFeedFile) == 0) return 0;
  LOGERR("%s error copy factory opkg.conf", strerror(errno));
  return -1;
}

int merge_source_and_url() {
  std::string text;
  if (renovad::read_file(kFeedFile, 2047, text) != 0) {
    LOGWARN("%s: %s", kFeedFile, strerror(errno));
    return -1;
  }
  std::string source, url;
  if (renovad::feed_parse(text, source, url) != 0) return -1;
  uci_renovad_opkg_feeds_source_set(source.c_str());
  uci_renovad_common_url_set(url.c_str());
  return 0;
}
