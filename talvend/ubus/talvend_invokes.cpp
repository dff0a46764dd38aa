#include "talvend_invokes.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "history.h"
#include "log.h"
#include "root.h"
#include "validate.h"

namespace {

enum invoke_op {
  INV_GET_SIM_INFO,
  INV_RENOVAD_GET_CONFIGURATION,
  INV_RENOVAD_SET_CONFIGURATION,
  INV_GET_LOGICAL_CONNECTOR,
  INV_UCI_GET,
  INV_SET_CONFIGURATION,
  INV_GET_FSM,
  INV_SET_FSM,
  INV_GET_UID,
  INV_GET_PLUGGED,
  INV_SET_LOCK_DOOR,
  INV_SET_LOCK_M3,
  INV_ADD_CHARGING_PROFILE_RULE,
  INV_DEL_CHARGING_PROFILE_RULE,
  INV_GET_COMPOSITE_SCHEDULE,
  INV_QUELMARD_SET_CONFIGURATION,
  INV_LIST,
  INV_REBOOT,
  INV_COUNT
};

// One call: its fixed object (nullptr: the caller names it), its method and
// what a failed look-up logs (the object's name fills a "%s").
struct invoke_def {
  const char *object;
  const char *method;
  const char *lookup_failed;
};

const invoke_def invokes[INV_COUNT] = {
    {"cellmond", "info", "Failed to look up cellmond object"},
    {"renovad", "get_configuration", "Failed to look up renovad object"},
    {"renovad", "set_configuration", "Failed to look up renovad object"},
    {nullptr, "get_logical_connector", "Failed to look up chargingpoint object"},
    {nullptr, "get", "Failed to look up %s object"},
    {nullptr, "set_configuration", "Failed to look up chargingpoint object"},
    {nullptr, "get_fsm", "Failed to look up logicalconn object %s"},
    {nullptr, "set_fsm", "Failed to look up logicalconn object"},
    {nullptr, "get_uid", "Failed to look up logicalconn object"},
    {nullptr, "get_plugged", "Failed to look up logicalconn object"},
    {nullptr, "set_lock_door", "Failed to look up physicalconn object"},
    {nullptr, "set_lock_m3", "Failed to look up physicalconn object"},
    {"quelmard", "add_charging_profile_rule", "Failed to look up quelmard object"},
    {"quelmard", "del_charging_profile_rule", "Failed to look up quelmard object"},
    {"quelmard", "get_composite_schedule", "Failed to look up quelmard object"},
    {"quelmard", "set_configuration", "Failed to look up quelmard object"},
    {nullptr, "list", "Failed to look up service object"},
    {nullptr, "reboot", "Failed to look up system object %s"},
};

void log_lookup_failed(const char *fmt, const std::string &object) {
  if (std::strstr(fmt, "%s"))
    log_print(LOG_LEVEL_ERR, "tag", __FILE__, __LINE__, __func__, fmt, object.c_str());
  else
    log_print(LOG_LEVEL_ERR, "tag", __FILE__, __LINE__, __func__, "%s", fmt);
}

int call(bus::Context &ctx, invoke_op op, const char *object, const bus::Blob &msg,
         const bus::DataCallback &cb, int timeout_ms) {
  const invoke_def &d = invokes[op];
  std::string name = d.object ? d.object : (object ? object : "");
  uint32_t id = 0;
  if (name.empty() || ctx.lookup_id(name, id) != bus::STATUS_OK) {
    log_lookup_failed(d.lookup_failed, name);
    return kLookupFailed;
  }
  return ctx.invoke(id, d.method, msg, cb, timeout_ms);
}

// Copies a string member of a reply, cut to max characters.
void copy_string(const bus::Blob &reply, const char *field, std::string &out, size_t max) {
  auto a = reply.find(field);
  if (!a || a->type != bus::STRING) return;
  std::string_view v = a->str();
  out.assign(v.substr(0, max));
}

// Copies a boolean member of a reply (a bool or an integer) as 0 or 1.
void copy_flag(const bus::Blob &reply, const char *field, uint8_t &out) {
  auto a = reply.find(field);
  if (!a) return;
  if (a->type == bus::BOOL || a->type == bus::INT8 || a->type == bus::INT16 ||
      a->type == bus::INT32 || a->type == bus::INT64)
    out = a->integer() != 0 ? 1 : 0;
}

// ---- composite schedule ----

struct schedule_context {
  ubox_io *io = nullptr;
  composite_request req;
};
schedule_context schedule_ctx;
std::array<schedule_period, kSchedulePeriods> schedule_periods{};
int schedule_count = 0;
callresult_sink schedule_sink = nullptr;
bool schedule_answered = false;  // the last reply made a valid CALLRESULT

const char *const kCompositeSchema = "/etc/talvend/wsjson_schemas/GetCompositeScheduleResponse.json";

void get_composite_schedule_cb(const bus::Blob &reply) {
  schedule_periods = {};
  LOGINFO("rem: %d", static_cast<int>(reply.bytes().size()));
  int n = 0;
  for (const bus::Attr &a : reply) {
    std::string name(a.name);
    int32_t value = static_cast<int32_t>(a.integer());
    LOGDEBUG("%d", n);
    LOGDEBUG("table: %s", name.c_str());
    LOGDEBUG("parse table: %d", value);
    int period = n / 3;
    if (period < kSchedulePeriods) {
      schedule_period &p = schedule_periods[static_cast<size_t>(period)];
      if (name.compare(0, 8, "duration") == 0)
        p.duration = value;
      else if (name.compare(0, 4, "amps") == 0)
        p.amps = value;
      else if (name.compare(0, 5, "power") == 0)
        p.power = value;
      if (n % 3 == 2)
        LOGDEBUG("schedules for pos: %d, %d, %d, %d", p.duration, p.amps, p.power, period);
    }
    ++n;
  }
  schedule_count = std::min(n / 3, kSchedulePeriods);
  if (schedule_count == 0) {
    // A schedule of no period says nothing: the request is refused instead.
    LOGERR("composite schedule without periods");
    return;
  }
  // Each period starts where the one before ended: summed in 64 bits and
  // held within 32 (a negative duration counts as none).
  for (int i = 1; i < schedule_count; ++i) {
    auto &prev = schedule_periods[static_cast<size_t>(i - 1)];
    const int64_t start = static_cast<int64_t>(prev.startPeriod) + std::max<int64_t>(prev.duration, 0);
    schedule_periods[static_cast<size_t>(i)].startPeriod = static_cast<int32_t>(std::min<int64_t>(start, INT32_MAX));
  }

  std::string frame = composite_schedule_callresult(schedule_ctx.req, schedule_periods.data(), schedule_count);
  // The payload is the array's third member: from its first "{" up to the
  // array's closing bracket, which is not part of it.
  size_t brace = frame.find('{');
  std::string payload;
  if (brace != std::string::npos && brace < 1024 && frame.size() > brace + 1)
    payload = frame.substr(brace, frame.size() - brace - 1);
  if (payload.empty() || !F_Validate_json(payload.c_str(), kCompositeSchema)) {
    LOGERR("Validation Get composite Response failed");
    return;
  }
  schedule_answered = true;
  if (schedule_sink) schedule_sink(schedule_ctx.io, frame);
}

}  // namespace

std::string remote_object_name(const char *sn, const char *object) {
  std::string host = station::hostname();
  if (sn && *sn && host != sn && host.rfind("0T3", 0) != 0 && host.rfind("0T4", 0) != 0)
    return std::string(sn) + "/" + object;
  return object;
}

int ubus_get_sim_info_invoke(bus::Context &ctx, int timeout_ms, std::string &iccid,
                             std::string &imsi) {
  bus::Blob msg;
  return call(ctx, INV_GET_SIM_INFO, nullptr, msg,
              [&](const bus::Blob &r) {
                copy_string(r, "iccid", iccid, kSimFieldMax);
                copy_string(r, "imsi", imsi, kSimFieldMax);
              },
              timeout_ms);
}

int ubus_renovad_get_configuration_invoke(bus::Context &ctx, int timeout_ms, uint8_t &automatic) {
  bus::Blob msg;
  return call(ctx, INV_RENOVAD_GET_CONFIGURATION, nullptr, msg,
              [&](const bus::Blob &r) {
                copy_flag(r, "auto", automatic);
                LOGINFO("auto detected: %d", automatic);
              },
              timeout_ms);
}

int ubus_renovad_set_configuration_invoke(bus::Context &ctx, int timeout_ms, bool automatic) {
  bus::Blob msg;
  msg.add_bool("auto", automatic);
  return call(ctx, INV_RENOVAD_SET_CONFIGURATION, nullptr, msg, {}, timeout_ms);
}

int ubus_get_logical_connector_invoke(bus::Context &ctx, int timeout_ms, const char *object,
                                      std::string &logical_connector) {
  bus::Blob msg;
  return call(ctx, INV_GET_LOGICAL_CONNECTOR, object, msg,
              [&](const bus::Blob &r) {
                copy_string(r, "logical_connector", logical_connector, kInvokeTextMax);
                LOGINFO("logical_connector %s\n", logical_connector.c_str());
              },
              timeout_ms);
}

int ubus_uci_get_invoke(bus::Context &ctx, int timeout_ms, const char *sn, const char *config,
                        const char *section, const char *option, std::string &value) {
  bus::Blob msg;
  msg.add_string("config", config ? config : "");
  msg.add_string("section", section ? section : "");
  msg.add_string("option", option ? option : "");
  std::string object = remote_object_name(sn, "uci");
  return call(ctx, INV_UCI_GET, object.c_str(), msg,
              [&](const bus::Blob &r) { copy_string(r, "value", value, kInvokeTextMax); },
              timeout_ms);
}

int ubus_set_configuration_invoke(bus::Context &ctx, int timeout_ms, const char *serial,
                                  bool remote_auth, int32_t client,
                                  bool stop_transaction_on_ev_side_disconnect,
                                  int32_t connection_timeout) {
  bus::Blob msg;
  msg.add_bool("remote_auth", remote_auth);
  msg.add_int("client", client);
  msg.add_bool("stop_transaction_on_ev_side_disconnect", stop_transaction_on_ev_side_disconnect);
  msg.add_int("connection_timeout", connection_timeout);
  return call(ctx, INV_SET_CONFIGURATION, serial, msg, {}, timeout_ms);
}

int ubus_get_fsm_invoke(bus::Context &ctx, int timeout_ms, const char *lc, std::string &fsm) {
  bus::Blob msg;
  return call(ctx, INV_GET_FSM, lc, msg,
              [&](const bus::Blob &r) { copy_string(r, "fsm", fsm, kInvokeTextMax); }, timeout_ms);
}

int ubus_set_fsm_invoke(bus::Context &ctx, int timeout_ms, const char *lc, const char *fsm) {
  bus::Blob msg;
  msg.add_string("fsm", fsm ? fsm : "");
  return call(ctx, INV_SET_FSM, lc, msg, {}, timeout_ms);
}

int ubus_get_uid_invoke(bus::Context &ctx, int timeout_ms, const char *lc, std::string &uid) {
  bus::Blob msg;
  return call(ctx, INV_GET_UID, lc, msg,
              [&](const bus::Blob &r) {
                copy_string(r, "uid", uid, kInvokeTextMax);
                LOGINFO("uid %s\n", uid.c_str());
              },
              timeout_ms);
}

int ubus_get_plugged_invoke(bus::Context &ctx, int timeout_ms, const char *lc, uint8_t &plugged) {
  bus::Blob msg;
  return call(ctx, INV_GET_PLUGGED, lc, msg,
              [&](const bus::Blob &r) { copy_flag(r, "plugged", plugged); }, timeout_ms);
}

int ubus_set_lock_door_invoke(bus::Context &ctx, int timeout_ms, const char *pc, bool door) {
  bus::Blob msg;
  msg.add_bool("door", door);
  return call(ctx, INV_SET_LOCK_DOOR, pc, msg, {}, timeout_ms);
}

int ubus_set_lock_m3_invoke(bus::Context &ctx, int timeout_ms, const char *pc, bool lockm3) {
  bus::Blob msg;
  msg.add_bool("lockm3", lockm3);
  return call(ctx, INV_SET_LOCK_M3, pc, msg, {}, timeout_ms);
}

int ubus_add_charging_profile_rule_invoke(bus::Context &ctx, int timeout_ms,
                                          const charging_profile_rule &r) {
  LOGINFO("sn: %s, lc: %s, prio: %d, purposes: %s, id: %s, from: %s, to: %s, cronexpr: %s, "
          "amps: %d, power: %d, once: %d, duration: %d",
          r.sn.c_str(), r.lc.c_str(), r.prio, r.purposes.c_str(), r.id.c_str(), r.from.c_str(),
          r.to.c_str(), r.cronexpr.c_str(), r.amps, r.power, r.once ? 1 : 0, r.duration);
  bus::Blob msg;
  msg.add_string("sn", r.sn);
  msg.add_string("lc", r.lc);
  msg.add_int("prio", r.prio);
  msg.add_string("purposes", r.purposes);
  msg.add_string("id", r.id);
  msg.add_string("from", r.from);
  msg.add_string("to", r.to);
  msg.add_string("cronexpr", r.cronexpr);
  msg.add_int("amps", r.amps);
  msg.add_int("power", r.power);
  msg.add_bool("once", r.once);
  msg.add_int("duration", r.duration);
  return call(ctx, INV_ADD_CHARGING_PROFILE_RULE, nullptr, msg, {}, timeout_ms);
}

int ubus_del_charging_profile_rule_invoke(bus::Context &ctx, int timeout_ms, const char *sn,
                                          const char *lc, int32_t prio, const char *id) {
  bus::Blob msg;
  msg.add_string("sn", sn ? sn : "");
  msg.add_string("lc", lc ? lc : "");
  msg.add_int("prio", prio);
  msg.add_string("id", id ? id : "");
  return call(ctx, INV_DEL_CHARGING_PROFILE_RULE, nullptr, msg, {}, timeout_ms);
}

std::string composite_schedule_callresult(const composite_request &req,
                                          const schedule_period *periods, int count) {
  int64_t covered = 0;
  for (int i = 0; i < count; ++i) covered += periods[i].duration;
  covered = std::clamp<int64_t>(covered, 0, INT32_MAX);
  const int64_t duration = req.duration > 0 && req.duration < covered ? req.duration : covered;
  char start[32];
  events_time_iso8601(req.start, start, sizeof start);
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartArray();
  w.Int(3);
  w.String(req.message_id.c_str(), static_cast<rapidjson::SizeType>(req.message_id.size()));
  w.StartObject();
  w.Key("status");
  w.String("Accepted");
  w.Key("connectorId");
  w.Int(req.connector_id);
  w.Key("scheduleStart");
  w.String(start);
  w.Key("chargingSchedule");
  w.StartObject();
  w.Key("duration");
  w.Int64(duration);
  w.Key("chargingRateUnit");
  w.String(req.unit == 1 ? "W" : "A");
  w.Key("chargingSchedulePeriod");
  w.StartArray();
  for (int i = 0; i < count; ++i) {
    w.StartObject();
    w.Key("startPeriod");
    w.Int(periods[i].startPeriod);
    w.Key("limit");
    w.Int(req.unit == 1 ? periods[i].power : periods[i].amps);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.EndArray();
  return sb.GetString();
}

int composite_schedule_last(std::array<schedule_period, kSchedulePeriods> &periods) {
  periods = schedule_periods;
  return schedule_count;
}

void talvend_invokes_set_callresult_sink(callresult_sink sink) { schedule_sink = sink; }

int ubus_get_composite_schedule_invoke(bus::Context &ctx, int timeout_ms, ubox_io *io,
                                       const composite_request &req, const char *sn,
                                       const char *lc) {
  schedule_ctx.io = io;
  schedule_ctx.req = req;
  LOGINFO("invoke %s", sn ? sn : "");
  LOGINFO("invoke %s", lc ? lc : "");
  LOGINFO("invoke %d", req.duration);
  bus::Blob msg;
  msg.add_string("sn", sn ? sn : "");
  msg.add_string("lc", lc ? lc : "");
  msg.add_int("duration", req.duration);
  schedule_answered = false;
  int st = call(ctx, INV_GET_COMPOSITE_SCHEDULE, nullptr, msg, get_composite_schedule_cb, timeout_ms);
  return st == bus::STATUS_OK && !schedule_answered ? static_cast<int>(bus::STATUS_NO_DATA) : st;
}

int ubus_quelmard_set_configuration_invoke(bus::Context &ctx, int timeout_ms, const char *json) {
  LOGINFO("smartcharging request: %s", json ? json : "");
  bus::Blob msg;
  if (!json || !bus::from_json(json, msg)) {
    LOGERR("smartcharging request is not a JSON object");
    return bus::STATUS_INVALID_ARGUMENT;
  }
  return call(ctx, INV_QUELMARD_SET_CONFIGURATION, nullptr, msg, {}, timeout_ms);
}

int ubus_list_invoke(bus::Context &ctx, int timeout_ms, const char *sn, const char *name,
                     bool verbose, uint8_t &present) {
  LOGINFO("ubus list invoke with sn: %s", sn ? sn : "");
  std::string object = "service";
  if (sn && *sn) {
    object = (std::string(sn) + "/service").substr(0, 20);
    LOGINFO("ubus list invoke with sn_service: %s", object.c_str());
  }
  present = 0;
  bus::Blob msg;
  msg.add_string("name", name ? name : "");
  msg.add_bool("verbose", verbose);
  return call(ctx, INV_LIST, object.c_str(), msg,
              [&](const bus::Blob &r) { present = bus::to_json(r) != "{}" ? 1 : 0; }, timeout_ms);
}

int ubus_reboot_invoke(bus::Context &ctx, int timeout_ms, const char *sn, int32_t timeout_s) {
  bus::Blob msg;
  msg.add_int("timeout", timeout_s);
  std::string object = remote_object_name(sn, "system");
  return call(ctx, INV_REBOOT, object.c_str(), msg, {}, timeout_ms);
}
