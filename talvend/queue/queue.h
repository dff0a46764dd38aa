// The outgoing message queue of the backend link: every request the charge
// point sends is first written as one record of its charging point's online
// or offline spool, and the binding's sender takes the records out in order.
//
// A record is an ordered list of text pairs; the first key is "action" ("/"
// and the OCPP action), the others follow the action's row in the
// declaration table of queue.cpp. Per action X there are five functions:
//   _queue_add_X(dir, msg)            one record into a spool directory
//   online_queue_add_X(serial, msg)   into the point's online spool
//   offline_queue_add_X(serial, msg)  into its offline spool
//   a chooser (queue_add_X, or as named below) by cp_online at the call
//   queue_get_X(set, action, msg)     the record's values back (0, or -1
//                                     when a key the adder always writes
//                                     is missing)
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chargingpoint.h"
#include "kvspool.h"
#include "ocpp_numbers.h"

inline constexpr int kQueueSamples = 50;
inline constexpr size_t kActionMax = 35;  // characters of an action value
inline constexpr long kOnlineQueueKib = 100;
inline constexpr long kOfflineQueueKib = 500;

// ---- the records ----

struct boot_notification_msg {
  std::string chargePointVendor, chargePointModel, chargePointSerialNumber, chargeBoxSerialNumber,
      firmwareVersion;
  std::optional<std::string> iccid, imsi;
  std::string meterType, meterSerialNumber;
};
struct status_notification_msg {
  std::string logicalconnector;
  int32_t connectorId = 0;
  int32_t status = 0;
  int32_t errorCode = 0;
  std::string info;
  uint64_t timestamp = 0;
  std::string vendorId;
  std::optional<std::string> vendorErrorCode;
};
struct firmware_status_notification_msg {
  int32_t status = 0;
};
struct authorize_plugin_msg {
  std::string logicalconnector, idTag;
};
struct start_transaction_msg {
  std::string logicalconnector;
  int32_t connectorId = 0;
  std::string idTag;
  uint64_t timestamp = 0;
  int32_t meterStart = 0;
  std::optional<int32_t> reservationId;
};
struct heartbeat_msg {};
struct metervalues_msg {
  std::string logicalconnector;
  int32_t connectorId = 0;
  int32_t transactionId = 0;
  std::vector<metervalue_sample> samples;  // ends at a time of 0 or after 50
  // 1: clock-aligned data, every sample Sample.Clock; unset (records of
  // before): the last sample is the periodic one.
  std::optional<int32_t> clockAligned = std::nullopt;
};
struct stop_transaction_msg {
  std::string logicalconnector;
  int32_t transactionId = 0;
  std::string idTag;
  uint64_t timestamp = 0;
  int32_t meterStop = 0;
  std::optional<int32_t> reason;
  std::vector<metervalue_sample> samples;  // time, energy, power, signed data, soc
};
struct data_transfer_msg {
  std::string logicalconnector, vendorId, messageId, data;
};
struct diagnostics_status_notification_msg {
  int32_t status = 0;
};
struct sign_certificate_msg {
  std::string csr;
};
struct security_event_notification_msg {
  uint64_t timestamp = 0;
  std::string event;
};
struct signed_firmware_status_notification_msg {
  int32_t status = 0;
};
struct log_status_notification_msg {
  int32_t status = 0;
};

// X(name, action value, record type)
#define QUEUE_ACTIONS(X)                                                                          \
  X(boot_notification, "/BootNotification", boot_notification_msg)                                \
  X(status_notification, "/StatusNotification", status_notification_msg)                          \
  X(firmware_status_notification, "/FirmwareStatusNotification", firmware_status_notification_msg) \
  X(authorize_plugin, "/Authorize", authorize_plugin_msg)                                         \
  X(start_transaction, "/StartTransaction", start_transaction_msg)                                \
  X(heartbeat, "/Heartbeat", heartbeat_msg)                                                       \
  X(metervalues, "/MeterValues", metervalues_msg)                                                 \
  X(stop_transaction, "/StopTransaction", stop_transaction_msg)                                   \
  X(data_transfer, "/DataTransfer", data_transfer_msg)                                            \
  X(diagnostics_status_notification, "/DiagnosticsStatusNotification",                            \
    diagnostics_status_notification_msg)                                                          \
  X(sign_certificate, "/SignCertificate", sign_certificate_msg)                                   \
  X(security_event_notification, "/SecurityEventNotification", security_event_notification_msg)   \
  X(signed_firmware_status_notification, "/SignedFirmwareStatusNotification",                     \
    signed_firmware_status_notification_msg)                                                      \
  X(log_status_notification, "/LogStatusNotification", log_status_notification_msg)

#define QUEUE_DECLARE(name, action_value, type)                                          \
  int _queue_add_##name(const std::string &dir, const type &msg);                 \
  int online_queue_add_##name(const char *serial, const type &msg);               \
  int offline_queue_add_##name(const char *serial, const type &msg);              \
  int queue_get_##name(const talvend::kv_set &set, const char *action, type &msg);
QUEUE_ACTIONS(QUEUE_DECLARE)
#undef QUEUE_DECLARE

// Choosers: the spool by cp_online at the moment of the call.
int queue_add_boot_notification(const char *serial, const boot_notification_msg &msg);
int queue_add_firmware_status_notification(const char *serial, int32_t status);
int queue_add_authorize_plugin(const char *serial, const char *idtag, const char *lc_name);
// connectorId: the first OCPP id of logical connector lc_index, physical
// connector pc (message kind 6), "-1" when none maps.
int queue_add_start_transaction(const char *serial, int pc, int lc_index, start_transaction_msg msg);
// Told of every transaction as its StartTransaction is queued: the point,
// the logical connector's index, its OCPP connectorId and the start time
// (seconds). None by default.
using start_transaction_hook = void (*)(const char *serial, int lc_index, int connector_id, int64_t started);
void queue_set_start_transaction_hook(start_transaction_hook hook);
int queue_add_metervalues(const char *serial, int pc, int lc_index, metervalues_msg msg);
int queue_add_stop_transaction(const char *serial, const stop_transaction_msg &msg);
int queue_add_data_transfer(const char *serial, const data_transfer_msg &msg);
int queue_add_diagnostics_status_notification(const char *serial, int32_t status);
int queue_add_sign_certificate(const char *serial, const char *csr);
int queue_add_security_event_notification(const char *serial, uint64_t time, const char *event);
int queue_add_signed_firmware_status_notification(const char *serial, int32_t status);
int queue_add_log_status_notification(const char *serial, int32_t status);
// The status of the last (Signed)FirmwareStatusNotification queued for
// point serial since the start, -1 when none.
int queue_last_firmware_status(const char *serial);
// One StatusNotification per OCPP id of the logical connector (only the
// first id for Charging to Finishing); a physical connector of -1 or 65535
// counts as 0. msg.connectorId is set per record. The or of the writes.
int several_queue_add_status_notification(const char *serial, int pc, int kind, int lc_index,
                                          status_notification_msg msg);
// The same into the online spool whatever cp_online says.
int online_several_queue_add_status_notification(const char *serial, int pc, int kind, int lc_index,
                                                 const status_notification_msg &msg);
// Whether the last status queued for msg's logical connector went into the
// offline spool (the replay reports it) with msg's status and error code.
bool queue_status_already_queued(const char *serial, const status_notification_msg &msg);
// The point is back online and its replay done: the statuses it reported
// are forgotten.
void queue_offline_statuses_reported(const char *serial);

// Writes one record into a spool directory. A record of a transaction
// (StartTransaction, StopTransaction, MeterValues) that the file system has
// no room for is not lost: consumed files and then the oldest records that
// are not a transaction's are deleted to make room, and when there is still
// none it is kept in memory and written, before anything else, once there
// is (logged either way). While records are held, every later record of the
// spool is held behind them. 0, or -1 when a record of another kind could
// not be written (logged).
int queue_write(const std::string &dir, const talvend::kv_set &set);

// ---- spools ----

// "/tmp/<serial>" and "/home/talvend/offline/<serial>/logs" (under the root).
std::string online_queue_dir(const char *serial);
std::string offline_queue_dir(const char *serial);
// Creates (or takes) the spool directory with its parents and calls
// queue_init. A directory that cannot be made, or one another user holds,
// ends the process (status 255) after 30 s.
int online_queue_init(const char *serial, long limit_kib);
int offline_queue_init(const char *serial, long limit_kib);
// Sets the directory limit, writes its "limits" file ("<n>k") and trims it.
int queue_init(const std::string &dir, long limit_kib);
// Writes now the counts of dropped records that the once-a-minute line
// holds back. Done at the process's end too, however it ends.
void queue_dropped_flush();
// Empties a spool directory (the factory reset): what it holds goes, links
// removed and never followed. A directory another user holds, or a link in
// its place, is refused (logged) and left alone; a missing one is nothing.
void queue_empty_dir(const std::string &dir);
// Deletes the files of dir whose names begin with "kv" (data files and
// marks; "limits" stays), and records held in memory for it.
void queue_remove_kv_files(const std::string &dir);
// The records carry numbers of one OCPP version and the offline spool
// outlives a change of program: the version that wrote the point's spools
// is kept in a marker file beside them ("/home/talvend/offline/<serial>/
// ocpp_version"; spools without one were written by the 1.6 build). When it
// is not this build's, both spools are emptied (logged) before the marker
// is rewritten. 0, or -1 when the marker cannot be written.
int queue_ocpp_version_check(const char *serial);

// The next unread record: 1 with reader and set handed over, 0 when none is
// left, -1 when the reader cannot be opened or the record has no action
// (that record is acknowledged, so it never stalls the spool).
int queue_read_action_message(const std::string &dir, std::string &action,
                              std::unique_ptr<talvend::kv_spoolreader> &reader,
                              std::unique_ptr<talvend::kv_set> &set);
// Whether a record's action is one of the table's and its getter finds
// every key the adder always writes.
bool queue_record_valid(const talvend::kv_set &set, const std::string &action);

int _queue_stats(const std::string &dir, int &pct_consumed, uint64_t &total, int &empty);
int online_queue_stats(const char *serial, int &pct_consumed, uint64_t &total, int &empty);
int offline_queue_stats(const char *serial, int &pct_consumed, uint64_t &total, int &empty);
// 1 when both spools of the point are empty.
int queue_empty(const char *serial);
// 1 when every point of the table has empty spools.
int all_queues_empty();
int online_queue_attrition(const char *serial);

// "available" 0 ... "unavailable" 8, exact words; anything else 0.
int status_word_to_number(const char *word);
#if TALVEND_OCPP == 15
// The OCPP 1.5 ChargePointStatus of a connector's status word: only the
// exact words "available", "reserved", "faulted" and "unavailable" map to
// their status; every other word is Occupied.
int ocpp_status_from_word(const char *word);
#endif
// The name of a status number 0..8, "" otherwise.
const char *status_number_to_word(int status);
