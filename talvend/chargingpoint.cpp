/*
 * Holds one fixed table of charging point records, each with its logical connectors, and gives the
 * rest of the program access to them by index. Accessors go through rec() and lcrec(), which log a
 * bad index and return an emptied scratch record instead of failing; setters that return a result
 * refuse bad input and leave the old value. Look-ups by serial number or name scan the table.
 * Event history and warnings are kept by other modules under the same indexes, and
 * cp_table_register_lookups() gives those modules callbacks into this table.
 */
#include "chargingpoint.h"

#include <unistd.h>

#include <cstring>
#include <functional>

#include "connectors.h"
#include "history.h"
#include "log.h"
#include "warnings.h"

namespace {

// Allocated once and never destroyed: timers in the records may still be
// armed when the process exits, after the loop's own state is gone.
std::array<charging_point_record, kChargingPoints> &g_table =
    *new std::array<charging_point_record, kChargingPoints>();
// Where an out-of-range index lands: never matched by a look-up, emptied
// on each use so nothing written there is read back as data.
charging_point_record &g_scratch = *new charging_point_record();
// One value for the whole process, outside the records, so cp_table_clear() leaves it alone.
uint8_t g_renovad_auto = 0;

// Valid indexes run from 0 to one below the limit; the casts to size_t further down rely on this
// check.
bool cp_ok(int i) { return i >= 0 && i < kChargingPoints; }
bool lc_ok(int j) { return j >= 0 && j < kLogicalConnectors; }

// Brings a connector back to its unused state field by field. A new field in the record needs a
// line here, or its old value passes to the next user of the slot.
void reset_lc(logical_connector_record &lc) {
  lc.name.clear();
  lc.fsm_index = 0;
  for (loop::Timeout *t : {&lc.aligned_meter_timer, &lc.sampled_meter_timer, &lc.time_limit_timer,
                           &lc.signed_data_timer, &lc.reservation_timer, &lc.charge_complete_timer,
                           &lc.reservation_delete_timer, &lc.illegal_parking_timer}) {
    // Cancelled before the callback is cleared, so that no armed timer is left to fire with an
    // empty callback.
    if (t->pending()) t->cancel();
    t->cb = nullptr;
  }
  lc.metervalues.fill(metervalue_sample{});
  whitelist_clear(&lc.reserved_whitelist);
  lc.reserved_whitelist = whitelist{};
  lc.physical_connector_count = 0;
  for (auto &n : lc.physical_connector_names) n.clear();
  lc.meter_announced = false;
}

void reset_cp(charging_point_record &r) {
  r.serial.clear();
  r.index = 0;
  // Only the pointers are dropped, here and for transport and soap_async below; nothing in this
  // function closes what they point to.
  r.uci = nullptr;
  r.uci_rt = nullptr;
  r.cached_whitelist = whitelist{};
  r.remote_whitelist = whitelist{};
  // Taken out of the loop while the descriptor is still open. Closed first, its number could be
  // given to another file while the loop still watched it.
  if (r.onliner_watch.registered()) r.onliner_watch.remove();
  // The record owns its spool watch: a cleared table leaves no descriptor open.
  if (r.onliner_watch.fd >= 0) ::close(r.onliner_watch.fd);
  r.onliner_watch.fd = -1;
  r.onliner_watch.cb = nullptr;
  for (loop::Timeout *t :
       {&r.boot_timer, &r.heartbeat_timer, &r.deferred_status_timer, &r.firmware_update_timer,
        &r.rfid_check_timer, &r.rt_filesize_timer, &r.reset_timer}) {
    if (t->pending()) t->cancel();
    t->cb = nullptr;
  }
  r.transport = nullptr;
  r.soap_async = nullptr;
  r.logical_connector_count = 0;
  for (auto &lc : r.lcs) reset_lc(lc);
  r.sampled.fill(0);
  r.aligned.fill(0);
}

// caller is the accessor's own name, so the log tells which call had the bad index. A reference to
// the scratch record lasts only until the next bad index: a timer armed through one is cancelled
// by the next reset.
charging_point_record &rec(int i, const char *caller) {
  if (cp_ok(i)) return g_table[static_cast<size_t>(i)];
  LOGERR("%s: charging point index %d out of range", caller, i);
  reset_cp(g_scratch);
  return g_scratch;
}

// With a bad i, r is already the scratch record and a valid j picks a connector inside it. With a
// bad j the result is connector 0 of the scratch record, even when i is valid.
logical_connector_record &lcrec(int i, int j, const char *caller) {
  charging_point_record &r = rec(i, caller);
  if (lc_ok(j)) return r.lcs[static_cast<size_t>(j)];
  LOGERR("%s: logical connector index %d out of range", caller, j);
  reset_cp(g_scratch);
  return g_scratch.lcs[0];
}

// A text of exactly max characters is accepted. Null is refused without a log line.
bool fits(const char *text, size_t max, const char *caller) {
  if (!text) return false;
  if (strlen(text) > max) {
    LOGERR("%s: text of %zu characters refused (limit %zu)", caller, strlen(text), max);
    return false;
  }
  return true;
}

}  // namespace

// The array is sized by kMeasurands: a name too many does not compile, but one too few leaves a
// null pointer at the end.
const char *const cp_measurand_names[kMeasurands] = {"Energy.Active.Import.Register",
                                                     "Power.Active.Import",
                                                     "SoC",
                                                     "Current.Import",
                                                     "Voltage",
                                                     "Current.Offered",
                                                     "Power.Offered",
                                                     "Energy.Reactive.Import.Register",
                                                     "Power.Reactive.Import",
                                                     "Temperature",
                                                     "RPM",
                                                     "Frequency",
                                                     "Power.Factor"};

// Splits at commas and refuses empty elements. On failure out keeps the elements read so far:
// "a,,b" returns false with a in it.
bool list_elements(const std::string &s, std::vector<std::string> &out, const char *key) {
  out.clear();
  size_t start = 0;
  // The comparison includes the end of the text, so a trailing comma is seen: "a," has size 2, the
  // second round starts at 2, finds an empty field and fails. An empty text fails the same way in
  // the first round.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string field = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Without a further comma, start moves past the end and the loop stops after this element.
    start = comma == std::string::npos ? s.size() + 1 : comma + 1;
    if (field.empty()) {
      LOGINFO("Wrong %s: empty element in [%s]", key, s.c_str());
      return false;
    }
    out.push_back(std::move(field));
  }
  return true;
}

// Empties every record in place, so references and pointers into the table still point at the same
// fields afterwards.
void cp_table_clear() {
  for (auto &r : g_table) reset_cp(r);
  // The history and the warnings live in their modules, by index: a record
  // cleared here must not show them to the next charging point at its index.
  for (int i = 0; i < kChargingPoints; ++i) {
    events_clear(i);
    for (int j = 0; j < kLogicalConnectors; ++j) warnings_clear(i, j);
  }
}

charging_point_record &cp_record(int i) { return rec(i, __func__); }
// A bad index gives the scratch record's empty serial number, the same answer as for a record
// without one.
const std::string &cp_serial(int i) { return rec(i, __func__).serial; }

// A refused serial number or index leaves the stored one as it was.
int cp_set_serial(int i, const char *serial) {
  if (!serial_is_valid(serial)) {
    LOGERR("%s: invalid serial number refused", __func__);
    return -1;
  }
  if (!cp_ok(i)) {
    LOGERR("%s: charging point index %d out of range", __func__, i);
    return -1;
  }
  g_table[static_cast<size_t>(i)].serial = serial;
  return 0;
}

// Stores the record's own position in it. With a bad index the value lands in the scratch record
// and is lost at its next reset.
void cp_set_index(int i) { rec(i, __func__).index = i; }
int cp_index(int i) { return rec(i, __func__).index; }

int cp_index_by_serial(const char *serial) {
  // Free records have an empty serial number, so an empty search text would otherwise find the
  // first of them.
  if (!serial || !*serial) return -1;
  for (int i = 0; i < kChargingPoints; ++i)
    if (g_table[static_cast<size_t>(i)].serial == serial) return i;
  return -1;
}

uci_chargingpoint_ctx *cp_uci(int i) { return rec(i, __func__).uci; }
// A bad index is ignored without a log line; the getter for the same index then gives null.
void cp_set_uci(int i, uci_chargingpoint_ctx *ctx) {
  if (cp_ok(i)) g_table[static_cast<size_t>(i)].uci = ctx;
}
uci_chargingpoint_rt_ctx *cp_uci_rt(int i) { return rec(i, __func__).uci_rt; }
void cp_set_uci_rt(int i, uci_chargingpoint_rt_ctx *ctx) {
  if (cp_ok(i)) g_table[static_cast<size_t>(i)].uci_rt = ctx;
}
// Null means either that no record has this serial number or that the record has no context yet;
// the caller cannot tell them apart.
uci_chargingpoint_ctx *cp_uci_by_serial(const char *serial) {
  int i = cp_index_by_serial(serial);
  return i < 0 ? nullptr : g_table[static_cast<size_t>(i)].uci;
}
uci_chargingpoint_rt_ctx *cp_uci_rt_by_serial(const char *serial) {
  int i = cp_index_by_serial(serial);
  return i < 0 ? nullptr : g_table[static_cast<size_t>(i)].uci_rt;
}

// The result is not null even for a bad index, when it points into the scratch record.
whitelist *cp_cached_whitelist(int i) { return &rec(i, __func__).cached_whitelist; }
whitelist *cp_remote_whitelist(int i) { return &rec(i, __func__).remote_whitelist; }
loop::Fd &cp_onliner_watch(int i) { return rec(i, __func__).onliner_watch; }
loop::Timeout &cp_boot_timer(int i) { return rec(i, __func__).boot_timer; }
loop::Timeout &cp_heartbeat_timer(int i) { return rec(i, __func__).heartbeat_timer; }
loop::Timeout &cp_deferred_status_timer(int i) { return rec(i, __func__).deferred_status_timer; }
loop::Timeout &cp_firmware_update_timer(int i) { return rec(i, __func__).firmware_update_timer; }
loop::Timeout &cp_rfid_check_timer(int i) { return rec(i, __func__).rfid_check_timer; }
// The history is not part of the record, so a bad index gives null here and callers have to check
// for it.
std::list<history_event> *cp_event_history(int i) {
  return cp_ok(i) ? events_history(i) : nullptr;
}
// Returns a reference to the pointer itself, so callers can assign through it as well as read it.
ubox_io *&cp_transport(int i) { return rec(i, __func__).transport; }
void *&cp_soap_async(int i) { return rec(i, __func__).soap_async; }
loop::Timeout &cp_rt_filesize_timer(int i) { return rec(i, __func__).rt_filesize_timer; }
loop::Timeout &cp_reset_timer(int i) { return rec(i, __func__).reset_timer; }

int cp_logical_connector_count(int i) { return rec(i, __func__).logical_connector_count; }
// Sets the number only. Connectors beyond it keep their data, and the look-ups by name scan all
// kLogicalConnectors slots whatever the count says.
int cp_set_logical_connector_count(int i, int count) {
  if (!cp_ok(i) || count < 0 || count > kLogicalConnectors) {
    LOGERR("%s: cp %d count %d refused", __func__, i, count);
    return -1;
  }
  g_table[static_cast<size_t>(i)].logical_connector_count = count;
  return 0;
}

// Writes four functions per measurand, a getter and a setter each for the sampled and the aligned
// set. __func__ expands inside each of them, so a bad index is logged under the full generated
// name.
#define CP_MEASURAND_DEF(n, name)                                                     \
  uint8_t cp_sampled_##name##_get(int i) { return rec(i, __func__).sampled[n]; }      \
  void cp_sampled_##name##_set(int i, uint8_t v) { rec(i, __func__).sampled[n] = v; } \
  uint8_t cp_aligned_##name##_get(int i) { return rec(i, __func__).aligned[n]; }      \
  void cp_aligned_##name##_set(int i, uint8_t v) { rec(i, __func__).aligned[n] = v; }
// The list supplies the pairs of n and name; each n has to be a valid position in both arrays,
// since nothing checks it.
CP_MEASURANDS(CP_MEASURAND_DEF)
#undef CP_MEASURAND_DEF

const std::string &cp_lc_name(int i, int j) { return lcrec(i, j, __func__).name; }
int cp_lc_set_name(int i, int j, const char *name) {
  // The text is checked last, so a bad index returns without a log line while a text over the
  // limit is logged.
  if (!cp_ok(i) || !lc_ok(j) || !fits(name, kConnectorNameMax, __func__)) return -1;
  g_table[static_cast<size_t>(i)].lcs[static_cast<size_t>(j)].name = name;
  return 0;
}
whitelist *cp_lc_reserved_whitelist(int i, int j) {
  return &lcrec(i, j, __func__).reserved_whitelist;
}
loop::Timeout &cp_lc_reservation_timer(int i, int j) {
  return lcrec(i, j, __func__).reservation_timer;
}
loop::Timeout &cp_lc_aligned_meter_timer(int i, int j) {
  return lcrec(i, j, __func__).aligned_meter_timer;
}
loop::Timeout &cp_lc_sampled_meter_timer(int i, int j) {
  return lcrec(i, j, __func__).sampled_meter_timer;
}
loop::Timeout &cp_lc_time_limit_timer(int i, int j) {
  return lcrec(i, j, __func__).time_limit_timer;
}
loop::Timeout &cp_lc_signed_data_timer(int i, int j) {
  return lcrec(i, j, __func__).signed_data_timer;
}
std::array<metervalue_sample, kMeterValueSamples> &cp_lc_metervalues(int i, int j) {
  return lcrec(i, j, __func__).metervalues;
}
// The warnings live in their own module; null stands for a bad index, unlike the neighbouring
// accessors that return a scratch field.
const std::list<warning_item> *cp_lc_warnings(int i, int j) {
  return cp_ok(i) && lc_ok(j) ? warnings_items(i, j) : nullptr;
}
loop::Timeout &cp_lc_charge_complete_timer(int i, int j) {
  return lcrec(i, j, __func__).charge_complete_timer;
}
loop::Timeout &cp_lc_reservation_delete_timer(int i, int j) {
  return lcrec(i, j, __func__).reservation_delete_timer;
}
loop::Timeout &cp_lc_illegal_parking_timer(int i, int j) {
  return lcrec(i, j, __func__).illegal_parking_timer;
}

// Gives 0 for a bad index and for a connector that was never assigned, which is also a valid
// machine number.
int cp_lc_fsm_index(int i, int j) { return lcrec(i, j, __func__).fsm_index; }
int cp_lc_set_fsm_index(int i, int j, int fsm_index) {
  // Accepts 0 to 59; a refused number leaves the old one in place.
  if (!cp_ok(i) || !lc_ok(j) || fsm_index < 0 || fsm_index >= 60) {
    LOGERR("%s: cp %d lc %d machine %d refused", __func__, i, j, fsm_index);
    return -1;
  }
  g_table[static_cast<size_t>(i)].lcs[static_cast<size_t>(j)].fsm_index = fsm_index;
  return 0;
}

// Resolves the serial number first and then the name within that record, so equal connector names
// on two charging points do not mix. -1 when either is unknown.
int cp_lc_fsm_index_by_names(const char *serial, const char *lc_name) {
  int i = cp_index_by_serial(serial);
  if (i < 0) return -1;
  int j = cp_lc_index_by_name(i, lc_name);
  if (j < 0) return -1;
  return g_table[static_cast<size_t>(i)].lcs[static_cast<size_t>(j)].fsm_index;
}

int cp_lc_physical_connector_count(int i, int j) {
  return lcrec(i, j, __func__).physical_connector_count;
}
// Changes the count but not the names, which are set one by one.
int cp_lc_set_physical_connector_count(int i, int j, int count) {
  if (!cp_ok(i) || !lc_ok(j) || count < 0 || count > kPhysicalConnectors) {
    LOGERR("%s: cp %d lc %d count %d refused", __func__, i, j, count);
    return -1;
  }
  g_table[static_cast<size_t>(i)].lcs[static_cast<size_t>(j)].physical_connector_count = count;
  return 0;
}

const std::string &cp_lc_physical_connector_name(int i, int j, int k) {
  logical_connector_record &lc = lcrec(i, j, __func__);
  if (k >= 0 && k < kPhysicalConnectors) return lc.physical_connector_names[static_cast<size_t>(k)];
  LOGERR("%s: physical connector index %d out of range", __func__, k);
  // Emptied again so that the returned name is the empty text, whatever was written to the scratch
  // record before.
  reset_cp(g_scratch);
  return g_scratch.lcs[0].physical_connector_names[0];
}

int cp_lc_set_physical_connector_name(int i, int j, int k, const char *name) {
  if (!cp_ok(i) || !lc_ok(j) || k < 0 || k >= kPhysicalConnectors ||
      !fits(name, kConnectorNameMax, __func__)) {
    LOGERR("%s: cp %d lc %d physical %d refused", __func__, i, j, k);
    return -1;
  }
  g_table[static_cast<size_t>(i)]
      .lcs[static_cast<size_t>(j)]
      .physical_connector_names[static_cast<size_t>(k)] = name;
  return 0;
}

int cp_lc_index_by_name(int i, const char *name) {
  // A free slot has the empty name; no look-up may land on it.
  if (!cp_ok(i) || absent(name)) return -1;
  // Names are not forced to be unique when set; the lowest index wins.
  for (int j = 0; j < kLogicalConnectors; ++j)
    if (g_table[static_cast<size_t>(i)].lcs[static_cast<size_t>(j)].name == name) return j;
  return -1;
}

namespace {
// Visits the used physical connector names of record i in order (free,
// empty slots are no connector); stops when fn returns true.
bool each_physical(int i, const std::function<bool(const std::string &, int, int)> &fn) {
  // A bad index counts as nothing found, so the callers below need no range check of their own.
  if (!cp_ok(i)) return false;
  for (int j = 0; j < kLogicalConnectors; ++j)
    for (int k = 0; k < kPhysicalConnectors; ++k) {
      const std::string &name = g_table[static_cast<size_t>(i)]
                                    .lcs[static_cast<size_t>(j)]
                                    .physical_connector_names[static_cast<size_t>(k)];
      // The empty test comes first, so fn sees used names only. All names of one logical connector
      // are visited before the next.
      if (!name.empty() && fn(name, j, k)) return true;
    }
  return false;
}
}  // namespace

// Compares the whole name. j and side may be null, and they are written only on a match.
int cp_find_physical_connector(const char *name, int i, int *j, int *side) {
  if (!name) return -1;
  return each_physical(i,
                       [&](const std::string &n, int lj, int k) {
                         if (n != name) return false;
                         if (j) *j = lj;
                         if (side) *side = k;
                         return true;
                       })
             ? 0
             : -1;
}

int cp_count_physical_connectors_matching(const char *text, int i) {
  if (!text) return 0;
  int count = 0;
  each_physical(i, [&](const std::string &n, int, int) {
    if (n.find(text) != std::string::npos) ++count;
    // Returning false keeps the walk going to the last name. An empty text counts every used
    // connector, since it is contained in any name.
    return false;
  });
  return count;
}

// n counts from 0 among the matches only. With the names L1, T2, L3, the text L and n = 1, L1 is
// passed over, T2 does not count and L3 is the result.
int cp_find_physical_connector_matching(const char *text, int i, int n, int *j, int *side) {
  if (!text || n < 0) return -1;
  int seen = 0;
  return each_physical(i,
                       [&](const std::string &name, int lj, int k) {
                         if (name.find(text) == std::string::npos) return false;
                         // The count goes up for each match, also for those passed over; n at or
                         // beyond the number of matches ends in -1.
                         if (seen++ != n) return false;
                         if (j) *j = lj;
                         if (side) *side = k;
                         return true;
                       })
             ? 0
             : -1;
}

// Finds the connector that contains a given field, for example one of its timers, by testing the
// address against each record. Data a field keeps on the heap lies outside the record and is not
// found, nor is a field of the scratch record.
int cp_lc_of_field(const void *field, int *i, int *j) {
  // Compared as integers, because ordering pointers into unrelated objects has no specified
  // result.
  auto p = reinterpret_cast<uintptr_t>(field);
  for (int ci = 0; ci < kChargingPoints; ++ci)
    for (int lj = 0; lj < kLogicalConnectors; ++lj) {
      const auto &lc = g_table[static_cast<size_t>(ci)].lcs[static_cast<size_t>(lj)];
      auto lo = reinterpret_cast<uintptr_t>(&lc);
      // The upper bound is excluded, as that address already belongs to the next record in the
      // array.
      if (p >= lo && p < lo + sizeof lc) {
        if (i) *i = ci;
        if (j) *j = lj;
        return 0;
      }
    }
  return -1;
}

int get_logical_connector_from_transactionid(int i, int transaction_id) {
  // A bad index ends here too, because the scratch record has no context.
  uci_chargingpoint_ctx *ctx = cp_uci(i);
  if (!ctx) return -1;
  int n = uci_chargingpoint_common_logical_connectors_get(ctx);
  // The count comes from the configuration, so it is capped to keep the result a valid index into
  // lcs.
  if (n > kLogicalConnectors) n = kLogicalConnectors;
  for (int slot = 1; slot <= n; ++slot) {
    int tid = uci_chargingpoint_connector_transaction_id_get(ctx, slot);
    LOGDEBUG("tid conn uci %d: %d", slot, tid);
    // Configuration slots count from 1 and table indexes from 0: a match in slot 2 returns 1. The
    // first match wins.
    if (tid == transaction_id) return slot - 1;
  }
  return -1;
}

int cp_lc_session_ocpp_id(int i, int j) {
  uci_chargingpoint_ctx *ctx = cp_uci(i);
  if (!ctx || !lc_ok(j)) return -1;
  // j + 1 turns the table index into the configuration's slot number.
  int pc = uci_chargingpoint_connector_connector_id_get(ctx, j + 1);
  if (pc == 65535) pc = 0;  // no physical connector recorded
  std::array<int, 5> ids{};
  int n = logical_connector2ocpp_connectors(j, pc, getConnectorTypeFromSnFc(cp_serial(i).c_str()), 6,
                                            connectors_conversion_type(), ids);
  // One logical connector can map to several ids; the first is taken, and -1 tells that there was
  // none.
  return n > 0 ? ids[0] : -1;
}

// Hands the two modules their way back into this table. Until it has run, they have no look-up
// from here.
void cp_table_register_lookups() {
  // Checked here, so a bad index gives an empty text without the error log and the scratch reset
  // of cp_serial(). The text is returned as a copy.
  events_set_serial_lookup([](int cp) { return cp_ok(cp) ? cp_serial(cp) : std::string(); });
  warnings_lookup lookup;
  lookup.connector_name = [](int cp, int lc) {
    return cp_ok(cp) && lc_ok(lc) ? cp_lc_name(cp, lc) : std::string();
  };
  lookup.reservation_nodes = [](int cp, int lc) {
    // Counts the connector's reserved whitelist at the time of the call, so later changes to the
    // list are seen.
    return cp_ok(cp) && lc_ok(lc) ? whitelist_count(cp_lc_reserved_whitelist(cp, lc)) : 0;
  };
  // Passed on only after both callbacks are filled in.
  warnings_set_lookup(lookup);
}

void renovad_auto_set(uint8_t value) { g_renovad_auto = value; }
uint8_t renovad_auto_get() { return g_renovad_auto; }
