// GetConfiguration and ChangeConfiguration: one table of the configuration
// keys drives both. A row gives the key's name, whether it is read-only and
// where GetConfiguration reads its value, how ChangeConfiguration parses a
// new value, its range and extra checks, the option it writes and what the
// change sets off. The read-only flag GetConfiguration reports and the
// answer to a write come from the same row: a read-only key is Rejected, a
// key the station does not know NotSupported, and a writable key takes the
// value GetConfiguration reads for it. A change is checked whole first and
// written only when it is Accepted: a Rejected or NotSupported change
// leaves options, flags, peers and pending package changes as they were.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chargingpoint.h"
#include "connectors.h"
#include "heartbeat_interval.h"
#include "log.h"
#include "loop.h"
#include "metervalue_interval.h"
#include "root.h"
#include "services.h"
#include "talvend_events.h"
#include "talvend_invokes.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "wsjson.h"

namespace {

constexpr int kCallTimeoutMs = 400;
constexpr int64_t kRfidDelayMs = 2000;
constexpr size_t kGetKeysMax = 50;
constexpr const char *kEnableRfidScript = "/usr/bin/enable_rfid.sh";

bus::Context *daemon_bus() { return ws_daemon_bus(); }

// ---- parsed values ----

enum parse_kind : uint8_t {
  P_NONE,        // NotSupported
  P_INT,         // leading decimal integer
  P_INT_ON,      // integer, non-zero is on
  P_BOOL,        // scan_int_or_bool
  P_REAL,        // leading decimal real
  P_TEXT,        // as it is
  P_MEASURANDS,  // comma-separated measurand names
  P_ROTATION,    // "<0|1|2>.<rotation>" fields
};

struct change_value {
  long long i = 0;
  bool on = false;
  float f = 0;
  std::string text;                          // P_TEXT; the new list of P_MEASURANDS, P_ROTATION
  std::array<uint8_t, kMeasurands> flags{};  // P_MEASURANDS
};

// Nothing but blanks from p on.
bool only_blanks(const char *p) {
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  return *p == '\0';
}

// A decimal integer, the whole text (blanks around it allowed): "1e309" or
// "60s" is no integer, rather than 1 or 60.
int scan_int(const char *s, long long &out) {
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX || !only_blanks(end)) return -1;
  out = v;
  return 0;
}

// A finite decimal real, the whole text.
int scan_real(const char *s, float &out) {
  char *end = nullptr;
  errno = 0;
  float v = std::strtof(s, &end);
  if (end == s || errno == ERANGE || !std::isfinite(v) || !only_blanks(end)) return -1;
  out = v;
  return 0;
}

}  // namespace

int scan_int_or_bool(const char *value, uint8_t *out) {
  if (!value || !out) return -1;
  if (value[0] && std::strchr("TtRrUuEe", value[0])) {
    *out = 1;
    return 0;
  }
  if (value[0] && std::strchr("FfAaLlSs", value[0])) {
    *out = 0;
    return 0;
  }
  long long v = 0;
  if (scan_int(value, v) == 0 && (v == 0 || v == 1)) {
    *out = static_cast<uint8_t>(v);
    return 0;
  }
  LOGWARN("wrong parser value %s", value);
  return -1;
}

namespace {

// ---- the key table ----

struct config_key {
  const char *name;
  // The value GetConfiguration reports; nullptr: a key only
  // ChangeConfiguration knows.
  std::string (*get)(int cp);
  parse_kind parse;
  double lo, hi;   // range of an integer or real
  size_t max_len;  // longest text the option stores
  // Further checks of the whole change: 0, or -1 (logged) for Rejected.
  int (*check)(int cp, change_value &v);
  // nullptr, or false when the value is the one in force: Accepted without
  // a write.
  bool (*differs)(int cp, const change_value &v);
  // Writes the target option(s): 0, or -1.
  int (*write)(int cp, const change_value &v);
  // After the commit and the answer.
  void (*effect)(int cp, const change_value &v);
  const char *wrong;     // log line of an unparsable value
  const char *negative;  // log line of a value below the range
  // nullptr, or whether point cp takes writes of the key at all (false:
  // read-only there).
  bool (*writable)(int cp) = nullptr;
};

// The one rule of GetConfiguration's flag and ChangeConfiguration's answer.
bool read_only(const config_key &k, int cp) { return k.parse == P_NONE || (k.writable && !k.writable(cp)); }

std::string num(long long v) { return std::to_string(v); }
std::string real(float v) {
  char b[64];
  std::snprintf(b, sizeof b, "%f", static_cast<double>(v));
  return b;
}
std::string flag(bool v) { return v ? "1" : "0"; }
uint16_t low16(long long v) { return static_cast<uint16_t>(static_cast<unsigned long long>(v) & 0xffff); }

uci_chargingpoint_ctx *point(int cp) { return cp_uci(cp); }

// The logical connectors an OCPP connector maps to (message kind 4 or 8).
int logical_connectors(int cp, int ocpp_id, int kind, std::array<int, 3> &lcs) {
  int n = ocpp_connector2logical_connectors(ocpp_id, kind, getConnectorTypeFromSnFc(cp_serial(cp).c_str()), lcs);
  int m = 0;
  for (int k = 0; k < n; ++k)
    if (lcs[static_cast<size_t>(k)] >= 0 && lcs[static_cast<size_t>(k)] < cp_logical_connector_count(cp))
      lcs[static_cast<size_t>(m++)] = lcs[static_cast<size_t>(k)];
  return m;
}

bool metering_state(int cp, int lc) {
  const char *s = ws_machine_state(cp_lc_fsm_index(cp, lc));
  return s && (std::strcmp(s, "meter") == 0 || std::strcmp(s, "occupied") == 0);
}

// ---- checks and effects ----

void restart(int, const change_value &) { ws_exit_after_answer(); }

void heartbeat_effect(int cp, const change_value &) {
  heartbeat_timer_stop(cp);
  heartbeat_timer_start(cp, heartbeat_period_ms());
}

// A stored interval of 0 would send Heartbeats back to back; one already
// in force (set over the bus) is taken back as it reads.
int heartbeat_check(int, change_value &v) {
  if (low16(v.i) != 0 || uci_talvend_internal_heartbeat_interval_get() == 0) return 0;
  LOGINFO("Wrong heartbeat interval");
  return -1;
}

void meter_interval_effect(int cp, const change_value &) {
  int v = uci_talvend_internal_meter_interval_get();
  LOGDEBUG("Meter interval %d", v);
  for (int lc = 0; lc < cp_logical_connector_count(cp); ++lc) {
    if (!metering_state(cp, lc)) continue;
    aligned_meter_timer_stop(cp, lc);
    if (v > 0) aligned_meter_timer_start(cp, lc, static_cast<int64_t>(v) * 1000);
  }
}

void clock_aligned_effect(int cp, const change_value &) {
  int v = uci_talvend_internal_clock_aligned_data_interval_get();
  LOGDEBUG("Clock aligned data interval %d", v);
  for (int lc = 0; lc < cp_logical_connector_count(cp); ++lc) {
    if (!metering_state(cp, lc)) continue;
    sampled_meter_timer_stop(cp, lc);
    clock_aligned_timer_start(cp, lc);
  }
}

void connection_timeout_effect(int cp, const change_value &v) {
  bus::Context *b = daemon_bus();
  if (!b) return;
  ubus_set_configuration_invoke(*b, kCallTimeoutMs, cp_serial(cp).c_str(), true,
                                uci_talvend_internal_client_get(),
                                uci_chargingpoint_common_unlock_connector_on_ev_side_disconnect_get(point(cp)),
                                low16(v.i));
}

// Measurand lists: all or nothing. Every element must name a measurand the
// station samples; one it does not, an empty one included, makes the whole
// list Rejected, so that what GetConfiguration reads back is what the
// central system asked for.
int measurands_check(int, change_value &v) {
  std::vector<std::string> fields;
  if (v.text.empty()) {
    LOGINFO("Wrong metervaluesampleData parameter invalid, default active");
    return -1;
  }
  if (!list_elements(v.text, fields, "metervaluesampleData")) return -1;
  std::string joined;
  for (const std::string &field : fields) {
    LOGDEBUG("token: %s", field.c_str());
    int k = 0;
    while (k < kMeasurands && field != cp_measurand_names[k]) ++k;
    if (k == kMeasurands) {
      LOGINFO("Wrong metervaluesampleData parameter %s", field.c_str());
      return -1;
    }
    LOGDEBUG("%s active", k == 4 ? "voltage" : cp_measurand_names[k]);
    v.flags[static_cast<size_t>(k)] = 1;
    joined += (joined.empty() ? "" : ",") + field;
  }
  v.text = joined;
  return 0;
}

int sampled_write(int cp, const change_value &v) {
  cp_record(cp).sampled = v.flags;
  return uci_talvend_internal_metervalues_sampled_data_set(v.text.c_str());
}

int aligned_write(int cp, const change_value &v) {
  cp_record(cp).aligned = v.flags;
  return uci_talvend_internal_metervalues_aligned_data_set(v.text.c_str());
}

// ConnectorPhaseRotation: "<0|1|2>.<rotation>" elements, checked all first;
// an element of a connector the point does not have is refused like a bad
// one. The whole value "NotApplicable" is what the key reads on a unit
// whose rotation is not known: written back, it is taken (nothing to send).
constexpr const char *kRotationNotApplicable = "NotApplicable";

int rotation_check(int cp, change_value &v) {
  static const char *const rotations[] = {"NotApplicable", "Unknown", "RST", "RTS", "SRT", "STR", "TRS", "TSR"};
  if (v.text == kRotationNotApplicable) return 0;
  std::vector<std::string> fields;
  if (v.text.empty()) {
    LOGINFO("Wrong ConnectorPhaseRotation");
    return -1;
  }
  if (!list_elements(v.text, fields, "ConnectorPhaseRotation")) return -1;
  std::string joined;
  for (const auto &f : fields) {
    bool ok = f.size() > 2 && f[0] >= '0' && f[0] <= '2' && f[1] == '.';
    if (ok) {
      ok = false;
      for (const char *r : rotations) ok = ok || f.compare(2, std::string::npos, r) == 0;
    }
    std::array<int, 3> lcs{};
    if (ok && f[0] != '0') ok = logical_connectors(cp, f[0] - '0', 4, lcs) > 0;
    if (!ok) {
      LOGINFO("Wrong ConnectorPhaseRotation parameter %s", f.c_str());
      return -1;
    }
    joined += (joined.empty() ? "" : ",") + f;
  }
  if (joined.size() > 63) {
    LOGINFO("Wrong ConnectorPhaseRotation");
    return -1;
  }
  v.text = joined;
  return 0;
}

int rotation_write(int cp, const change_value &v) {
  LOGDEBUG("save uci: %s", v.text.c_str());
  return uci_chargingpoint_common_connector_phase_rotation_set(point(cp), v.text.c_str());
}

// The rotation of each connector to the load manager:
// {"<serial>": {"<connector word>": {"rst": "<rotation>"}}}.
void rotation_effect(int cp, const change_value &v) {
  std::vector<std::string> fields;
  if (v.text == kRotationNotApplicable || !list_elements(v.text, fields, "ConnectorPhaseRotation")) return;
  for (const auto &f : fields) {
    LOGDEBUG("token: %s", f.c_str());
    int conn = f[0] - '0';
    std::string rot = f.substr(2);
    if (conn == 0) {
      LOGINFO("conn zero, not used");
      cp_aligned_energy_active_import_register_set(cp, 1);
      continue;
    }
    LOGDEBUG("conn %d rotation: %s", conn, rot.c_str());
    std::array<int, 3> lcs{};
    if (logical_connectors(cp, conn, 4, lcs) <= 0) {
      LOGINFO("Wrong connector");
      continue;
    }
    const std::string &name = cp_lc_name(cp, lcs[0]);
    LOGDEBUG("lconn_index %d", lcs[0]);
    LOGDEBUG("lconn %s", name.c_str());
    size_t dot = name.find('.');
    std::string word = dot == std::string::npos ? name : name.substr(dot + 1);
    LOGDEBUG("lconn token: %s", word.c_str());
    for (char &c : rot) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key(cp_serial(cp).c_str());
    w.StartObject();
    w.Key(word.c_str());
    w.StartObject();
    w.Key("rst");
    w.String(rot.c_str());
    w.EndObject();
    w.EndObject();
    w.EndObject();
    LOGDEBUG("json str: %s", sb.GetString());
    if (bus::Context *b = daemon_bus()) ubus_quelmard_set_configuration_invoke(*b, kCallTimeoutMs, sb.GetString());
  }
}

// Cost per kWh: the connectors whose object names hold the word.
struct cost_word {
  const char *word, *found, *none;
};
constexpr cost_word kMode3{"mennekes", "number of mennek founded: %d", "not finded mennkes"};
constexpr cost_word kCcs{"ccs", "number of ccs founded: %d", "not finded ccs"};
constexpr cost_word kChademo{"chademo", "number of chademo founded: %d", "not finded chademo"};

// A price is written only where a connector of its kind takes it: on a
// point without one the key is read-only.
template <const cost_word &W>
bool cost_writable(int cp) {
  return cp_count_physical_connectors_matching(W.word, cp) > 0;
}

template <const cost_word &W>
int cost_check(int cp, change_value &) {
  int n = cp_count_physical_connectors_matching(W.word, cp);
  LOGINFO(W.found, n);
  if (n > 0) return 0;
  LOGINFO("%s", W.none);
  return -1;
}

template <const cost_word &W>
void cost_effect(int cp, const change_value &v) {
  bus::Context *b = daemon_bus();
  int n = cp_count_physical_connectors_matching(W.word, cp);
  for (int k = 0; k < n; ++k) {
    int j = 0, side = 0;
    if (cp_find_physical_connector_matching(W.word, cp, k, &j, &side) != 0) continue;
    if (b) send_energy_price_event(*b, cp_lc_physical_connector_name(cp, j, side).c_str(), v.f);
  }
}

// SecurityProfile: never below the profile in force.
int security_profile_check(int, change_value &v) {
  if (v.i >= uci_talvend_internal_security_profile_get()) return 0;
  LOGINFO("security profile %lld below the current %d", v.i, uci_talvend_internal_security_profile_get());
  return -1;
}

// RfidAccess: the card-reader script runs 2000 ms after the answer with the
// value; the daemon ends when it is done.
loop::Timeout rfid_timer;
int rfid_value = 0;
loop::Process rfid_script;

void enable_rfid_cb(loop::Timeout &) {
  std::string arg = std::to_string(rfid_value);
  LOGINFO("argument is %s", arg.c_str());
  LOGINFO("exec enable rfid with %d", rfid_value);
  rfid_script.cb = [](loop::Process &, int status) {
    LOGINFO("enable rfid done: %d", status);
    ws_exit_now(0);
  };
  if (loop::process_start(rfid_script, {.argv = {station::path(kEnableRfidScript), arg}}) != 0)
    LOGERR("%s not started", kEnableRfidScript);
}

int rfid_write(int cp, const change_value &v) {
  return uci_chargingpoint_rt_common_rfid_enabled_set(cp_uci_rt(cp), low16(v.i) != 0);
}

void rfid_effect(int, const change_value &v) {
  rfid_value = low16(v.i);
  LOGINFO("Rfid enable: %d", rfid_value);
  rfid_timer.cb = enable_rfid_cb;
  rfid_timer.set(kRfidDelayMs);
}

// AuthorizationKey: reported as the user name; after a change the user
// name in force is the chargeBoxId until the restart.
std::string shown_auth_user;

void auth_key_effect(int cp, const change_value &v) {
  shown_auth_user = uci_chargingpoint_common_chargeBoxId_get(point(cp));
  restart(cp, v);
}

void cbid_effect(int cp, const change_value &v) {
  LOGINFO("new cbid %s", v.text.c_str());
  restart(cp, v);
}

void max_dc_soc_write_all(int cp, uint16_t soc) {
  for (int k = 1; k <= cp_logical_connector_count(cp); ++k) uci_chargingpoint_connector_soc_limit_set(point(cp), k, soc);
}

const char *language_word(int v) {
  static const char *const words[] = {"ES", "EN", "IT", "EU", "FR", "GE", "CA"};
  return v >= 0 && v <= 6 ? words[v] : "";
}

// ---- row builders ----

#define T_GET(opt) [](int) -> std::string { return num(uci_talvend_internal_##opt##_get()); }
#define T_GETB(opt) [](int) -> std::string { return flag(uci_talvend_internal_##opt##_get()); }
#define T_GETF(opt) [](int) -> std::string { return real(uci_talvend_internal_##opt##_get()); }
#define T_GETS(opt) [](int) -> std::string { return uci_talvend_internal_##opt##_get(); }
#define P_GET(opt) [](int cp) -> std::string { return num(uci_chargingpoint_common_##opt##_get(point(cp))); }
#define P_GETB(opt) [](int cp) -> std::string { return flag(uci_chargingpoint_common_##opt##_get(point(cp))); }
#define P_GETS(opt) [](int cp) -> std::string { return uci_chargingpoint_common_##opt##_get(point(cp)); }
#define FIXED(text) [](int) -> std::string { return text; }

#define W16(opt) [](int, const change_value &v) { return uci_talvend_internal_##opt##_set(low16(v.i)); }
#define WINT(opt) \
  [](int, const change_value &v) { return uci_talvend_internal_##opt##_set(static_cast<int32_t>(v.i)); }
#define WON(opt) [](int, const change_value &v) { return uci_talvend_internal_##opt##_set(v.on); }
#define WREAL(opt) [](int, const change_value &v) { return uci_talvend_internal_##opt##_set(v.f); }
#define WTEXT(opt) [](int, const change_value &v) { return uci_talvend_internal_##opt##_set(v.text.c_str()); }

constexpr double kIntMin = INT_MIN, kIntMax = INT_MAX;
// What an option of 16 bits holds: a value beyond it is refused, not cut.
constexpr double k16Max = UINT16_MAX;

// A key that GetConfiguration reports and ChangeConfiguration refuses.
#define RO(name, get) {name, get, P_NONE, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}
// An integer key stored as a number.
#define INT(name, get, lo, write, effect, wrong, negative) \
  {name, get, P_INT, lo, kIntMax, 0, nullptr, nullptr, write, effect, wrong, negative}
// An integer key stored in 16 bits.
#define INT16_KEY(name, get, write, effect, wrong, negative) \
  {name, get, P_INT, 0, k16Max, 0, nullptr, nullptr, write, effect, wrong, negative}
// A boolean option (kind P_INT_ON: given as an integer, non-zero is on).
#define BOOL(name, opt, kind, wrong) \
  {name, T_GETB(opt), kind, 0, 0, 0, nullptr, nullptr, WON(opt), nullptr, wrong, nullptr}
#define TEXT(name, opt) {name, T_GETS(opt), P_TEXT, 0, 0, 63, nullptr, nullptr, WTEXT(opt), nullptr, nullptr, nullptr}
// A price: the one in force again (-1 until one is set) is no change.
#define COST(name, opt, word, wrong)                                                                  \
  {name,                                                                                            \
   T_GETF(opt),                                                                                     \
   P_REAL,                                                                                          \
   0,                                                                                               \
   HUGE_VAL,                                                                                        \
   0,                                                                                               \
   cost_check<word>,                                                                                \
   [](int, const change_value &v) { return v.f != uci_talvend_internal_##opt##_get(); },            \
   WREAL(opt),                                                                                      \
   cost_effect<word>,                                                                               \
   wrong,                                                                                           \
   nullptr,                                                                                         \
   cost_writable<word>}
#define RATE(name, wrong) \
  {#name, nullptr, P_REAL, 0, HUGE_VAL, 0, nullptr, nullptr, WREAL(name), nullptr, wrong, nullptr}

// In the order of GetConfiguration's full list; then the keys only
// ChangeConfiguration knows.
const config_key keys[] = {
    BOOL("AuthorizeRemoteTxRequests", AuthorizeRemoteTxRequests, P_INT_ON, "Wrong AuthorizeRemoteTxRequests"),
    BOOL("AllowOfflineTxForUnknownId", AllowOfflineTxForUnknownId, P_BOOL, "wrong AllowOfflineTxForUnknownId value"),
    BOOL("AuthorizationCacheEnabled", AuthorizationCacheEnabled, P_INT_ON, "Wrong AuthorizationCacheEnabled"),
    {"HeartbeatInterval", T_GET(heartbeat_interval), P_INT, 0, k16Max, 0, heartbeat_check, nullptr,
     W16(heartbeat_interval), heartbeat_effect, "Wrong heartbeat interval", "Wrong heartbeat interval, negative"},
    INT16_KEY("ConnectionTimeOut", T_GET(connection_timeout), W16(connection_timeout), connection_timeout_effect,
          "Wrong ConnectionTimeOut value", nullptr),
    RO("GetConfigurationMaxKeys", FIXED("32")),
    RO("BlinkRepeat", FIXED("0")),
    RO("ConnectorPhaseRotationMaxLength",
       [](int cp) -> std::string { return num(cp_logical_connector_count(cp) + 1); }),
    RO("LightIntensity", FIXED("70")),
    RO("MaxEnergyOnInvalidId", FIXED("0")),
    RO("MinimumStatusDuration", FIXED("1")),
    RO("SupportedFeatureProfilesMaxLength", FIXED("6")),
    INT16_KEY("WebSocketPingInterval", T_GET(ping_pong_interval), W16(ping_pong_interval), restart,
          "Wrong WebSocketPingInterval value", nullptr),
    RO("ConnectorSwitch3to1PhaseSupported", FIXED("0")),
    RO("ChargeProfileMaxStackLevel", FIXED("16")),
    RO("ChargingScheduleAllowedChargingRateUnit", FIXED("Current,Power")),
    RO("ChargingScheduleMaxPeriods", FIXED("16")),
    RO("MaxChargingProfilesInstalled", FIXED("16")),
    INT16_KEY("MeterValueSampleInterval", T_GET(meter_interval), W16(meter_interval), meter_interval_effect,
          "Wrong metervaluesample interval", "Wrong metervaluesample interval, negative"),
    {"MeterValuesSampledData", T_GETS(metervalues_sampled_data), P_MEASURANDS, 0, 0, 0, measurands_check,
     nullptr, sampled_write, nullptr, nullptr, nullptr},
    RO("StopTxnSampledData", T_GETS(stop_tx_sampled_data)),
    INT16_KEY("ClockAlignedDataInterval", T_GET(clock_aligned_data_interval), W16(clock_aligned_data_interval),
          clock_aligned_effect, "Wrong clock aligned data interval", "Wrong clock aligned data interval, negative"),
    BOOL("LocalAuthorizeOffline", local_authorize_offline, P_BOOL, "wrong LocalAuthorizeOffline value"),
    BOOL("LocalPreAuthorize", local_preauthorize_online, P_INT_ON, "Wrong local pre authorize online"),
    BOOL("LocalAuthListEnabled", local_auth_list_enabled, P_BOOL, "wrong LocalAuthListEnabled value"),
    RO("LocalAuthListMaxLength", P_GET(local_auth_list_max_length)),
    RO("SendLocalListMaxLength", P_GET(send_local_list_max_length)),
    {"MeterValuesAlignedData", T_GETS(metervalues_aligned_data), P_MEASURANDS, 0, 0, 0, measurands_check,
     nullptr, aligned_write, nullptr, nullptr, nullptr},
    RO("StopTxnAlignedData", T_GETS(stoptx_aligned_data)),
    INT16_KEY("TransactionMessageAttempts", T_GET(transaction_message_attemps), W16(transaction_message_attemps),
          nullptr, "Wrong transaction message attemps", nullptr),
    RO("NumberOfConnectors", P_GET(physical_connectors)),
    RO("ResetRetries", FIXED("1")),
    {"ConnectorPhaseRotation", P_GETS(connector_phase_rotation), P_ROTATION, 0, 0, 0, rotation_check, nullptr,
     rotation_write, rotation_effect, nullptr, nullptr},
    BOOL("StopTransactionOnEVSideDisconnect", stop_transaction_on_ev_side_disconnect, P_BOOL,
         "wrong StopTransactionOnEVSideDisconnect value"),
    BOOL("StopTransactionOnInvalidId", stop_transaction_on_invalid_id, P_BOOL,
         "wrong StopTransactionOnInvalidId value"),
    RO("UnlockConnectorOnEVSideDisconnect", P_GETB(unlock_connector_on_ev_side_disconnect)),
    RO("SupportedFeatureProfiles",
       FIXED("Core, FirmwareManagement, LocalAuthListManagement, Reservation, SmartCharging, RemoteTrigger")),
    INT16_KEY("TransactionMessageRetryInterval", T_GET(transaction_message_retry_interval),
          W16(transaction_message_retry_interval), nullptr, "Wrong transaction message retry interval",
          "Wrong transaction message retry interval, negative"),
    // One value whether asked by name or not: ReserveNow never serves
    // connector 0.
    RO("ReserveConnectorZeroSupported",
       [](int cp) -> std::string { return cp_logical_connector_count(cp) == 0 ? "1" : "0"; }),
    INT("MaxTimeChargeComplete", T_GET(max_time_charge_complete), 0, WINT(max_time_charge_complete), nullptr,
        "Wrong max time charge complete", "Wrong max time charge complete, negative"),
    INT("MaxPowerChargeComplete", T_GET(max_power_charge_complete), kIntMin, WINT(max_power_charge_complete), nullptr,
        "Wrong max power charge complete", nullptr),
    RO("Location", T_GETS(location)),
    BOOL("VehicleDetectionSystemEnabled", vehicle_detection_enabled, P_BOOL,
         "wrong VehicleDetectionSystemEnabled value"),
    BOOL("VehicleDetectionSystemDataTransferEnabled", vehicle_detection_DataTransfer_enabled, P_BOOL,
         "wrong VehicleDetectionSystemDataTransferEnabled value"),
    INT16_KEY("VehicleDetectionSystemDebounce", T_GET(vehicle_detection_debounce), W16(vehicle_detection_debounce),
          restart, "Wrong VehicleDetectionSystemDebounce value", nullptr),
    INT16_KEY("IllegalParkingDetectionTime", T_GET(illegal_parking_detection_time),
          W16(illegal_parking_detection_time), restart, "Wrong IllegalParkingDetectionTime value", nullptr),
    BOOL("IllegalParkingDetectionEnabled", illegal_parking_detection_enabled, P_BOOL,
         "wrong IllegalParkingDetectionEnabled value"),
    RO("Language", [](int cp) -> std::string { return language_word(uci_chargingpoint_common_language_get(point(cp))); }),
    RO("DeferredTransaction", P_GETB(enable_deferred_charging)),
    {"DefaultRfidTag", P_GETS(non_rfid_uid), P_TEXT, 0, 0, 63, nullptr, nullptr,
     [](int cp, const change_value &v) { return uci_chargingpoint_common_non_rfid_uid_set(point(cp), v.text.c_str()); },
     nullptr, nullptr, nullptr},
    INT16_KEY("RfidAccess", [](int cp) -> std::string { return flag(uci_chargingpoint_rt_common_rfid_enabled_get(cp_uci_rt(cp))); },
          rfid_write, rfid_effect, "Wrong RfidAccess value", nullptr),
    {"OcppCentralURL", T_GETS(backend_url), P_TEXT, 0, 0, 639, nullptr,
     [](int, const change_value &v) { return v.text != uci_talvend_internal_backend_url_get(); }, WTEXT(backend_url),
     restart, nullptr, nullptr},
    {"AuthorizationKey",
     [](int) -> std::string { return shown_auth_user.empty() ? uci_talvend_internal_http_auth_username_get() : shown_auth_user; },
     P_TEXT, 0, 0, 63, nullptr,
     [](int, const change_value &v) { return v.text != uci_talvend_internal_http_auth_password_get(); },
     WTEXT(http_auth_password), auth_key_effect, nullptr, nullptr},
    {"chargeBoxId", P_GETS(chargeBoxId), P_TEXT, 0, 0, 63, nullptr,
     [](int cp, const change_value &v) { return v.text != uci_chargingpoint_common_chargeBoxId_get(point(cp)); },
     [](int cp, const change_value &v) { return uci_chargingpoint_common_chargeBoxId_set(point(cp), v.text.c_str()); },
     cbid_effect, nullptr, nullptr},
    COST("Mode3.CostPerKWh", mode3_costperkwh, kMode3, "Wrong Mode3.CostPerKWh value"),
    COST("CCS.CostPerKWh", ccs_costperkwh, kCcs, "Wrong CCS.CostPerKWh value"),
    COST("CHAdeMO.CostPerKWh", chademo_costperkwh, kChademo, "Wrong CHAdeMO.CostPerKWh value"),
    TEXT("SeccLeafSubjectCommonName", secc_leaf_subject_commonname),
    TEXT("SeccLeafSubjectCountry", secc_leaf_subject_country),
    TEXT("SeccLeafSubjectOrganization", secc_leaf_subject_organization),
    {"AutoSWUpdate", [](int) -> std::string { return flag(renovad_auto_get()); }, P_BOOL, 0, 0, 0, nullptr,
     nullptr, nullptr,
     [](int, const change_value &v) {
       LOGINFO("AutoSWUpdate: %s", v.on ? "true" : "false");
       bus::Context *b = daemon_bus();
       if (b && ubus_renovad_set_configuration_invoke(*b, kCallTimeoutMs, v.on) == 0) renovad_auto_set(v.on);
     },
     "wrong AutoSWUpdate value", nullptr},
    // Only ChangeConfiguration knows these.
    INT("CurrentSetpoint", nullptr, kIntMin, nullptr,
        [](int cp, const change_value &v) {
          if (bus::Context *b = daemon_bus()) send_smart_current_event(*b, cp_serial(cp).c_str(), static_cast<int>(v.i));
        },
        "Wrong CurrentSetpoint value", nullptr),
    INT16_KEY("MaxDCSoc", nullptr,
          [](int cp, const change_value &v) {
            max_dc_soc_write_all(cp, low16(v.i));
            return 0;
          },
          nullptr, "Wrong MaxDCSoc value", nullptr),
    {"SecurityProfile", nullptr, P_INT, 0, 2, 0, security_profile_check, nullptr, WINT(security_profile), restart,
     "Wrong SecurityProfile value", nullptr},
    {"GridMaxCurrentPerPhase", nullptr, P_INT, 1, kIntMax, 0, nullptr, nullptr, nullptr,
     [](int, const change_value &v) {
       if (bus::Context *b = daemon_bus()) send_plant_smart_current_event(*b, static_cast<int>(v.i));
     },
     "Wrong GridMaxCurrentPerPhase value", nullptr},
    RATE(DCBaseChargingRate, "Wrong DCBaseChargingRate value"),
    RATE(DCDiscountChargingRate, "Wrong DCDiscountChargingRate value"),
    RATE(ACBaseChargingRate, "Wrong ACBaseChargingRate value"),
    RATE(ACDiscountChargingRate, "Wrong ACDiscountChargingRate value"),
    RATE(BaseParkingRate, "Wrong BaseParkingRate value"),
    RATE(DiscountParkingRate, "Wrong DiscountParkingRate value"),
    {"MaxUsageTime", nullptr, P_INT, 0, k16Max, 0, nullptr, nullptr,
     [](int, const change_value &v) { return uci_talvend_internal_MaxUsageTime_set(low16(v.i)); }, nullptr,
     "Wrong MaxUsageTime value", nullptr},
    RATE(BaseOverUsageRate, "Wrong BaseOverUsageRate value"),
    RATE(DiscountOverUsageRate, "Wrong DiscountOverUsageRate value"),
    {"MaxParkingTime", nullptr, P_INT, 0, k16Max, 0, nullptr, nullptr,
     [](int, const change_value &v) { return uci_talvend_internal_MaxParkingTime_set(low16(v.i)); }, nullptr,
     "Wrong MaxParkingTime value", nullptr},
    RATE(AbuseRate, "Wrong AbuseRate value"),
};

// The row of a key, by its whole name; "HeartBeatInterval" is the
// HeartbeatInterval of older central systems.
const config_key *find_key(const char *name, bool change) {
  if (!name) return nullptr;
  if (change && std::strcmp(name, "HeartBeatInterval") == 0) name = "HeartbeatInterval";
  for (const auto &k : keys)
    if (std::strcmp(k.name, name) == 0) return change || k.get ? &k : nullptr;
  return nullptr;
}

enum change_status { ACCEPTED = 0, NOT_SUPPORTED = 1, REJECTED = 3 };

// Parses and checks the value; ACCEPTED leaves it in v.
change_status parse_change(const config_key &k, int cp, const char *value, change_value &v) {
  if (read_only(k, cp)) {
    LOGINFO("%s is read-only", k.name);
    return REJECTED;
  }
  switch (k.parse) {
    case P_NONE:
      return REJECTED;
    case P_INT:
    case P_INT_ON:
      if (scan_int(value, v.i) != 0) {
        LOGINFO("%s", k.wrong);
        return REJECTED;
      }
      v.on = v.i != 0;
      break;
    case P_BOOL: {
      uint8_t b = 0;
      if (scan_int_or_bool(value, &b) != 0) {
        LOGWARN("%s", k.wrong);
        return REJECTED;
      }
      v.on = b != 0;
      break;
    }
    case P_REAL:
      if (scan_real(value, v.f) != 0) {
        LOGINFO("%s", k.wrong);
        return REJECTED;
      }
      break;
    case P_TEXT:
    case P_MEASURANDS:
    case P_ROTATION:
      v.text = value;
      if (k.max_len && v.text.size() > k.max_len) {
        LOGINFO("value of %s longer than %zu characters", k.name, k.max_len);
        return REJECTED;
      }
      break;
  }
  // The value the key reads (a default outside the range a central system
  // may set, as a price of -1 before any is set) is always taken back.
  const bool own = k.get && k.get(cp) == value;
  if ((k.parse == P_INT || k.parse == P_REAL) && !own) {
    double d = k.parse == P_INT ? static_cast<double>(v.i) : static_cast<double>(v.f);
    if (d < k.lo || d > k.hi) {
      if (k.negative && d < 0) LOGINFO("%s", k.negative);
      else LOGINFO("value %s of %s out of range", value, k.name);
      return REJECTED;
    }
  }
  if (k.check && k.check(cp, v) != 0) return REJECTED;
  return ACCEPTED;
}

const char *status_text(change_status s) {
  return s == ACCEPTED ? "Accepted" : s == NOT_SUPPORTED ? "NotSupported" : "Rejected";
}

const char *member_text(const rapidjson::Value &o, const char *k) {
  if (!o.IsObject()) return nullptr;
  auto it = o.FindMember(k);
  return it != o.MemberEnd() && it->value.IsString() ? it->value.GetString() : nullptr;
}

int point_of(const ubox_io &io) {
  if (io.cp < 0 || io.cp >= kChargingPoints || cp_serial(io.cp).empty() || !cp_uci(io.cp)) {
    LOGERR("Wrong chargeboxId");
    return -1;
  }
  return io.cp;
}

void method_change_configuration(const std::string &payload, ubox_io &io, const std::string &id) {
  if (!ws_validate(payload, "ChangeConfiguration", false)) {
    LOGERR("Validation ChangeConfiguration Rx failed");
    return;
  }
  LOGDEBUG("INCOMING: ChangeConfiguration");
  int cp = point_of(io);
  if (cp < 0) return;
  rapidjson::Document d;
  d.Parse(payload.c_str(), payload.size());
  if (d.HasParseError() || !d.IsObject()) return;
  const char *key = member_text(d, "key");
  const char *value = member_text(d, "value");
  if (key) LOGDEBUG("key:%s", key);
  else LOGDEBUG("Empty key");
  bool secret = key && std::strcmp(key, "AuthorizationKey") == 0;
  if (!value) LOGDEBUG("Empty value");
  else if (!secret) LOGDEBUG("value:%s", value);
  const config_key *k = find_key(key, true);
  change_status st = NOT_SUPPORTED;
  change_value v;
  if (!k) LOGDEBUG("Unknown key:[%s]", key ? key : "");
  else st = parse_change(*k, cp, value ? value : "", v);
  bool changes = st == ACCEPTED && (!k->differs || k->differs(cp, v));
  if (changes && k->write && k->write(cp, v) != 0) {
    LOGERR("%s not stored", k->name);
    st = REJECTED;
    changes = false;
  }
  if (st == ACCEPTED) {
    uci_talvend_commit();
    uci_chargingpoint_commit(point(cp));
  }
  ws_send_callresult(io, id, "ChangeConfiguration", std::string(R"({"status":")") + status_text(st) + "\"}");
  if (changes && k->effect) k->effect(cp, v);
}

void add_entry(rapidjson::Document &out, const config_key &k, int cp) {
  auto &a = out.GetAllocator();
  rapidjson::Value e(rapidjson::kObjectType);
  std::string value = k.get(cp);
  e.AddMember("key", rapidjson::Value(k.name, a), a);
  // A key that ChangeConfiguration refuses whatever the value reads
  // read-only: the one rule for both.
  e.AddMember("readonly", read_only(k, cp), a);
  e.AddMember("value", rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), a), a);
  out["configurationKey"].PushBack(e, a);
}

void method_get_configuration(const std::string &payload, ubox_io &io, const std::string &id) {
  rapidjson::Document d;
  d.Parse(payload.c_str(), payload.size());
  if (d.HasParseError() || !d.IsObject()) return;
  if (d.MemberCount() > 0 && !ws_validate(payload, "GetConfiguration", false)) {
    LOGERR("validation Get Configuration Rx failed");
    return;
  }
  LOGDEBUG("INCOMING: GetConfiguration");
  int cp = point_of(io);
  if (cp < 0) return;
  std::vector<std::string> asked;
  auto it = d.FindMember("key");
  if (it == d.MemberEnd() || !it->value.IsArray()) {
    LOGDEBUG("key doesn't exist.");
  } else {
    const auto &arr = it->value;
    const char *first = arr.Size() > 0 && arr[0].IsString() ? arr[0].GetString() : "";
    LOGDEBUG("primerapos:%s", first);
    if (!*first) LOGDEBUG("empty key");
    for (rapidjson::SizeType n = 0; n < arr.Size() && asked.size() < kGetKeysMax; ++n) {
      if (!arr[n].IsString() || !*arr[n].GetString()) break;
      asked.emplace_back(arr[n].GetString());
      LOGDEBUG("size key : %u, key element: %s", n + 1, arr[n].GetString());
    }
  }
  rapidjson::Document out(rapidjson::kObjectType);
  auto &a = out.GetAllocator();
  out.AddMember("configurationKey", rapidjson::Value(rapidjson::kArrayType), a);
  if (asked.empty()) {
    for (const auto &k : keys)
      if (k.get) add_entry(out, k, cp);
  } else {
    rapidjson::Value unknown(rapidjson::kArrayType);
    for (const auto &name : asked) {
      LOGDEBUG("key:%s", name.c_str());
      const config_key *k = find_key(name.c_str(), false);
      if (k) {
        add_entry(out, *k, cp);
      } else {
        LOGDEBUG("Unknown key:[%s]", name.c_str());
        unknown.PushBack(rapidjson::Value(name.c_str(), a), a);
      }
    }
    if (!unknown.Empty()) out.AddMember("unknownKey", unknown, a);
  }
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  out.Accept(w);
  if (ws_send_callresult(io, id, "GetConfiguration", sb.GetString()) != 0)
    LOGERR("validation Get Configuration Response Tx failed");
}

}  // namespace

int ws_configuration_check(int cp, const char *key, const char *value) {
  const config_key *k = find_key(key, true);
  if (!k) return NOT_SUPPORTED;
  change_value v;
  return parse_change(*k, cp, value ? value : "", v);
}

void ws_configuration_services_register() {
  ws_register_request_handler("ChangeConfiguration", method_change_configuration);
  ws_register_request_handler("GetConfiguration", method_get_configuration);
}
