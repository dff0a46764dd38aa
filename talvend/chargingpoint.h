// The charging-point table: the backend link's model of the installation,
// at most 30 charging points with up to three logical connectors each.
//
// Records are addressed by index (0 to 29) or serial number, logical
// connectors by index (0 to 2) or name. Every index is checked: an index
// outside the table is logged and reaches a scratch record that no look-up
// finds, so a wrong caller never touches memory outside the table. Texts
// have fixed limits (serial 12 characters of [0-9A-Z], names 63
// characters); a longer text is logged and not stored.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "history.h"
#include "loop.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "warnings.h"
#include "whitelist.h"

inline constexpr int kChargingPoints = 30;
inline constexpr int kLogicalConnectors = 3;
inline constexpr int kPhysicalConnectors = 2;
inline constexpr int kMeterValueSamples = 50;
inline constexpr int kMeasurands = 13;
inline constexpr size_t kConnectorNameMax = 63;
inline constexpr size_t kSignedMeterDataMax = 2047;

// The transport record of the OCPP binding; owned by the binding.
struct ubox_io;

// One meter-value sample; timestamp 0 marks a free slot.
struct metervalue_sample {
  int32_t timestamp = 0;
  int32_t energy = 0;
  int32_t power = 0;
  float c_r = 0, c_s = 0, c_t = 0;
  float v_r = 0, v_s = 0, v_t = 0;
  float c_DC = 0;
  float v_DC = 0;
  int32_t soc = 0;
  int32_t offered_current_ac = 0;
  int32_t offered_current_dc = 0;
  int32_t offered_power = 0;
  int32_t reactive_energy = 0;
  int32_t reactive_power = 0;
  int32_t fan_speed = 0;
  int32_t temperature = 0;
  float frequency = 0;
  float power_factor = 0;
  std::string signed_meter_data;  // at most kSignedMeterDataMax characters
};

struct logical_connector_record {
  std::string name;  // "<serial>.<connector word>", empty when free
  int32_t fsm_index = 0;
  loop::Timeout aligned_meter_timer;
  loop::Timeout sampled_meter_timer;
  loop::Timeout time_limit_timer;
  loop::Timeout signed_data_timer;
  std::array<metervalue_sample, kMeterValueSamples> metervalues{};
  whitelist reserved_whitelist;
  loop::Timeout reservation_timer;
  loop::Timeout charge_complete_timer;
  loop::Timeout reservation_delete_timer;
  loop::Timeout illegal_parking_timer;
  int32_t physical_connector_count = 0;
  std::array<std::string, kPhysicalConnectors> physical_connector_names{};
  bool meter_announced = false;  // its signing meter's configuration was sent
};

struct charging_point_record {
  std::string serial;  // empty: the record is free
  int32_t index = 0;
  uci_chargingpoint_ctx *uci = nullptr;
  uci_chargingpoint_rt_ctx *uci_rt = nullptr;
  whitelist cached_whitelist;
  whitelist remote_whitelist;
  loop::Fd onliner_watch;
  loop::Timeout boot_timer;
  loop::Timeout heartbeat_timer;
  loop::Timeout deferred_status_timer;
  loop::Timeout firmware_update_timer;
  loop::Timeout rfid_check_timer;
  ubox_io *transport = nullptr;
  void *soap_async = nullptr;  // SOAP call context, owned by the SOAP binding
  loop::Timeout rt_filesize_timer;
  loop::Timeout reset_timer;
  int32_t logical_connector_count = 0;
  std::array<logical_connector_record, kLogicalConnectors> lcs{};
  std::array<uint8_t, kMeasurands> sampled{};
  std::array<uint8_t, kMeasurands> aligned{};
};

// The measurand flags, in table order.
#define CP_MEASURANDS(X)                \
  X(0, energy_active_import_register)   \
  X(1, power_active_import)             \
  X(2, soc)                             \
  X(3, current_import)                  \
  X(4, voltage)                         \
  X(5, current_offered)                 \
  X(6, power_offered)                   \
  X(7, energy_reactive_import_register) \
  X(8, power_reactive_import)           \
  X(9, temperature)                     \
  X(10, rpm)                            \
  X(11, frequency)                      \
  X(12, power_factor)

// The OCPP names of the measurands, in table order.
extern const char *const cp_measurand_names[kMeasurands];

// The elements of a list configuration key's value, split at ",": false
// (logged under key) when one is empty ("A,,B", "A,", ","), which the
// caller refuses like any bad element. The one reading of a list for every
// list key of both bindings.
bool list_elements(const std::string &s, std::vector<std::string> &out, const char *key);

// Zeroes all 30 records: texts emptied, timers and watches stopped, lists
// freed, events histories and warnings emptied. Package contexts and
// transports are only forgotten (their owners free them).
void cp_table_clear();
charging_point_record &cp_record(int i);
const std::string &cp_serial(int i);
// Stores the serial; refused (-1, logged) unless 12 characters of [0-9A-Z].
int cp_set_serial(int i, const char *serial);
void cp_set_index(int i);
int cp_index(int i);
// Index of the first record with exactly this serial, -1 if none.
int cp_index_by_serial(const char *serial);

uci_chargingpoint_ctx *cp_uci(int i);
void cp_set_uci(int i, uci_chargingpoint_ctx *ctx);
uci_chargingpoint_rt_ctx *cp_uci_rt(int i);
void cp_set_uci_rt(int i, uci_chargingpoint_rt_ctx *ctx);
uci_chargingpoint_ctx *cp_uci_by_serial(const char *serial);
uci_chargingpoint_rt_ctx *cp_uci_rt_by_serial(const char *serial);

whitelist *cp_cached_whitelist(int i);
whitelist *cp_remote_whitelist(int i);
loop::Fd &cp_onliner_watch(int i);
loop::Timeout &cp_boot_timer(int i);
loop::Timeout &cp_heartbeat_timer(int i);
loop::Timeout &cp_deferred_status_timer(int i);
loop::Timeout &cp_firmware_update_timer(int i);
loop::Timeout &cp_rfid_check_timer(int i);
// The events history of record i (kept by the history module).
std::list<history_event> *cp_event_history(int i);
ubox_io *&cp_transport(int i);
void *&cp_soap_async(int i);
loop::Timeout &cp_rt_filesize_timer(int i);
loop::Timeout &cp_reset_timer(int i);

int cp_logical_connector_count(int i);
// 0 to 3; anything else is refused (-1, logged).
int cp_set_logical_connector_count(int i, int count);

#define CP_MEASURAND_DECL(n, name)                \
  uint8_t cp_sampled_##name##_get(int i);         \
  void cp_sampled_##name##_set(int i, uint8_t v); \
  uint8_t cp_aligned_##name##_get(int i);         \
  void cp_aligned_##name##_set(int i, uint8_t v);
CP_MEASURANDS(CP_MEASURAND_DECL)
#undef CP_MEASURAND_DECL

const std::string &cp_lc_name(int i, int j);
// Stores the name; refused (-1, logged) when longer than 63 characters.
int cp_lc_set_name(int i, int j, const char *name);
whitelist *cp_lc_reserved_whitelist(int i, int j);
loop::Timeout &cp_lc_reservation_timer(int i, int j);
loop::Timeout &cp_lc_aligned_meter_timer(int i, int j);
loop::Timeout &cp_lc_sampled_meter_timer(int i, int j);
loop::Timeout &cp_lc_time_limit_timer(int i, int j);
loop::Timeout &cp_lc_signed_data_timer(int i, int j);
std::array<metervalue_sample, kMeterValueSamples> &cp_lc_metervalues(int i, int j);
// The active warnings of logical connector j (kept by the warnings module).
const std::list<warning_item> *cp_lc_warnings(int i, int j);
loop::Timeout &cp_lc_charge_complete_timer(int i, int j);
loop::Timeout &cp_lc_reservation_delete_timer(int i, int j);
loop::Timeout &cp_lc_illegal_parking_timer(int i, int j);
int cp_lc_fsm_index(int i, int j);
// 0 to 59; anything else is refused (-1, logged).
int cp_lc_set_fsm_index(int i, int j, int fsm_index);
// The state-machine index of the logical connector with that name in the
// record with that serial, -1 if either is not found.
int cp_lc_fsm_index_by_names(const char *serial, const char *lc_name);
int cp_lc_physical_connector_count(int i, int j);
// 0 to 2; anything else is refused (-1, logged).
int cp_lc_set_physical_connector_count(int i, int j, int count);
const std::string &cp_lc_physical_connector_name(int i, int j, int k);
// Stores the k-th (0 or 1) name; refused (-1) when longer than 63 characters.
int cp_lc_set_physical_connector_name(int i, int j, int k, const char *name);
// Index of the logical connector with exactly this name (all three slots,
// whatever the count), -1 if none. Free (empty) slots never match, in this
// and the physical connector look-ups below.
int cp_lc_index_by_name(int i, const char *name);
// The physical connector with exactly this name: *j its logical connector,
// *side its slot. 0, or -1 if none of the six names matches.
int cp_find_physical_connector(const char *name, int i, int *j, int *side);
// How many of the six physical connector names of record i contain text.
int cp_count_physical_connectors_matching(const char *text, int i);
// The n-th (from 0) physical connector name of record i containing text, in
// the order lc 0 slot 0, lc 0 slot 1, lc 1 slot 0, ... 0, or -1.
int cp_find_physical_connector_matching(const char *text, int i, int n, int *j, int *side);
// The charging point and logical connector whose record holds this field
// (a timer callback's way back to its connector). 0, or -1.
int cp_lc_of_field(const void *field, int *i, int *j);
// The 0-based logical connector whose connector section in record i's
// configuration package holds this transaction id, -1 if none.
int get_logical_connector_from_transactionid(int i, int transaction_id);
// The OCPP connector id of the session on logical connector j of point i,
// as its StartTransaction carries it: the first id of kind 6 of the
// session's physical connector (none taken as 0); -1 when none maps.
int cp_lc_session_ocpp_id(int i, int j);

// Tells the events history and the warnings list where they find a charging
// point's serial, a logical connector's name and its reservation list.
void cp_table_register_lookups();

void renovad_auto_set(uint8_t value);
uint8_t renovad_auto_get();
