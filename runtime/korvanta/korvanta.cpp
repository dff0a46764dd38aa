#include "korvanta.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "log.h"
#include "root.h"
#include "ucix.h"

namespace {

using Buffer = std::array<char, 64>;

ucix_context *g_korvanta = nullptr;
ucix_context *g_cellmond = nullptr;
Buffer g_release{}, g_factory_code{}, g_serialnumber{};
Buffer g_iccid{}, g_imsi{};
std::string g_confdir, g_savedir;  // overrides for the maker package
uci_korvanta_variant g_variant;
// The values are logged at INFO on the first read of the process and at
// DEBUG afterwards: the package is read again on every look-up.
bool g_logged_once = false;
int g_value_level = LOG_LEVEL_INFO;

// Copies a value into a fixed buffer, cutting what does not fit.
void keep(Buffer &buf, const char *name, const char *value) {
  size_t n = strlen(value);
  if (n >= buf.size()) {
    LOGWARN("korv %s of %zu bytes cut to %zu", name, n, buf.size() - 1);
    n = buf.size() - 1;
  }
  memcpy(buf.data(), value, n);
  buf[n] = '\0';
}

// Makes sure the package file exists, so that loading does not fail for a
// station that was never provisioned.
void ensure_file(const std::string &dir, const char *package) {
  std::string path = dir + "/" + package;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

int korvanta_option(const char *name, const char *value, void *) {
  if (!value) return 0;  // list options are not read
  if (strcmp(name, "release") == 0 && g_variant.keep_release) {
    keep(g_release, "release", value);
    LOG_AT(g_value_level, "korv release:%s", g_release.data());
  } else if (strcmp(name, "factory_code") == 0) {
    keep(g_factory_code, "factory_code", value);
    LOG_AT(g_value_level, "korv factory_code:%s", g_factory_code.data());
  } else if (strcmp(name, "serialnumber") == 0 && g_variant.keep_serialnumber) {
    keep(g_serialnumber, "serialnumber", value);
    LOG_AT(g_value_level, "korv serialnumber:%s", g_serialnumber.data());
  }
  return 0;
}

int korvanta_section(const char *name, void *) {
  return ucix_for_each_option(g_korvanta, "korvanta", name, korvanta_option, nullptr);
}

}  // namespace

void uci_korvanta_set_variant(const uci_korvanta_variant &v) { g_variant = v; }

int uci_korvanta_init() {
  uci_korvanta_free();
  g_release[0] = g_factory_code[0] = g_serialnumber[0] = '\0';
  std::string dir = g_confdir.empty() ? station::path("/etc/config") : g_confdir;
  ensure_file(dir, "korvanta");
  g_korvanta = ucix_init_dirs(dir.c_str(), g_savedir.empty() ? nullptr : g_savedir.c_str(), "korvanta");
  if (!g_korvanta) {
    LOGINFO("/etc/config/korvanta is missing or corrupt\n");
    return -1;
  }
  g_value_level = g_logged_once ? LOG_LEVEL_DEBUG : LOG_LEVEL_INFO;
  ucix_for_each_section_type(g_korvanta, "korvanta", "korvanta", korvanta_section, nullptr);
  g_logged_once = true;
  return 0;
}

const char *uci_korvanta_release_get() { return g_release.data(); }
const char *uci_korvanta_factory_code_get() { return g_factory_code.data(); }
const char *uci_korvanta_serialnumber_get() { return g_serialnumber.data(); }

int uci_korvanta_set_savedir(const char *dir) {
  if (!dir || !*dir) return -1;
  g_savedir = dir;
  return g_korvanta ? ucix_set_savedir(g_korvanta, dir) : 0;
}

int uci_korvanta_set_confdir(const char *dir) {
  if (!dir || !*dir) return -1;
  g_confdir = dir;
  return g_korvanta ? ucix_set_confdir(g_korvanta, dir) : 0;
}

std::string uci_korvanta_change_file() { return ucix_change_file(g_korvanta, "korvanta"); }

int uci_korvanta_save() { return g_korvanta ? ucix_save(g_korvanta, "korvanta") : 1; }
int uci_korvanta_commit() { return g_korvanta ? ucix_commit(g_korvanta, "korvanta") : 1; }
int uci_korvanta_revert() {
  return g_korvanta ? ucix_revert(g_korvanta, "korvanta", nullptr, nullptr) : 1;
}

void uci_korvanta_free() {
  ucix_cleanup(g_korvanta);
  g_korvanta = nullptr;
}

int uci_cellmond_init() {
  uci_cellmond_free();
  g_iccid[0] = g_imsi[0] = '\0';
  std::string dir = station::path("/etc/config");
  ensure_file(dir, "cellmond");
  g_cellmond = ucix_init_dirs(dir.c_str(), nullptr, "cellmond");
  if (!g_cellmond) {
    LOGWARN("/etc/config/cellmond is missing or corrupt\n");
    return -1;
  }
  if (ucix_get_option_string(g_cellmond, "cellmond", "cellmond", "iccid", g_iccid.data(),
                             g_iccid.size()) != 0)
    LOGWARN("non iccid at uci cellmond");
  if (ucix_get_option_string(g_cellmond, "cellmond", "cellmond", "imsi", g_imsi.data(),
                             g_imsi.size()) != 0)
    LOGWARN("non imsi at uci cellmond");
  return 0;
}

const char *uci_cellmond_iccid_get() { return g_iccid.data(); }
const char *uci_cellmond_imsi_get() { return g_imsi.data(); }

void uci_cellmond_free() {
  ucix_cleanup(g_cellmond);
  g_cellmond = nullptr;
}
