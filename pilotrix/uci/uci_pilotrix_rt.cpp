#include "uci_pilotrix_rt.h"

#include <sys/stat.h>

#include <string>

#include "log.h"
#include "root.h"

namespace {
ucipkg::handle uci_pilotrix_rt_handle;
uci_pilotrix_rt_internal uci_pilotrix_rt_internal_cache;
uci_pilotrix_rt_tag uci_pilotrix_rt_tag_cache;
uci_pilotrix_rt_session uci_pilotrix_rt_session_cache;
uci_pilotrix_rt_smartcharging uci_pilotrix_rt_smartcharging_cache;
}  // namespace

#define UCI_PILOTRIX_RT_DEF(LIST, S) LIST(UCIPKG_DEF_MODULE, uci_pilotrix_rt, S)
UCI_PILOTRIX_RT_SECTIONS(UCI_PILOTRIX_RT_DEF)
#undef UCI_PILOTRIX_RT_DEF

int uci_pilotrix_rt_init(const char *name) {
  uci_pilotrix_rt_free();
  if (!ucipkg::valid_package_name(name)) {
    LOGERR("invalid package name\n");
    return -1;
  }
  ucix_context *uci = nullptr;
  if (ucipkg::touch_package_file("/tmp/.config", name)) {
    std::string confdir = station::path("/tmp/.config");
    uci = ucix_open(confdir.c_str(), nullptr, name, UCIX_BROKEN_WAIT);
  }
  if (!uci || ucix_get_ptr(uci, name, nullptr, nullptr, nullptr) != 0) {
    LOGINFO("/tmp/.config/%s is missing or corrupt\n", name);
    ucix_cleanup(uci);
    return -1;
  }
  ucipkg::open_handle(uci_pilotrix_rt_handle, uci, name);
#define UCI_PILOTRIX_RT_LOAD(LIST, S) UCIPKG_LOAD_MODULE_SECTION(LIST, uci_pilotrix_rt, S);
  UCI_PILOTRIX_RT_SECTIONS(UCI_PILOTRIX_RT_LOAD)
#undef UCI_PILOTRIX_RT_LOAD
  return 0;
}

int uci_pilotrix_rt_save() {
  if (!uci_pilotrix_rt_handle.uci) return -1;
  return ucix_save(uci_pilotrix_rt_handle.uci, uci_pilotrix_rt_handle.package.c_str());
}

int uci_pilotrix_rt_commit() {
  if (!uci_pilotrix_rt_handle.uci) return -1;
  return ucix_commit(uci_pilotrix_rt_handle.uci, uci_pilotrix_rt_handle.package.c_str());
}

void uci_pilotrix_rt_free() {
  if (uci_pilotrix_rt_handle.uci) ucix_cleanup(uci_pilotrix_rt_handle.uci);
  uci_pilotrix_rt_handle = {};
  uci_pilotrix_rt_internal_cache = {};
  uci_pilotrix_rt_tag_cache = {};
  uci_pilotrix_rt_session_cache = {};
  uci_pilotrix_rt_smartcharging_cache = {};
}

std::string uci_pilotrix_rt_delta_path() {
  return ucix_change_file(uci_pilotrix_rt_handle.uci, uci_pilotrix_rt_handle.package.c_str());
}

int uci_pilotrix_rt_commit_if_large(const char *path) {
  struct stat st {};
  if (::stat(path, &st) != 0) {
    LOGINFO("stat error on %s", path);
    return -1;
  }
  LOGINFO("%s filesize %lld", path, static_cast<long long>(st.st_size));
  if (st.st_size <= 99999) return 0;
  LOGINFO("commit rt file %s", path);
  uci_pilotrix_rt_commit();
  return 1;
}
