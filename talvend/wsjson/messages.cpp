// The charge point's own OCPP-J messages: a payload built from each spooled
// record, and the handlers of the central system's replies.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "authorization.h"
#include "chargingpoint.h"
#include "heartbeat_interval.h"
#include "json_read.h"
#include "log.h"
#include "ocpp_numbers.h"
#include "onliner.h"
#include "queue.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "wsjson.h"

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr int64_t kDefaultExpiry = 2145916799;  // 2037-12-31 23:59:59 UTC

const char *const status_texts[] = {"Available",     "Preparing", "Charging", "SuspendedEV", "SuspendedEVSE",
                                    "Finishing",     "Reserved",  "Faulted",  "Unavailable"};
const char *const error_texts[] = {
    "ConnectorLockFailure", "EVCommunicationError", "GroundFailure",      "HighTemperature",
    "InternalError",        "LocalListConflict",    "NoError",            "OtherError",
    "OverCurrentFailure",   "OverVoltage",          "PowerMeterFailure",  "PowerSwitchFailure",
    "ReaderFailure",        "ResetFailure",         "UnderVoltage",       "WeakSignal"};
const char *const reason_texts[] = {"EmergencyStop", "EVDisconnected", "HardReset",     "Local",
                                    "Other",         "PowerLoss",      "Reboot",        "Remote",
                                    "SoftReset",     "UnlockCommand",  "DeAuthorized"};
const char *const firmware_texts[] = {"Downloaded",   "DownloadFailed",   "Downloading",        "DownloadScheduled",
                                      "DownloadPaused", "Idle",           "InstallationFailed", "Installed",
                                      "Installing",   "InstallRebooting", "InstallScheduled",
                                      "InstallVerificationFailed", "InvalidSignature", "SignatureVerified"};
const char *const diagnostics_texts[] = {"Idle", "Uploaded", "UploadFailed", "Uploading"};
// The log upload statuses as the log upload numbers them.
const char *const upload_texts[] = {"Idle", "Uploaded", "UploadFailure", "Uploading"};

template <size_t N>
const char *text_of(const char *const (&table)[N], int n) {
  return n >= 0 && static_cast<size_t>(n) < N ? table[n] : nullptr;
}

void key(Writer &w, const char *k) { w.Key(k); }
void str(Writer &w, const char *k, const std::string &v) {
  w.Key(k);
  w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
}
void num(Writer &w, const char *k, int64_t v) {
  w.Key(k);
  w.Int64(v);
}
void str50(Writer &w, const char *k, const std::string &v, const char *log) {
  if (v.size() > 50) LOGINFO(log, static_cast<int>(v.size()));
  str(w, k, v.substr(0, 50));
}

// The state-machine index of the record's logical connector (-1 when unknown).
void take_connector(ubox_io &io, const std::string &lc) {
  io.logicalconnector = lc;
  io.fsm_index = cp_lc_fsm_index_by_names(cp_serial(io.cp).c_str(), lc.c_str());
}

int lc_of(const ubox_io &io) { return cp_lc_index_by_name(io.cp, io.logicalconnector.c_str()); }

bool online(const ubox_io &io) { return uci_chargingpoint_rt_common_online_get(cp_uci_rt(io.cp)); }

// One sampledValue; keys in the order the central system logs them.
void sampled(Writer &w, const char *value, const char *context, const char *measurand, const char *phase,
             const char *location, const char *unit) {
  w.StartObject();
  str(w, "value", value);
  str(w, "context", context);
  str(w, "format", "Raw");
  str(w, "measurand", measurand);
  if (phase) str(w, "phase", phase);
  str(w, "location", location);
  if (unit) str(w, "unit", unit);
  w.EndObject();
}

void sample_values(Writer &w, const metervalue_sample &s, const std::array<uint8_t, kMeasurands> &sel,
                   const char *ctx) {
  char b[64];
  auto i = [&](int v) { return std::snprintf(b, sizeof b, "%d", v), b; };
  auto f = [&](float v) { return std::snprintf(b, sizeof b, "%.1f", static_cast<double>(v)), b; };
  // Energy and power of -1 mean "not available": left out like the other rows.
  if (sel[0] && s.energy >= 0) sampled(w, i(s.energy), ctx, "Energy.Active.Import.Register", nullptr, "Outlet", "Wh");
  if (sel[1] && s.power >= 0) sampled(w, i(s.power), ctx, "Power.Active.Import", nullptr, "Outlet", "W");
  if (sel[3]) {
    if (s.c_r >= 0) sampled(w, f(s.c_r), ctx, "Current.Import", "L1", "Inlet", "A");
    if (s.c_s >= 0) sampled(w, f(s.c_s), ctx, "Current.Import", "L2", "Inlet", "A");
    if (s.c_t >= 0) sampled(w, f(s.c_t), ctx, "Current.Import", "L3", "Inlet", "A");
  }
  if (sel[4]) {
    if (s.v_r >= 0) sampled(w, f(s.v_r), ctx, "Voltage", "L1-N", "Inlet", "V");
    if (s.v_s >= 0) sampled(w, f(s.v_s), ctx, "Voltage", "L2-N", "Inlet", "V");
    if (s.v_t >= 0) sampled(w, f(s.v_t), ctx, "Voltage", "L3-N", "Inlet", "V");
  }
  if (sel[3] && s.c_DC >= 0) sampled(w, f(s.c_DC), ctx, "Current.Import", nullptr, "Body", "A");
  if (sel[4] && s.v_DC >= 0) sampled(w, f(s.v_DC), ctx, "Voltage", nullptr, "Body", "V");
  if (sel[2] && s.soc >= 0) sampled(w, i(s.soc), ctx, "SoC", nullptr, "EV", "Percent");
  if (sel[5] && s.offered_current_ac >= 0) {
    sampled(w, i(s.offered_current_ac), ctx, "Current.Offered", "L1", "Inlet", "A");
    sampled(w, i(s.offered_current_ac), ctx, "Current.Offered", "L2", "Inlet", "A");
    sampled(w, i(s.offered_current_ac), ctx, "Current.Offered", "L3", "Inlet", "A");
  }
  if (sel[5] && s.offered_current_dc >= 0)
    sampled(w, i(s.offered_current_dc), ctx, "Current.Offered", nullptr, "Body", "A");
  if (sel[6] && s.offered_power >= 0) sampled(w, i(s.offered_power), ctx, "Power.Offered", nullptr, "Body", "W");
  if (sel[7] && s.reactive_energy >= 0)
    sampled(w, i(s.reactive_energy), ctx, "Energy.Reactive.Import.Register", nullptr, "Outlet", "varh");
  if (sel[8] && s.reactive_power >= 0)
    sampled(w, i(s.reactive_power), ctx, "Power.Reactive.Import", nullptr, "Outlet", "var");
  if (sel[9]) sampled(w, i(s.temperature), ctx, "Temperature", nullptr, "Body", "Celsius");
  if (sel[10] && s.fan_speed >= 0) sampled(w, i(s.fan_speed), ctx, "RPM", nullptr, "Body", nullptr);
  if (sel[11] && s.frequency >= 0) sampled(w, f(s.frequency), ctx, "Frequency", nullptr, "Outlet", nullptr);
  if (sel[12] && s.power_factor >= 0) sampled(w, f(s.power_factor), ctx, "Power.Factor", nullptr, "Outlet", nullptr);
}

// The connector's stored transaction id when the record carries 0.
int record_tid(const ubox_io &io, int tid) {
  if (tid != 0) return tid;
  int lc = lc_of(io);
  int stored = lc >= 0 ? uci_chargingpoint_connector_transaction_id_get(cp_uci(io.cp), lc + 1) : 0;
  if (stored < 1) LOGINFO("wrong tid at uci -> %d, cp index %d, uci index %d", stored, io.cp, lc + 1);
  return stored;
}

// ---- reply handlers ----

int noop_response(ubox_io &, const std::string &) { return 0; }

bool parse_reply(const std::string &payload, const char *action, rapidjson::Document &d, const char *fail) {
  if (action && !ws_validate(payload, action, true)) {
    if (fail) LOGERR("%s", fail);
    return false;
  }
  return json_read(payload, d) == 0 && d.IsObject();
}

const char *member_text(const rapidjson::Value &o, const char *k) {
  auto it = o.FindMember(k);
  return it != o.MemberEnd() && it->value.IsString() ? it->value.GetString() : nullptr;
}

int auth_status_number(const char *s) {
  static const char *const names[] = {"Accepted", "Blocked", "Expired", "Invalid", "ConcurrentTx"};
  for (int i = 0; i < 5; ++i)
    if (s && std::strcmp(s, names[i]) == 0) return i;
  return 3;
}

// The idTagInfo of an Authorize/Start/Stop reply into the authorization cache.
int take_idtaginfo(ubox_io &io, const rapidjson::Value &info) {
  return ws_take_authorization(io, member_text(info, "status"), member_text(info, "expiryDate"),
                               member_text(info, "parentIdTag"), true);
}

}  // namespace

int ws_take_authorization(ubox_io &io, const char *status, const char *expiry_text, const char *parent,
                          bool spare_pay) {
  int st = auth_status_number(status);
  LOGINFO("status %s", status ? status : "");
  int64_t expiry = kDefaultExpiry;
  if (expiry_text) {
    LOGINFO("expiry date %s", expiry_text);
    time_t t = 0;
    if (ws_parse_datetime(expiry_text, &t) != 0) {
      LOGERR("error getting expiryDate");
      t = time(nullptr);
    }
    expiry = t;
  } else {
    LOGINFO("ExpiryDate: NULL -> default inf date: 31-12-2037 23:59:59");
  }
  if (parent) LOGINFO("parentIdTag %s", parent);
  if (spare_pay && io.pending_idtag.rfind("PAY", 0) == 0)
    LOGINFO("PAY visa, dont swap");
  else if (uci_talvend_internal_swap_uid_get())
    swap_uid(io.pending_idtag);
  if (uci_talvend_internal_AuthorizationCacheEnabled_get()) {
    static const int cache_status[] = {0, 2, 3, 2, 0};
    whitelist_insert(cp_cached_whitelist(io.cp), io.pending_idtag.c_str(), parent, expiry, cache_status[st]);
    authorization_save_cached_if_changed(io.cp);
  }
  return st;
}

namespace {

void set_rejected_reason(ubox_io &io, const char *reason) {
  int lc = lc_of(io);
  if (lc >= 0) uci_chargingpoint_rt_connector_rejected_reason_set(cp_uci_rt(io.cp), lc + 1, reason);
}

int boot_notification_ws_response(ubox_io &io, const std::string &payload) {
  LOGINFO("rkh index: %d", io.fsm_index);
  rapidjson::Document d;
  if (!parse_reply(payload, "BootNotification", d, "Validation BootNotification Rx Response failed")) return 0;
  const char *status = member_text(d, "status");
  int st = status && std::strcmp(status, "Accepted") == 0 ? 0 : status && std::strcmp(status, "Pending") == 0 ? 1 : 2;
  // The intervals are kept in 16 bits: a larger one is not taken.
  int64_t interval = 0;
  bool interval_ok = json_int(d, "interval", 0, UINT16_MAX, interval);
  if (!interval_ok) LOGERR("bootNotification interval out of range");
  time_t cs = 0;
  if (ws_parse_datetime(member_text(d, "currentTime"), &cs) != 0) {
    LOGERR("error getting currentTime");
    cs = time(nullptr);
  }
  LOGINFO("bootNotification interval %d", static_cast<int>(interval));
  // Only an accepted answer gives the heartbeat interval; the others' is
  // the wait before the next BootNotification.
  if (st == 0 && interval > 0) uci_talvend_internal_heartbeat_interval_set(static_cast<uint16_t>(interval));
  ws_clock_check(cs, 20);
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(io.cp);
  if (uci_chargingpoint_rt_common_triggered_bootnotification_get(rt)) {
    uci_chargingpoint_rt_common_triggered_bootnotification_set(rt, false);
    // Asked by the central system of an accepted point: the registration
    // stays as it is. Before acceptance it is the registration's answer
    // like any other.
    if (queue_registration_accepted(io.cp)) {
      LOGINFO("triggered bootnotification response");
      return 0;
    }
    LOGINFO("triggered bootnotification response: the point's registration answer");
  }
  uci_chargingpoint_ctx *cfg = cp_uci(io.cp);
  bool registered = uci_chargingpoint_common_already_registered_get(cfg);
  LOGINFO("already registered %d cp_index: %d", registered ? 1 : 0, io.cp);
  if (registered) {
    loop::Timeout &deferred = cp_deferred_status_timer(io.cp);
    LOGINFO("deferred_status_on_boot %d", io.cp);
    if (deferred.cb) deferred.set(100);
    if (st == 2) {
      LOGINFO("todo: peticion de baja...");
      uci_chargingpoint_common_already_registered_set(cfg, false);
      if (interval_ok) uci_talvend_internal_boot_retry_interval_set(static_cast<uint16_t>(interval));
    }
  } else if (st == 0) {
    LOGINFO("cancel bootnotification timer index: %d", io.cp);
    uci_chargingpoint_common_already_registered_set(cfg, true);
    uci_chargingpoint_commit(cfg);
    // The machines bring every logical connector to its reported state.
    ws_restore(io.cp, 100);
  } else if (st == 2) {
    LOGINFO("bootNotification rejected! %s", io.chargeBoxId.c_str());
    if (interval_ok) uci_talvend_internal_boot_retry_interval_set(static_cast<uint16_t>(interval));
  }
  // The queue opens to the point's requests, or retries after the interval.
  queue_boot_answer(io.cp, st == 0 ? registration::accepted : st == 1 ? registration::pending : registration::rejected,
                    interval_ok ? static_cast<int>(interval) : 0);
  return 0;
}

int heartbeat_ws_response(ubox_io &, const std::string &payload) {
  rapidjson::Document d;
  time_t cs = 0;
  if (!parse_reply(payload, nullptr, d, nullptr) || ws_parse_datetime(member_text(d, "currentTime"), &cs) != 0 ||
      !member_text(d, "currentTime")) {
    LOGERR("error getting currentTime");
    return -1;
  }
  ws_clock_check(cs, 40);
  return 0;
}

int authorize_ws_response(ubox_io &io, const std::string &payload) {
  rapidjson::Document d;
  if (!parse_reply(payload, "Authorize", d, "Validation Authorize Rx Response failed")) return 0;
  int st = take_idtaginfo(io, d["idTagInfo"]);
  if (st != 0) {
    ws_post_signal(io.fsm_index, "REJECTED");
    return 0;
  }
  ws_post_authorize_accepted(io);
  return 0;
}

}  // namespace

void ws_post_authorize_accepted(ubox_io &io) {
  const char *state = ws_machine_state(io.fsm_index);
  int lc = lc_of(io);
  if (state && std::strcmp(state, "auth_plugin") == 0 && lc >= 0) {
    int rid = uci_chargingpoint_connector_reservation_id_get(cp_uci(io.cp), lc + 1);
    int r = 0;
    if (rid != 0) {
      LOGINFO("rid %d", rid);
      r = check_reserved_family_authorization(io.cp, lc, io.pending_idtag.c_str());
    }
    if (r == 0) {
      uci_chargingpoint_connector_session_uid_set(cp_uci(io.cp), lc + 1, io.pending_idtag.c_str());
      set_rejected_reason(io, "none");
      ws_post_signal(io.fsm_index, "ACCEPTED");
    } else if (r == 1 || r == 2 || r == 4) {
      set_rejected_reason(io, "blocked_tag");
      ws_post_signal(io.fsm_index, "BLACKLISTED");
    } else if (r == 3 || r == -127) {
      set_rejected_reason(io, "inactive_tag");
      ws_post_signal(io.fsm_index, "REJECTED");
    }
  } else if (state && std::strcmp(state, "auth_plugout") == 0 && lc >= 0) {
    int r = check_local_plugout_authorization(io.cp, lc + 1, io.pending_idtag.c_str());
    if (r == 0) {
      LOGINFO("whitelist acepted!");
      set_rejected_reason(io, "none");
      ws_post_signal(io.fsm_index, "ACCEPTED");
    } else if (r == 1 || r == 2 || r == 4) {
      LOGINFO("whitelist blacklisted!");
      set_rejected_reason(io, "blocked_tag");
      ws_post_signal(io.fsm_index, "BLACKLISTED");
    } else {
      LOGINFO("whitelist expired/non exist!");
      set_rejected_reason(io, "inactive_tag");
      ws_post_signal(io.fsm_index, "REJECTED");
    }
  } else {
    LOGINFO("Authorize response at unknown state!");
  }
}

namespace {

int starttransaction_ws_response(ubox_io &io, const std::string &payload) {
  rapidjson::Document d;
  if (!parse_reply(payload, "StartTransaction", d, "Validation StartTransaction Rx Response failed")) return 0;
  int64_t tid = 0;
  if (!json_int(d, "transactionId", INT32_MIN, INT32_MAX, tid)) {
    LOGERR("Validation StartTransaction Rx Response failed");
    return 0;
  }
  // The record in flight is the StartTransaction answered: its time names
  // the session.
  const int64_t started = ws_in_flight_start_time(io.cp);
  int st = take_idtaginfo(io, d["idTagInfo"]);
  int lc = lc_of(io);
  uci_chargingpoint_ctx *cfg = cp_uci(io.cp);
  if (lc < 0) return 0;
  LOGINFO("transactionId %d", static_cast<int>(tid));
  uci_chargingpoint_connector_transaction_id_set(cfg, lc + 1, static_cast<int32_t>(tid));
  uci_chargingpoint_connector_visa_last_tid_set(cfg, lc + 1, static_cast<int32_t>(tid));
  uci_chargingpoint_commit(cfg);
  ws_start_answered(io.cp, lc, io.pending_idtag, st, started);
  return 0;
}

int stoptransaction_ws_response(ubox_io &io, const std::string &payload) {
  rapidjson::Document d;
  if (!parse_reply(payload, "StopTransaction", d, nullptr)) return 0;
  if (!d.HasMember("idTagInfo") || !member_text(d["idTagInfo"], "status")) {
    LOGINFO("stopTransaction response idTagInfo NULL!! -> Rejected?!");
    if (online(io)) ws_post_signal(io.fsm_index, "REJECTED");
    return 0;
  }
  int st = take_idtaginfo(io, d["idTagInfo"]);
  if (!online(io)) return 0;
  if (st != 0) {
    ws_post_signal(io.fsm_index, "REJECTED");
    return 0;
  }
  // Converted back, so that the session id reads as it was sent.
  if (io.pending_idtag.rfind("PAY", 0) != 0 && uci_talvend_internal_swap_uid_get()) swap_uid(io.pending_idtag);
  int lc = lc_of(io);
  if (lc >= 0) uci_chargingpoint_connector_session_uid_set(cp_uci(io.cp), lc + 1, io.pending_idtag.c_str());
  ws_post_signal(io.fsm_index, "ACCEPTED");
  return 0;
}

int data_transfer_ws_response(ubox_io &io, const std::string &payload) {
  rapidjson::Document d;
  if (!parse_reply(payload, "DataTransfer", d, "Validation DataTransfer Rx Response failed")) return 0;
  LOGINFO("auth hole obj: %s", payload.substr(0, 1024).c_str());
  const char *data = member_text(d, "data");
  rapidjson::Document inner;
  if (!data || json_read(data, inner) != 0 || !inner.IsObject()) {
    LOGINFO("nothing to do data response");
    return 0;
  }
  LOGINFO("data_object set");
  auto it = inner.FindMember("idTokenInfo");
  if (it != inner.MemberEnd() && it->value.IsObject()) {
    rapidjson::Value info(rapidjson::kObjectType);
    info.CopyFrom(it->value, inner.GetAllocator());
    auto c = info.FindMember("cacheExpiryDateTime");
    if (c != info.MemberEnd()) info.AddMember("expiryDate", c->value, inner.GetAllocator());
    // As an Authorize reply: in auth_plugin the reservation check and the
    // session's idTag, in auth_plugout the plug-out check.
    if (take_idtaginfo(io, info) == 0) ws_post_authorize_accepted(io);
    else ws_post_signal(io.fsm_index, "REJECTED");
    return 0;
  }
  if (const char *exi = member_text(inner, "exiResponse")) {
    LOGINFO("exiresponse finded");
    const char *status = member_text(inner, "status");
    int lc = lc_of(io);
    std::string pc = lc >= 0 ? cp_lc_physical_connector_name(io.cp, lc, 0) : std::string();
    if (pc.empty()) LOGERR("no physical connector for %s", io.logicalconnector.c_str());
    else ws_exi_publish(pc.c_str(), status && std::strcmp(status, "Accepted") == 0, exi);
    return 0;
  }
  LOGINFO("nothing to do data response");
  return 0;
}

}  // namespace

int ws_build_request(ubox_io &io, const talvend::kv_set &set, const std::string &spool_action,
                     std::string &wire, std::string &payload, ws_reply_handler &handler) {
  rapidjson::StringBuffer b;
  Writer w(b);
  w.StartObject();
  handler = noop_response;
  const char *a = spool_action.c_str();
  bool validate = true;
  std::string idtag;
  bool refuse = false;
  io.fsm_index = -1;
  if (spool_action == "/BootNotification") {
    boot_notification_msg m;
    if (queue_get_boot_notification(set, a, m) != 0) return -1;
    wire = "BootNotification";
    if (cp_logical_connector_count(io.cp) > 0) io.fsm_index = cp_lc_fsm_index(io.cp, 0);
    str(w, "chargePointVendor", m.chargePointVendor);
    str(w, "chargePointModel", m.chargePointModel);
    str(w, "chargePointSerialNumber", m.chargePointSerialNumber);
    str(w, "chargeBoxSerialNumber", m.chargeBoxSerialNumber);
    str(w, "firmwareVersion", m.firmwareVersion);
    if (m.iccid) str(w, "iccid", *m.iccid);
    if (m.imsi) str(w, "imsi", *m.imsi);
    str(w, "meterType", "AC");
    str(w, "meterSerialNumber", cp_serial(io.cp));
    handler = boot_notification_ws_response;
  } else if (spool_action == "/Heartbeat") {
    wire = "Heartbeat";
    validate = false;
    handler = heartbeat_ws_response;
  } else if (spool_action == "/StatusNotification") {
    status_notification_msg m;
    if (queue_get_status_notification(set, a, m) != 0) return -1;
    wire = "StatusNotification";
    take_connector(io, m.logicalconnector);
    num(w, "connectorId", m.connectorId);
    const char *err = text_of(error_texts, m.errorCode);
    str(w, "errorCode", err ? err : "OtherError");
    if (!m.info.empty()) str50(w, "info", m.info, "strlen info: %d");
    const char *st = text_of(status_texts, m.status);
    if (!st) refuse = true;
    else str(w, "status", st);
    str(w, "timestamp", ws_format_datetime(static_cast<time_t>(m.timestamp)));
    str(w, "vendorId", m.vendorId);
    if (m.vendorErrorCode) str50(w, "vendorErrorCode", *m.vendorErrorCode, "strlen vendorerrcode: %d");
  } else if (spool_action == "/Authorize") {
    authorize_plugin_msg m;
    if (queue_get_authorize_plugin(set, a, m) != 0) return -1;
    wire = "Authorize";
    take_connector(io, m.logicalconnector);
    str(w, "idTag", m.idTag);
    idtag = m.idTag;
    handler = authorize_ws_response;
  } else if (spool_action == "/StartTransaction") {
    start_transaction_msg m;
    if (queue_get_start_transaction(set, a, m) != 0) return -1;
    wire = "StartTransaction";
    take_connector(io, m.logicalconnector);
    num(w, "connectorId", m.connectorId);
    str(w, "idTag", m.idTag);
    num(w, "meterStart", m.meterStart);
    if (m.reservationId) num(w, "reservationId", *m.reservationId);
    str(w, "timestamp", ws_format_datetime(static_cast<time_t>(m.timestamp)));
    idtag = m.idTag;
    handler = starttransaction_ws_response;
  } else if (spool_action == "/StopTransaction") {
    stop_transaction_msg m;
    if (queue_get_stop_transaction(set, a, m) != 0) return -1;
    wire = "StopTransaction";
    take_connector(io, m.logicalconnector);
    int tid = record_tid(io, m.transactionId);
    LOGINFO("tid %d", tid);
    // A session whose StartTransaction the central system never took has
    // no transaction there to stop.
    if (tid == ocpp::kNoTransaction) {
      LOGERR("StopTransaction of %s not sent: the central system does not know the session (meterStop %d Wh)",
             m.logicalconnector.c_str(), m.meterStop);
      return -1;
    }
    str(w, "idTag", m.idTag);
    num(w, "meterStop", m.meterStop);
    str(w, "timestamp", ws_format_datetime(static_cast<time_t>(m.timestamp)));
    num(w, "transactionId", tid);
    const char *reason = text_of(reason_texts, m.reason.value_or(4));
    str(w, "reason", reason ? reason : "Other");
    LOGINFO("n datas: %d", static_cast<int>(m.samples.size()));
    for (const auto &s : m.samples) {
      if (s.signed_meter_data.size() <= 1) continue;
      key(w, "transactionData");
      w.StartArray();
      w.StartObject();
      str(w, "timestamp", ws_format_datetime(s.timestamp));
      key(w, "sampledValue");
      w.StartArray();
      w.StartObject();
      str(w, "value", s.signed_meter_data);
      str(w, "context", "Transaction.End");
      str(w, "format", "SignedData");
      str(w, "measurand", "Energy.Active.Import.Register");
      w.EndObject();
      w.EndArray();
      w.EndObject();
      w.EndArray();
      break;
    }
    idtag = m.idTag;
    handler = stoptransaction_ws_response;
  } else if (spool_action == "/MeterValues") {
    metervalues_msg m;
    if (queue_get_metervalues(set, a, m) != 0) return -1;
    wire = "MeterValues";
    take_connector(io, m.logicalconnector);
    int tid = m.transactionId;
    if (tid == 0) {
      int lc = lc_of(io);
      tid = lc >= 0 ? uci_chargingpoint_connector_transaction_id_get(cp_uci(io.cp), lc + 1) : 0;
    }
    LOGDEBUG("tid %d", tid);
    num(w, "connectorId", m.connectorId);
    // Values taken outside a transaction carry none.
    if (tid != ocpp::kNoTransaction) num(w, "transactionId", tid);
    // An empty list passes the standard schema but says nothing: refused.
    if (m.samples.empty()) refuse = true;
    // Clock-aligned data has no periodic sample.
    const bool clock = m.clockAligned.value_or(0) == 1;
    size_t periodic = clock ? m.samples.size() : m.samples.size() - 1;
    key(w, "meterValue");
    w.StartArray();
    const charging_point_record &r = cp_record(io.cp);
    for (size_t k = 0; k < m.samples.size(); ++k) {
      const metervalue_sample &s = m.samples[k];
      bool per = k == periodic;
      w.StartObject();
      str(w, "timestamp", ws_format_datetime(s.timestamp));
      key(w, "sampledValue");
      w.StartArray();
      sample_values(w, s, per ? r.sampled : r.aligned, per ? "Sample.Periodic" : "Sample.Clock");
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
  } else if (spool_action == "/DataTransfer") {
    data_transfer_msg m;
    if (queue_get_data_transfer(set, a, m) != 0) return -1;
    wire = "DataTransfer";
    LOGINFO("%s %s", __func__, cp_serial(io.cp).c_str());
    take_connector(io, m.logicalconnector);
    str(w, "vendorId", m.vendorId);
    str(w, "messageId", m.messageId);
    str(w, "data", m.data);
    handler = data_transfer_ws_response;
  } else if (spool_action == "/FirmwareStatusNotification") {
    firmware_status_notification_msg m;
    if (queue_get_firmware_status_notification(set, a, m) != 0) return -1;
    wire = "FirmwareStatusNotification";
    const char *t = text_of(firmware_texts, m.status);
    if (!t) refuse = true;
    else str(w, "status", t);
  } else if (spool_action == "/SignedFirmwareStatusNotification") {
    signed_firmware_status_notification_msg m;
    if (queue_get_signed_firmware_status_notification(set, a, m) != 0) return -1;
    wire = "SignedFirmwareStatusNotification";
    const char *t = text_of(firmware_texts, m.status);
    if (!t) refuse = true;
    else str(w, "status", t);
  } else if (spool_action == "/DiagnosticsStatusNotification") {
    diagnostics_status_notification_msg m;
    if (queue_get_diagnostics_status_notification(set, a, m) != 0) return -1;
    wire = "DiagnosticsStatusNotification";
    const char *t = text_of(diagnostics_texts, m.status);
    if (!t) refuse = true;
    else str(w, "status", t);
  } else if (spool_action == "/LogStatusNotification") {
    log_status_notification_msg m;
    if (queue_get_log_status_notification(set, a, m) != 0) return -1;
    wire = "LogStatusNotification";
    const char *t = text_of(upload_texts, m.status);
    if (!t) refuse = true;
    else str(w, "status", t);
  } else if (spool_action == "/SignCertificate") {
    sign_certificate_msg m;
    if (queue_get_sign_certificate(set, a, m) != 0) return -1;
    wire = "SignCertificate";
    str(w, "csr", m.csr);
  } else if (spool_action == "/SecurityEventNotification") {
    security_event_notification_msg m;
    if (queue_get_security_event_notification(set, a, m) != 0) return -1;
    wire = "SecurityEventNotification";
    str(w, "type", m.event);
    str(w, "timestamp", ws_format_datetime(static_cast<time_t>(m.timestamp)));
  } else {
    LOGERR("unknown action %s", spool_action.substr(0, 64).c_str());
    return -1;
  }
  w.EndObject();
  payload = b.GetString();
  if (refuse || (validate && !ws_validate(payload, wire, false))) {
    LOGERR("Validation %s Tx failed", wire.c_str());
    return -1;
  }
  if (!idtag.empty()) io.pending_idtag = idtag;
  return 0;
}
