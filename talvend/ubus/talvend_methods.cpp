/*
 * Serves the daemon's bus object: status and configuration queries, configuration changes and the
 * clearing of stored messages. One table, config_fields, drives the parse policy, the answer of
 * get_configuration and the applying of set_configuration, so a field is added in one place. A
 * changed field that needs a new connection sets restart_timer once the reply has been given, and
 * the timer's callback ends the process. The script runner keeps its child processes in a list
 * until a later call sweeps them out. The callbacks share these file-level objects without a lock.
 */
#include "talvend_methods.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

#include "chargingpoint.h"
#include "kvspool.h"
#include "log.h"
#include "loop.h"
#include "queue.h"
#include "root.h"
#include "talvendfsm.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"
#include "whitelist.h"
#include "wsjson.h"

namespace {

constexpr int kRestartDelayMs = 200;

// ---- the set_configuration / get_configuration table ----

enum field_kind { K_TEXT, K_NUM, K_BOOL, K_PASSWORD, K_DEBUGLEVEL };

// One field: its bus name and type, how it reaches its option, whether a
// change needs the restart, the range a number must have and how the field
// is logged (nullptr: "<field> %s" or "<field> %d").
struct config_field {
  const char *name;
  bus::Type type;
  field_kind kind;
  bool restart;
  const char *log_fmt;
  // Used for the K_TEXT and K_PASSWORD kinds and null for the others, so the switch on kind must
  // pick the accessor before it is called. The getter's result is compared as a C string and must
  // not be null.
  const char *(*get_text)();
  int (*set_text)(const char *);
  // Used for K_NUM and K_BOOL, and null for the others. Values travel as int64_t whatever the
  // option's own type is, which lets one pair of signatures serve all numeric options.
  int64_t (*get_num)();
  int (*set_num)(int64_t);
  // Both bounds are inclusive and are checked before set_num. Text entries carry 0, 0, which
  // nothing reads.
  int64_t min, max;
};

// The bus name and the option name are separate arguments because some differ: stoptx_sampled_data
// is stored through stop_tx_sampled_data. The first is turned into a string, the second is pasted
// into the accessor names, so a misspelt option fails to compile.
#define TEXT_FIELD(field, option, restart, fmt)                                                   \
  {#field, bus::STRING, K_TEXT, restart, fmt, uci_talvend_internal_##option##_get,                \
   uci_talvend_internal_##option##_set, nullptr, nullptr, 0, 0}
// The lambdas capture nothing, so they convert to the plain function pointers of config_field. The
// setter narrows to the type its getter returns; lo and hi must therefore fit that type, because
// the range check in apply_field is what keeps the cast from changing the value. A 16-bit option
// given 65536 would otherwise become 0.
#define NUM_FIELD(field, option, restart, fmt, lo, hi)                                            \
  {#field, bus::INT32, K_NUM, restart, fmt, nullptr, nullptr,                                     \
   []() -> int64_t { return uci_talvend_internal_##option##_get(); },                             \
   [](int64_t v) {                                                                                \
     return uci_talvend_internal_##option##_set(                                                  \
         static_cast<decltype(uci_talvend_internal_##option##_get())>(v));                        \
   },                                                                                             \
   lo, hi}
// Booleans pass through the numeric accessors as 0 or 1, and none of them asks for a restart.
#define BOOL_FIELD(field, option)                                                                 \
  {#field, bus::BOOL, K_BOOL, false, nullptr, nullptr, nullptr,                                   \
   []() -> int64_t { return uci_talvend_internal_##option##_get() ? 1 : 0; },                     \
   [](int64_t v) { return uci_talvend_internal_##option##_set(v != 0); }, 0, 1}

constexpr int64_t U16 = 65535, U8 = 255, I32_MIN = INT32_MIN, I32_MAX = INT32_MAX;

// The order matters within one run only: entry k here is policy entry k and parsed attribute k in
// ubus_set_configuration_cb. Fields whose bounds are I32_MIN and I32_MAX accept whatever a 32-bit
// attribute can hold.
const config_field config_fields[] = {
    TEXT_FIELD(backend_url, backend_url, true, nullptr),
    NUM_FIELD(local_port, local_port, true, "local port %d", I32_MIN, I32_MAX),
    TEXT_FIELD(chargebox_serialnumber, chargeBoxSerialNumber, true, nullptr),
    NUM_FIELD(connection_timeout, connection_timeout, false, nullptr, 0, U16),
    NUM_FIELD(heartbeat_interval, heartbeat_interval, false, nullptr, 0, U16),
    NUM_FIELD(meter_interval, meter_interval, false, nullptr, 0, U16),
    NUM_FIELD(boot_retry_interval, boot_retry_interval, false, nullptr, 0, U16),
    NUM_FIELD(ping_pong_interval, ping_pong_interval, false, nullptr, 0, U16),
    NUM_FIELD(clock_aligned_data_interval, clock_aligned_data_interval, false, nullptr, 0, U16),
    NUM_FIELD(transaction_message_retry_interval, transaction_message_retry_interval, false, nullptr,
              0, U16),
    NUM_FIELD(ftp_retries_interval, ftp_retries_interval, false, nullptr, 0, U16),
    NUM_FIELD(ftp_retries, ftp_retries, false, nullptr, 0, U16),
    TEXT_FIELD(metervalues_aligned_data, metervalues_aligned_data, false, nullptr),
    TEXT_FIELD(metervalues_sampled_data, metervalues_sampled_data, false, nullptr),
    TEXT_FIELD(stoptx_aligned_data, stoptx_aligned_data, false, nullptr),
    TEXT_FIELD(stoptx_sampled_data, stop_tx_sampled_data, false, nullptr),
    BOOL_FIELD(local_auth_list_enabled, local_auth_list_enabled),
    BOOL_FIELD(local_authorize_offline, local_authorize_offline),
    BOOL_FIELD(local_preauthorize_online, local_preauthorize_online),
    BOOL_FIELD(stop_transaction_on_ev_side_disconnect, stop_transaction_on_ev_side_disconnect),
    BOOL_FIELD(stop_transaction_on_invalid_id, stop_transaction_on_invalid_id),
    BOOL_FIELD(allow_offline_tx_for_unknown_id, AllowOfflineTxForUnknownId),
    BOOL_FIELD(authorization_cache_enabled, AuthorizationCacheEnabled),
    BOOL_FIELD(authorize_remote_tx_requests, AuthorizeRemoteTxRequests),
    NUM_FIELD(transaction_message_attemps, transaction_message_attemps, false, nullptr, 0, U16),
    NUM_FIELD(client, client, false, nullptr, I32_MIN, I32_MAX),
    BOOL_FIELD(swap_uid, swap_uid),
    BOOL_FIELD(gzip_enabled, gzip_enabled),
    NUM_FIELD(max_time_charge_complete, max_time_charge_complete, false, nullptr, I32_MIN, I32_MAX),
    NUM_FIELD(max_power_charge_complete, max_power_charge_complete, false, nullptr, I32_MIN,
              I32_MAX),
    NUM_FIELD(connectors_conversion_type, connectors_conversion_type, false, nullptr, 0, U8),
    NUM_FIELD(security_profile, security_profile, true, "securityprofle: %d", 0, 3),
    TEXT_FIELD(http_auth_username, http_auth_username, true, nullptr),
    {"http_auth_password", bus::STRING, K_PASSWORD, true, nullptr,
     uci_talvend_internal_http_auth_password_get, uci_talvend_internal_http_auth_password_set,
     nullptr, nullptr, 0, 0},
    TEXT_FIELD(ssl_ca_filepath, ssl_ca_filepath, true, "ssl ca filepath %s"),
    {"debuglevel", bus::INT32, K_DEBUGLEVEL, false, "debuglevel: %d", nullptr, nullptr, nullptr,
     nullptr, I32_MIN, I32_MAX},
};
constexpr size_t kConfigFields = sizeof config_fields / sizeof config_fields[0];

// Keeps one policy entry per table entry, in table order. Skipping or reordering an entry here
// would make the handler apply a value to the wrong field.
std::vector<bus::Policy> set_configuration_policy() {
  std::vector<bus::Policy> p;
  // Booleans come as bool or as 8-bit integers: checked when read.
  for (const auto &f : config_fields) p.push_back({f.name, f.kind == K_BOOL ? bus::UNSPEC : f.type});
  return p;
}

// Null until talvend_methods_set_lc_status is called; get_status tests it in its loop condition
// and then adds no connector tables.
lc_status_fn lc_status_source = nullptr;
loop::Timeout restart_timer;
bool restart_armed_once = false;
// Owns the running scripts. Each Process sits behind its own pointer, so its address stays the
// same while the list changes, and it stays alive until its end callback has run.
std::list<std::unique_ptr<loop::Process>> scripts;

void restart_ocpp_timer_cb(loop::Timeout &) {
  LOGINFO("new ocpp settings -> restart ocpp now!");
  exit(0);
}

// ---- get_status ----

int ubus_get_status_cb(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob r;
  r.add_bool("network_online", uci_talvend_rt_internal_network_online_get());
  r.add_bool("backend_online", uci_talvend_rt_internal_backend_online_get());
  // The charging-point tables are added only in this state; otherwise the reply holds just the two
  // online flags.
  if (talvend_fsm::talvendfsm_is_chasing()) {
    int n = uci_talvend_rt_internal_chargingpoints_get();
    // The stored count is capped at kChargingPoints, so a larger number in the option cannot index
    // past the known points. Points without a serial are skipped, as the serial is the table's
    // name.
    for (int i = 0; i < n && i < kChargingPoints; ++i) {
      const std::string &sn = cp_serial(i);
      if (sn.empty()) continue;
      uci_chargingpoint_rt_ctx *rt = cp_uci_rt(i);
      size_t t = r.open_table(sn);
      r.add_u8("online", uci_chargingpoint_rt_common_online_get(rt) ? 1 : 0);
      r.add_u8("rejected_messages", uci_chargingpoint_rt_common_message_rejected_get(rt) ? 1 : 0);
      r.add_u8("offline_messages", uci_chargingpoint_rt_common_offline_messages_get(rt) ? 1 : 0);
      // What the WebSocket link does now, so that nobody is told it tries
      // again when it does not.
      if (ws_io_is_json_backend()) {
        int next_s = 0;
        const char *link = ws_io_link_state(i, &next_s);
        if (*link) r.add_string("link", link);
        if (std::strcmp(link, "waiting") == 0) r.add_int("next_attempt_in", next_s);
      }
      for (int j = 0; j < cp_logical_connector_count(i) && lc_status_source; ++j) {
        lc_status st = lc_status_source(i, j);
        if (st == lc_status::other) continue;
        const std::string &lc = cp_lc_name(i, j);
        // The table is named by what follows the first dot, so "A1.left" gives "left"; a name
        // without a dot is used whole.
        size_t dot = lc.find('.');
        std::string word = dot == std::string::npos ? lc : lc.substr(dot + 1);
        size_t lt = r.open_table(word);
        uci_chargingpoint_ctx *uci = cp_uci(i);
        if (st == lc_status::meter) {
          // Connectors count from 0 in this loop but from 1 in the options, hence j + 1: the first
          // connector, j = 0, is read as connector 1.
          r.add_int("transaction_id", uci_chargingpoint_connector_transaction_id_get(uci, j + 1));
          const char *uid = uci_chargingpoint_connector_session_uid_get(uci, j + 1);
          r.add_string("session_uid", uid);
          LOGINFO("uid %s", uid);
        } else {
          // Only reserved gets here, since other was skipped above and meter took the first
          // branch. A new lc_status value would also land here unless it is handled before.
          r.add_int("reservation_id", uci_chargingpoint_connector_reservation_id_get(uci, j + 1));
        }
        r.close(lt);
      }
      r.close(t);
    }
  }
  ctx.reply(req, r);
  return bus::STATUS_OK;
}

// ---- get_configuration ----

int ubus_get_configuration_cb(bus::Context &ctx, bus::Request &req, const std::string &,
                              const bus::Blob &) {
  bus::Blob r;
  for (const auto &f : config_fields) {
    switch (f.kind) {
      case K_TEXT: r.add_string(f.name, f.get_text()); break;
      case K_NUM: r.add_int(f.name, static_cast<int32_t>(f.get_num())); break;
      case K_BOOL: r.add_bool(f.name, f.get_num() != 0); break;
      case K_PASSWORD: {
        // The password never leaves the daemon: only whether one is set.
        const char *pw = f.get_text();
        // An empty password and the literal "none" both count as unset and are shown as "none";
        // anything else is shown as the mask.
        bool unset = !*pw || std::strcmp(pw, "none") == 0;
        r.add_string(f.name, unset ? "none" : kPasswordMask);
        break;
      }
      // The debug level has no option behind it and its accessors are null, so it is left out of
      // the reply.
      case K_DEBUGLEVEL: break;
    }
  }
  int n = uci_talvend_rt_internal_chargingpoints_get();
  for (int i = 0; i < n && i < kChargingPoints; ++i) {
    const std::string &sn = cp_serial(i);
    if (sn.empty()) continue;
    size_t t = r.open_table(sn);
    r.add_string("chargeboxid", uci_chargingpoint_common_chargeBoxId_get(cp_uci(i)));
    r.add_string("non_rfid_uid", uci_chargingpoint_common_non_rfid_uid_get(cp_uci(i)));
    r.close(t);
  }
  ctx.reply(req, r);
  return bus::STATUS_OK;
}

// ---- set_configuration ----

void log_field(const config_field &f, const char *text, int64_t num) {
  char fmt[96];
  const char *use = f.log_fmt;
  if (!use) {
    std::snprintf(fmt, sizeof fmt, "%s %s", f.name, f.type == bus::STRING ? "%s" : "%d");
    use = fmt;
  }
  if (f.type == bus::STRING)
    log_print(LOG_LEVEL_INFO, "tag", __FILE__, __LINE__, "ubus_set_configuration_cb", use, text);
  else
    log_print(LOG_LEVEL_INFO, "tag", __FILE__, __LINE__, "ubus_set_configuration_cb", use,
              static_cast<int>(num));
}

// Applies one field; true when it changed its option.
bool apply_field(const config_field &f, const bus::Attr &a) {
  switch (f.kind) {
    // Takes effect at once and is not stored in an option, so it reports no change.
    case K_DEBUGLEVEL: {
      int level = a.i32();
      log_field(f, nullptr, level);
      log_set_level(level);
      return false;
    }
    case K_PASSWORD: {
      std::string v(a.str());
      // Only the field's name is logged, never the value, unlike the text fields below.
      LOGINFO("%s", f.name);
      // The mask that get_configuration shows stands for "unchanged".
      if (v == kPasswordMask || v == f.get_text()) return false;
      LOGINFO("%s changed", f.name);
      return f.set_text(v.c_str()) == 0;
    }
    case K_TEXT: {
      std::string v(a.str());
      log_field(f, v.c_str(), 0);
      const char *old = f.get_text();
      if (v == old) return false;
      LOGINFO("%s != %s", v.c_str(), old);
      return f.set_text(v.c_str()) == 0;
    }
    case K_NUM:
    case K_BOOL: {
      int64_t v;
      if (f.kind == K_BOOL) {
        // The policy lets any type through for booleans, so the type is checked here. Integers
        // count as true when they are not 0: 5 is stored as 1.
        if (a.type != bus::BOOL && a.type != bus::INT8 && a.type != bus::INT32) {
          LOGERR("%s: not a boolean", f.name);
          return false;
        }
        v = a.integer() != 0 ? 1 : 0;
      } else {
        v = a.i32();
      }
      log_field(f, nullptr, v);
      // A value outside the range is refused, not clamped: 70000 for heartbeat_interval, whose top
      // is 65535, leaves the old value in place and asks for no restart.
      if (v < f.min || v > f.max) {
        LOGERR("%s %lld out of range %lld..%lld, refused", f.name, static_cast<long long>(v),
               static_cast<long long>(f.min), static_cast<long long>(f.max));
        return false;
      }
      int64_t old = f.get_num();
      if (v == old) return false;
      LOGINFO("%d != %d", static_cast<int>(v), static_cast<int>(old));
      // A setter that fails counts as no change, so it cannot trigger a restart.
      return f.set_num(v) == 0;
    }
  }
  return false;
}

int ubus_set_configuration_cb(bus::Context &ctx, bus::Request &req, const std::string &,
                              const bus::Blob &msg) {
  LOGINFO("%s", __func__);
  static const std::vector<bus::Policy> policy = set_configuration_policy();
  auto tb = bus::parse(msg, policy);
  bool restart = false;
  for (size_t k = 0; k < kConfigFields; ++k) {
    if (!tb[k]) continue;
    // apply_field must stay on the left of the &&: with the operands swapped, fields that need no
    // restart would never be applied.
    if (apply_field(config_fields[k], *tb[k]) && config_fields[k].restart) restart = true;
  }
  uci_talvend_commit();

  static const bus::Policy cp_policy[] = {{"chargeboxid", bus::STRING}, {"non_rfid_uid", bus::STRING}};
  int last_cp = -1;
  // Tables at the top level are taken as charging points named by their serial. An invalid or
  // unknown serial is logged and skipped, while the other tables are still handled.
  for (const bus::Attr &a : msg) {
    if (a.type != bus::TABLE) continue;
    std::string name(a.name);
    LOGINFO("table %s", name.c_str());
    int i = serial_is_valid(name.c_str()) ? cp_index_by_serial(name.c_str()) : -1;
    last_cp = i;
    if (i < 0) {
      LOGINFO("wrong cp index %d", i);
      continue;
    }
    uci_chargingpoint_ctx *uci = cp_uci(i);
    auto t = bus::parse(a.children(), cp_policy);
    if (t[0]) {
      std::string v(t[0]->str());
      LOGINFO("chargeboxid %s", v.c_str());
      const char *old = uci_chargingpoint_common_chargeBoxId_get(uci);
      if (v != old) {
        LOGINFO("%s != %s", v.c_str(), old);
        // A new chargeboxid needs the restart, but only if it was stored; a new non_rfid_uid below
        // does not ask for one.
        if (uci_chargingpoint_common_chargeBoxId_set(uci, v.c_str()) == 0) restart = true;
      }
    }
    if (t[1]) {
      std::string v(t[1]->str());
      LOGINFO("non_rfid_uid %s", v.c_str());
      const char *old = uci_chargingpoint_common_non_rfid_uid_get(uci);
      if (v != old) {
        LOGINFO("%s != %s", v.c_str(), old);
        uci_chargingpoint_common_non_rfid_uid_set(uci, v.c_str());
      }
    }
    uci_chargingpoint_commit(uci);
  }

  bus::Blob empty;
  ctx.reply(req, empty);
  uci_talvend_commit();

  if (restart) {
    if (last_cp >= 0) uci_chargingpoint_commit(cp_uci(last_cp));
    LOGINFO("new ocpp settings -> restart ocpp");
    if (!restart_armed_once) {
      restart_timer.cb = restart_ocpp_timer_cb;
      restart_armed_once = true;
    }
    // The timer is set after the reply and the commits, so the process does not end inside this
    // handler. The callback is installed on the first use only; later changes just set the timer
    // again.
    restart_timer.set_real(kRestartDelayMs);
  }
  return bus::STATUS_OK;
}

// ---- remove_logged_msg ----

int remove_logged(const std::string &sn, const std::string &count) {
  // The serial becomes part of a directory path whose files may be deleted, so it is checked
  // before the path is built.
  if (!serial_is_valid(sn.c_str())) {
    LOGERR("wrong sn %s", sn.c_str());
    return 0;
  }
  std::string dir = station::path("/home/talvend/offline/") + sn + "/logs";
  bool all = count == "all";
  auto reader = talvend::kv_spoolreader_new(dir);
  if (!reader) {
    LOGINFO("kv_spoolreader_new error %s", dir.c_str());
    // Without a reader nothing can be counted, but "all" still deletes the files and returns the
    // bare 9999.
    if (!all) return 0;
    queue_remove_kv_files(dir);
    return 9999;
  }
  long n = INT_MAX;
  if (!all) {
    // strtol reports overflow only through errno, which must be cleared first. Overflow and text
    // without leading digits give 0, so nothing is removed; "5x" counts as 5, and a negative
    // number never enters the read loop.
    errno = 0;
    char *end = nullptr;
    n = std::strtol(count.c_str(), &end, 10);
    if ((errno == ERANGE && (n == LONG_MAX || n == LONG_MIN)) || (errno != 0 && n == 0) ||
        end == count.c_str()) {
      LOGINFO("remove?");
      n = 0;
    }
  }
  int removed = 0;
  talvend::kv_set set;
  while (removed < n && talvend::kv_spool_read(*reader, set) == 1) ++removed;
  if (removed > 0 && talvend::kv_spool_ack(*reader) != 0) LOGERR("ack of %s failed", dir.c_str());
  talvend::kv_spoolreader_free(reader);
  if (all) {
    // The reader is released before the files under it are deleted.
    queue_remove_kv_files(dir);
    return 9999 + removed;
  }
  return removed;
}

int ubus_remove_logged_msg_cb(bus::Context &ctx, bus::Request &req, const std::string &,
                              const bus::Blob &msg) {
  static const bus::Policy policy[] = {{"sn", bus::STRING}, {"count", bus::STRING}};
  auto tb = bus::parse(msg, policy);
  int removed = 0;
  if (!tb[0]) {
    LOGINFO("sn arg?");
  } else if (!tb[1]) {
    LOGINFO("count arg?");
  } else {
    std::string sn(tb[0]->str()), count(tb[1]->str());
    LOGINFO("sn %s", sn.c_str());
    LOGINFO("count %s", count.c_str());
    removed = remove_logged(sn, count);
  }
  bus::Blob r;
  r.add_int("removed", removed);
  ctx.reply(req, r);
  return bus::STATUS_OK;
}

// ---- remove_all_metervalues ----

int ubus_remove_all_metervalues_cb(bus::Context &ctx, bus::Request &req, const std::string &,
                                   const bus::Blob &) {
  // Finished scripts, marked by pid 0, are swept here and not in their own callback, which would
  // destroy the Process while its callback is still running.
  scripts.remove_if([](const auto &p) { return p->pid == 0; });
  auto p = std::make_unique<loop::Process>();
  p->cb = [](loop::Process &proc, int status) {
    LOGINFO("%s ended with status %d", kRemoveMeterKvsScript, status);
    proc.pid = 0;
  };
  // The process is started before it joins the list; moving the unique_ptr does not move the
  // Process itself. If the start fails, it is freed on return. The reply is empty either way and
  // does not wait for the script to end.
  if (loop::process_start(*p, {.argv = {station::path(kRemoveMeterKvsScript)}}) != 0)
    LOGERR("cannot start %s", kRemoveMeterKvsScript);
  else
    scripts.push_back(std::move(p));
  bus::Blob empty;
  ctx.reply(req, empty);
  return bus::STATUS_OK;
}

// Kept at file level so that it outlives the registering call, which passes it to the bus by
// reference.
bus::Object talvend_object;

}  // namespace

void talvend_methods_set_lc_status(lc_status_fn fn) { lc_status_source = fn; }

bool talvend_restart_pending() { return restart_timer.pending(); }
// Stops only the pending exit; the settings already stored and committed stay changed.
void talvend_restart_cancel() { restart_timer.cancel(); }

int ubus_talvend_add_object(bus::Context &ctx) {
  talvend_object.name = "talvend";
  talvend_object.type = "ocpp_object";
  // Built from the same table as the handler's own policy, so the announced signature and the
  // parsing agree.
  std::vector<bus::Policy> set_policy = set_configuration_policy();
  talvend_object.methods = {
      {"get_status", {}, ubus_get_status_cb},
      {"set_configuration", set_policy, ubus_set_configuration_cb},
      {"get_configuration", {}, ubus_get_configuration_cb},
      {"remove_logged_msg", {{"sn", bus::STRING}, {"count", bus::STRING}}, ubus_remove_logged_msg_cb},
      {"remove_all_metervalues", {}, ubus_remove_all_metervalues_cb},
  };
  talvend_object.on_subscribe = [](bus::Context &, bus::Object &o) {
    LOGINFO("Subscribers active: %d\n", o.has_subscribers ? 1 : 0);
  };
  return ctx.add_object(talvend_object);
}
