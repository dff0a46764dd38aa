// Smart charging from the central system: the charging profiles are kept in
// the package "charging_profiles" and every schedule period becomes one
// timed rule of the load manager (a cron expression for a recurring schedule,
// the moment it starts for one that happens once), which shares the current; the
// composite schedule is the load manager's too. The periods of a Relative
// TxProfile or TxDefaultProfile count from the start of a transaction: they
// go to the load manager for each transaction they cover, bound to it.
#include "smart_charging.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "chargingpoint.h"
#include "connectors.h"
#include "log.h"
#include "root.h"
#include "services.h"
#include "uci_charging_profiles.h"
#include "wsjson.h"

namespace {

constexpr int kPeriodsMax = 50;
constexpr int kSetTimeoutMs = 200;
constexpr int kClearTimeoutMs = 10;
constexpr int kRemoteStartTimeoutMs = 10;
constexpr int kCompositeTimeoutMs = 500;

ws_load_manager load_manager;

bool starts(const char *text, const char *prefix) {
  return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A unit without smart charging, or a store that did not load.
bool no_profiles() {
  if (station::hostname().rfind("0T4", 0) != 0 && uci_charging_profiles_loaded()) return false;
  LOGINFO("kq37 not charging profiles");
  return true;
}

// A member of an object, nullptr when absent (or no object).
const rapidjson::Value *member(const rapidjson::Value &o, const char *k) {
  if (!o.IsObject()) return nullptr;
  auto it = o.FindMember(k);
  return it != o.MemberEnd() ? &it->value : nullptr;
}

const char *text_member(const rapidjson::Value &o, const char *k) {
  const rapidjson::Value *v = member(o, k);
  return v && v->IsString() ? v->GetString() : nullptr;
}

// An integer member, saturated to 32 bits; false when absent or no integer.
bool int_member(const rapidjson::Value &o, const char *k, int &out) {
  const rapidjson::Value *m = member(o, k);
  if (!m) return false;
  const rapidjson::Value &v = *m;
  if (v.IsInt()) {
    out = v.GetInt();
  } else if (v.IsInt64()) {
    out = v.GetInt64() < 0 ? INT_MIN : INT_MAX;
  } else if (v.IsUint64()) {
    out = INT_MAX;
  } else {
    return false;
  }
  return true;
}

int32_t clamp32(int64_t v) { return static_cast<int32_t>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v); }

std::string format_limit(double limit) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%f", limit);
  return buf;
}

// The point of the link, -1 (logged) when it has none.
int point_of(const ubox_io &io) {
  if (io.cp < 0 || io.cp >= kChargingPoints || cp_serial(io.cp).empty()) {
    LOGERR("Wrong chargeboxId");
    return -1;
  }
  return io.cp;
}

// The logical connector object of an OCPP connectorId (kind 4) and its
// index: "" and -1 for 0, false (logged) when it maps to none.
bool lc_of(int cp, int connector_id, std::string &lc, int *index = nullptr) {
  lc.clear();
  if (index) *index = -1;
  if (connector_id == 0) return true;
  std::array<int, 3> lcs{};
  int n = ocpp_connector2logical_connectors(connector_id, 4, getConnectorTypeFromSnFc(cp_serial(cp).c_str()), lcs);
  if (n <= 0 || lcs[0] < 0 || lcs[0] >= cp_logical_connector_count(cp) || cp_lc_name(cp, lcs[0]).empty()) {
    LOGERR("Wrong connector");
    return false;
  }
  LOGINFO("rkh_index %d", cp_lc_fsm_index(cp, lcs[0]));
  LOGINFO("lconn_index %d", lcs[0]);
  LOGINFO("uci_index %d", lcs[0] + 1);
  lc = cp_lc_name(cp, lcs[0]);
  LOGINFO("lconn %s", lc.c_str());
  if (index) *index = lcs[0];
  return true;
}

// A TxProfile belongs to the transaction on its connector and leaves with
// it: the connector (never 0) must be the one of an open session of logical
// connector lc, and a transactionId, when given, that session's.
bool txprofile_has_transaction(int cp, int lc, int connector_id, const rapidjson::Value &profile) {
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  if (connector_id <= 0 || lc < 0 || !cfg) {
    LOGERR("TxProfile refused: connector %d is no connector of a transaction", connector_id);
    return false;
  }
  if (!uci_chargingpoint_connector_session_get(cfg, lc + 1) || cp_lc_session_ocpp_id(cp, lc) != connector_id) {
    LOGERR("TxProfile refused: no transaction on connector %d", connector_id);
    return false;
  }
  int tid = 0;
  if (int_member(profile, "transactionId", tid) && tid != uci_chargingpoint_connector_transaction_id_get(cfg, lc + 1)) {
    LOGERR("TxProfile refused: transaction %d is not the one on connector %d", tid, connector_id);
    return false;
  }
  return true;
}

void del_rules(int timeout_ms, const std::string &sn, const std::string &id) {
  if (load_manager.del_rule) load_manager.del_rule(timeout_ms, sn.c_str(), id.c_str());
}
void del_rules(int timeout_ms, const std::string &sn, int id) { del_rules(timeout_ms, sn, std::to_string(id)); }

bool has_entry(const std::vector<std::string> &entries, const std::string &e) {
  return std::find(entries.begin(), entries.end(), e) != entries.end();
}
bool is_tx_profile(int slot) { return uci_charging_profiles_purpose(slot) == "Purp_TxProfile"; }

// A stored Relative TxProfile or TxDefaultProfile: its periods count from
// the start of a transaction (a TxProfile's own, each one a TxDefaultProfile
// covers), so it is given to the load manager per transaction.
bool per_transaction(int slot) {
  const std::string purpose = uci_charging_profiles_purpose(slot);
  return (purpose == "Purp_TxProfile" || purpose == "Purp_TxDefaultProfile") &&
         has_entry(uci_charging_profiles_properties(slot), "kind_Relative");
}

// The rules' id of a TxDefaultProfile for the transaction on logical
// connector lc: one set per connector, removed with its transaction alone.
// A TxProfile has one transaction and keeps the profile's id.
std::string transaction_rule_id(int slot, int lc) {
  const std::string id = std::to_string(uci_charging_profiles_id(slot));
  return is_tx_profile(slot) ? id : id + "/" + std::to_string(lc);
}

// The rule's limit: amps, or power for a schedule in W, saturated.
void set_limit(charging_profile_rule &r, bool amps, double limit) {
  const int32_t whole = limit >= 2147483647.0 ? INT_MAX : limit <= -2147483648.0 ? INT_MIN : static_cast<int32_t>(limit);
  r.amps = amps ? whole : 0;
  r.power = amps ? 0 : whole;
}

// The rules of stored profile `slot` for the transaction on logical
// connector lc of point cp that started at `started`: each period from
// that start on, the last one to the schedule's end; bound to the
// transaction (once).
std::vector<charging_profile_rule> transaction_rules(int cp, int slot, int lc, time_t started) {
  charging_profile_rule rule;
  rule.sn = cp_serial(cp);
  rule.lc = cp_lc_name(cp, lc);
  rule.prio = std::max(0, uci_charging_profiles_level(slot));
  rule.id = transaction_rule_id(slot, lc);
  rule.purposes = is_tx_profile(slot) ? "2current" : "3default";
  rule.once = true;
  for (const std::string &e : uci_charging_profiles_properties(slot)) {
    if (e.rfind("validFrom_", 0) == 0) rule.from = e.substr(10);
    if (e.rfind("validTo_", 0) == 0) rule.to = e.substr(8);
  }
  int duration = 0;
  bool amps = false;
  std::vector<std::pair<int, double>> periods;
  for (const std::string &e : uci_charging_profiles_schedule(slot)) {
    int n = 0;
    double limit = 0;
    if (std::sscanf(e.c_str(), "duration_%d", &n) == 1) duration = n;
    if (e.rfind("chargingRateUnit_", 0) == 0) amps = e.size() > 17 && e[17] == 'A';
    if (std::sscanf(e.c_str(), "startPeriod_%d_limit_%lf", &n, &limit) == 2) periods.emplace_back(n, limit);
  }
  std::vector<charging_profile_rule> rules;
  for (size_t i = 0; i < periods.size() && i < kPeriodsMax; ++i) {
    charging_profile_rule r = rule;
    set_limit(r, amps, periods[i].second);
    if (i + 1 == periods.size() && duration > 0)
      r.duration = clamp32(std::max<int64_t>(0, static_cast<int64_t>(duration) - periods[i].first));
    r.cronexpr = ws_format_datetime(started + periods[i].first);
    rules.push_back(r);
  }
  return rules;
}

// Whether stored profile `slot` covers a transaction on OCPP connector
// ocpp_id: its connector's, or every one for connector 0.
bool covers(int slot, int ocpp_id) {
  const int conn = uci_charging_profiles_connector(slot);
  return conn == 0 || (ocpp_id > 0 && conn == ocpp_id);
}

// Gives the load manager the rules of stored profile `slot` for the
// transaction on lc that started at `started`; at a start (clear_first),
// after deleting those an earlier transaction there, or a former form of
// the profile, may have left.
void give_transaction(int cp, int slot, int lc, time_t started, int timeout_ms, bool clear_first) {
  const std::string &sn = cp_serial(cp);
  if (clear_first) {
    del_rules(timeout_ms, sn, uci_charging_profiles_id(slot));
    if (!is_tx_profile(slot)) del_rules(timeout_ms, sn, transaction_rule_id(slot, lc));
  }
  LOGINFO("charging profile %d from the transaction's start %lld on %s", uci_charging_profiles_id(slot),
          static_cast<long long>(started), cp_lc_name(cp, lc).c_str());
  for (const charging_profile_rule &r : transaction_rules(cp, slot, lc, started))
    if (load_manager.add_rule) load_manager.add_rule(timeout_ms, r);
}

// Removes an installed profile of point cp with every rule it gave the
// load manager (those of each transaction for a Relative
// TxDefaultProfile). False when the id is not installed.
bool forget_profile(int cp, int id, int timeout_ms) {
  const int slot = uci_charging_profiles_slot(id);
  const bool per_connector = slot >= 0 && per_transaction(slot) && !is_tx_profile(slot);
  if (uci_charging_profiles_CP_list_delete(id) != 0) return false;
  const std::string sn = cp >= 0 && cp < kChargingPoints ? cp_serial(cp) : std::string();
  if (sn.empty()) return true;
  del_rules(timeout_ms, sn, id);
  if (per_connector)
    for (int k = 0; k < cp_logical_connector_count(cp); ++k)
      del_rules(timeout_ms, sn, std::to_string(id) + "/" + std::to_string(k));
  return true;
}

// The installed profile a new one of this purpose, connector and level
// replaces (each judged alone, in id-list order): its id, or -1.
int replaced_by(const char *purpose, int connector, int level) {
  for (const std::string &text : uci_charging_profiles_list()) {
    LOGINFO("cp id: %s", text.c_str());
    const int slot = uci_charging_profiles_slot(std::atoi(text.c_str()));
    if (slot < 0) continue;
    const int conn = uci_charging_profiles_connector(slot), lvl = uci_charging_profiles_level(slot);
    const bool same_conn = conn >= 0 && conn == connector, same_level = lvl >= 0 && lvl == level;
    for (const std::string &e : uci_charging_profiles_properties(slot)) {
      if (e.find("TxProfile") != std::string::npos) {
        LOGINFO("Txprofile found: %s", e.c_str());
        // Profiles of the same purpose stack by level: only one of the
        // same connector and level is replaced.
        if (starts(purpose, "TxProfile") && same_conn && same_level) {
          LOGINFO("also received TxProfile");
          LOGINFO("remove txprofile same stack and conn");
          return uci_charging_profiles_id(slot);
        }
        LOGINFO("dont remove txprofile diff stack and conn");
        break;
      }
      if (e.find("TxDefaultProfile") != std::string::npos) {
        LOGINFO("TxDefaultProfile found: %s", e.c_str());
        if (starts(purpose, "TxDefaultProfile") && same_conn && same_level) {
          LOGINFO("also received TxDefaultProfile");
          LOGINFO("remove TxDefaultProfile same stack and conn, id: %s", text.c_str());
          return uci_charging_profiles_id(slot);
        }
        LOGINFO("dont remove TxDefaultProfile diff stack and conn");
        break;
      }
      if (e.find("ChargePointMaxProfile") != std::string::npos) {
        LOGINFO("ChargePointMaxProfile found: %s", e.c_str());
        if (starts(purpose, "ChargePointMaxProfile") && same_level) {
          LOGINFO("also received ChargePointMaxProfile");
          LOGINFO("remove ChargePointMaxProfile same stack");
          return uci_charging_profiles_id(slot);
        }
        LOGINFO("dont remove ChargePointMaxProfile diff stack");
        break;
      }
    }
  }
  return -1;
}

// A date member: the received text when it parses, "" otherwise (logged).
std::string date_member(const rapidjson::Value &o, const char *k, bool &present) {
  const char *t = text_member(o, k);
  present = t != nullptr;
  time_t parsed = 0;
  if (!t) {
    LOGINFO("%s doesn't exist.", k);
    return {};
  }
  if (ws_parse_datetime(t, &parsed) != 0) {
    LOGINFO("error getting %s date", k);
    return {};
  }
  return t;
}

void answer_status(ubox_io &io, const std::string &id, const char *action, const char *status) {
  ws_send_callresult(io, id, action, std::string(R"({"status":")") + status + "\"}");
}

rapidjson::Document parse(const std::string &payload) {
  rapidjson::Document d;
  d.Parse(payload.c_str(), payload.size());
  return d;
}

void method_set_charging_profile(const std::string &payload, ubox_io &io, const std::string &id) {
  if (!ws_validate(payload, "SetChargingProfile", false)) {
    LOGERR("Validation SetChargingProfile Tx failed");
    return;
  }
  LOGDEBUG("INCOMING: SetChargingProfile");
  const int cp = point_of(io);
  if (cp < 0) return;
  rapidjson::Document d = parse(payload);
  if (d.HasParseError() || !d.IsObject()) return;
  const char *status = "Rejected";
  charging_profile_options opt;
  auto profile = d.FindMember("csChargingProfiles");
  if (!no_profiles() && profile != d.MemberEnd()) {
    int_member(d, "connectorId", opt.connector_id);
    opt.add_timeout_ms = opt.del_timeout_ms = kSetTimeoutMs;
    int lc = -1;
    const char *purpose = text_member(profile->value, "chargingProfilePurpose");
    // The charge point's maximum is the whole point's: connector 0 only.
    const bool point_max = starts(purpose, "ChargePointMaxProfile");
    if (point_max && opt.connector_id != 0)
      LOGERR("ChargePointMaxProfile refused: connector %d is not the charge point (0)", opt.connector_id);
    else if (lc_of(cp, opt.connector_id, opt.lc, &lc) &&
             (!starts(purpose, "TxProfile") || txprofile_has_transaction(cp, lc, opt.connector_id, profile->value)) &&
             charging_profile_install(cp, profile->value, opt) == 0)
      status = "Accepted";
  }
  answer_status(io, id, "SetChargingProfile", status);
}

// Whether an installed profile meets every criterion present ({}: any
// profile with properties).
struct clear_criteria {
  bool has_conn = false, has_level = false;
  int conn = 0, level = 0;
  const char *purpose = nullptr;
};
bool clear_matches(int slot, const clear_criteria &c) {
  if (uci_charging_profiles_properties(slot).empty()) return false;
  if (c.has_conn && uci_charging_profiles_connector(slot) != c.conn) return false;
  if (c.has_level && uci_charging_profiles_level(slot) != c.level) return false;
  if (c.purpose && uci_charging_profiles_purpose(slot).find(c.purpose) == std::string::npos) return false;
  return true;
}

void method_clear_charging_profile(const std::string &payload, ubox_io &io, const std::string &id) {
  if (payload.compare(0, 2, "{}") != 0 && !ws_validate(payload, "ClearChargingProfile", false)) {
    LOGERR("Validation ClearChargingProfile Tx failed");
    return;
  }
  LOGDEBUG("INCOMING: ClearChargingProfile");
  if (no_profiles()) {
    answer_status(io, id, "ClearChargingProfile", "Unknown");
    return;
  }
  const int cp = point_of(io);
  if (cp < 0) return;
  rapidjson::Document d = parse(payload);
  if (d.HasParseError() || !d.IsObject()) return;
  const char *status = "Unknown";
  int profile_id = 0;
  if (int_member(d, "id", profile_id)) {
    if (forget_profile(cp, profile_id, kClearTimeoutMs)) status = "Accepted";
  } else {
    clear_criteria c;
    c.has_conn = int_member(d, "connectorId", c.conn);
    c.has_level = int_member(d, "stackLevel", c.level);
    c.purpose = text_member(d, "chargingProfilePurpose");
    if (c.has_conn) LOGINFO("delte cp due to conn");
    if (c.has_level) LOGINFO("delte cp due to level");
    if (c.purpose) LOGINFO("delte cp due to purpose");
    if (!c.has_conn && !c.has_level && !c.purpose) LOGINFO("delte entire cp");
    std::vector<int> gone;
    for (const std::string &text : uci_charging_profiles_list()) {
      LOGINFO("cp id: %s", text.c_str());
      const int slot = uci_charging_profiles_slot(std::atoi(text.c_str()));
      if (slot >= 0 && clear_matches(slot, c)) gone.push_back(uci_charging_profiles_id(slot));
    }
    for (int g : gone)
      if (forget_profile(cp, g, kClearTimeoutMs)) status = "Accepted";
  }
  answer_status(io, id, "ClearChargingProfile", status);
}

void method_get_composite_schedule(const std::string &payload, ubox_io &io, const std::string &id) {
  if (!ws_validate(payload, "GetCompositeSchedule", false)) {
    LOGERR("Validation GetCompositeSchedule Tx failed");
    return;
  }
  LOGDEBUG("INCOMING: GetCompositeSchedule");
  if (no_profiles()) {
    answer_status(io, id, "GetCompositeSchedule", "Rejected");
    return;
  }
  const int cp = point_of(io);
  if (cp < 0) return;
  rapidjson::Document d = parse(payload);
  if (d.HasParseError() || !d.IsObject()) return;
  int connector = 0, duration = 0, lc_index = -1;
  int_member(d, "connectorId", connector);
  std::string lc;
  if (!lc_of(cp, connector, lc, &lc_index)) {
    answer_status(io, id, "GetCompositeSchedule", "Rejected");
    return;
  }
  int_member(d, "duration", duration);
  const char *unit = text_member(d, "chargingRateUnit");
  if (!unit) LOGINFO("chargingRateUnit doesn't exist.");
  // The load manager's periods run from the moment it is asked: the answer
  // names that moment, the connector and the duration.
  composite_request req;
  req.message_id = id;
  req.unit = starts(unit, "W") ? 1 : 0;
  req.connector_id = connector;
  req.start = time(nullptr);
  req.duration = duration;
  // A connector without a transaction: the Relative profiles that a
  // transaction starting now would get count from now, for this answer
  // only (given before the question, taken after it).
  std::vector<std::string> for_now;
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  if (lc_index >= 0 && cfg && !uci_chargingpoint_connector_session_get(cfg, lc_index + 1)) {
    for (const std::string &text : uci_charging_profiles_list()) {
      const int slot = uci_charging_profiles_slot(std::atoi(text.c_str()));
      if (slot < 0 || !per_transaction(slot) || !covers(slot, connector)) continue;
      for (const charging_profile_rule &r : transaction_rules(cp, slot, lc_index, static_cast<time_t>(req.start)))
        if (load_manager.add_rule) load_manager.add_rule(kSetTimeoutMs, r);
      for_now.push_back(transaction_rule_id(slot, lc_index));
    }
  }
  // Answered when the load manager's reply arrives; without a load manager
  // on the bus, or a reply that makes no schedule, the answer is Rejected.
  const int st = load_manager.composite
                     ? load_manager.composite(kCompositeTimeoutMs, io, req, cp_serial(cp).c_str(), lc.c_str())
                     : -1;
  for (const std::string &rule_id : for_now) del_rules(kSetTimeoutMs, cp_serial(cp), rule_id);
  if (st != 0) {
    LOGERR("no composite schedule from the load manager (%d)", st);
    answer_status(io, id, "GetCompositeSchedule", "Rejected");
  }
}

}  // namespace

void ws_set_load_manager(const ws_load_manager &ops) { load_manager = ops; }

std::string F_cron_generator(int weekly, const char *start, int offset) {
  static const char *const days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  time_t t = 0;
  struct tm tm {};
  char buf[64];
  if (!start || ws_parse_datetime(start, &t) != 0) {
    LOGINFO("error getting startSchedule date");
    t = offset;
    gmtime_r(&t, &tm);
    std::snprintf(buf, sizeof buf, "%d %d %d * * ?", tm.tm_sec, tm.tm_min, tm.tm_hour);
    return buf;
  }
  t += offset;
  gmtime_r(&t, &tm);
  if (weekly)
    std::snprintf(buf, sizeof buf, "%d %d %d ? * %s", tm.tm_sec, tm.tm_min, tm.tm_hour, days[tm.tm_wday % 7]);
  else
    std::snprintf(buf, sizeof buf, "%d %d %d * * ?", tm.tm_sec, tm.tm_min, tm.tm_hour);
  return buf;
}

int charging_profile_install(int cp, const rapidjson::Value &profile, const charging_profile_options &opt) {
  const std::string sn = cp >= 0 && cp < kChargingPoints ? cp_serial(cp) : std::string();
  int id = -1, level = 0;
  const char *purpose = text_member(profile, "chargingProfilePurpose");
  const char *kind = text_member(profile, "chargingProfileKind");
  const rapidjson::Value *sched_v = member(profile, "chargingSchedule");
  if (!uci_charging_profiles_loaded() || sn.empty() || !int_member(profile, "stackLevel", level) || !purpose || !kind ||
      !sched_v || !sched_v->IsObject()) {
    LOGERR("charging profile refused: incomplete");
    return -1;
  }
  const rapidjson::Value *id_v = member(profile, "chargingProfileId");
  if (!id_v || !id_v->IsInt() || id_v->GetInt() < 0) {
    LOGERR("charging profile refused: chargingProfileId is no valid id");
    return -1;
  }
  id = id_v->GetInt();
  const rapidjson::Value &sched = *sched_v;

  // Everything is worked out first; nothing changes until it all fits.
  int transaction = 0;
  if (!int_member(profile, "transactionId", transaction)) LOGINFO("TransactionId doesn't exist.");
  std::vector<std::string> properties = {"conn_" + std::to_string(opt.connector_id), "level_" + std::to_string(level),
                                         std::string("Purp_") + purpose, std::string("kind_") + kind};
  charging_profile_rule rule;
  rule.sn = sn;
  rule.lc = opt.lc;
  rule.prio = level;
  rule.id = std::to_string(id);
  if (starts(purpose, "TxProfile")) {
    rule.purposes = "2current";
    rule.once = true;
    LOGINFO("once profile");
  } else if (starts(purpose, "TxDefaultProfile")) {
    rule.purposes = "3default";
  } else {
    rule.purposes = "1max";
  }
  int weekly = opt.default_weekly;
  if (const char *r = text_member(profile, "recurrencyKind")) {
    properties.push_back(std::string("recurrency_") + r);
    weekly = starts(r, "Daily") ? 0 : 1;
  } else {
    LOGINFO("recurrencyKind doesn't exist.");
  }
  bool present = false;
  rule.from = date_member(profile, "validFrom", present);
  if (present) properties.push_back("validFrom_" + rule.from);
  rule.to = date_member(profile, "validTo", present);
  if (present) properties.push_back("validTo_" + rule.to);

  std::vector<std::string> schedule;
  int duration = 0;
  if (int_member(sched, "duration", duration))
    schedule.push_back("duration_" + std::to_string(duration));
  else
    LOGINFO("duration doesn't exist.");
  std::string start;
  time_t parsed = 0;
  if (const char *s = text_member(sched, "startSchedule")) {
    schedule.push_back(std::string("startSchedule_") + s);
    if (ws_parse_datetime(s, &parsed) == 0) {
      start = s;
    } else {
      LOGINFO("error getting startSchedule date");
    }
  } else {
    LOGINFO("startSchedule doesn't exist.");
  }
  // Recurring schedules repeat daily or weekly; Absolute and Relative ones
  // happen once, each period from one moment on, the last one holding to
  // the schedule's end (or for good without a duration). An Absolute
  // schedule without a start, and a Relative ChargePointMaxProfile, count
  // from now; a Relative TxProfile or TxDefaultProfile from the start of
  // each transaction it covers (given below and at each start).
  const bool recurring = starts(kind, "Recurring");
  if (start.empty() && !recurring) {
    start = ws_format_datetime(time(nullptr));
    LOGINFO("Set from now time");
  }
  time_t start_at = 0;
  ws_parse_datetime(start.c_str(), &start_at);
  const char *unit = text_member(sched, "chargingRateUnit");
  schedule.push_back(std::string("chargingRateUnit_") + (unit ? unit : ""));
  const bool amps = unit && unit[0] == 'A';

  std::vector<charging_profile_rule> rules;
  const rapidjson::Value *periods_v = member(sched, "chargingSchedulePeriod");
  if (periods_v && periods_v->IsArray()) {
    const auto &periods = *periods_v;
    const int n = std::min(static_cast<int>(periods.Size()), kPeriodsMax);
    if (n < static_cast<int>(periods.Size())) LOGINFO("%u periods, the first %d used", periods.Size(), kPeriodsMax);
    for (int i = 0; i < n; ++i) {
      const rapidjson::Value &p = periods[static_cast<rapidjson::SizeType>(i)];
      int start_period = 0;
      int_member(p, "startPeriod", start_period);
      if (i == 0) LOGINFO("StartPeriod : %d", start_period);
      const rapidjson::Value *lim = member(p, "limit");
      const double limit = lim && lim->IsNumber() ? lim->GetDouble() : 0.0;
      charging_profile_rule r = rule;
      set_limit(r, amps, limit);
      LOGINFO("size list : %d, startPeriod: %d, limit: %f", i, start_period, limit);
      schedule.push_back("startPeriod_" + std::to_string(start_period) + "_limit_" + format_limit(limit));
      if (i == n - 1 && duration > 0) {
        r.duration = clamp32(std::max<int64_t>(0, static_cast<int64_t>(duration) - start_period));
        LOGINFO("sch duration: %d", r.duration);
      }
      r.cronexpr = recurring ? F_cron_generator(weekly, start.c_str(), start_period)
                             : ws_format_datetime(start_at + start_period);
      LOGINFO("cron expresion: %s", r.cronexpr.c_str());
      LOGINFO("lconn %s", r.lc.c_str());
      rules.push_back(r);
    }
  }
  for (const auto *list : {&properties, &schedule})
    for (const std::string &e : *list)
      if (!uci_charging_profiles_entry_ok(e)) {
        LOGERR("charging profile %d refused: entry of %zu characters or with control characters", id, e.size());
        return -1;
      }
  const bool known = uci_charging_profiles_slot(id) >= 0;
  const int replaced = !known && opt.replace_search ? replaced_by(purpose, opt.connector_id, level) : -1;
  if (!known && replaced < 0 && uci_charging_profiles_free() == 0) {
    LOGERR("charging profile %d refused: all %d slots taken", id, kChargingProfileSlots);
    return -1;
  }

  if (known) {
    LOGINFO("first delete cp and save again");
    forget_profile(cp, id, opt.del_timeout_ms);
  } else if (replaced >= 0) {
    forget_profile(cp, replaced, opt.del_timeout_ms);
  }
  const int slot = uci_charging_profiles_CP_add(id);
  if (slot < 0) return -1;
  for (const std::string &e : properties) uci_charging_profiles_CP_property_add(id, e);
  for (const std::string &e : schedule) uci_charging_profiles_CP_schedule_add(id, e);
  if (!per_transaction(slot)) {
    for (const charging_profile_rule &r : rules)
      if (load_manager.add_rule) load_manager.add_rule(opt.add_timeout_ms, r);
    return 0;
  }
  // The transactions running now that it covers: a TxProfile's own (a
  // remote start's waits for its transaction), each one of a
  // TxDefaultProfile's connectors.
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  for (int k = 0; cfg && k < cp_logical_connector_count(cp); ++k) {
    const int ocpp_id = cp_lc_session_ocpp_id(cp, k);
    if (!uci_chargingpoint_connector_session_get(cfg, k + 1) || !covers(slot, ocpp_id)) continue;
    if (is_tx_profile(slot) && uci_charging_profiles_connector(slot) == 0) continue;
    const time_t started = uci_chargingpoint_connector_session_start_get(cfg, k + 1);
    give_transaction(cp, slot, k, started > 0 ? started : time(nullptr), opt.add_timeout_ms, false);
  }
  return 0;
}

int remote_start_charging_profile(int cp, const rapidjson::Value &profile, int connector_id, const std::string &lc) {
  if (no_profiles()) {
    LOGINFO("charging profile of the remote start skipped");
    return -1;
  }
  charging_profile_options opt;
  opt.lc = lc;
  opt.connector_id = connector_id;
  opt.default_weekly = 1;
  opt.add_timeout_ms = opt.del_timeout_ms = kRemoteStartTimeoutMs;
  opt.replace_search = false;
  if (charging_profile_install(cp, profile, opt) == 0) return 0;
  LOGINFO("charging profile of the remote start skipped");
  return -1;
}

void charging_profiles_session_start(const char *serial, int lc, int ocpp_id, int64_t started) {
  int cp = 0;
  while (cp < kChargingPoints && (!serial || !*serial || cp_serial(cp) != serial)) ++cp;
  if (cp == kChargingPoints || lc < 0 || lc >= cp_logical_connector_count(cp) || cp_lc_name(cp, lc).empty() ||
      !uci_charging_profiles_loaded())
    return;
  std::vector<int> slots;
  for (const std::string &text : uci_charging_profiles_list()) {
    const int slot = uci_charging_profiles_slot(std::atoi(text.c_str()));
    if (slot >= 0 && per_transaction(slot) && covers(slot, ocpp_id)) slots.push_back(slot);
  }
  for (int slot : slots) give_transaction(cp, slot, lc, static_cast<time_t>(started), kClearTimeoutMs, true);
}

void charging_profiles_session_end(int cp, int lc, int ocpp_id) {
  // Every TxProfile of the session's connector goes (they stack by level),
  // and those of the whole point (a remote start's without a connector),
  // with their rules at the load manager, as a cleared profile's go. The
  // Relative TxDefaultProfiles stay; what they gave this transaction goes.
  const std::string sn = cp >= 0 && cp < kChargingPoints ? cp_serial(cp) : std::string();
  std::vector<int> gone;
  for (const std::string &text : uci_charging_profiles_list()) {
    LOGINFO("cp id: %s", text.c_str());
    const int slot = uci_charging_profiles_slot(std::atoi(text.c_str()));
    const std::string purpose = uci_charging_profiles_purpose(slot);
    if (!sn.empty() && lc >= 0 && per_transaction(slot) && !is_tx_profile(slot) && covers(slot, ocpp_id))
      del_rules(kClearTimeoutMs, sn, transaction_rule_id(slot, lc));
    if (purpose.find("TxProfile") == std::string::npos) continue;
    LOGINFO("Txprofile found: %s", purpose.c_str());
    const int conn = uci_charging_profiles_connector(slot);
    if (conn == 0 || (ocpp_id >= 0 && conn == ocpp_id)) {
      LOGINFO("remove txprofile same conn");
      gone.push_back(uci_charging_profiles_id(slot));
    } else {
      LOGINFO("dont remove txprofile diff conn, uci: %d pcid: %d", conn, ocpp_id);
    }
  }
  for (int id : gone) forget_profile(cp, id, kClearTimeoutMs);
}

void ws_smart_charging_services_register() {
  ws_register_request_handler("SetChargingProfile", method_set_charging_profile);
  ws_register_request_handler("ClearChargingProfile", method_clear_charging_profile);
  ws_register_request_handler("GetCompositeSchedule", method_get_composite_schedule);
}
