#include "queue.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <span>
#include <thread>
#include <unordered_map>

#include "connectors.h"
#include "log.h"
#include "loop.h"
#include "onliner.h"
#include "root.h"
#include "uci_talvend_rt.h"
#include "util.h"

using talvend::kv_set;

namespace {

// ---- the declaration table ----

enum key_kind { TEXT, OPT_TEXT, INT, OPT_INT, TIME, MV_SAMPLES, STOP_SAMPLES };

// One key of a record: its name, how its value is written, and the member of
// the action's record that holds it.
template <class M>
struct key_def {
  const char *key;
  key_kind kind;
  std::string M::*text = nullptr;
  std::optional<std::string> M::*opt_text = nullptr;
  int32_t M::*num = nullptr;
  std::optional<int32_t> M::*opt_num = nullptr;
  uint64_t M::*time = nullptr;
  std::vector<metervalue_sample> M::*samples = nullptr;
};

template <class M>
key_def<M> K(const char *k, std::string M::*p) {
  key_def<M> d{k, TEXT};
  d.text = p;
  return d;
}
template <class M>
key_def<M> K(const char *k, std::optional<std::string> M::*p) {
  key_def<M> d{k, OPT_TEXT};
  d.opt_text = p;
  return d;
}
template <class M>
key_def<M> K(const char *k, int32_t M::*p) {
  key_def<M> d{k, INT};
  d.num = p;
  return d;
}
template <class M>
key_def<M> K(const char *k, std::optional<int32_t> M::*p) {
  key_def<M> d{k, OPT_INT};
  d.opt_num = p;
  return d;
}
template <class M>
key_def<M> K(const char *k, uint64_t M::*p) {
  key_def<M> d{k, TIME};
  d.time = p;
  return d;
}
template <class M>
key_def<M> S(key_kind kind, std::vector<metervalue_sample> M::*p) {
  key_def<M> d{"", kind};
  d.samples = p;
  return d;
}

using BN = boot_notification_msg;
using SN = status_notification_msg;
using ST = start_transaction_msg;
using MV = metervalues_msg;
using SP = stop_transaction_msg;
using DT = data_transfer_msg;

const key_def<BN> boot_keys[] = {
    K("chargePointVendor", &BN::chargePointVendor),
    K("chargePointModel", &BN::chargePointModel),
    K("chargePointSerialNumber", &BN::chargePointSerialNumber),
    K("chargeBoxSerialNumber", &BN::chargeBoxSerialNumber),
    K("firmwareVersion", &BN::firmwareVersion),
    K("iccid", &BN::iccid),
    K("imsi", &BN::imsi),
    K("meterType", &BN::meterType),
    K("meterSerialNumber", &BN::meterSerialNumber),
};
const key_def<SN> status_keys[] = {
    K("logicalconnector", &SN::logicalconnector), K("connectorId", &SN::connectorId),
    K("status", &SN::status),                     K("errorCode", &SN::errorCode),
    K("info", &SN::info),                         K("timestamp", &SN::timestamp),
    K("vendorId", &SN::vendorId),                 K("vendorErrorCode", &SN::vendorErrorCode),
};
const key_def<firmware_status_notification_msg> firmware_keys[] = {
    K("status", &firmware_status_notification_msg::status)};
const key_def<authorize_plugin_msg> authorize_keys[] = {
    K("logicalconnector", &authorize_plugin_msg::logicalconnector),
    K("idTag", &authorize_plugin_msg::idTag)};
const key_def<ST> start_keys[] = {
    K("logicalconnector", &ST::logicalconnector), K("connectorId", &ST::connectorId),
    K("idTag", &ST::idTag),                       K("timestamp", &ST::timestamp),
    K("meterStart", &ST::meterStart),             K("reservationId", &ST::reservationId),
};
const key_def<MV> metervalues_keys[] = {
    K("logicalconnector", &MV::logicalconnector), K("connectorId", &MV::connectorId),
    K("transactionId", &MV::transactionId),       K("clockAligned", &MV::clockAligned),
    S(MV_SAMPLES, &MV::samples),
};
const key_def<SP> stop_keys[] = {
    K("logicalconnector", &SP::logicalconnector), K("transactionId", &SP::transactionId),
    K("idTag", &SP::idTag),                       K("timestamp", &SP::timestamp),
    K("meterStop", &SP::meterStop),
#if TALVEND_OCPP != 15
    K("reason", &SP::reason),  // OCPP 1.5 has no stop reason
#endif
    S(STOP_SAMPLES, &SP::samples),
};
const key_def<DT> data_transfer_keys[] = {
    K("logicalconnector", &DT::logicalconnector), K("vendorId", &DT::vendorId),
    K("messageId", &DT::messageId), K("data", &DT::data)};
const key_def<diagnostics_status_notification_msg> diagnostics_keys[] = {
    K("status", &diagnostics_status_notification_msg::status)};
const key_def<sign_certificate_msg> sign_keys[] = {K("csr", &sign_certificate_msg::csr)};
const key_def<security_event_notification_msg> security_keys[] = {
    K("timestamp", &security_event_notification_msg::timestamp),
    K("event", &security_event_notification_msg::event)};
const key_def<signed_firmware_status_notification_msg> signed_firmware_keys[] = {
    K("status", &signed_firmware_status_notification_msg::status)};
const key_def<log_status_notification_msg> log_status_keys[] = {
    K("status", &log_status_notification_msg::status)};

std::span<const key_def<BN>> keys_of(const BN *) { return boot_keys; }
std::span<const key_def<SN>> keys_of(const SN *) { return status_keys; }
std::span<const key_def<firmware_status_notification_msg>> keys_of(const firmware_status_notification_msg *) {
  return firmware_keys;
}
std::span<const key_def<authorize_plugin_msg>> keys_of(const authorize_plugin_msg *) { return authorize_keys; }
std::span<const key_def<ST>> keys_of(const ST *) { return start_keys; }
std::span<const key_def<heartbeat_msg>> keys_of(const heartbeat_msg *) { return {}; }
std::span<const key_def<MV>> keys_of(const MV *) { return metervalues_keys; }
std::span<const key_def<SP>> keys_of(const SP *) { return stop_keys; }
std::span<const key_def<DT>> keys_of(const DT *) { return data_transfer_keys; }
std::span<const key_def<diagnostics_status_notification_msg>> keys_of(
    const diagnostics_status_notification_msg *) {
  return diagnostics_keys;
}
std::span<const key_def<sign_certificate_msg>> keys_of(const sign_certificate_msg *) { return sign_keys; }
std::span<const key_def<security_event_notification_msg>> keys_of(const security_event_notification_msg *) {
  return security_keys;
}
std::span<const key_def<signed_firmware_status_notification_msg>> keys_of(
    const signed_firmware_status_notification_msg *) {
  return signed_firmware_keys;
}
std::span<const key_def<log_status_notification_msg>> keys_of(const log_status_notification_msg *) {
  return log_status_keys;
}

// ---- samples ----

std::string fmt_f(float v) {
  char b[64];
  std::snprintf(b, sizeof b, "%f", static_cast<double>(v));
  return b;
}

void add_indexed(kv_set &set, const char *key, int i, const std::string &value) {
  talvend::kv_add(set, std::string(key) + std::to_string(i), value);
}

void encode_samples(kv_set &set, key_kind kind, const std::vector<metervalue_sample> &samples) {
  for (size_t k = 0; k < samples.size() && k < static_cast<size_t>(kQueueSamples); ++k) {
    const metervalue_sample &s = samples[k];
    if (s.timestamp == 0) break;
    int i = static_cast<int>(k);
    add_indexed(set, "timestamp", i, std::to_string(s.timestamp));
    add_indexed(set, "energy", i, std::to_string(s.energy));
    add_indexed(set, "power", i, std::to_string(s.power));
    if (kind == STOP_SAMPLES) {
      if (s.signed_meter_data.size() > 1) add_indexed(set, "signed_data", i, s.signed_meter_data);
      add_indexed(set, "soc", i, std::to_string(s.soc));
      continue;
    }
    add_indexed(set, "soc", i, std::to_string(s.soc));
    add_indexed(set, "c_r", i, fmt_f(s.c_r));
    add_indexed(set, "c_s", i, fmt_f(s.c_s));
    add_indexed(set, "c_t", i, fmt_f(s.c_t));
    add_indexed(set, "v_r", i, fmt_f(s.v_r));
    add_indexed(set, "v_s", i, fmt_f(s.v_s));
    add_indexed(set, "v_t", i, fmt_f(s.v_t));
    add_indexed(set, "c_DC", i, fmt_f(s.c_DC));
    add_indexed(set, "v_DC", i, fmt_f(s.v_DC));
    add_indexed(set, "offered_current_ac", i, std::to_string(s.offered_current_ac));
    add_indexed(set, "offered_current_dc", i, std::to_string(s.offered_current_dc));
    add_indexed(set, "offered_power", i, std::to_string(s.offered_power));
    add_indexed(set, "reactive_energy", i, std::to_string(s.reactive_energy));
    add_indexed(set, "reactive_power", i, std::to_string(s.reactive_power));
    add_indexed(set, "temperature", i, std::to_string(s.temperature));
    add_indexed(set, "RPM", i, std::to_string(s.fan_speed));
    add_indexed(set, "Frequency", i, fmt_f(s.frequency));
    add_indexed(set, "PF", i, fmt_f(s.power_factor));
  }
}

bool starts(const std::string &key, const char *prefix) { return key.rfind(prefix, 0) == 0; }

int32_t to_int(const std::string &v) { return static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 10)); }
float to_float(const std::string &v) { return std::strtof(v.c_str(), nullptr); }

void log_int(const char *name, int32_t v) { LOGDEBUG("%s is %d\n", name, v); }
void log_float(const char *name, float v) {
  if (v != -1.0f) LOGDEBUG("%s is %f\n", name, static_cast<double>(v));
}

// Samples are counted by position; the indexes in the key names are not used.
void decode_samples(const kv_set &set, key_kind kind, const char *after,
                    std::vector<metervalue_sample> &out) {
  out.clear();
  bool started = false;
  metervalue_sample cur;
  bool have = false;
  for (const auto &p : set.pairs) {
    if (!started) {
      if (p.key == after) started = true;
      continue;
    }
    if (static_cast<int>(out.size()) >= kQueueSamples) break;
    const std::string &k = p.key;
    const std::string &v = p.value;
    if (starts(k, "timestamp")) {
      cur = metervalue_sample{};
      cur.timestamp = to_int(v);
      cur.soc = -1;
      have = true;
      LOGDEBUG("timestamp is %d\n", cur.timestamp);
      continue;
    }
    if (!have) continue;
    if (starts(k, "energy")) { cur.energy = to_int(v); log_int("energy", cur.energy); }
    else if (starts(k, "power")) { cur.power = to_int(v); log_int("power", cur.power); }
    else if (kind == STOP_SAMPLES) {
      if (starts(k, "signed_data")) {
        cur.signed_meter_data = v.substr(0, kSignedMeterDataMax);
        LOGDEBUG("signed_data is %s\n", cur.signed_meter_data.c_str());
      } else if (starts(k, "soc")) {
        cur.soc = to_int(v);
        if (cur.soc != -1) LOGDEBUG("soc %d\n", cur.soc);
        out.push_back(cur);
        have = false;
      }
    } else if (starts(k, "soc")) { cur.soc = to_int(v); if (cur.soc != -1) LOGDEBUG("soc %d\n", cur.soc); }
    else if (starts(k, "c_r")) { cur.c_r = to_float(v); log_float("c_r", cur.c_r); }
    else if (starts(k, "c_s")) { cur.c_s = to_float(v); log_float("c_s", cur.c_s); }
    else if (starts(k, "c_t")) { cur.c_t = to_float(v); log_float("c_t", cur.c_t); }
    else if (starts(k, "v_r")) { cur.v_r = to_float(v); log_float("v_r", cur.v_r); }
    else if (starts(k, "v_s")) { cur.v_s = to_float(v); log_float("v_s", cur.v_s); }
    else if (starts(k, "v_t")) { cur.v_t = to_float(v); log_float("v_t", cur.v_t); }
    else if (starts(k, "c_DC")) { cur.c_DC = to_float(v); log_float("c_DC", cur.c_DC); }
    else if (starts(k, "v_DC")) { cur.v_DC = to_float(v); log_float("v_DC", cur.v_DC); }
    else if (starts(k, "offered_current_ac")) { cur.offered_current_ac = to_int(v); log_int("offered_current_ac", cur.offered_current_ac); }
    else if (starts(k, "offered_current_dc")) { cur.offered_current_dc = to_int(v); log_int("offered_current_dc", cur.offered_current_dc); }
    else if (starts(k, "offered_power")) { cur.offered_power = to_int(v); log_int("offered_power", cur.offered_power); }
    else if (starts(k, "reactive_energy")) { cur.reactive_energy = to_int(v); log_int("reactive_energy", cur.reactive_energy); }
    else if (starts(k, "reactive_power")) { cur.reactive_power = to_int(v); log_int("reactive_power", cur.reactive_power); }
    else if (starts(k, "temperature")) { cur.temperature = to_int(v); log_int("temperature", cur.temperature); }
    else if (starts(k, "RPM")) { cur.fan_speed = to_int(v); log_int("RPM", cur.fan_speed); }
    else if (starts(k, "Frequency")) { cur.frequency = to_float(v); log_float("Frequency", cur.frequency); }
    else if (starts(k, "PF")) {
      cur.power_factor = to_float(v);
      log_float("PF", cur.power_factor);
      out.push_back(cur);
      have = false;
    }
  }
}

// ---- encode and decode by the table ----

template <class M>
void encode(kv_set &set, const char *action, std::span<const key_def<M>> keys, const M &m) {
  talvend::kv_add(set, "action", action);
  for (const auto &d : keys) {
    switch (d.kind) {
      case TEXT: talvend::kv_add(set, d.key, m.*d.text); break;
      case OPT_TEXT:
        if (m.*d.opt_text) talvend::kv_add(set, d.key, *(m.*d.opt_text));
        break;
      case INT: talvend::kv_add(set, d.key, std::to_string(m.*d.num)); break;
      case OPT_INT:
        if (m.*d.opt_num) talvend::kv_add(set, d.key, std::to_string(*(m.*d.opt_num)));
        break;
      case TIME: talvend::kv_add(set, d.key, std::to_string(m.*d.time)); break;
      case MV_SAMPLES:
      case STOP_SAMPLES: encode_samples(set, d.kind, m.*d.samples); break;
    }
  }
}

template <class M>
int decode(const kv_set &set, std::span<const key_def<M>> keys, M &m) {
  const char *last_fixed = "action";
  for (const auto &d : keys) {
    if (d.kind == MV_SAMPLES || d.kind == STOP_SAMPLES) {
      decode_samples(set, d.kind, last_fixed, m.*d.samples);
      continue;
    }
    const talvend::kv_pair *p = talvend::kv_set_find(set, d.key);
    if (!p) {
      if (d.kind == OPT_TEXT) (m.*d.opt_text).reset();
      else if (d.kind == OPT_INT) (m.*d.opt_num).reset();
      else {
        LOGERR("missing key %s", d.key);
        return -1;
      }
      continue;
    }
    last_fixed = d.key;
    switch (d.kind) {
      case TEXT: m.*d.text = p->value; break;
      case OPT_TEXT: m.*d.opt_text = p->value; break;
      case INT: m.*d.num = to_int(p->value); break;
      case OPT_INT: m.*d.opt_num = to_int(p->value); break;
      case TIME: m.*d.time = std::strtoull(p->value.c_str(), nullptr, 10); break;
      default: break;
    }
  }
  return 0;
}

template <class M>
int write_record(const std::string &dir, const char *action, const M &m) {
  kv_set set;
  encode<M>(set, action, keys_of(static_cast<const M *>(nullptr)), m);
  return queue_write(dir, set);
}

#if TALVEND_OCPP == 15
const char *const status_words[] = {"Available", "Occupied", "Faulted", "Unavailable", "Reserved"};
#else
const char *const status_words[] = {"Available", "Preparing",     "Charging", "SuspendedEV", "SuspendedEVSE",
                                    "Finishing", "Reserved",      "Faulted",  "Unavailable"};
#endif
static_assert(std::size(status_words) == ocpp::kStatusCount);

// What each getter logs: the record read is the frame logged next, so only
// at DEBUG; a status by its name.
template <class M>
void log_get(const char *action, const M &) {
  LOGDEBUG("action %s", action);
}
void log_get(const char *action, const SN &m) {
  if (m.status >= 0 && m.status < ocpp::kStatusCount)
    LOGINFO("action %s cid %d %s", action, m.connectorId, status_words[m.status]);
}

template <class M>
int get_record(const kv_set &set, const char *action, M &m) {
  const char *a = action ? action : "";
  if constexpr (std::is_same_v<M, SN>) LOGDEBUG("action %s == /StatusNotification??", a);
  int r = decode<M>(set, keys_of(static_cast<const M *>(nullptr)), m);
  if (r == 0) log_get(a, m);
  return r;
}

int mkdir_spool(const std::string &dir, unsigned mode) {
  // The online spools sit in /tmp: only a folder of our own is taken.
  if (take_dir(dir.c_str(), mode) == 0) return 0;
  LOGWARN("mkdir %s error: %d", dir.c_str(), errno);
  LOGWARN("sleep 30 & restart app");
  std::this_thread::sleep_for(std::chrono::milliseconds(30000 / loop::time_scale()));
  exit(255);
}

// ---- a full file system ----

// Records of a transaction: never lost to a full file system.
bool transaction_action(const std::string &action) {
  return action == "/StartTransaction" || action == "/StopTransaction" || action == "/MeterValues";
}

bool droppable_record(const kv_set &set) {
  const talvend::kv_pair *a = talvend::kv_set_find(set, "action");
  return !a || !transaction_action(a->value);
}

std::string action_of(const kv_set &set) {
  const talvend::kv_pair *a = talvend::kv_set_find(set, "action");
  return a ? a->value.substr(0, kActionMax) : std::string("?");
}

// What is held in memory for want of room, per spool, at most.
constexpr uint64_t kHeldMaxBytes = 4 * 1024 * 1024;
constexpr int64_t kHeldRetryMs = 5000;
loop::Timeout held_timer;

// Writes the records held for the spool, in order; the number still held.
size_t write_held(const std::string &dir) {
  size_t before = talvend::kv_spool_held(dir);
  size_t left = talvend::kv_spool_write_held(dir);
  if (left < before) LOGINFO("spool %s: %zu held records written, %zu still held", dir.c_str(), before - left, left);
  return left;
}

void arm_held_retry() {
  if (!held_timer.cb) {
    held_timer.cb = [](loop::Timeout &t) {
      size_t left = 0;
      for (const std::string &dir : talvend::kv_spool_held_dirs()) left += write_held(dir);
      if (left > 0) t.set(kHeldRetryMs);
    };
  }
  if (!held_timer.pending()) held_timer.set(kHeldRetryMs);
}

// Keeps a record in memory behind those already held; beyond the bound the
// oldest held record that is not a transaction's goes, then the oldest
// MeterValues (starts and stops are never dropped).
void hold(const std::string &dir, const kv_set &set) {
  talvend::kv_spool_hold(dir, set);
  uint64_t bytes = 0;
  talvend::kv_spool_held(dir, &bytes);
  while (bytes > kHeldMaxBytes) {
    std::vector<std::string> actions = talvend::kv_spool_held_actions(dir);
    size_t victim = actions.size();
    for (size_t i = 0; i < actions.size() && victim == actions.size(); ++i)
      if (!transaction_action(actions[i])) victim = i;
    for (size_t i = 0; i < actions.size() && victim == actions.size(); ++i)
      if (actions[i] == "/MeterValues") victim = i;
    if (victim == actions.size()) break;
    LOGERR("spool %s full: held %s dropped, more than %llu bytes held in memory", dir.c_str(),
           actions[victim].c_str(), static_cast<unsigned long long>(kHeldMaxBytes));
    talvend::kv_spool_drop_held(dir, victim);
    talvend::kv_spool_held(dir, &bytes);
  }
  arm_held_retry();
}

// Spools whose writer is kept from one record to the next (the online
// spools: many records, each sent at once), with that writer. Its records
// follow each other in one data file until the file is full; a file whose
// records are all acknowledged goes once the writer has left it.
std::unordered_map<std::string, std::unique_ptr<talvend::kv_spoolwriter>> kept_writers;

// A forked child must not write through its parent's open file.
void forget_kept_writers_in_child() {
  for (auto &[dir, w] : kept_writers) {
    if (!w) continue;
    w->path.clear();  // no index, no file touched: only the descriptor closes
    w.reset();
  }
}

// The kept writer of dir when it can go on writing: its file is still
// there, as long as it left it.
talvend::kv_spoolwriter *kept_writer(const std::string &dir) {
  auto it = kept_writers.find(dir);
  if (it == kept_writers.end()) return nullptr;
  std::unique_ptr<talvend::kv_spoolwriter> &w = it->second;
  struct stat st;
  if (w && (::fstat(w->fd.fd, &st) != 0 || st.st_nlink == 0 || static_cast<uint64_t>(st.st_size) != w->size))
    talvend::kv_spoolwriter_free(w);
  if (!w) {
    w = talvend::kv_spoolwriter_new(dir);
    if (w) w->remove_consumed = true;
  }
  return w.get();
}

// One record through the spool's kept writer, or a writer of its own: 0, -1
// when the write failed, -2 when no writer.
int write_one(const std::string &dir, const kv_set &set) {
  if (kept_writers.count(dir)) {
    talvend::kv_spoolwriter *w = kept_writer(dir);
    if (!w) return -2;
    int r = talvend::kv_spool_write(*w, set);
    // After a failure the next record starts on a fresh writer.
    if (r != 0) talvend::kv_spoolwriter_free(kept_writers[dir]);
    return r;
  }
  auto w = talvend::kv_spoolwriter_new(dir);
  if (!w) return -2;
  int r = talvend::kv_spool_write(*w, set);
  talvend::kv_spoolwriter_free(w);
  return r;
}

}  // namespace

namespace {

// Records dropped from a full spool are told in one line a minute per
// spool and kind of drop: the counts per action of every drop since the
// last line. A long outage trims at every new record; a line each would
// fill the log. Counts held back are written once the minute is over
// (a timer), by queue_dropped_flush, and when the process ends however it
// ends (its usual end or an exit for a restart), so that no drop goes
// untold.
constexpr uint64_t kDroppedLinePeriodMs = 60000;

// what: the record room was made for, where the kind of drop has one.
using dropped_line = void (*)(const std::string &dir, const std::string &what, const std::string &list, size_t total,
                              size_t trims);

struct dropped_tally {
  std::string dir;
  std::string what;
  dropped_line line = nullptr;
  bool said = false;
  uint64_t said_ms = 0;
  size_t trims = 0;
  std::vector<std::pair<std::string, size_t>> counts;
};

void dropped_flush_at_exit() { queue_dropped_flush(); }

// Never destroyed: the counts are still there for the flush at the
// process's end, after the static objects' destructors have begun to run.
std::unordered_map<std::string, dropped_tally> &dropped_tallies() {
  static auto *t = [] {
    auto *m = new std::unordered_map<std::string, dropped_tally>();
    std::atexit(dropped_flush_at_exit);
    return m;
  }();
  return *t;
}

void dropped_write(dropped_tally &t, uint64_t now) {
  if (t.counts.empty()) return;
  std::string list;
  size_t total = 0;
  for (const auto &[a, n] : t.counts) {
    list += (list.empty() ? "" : ", ") + std::to_string(n) + " " + a;
    total += n;
  }
  t.line(t.dir, t.what, list, total, t.trims);
  t.said = true;
  t.said_ms = now;
  t.counts.clear();
  t.trims = 0;
}

loop::Timeout dropped_timer;

void dropped_report(const std::string &dir, const std::string &kind, dropped_line line,
                    const std::vector<std::string> &actions, const std::string &what = "") {
  dropped_tally &t = dropped_tallies()[dir + " " + kind + " " + what];
  t.dir = dir;
  t.what = what;
  t.line = line;
  for (const std::string &full : actions) {
    const std::string a = full.substr(0, kActionMax);
    auto it = std::find_if(t.counts.begin(), t.counts.end(), [&](const auto &c) { return c.first == a; });
    if (it == t.counts.end()) t.counts.emplace_back(a, 1);
    else ++it->second;
  }
  ++t.trims;
  const uint64_t now = log_monotonic_ms();
  if (!t.said || now - t.said_ms >= kDroppedLinePeriodMs) {
    dropped_write(t, now);
    return;
  }
  if (!dropped_timer.cb)
    dropped_timer.cb = [](loop::Timeout &) {
      const uint64_t at = log_monotonic_ms();
      for (auto &[key, held] : dropped_tallies())
        if (at - held.said_ms >= kDroppedLinePeriodMs) dropped_write(held, at);
      for (auto &[key, held] : dropped_tallies())
        if (!held.counts.empty()) dropped_timer.set(static_cast<int64_t>(kDroppedLinePeriodMs));
    };
  if (!dropped_timer.pending()) dropped_timer.set(static_cast<int64_t>(kDroppedLinePeriodMs - (now - t.said_ms)));
}

}  // namespace

namespace {

// The folder in use for a spool folder of <root>/tmp (dir), made on first
// need: its private twin once another user took it, at the start or later
// (after the daemon's own went, say with a clean-up of /tmp); when neither
// can be used, the twin's name (refused at every use). The spool opens it
// again, checked, and works in it through its descriptor. Any other folder
// is its own.
std::string spool_in_use(const std::string &dir) {
  if (tmp_twin(dir).empty()) return dir;
  const Folder folder = open_tmp_dir(dir, true, 0755);
  const std::string in_use = folder.path().empty() ? tmp_twin(dir) : folder.path();
  static std::unordered_map<std::string, std::string> last_of;  // by the /tmp folder
  std::string &last = last_of[dir];
  if (last != in_use) {
    const bool moved = !last.empty();
    const std::string before = last;
    last = in_use;
    if (moved) {
      // The spool goes on in the new folder: a writer kept for the old one
      // is kept for it, and the point's watch follows.
      if (kept_writers.count(before) && !kept_writers.count(in_use)) kept_writers.emplace(in_use, nullptr);
      onliner_online_dir_moved(std::filesystem::path(dir).filename().c_str());
    }
  }
  return in_use;
}

}  // namespace

int queue_write(const std::string &spool, const kv_set &set) {
  const std::string action = action_of(set);
  std::string dir = spool;
  // Records held for want of room go first: nothing passes them.
  if (talvend::kv_spool_held(dir) > 0 && write_held(dir) > 0) {
    LOGWARN("spool %s full: %s kept in memory behind %zu held records", dir.c_str(), action.c_str(),
            talvend::kv_spool_held(dir));
    hold(dir, set);
    return 0;
  }
  int r = write_one(dir, set);
  if (r == -2) {
    // The folder was set aside between its check and the spool's own (it
    // went, and another user took its name): the record goes into the
    // folder in use now.
    const std::string now = spool_in_use(dir);
    if (now != dir) {
      dir = now;
      r = write_one(dir, set);
    }
  }
  if (r == 0) return 0;
  if (!transaction_action(action)) {
    if (r == -2) LOGERR("kv_spoolwriter_new error %s", dir.c_str());
    else LOGERR("kv_spool_write error %s", dir.c_str());
    return -1;
  }
  // A transaction's record: room is made by removing consumed files, then
  // the oldest records that are not a transaction's, one file at a time.
  std::vector<std::string> dropped;
  while (r != 0 && talvend::kv_spool_make_room(dir, droppable_record, dropped) == 1) r = write_one(dir, set);
  if (!dropped.empty())
    dropped_report(dir, "room", [](const std::string &d, const std::string &what, const std::string &list, size_t total,
                                   size_t trims) {
      LOGWARN("spool %s full: %zu records dropped to make room for %s (%zu writes): %s", d.c_str(), total, what.c_str(),
              trims, list.c_str());
    }, dropped, action.substr(0, kActionMax));
  if (r == 0) return 0;
  LOGWARN("spool %s full: %s kept in memory until it can be written", dir.c_str(), action.c_str());
  hold(dir, set);
  return 0;
}

#define QUEUE_DEFINE(name, action_value, type)                                                \
  int _queue_add_##name(const std::string &dir, const type &msg) {                      \
    return write_record<type>(dir, action_value, msg);                                      \
  }                                                                                     \
  int online_queue_add_##name(const char *serial, const type &msg) {                    \
    return _queue_add_##name(online_queue_dir(serial), msg);                            \
  }                                                                                     \
  int offline_queue_add_##name(const char *serial, const type &msg) {                   \
    return _queue_add_##name(offline_queue_dir(serial), msg);                           \
  }                                                                                     \
  int queue_get_##name(const talvend::kv_set &set, const char *act, type &msg) {        \
    return get_record<type>(set, act, msg);                                             \
  }
QUEUE_ACTIONS(QUEUE_DEFINE)
#undef QUEUE_DEFINE

// ---- choosers ----

#define QUEUE_CHOOSE(name, serial, msg) \
  (cp_online(serial) ? online_queue_add_##name(serial, msg) : offline_queue_add_##name(serial, msg))

int queue_add_boot_notification(const char *serial, const boot_notification_msg &msg) {
  // Before the registration is accepted the BootNotification goes ahead of
  // everything spooled, so it is held rather than spooled behind it.
  const int cp = serial ? cp_index_by_serial(serial) : -1;
  if (cp >= 0 && !queue_registration_accepted(cp)) {
    kv_set set;
    encode<boot_notification_msg>(set, "/BootNotification", keys_of(static_cast<const boot_notification_msg *>(nullptr)),
                                  msg);
    return queue_hold_boot(cp, std::move(set));
  }
  return QUEUE_CHOOSE(boot_notification, serial, msg);
}
// The firmware status last queued for each point.
static std::unordered_map<std::string, int32_t> last_firmware_status;

int queue_last_firmware_status(const char *serial) {
  auto it = last_firmware_status.find(serial ? serial : "");
  return it == last_firmware_status.end() ? -1 : it->second;
}

int queue_add_firmware_status_notification(const char *serial, int32_t status) {
  if (serial) last_firmware_status[serial] = status;
  return QUEUE_CHOOSE(firmware_status_notification, serial, firmware_status_notification_msg{status});
}
int queue_add_authorize_plugin(const char *serial, const char *idtag, const char *lc_name) {
  authorize_plugin_msg m{lc_name ? lc_name : "", idtag ? idtag : ""};
  return QUEUE_CHOOSE(authorize_plugin, serial, m);
}

// The first OCPP id of a logical connector for messages of kind 6, -1 when
// none maps.
static int first_ocpp_id(const char *serial, int pc, int lc_index) {
  std::array<int, 5> ids{};
  int n = logical_connector2ocpp_connectors(lc_index, pc, getConnectorTypeFromSnFc(serial), 6,
                                            connectors_conversion_type(), ids);
  return n > 0 ? ids[0] : -1;
}

static start_transaction_hook start_hook = nullptr;
void queue_set_start_transaction_hook(start_transaction_hook hook) { start_hook = hook; }

int queue_add_start_transaction(const char *serial, int pc, int lc_index, start_transaction_msg msg) {
  msg.connectorId = first_ocpp_id(serial, pc, lc_index);
  const int st = QUEUE_CHOOSE(start_transaction, serial, msg);
  if (start_hook) start_hook(serial, lc_index, msg.connectorId, static_cast<int64_t>(msg.timestamp));
  return st;
}
int queue_add_metervalues(const char *serial, int pc, int lc_index, metervalues_msg msg) {
  LOGDEBUG("%s", __func__);
  msg.connectorId = first_ocpp_id(serial, pc, lc_index);
  return QUEUE_CHOOSE(metervalues, serial, msg);
}
int queue_add_stop_transaction(const char *serial, const stop_transaction_msg &msg) {
  return QUEUE_CHOOSE(stop_transaction, serial, msg);
}
int queue_add_data_transfer(const char *serial, const data_transfer_msg &msg) {
  return QUEUE_CHOOSE(data_transfer, serial, msg);
}
int queue_add_diagnostics_status_notification(const char *serial, int32_t status) {
  if (status == ocpp::kNone) return 0;  // a status this OCPP version has not
  return QUEUE_CHOOSE(diagnostics_status_notification, serial, diagnostics_status_notification_msg{status});
}
int queue_add_sign_certificate(const char *serial, const char *csr) {
  return QUEUE_CHOOSE(sign_certificate, serial, sign_certificate_msg{csr ? csr : ""});
}
int queue_add_security_event_notification(const char *serial, uint64_t time, const char *event) {
  security_event_notification_msg m{time, event ? event : ""};
  return QUEUE_CHOOSE(security_event_notification, serial, m);
}
int queue_add_signed_firmware_status_notification(const char *serial, int32_t status) {
  if (serial) last_firmware_status[serial] = status;
  return QUEUE_CHOOSE(signed_firmware_status_notification, serial,
                      signed_firmware_status_notification_msg{status});
}
int queue_add_log_status_notification(const char *serial, int32_t status) {
  return QUEUE_CHOOSE(log_status_notification, serial, log_status_notification_msg{status});
}

// The status last queued into the offline spool for each logical connector
// ("<serial>|<name>") since the point was last back online: what the
// replay reports. A status queued online supersedes it.
static std::unordered_map<std::string, std::pair<int32_t, int32_t>> last_status_offline;

bool queue_status_already_queued(const char *serial, const status_notification_msg &msg) {
  auto it = last_status_offline.find(std::string(serial ? serial : "") + "|" + msg.logicalconnector);
  return it != last_status_offline.end() && it->second == std::make_pair(msg.status, msg.errorCode);
}

void queue_offline_statuses_reported(const char *serial) {
  const std::string prefix = std::string(serial ? serial : "") + "|";
  for (auto it = last_status_offline.begin(); it != last_status_offline.end();)
    it = it->first.compare(0, prefix.size(), prefix) == 0 ? last_status_offline.erase(it) : std::next(it);
}

static int status_fan_out(const char *serial, bool online, int pc, int kind, int lc_index,
                          status_notification_msg msg, const char *fn) {
  LOGINFO("%s %s %s", fn, online ? "online" : "offline", msg.logicalconnector.c_str());
  const std::string key = std::string(serial ? serial : "") + "|" + msg.logicalconnector;
  if (online) last_status_offline.erase(key);
  else last_status_offline[key] = {msg.status, msg.errorCode};
  if (pc == -1 || pc == 65535) pc = 0;
  std::array<int, 5> ids{};
  int n = logical_connector2ocpp_connectors(lc_index, pc, getConnectorTypeFromSnFc(serial), kind,
                                            connectors_conversion_type(), ids);
#if TALVEND_OCPP != 15
  // The in-use statuses (Charging to Finishing) go to the first id only.
  if (msg.status >= 2 && msg.status <= 5 && n > 1) n = 1;
#endif
  std::string dir = online ? online_queue_dir(serial) : offline_queue_dir(serial);
  int r = 0;
  for (int k = 0; k < n; ++k) {
    msg.connectorId = ids[static_cast<size_t>(k)];
    r |= _queue_add_status_notification(dir, msg);
  }
  return r;
}

int several_queue_add_status_notification(const char *serial, int pc, int kind, int lc_index,
                                          status_notification_msg msg) {
  return status_fan_out(serial, cp_online(serial) != 0, pc, kind, lc_index, std::move(msg), __func__);
}

int online_several_queue_add_status_notification(const char *serial, int pc, int kind, int lc_index,
                                                 const status_notification_msg &msg) {
  return status_fan_out(serial, true, pc, kind, lc_index, msg, __func__);
}

// ---- spools ----

std::string online_queue_dir(const char *serial) {
  return spool_in_use(station::path("/tmp/") + (serial ? serial : ""));
}

std::string offline_queue_dir(const char *serial) {
  return station::path("/home/talvend/offline/") + (serial ? serial : "") + "/logs";
}

int online_queue_init(const char *serial, long limit_kib) {
  std::string dir = online_queue_dir(serial);
  mkdir_spool(dir, 0755);
  int r = queue_init(dir, limit_kib);
  static bool registered = false;
  if (!registered) {
    ::pthread_atfork(nullptr, nullptr, forget_kept_writers_in_child);
    registered = true;
  }
  kept_writers.emplace(dir, nullptr);
  return r;
}

int offline_queue_init(const char *serial, long limit_kib) {
  mkdir_spool(station::path("/home/talvend/offline"), 0700);
  std::string dir = offline_queue_dir(serial);
  mkdir_spool(dir, 0755);
  return queue_init(dir, limit_kib);
}

int queue_ocpp_version_check(const char *serial) {
  const std::string marker =
      station::path("/home/talvend/offline/") + (serial ? serial : "") + "/ocpp_version";
  std::string found = "1.6";
  if (FILE *f = std::fopen(marker.c_str(), "r")) {
    char b[16] = {};
    found = std::fgets(b, sizeof b, f) ? b : "";
    std::fclose(f);
    while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
  }
  const bool records = talvend::kv_spool_is_empty(online_queue_dir(serial)) != 1 ||
                       talvend::kv_spool_is_empty(offline_queue_dir(serial)) != 1;
  if (found != ocpp::kVersion && records) {
    LOGWARN("%s: spools written by OCPP %s, emptied for OCPP %s", serial ? serial : "", found.substr(0, 8).c_str(),
            ocpp::kVersion);
    queue_remove_kv_files(online_queue_dir(serial));
    queue_remove_kv_files(offline_queue_dir(serial));
  }
  if (found == ocpp::kVersion) return 0;
  if (write_file_atomic(marker, std::string(ocpp::kVersion) + "\n", 0644) != 0) {
    LOGERR("cannot write %s: %s", marker.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

namespace {

// ---- attrition of a spool over its limit ----

// A transaction's start and stop are billing records: attrition keeps them
// beyond the spool's limit, up to this many times it (then the oldest go).
constexpr uint64_t kKeepFactor = 8;
constexpr int kKeepRank = 2;

// MeterValues and StatusNotifications go first, then the other records;
// starts and stops last.
int attrition_rank(const kv_set &set) {
  const std::string action = action_of(set);
  if (action == "/StartTransaction" || action == "/StopTransaction") return kKeepRank;
  if (action == "/MeterValues" || action == "/StatusNotification") return 0;
  return 1;
}

// One line per attrition, at most one a minute: how many records of each
// action went since the last line.
void attrition_dropped(const std::string &dir, const std::vector<std::string> &actions, bool kept_dropped) {
  if (kept_dropped)
    dropped_report(dir, "kept", [](const std::string &d, const std::string &, const std::string &list, size_t total,
                                   size_t trims) {
      const auto limit = static_cast<unsigned long long>(talvend::kv_spool_dir_limit());
      LOGERR("spool %s over %llu bytes of transaction records: %zu unsent records dropped in %zu trims, oldest first: %s",
             d.c_str(), limit * kKeepFactor, total, trims, list.c_str());
    }, actions);
  else
    dropped_report(dir, "unsent", [](const std::string &d, const std::string &, const std::string &list, size_t total,
                                   size_t trims) {
      const auto limit = static_cast<unsigned long long>(talvend::kv_spool_dir_limit());
      LOGWARN("spool %s over its limit of %llu bytes: %zu unsent records dropped in %zu trims, oldest first: %s",
              d.c_str(), limit, total, trims, list.c_str());
    }, actions);
}

}  // namespace

void queue_dropped_flush() {
  const uint64_t now = log_monotonic_ms();
  for (auto &[key, t] : dropped_tallies()) dropped_write(t, now);
}

int queue_init(const std::string &dir, long limit_kib) {
  talvend::kv_spool_set_attrition_policy(dir, {.rank = attrition_rank,
                                               .keep_rank = kKeepRank,
                                               .keep_factor = kKeepFactor,
                                               .dropped = attrition_dropped});
  talvend::kv_spool_set_dir_limit(static_cast<int64_t>(limit_kib) * 1024);
  std::string path = dir + "/limits";
  int r = 0;
  std::string why;
  const Folder folder = open_dir(dir, false, 0, &why);
  if (!folder || write_file_atomic_at(folder.fd(), "limits", std::to_string(limit_kib) + "k", 0644) != 0) {
    const int e = errno;
    LOGERR("cannot open %s: %s\n", path.c_str(), !folder && !why.empty() ? why.c_str() : std::strerror(e));
    r = -1;
  }
  talvend::sp_attrition(dir);
  return r;
}

void queue_empty_dir(const std::string &dir) {
  // A spool folder of /tmp is the one in use (its twin once another user
  // took it); any other must pass the checks of a folder of ours. Emptied
  // through its descriptor, links removed and never followed.
  const Folder folder = tmp_twin(dir).empty() ? open_dir(dir, false, 0) : open_tmp_dir(dir, false, 0);
  if (!folder) return;
  std::vector<std::pair<std::string, int>> failed;
  empty_dir_at(folder.fd(), &failed);
  for (const auto &[name, e] : failed)
    LOGERR("factory reset: %s not removed: %s", folder.file(name).c_str(), std::strerror(e));
}

void queue_remove_kv_files(const std::string &dir) {
  // The kept writer's file goes too: it starts afresh.
  if (auto it = kept_writers.find(dir); it != kept_writers.end()) talvend::kv_spoolwriter_free(it->second);
  size_t held = talvend::kv_spool_held(dir);
  if (held > 0) LOGWARN("spool %s: %zu records held in memory dropped with its files", dir.c_str(), held);
  talvend::kv_spool_remove_files(dir);
}

bool queue_record_valid(const kv_set &set, const std::string &action) {
#define QUEUE_CHECK(name, act, type)                                             \
  if (action == act) {                                                           \
    type m;                                                                      \
    return decode<type>(set, keys_of(static_cast<const type *>(nullptr)), m) == 0; \
  }
  QUEUE_ACTIONS(QUEUE_CHECK)
#undef QUEUE_CHECK
  return false;
}

int queue_read_action_message(const std::string &dir, std::string &action,
                              std::unique_ptr<talvend::kv_spoolreader> &reader,
                              std::unique_ptr<kv_set> &set) {
  // Records held for want of room follow the files: written when there is room.
  if (talvend::kv_spool_held(dir) > 0) write_held(dir);
  reader = talvend::kv_spoolreader_new(dir);
  if (!reader) {
    LOGERR("kv_spoolwriter_new error %s", dir.c_str());
    return -1;
  }
  set = talvend::kv_set_alloc();
  int r = talvend::kv_spool_read(*reader, *set);
  if (r != 1) {
    talvend::kv_spoolreader_free(reader);
    set.reset();
    return r < 0 ? -1 : 0;
  }
  const talvend::kv_pair *a = talvend::kv_set_find(*set, "action");
  if (!a) {
    LOGERR("no action key on message");
    talvend::kv_spool_ack_and_remove(*reader);
    talvend::kv_spoolreader_free(reader);
    set.reset();
    return -1;
  }
  action = a->value;
  LOGDEBUG("action %s", action.c_str());
  return 1;
}

int _queue_stats(const std::string &dir, int &pct_consumed, uint64_t &total, int &empty) {
  int pct = 0;
  uint64_t sum = 0;
  if (talvend::kv_spool_stats(dir, pct, sum) != 0) {
    LOGERR("kv_stat error in %s", dir.c_str());
    return -1;
  }
  pct_consumed = pct;
  total = sum;
  empty = talvend::kv_spool_is_empty(dir);
  return 0;
}

int online_queue_stats(const char *serial, int &pct_consumed, uint64_t &total, int &empty) {
  return _queue_stats(online_queue_dir(serial), pct_consumed, total, empty);
}

int offline_queue_stats(const char *serial, int &pct_consumed, uint64_t &total, int &empty) {
  return _queue_stats(offline_queue_dir(serial), pct_consumed, total, empty);
}

int queue_empty(const char *serial) {
  int pct = 100, empty = 1;
  uint64_t total = 0;
  online_queue_stats(serial, pct, total, empty);
  LOGINFO("%s online %d%%", serial, pct);
  if (!empty) return 0;
  pct = 100;
  empty = 1;
  offline_queue_stats(serial, pct, total, empty);
  LOGINFO("%s offline %d%%", serial, pct);
  return empty ? 1 : 0;
}

int all_queues_empty() {
  int n = uci_talvend_rt_internal_chargingpoints_get();
  for (int i = 0; i < n && i < kChargingPoints; ++i) {
    const std::string &sn = cp_serial(i);
    if (sn.empty()) continue;
    if (!queue_empty(sn.c_str())) return 0;
  }
  return 1;
}

int online_queue_attrition(const char *serial) { return talvend::sp_attrition(online_queue_dir(serial)); }

#if TALVEND_OCPP == 15
int ocpp_status_from_word(const char *word) {
  static const struct {
    const char *word;
    int status;
  } words[] = {{"available", ocpp::kAvailable},
               {"reserved", ocpp::kReserved},
               {"faulted", ocpp::kFaulted},
               {"unavailable", ocpp::kUnavailable}};
  if (!word) return ocpp::kOccupied;
  for (const auto &w : words)
    if (std::strcmp(word, w.word) == 0) return w.status;
  return ocpp::kOccupied;
}
#endif

int status_word_to_number(const char *word) {
  static const struct {
    const char *word;
    int status;
  } words[] = {{"available", 0},     {"preparing", 1}, {"evconnected", 1},   {"charging", 2},
               {"suspendedev", 3},   {"suspendedevse", 4}, {"finishing", 5}, {"reserved", 6},
               {"faulted", 7},       {"unavailable", 8}};
  if (!word) return 0;
  for (const auto &w : words)
    if (std::strcmp(word, w.word) == 0) return w.status;
  return 0;
}

const char *status_number_to_word(int status) {
  return status >= 0 && status < ocpp::kStatusCount ? status_words[status] : "";
}
