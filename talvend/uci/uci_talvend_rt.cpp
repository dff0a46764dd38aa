#include "uci_talvend_rt.h"

#include <sys/stat.h>

#include "log.h"
#include "root.h"

namespace {
ucipkg::handle uci_talvend_rt_handle;
uci_talvend_rt_internal uci_talvend_rt_internal_cache;
constexpr const char *kPackage = "talvend_rt";

void commit_when_large(ucipkg::handle &) { uci_talvend_rt_commit_if_large(); }
}  // namespace

UCI_TALVEND_RT_INTERNAL(UCIPKG_DEF_MODULE, uci_talvend_rt, internal)

int uci_talvend_rt_init() {
  ucipkg::touch_package_file("/etc/config", kPackage);
  ucix_context *uci = ucix_open(nullptr, nullptr, kPackage, UCIX_BROKEN_WAIT);
  if (!uci) {
    LOGINFO("/etc/config/talvend_rt is missing or corrupt\n");
    return -1;
  }
  ucipkg::open_handle(uci_talvend_rt_handle, uci, kPackage);
  uci_talvend_rt_handle.after_save = commit_when_large;
  UCIPKG_LOAD_MODULE_SECTION(UCI_TALVEND_RT_INTERNAL, uci_talvend_rt, internal);
  return 0;
}

int uci_talvend_rt_save() {
  if (!uci_talvend_rt_handle.uci) return 1;
  return ucix_save(uci_talvend_rt_handle.uci, kPackage);
}

int uci_talvend_rt_commit() {
  if (!uci_talvend_rt_handle.uci) return 1;
  return ucix_commit(uci_talvend_rt_handle.uci, kPackage);
}

int uci_talvend_rt_commit_if_large() {
  if (!uci_talvend_rt_handle.uci) return -1;
  struct stat st {};
  std::string delta = ucix_change_file(uci_talvend_rt_handle.uci, kPackage);
  if (::stat(delta.c_str(), &st) != 0) return -1;
  if (st.st_size <= uci_talvend_rt_commit_size) return 0;
  LOGINFO("commit rt file %s", kPackage);
  return uci_talvend_rt_commit() == 0 ? 1 : -1;
}

void uci_talvend_rt_free() {
  ucix_cleanup(uci_talvend_rt_handle.uci);
  uci_talvend_rt_handle = {};
  uci_talvend_rt_internal_cache = {};
}
