// The configuration keys the central system reads and changes over SOAP:
// options of the package "talvend" and of the charging point's packages,
// the timers that depend on them, and the changes that need a new process
// (a new central-system URL or identity, the card reader's script).
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "chargingpoint.h"
#include "heartbeat_interval.h"
#include "log.h"
#include "metervalue_interval.h"
#include "root.h"
#include "soap_internal.h"
#include "talvend.h"
#include "talvend_events.h"
#include "talvendfsm.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

namespace {

// Reading cuts and writing refuses: value_of trims an answer to 511 characters, while
// soap_config_change turns away a value above 500. A value accepted for a key is therefore short
// enough to be read back whole.
constexpr size_t kValueMax = 511;
constexpr size_t kProfilesMax = 127;
constexpr size_t kUnknownKeyMax = 49;
constexpr size_t kChangeKeyMax = 50;     // a key of 51 characters or more is refused
constexpr size_t kChangeValueMax = 500;  // a value of 501 characters or more is refused
// The length of both "MeterValuesSampledData" and "MeterValuesAlignedData". The comparisons in
// takes_write and change look at this many characters, so a key with something after the name
// still matches there. value_of compares whole names.
constexpr size_t kMeasurandKeyPrefix = 22;
constexpr size_t kIdentityMax = 31;
constexpr size_t kTextOptionMax = 63;
// The delay before a change ends the process. It lets change return and soap_config_change commit
// the options before the timer's callback runs.
constexpr int kRestartDelayMs = 2000;

// Indexed by the language option, so the order is part of the stored format: 0 reads as "ES", 2 as
// "IT". Reordering would change what existing settings report.
const char *const kLanguages[] = {"ES", "EN", "IT", "EU", "FR", "GE", "CA"};

std::string num(long v) { return std::to_string(v); }

// The keys ChangeConfiguration takes (the measurand lists also by their
// prefix): every other key of the table reads read-only and a write of it
// is Rejected; a key the table lacks is NotSupported. The one list of what
// may be written.
bool takes_write(const std::string &key) {
  // Each key here needs a branch in change; without one it passes this check and ends as
  // NotSupported. "HeartBeatInterval", "CurrentSetpoint" and "MaxDCSoc" can be written but have no
  // entry in value_of.
  static const char *const keys[] = {
      "HeartbeatInterval", "HeartBeatInterval", "MeterValueSampleInterval", "ClockAlignedDataInterval",
      "LocalAuthorizeOffline", "LocalPreAuthorize", "LocalAuthListEnabled", "AuthorizeRemoteTxRequests",
      "AllowOfflineTxForUnknownId", "AuthorizationCacheEnabled", "StopTransactionOnEVSideDisconnect",
      "StopTransactionOnInvalidId", "TransactionMessageAttempts", "TransactionMessageRetryInterval",
      "MaxTimeChargeComplete", "MaxPowerChargeComplete", "CurrentSetpoint", "MaxDCSoc", "DefaultRfidTag",
      "RfidAccess", "OcppCentralURL", "chargeBoxId"};
  // A key shorter than the prefix simply compares unequal, so no length check is needed first.
  for (const char *prefix : {"MeterValuesSampledData", "MeterValuesAlignedData"})
    if (key.compare(0, kMeasurandKeyPrefix, prefix) == 0) return true;
  for (const char *k : keys)
    if (key == k) return true;
  // False covers both read-only and unknown keys; change asks value_of to tell them apart.
  return false;
}

// The value of one key of the table; false for a key the table lacks.
// MeterValuesAlignedData is answered by name only.
bool value_of(int cp, const std::string &key, bool &readonly, std::string &value) {
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  if (key == "AuthorizeRemoteTxRequests") value = num(uci_talvend_internal_AuthorizeRemoteTxRequests_get());
  else if (key == "AllowOfflineTxForUnknownId") value = num(uci_talvend_internal_AllowOfflineTxForUnknownId_get());
  else if (key == "AuthorizationCacheEnabled") value = num(uci_talvend_internal_AuthorizationCacheEnabled_get());
  else if (key == "HeartbeatInterval") value = num(uci_talvend_internal_heartbeat_interval_get());
  else if (key == "ConnectionTimeOut") value = num(uci_talvend_internal_connection_timeout_get());
  else if (key == "GetConfigurationMaxKeys") value = num(kSoapConfigKeys);
  else if (key == "MeterValueSampleInterval") value = num(uci_talvend_internal_meter_interval_get());
  else if (key == "MeterValuesSampledData") value = uci_talvend_internal_metervalues_sampled_data_get();
  else if (key == "StopTxnSampledData" || key == "MeterValuesAlignedData")
    value = uci_talvend_internal_metervalues_aligned_data_get();
  else if (key == "ClockAlignedDataInterval") value = num(uci_talvend_internal_clock_aligned_data_interval_get());
  else if (key == "LocalAuthorizeOffline") value = num(uci_talvend_internal_local_authorize_offline_get());
  else if (key == "LocalPreAuthorize") value = num(uci_talvend_internal_local_preauthorize_online_get());
  else if (key == "LocalAuthListEnabled") value = num(uci_talvend_internal_local_auth_list_enabled_get());
  else if (key == "LocalAuthListMaxLength")
    value = num(uci_chargingpoint_common_local_auth_list_max_length_get(cfg));
  else if (key == "SendLocalListMaxLength")
    value = num(uci_chargingpoint_common_send_local_list_max_length_get(cfg));
  else if (key == "NumberOfConnectors")
    value = num(uci_chargingpoint_common_physical_connectors_get(cfg));
  else if (key == "ResetRetries") value = "1";
  else if (key == "ConnectorPhaseRotation")
    value = uci_chargingpoint_common_connector_phase_rotation_get(cfg);
  else if (key == "StopTransactionOnEVSideDisconnect")
    value = num(uci_talvend_internal_stop_transaction_on_ev_side_disconnect_get());
  else if (key == "StopTransactionOnInvalidId") value = num(uci_talvend_internal_stop_transaction_on_invalid_id_get());
  else if (key == "UnlockConnectorOnEVSideDisconnect")
    value = num(uci_chargingpoint_common_unlock_connector_on_ev_side_disconnect_get(cfg));
  else if (key == "SupportedFeatureProfiles")
    value = std::string("Core, FirmwareManagement, LocalAuthListManagement, Reservation, SmartCharging, RemoteTrigger")
                .substr(0, kProfilesMax);
  else if (key == "TransactionMessageAttempts") value = num(uci_talvend_internal_transaction_message_attemps_get());
  else if (key == "TransactionMessageRetryInterval")
    value = num(uci_talvend_internal_transaction_message_retry_interval_get());
  else if (key == "ReserveConnectorZeroSupported")
    value = cp_logical_connector_count(cp) == 1 ? "1" : "0";
  else if (key == "MaxTimeChargeComplete") value = num(uci_talvend_internal_max_time_charge_complete_get());
  else if (key == "MaxPowerChargeComplete") value = num(uci_talvend_internal_max_power_charge_complete_get());
  else if (key == "Location") value = uci_talvend_internal_location_get();
  else if (key == "Language") {
    // Unsigned, so the single comparison below covers every index outside the table. With seven
    // languages, 6 gives "CA" and 7 gives an empty text.
    unsigned l = uci_chargingpoint_common_language_get(cfg);
    value = l < std::size(kLanguages) ? kLanguages[l] : "";
  } else if (key == "LocalValidationType") value = num(uci_chargingpoint_common_local_validation_get(cfg));
  else if (key == "DeferredTransaction") value = num(uci_chargingpoint_common_enable_deferred_charging_get(cfg));
  else if (key == "DefaultRfidTag") value = uci_chargingpoint_common_non_rfid_uid_get(cfg);
  else if (key == "RfidAccess") value = num(uci_chargingpoint_rt_common_rfid_enabled_get(cp_uci_rt(cp)));
  else if (key == "OcppCentralURL") value = uci_talvend_internal_backend_url_get();
  else if (key == "chargeBoxId") value = uci_chargingpoint_common_chargeBoxId_get(cfg);
  else return false;
  // Reached for known keys only: on a false return, readonly and value stay as the caller passed
  // them. Deriving the flag from takes_write keeps what is reported in step with what change
  // accepts.
  readonly = !takes_write(key);
  if (value.size() > kValueMax) value.resize(kValueMax);
  return true;
}

// The keys answered when none is asked, in this order.
const char *const kAllKeys[kSoapConfigKeys] = {
    "AuthorizeRemoteTxRequests", "AllowOfflineTxForUnknownId", "AuthorizationCacheEnabled",
    "HeartbeatInterval", "ConnectionTimeOut", "GetConfigurationMaxKeys", "MeterValueSampleInterval",
    "MeterValuesSampledData", "StopTxnSampledData", "ClockAlignedDataInterval", "LocalAuthorizeOffline",
    "LocalPreAuthorize", "LocalAuthListEnabled", "LocalAuthListMaxLength", "SendLocalListMaxLength",
    "NumberOfConnectors", "ResetRetries", "ConnectorPhaseRotation", "StopTransactionOnEVSideDisconnect",
    "StopTransactionOnInvalidId", "UnlockConnectorOnEVSideDisconnect", "SupportedFeatureProfiles",
    "TransactionMessageAttempts", "TransactionMessageRetryInterval", "ReserveConnectorZeroSupported",
    "MaxTimeChargeComplete", "MaxPowerChargeComplete", "Location", "Language", "LocalValidationType",
    "DeferredTransaction", "DefaultRfidTag", "RfidAccess", "OcppCentralURL", "chargeBoxId"};

// ---- the process's end after a change that needs a new one ----

loop::Timeout reconnect_timer;
// Separate from reconnect_timer because the two end the process differently: this one replaces it
// with the script, the other exits.
loop::Timeout rfid_timer;
// The argument for the script, kept here because the timer callback receives nothing but its
// timer. A second RfidAccess write before the timer fires overwrites it, so the script gets the
// latest value.
int rfid_value = 0;

// Runs from the timer armed by a new OcppCentralURL or chargeBoxId. The loop is told to end before
// std::exit, which does not return and does not destroy local objects on the stack.
void reconnect_soap_cb(loop::Timeout &) {
  LOGINFO("Soft reconnect Reset");
  loop::end();
  std::exit(0);
}

// The card reader's script takes the process's place with 0 or 1.
void enable_rfid_soap_cb(loop::Timeout &) {
  std::string arg = std::to_string(rfid_value);
  LOGINFO("argument is %s", arg.c_str());
  LOGINFO("exec enable rfid with %d", rfid_value);
  // execv wants writable char pointers, hence the named, non-const strings for both path and
  // argument. They must stay alive until the call.
  std::string script = station::path("/usr/sbin/Enable_Rfid.sh");
  char *argv[] = {script.data(), arg.data(), nullptr};
  // On success this does not return: the script runs under the same process id. The line after it
  // is reached only on failure, and the process then carries on.
  execv(script.c_str(), argv);
  LOGERR("exec %s failed: %s", script.c_str(), std::strerror(errno));
}

// The callback is a plain function pointer and cannot capture anything, so whatever it needs has
// to be in file-level state, as rfid_value is.
void restart_later(loop::Timeout &t, void (*cb)(loop::Timeout &)) {
  t.cb = cb;
  t.set(kRestartDelayMs);
}

// ---- values ----

bool read_int(const std::string &v, int &out) { return std::sscanf(v.c_str(), "%d", &out) == 1; }

// Tells whether a logical connector's state machine is in one of the four states listed, compared
// by exact name. A null state name counts as not occupied. change uses it to pick the connectors
// whose meter timers are set anew.
bool occupied(int cp, int lc) {
  const char *s = ws_machine_state(cp_lc_fsm_index(cp, lc));
  for (const char *n : {"occupied", "wait_start_transaction", "start_transaction", "meter"})
    if (s && std::strcmp(s, n) == 0) return true;
  return false;
}

}  // namespace

// Checks each name against the permitted set, collecting flags and text in locals. flags and
// joined are written only on success, so after a false return the caller still has what it passed
// in.
bool soap_config_parse_measurands(const std::string &value, bool sampled, std::array<uint8_t, kMeasurands> &flags,
                                  std::string &joined) {
  // The position in this array is the flag's index, and logs runs parallel to it. "SoC,Voltage"
  // sets flags 2 and 4.
  static const char *const tokens[] = {"Energy.Active.Import.Register", "Power.Active.Import", "SoC",
                                       "Current.Import", "Voltage", "Current.Offered"};
  static const char *const logs[] = {"Energy.Active.Import.Register active", "Power.Active.Import active",
                                     "SoC active", "Current.Import active", "voltage active", "Current.Offered"};
  // "Current.Offered" stands last so that leaving it out of the search is enough to refuse it in
  // an aligned list.
  size_t known = sampled ? 6 : 5;
  // All or nothing: one name outside the set, or an empty one, refuses
  // the whole list, so that what is stored is what the central system
  // asked for.
  std::vector<std::string> elements;
  if (!list_elements(value, elements, sampled ? "MeterValuesSampledData" : "MeterValuesAlignedData")) return false;
  std::array<uint8_t, kMeasurands> taken{};
  std::string text;
  for (const std::string &token : elements) {
    LOGINFO("token: %s\n", token.c_str());
    size_t k = 0;
    while (k < known && token != tokens[k]) ++k;
    // The search ran through the permitted names without a match. Returning here drops the flags
    // and text gathered from earlier names too.
    if (k == known) {
      LOGINFO("Wrong metervaluesampleData parameter %s", token.c_str());
      return false;
    }
    LOGINFO("%s", logs[k]);
    taken[k] = 1;  // the first six flags are in this order
    // The text is rebuilt with single commas in the order asked. A repeated name sets its flag
    // once but stays in the text twice: "SoC,SoC" sets flag 2 and joins as "SoC,SoC".
    if (!text.empty()) text += ",";
    text += token;
  }
  // A list without any element would otherwise succeed with no flag set. Success therefore means
  // at least one flag and a text that is not empty.
  if (text.empty()) return false;
  flags = taken;
  joined = std::move(text);
  return true;
}

namespace {

// MeterValuesSampledData and MeterValuesAlignedData.
soap_config_result change_measurands(int cp, const std::string &value, bool sampled) {
  std::array<uint8_t, kMeasurands> flags{};
  std::string joined;
  // True for a value made of commas alone, such as ",,". It is told apart here to choose the log
  // line and the fault text; the outcome is Rejected either way.
  bool empty = value.find_first_not_of(',') == std::string::npos;
  if (empty || !soap_config_parse_measurands(value, sampled, flags, joined)) {
    if (empty) LOGINFO(sampled ? "Wrong metervaluesampleData parameter, default active"
                               : "Wrong MeterValuesAlignedData parameter invalid, default active");
    else LOGINFO("MetervaluesampleData parameter no one matched, default all active");
    // The list in force stays: a list without one measurand is no change.
    LOGINFO("measurand list kept: %s", sampled ? uci_talvend_internal_metervalues_sampled_data_get()
                                              : uci_talvend_internal_metervalues_aligned_data_get());
    // Returns before the record or the option is touched, so the measurands in force go on
    // unchanged.
    return {cp__ConfigurationStatus__Rejected,
            !sampled && empty ? "Wrong MeterValuesAligned data" : "Wrong metervaluesample data"};
  }
  charging_point_record &r = cp_record(cp);
  // The record holds the flags and the option holds the text, so both are updated for a new list.
  // For the sampled list the first six flags are copied one by one, the only ones the parser can
  // set; for the aligned list the whole array is replaced.
  if (sampled) {
    for (size_t k = 0; k < 6; ++k) r.sampled[k] = flags[k];
    if (uci_talvend_internal_metervalues_sampled_data_set(joined.c_str()) != 0) return {cp__ConfigurationStatus__Rejected};
  } else {
    r.aligned = flags;
    if (uci_talvend_internal_metervalues_aligned_data_set(joined.c_str()) != 0) return {cp__ConfigurationStatus__Rejected};
  }
  return {cp__ConfigurationStatus__Accepted};
}

// A numeric option: the value read, within [lo, hi] (else Rejected, nothing
// stored), then stored.
template <typename Set>
soap_config_result numeric(const std::string &value, const char *fault, long lo, long hi, Set set) {
  int v = 0;
  // Reading stops at the first character that is not part of the number: "30s" is taken as 30,
  // while "abc" is refused with the fault text.
  if (!read_int(value, v)) return {cp__ConfigurationStatus__Rejected, fault};
  // The bounds are long and v is int, so passing INT_MIN and INT_MAX lets through every value that
  // was read.
  if (v < lo || v > hi) {
    LOGERR("value %d out of %ld..%ld", v, lo, hi);
    return {cp__ConfigurationStatus__Rejected};
  }
  return {set(v) == 0 ? cp__ConfigurationStatus__Accepted : cp__ConfigurationStatus__Rejected};
}

// Any number but 0 counts as true: "2" stores true, "0" false. The word "true" is not a number and
// is refused with the fault text. The log argument is a format that must hold exactly one %s.
soap_config_result boolean(const std::string &value, const char *log, const char *fault, int (*set)(bool)) {
  int v = 0;
  if (!read_int(value, v)) return {cp__ConfigurationStatus__Rejected, fault};
  LOGINFO(log, value.c_str());
  return {set(v != 0) == 0 ? cp__ConfigurationStatus__Accepted : cp__ConfigurationStatus__Rejected};
}

// Finds the branch for the key, checks the value and stores it, restarting timers or arming a
// process end where the key needs it. It does not commit; soap_config_change does that after an
// Accepted result. It also relies on that caller for the checks on empty and overlong input.
soap_config_result change(int cp, const std::string &key, const std::string &value) {
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  // The upper bound for options stored as uint16_t. It has to be checked before the casts below,
  // since 65536 would become 0.
  constexpr long k16 = 65535;
  using R = soap_config_result;
  if (!takes_write(key)) {
    // The value itself is not used; value_of is called only to learn whether the key exists. A
    // known key is Rejected, an unknown one NotSupported.
    bool readonly = true;
    std::string reads;
    if (value_of(cp, key, readonly, reads)) {
      LOGINFO("%s is read-only", key.c_str());
      return {cp__ConfigurationStatus__Rejected};
    }
    LOGINFO("Unknown key:[%s]", key.c_str());
    return {cp__ConfigurationStatus__NotSupported};
  }
  if (key == "HeartbeatInterval" || key == "HeartBeatInterval") {
    // 0 would send Heartbeats back to back; one already in force (set over
    // the bus) is taken back as it reads.
    const long lo = uci_talvend_internal_heartbeat_interval_get() == 0 ? 0 : 1;
    // With an interval of 30 in force the lower bound is 1 and "0" is Rejected; with 0 in force,
    // "0" is accepted.
    R r = numeric(value, "Wrong heartbeat interval", lo, k16, [](int v) {
      return uci_talvend_internal_heartbeat_interval_set(static_cast<uint16_t>(v));
    });
    // The timer is restarted only once the new interval is stored, because the period is asked for
    // again here and not computed from the text.
    if (r.status == cp__ConfigurationStatus__Accepted) {
      heartbeat_timer_stop(cp);
      heartbeat_timer_start(cp, heartbeat_period_ms());
    }
    return r;
  }
  if (key.compare(0, kMeasurandKeyPrefix, "MeterValuesSampledData") == 0) return change_measurands(cp, value, true);
  if (key.compare(0, kMeasurandKeyPrefix, "MeterValuesAlignedData") == 0) return change_measurands(cp, value, false);
  if (key == "MeterValueSampleInterval" || key == "ClockAlignedDataInterval") {
    bool meter = key == "MeterValueSampleInterval";
    R r = meter ? numeric(value, "Wrong metervaluesample interval", 0, k16,
                          [](int v) { return uci_talvend_internal_meter_interval_set(static_cast<uint16_t>(v)); })
                : numeric(value, "Wrong clock aligned data interval", 0, k16, [](int v) {
                    return uci_talvend_internal_clock_aligned_data_interval_set(static_cast<uint16_t>(v));
                  });
    // A refused interval leaves the running timers alone.
    if (r.status != cp__ConfigurationStatus__Accepted) return r;
    LOGINFO(meter ? "Meter interval %s" : "Clock aligned data interval %s", value.c_str());
    // Seconds read back from the option and turned into milliseconds, widened to 64 bits before
    // multiplying: 60 gives 60000.
    int64_t ms = static_cast<int64_t>(meter ? uci_talvend_internal_meter_interval_get()
                                            : uci_talvend_internal_clock_aligned_data_interval_get()) *
                 1000;
    for (int lc = 0; lc < cp_logical_connector_count(cp); ++lc) {
      // Connectors outside the occupied states are passed over, so no meter timer is started where
      // none of those states holds.
      if (!occupied(cp, lc)) continue;
      if (meter) {
        aligned_meter_timer_stop(cp, lc);
        if (ms > 0) aligned_meter_timer_start(cp, lc, ms);
      } else {
        sampled_meter_timer_stop(cp, lc);
        clock_aligned_timer_start(cp, lc);
      }
    }
    return r;
  }
  // One row per on/off option: the key, the log format with its %s, the fault text for an
  // unreadable value, and the setter. A new row also needs its key in takes_write, or change
  // refuses it before getting here.
  struct flag {
    const char *key, *log, *fault;
    int (*set)(bool);
  };
  static const flag flags[] = {
      {"LocalAuthorizeOffline", "local authorize offline %s", "Wrong local authorize offline",
       uci_talvend_internal_local_authorize_offline_set},
      {"LocalPreAuthorize", "local pre authorize online %s", "Wrong local pre authorize online",
       uci_talvend_internal_local_preauthorize_online_set},
      {"LocalAuthListEnabled", "local auth list enable %s", "Wrong local auth list enabled",
       uci_talvend_internal_local_auth_list_enabled_set},
      {"AuthorizeRemoteTxRequests", "auth Remote Tx Requests enable %s", "Wrong local auth Remote Tx Requests enabled",
       uci_talvend_internal_AuthorizeRemoteTxRequests_set},
      {"AllowOfflineTxForUnknownId", "Allow offline Tx For UnknownId enable %s",
       "Wrong Allow Offline Tx For UnknownId enabled", uci_talvend_internal_AllowOfflineTxForUnknownId_set},
      {"AuthorizationCacheEnabled", "Authorization Cache enable %s", "Wrong Authorization Cache enabled",
       uci_talvend_internal_AuthorizationCacheEnabled_set},
      {"StopTransactionOnEVSideDisconnect", "stop transaction on ev side disconnect %s",
       "Wrong stop transaction on ev side disconnect", uci_talvend_internal_stop_transaction_on_ev_side_disconnect_set},
      {"StopTransactionOnInvalidId", "stop transaction on invalid ID %s", "Wrong stop transaction on invalid ID",
       uci_talvend_internal_stop_transaction_on_invalid_id_set},
  };
  for (const flag &f : flags)
    if (key == f.key) return boolean(value, f.log, f.fault, f.set);
  if (key == "TransactionMessageAttempts") {
    LOGINFO("transaction message attemps %s", value.c_str());
    return numeric(value, "Wrong transaction message attemps", 0, k16, [](int v) {
      return uci_talvend_internal_transaction_message_attemps_set(static_cast<uint16_t>(v));
    });
  }
  if (key == "TransactionMessageRetryInterval") {
    LOGINFO("transaction message retry interval %s", value.c_str());
    return numeric(value, "Wrong transaction message retry interval", 0, k16, [](int v) {
      return uci_talvend_internal_transaction_message_retry_interval_set(static_cast<uint16_t>(v));
    });
  }
  // Stored as a plain int with no narrower range, so negative numbers are accepted for this key
  // and for MaxPowerChargeComplete.
  if (key == "MaxTimeChargeComplete")
    return numeric(value, "Wrong max time charge complete", INT_MIN, INT_MAX,
                   [](int v) { return uci_talvend_internal_max_time_charge_complete_set(v); });
  if (key == "MaxPowerChargeComplete")
    return numeric(value, "Wrong max power charge complete", INT_MIN, INT_MAX,
                   [](int v) { return uci_talvend_internal_max_power_charge_complete_set(v); });
  // Not an option: nothing is stored here. The number goes out as an event on the bus, with the
  // charging point's serial to say whom it concerns.
  if (key == "CurrentSetpoint") {
    int amps = 0;
    if (!read_int(value, amps)) return {cp__ConfigurationStatus__Rejected, "Wrong CurrentSetpoint value"};
    talvend_context *d = talvend_fsm::talvendfsm.ctx;
    if (d && d->ubus) send_smart_current_event(*d->ubus, cp_serial(cp).c_str(), amps);
    return {cp__ConfigurationStatus__Accepted};
  }
  if (key == "MaxDCSoc") {
    // One value is written to each logical connector. Connectors count from 0 here but from 1 in
    // the options, so two connectors write options 1 and 2. The return codes are OR-ed: one
    // failure makes the result Rejected, yet the remaining connectors are still written.
    return numeric(value, "Wrong SOC value", 0, k16, [cp, cfg](int v) {
      int rc = 0;
      for (int lc = 0; lc < cp_logical_connector_count(cp); ++lc)
        rc |= uci_chargingpoint_connector_soc_limit_set(cfg, lc + 1, static_cast<uint16_t>(v));
      return rc;
    });
  }
  if (key == "DefaultRfidTag") {
    // The option holds 63 characters: a longer tag is refused, not cut.
    bool ok = value.size() <= kTextOptionMax && uci_chargingpoint_common_non_rfid_uid_set(cfg, value.c_str()) == 0;
    return {ok ? cp__ConfigurationStatus__Accepted : cp__ConfigurationStatus__Rejected};
  }
  if (key == "RfidAccess") {
    int v = 0;
    if (!read_int(value, v)) {
      LOGINFO("Wrong RfidAccess value");
      return {cp__ConfigurationStatus__Rejected};
    }
    // Reduced to 0 or 1 before the timer is armed, since this becomes the script's argument: "5"
    // is passed on as 1.
    rfid_value = v != 0;
    uci_chargingpoint_rt_common_rfid_enabled_set(cp_uci_rt(cp), v != 0);
    restart_later(rfid_timer, enable_rfid_soap_cb);
    return {cp__ConfigurationStatus__Accepted};
  }
  if (key == "OcppCentralURL") {
    // Writing the URL already in force is Accepted without arming the timer, so a central system
    // that repeats its settings does not cause a restart each time.
    if (value == uci_talvend_internal_backend_url_get()) return {cp__ConfigurationStatus__Accepted};
    if (uci_talvend_internal_backend_url_set(value.c_str()) != 0) return {cp__ConfigurationStatus__Rejected};
    // Armed only after the URL was stored. The identity change uses the same timer, so changing
    // both within the delay leads to one exit.
    restart_later(reconnect_timer, reconnect_soap_cb);
    return {cp__ConfigurationStatus__Accepted};
  }
  if (key == "chargeBoxId") {
    // As with the URL, repeating the current identity must not end the process.
    if (value == uci_chargingpoint_common_chargeBoxId_get(cfg)) return {cp__ConfigurationStatus__Accepted};
    // A longer identity would never be matched again: the central system
    // would lose the point.
    if (value.size() > kIdentityMax || uci_chargingpoint_common_chargeBoxId_set(cfg, value.c_str()) != 0)
      return {cp__ConfigurationStatus__Rejected};
    LOGINFO("new cbid %s", value.c_str());
    restart_later(reconnect_timer, reconnect_soap_cb);
    return {cp__ConfigurationStatus__Accepted};
  }
  // Reached only by a key that takes_write lists but no branch above handles.
  LOGINFO("Unknown key:[%s]", key.c_str());
  return {cp__ConfigurationStatus__NotSupported};
}

}  // namespace

// Fills one entry from value_of. On false, out holds the key but no answer, so the result has to
// be checked before the entry is used.
bool soap_config_get(int cp, const std::string &key, soap_config_entry &out) {
  out.key = key;
  if (!value_of(cp, key, out.readonly, out.value)) return false;
  LOGINFO("key:%s", key.c_str());
  LOGINFO("value:%s", out.value.c_str());
  return true;
}

// Returns the entries in the order of kAllKeys. The result of each lookup is not checked, so a
// name added to that list must also be known to value_of, or its entry would carry only the key.
// MeterValuesAlignedData is not in the list and has to be asked for by name.
std::vector<soap_config_entry> soap_config_all(int cp) {
  std::vector<soap_config_entry> all(kSoapConfigKeys);
  for (size_t k = 0; k < kSoapConfigKeys; ++k) soap_config_get(cp, kAllKeys[k], all[k]);
  return all;
}

// The log gets the whole key, the caller at most its first 49 characters: a key of 60 loses its
// last 11.
std::string soap_config_unknown_key(const std::string &key) {
  LOGINFO("Unknown key:[%s]", key.c_str());
  return key.substr(0, kUnknownKeyMax);
}

// The entry point for a write. Empty and overlong input is refused here with a fault text, before
// change can store anything; a key of exactly 50 characters or a value of exactly 500 still
// passes.
soap_config_result soap_config_change(int cp, const std::string &key, const std::string &value) {
  if (key.empty()) return {cp__ConfigurationStatus__Rejected, "Empty key"};
  if (value.empty()) return {cp__ConfigurationStatus__Rejected, "Empty value"};
  if (key.size() > kChangeKeyMax) {
    LOGINFO("Too much length key:%s", key.c_str());
    return {cp__ConfigurationStatus__Rejected, "Wrong key length"};
  }
  if (value.size() > kChangeValueMax) {
    LOGINFO("Too much value:%s", value.c_str());
    return {cp__ConfigurationStatus__Rejected, "Wrong value length"};
  }
  LOGINFO("key:%s", key.c_str());
  LOGINFO("value:%s", value.c_str());
  soap_config_result r = change(cp, key, value);
  // Both packages are committed whichever of them the key belongs to, because change does not
  // report which one it wrote. A Rejected or NotSupported result commits nothing.
  if (r.status == cp__ConfigurationStatus__Accepted && !r.fault) {
    uci_talvend_commit();
    uci_chargingpoint_commit(cp_uci(cp));
  }
  return r;
}

// Drops a process end that is still waiting. The options behind it were already committed and stay
// as written.
void soap_config_stop() {
  reconnect_timer.cancel();
  rfid_timer.cancel();
}

// True while either timer is armed, that is, while an accepted change is still waiting to end or
// replace the process.
bool soap_config_restart_pending() { return reconnect_timer.pending() || rfid_timer.pending(); }
