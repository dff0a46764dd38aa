#include "uci_paymerd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "filewriter.h"
#include "korvanta.h"
#include "log.h"
#include "root.h"

namespace {
ucipkg::handle uci_paymerd_handle;
uci_paymerd_internal uci_paymerd_internal_cache;
uci_paymerd_healthcheck uci_paymerd_healthcheck_cache;

struct ConnectorSection {
  std::string word;
  int32_t last_bank_operation_id = 0;
};
std::array<ConnectorSection, 3> g_connectors;
std::vector<std::string> g_pending;

constexpr const char *kPackage = "paymerd";
constexpr const char *kPending = "pending_transactions_list";

bool valid_lconn(int lconn) { return lconn >= 0 && lconn < static_cast<int>(g_connectors.size()); }

// ctime text without its line end.
std::string ctime_text() {
  time_t now = time(nullptr);
  char buf[64];
  if (!ctime_r(&now, buf)) return {};
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Opens a payment log for appending: 0640, never following a link planted in
// its place.
FILE *open_log(const char *path) {
  std::string p = station::path(path);
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_APPEND, 0640);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "a");
  if (!f) close(fd);
  return f;
}
}  // namespace

UCI_PAYMERD_INTERNAL(UCIPKG_DEF_MODULE, uci_paymerd, internal)
UCI_PAYMERD_HEALTHCHECK(UCIPKG_DEF_MODULE, uci_paymerd, healthcheck)

int uci_paymerd_init() {
  ucix_variant v;
  v.retype_section = false;
  v.list_reverse = false;
  ucix_set_variant(v);
  ucipkg::touch_package_file("/etc/config", kPackage);
  if (uci_paymerd_handle.uci) ucix_cleanup(uci_paymerd_handle.uci);
  ucix_context *uci = ucix_open(nullptr, nullptr, kPackage, UCIX_BROKEN_WAIT);
  if (!uci) {
    LOGINFO("/etc/config/paymerd is missing or corrupt\n");
    uci_paymerd_handle = {};
    return -1;
  }
  uci_paymerd_handle.uci = uci;
  uci_paymerd_handle.package = kPackage;
  UCIPKG_LOAD_MODULE_SECTION(UCI_PAYMERD_INTERNAL, uci_paymerd, internal);
  uci_paymerd_internal_pending_transactions_list_init();
  UCIPKG_LOAD_MODULE_SECTION(UCI_PAYMERD_HEALTHCHECK, uci_paymerd, healthcheck);
  return 0;
}

int uci_paymerd_save() {
  if (!uci_paymerd_handle.uci) return -1;
  ucix_save(uci_paymerd_handle.uci, kPackage);
  return ucix_commit(uci_paymerd_handle.uci, kPackage) == 0 ? 0 : -1;
}

void uci_paymerd_cleanup() {
  if (uci_paymerd_handle.uci) ucix_cleanup(uci_paymerd_handle.uci);
  uci_paymerd_handle = {};
  uci_paymerd_internal_cache = {};
  uci_paymerd_healthcheck_cache = {};
  g_connectors = {};
  g_pending.clear();
}

bool uci_korvanta_process() {
  uci_korvanta_init();
  std::string release = uci_korvanta_release_get();
  std::string factory_code = uci_korvanta_factory_code_get();
  if (!release.empty()) LOGINFO("korv release:%s", release.c_str());
  if (!factory_code.empty()) LOGINFO("korv factory_code:%s", factory_code.c_str());
  return !release.empty() && !factory_code.empty();
}

void uci_paymerd_connector_last_bank_operation_id_load(int lconn, const std::string &word) {
  if (!valid_lconn(lconn) || !uci_paymerd_handle.uci) return;
  ucix_context *c = uci_paymerd_handle.uci;
  ConnectorSection &s = g_connectors[static_cast<size_t>(lconn)];
  s.word = word;
  ucix_add_section(c, kPackage, word.c_str(), "connector");
  int32_t v = 0;
  if (ucix_get_option_int(c, kPackage, word.c_str(), "last_bank_operation_id", &v) != 0) {
    ucix_set_option_int(c, kPackage, word.c_str(), "last_bank_operation_id", 0);
    v = 0;
    ucix_get_option_int(c, kPackage, word.c_str(), "last_bank_operation_id", &v);
  }
  s.last_bank_operation_id = v;
  ucix_save(c, kPackage);
}

int32_t uci_paymerd_connector_last_bank_operation_id_get(int lconn) {
  return valid_lconn(lconn) ? g_connectors[static_cast<size_t>(lconn)].last_bank_operation_id : 0;
}

int uci_paymerd_connector_last_bank_operation_id_set(int lconn, int32_t id) {
  if (!valid_lconn(lconn) || !uci_paymerd_handle.uci) return -1;
  ConnectorSection &s = g_connectors[static_cast<size_t>(lconn)];
  if (s.word.empty()) return -1;
  s.last_bank_operation_id = id;
  if (ucix_set_option_int(uci_paymerd_handle.uci, kPackage, s.word.c_str(), "last_bank_operation_id", id) != 0 ||
      uci_paymerd_save() != 0) {
    LOGERR("error set last_bank_operation_id");
    return -1;
  }
  return 0;
}

void uci_paymerd_internal_pending_transactions_list_init() {
  g_pending.clear();
  if (!uci_paymerd_handle.uci) return;
  LOGINFO("ctx %p", static_cast<void *>(uci_paymerd_handle.uci));
  ucix_get_option_list(uci_paymerd_handle.uci, kPackage, "internal", kPending, g_pending);
}

const std::vector<std::string> &uci_paymerd_internal_pending_transactions_list_get() { return g_pending; }

int add_errored_sale_to_uci_pending_transactions_list(const std::string &opn, const std::string &amount,
                                                      const std::string &uid, const std::string &code) {
  if (!uci_paymerd_handle.uci) return -1;
  for (const std::string &e : g_pending) {
    if (e.compare(0, 6, opn) == 0 && opn.size() == 6) {
      LOGINFO("Opn %s already in pending transactions list\n", opn.c_str());
      return 0;
    }
  }
  std::string concat = opn + ";" + amount + ";" + uid + ";" + code;
  LOGINFO("Concat is: %s\n", concat.c_str());
  int rc = ucix_list_append(uci_paymerd_handle.uci, kPackage, "internal", kPending, concat.c_str());
  if (rc != 0 || uci_paymerd_save() != 0) {
    LOGERR("failed to store the pending sale %s\n", concat.c_str());
    uci_paymerd_internal_pending_transactions_list_init();
    return -1;
  }
  uci_paymerd_internal_pending_transactions_list_init();
  return 0;
}

void get_pending_transactions_list() {
  LOGINFO("-------------------LIST-----------------------");
  for (const std::string &e : g_pending) LOGINFO("ul->val %s", e.c_str());
  LOGINFO("-------------------END LIST-----------------------");
}

void remove_opn_from_pending_transactions_list(int32_t opn) {
  LOGINFO("remove_opn_from_pending_transactions_list\n");
  if (!uci_paymerd_handle.uci) return;
  char want[16];
  snprintf(want, sizeof want, "%06d", opn);
  bool removed = false;
  std::vector<std::string> entries = g_pending;
  for (const std::string &e : entries) {
    std::string field = e.substr(0, 6);
    LOGINFO("List field: %s --> Registered opn: %s --> New opn: %s\n", e.c_str(), field.c_str(), want);
    if (field == want) {
      LOGINFO("Opn is in pending transactions list. Removing...Opn is %s\n", want);
      ucix_list_delete(uci_paymerd_handle.uci, kPackage, "internal", kPending, e.c_str());
      removed = true;
    }
  }
  if (removed) {
    uci_paymerd_save();
    uci_paymerd_internal_pending_transactions_list_init();
  }
}

int paymerd_logs_dir_init() {
  std::string etc = station::path("/etc");
  struct stat st{};
  if (stat(etc.c_str(), &st) != 0) {
    LOGERR("ERROR: %s: %s", etc.c_str(), strerror(errno));
    return -1;
  }
  // The daemon's own folder: taken only when no other user controls it.
  return take_dir(station::path("/etc/paymerd").c_str(), 0750) == 0 ? 0 : -1;
}

int a2c_info_log(const std::string &answer) {
  time_t now = time(nullptr);
  char buf[64];
  const char *ct = ctime_r(&now, buf);
  std::string text = std::string("------LAST OPERATION INFO------\n") + (ct ? ct : "") + "\n\n" + answer;
  if (write_file_atomic(station::path("/etc/paymerd/last_op.txt"), text, 0640) != 0) {
    LOGERR("Error! cannot write /etc/paymerd/last_op.txt");
    return -1;
  }
  return 0;
}

int op_num_log(int type, const std::string &opn, const std::string &uid, const std::string &conn,
               const std::string &code, double amount) {
  static const char *const texts[] = {"PREAUTH",        "SALE",          "PREAUTH ERROR",
                                      "SALE ERROR",     "REVERSAL",      "REVERSAL ERROR",
                                      "PREAUTH CANCELLED", "PED TIMEOUT"};
  const char *text = type >= 0 && type < 8 ? texts[type] : "OTHER";
  FILE *f = open_log("/etc/paymerd/ops_log.txt");
  if (!f) {
    LOGERR("Error! cannot write /etc/paymerd/ops_log.txt: %s", strerror(errno));
    return -1;
  }
  fprintf(f, "%s\t%s\t%s\t%s\t%s\t%s\t%.2f\n", ctime_text().c_str(), conn.c_str(), uid.c_str(), opn.c_str(),
          code.c_str(), text, amount);
  fclose(f);
  return 0;
}
