/*
 * Owns the table of charging point machines and connects it to the rest of the program.
 * cp_fsm_start installs the hooks once and starts a machine; the hooks then find a machine by slot
 * or by point and connector and mostly post events to its queue. The lookups give null for a
 * machine that isn't registered, so callers must test the result. The small helpers at the end
 * give the states a common way to read the packages, queue notifications, name the authorization
 * target and run the state timer.
 */
#include "ocppchargingpointfsm.h"

#include <cstring>
#include <ctime>

#include "chargingpoint.h"
#include "connector_events.h"
#include "installation_events.h"
#include "ftp.h"
#include "history.h"
#include "log.h"
#include "onliner.h"
#include "queue.h"
#include "restore.h"
#include "signed_firmware.h"
#include "talvend_methods.h"
#include "talvend_invokes.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "wsjson.h"

namespace cp_fsm {

namespace {

void cp_fsm_init(hsm::Machine &m) {
  Fsm &f = fsm_of(m);
  // Ties the timer to its event once, so state_timer_start only has to give the duration.
  rkh_tmr_init(&f.timer, &event_CP_TIMEOUT_STATE);
  f.signed_data_retries = 0;
  LOGINFO("%s", m.name);
}

template <size_t... I>
std::array<OcppChargingPointFsm, kMachines> make_table(std::index_sequence<I...>) {
  // Slot 0 gets number 1, slot 1 number 2, and so on. The number is cut to eight bits, so more
  // than 255 machines would make it wrap.
  return {OcppChargingPointFsm("ocppchargingpointfsm", static_cast<uint8_t>(I + 1), init_cp,
                               cp_fsm_init)...};
}

// Pairs a text name with its event. Both ws_signal and cp_fsm_signal_of search this table, so an
// event missing from it can't be reached by name.
struct signal_name {
  const char *name;
  const hsm::Event *event;
};
constexpr signal_name kSignals[] = {
    {"CP_TIMEOUT_STATE", &event_CP_TIMEOUT_STATE}, {"TRUE", &event_TRUE},
    {"ANY_WARNING", &event_ANY_WARNING},           {"UNAVAILABLE", &event_UNAVAILABLE},
    {"AVAILABLE", &event_AVAILABLE},               {"UPDATE_FIRMWARE", &event_UPDATE_FIRMWARE},
    {"STOP_CHARGING", &event_STOP_CHARGING},       {"PLUGOUT", &event_PLUGOUT},
    {"UID", &event_UID},                           {"CHARGING", &event_CHARGING},
    {"RESERVED", &event_RESERVED},                 {"BLACKLISTED", &event_BLACKLISTED},
    {"REJECTED", &event_REJECTED},                 {"REJECTED_START", &event_REJECTED_START},
    {"OFFLINE", &event_OFFLINE},                   {"ACCEPTED", &event_ACCEPTED},
    {"PLUGIN", &event_PLUGIN},                     {"WAIT_PLUGOUT", &event_WAIT_PLUGOUT},
    {"CHARGING_STANDBY", &event_CHARGING_STANDBY}, {"DEFERRED_SESSION", &event_DEFERRED_SESSION},
    {"RETRY", &event_RETRY},
};

// The OCPP-J binding's signal for the machine of a slot. An accepted
// BootNotification of a point not yet registered restores its machines.
void ws_signal(int slot, const char *name) {
  Fsm *m = cp_fsm_of_slot(slot);
  if (!m || !name) return;
  // Handled before the table since it is no machine event: the slot only serves to find the point.
  if (std::strcmp(name, "BOOT_ACCEPTED") == 0) {
    set_all_rkh_states_of_chargingpoint(m->cp_index, 100);
    return;
  }
  for (const signal_name &s : kSignals)
    if (std::strcmp(s.name, name) == 0) {
      cp_fsm_post(*m, *s.event);
      return;
    }
  LOGERR("unknown signal %s for machine %d", name, slot);
}

const char *ws_state(int slot) {
  Fsm *m = cp_fsm_of_slot(slot);
  return m && m->current ? m->current->name : nullptr;
}

bool restore_no_started_session(int i, int j) {
  Fsm *m = cp_fsm_of(i, j);
  // The guard never looks at its event, so an empty one will do. With no machine the answer is
  // true, as nothing can have been started.
  static const hsm::Event none{0};
  return m ? no_started_session(*m, none) : true;
}

// cp_fsm_start calls this for each machine, but the hooks are global, so the flag lets only the
// first call through.
void install_hooks() {
  static bool done = false;
  if (done) return;
  done = true;
  restore_set_ops({.set_state_from_boot = set_state_from_boot,
                   .set_any_state = set_any_state,
                   .no_started_session = restore_no_started_session});
  ws_set_machine_hooks(ws_signal, ws_state);
  ws_set_start_answer_hook(start_transaction_answered);
  // Compares the current state itself, so a machine in any state other than these two, or no
  // machine at all, is reported as other.
  talvend_methods_set_lc_status([](int cp, int lc) {
    Fsm *m = cp_fsm_of(cp, lc);
    if (m && m->current == &meter) return lc_status::meter;
    if (m && m->current == &reserved) return lc_status::reserved;
    return lc_status::other;
  });
  connector_events_install();
  installation_events_install();
  onliner_set_lc_state_source(cp_fsm_state_name);
  onliner_set_authorize_unanswered(authorize_unanswered);
  // A downloaded image is installed by the point's first connector.
  ftp_set_update_firmware([](int cp) {
    if (Fsm *m = cp_fsm_of(cp, 0)) cp_fsm_post(*m, event_UPDATE_FIRMWARE);
  });
}

}  // namespace

std::array<OcppChargingPointFsm, kMachines> ocppchargingpointfsms =
    make_table(std::make_index_sequence<kMachines>{});

int cp_fsm_start(int cp, int lc, int slot) {
  // Checked before the packing below, where a negative or oversized value would spill into the
  // neighbouring fields.
  if (cp < 0 || cp >= kChargingPoints || lc < 0 || lc >= kLogicalConnectors || slot < 0 ||
      slot >= kMachines) {
    LOGERR("no machine for %d-%d->%d", cp, lc, slot);
    return -1;
  }
  install_hooks();
  // Point in the top eight bits, logical connector in the next eight, slot in the low sixteen:
  // point 1, connector 2, slot 3 give 0x01020003.
  uint32_t packed = static_cast<uint32_t>(cp) << 24 | static_cast<uint32_t>(lc) << 16 |
                    static_cast<uint32_t>(slot);
  return rkh_cp_hk_start(std::span<OcppChargingPointFsm>(ocppchargingpointfsms), packed);
}

void cp_fsm_stop_all() {
  for (Fsm &m : ocppchargingpointfsms) {
    if (!m.registered) continue;
    // The timer is stopped before the machine is unregistered, so that no timeout comes for a
    // machine that is gone. Clearing current then makes the state name queries return null.
    rkh_tmr_stop(&m.timer);
    rkh_sma_unregister(&m);
    m.current = nullptr;
  }
}

OcppChargingPointFsm *cp_fsm_of_slot(int slot) {
  if (slot < 0 || slot >= kMachines) {
    LOGERR("machine slot %d outside the table", slot);
    return nullptr;
  }
  OcppChargingPointFsm &m = ocppchargingpointfsms[static_cast<size_t>(slot)];
  if (!m.registered) {
    LOGERR("machine slot %d not started", slot);
    return nullptr;
  }
  return &m;
}

// Each output may be null if not wanted. When the slot has no started machine, null is returned
// and the outputs stay untouched.
OcppChargingPointFsm *cp_fsm_get_ids(int slot, int *cp, int *lc, int *pkg) {
  OcppChargingPointFsm *m = cp_fsm_of_slot(slot);
  if (!m) return nullptr;
  if (cp) *cp = m->cp_index;
  if (lc) *lc = m->lconn_index;
  if (pkg) *pkg = m->connector;
  return m;
}

// Takes the address of a timer field, finds which point and logical connector hold it, and from
// them the slot of the machine.
OcppChargingPointFsm *cp_fsm_of_timer(const void *field) {
  int i = 0, j = 0;
  if (cp_lc_of_field(field, &i, &j) != 0) {
    LOGERR("timer of no logical connector");
    return nullptr;
  }
  return cp_fsm_of_slot(cp_lc_fsm_index(i, j));
}

OcppChargingPointFsm *cp_fsm_of(int cp, int lc) {
  if (cp < 0 || cp >= kChargingPoints || lc < 0 || lc >= cp_logical_connector_count(cp)) return nullptr;
  Fsm &m = ocppchargingpointfsms[static_cast<size_t>(cp_lc_fsm_index(cp, lc))];
  // The slot found must also carry the indices asked for, otherwise the caller could act on
  // another connector's machine. Unlike cp_fsm_of_slot, this lookup logs nothing when it fails.
  if (!m.registered || m.cp_index != cp || m.lconn_index != lc) return nullptr;
  return &m;
}

const char *cp_fsm_state_name(int cp, int lc) {
  Fsm *m = cp_fsm_of(cp, lc);
  return m && m->current ? m->current->name : nullptr;
}

int cp_fsm_signal_of(const char *name) {
  // A null name matches nothing and ends in -1, as an unknown one does.
  for (const signal_name &s : kSignals)
    if (name && std::strcmp(s.name, name) == 0) return s.event->sig;
  return -1;
}

// The event goes to the end of the machine's queue, behind those already waiting. An event for an
// unregistered machine is dropped silently.
void cp_fsm_post(Fsm &m, const hsm::Event &e) {
  if (!m.registered) return;
  rkh_sma_post_fifo(&m, &e);
}

// An unchecked downcast: it holds only as long as the machine passed in is an Fsm, as those of the
// table are.
Fsm &fsm_of(hsm::Machine &m) { return static_cast<Fsm &>(m); }
const char *serial_of(const Fsm &m) { return cp_serial(m.cp_index).c_str(); }
const std::string &lc_name_of(const Fsm &m) { return cp_lc_name(m.cp_index, m.lconn_index); }
uci_chargingpoint_ctx *cfg_of(const Fsm &m) { return cp_uci(m.cp_index); }
uci_chargingpoint_rt_ctx *rt_of(const Fsm &m) { return cp_uci_rt(m.cp_index); }
bool is_online(const Fsm &m) { return cp_online(serial_of(m)) == 1; }

// Turns a missing connector id into 0, so the result can always go into a notification; use
// connector_id_get itself where the difference matters.
int session_pcid(const Fsm &m, bool warn) {
  int pc = uci_chargingpoint_connector_connector_id_get(cfg_of(m), m.connector);
  if (pc == kNoConnector) {
    if (warn) LOGWARN("pcid %d", pc);
    return 0;
  }
  return pc;
}

void queue_status(const Fsm &m, int pc, int kind, int status, int error_code, const char *info,
                  const char *vendor_error) {
  status_notification_msg msg;
  msg.logicalconnector = lc_name_of(m);
  msg.status = status;
  msg.errorCode = error_code;
  msg.info = info ? info : "";
  // The time is taken when the status is queued, so a message sent later still tells when the
  // change happened.
  msg.timestamp = static_cast<uint64_t>(time(nullptr));
  msg.vendorId = "KORVANTA";
  if (vendor_error) msg.vendorErrorCode = vendor_error;
  several_queue_add_status_notification(serial_of(m), pc, kind, m.lconn_index, msg);
}

void history(const Fsm &m, const char *text) { events_add(m.cp_index, text, lc_name_of(m).c_str(), "all"); }

void set_connector_fsm(const Fsm &m, const char *word, int timeout_ms) {
  // Without a bus the word is not sent and the caller isn't told.
  if (cp_bus()) ubus_set_fsm_invoke(*cp_bus(), timeout_ms, lc_name_of(m).c_str(), word);
}

void queue_firmware_status(const char *serial, int status) {
#if TALVEND_OCPP == 15
  // No firmware status with security profile 3 (OCPP 1.5 has no signed one).
  if (status != ocpp::kNone && uci_talvend_internal_security_profile_get() != 3)
    queue_add_firmware_status_notification(serial, status);
#else
  // The signed form is also used outside profile 3 while a signed firmware is pending for this
  // serial.
  if (uci_talvend_internal_security_profile_get() == 3 || firmware_signed_pending(serial))
    queue_add_signed_firmware_status_notification(serial, status);
  else
    queue_add_firmware_status_notification(serial, status);
#endif
}

// Returns a copy, with an unset word as an empty string, so that callers can compare it without a
// null test.
std::string state_word(const Fsm &m) {
  const char *w = uci_chargingpoint_rt_connector_fsm_get(rt_of(m), m.connector);
  return w ? w : "";
}

bool is_plugged(const Fsm &m) { return uci_chargingpoint_rt_connector_plugged_get(rt_of(m), m.connector); }

std::string auth_target(const Fsm &m, const char *missing_warning) {
  return lc_auth_target(m.cp_index, m.lconn_index, missing_warning);
}

// Works from plain indices, so no machine has to be running. missing_warning is used as a format
// string and must take two integers, the connector id and then the count; null leaves that line
// out.
std::string lc_auth_target(int cp, int lc, const char *missing_warning) {
  int pc = uci_chargingpoint_connector_connector_id_get(cp_uci(cp), lc + 1);
  int count = cp_lc_physical_connector_count(cp, lc);
  // With two physical connectors, id 1 gives the second one's name, while id 2 falls through to
  // the logical connector. An empty name falls through too.
  if (pc < count && !cp_lc_physical_connector_name(cp, lc, pc).empty()) {
    LOGINFO("pcid %d", pc);
    return cp_lc_physical_connector_name(cp, lc, pc);
  }
  // A logical connector with no physical connector chosen takes the event itself.
  if (missing_warning) LOGINFO(missing_warning, pc, count);
  LOGINFO("no conn detected, send logiconn");
  return cp_lc_name(cp, lc);
}

// A machine has a single state timer, shared by its states, whose expiry is signalled as
// CP_TIMEOUT_STATE.
void state_timer_start(Fsm &m, uint32_t ms) { rkh_tmr_start(&m.timer, &m, ms); }
void state_timer_stop(Fsm &m) { rkh_tmr_stop(&m.timer); }

// The null test matters after cp_fsm_stop_all, which leaves machines without a current state.
bool in(const Fsm &m, const hsm::State &s) { return m.current && hsm::in_state(m, s); }

void enter_state(Fsm &m, const hsm::State &s) {
  // A forced entry runs no exit: a machine taken out of its wait for the
  // restore forgets a refusal kept for it here (set_state_from_boot has
  // taken it before).
  if (&s != &boot && &s != &init_cp) m.refused_idtag.clear();
  rkh_sm_clear_history(&m, &s);
}

bool two_sided_model(const Fsm &m) {
  const std::string &sn = cp_serial(m.cp_index);
  // rfind with position 0 can match only at the very start, so this tests the serial's prefix and
  // not a later occurrence.
  return sn.rfind("7J", 0) == 0 || sn.rfind("7H", 0) == 0;
}

}  // namespace cp_fsm
