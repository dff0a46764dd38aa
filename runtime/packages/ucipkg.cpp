#include "ucipkg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filewriter.h"
#include "log.h"
#include "root.h"

namespace ucipkg {

void log_error(const char *fn, const option &o, bool adder, bool is_string) {
  int level = (o.flags & F_ERR_WARN) ? LOG_LEVEL_WARN : LOG_LEVEL_INFO;
  const char *verb = adder && is_string ? "add" : "set";
  if (o.flags & F_ERR_NOLF)
    log_print(level, "tag", __FILE__, __LINE__, fn, "error %s %s", verb, o.name);
  else
    log_print(level, "tag", __FILE__, __LINE__, fn, "error %s %s\n", verb, o.name);
}

void log_too_long(const char *fn, const option &o, bool refused) {
  if (refused)
    log_print(LOG_LEVEL_INFO, "tag", __FILE__, __LINE__, fn, "%s: text over %zu characters refused", o.name,
              o.width - 1);
  else
    log_print(LOG_LEVEL_INFO, "tag", __FILE__, __LINE__, fn, "%s: stored text cut to %zu characters", o.name,
              o.width - 1);
}

void log_tid(const char *fn, int32_t tid) {
  log_print(LOG_LEVEL_INFO, "tag", __FILE__, __LINE__, fn, "set uci tran id tid: %d", tid);
}

void log_bad_slot(const char *fn, int slot) {
  log_print(LOG_LEVEL_ERR, "tag", __FILE__, __LINE__, fn, "no section in slot %d\n", slot);
}

void log_no_slot(const handle &h, const char *section) {
  LOGERR("%s: no slot left for connector %s\n", h.package.c_str(), section);
}

void log_bad_section(const handle &h, const std::string &section) {
  LOGERR("%s: cannot add section %s\n", h.package.c_str(), section.c_str());
}

void open_handle(handle &h, ucix_context *uci, const char *package) {
  h.uci = uci;
  h.package = package;
}

bool save(handle &h) {
  if (ucix_save(h.uci, h.package.c_str()) != 0) return false;
  if (h.after_save) h.after_save(h);
  return true;
}

bool store(handle &h, const option &o) {
  if (!save(h)) return false;
  return !(o.flags & F_COMMIT) || ucix_commit(h.uci, h.package.c_str()) == 0;
}

bool valid_package_name(const char *name) {
  if (!name || !*name || *name == '-') return false;
  size_t n = 0;
  for (const char *p = name; *p; ++p, ++n) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok || n >= 31) return false;
  }
  return true;
}

bool touch_package_file(const char *dir, const std::string &package) {
  const std::string folder = station::path(dir);
  if (tmp_twin(folder).empty()) {
    std::string path = folder + "/" + package;
    if (create_file(path, 0644) != 0) {
      LOGERR("cannot create %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }
  // Run-time packages live under /tmp: in the folder every process uses
  // there (made, or its private twin when another user took it), the file
  // made through that folder's descriptor, where the store reads it.
  Folder in_use = open_tmp_dir(folder, true, 0755);
  if (!in_use) return false;
  if (create_file_at(in_use.fd(), package, 0644) != 0) {
    LOGERR("cannot create %s: %s\n", in_use.file(package).c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

ucix_context *open_config_package(const char *package) {
  if (!valid_package_name(package)) {
    LOGERR("invalid package name\n");
    return nullptr;
  }
  touch_package_file("/etc/config", package);
  ucix_context *uci = ucix_open(nullptr, nullptr, package, UCIX_BROKEN_DEFAULTS);
  if (!uci) LOGINFO("/etc/config/%s is missing or corrupt\n", package);
  return uci;
}

ucix_context *open_runtime_package(const char *package) {
  if (!valid_package_name(package)) {
    LOGERR("invalid package name\n");
    return nullptr;
  }
  touch_package_file("/tmp/.config", package);
  std::string confdir = station::path("/tmp/.config");
  ucix_context *uci = ucix_open(confdir.c_str(), nullptr, package, UCIX_BROKEN_DEFAULTS);
  if (!uci) LOGINFO("%s is missing or corrupt\n", package);
  return uci;
}

}  // namespace ucipkg
