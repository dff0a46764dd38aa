/*
 * Turns bus events about connectors into state machine events, stored values and messages queued
 * for the central system. connector_events_install hooks the callbacks into the subscription
 * table. A callback resolves the event's path to an lc_address (charging point, logical connector,
 * side, machine and package section), reads its fields, stores them and, where needed, posts to
 * the machine. Posted events carry no idTag, so a callback that brings one stores it in the
 * runtime package before posting. The pilot and power callbacks share one charge-complete timer
 * per connector, and the energy and state-of-charge limits share one way of ending a session.
 * Builds with TALVEND_OCPP 15 leave several callbacks early.
 */
#include "connector_events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <rapidjson/stringbuffer.h>
#include <unistd.h>
#include <rapidjson/writer.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "chargingpoint.h"
#include "connectors.h"
#include "event_fields.h"
#include "history.h"
#include "log.h"
#include "metervalue_interval.h"
#include "onliner.h"
#include "queue.h"
#include "root.h"
#include "talvend_subscriptions.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "util.h"
#include "stop_reason.h"
#include "wsjson.h"
#include "warnings.h"

using namespace cp_fsm;

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// ---- resolvers and fields ----

std::string serial_part(const std::string &event) {
  // The serial is the text before the first dot, or the whole event when there is no dot:
  // "7F0000000001.left.uid" gives "7F0000000001". A text that is too long or not a valid serial
  // gives an empty string.
  size_t dot = event.find('.');
  std::string s = event.substr(0, dot);
  return s.size() <= 12 && serial_is_valid(s) ? s : "";
}

// Package sections count from 1, so without a machine logical connector 0 falls back to section 1.
// The callers pass a.pkg, never a.lc, to the package functions.
void fill_machine(lc_address &a) {
  a.slot = cp_lc_fsm_index(a.cp, a.lc);
  a.m = cp_fsm_of(a.cp, a.lc);
  a.pkg = a.m ? a.m->connector : a.lc + 1;
}

// The logical connector, else the physical one.
bool resolve(const std::string &event, lc_address &a) {
  if (event_path_to_lc(event, a)) return true;
  // A logical connector that was found but has no machine is not tried again as a physical one.
  // Its a.cp and a.lc stay filled even though the result is false, and some callers go on with
  // these alone.
  if (a.lc < 0) event_path_to_pc(event, a);
  return a.m != nullptr;
}

// Matches the current state itself, not a parent of it; directly_inside below is the test for a
// parent.
bool in(const lc_address &a, const hsm::State &s) { return a.m && a.m->current == &s; }

uci_chargingpoint_rt_ctx *rt(const lc_address &a) { return cp_uci_rt(a.cp); }
uci_chargingpoint_ctx *cfg(const lc_address &a) { return cp_uci(a.cp); }

// An unknown side (negative or kNoConnector) is mapped as slot 0. The result is -1 when no OCPP
// connector id belongs to the connector, and callers put that number into their message as it is.
int first_ocpp_id(const lc_address &a, int pc) {
  std::array<int, 5> ids{};
  int n = logical_connector2ocpp_connectors(a.lc, pc < 0 || pc == kNoConnector ? 0 : pc,
                                            getConnectorTypeFromSnFc(cp_serial(a.cp).c_str()), 6,
                                            connectors_conversion_type(), ids);
  return n > 0 ? ids[0] : -1;
}

// plugged_cb keeps the side in use in this field and writes kNoConnector on unplugging; slot 0
// then stands in, so the result can be used as a slot.
int session_pc(const lc_address &a) {
  int pc = uci_chargingpoint_connector_connector_id_get(cfg(a), a.pkg);
  return pc == kNoConnector ? 0 : pc;
}

std::string utc_now() {
  char b[32] = {};
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

// A text as a JSON string, quotes and escapes included: the data texts
// below keep the central system's fixed spacing, and no text of theirs can
// break the document.
std::string json_text(const std::string &text) {
  rapidjson::StringBuffer b;
  Writer w(b);
  w.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  return b.GetString();
}

// The callers pass 0 for available, 1 for IllegalParking, 2 for charging, 3 for suspendedev and 4
// for suspendedevse. A pc of -1 means the side the session uses. The error code is kNoError in
// each case, so faults do not go this way but through tx_error.
void status(const lc_address &a, int st, const char *info, int kind = 6, int pc = -1) {
  status_notification_msg msg;
  msg.logicalconnector = cp_lc_name(a.cp, a.lc);
  msg.status = st;
  msg.errorCode = ocpp::kNoError;
  msg.info = info;
  msg.timestamp = static_cast<uint64_t>(time(nullptr));
  msg.vendorId = "KORVANTA";
  several_queue_add_status_notification(cp_serial(a.cp).c_str(), pc < 0 ? session_pc(a) : pc, kind, a.lc, msg);
}

// Only queues the message. The OCPP connector id is not a field of it, so callers that need one
// write it into the data text.
void data_transfer(const lc_address &a, const char *vendor, const char *message, const std::string &data) {
  data_transfer_msg msg;
  msg.logicalconnector = cp_lc_name(a.cp, a.lc);
  msg.vendorId = vendor;
  msg.messageId = message;
  msg.data = data;
  queue_add_data_transfer(cp_serial(a.cp).c_str(), msg);
}

void post(const lc_address &a, const hsm::Event &e) {
  // An address without a machine drops the event silently, so callers need no check of their own
  // before posting.
  if (a.m) cp_fsm_post(*a.m, e);
}

void log_uid(const lc_address &a, const char *uid) { LOGINFO("uid %s(%d,%d->%d)\n", uid, a.cp, a.lc, a.slot); }

// The limit reports of client 2: {"idTransaction":..,"connectorId":..,"timestamp":..}.
std::string limit_data(const lc_address &a) {
  // While the point is offline the transaction id is given as 0. The fixed text of the head is 47
  // characters and each number takes at most 11, so 96 bytes are enough.
  const int tid = cp_online(cp_serial(a.cp).c_str()) ? uci_chargingpoint_connector_transaction_id_get(cfg(a), a.pkg) : 0;
  char head[96];
  std::snprintf(head, sizeof head, R"({"idTransaction":%d, "connectorId":%d, "timestamp":)", tid,
                first_ocpp_id(a, session_pc(a)));
  return head + json_text(utc_now()) + "}";
}

// Ends the session as a card with its own idTag (reason Other).
void end_session_by_limit(const lc_address &a) {
  const char *uid = uci_chargingpoint_connector_session_uid_get(cfg(a), a.pkg);
  // This field belongs to the charging point, not to the connector: the idTag of a card and that
  // of a limit share one place, and the last one written counts. The session's own idTag therefore
  // goes in right before the event that uses it.
  uci_chargingpoint_rt_common_uid_set(rt(a), uid ? uid : "");
  // Stored before the event is posted, so the reason is in place whenever the machine comes to
  // stop the transaction.
  record_stop_reason(rt(a), a.pkg, kReasonOther);
  post(a, event_UID);
}

void charge_complete_timer(const lc_address &a, bool start) {
  loop::Timeout &t = cp_lc_charge_complete_timer(a.cp, a.lc);
  if (start) {
    LOGINFO("start charge complete timer!");
    // The setting is in seconds and the timer in milliseconds. The cast to 64 bits comes before
    // the multiplication because 3,000,000 seconds would already overflow 32 bits.
    t.set(static_cast<int64_t>(uci_talvend_internal_max_time_charge_complete_get()) * 1000);
  } else {
    LOGINFO("stop charge complete timer!");
    t.cancel();
  }
}

bool charge_complete_watched(const lc_address &a) {
  // Gates both starting and stopping the timer: client 2, a time limit above 0, and no
  // charge-complete report yet for this connector.
  return uci_talvend_internal_client_get() == 2 && uci_talvend_internal_max_time_charge_complete_get() > 0 &&
         !uci_chargingpoint_rt_connector_charge_completed_already_notified_get(rt(a), a.pkg);
}

// ---- the callbacks ----

void fsm_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  event_path_to_lc(event, a);
  const std::string word = event_text(msg, "fsm");
  LOGINFO("fsm %s(%d,%d->%d)\n", word.c_str(), a.cp, a.lc, a.slot);
  if (!a.m) {
    LOGINFO("wrong sma");
    return;
  }
  // The word is stored before the init_cp check, so it is known even when the machine is not told
  // of it. plugged_cb later compares it with "available".
  uci_chargingpoint_rt_connector_fsm_set(rt(a), a.pkg, word.c_str());
  if (in(a, init_cp)) {
    LOGINFO("set state from boot: todo");
    return;
  }
  // An "available" that answers a cancel of ours tells the machine nothing.
  const bool echo = controller_state_reported(*a.m, word);
  const std::string &name = cp_lc_name(a.cp, a.lc);
  if (word == "available") {
    // Removes only the warnings whose source is the connector's own name, such as the "faulted
    // state" entry added below. Entries from ev, acdc and dcdc stay until they are cleared by
    // their own events. This happens for an echo too.
    warnings_remove_from(a.cp, a.lc, name.c_str());
    if (!echo) post(a, event_AVAILABLE);
  } else if (word == "reserved") {
    post(a, event_RESERVED);
  } else if (word == "deferred charge") {
    post(a, event_DEFERRED_SESSION);
#if TALVEND_OCPP == 15
    // A connector in use is Occupied from meter on: no status here.
  } else if (word == "charging") {
    post(a, event_CHARGING);
  } else if (word == "suspendedevse") {
    post(a, event_CHARGING_STANDBY);
#else
  } else if (word == "charging") {
    // The status is queued here only when the machine is already in meter; the event is posted in
    // any state.
    if (in(a, meter)) status(a, 2, "charging");
    post(a, event_CHARGING);
  } else if (word == "suspendedevse") {
    if (in(a, meter)) status(a, 4, "suspendedevse");
    post(a, event_CHARGING_STANDBY);
  } else if (word == "suspendedev") {
    // Reported as a status only: no event is posted, so the machine stays in meter.
    if (in(a, meter)) {
      LOGINFO("send status SuspendedEV");
      status(a, 3, "suspendedev");
    }
#endif
  } else if (word == "stop_charging") {
    post(a, event_STOP_CHARGING);
  } else if (word == "auth plugout") {
    // The same word means different things by state: in start_transaction the session is stopped,
    // in meter or faulted it acts like a presented card, using whatever idTag is stored, and
    // elsewhere it is ignored.
    if (in(a, start_transaction)) {
      LOGINFO("ev disconnected??");
      post(a, event_STOP_CHARGING);
    } else if (in(a, meter) || in(a, faulted)) {
      post(a, event_UID);
    }
  } else if (word == "waiting unplug") {
    // A connector in meter or faulted still has charging to stop, so it gets the stop event; in
    // other states the machine only learns that the cable is to be unplugged.
    post(a, in(a, meter) || in(a, faulted) ? event_STOP_CHARGING : event_WAIT_PLUGOUT);
  } else if (word == "end_session") {
    post(a, event_PLUGOUT);
  } else if (word == "faulted") {
    // Counted before warnings_add, since afterwards the count would include the new entry. The
    // generic "faulted state" error goes out only when no warning was known before, so a fault
    // that already has a specific warning is not reported again in vaguer words.
    const bool had = warnings_count(a.cp, a.lc) >= 1;
    warnings_add(a.cp, a.lc, (name + ": faulted state").c_str(), name.c_str());
    post(a, event_ANY_WARNING);
    if (!had) {
      LOGINFO("dont have warnings");
      tx_error(a.cp, a.lc, "faulted state");
    } else {
      LOGINFO("search warnings");
    }
  } else if (word == "standby") {
    post(a, event_UNAVAILABLE);
  }
}

// For serials with these prefixes uid_cb stores a card's idTag without posting event_UID, and
// plugged_cb posts it on plug-in when card reading is disabled.
bool two_sided_event(const std::string &event) { return event.rfind("7J", 0) == 0 || event.rfind("7H", 0) == 0; }

void uid_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  event_path_to_lc(event, a);
  std::string uid = event_text(msg, "uid");
  // A text starting with NONRFID is no idTag but a request to use the configured one, handled
  // further down. Real idTags are put in upper case, "04a1b2" to "04A1B2"; the cast to unsigned
  // char is needed because toupper is undefined for negative values.
  if (uid.rfind("NONRFID", 0) != 0) {
    for (char &c : uid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!a.m) {
      LOGINFO("wrong sma");
      return;
    }
    uci_chargingpoint_rt_common_uid_set(rt(a), uid.c_str());
    log_uid(a, uid.c_str());
    if (two_sided_event(event)) return;
    post(a, event_UID);
    return;
  }
  // The configured idTag is used only while card reading is disabled. With it enabled, a NONRFID
  // event is ignored and a session needs a real card.
  if (!a.m || uci_chargingpoint_rt_common_rfid_enabled_get(rt(a))) return;
  for (const char *prefix : {"7F", "7E", "7C", "7D", "7A"})
    if (event.rfind(prefix, 0) == 0) {
      // Here the configured idTag replaces the received text; serials with none of the listed
      // prefixes fall out of the loop and nothing is posted for them.
      LOGINFO("NON_RFID received so send uid configured");
      const char *configured = uci_chargingpoint_common_non_rfid_uid_get(cfg(a));
      uci_chargingpoint_rt_common_uid_set(rt(a), configured ? configured : "");
      log_uid(a, configured ? configured : "");
      post(a, event_UID);
      return;
    }
}

const char *warning_source(const std::string &w, const std::string &lc_name) {
  // The first match wins, and a text without a known marker belongs to the connector itself. In
  // that last case the pointer refers to lc_name's own buffer, so it must not outlive that string;
  // raise_warning copies it at once.
  if (w.find("ev: ") != std::string::npos) return "ev";
  if (w.find("acdc: ") != std::string::npos) return "acdc";
  if (w.find("dcdc: ") != std::string::npos) return "dcdc";
  return lc_name.c_str();
}

void raise_warning(const lc_address &a, const std::string &w) {
  const std::string &name = cp_lc_name(a.cp, a.lc);
  const std::string issue = name + ": " + w;
  // The list holds texts of the form "<connector name>: <warning>". A text already in it has been
  // handled, so a repeat neither posts an event nor queues another error.
  if (warnings_find(a.cp, a.lc, issue.c_str())) {
    LOGINFO("repeated warning %s, filter it", issue.c_str());
    return;
  }
  const std::string source = warning_source(w, name);
  // From these two sources "emcy: 0" is treated as an all-clear although it arrives as a raised
  // warning: the source's entries are removed and the machine is told to try again.
  if ((source == "acdc" || source == "dcdc") && w.find("emcy: 0") != std::string::npos) {
    LOGINFO("dont send %s warning", w.c_str());
    warnings_remove_from(a.cp, a.lc, source.c_str());
    post(a, event_RETRY);
    return;
  }
  warnings_add(a.cp, a.lc, issue.c_str(), source.c_str());
  // The warning stays listed, but an unavailable connector is neither moved to faulted nor
  // reported.
  if (in(a, unavailable)) {
    LOGINFO("dont go to faulted at unavailable state with any warning events and no fsm new state");
    return;
  }
  post(a, event_ANY_WARNING);
  tx_error(a.cp, a.lc, w.c_str());
}

void clear_warning(const lc_address &a, const std::string &w) {
  // Built exactly as in raise_warning, because the entry is found by its full text. The machine is
  // told to retry only when warnings_remove returns 0.
  const std::string issue = cp_lc_name(a.cp, a.lc) + ": " + w;
  if (warnings_remove(a.cp, a.lc, issue.c_str()) == 0) post(a, event_RETRY);
}

void warning_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  // The result is not needed here: a.m decides below between one connector and the whole charging
  // point.
  resolve(event, a);
  const std::string w = event_text(msg, "warnings");
  auto onoff = event_field(msg, "onoff", bus::BOOL);
  // An event without the onoff field counts as off and so clears the warning.
  const bool on = onoff && onoff->boolean();
  LOGINFO("warnings %s", w.c_str());
  LOGINFO("onoff %d", on ? 1 : 0);
  if (w.empty()) return;
  // A failed software update is reported by its FirmwareStatusNotification;
  // the outlets are not faulty for it.
  if (w == kUpdateWarning) {
    LOGINFO("warning of the software update: no fault of a connector");
    return;
  }
  if (a.m) {
    on ? raise_warning(a, w) : clear_warning(a, w);
    return;
  }
  // No machine was found for the path, as with an event that names only the charging point, so the
  // warning is applied to each of its logical connectors in turn.
  const int cp = cp_index_by_serial(serial_part(event).c_str());
  if (cp < 0) return;
  LOGINFO("no sma no conn, loop all");
  for (int j = 0; j < cp_logical_connector_count(cp); ++j) {
    lc_address each;
    each.cp = cp;
    each.lc = j;
    fill_machine(each);
    if (!on) {
      clear_warning(each, w);
      continue;
    }
    const std::string &name = cp_lc_name(cp, j);
    // The source is the connector's name even for a text with an ev, acdc or dcdc marker, so the
    // next "available" of that connector removes the entry.
    warnings_add(cp, j, (name + ": " + w).c_str(), name.c_str());
    if (in(each, unavailable)) {
      LOGINFO("dont go to faulted at unavailable state with any warning events and no fsm new state");
      continue;
    }
    post(each, event_ANY_WARNING);
    tx_error(cp, j, w.c_str());
  }
}

void plugged_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  if (!event_path_to_pc(event, a) || !a.m) return;
  auto f = event_field(msg, "connector", bus::BOOL);
  const bool plugged = f && f->boolean();
  LOGINFO("plugged %d pcid %d\n", plugged ? 1 : 0, a.side);
  // Only a change goes further. A repeated report of the same state would otherwise post a second
  // plug-in or plug-out to the machine.
  if (plugged == uci_chargingpoint_rt_connector_plugged_get(rt(a), a.pkg)) return;
  uci_chargingpoint_rt_connector_plugged_set(rt(a), a.pkg, plugged);
  if (plugged) {
    // Set before the plug-in event, so that session_pc and the messages built from it already name
    // the side now in use.
    uci_chargingpoint_connector_connector_id_set(cfg(a), a.pkg, static_cast<uint16_t>(a.side));
    post(a, event_PLUGIN);
    // With card reading disabled nobody will present a card at these units, so plugging in
    // presents the configured idTag itself.
    if (!uci_chargingpoint_rt_common_rfid_enabled_get(rt(a)) && two_sided_event(event)) {
      const char *configured = uci_chargingpoint_common_non_rfid_uid_get(cfg(a));
      uci_chargingpoint_rt_common_uid_set(rt(a), configured ? configured : "");
      log_uid(a, configured ? configured : "");
      post(a, event_UID);
    }
    return;
  }
  uci_chargingpoint_connector_connector_id_set(cfg(a), a.pkg, kNoConnector);
  post(a, event_PLUGOUT);
#if TALVEND_OCPP != 15
  static const hsm::Event none{0};
  // A faulted connector counts only if its session had really started. started_session wants an
  // event as an argument, and the empty one fills that place.
  if (uci_talvend_internal_stop_transaction_on_ev_side_disconnect_get() &&
      (in(a, meter) || (in(a, faulted) && started_session(*a.m, none))))
    record_stop_reason(rt(a), a.pkg, kReasonEVDisconnected);
#endif
  const char *word = uci_chargingpoint_rt_connector_fsm_get(rt(a), a.pkg);
  // The controller's last word is "available" while the machine is still in stop_transaction, so
  // the unplugging it waits for is posted once more.
  if (word && std::strcmp(word, "available") == 0 && in(a, stop_transaction)) {
    LOGINFO("ocpp at stopt, fsm available, waiting unplug -> plugout event");
    post(a, event_PLUGOUT);
  }
}

void pilot_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  auto f = event_field(msg, "mennekes_pilot", bus::INT32);
  if (!f) {
    LOGINFO("pilot parser error");
    return;
  }
  lc_address a;
  if (event_path_to_lc(event, a)) {
    // An event for a logical connector names no side, so the side of the session is assumed; for a
    // physical connector the look-up below supplies it.
    a.side = session_pc(a);
  } else if (a.lc < 0) {
    event_path_to_pc(event, a);
  }
  if (!a.m) {
    LOGINFO("wrong cp/lc %d/%d", a.cp, a.lc);
    return;
  }
  const double v = f->i32();
  // The old value must be read before the new one overwrites it, because the branches below act on
  // the change between the two.
  const double p = uci_chargingpoint_rt_connector_mennekes_pilot_get(rt(a), a.pkg);
  uci_chargingpoint_rt_connector_mennekes_pilot_set(rt(a), a.pkg, static_cast<int16_t>(f->i32()));
  LOGINFO("pilot %d old pilot %d\n", static_cast<int>(v), static_cast<int>(p));
  if (!in(a, meter)) return;
  // With two sides on one logical connector, only the pilot of the side the session runs on may
  // influence it. A side outside the slots is read as slot 0.
  const std::string &pc_name =
      cp_lc_physical_connector_name(a.cp, a.lc, a.side >= 0 && a.side < kPhysicalConnectors ? a.side : 0);
  const char *session_pc_name = uci_chargingpoint_connector_session_physicalconnector_get(cfg(a), a.pkg);
  if (!session_pc_name || pc_name != session_pc_name) {
    LOGINFO("filter pilot event: %s != %s", pc_name.c_str(), session_pc_name ? session_pc_name : "");
    return;
  }
#if TALVEND_OCPP == 15
  // Nothing more in the 1.5 build: no charge-complete timer, no stop on an
  // EV-side disconnection.
  return;
#endif
  const bool running = cp_lc_charge_complete_timer(a.cp, a.lc).pending();
  // Acts on entering a band, not on staying in it. A change from 9 to 6 lands between 1.8 and 7.4
  // and stops a running charge-complete timer; 6 followed by 6 matches no branch.
  if (v > 1.8 && v < 7.4 && (p > 7.4 || p < 1.8)) {
    if (charge_complete_watched(a) && running) charge_complete_timer(a, false);
  } else if (v > 7.4 && v < 10.5 && p < 7.4) {
    // A change from 6 to 9 starts the timer, but only if energy has been counted, so a session
    // that has not delivered anything yet is not taken for a complete one. A change from 12 to 9
    // does nothing.
    if (charge_complete_watched(a) && !running && uci_chargingpoint_rt_connector_energy_get(rt(a), a.pkg) != 0)
      charge_complete_timer(a, true);
    LOGINFO("offered current ac %d", uci_chargingpoint_rt_connector_offered_current_ac_get(rt(a), a.pkg));
    LOGINFO("offered current dc %d", uci_chargingpoint_rt_connector_offered_current_dc_get(rt(a), a.pkg));
  } else if (v >= 15) {
    LOGINFO("pilot is full of noise man");
  } else if (v > 10.5 && v != 14 && p < 10.5) {
    // Reached by a rise past 10.5, such as 9 to 12; 14 is excluded, and 15 and above was caught
    // before. If the setting asks for it, the reason is stored first and the session then ends as
    // if unplugged.
    if (uci_talvend_internal_stop_transaction_on_ev_side_disconnect_get()) {
      record_stop_reason(rt(a), a.pkg, kReasonEVDisconnected);
      post(a, event_PLUGOUT);
    }
  }
}

void energy_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  const int32_t energy = event_int(msg, "energy"), computed = event_int(msg, "computed_energy");
  // If either reading is above 500000 the whole event is dropped, the reactive energy included.
  if (energy > 500000 || computed > 500000) {
    LOGINFO("energy %d computed energy %d\n", energy, computed);
    return;
  }
  lc_address a;
  resolve(event, a);
  if (a.cp < 0) return;
  // An event that names a known charging point but none of its connectors is booked on logical
  // connector 0.
  if (a.lc < 0) {
    a.lc = 0;
    fill_machine(a);
  }
  const int32_t e = energy > computed ? energy : computed;
  const int32_t t = uci_chargingpoint_rt_connector_energy_get(rt(a), a.pkg);
  // The counter may not run backwards, except to a value of 100 or less, which is accepted as a
  // fresh start. With 4200 stored, 4100 is ignored and 60 is taken.
  if (e < t && e > 100) {
    LOGWARN("negative energy? %d old energy %d", e, t);
    return;
  }
  uci_chargingpoint_rt_connector_energy_set(rt(a), a.pkg, e);
  if (event_has(msg, "reactive_energy", bus::INT32))
    uci_chargingpoint_rt_connector_reactive_energy_set(rt(a), a.pkg, event_int(msg, "reactive_energy"));
  const int32_t limit = uci_chargingpoint_connector_energy_limit_get(cfg(a), a.pkg);
  // A limit of 0 or below means no limit, and reaching it exactly is enough.
  if (limit <= 0 || e < limit) return;
  LOGINFO("energy limit! energy %d > limit %d", e, limit);
  if (uci_chargingpoint_rt_connector_energylimit_already_notified_get(rt(a), a.pkg)) {
    LOGINFO("energy limit already notified");
    return;
  }
  // auth_plugout and stop_transaction pass this test, so the stored energy is still capped for
  // them; outside the 1.5 build the report and the end of the session further down need the meter
  // state.
  if (!in(a, meter) && !in(a, auth_plugout) && !in(a, stop_transaction)) {
    LOGINFO("Do not send ENERGYLIMIT StatusNotification. Not in meter status");
    return;
  }
  // Meter steps overshoot the limit, so the stored value is cut back: a reading of 10030 against a
  // limit of 10000 is kept as 10000.
  uci_chargingpoint_rt_connector_energy_set(rt(a), a.pkg, limit);
#if TALVEND_OCPP == 15
  // No DataTransfer and no notified flag: the session ends.
  end_session_by_limit(a);
  return;
#endif
  if (!in(a, meter)) {
    LOGINFO("dont tx datatransfer charge complete, state != meter");
    return;
  }
  data_transfer(a, "TESSALORA", "TxEnergyLimitReached", limit_data(a));
  // Marked as soon as the report is queued, so that readings arriving while the session is still
  // ending do not queue it again.
  uci_chargingpoint_rt_connector_energylimit_already_notified_set(rt(a), a.pkg, true);
  end_session_by_limit(a);
}

void power_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  if (!resolve(event, a)) return;
  const int32_t power = event_int(msg, "power");
  uci_chargingpoint_rt_connector_power_set(rt(a), a.pkg, power);
  uci_chargingpoint_rt_connector_reactive_power_set(rt(a), a.pkg, event_int(msg, "reactive_power"));
  const int32_t max_power = uci_talvend_internal_max_power_charge_complete_get();
  if (!charge_complete_watched(a) || max_power <= 0) return;
  const bool running = cp_lc_charge_complete_timer(a.cp, a.lc).pending();
  // The same timer that pilot_cb controls. With a maximum of 100, a power of 101 stops it and 99
  // starts it once energy has been counted; exactly 100 changes nothing.
  if (power > max_power && running)
    charge_complete_timer(a, false);
  else if (power < max_power && !running && uci_chargingpoint_rt_connector_energy_get(rt(a), a.pkg) != 0)
    charge_complete_timer(a, true);
}

// Stores each present field of a measured-values event.
struct float_field {
  const char *name;
  // DOUBLE is read as a double and any other type as a 32-bit integer, so a new table row must use
  // one of these two and match what the event carries.
  bus::Type type;
  int (*set)(uci_chargingpoint_rt_ctx *, int, float);
};

void store_floats(const std::string &event, const bus::Blob &msg, std::initializer_list<float_field> fields,
                  bool lc_only) {
  lc_address a;
  if (!(lc_only ? event_path_to_lc(event, a) : resolve(event, a))) {
    LOGINFO("wrong cp/lc %d/%d", a.cp, a.lc);
    return;
  }
  for (const float_field &f : fields) {
    auto v = event_field(msg, f.name, f.type);
    // A field the event lacks keeps its stored value, so an event may bring just one phase.
    if (!v) continue;
    f.set(rt(a), a.pkg, f.type == bus::DOUBLE ? static_cast<float>(v->dbl()) : static_cast<float>(v->i32()));
  }
}

void currents_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  store_floats(event, msg,
               {{"c_r", bus::DOUBLE, uci_chargingpoint_rt_connector_c_r_set},
                {"c_s", bus::DOUBLE, uci_chargingpoint_rt_connector_c_s_set},
                {"c_t", bus::DOUBLE, uci_chargingpoint_rt_connector_c_t_set},
                {"c_dc", bus::DOUBLE, uci_chargingpoint_rt_connector_c_DC_set}},
               false);
}

void voltages_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  store_floats(event, msg,
               {{"v_r", bus::INT32, uci_chargingpoint_rt_connector_v_r_set},
                {"v_s", bus::INT32, uci_chargingpoint_rt_connector_v_s_set},
                {"v_t", bus::INT32, uci_chargingpoint_rt_connector_v_t_set},
                {"v_dc", bus::INT32, uci_chargingpoint_rt_connector_v_DC_set}},
               false);
}

void present_values_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  if (!event_path_to_lc(event, a)) return;
  // Both values are written for every event that resolves, with no test for presence as in
  // store_floats.
  uci_chargingpoint_rt_connector_c_DC_set(rt(a), a.pkg, static_cast<float>(event_int(msg, "amps")));
  uci_chargingpoint_rt_connector_v_DC_set(rt(a), a.pkg, static_cast<float>(event_int(msg, "volts")));
}

void grid_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  if (!resolve(event, a)) return;
  auto fq = event_field(msg, "Frequency", bus::DOUBLE);
  auto pf = event_field(msg, "Power_Factor", bus::DOUBLE);
  // Unlike the currents and voltages, a missing field is stored as 0 here instead of leaving the
  // old value.
  uci_chargingpoint_rt_connector_frequency_set(rt(a), a.pkg, fq ? static_cast<float>(fq->dbl()) : 0.0f);
  uci_chargingpoint_rt_connector_power_factor_set(rt(a), a.pkg, pf ? static_cast<float>(pf->dbl()) : 0.0f);
}

void credit_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  if (!resolve(event, a)) return;
  auto f = event_field(msg, "credit", bus::DOUBLE);
  if (!f) return;
  LOGINFO("credit %f", f->dbl());
  uci_chargingpoint_rt_connector_credit_set(rt(a), a.pkg, static_cast<float>(f->dbl()));
}

void soc_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  if (!resolve(event, a)) return;
  const int32_t percent = event_int(msg, "percent");
  uci_chargingpoint_rt_connector_soc_set(rt(a), a.pkg, static_cast<int16_t>(percent));
  LOGINFO("soc %d\n", percent);
  const int limit = uci_chargingpoint_connector_soc_limit_get(cfg(a), a.pkg);
  // 0 means no limit, and reaching the limit is enough: with a limit of 80, a report of 80 ends
  // the session.
  if (limit == 0 || percent < limit) return;
  LOGINFO("soc limit %d\n", limit);
#if TALVEND_OCPP == 15
  // Only a running session is ended (posting the idTag elsewhere would
  // start one); no DataTransfer.
  if (in(a, meter)) end_session_by_limit(a);
  return;
#endif
  if (!in(a, meter)) {
    LOGINFO("dont tx datatransfer SOC Reached, state != meter");
    return;
  }
  // Only client 2 gets the report; the session ends for the others as well. The report comes
  // first, while the transaction id is still that of the running session.
  if (uci_talvend_internal_client_get() == 2) data_transfer(a, "TESSALORA", "TxSocLimitReached", limit_data(a));
  end_session_by_limit(a);
}

void request_current_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  if (!resolve(event, a)) return;
  auto f = event_field(msg, "amps", bus::INT32);
  if (!f) return;
  const int32_t before = uci_chargingpoint_rt_connector_request_current_get(rt(a), a.pkg);
  uci_chargingpoint_rt_connector_request_current_set(rt(a), a.pkg, f->i32());
  LOGINFO("request current %d\n", f->i32());
  // The vehicle's request falling from above 0 to 0 during a session is only logged, with the
  // offered currents; it neither stops the session nor touches the charge-complete timer.
  if (TALVEND_OCPP != 15 && in(a, meter) && f->i32() == 0 && before > 0) {
    LOGINFO("offered current ac %d", uci_chargingpoint_rt_connector_offered_current_ac_get(rt(a), a.pkg));
    LOGINFO("offered current dc %d", uci_chargingpoint_rt_connector_offered_current_dc_get(rt(a), a.pkg));
  }
}

void offered_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  if (!resolve(event, a)) return;
  if (auto f = event_field(msg, "c_ac", bus::INT32)) {
    LOGINFO("amps ac %d\n", f->i32());
    // The message refers to this log branch only: a 0 is stored in the next line like any other
    // value.
    if (f->i32() == 0) LOGINFO("do nothing");
    uci_chargingpoint_rt_connector_offered_current_ac_set(rt(a), a.pkg, f->i32());
  }
  if (auto f = event_field(msg, "c_dc", bus::INT32)) {
    LOGINFO("amps dc %d\n", f->i32());
    if (f->i32() == 0) LOGINFO("do nothing");
    uci_chargingpoint_rt_connector_offered_current_dc_set(rt(a), a.pkg, f->i32());
  }
  if (auto f = event_field(msg, "power", bus::INT32)) {
    LOGINFO("power %d\n", f->i32());
    uci_chargingpoint_rt_connector_offered_power_set(rt(a), a.pkg, f->i32());
  }
}

bool directly_inside(const lc_address &a, const hsm::State &parent) {
  // Looks one level up only; a state nested more deeply inside parent does not count.
  return a.m && a.m->current && a.m->current->parent == &parent;
}

void digital_signature_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  event_path_to_lc(event, a);
  LOGINFO("%s", event.c_str());
  if (!a.m) return;
  if (auto ocmf = event_field(msg, "ocmf", bus::STRING)) {
    LOGINFO("strlen: %d", static_cast<int>(ocmf->str().size()));
    const char *key = uci_chargingpoint_rt_connector_public_key_get(rt(a), a.pkg);
    if (!ocmf->str().empty()) {
      LOGINFO("ocmf received");
      // A signed record is used only if a public key is known, a record is being waited for, and
      // the machine is in a direct substate of occupied or available. Otherwise it is dropped and
      // the pending flag stays as it was.
      if (key && std::strlen(key) > 1 && uci_chargingpoint_connector_signed_data_pending_get(cfg(a), a.pkg) &&
          (directly_inside(a, occupied) || directly_inside(a, available))) {
        const std::string record(ocmf->str());
        LOGINFO("ocmf to save: %s", record.c_str());
        // The record is stored before tx_stopt runs. The timer is cancelled and the flag cleared
        // before it too, so a repeated record fails the test above and does not send a second
        // StopTransaction.
        uci_chargingpoint_rt_connector_ocmf_set(rt(a), a.pkg, record.c_str());
        cp_lc_signed_data_timer(a.cp, a.lc).cancel();
        uci_chargingpoint_connector_signed_data_pending_set(cfg(a), a.pkg, false);
        const char *word = uci_chargingpoint_rt_connector_fsm_get(rt(a), a.pkg);
        LOGINFO("fsm %s", word ? word : "");
        LOGINFO("send stopt");
        tx_stopt(*a.m);
        post_stop_followups(*a.m, true);
      }
    }
  }
  // Handled after the record: a key that arrives in the same event as a record does not yet count
  // for it, only for later ones.
  if (auto key = event_field(msg, "public_key", bus::STRING)) {
    const std::string k(key->str());
    LOGINFO("public_key %s\n", k.c_str());
    uci_chargingpoint_rt_connector_public_key_set(rt(a), a.pkg, k.c_str());
  }
}

void powermeter_info_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  event_path_to_lc(event, a);
  if (!a.m) return;
  const std::string model = event_text(msg, "model");
  // A meter whose model starts with "unknown" is ignored altogether, so its key is neither stored
  // nor announced.
  if (model.rfind("unknown", 0) == 0 && event_has(msg, "model", bus::STRING)) return;
  for (const char *name : {"model", "serialnumber", "sw_version", "hw_version"})
    if (event_has(msg, name, bus::STRING)) LOGINFO("%s %s\n", name, event_text(msg, name).c_str());
  if (!event_has(msg, "public_key", bus::STRING)) return;
  const std::string key = event_text(msg, "public_key");
  LOGINFO("public_key %s\n", key.c_str());
  uci_chargingpoint_rt_connector_public_key_set(rt(a), a.pkg, key.c_str());
  // Once per logical connector of the table's point at that index.
  bool &mark = cp_record(a.cp).lcs[static_cast<size_t>(a.lc)].meter_announced;
  if (!mark) {
    // Set before the loop, which queues one message per physical connector, each with its own OCPP
    // id. A later event with another key still updates the runtime package above but is not
    // announced again.
    mark = true;
    const int count = cp_lc_physical_connector_count(a.cp, a.lc);
    for (int k = 0; k < count; ++k) {
      const int id = first_ocpp_id(a, k);
      LOGINFO("for data i: %d, conid: %d", k, id);
      rapidjson::StringBuffer b;
      Writer w(b);
      w.StartObject();
      w.Key("meters");
      w.StartArray();
      w.StartObject();
      w.Key("connectorId");
      w.Int(id);
      w.Key("type");
      w.String("SIGNATURE");
      w.Key("meterSerial");
      w.String(event_text(msg, "serialnumber").c_str());
      w.Key("publicKey");
      w.String(key.c_str());
      w.EndObject();
      w.EndArray();
      w.EndObject();
      data_transfer(a, "generalConfiguration", "setMeterConfiguration", b.GetString());
    }
  }
  if (in(a, meter) || in(a, auth_plugout) || in(a, stop_transaction)) {
    LOGINFO("signed powermeter so pending data");
    // A meter that proves to be a signing one in the middle of a session makes the session wait
    // for a signed record; this is the flag digital_signature_cb checks before it sends the stop.
    uci_chargingpoint_connector_signed_data_pending_set(cfg(a), a.pkg, true);
  }
}

void recipe_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  if (!event_path_to_lc(event, a)) {
    LOGINFO("pc index");
    if (a.lc < 0) event_path_to_pc(event, a);
  }
  if (a.cp < 0 || a.lc < 0) return;
  LOGINFO("cp_index and uci_index: %d, %d", a.cp, a.pkg);
  // Holds the transaction the receipt belongs to. It is set back to 0 at the end, so a second
  // receipt event for the same transaction stops at the test below.
  const int tid = uci_chargingpoint_connector_visa_last_tid_get(cfg(a), a.pkg);
  LOGINFO("transaction id: %d", tid);
  if (tid == 0) {
    LOGINFO("dont send any data transf, tid 0");
    return;
  }
  auto cost = event_field(msg, "cost", bus::DOUBLE);
  LOGINFO("cost %f\n", cost ? cost->dbl() : 0.0);
  if (event_has(msg, "recipe", bus::STRING)) {
    std::string receipt = event_text(msg, "recipe");
    for (char &c : receipt) {
      // Each byte outside ASCII becomes a space of its own, so a two-byte UTF-8 letter leaves two
      // spaces. Line breaks are kept and escaped by json_text.
      if (static_cast<unsigned char>(c) >= 128) {
        LOGINFO("not ascii found");
        c = ' ';
      } else if (c == 0x0b) {
        LOGINFO("0X0B");
        c = ' ';
      }
    }
    double amount = cost ? cost->dbl() : 0.0;
    if (!std::isfinite(amount)) {
      // "%f" of these is no JSON number.
      LOGERR("cost %f is no amount: 0 sent", amount);
      amount = 0.0;
    }
    // "%f" of the largest double is some 320 characters.
    char head[512];
    // operationNumber goes out as a quoted text while the other values are plain numbers; the
    // receipt follows through json_text, which adds its own quotes.
    std::snprintf(head, sizeof head, R"({"transactionId":%d,"cost":%f,"tradeNumber":%d,"operationNumber":"%d","receipt":)",
                  tid, amount, event_int(msg, "tradeNumber"), event_int(msg, "operationNumber"));
    const std::string data = head + json_text(receipt) + "}";
    LOGINFO("data to send %s", data.c_str());
    data_transfer(a, "org.korvanta.pricing", "FinalCost", data);
  }
  uci_chargingpoint_connector_visa_last_tid_set(cfg(a), a.pkg, 0);
}

void authorization_in_progress_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  // This event changes no state: it is only logged, and only for these senders.
  const std::string from = event_text(msg, "from");
  if (from == "paymerd" || from == "ev" || from.find("v2g") != std::string::npos)
    LOGINFO("authorization_in_progress coming from %s", from.c_str());
}

// Writes a data file under the root's tmp through the one writer: 0600,
// never through a link. 0 or -1.
int write_tmp_file(const char *name, const std::string &data) {
  return write_file_atomic(station::path("/tmp/") + name, data, 0600);
}

std::string hex_upper(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    // High half first and always two digits per byte, so leading zeros survive: the bytes 0A F3
    // give "0AF3".
    out += digits[p[k] >> 4];
    out += digits[p[k] & 15];
  }
  return out;
}

// What pnc_read_hash_data takes from a certificate, the hashes and the serial as upper-case
// hexadecimal text. A field stays empty when its value could not be obtained;
// open_authorization_cb leaves out both hashes when name_hash is empty.
struct pnc_hash_data {
  std::string algorithm, name_hash, key_hash, serial, responder;
};

std::string digest_hex(const EVP_MD *md, const std::string &text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Without a digest the result is empty, which is how an unsupported signature algorithm reaches
  // the caller.
  if (!md || EVP_Digest(text.data(), text.size(), out, &n, md, nullptr) != 1) return "";
  return hex_upper(out, n);
}

// The hash data of the contract certificate at path (a PEM file of at most
// 64 KiB): false (logged) when it cannot be read.
bool pnc_read_hash_data(const std::string &path, pnc_hash_data &h) {
  struct stat st {};
  FILE *f = stat(path.c_str(), &st) == 0 && st.st_size <= 65536 ? std::fopen(path.c_str(), "r") : nullptr;
  if (!f) {
    LOGINFO("failded to read cert path");
    return false;
  }
  X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) {
    LOGINFO("Error loading cert into memory\n");
    return false;
  }
  const EVP_MD *md = nullptr;
  // The hash follows the certificate's own signature algorithm. For one not listed, md stays null:
  // the algorithm reads "Not_found", name_hash comes out empty, and the block below that fills the
  // key hash and responder is skipped.
  switch (X509_get_signature_nid(cert)) {
    case NID_sha1WithRSAEncryption: case NID_ecdsa_with_SHA1: h.algorithm = "SHA1"; md = EVP_sha1(); break;
    case NID_sha224WithRSAEncryption: case NID_ecdsa_with_SHA224: h.algorithm = "SHA224"; md = EVP_sha224(); break;
    case NID_sha256WithRSAEncryption: case NID_ecdsa_with_SHA256: h.algorithm = "SHA256"; md = EVP_sha256(); break;
    case NID_sha384WithRSAEncryption: case NID_ecdsa_with_SHA384: h.algorithm = "SHA384"; md = EVP_sha384(); break;
    case NID_sha512WithRSAEncryption: case NID_ecdsa_with_SHA512: h.algorithm = "SHA512"; md = EVP_sha512(); break;
    default: h.algorithm = "Not_found"; break;
  }
  if (const ASN1_INTEGER *sn = X509_get0_serialNumber(cert)) {
    h.serial = hex_upper(sn->data, static_cast<size_t>(sn->length));
  } else {
    LOGINFO("Error getting serial number from certificate");
  }
  // With a null buffer OpenSSL allocates the text itself, so it has to be released with
  // OPENSSL_free, which also accepts null.
  char *issuer = X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0);
  h.name_hash = issuer ? digest_hex(md, issuer) : "";
  OPENSSL_free(issuer);
  if (!h.name_hash.empty()) {
    EVP_PKEY *key = X509_get_pubkey(cert);
    BIO *bio = BIO_new(BIO_s_mem());
    if (key && bio && PEM_write_bio_PUBKEY(bio, key) == 1) {
      char *data = nullptr;
      // The pointer refers to memory owned by the BIO, so the text is copied into a string before
      // BIO_free below.
      long n = BIO_get_mem_data(bio, &data);
      h.key_hash = digest_hex(md, std::string(data, static_cast<size_t>(n)));
    } else {
      LOGINFO("Error getting public key from certificate");
    }
    BIO_free(bio);
    EVP_PKEY_free(key);
    STACK_OF(OPENSSL_STRING) *ocsp = X509_get1_ocsp(cert);
    // If the certificate lists several OCSP responders, the last one is kept. The list is a copy
    // made for the caller, and X509_email_free is the OpenSSL function that releases it.
    for (int k = 0; ocsp && k < sk_OPENSSL_STRING_num(ocsp); ++k) h.responder = sk_OPENSSL_STRING_value(ocsp, k);
    X509_email_free(ocsp);
  }
  X509_free(cert);
  return true;
}

// The payment daemon, the Modbus master and the vehicle side open sessions
// at the connector themselves: their idTag is authorized and its
// transaction reported like a card's.
bool session_requester(const std::string &from) {
#if TALVEND_OCPP == 15
  // The payment daemon, the Modbus master and the EV side, by their whole names.
  return from == "paymerd" || from == "regfeed" || from == "ev" || from == "evleft" || from == "evright";
#else
  // The search for "ev" covers "ev", "evleft" and "evright", but also any other sender containing
  // these two letters. "pnc" does not match, so it reaches the certificate part of
  // open_authorization_cb.
  return from == "paymerd" || from == "regfeed" || from.find("ev") != std::string::npos;
#endif
}

void open_authorization_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  resolve(event, a);
  if (a.cp < 0 || a.lc < 0) {
    LOGINFO("wrong cp/lc %d/%d", a.cp, a.lc);
    return;
  }
  const std::string from = event_text(msg, "from");
  std::string uid = event_text(msg, "uid");
  auto accepted = event_field(msg, "accepted", bus::BOOL);
  if (session_requester(from)) {
    LOGINFO("open_authorization coming from %s", from.c_str());
    // A missing accepted field counts as a rejection.
    if (!accepted || !accepted->boolean()) {
      LOGINFO("rejected, dont do anything at all");
      return;
    }
    if (!a.m) {
      LOGINFO("wrong sma");
      return;
    }
    LOGINFO("accepted");
    // For this reason the event's own uid is not used: the session's stored idTag is taken over
    // unchanged, so the connector continues under the same one.
    if (event_text(msg, "reason") == "bcb_toggle") {
      LOGINFO("reuse same uid of the last session");
      const char *s = uci_chargingpoint_connector_session_uid_get(cfg(a), a.pkg);
      uid = s ? s : "";
    } else {
      for (char &c : uid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    uci_chargingpoint_rt_common_uid_set(rt(a), uid.c_str());
    log_uid(a, uid.c_str());
    // The requester has opened it at the controller already: held back
    // there until it is granted, withdrawn when refused.
    a.m->opened_at_controller = true;
    // Recorded before the event is posted, so the machine knows who opened the session when it
    // handles the idTag; close_authorization_cb passes the closing sender's name on in the same
    // form.
    a.m->opened_by = from;
    post(a, event_UID);
    return;
  }
#if TALVEND_OCPP == 15
  LOGINFO("rejected, dont do anything at all");  // no Plug and Charge
  return;
#endif
  if (from != "pnc" || !a.m) return;
  const std::string cert_path = event_text(msg, "certificate_path");
  rapidjson::StringBuffer b;
  Writer w(b);
  w.StartObject();
  w.Key("idToken");
  w.StartObject();
  w.Key("idToken");
  w.String(uid.c_str());
  w.EndObject();
  pnc_hash_data hash;
  // If the certificate cannot be read, the request still goes out with the idToken alone.
  if (!cert_path.empty() && pnc_read_hash_data(cert_path, hash)) {
    w.Key("iso15118CertificateHashData");
    w.StartArray();
    w.StartObject();
    w.Key("hashAlgorithm");
    w.String(hash.algorithm.c_str());
    w.Key("serialNumber");
    w.String(hash.serial.c_str());
    if (!hash.name_hash.empty()) {
      w.Key("issuerNameHash");
      w.String(hash.name_hash.c_str());
      w.Key("issuerKeyHash");
      w.String(hash.key_hash.c_str());
    }
    w.Key("responderURL");
    w.String(hash.responder.c_str());
    w.EndObject();
    w.EndArray();
  }
  w.EndObject();
  // When a certificate path was given, the request must be on disk before it is queued. If writing
  // fails, nothing is sent, no idTag is stored and the machine gets no event.
  if (!cert_path.empty() && write_tmp_file("dataAuthorize", b.GetString()) != 0) {
    LOGERR("failed to open file for saving cert\n");
    return;
  }
  LOGINFO("data to send %s", b.GetString());
  // A charging point without a transport record skips this step; the request is queued all the
  // same.
  if (ubox_io *io = cp_transport(a.cp)) io->pending_idtag = uid;
  data_transfer(a, "org.openchargealliance.iso15118pnc", "Authorize", b.GetString());
  uci_chargingpoint_rt_common_uid_set(rt(a), uid.c_str());
  log_uid(a, uid.c_str());
  // Set before the event is posted, so the machine finds the session marked when it handles the
  // idTag.
  uci_chargingpoint_rt_connector_PnC_Tran_set(rt(a), a.pkg, true);
  post(a, event_UID);
}

// A requester closing an authorization it opened: one still being decided
// ends there (the backend link's own closes and the others' change nothing).
void close_authorization_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  resolve(event, a);
  const std::string from = event_text(msg, "from");
  if (!a.m || !session_requester(from)) return;
  requester_stopped(*a.m, from);
}

void ev_contract_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  resolve(event, a);
  // The connector alone is enough here: a missing machine does not matter, because nothing is
  // posted to it.
  if (a.cp < 0 || a.lc < 0) {
    LOGINFO("wrong cp/lc %d/%d", a.cp, a.lc);
    return;
  }
  const std::string schema = event_text(msg, "iso15118schema"), action = event_text(msg, "action"),
                    exi = event_text(msg, "exichunk");
  LOGINFO("iso15118schema %s\n", schema.c_str());
  LOGINFO("action %s\n", action.c_str());
  LOGINFO("exichunk %s\n", exi.c_str());
#if TALVEND_OCPP == 15
  return;  // no Plug and Charge
#endif
  rapidjson::StringBuffer b;
  Writer w(b);
  w.StartObject();
  w.Key("iso15118SchemaVersion");
  w.String(schema.c_str());
  w.Key("action");
  w.String(action.c_str());
  w.Key("exiRequest");
  w.String(exi.c_str());
  w.EndObject();
  // The file comes first, and if it cannot be written the request is not queued.
  if (write_tmp_file("evContract", b.GetString()) != 0) {
    LOGERR("failed to open file for saving cert\n");
    return;
  }
  data_transfer(a, "org.openchargealliance.iso15118pnc", "Get15118EVCertificate", b.GetString());
}

void vehicle_detection_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  lc_address a;
  if (event_path_to_lc(event, a)) {
    a.side = 0;
  } else if (a.lc < 0) {
    event_path_to_pc(event, a);
  }
  if (!a.m) return;
  auto f = event_field(msg, "state", bus::BOOL);
  const int state = f && f->boolean() ? 1 : 0;
  LOGINFO("state %d\n", state);
#if TALVEND_OCPP == 15
  return;  // no DataTransfer, no illegal-parking timer
#endif
  if (uci_talvend_internal_vehicle_detection_enabled_get()) {
    if (uci_talvend_internal_vehicle_detection_DataTransfer_enabled_get()) {
      char head[96];
      std::snprintf(head, sizeof head, R"({"connectorIds":[%d], "name": "Vehicle","state":%d, "timestamp":)",
                    first_ocpp_id(a, a.side), state);
      data_transfer(a, "KORVANTA", "sensor", head + json_text(utc_now()) + "}");
    } else {
      LOGINFO("not vehicle detecion dataTransfer enabled");
    }
    if (uci_talvend_internal_illegal_parking_detection_enabled_get()) {
      // The sensor's previous state, stored at the end of this function. Comparing it with the new
      // one starts the timer only when a vehicle arrives, so repeated reports do not push the
      // deadline back.
      const bool before = uci_chargingpoint_connector_vehicle_detection_sensor_get(cfg(a), a.pkg);
      loop::Timeout &t = cp_lc_illegal_parking_timer(a.cp, a.lc);
      if (!before && state) {
        LOGINFO("start illegal sensor timer!");
        t.cb = illegal_vehicle_sensor_cb;
        t.set(static_cast<int64_t>(uci_talvend_internal_illegal_parking_detection_time_get()) * 1000);
      } else if (before && !state) {
        // With a time of 60 seconds, a vehicle leaving after 40 only cancels the timer and nothing
        // is reported. One leaving after 90 finds the timer expired and IllegalParking already
        // queued, so an available status follows to end it.
        if (t.pending()) {
          LOGINFO("stop illegal sensor timer!");
          t.cancel();
        } else {
          LOGINFO("sensor timer not running, return to available");
          status(a, 0, "available", 1, a.side);
        }
      }
    }
  } else {
    LOGINFO("not vehicle detecion enabled");
  }
  // Stored even when detection is disabled, so that switching it on later compares against the
  // sensor's real last state.
  uci_chargingpoint_connector_vehicle_detection_sensor_set(cfg(a), a.pkg, state != 0);
}

}  // namespace

// Expects "<serial>.<connector>.<rest>". The serial takes positions 0 to 11 and its dot position
// 12, so the search for the second dot starts at 13: "7F0000000001.left.fsm" looks up
// "7F0000000001.left". The address is reset first, and on false it may be partly filled: a.cp is
// set when the serial is known, and a.lc when the connector exists but has no machine.
bool event_path_to_lc(const std::string &event, lc_address &a) {
  a = lc_address{};
  a.cp = cp_index_by_serial(serial_part(event).c_str());
  size_t dot = event.find('.', 13);
  if (dot == std::string::npos || a.cp < 0) return false;
  a.lc = cp_lc_index_by_name(a.cp, event.substr(0, dot).c_str());
  if (a.lc < 0) return false;
  fill_machine(a);
  return a.m != nullptr;
}

// Unlike event_path_to_lc it does not reset the address and writes to it only after a match, so
// what an earlier look-up found survives a failure. Without a second dot the whole event is taken
// as the connector name.
bool event_path_to_pc(const std::string &event, lc_address &a) {
  const int cp = cp_index_by_serial(serial_part(event).c_str());
  if (cp < 0 || event.size() <= 12) return false;
  size_t dot = event.find('.', 13);
  const std::string name = dot == std::string::npos ? event : event.substr(0, dot);
  int j = -1, side = -1;
  if (cp_find_physical_connector(name.c_str(), cp, &j, &side) != 0) return false;
  a.cp = cp;
  a.lc = j;
  a.side = side;
  fill_machine(a);
  return a.m != nullptr;
}

void illegal_vehicle_sensor_cb(loop::Timeout &t) {
  // The callback is given only the timer, so the machine, and through it the connector, is found
  // from the timer's address.
  Fsm *m = cp_fsm_of_timer(&t);
  if (!m) return;
  lc_address a;
  a.cp = m->cp_index;
  a.lc = m->lconn_index;
  fill_machine(a);
  status(a, 1, "IllegalParking", 2, 0);
}

// Sets only the cb member of each table entry by plain assignment, so calling it again changes
// nothing. A callback added above receives no events until it has its line here.
void connector_events_install() {
  talvend_subscriptions[SUB_FSM].cb = fsm_cb;
  talvend_subscriptions[SUB_UID].cb = uid_cb;
  talvend_subscriptions[SUB_WARNING].cb = warning_cb;
  talvend_subscriptions[SUB_PLUGGED].cb = plugged_cb;
  talvend_subscriptions[SUB_PILOT].cb = pilot_cb;
  talvend_subscriptions[SUB_ENERGY].cb = energy_cb;
  talvend_subscriptions[SUB_POWER].cb = power_cb;
  talvend_subscriptions[SUB_CURRENTS].cb = currents_cb;
  talvend_subscriptions[SUB_VOLTAGES].cb = voltages_cb;
  talvend_subscriptions[SUB_PRESENT_VALUES].cb = present_values_cb;
  talvend_subscriptions[SUB_GRID_METERVALUES].cb = grid_cb;
  talvend_subscriptions[SUB_CREDIT].cb = credit_cb;
  talvend_subscriptions[SUB_SOC].cb = soc_cb;
  talvend_subscriptions[SUB_REQUEST_CURRENT].cb = request_current_cb;
  talvend_subscriptions[SUB_OFFERED].cb = offered_cb;
  talvend_subscriptions[SUB_DIGITAL_SIGNATURE].cb = digital_signature_cb;
  talvend_subscriptions[SUB_POWERMETER_INFO].cb = powermeter_info_cb;
  talvend_subscriptions[SUB_RECIPE].cb = recipe_cb;
  talvend_subscriptions[SUB_AUTHORIZATION_IN_PROGRESS].cb = authorization_in_progress_cb;
  talvend_subscriptions[SUB_OPEN_AUTHORIZATION].cb = open_authorization_cb;
  talvend_subscriptions[SUB_CLOSE_AUTHORIZATION].cb = close_authorization_cb;
  talvend_subscriptions[SUB_VEHICLE_DETECTION_SENSOR].cb = vehicle_detection_cb;
  talvend_subscriptions[SUB_INSTALL_UPDATE_EV_CONTRACT_CERT_REQ].cb = ev_contract_cb;
}
