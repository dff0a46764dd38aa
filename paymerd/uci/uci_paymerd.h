// The package "paymerd": settings, the values that settle an operation after
// a lost terminal link or a restart, the pending list of failed sales; and
// the two payment logs under /etc/paymerd.
#pragma once

#include <string>
#include <vector>

#include "ucipkg.h"

// The last_* values commit at once: they settle a payment after a power cut.
#define UCI_PAYMERD_INTERNAL(X, P, S)                                      \
  X(P, S, interface, string, 0, "192.168.1.1", 0)                          \
  X(P, S, terminal_address, string, 0, "", 0)                              \
  X(P, S, related_op_code, string, 0, "000", 0)                            \
  X(P, S, pre_amount, float, 0, 50, 0)                                     \
  X(P, S, last_ticket_sent, bool, 0, false, ucipkg::F_COMMIT)              \
  X(P, S, last_charge_done, bool, 0, false, ucipkg::F_COMMIT)              \
  X(P, S, last_reversal_done, bool, 0, false, ucipkg::F_COMMIT)            \
  X(P, S, last_opn, int, 0, 0, ucipkg::F_COMMIT)                           \
  X(P, S, last_op_amount, float, 0, 0, ucipkg::F_COMMIT)                   \
  X(P, S, last_op_uid, int, 0, 0, ucipkg::F_COMMIT)

#define UCI_PAYMERD_HEALTHCHECK(X, P, S) X(P, S, max_megabytes_mem, int, 0, 40, 0)

struct uci_paymerd_internal {
  UCI_PAYMERD_INTERNAL(UCIPKG_FIELD, uci_paymerd, internal)
};
struct uci_paymerd_healthcheck {
  UCI_PAYMERD_HEALTHCHECK(UCIPKG_FIELD, uci_paymerd, healthcheck)
};

UCI_PAYMERD_INTERNAL(UCIPKG_DECL_MODULE, uci_paymerd, internal)
UCI_PAYMERD_HEALTHCHECK(UCIPKG_DECL_MODULE, uci_paymerd, healthcheck)

// 0, or -1 when the package cannot be loaded.
int uci_paymerd_init();
// Commits the package. 0 or -1.
int uci_paymerd_save();
void uci_paymerd_cleanup();
// Release and factory code of the maker package; true when both are known.
bool uci_korvanta_process();

// Per logical connector (index 0 to 2, section named by its connector word):
// the operation number of a session not yet paid.
void uci_paymerd_connector_last_bank_operation_id_load(int lconn, const std::string &word);
int32_t uci_paymerd_connector_last_bank_operation_id_get(int lconn);
// Writes and commits. 0 or -1.
int uci_paymerd_connector_last_bank_operation_id_set(int lconn, int32_t id);

// Pending transactions: "opn;amount;PAY:uid;code" per failed sale.
void uci_paymerd_internal_pending_transactions_list_init();
const std::vector<std::string> &uci_paymerd_internal_pending_transactions_list_get();
// Adds an entry (an operation number already listed is not added again).
int add_errored_sale_to_uci_pending_transactions_list(const std::string &opn, const std::string &amount,
                                                      const std::string &uid, const std::string &code);
// Logs the list.
void get_pending_transactions_list();
// Removes the entries of an operation number.
void remove_opn_from_pending_transactions_list(int32_t opn);

// Operation texts of the operations log.
enum : int {
  OP_PREAUTH = 0,
  OP_SALE = 1,
  OP_PREAUTH_ERROR = 2,
  OP_SALE_ERROR = 3,
  OP_REVERSAL = 4,
  OP_REVERSAL_ERROR = 5,
  OP_PREAUTH_CANCELLED = 6,
  OP_PED_TIMEOUT = 7,
};
// Creates /etc/paymerd (0750) when missing. 0 or -1.
int paymerd_logs_dir_init();
// Rewrites /etc/paymerd/last_op.txt with the terminal's answer. 0 or -1.
int a2c_info_log(const std::string &answer);
// Appends one line to /etc/paymerd/ops_log.txt. 0 or -1.
int op_num_log(int type, const std::string &opn, const std::string &uid, const std::string &conn,
               const std::string &code, double amount);
