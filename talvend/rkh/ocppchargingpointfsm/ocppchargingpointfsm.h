// ocppchargingpointfsm: one charge-point machine per logical connector, in
// the sixty slots of ocppchargingpointfsms; slot k runs at priority k + 1,
// after the daemon machine. It turns the connector's state (its controller's
// events) and the central system's answers into the OCPP messages of the
// point's spool, authorization events on the bus and the session records of
// the point's packages.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bus.h"
#include "hsm.h"
#include "rkh.h"

struct uci_chargingpoint_ctx;
struct uci_chargingpoint_rt_ctx;

namespace cp_fsm {

inline constexpr int kMachines = 60;
inline constexpr int kNoConnector = 65535;    // connector_id of no session
inline constexpr int kAuthorizeWaitMs = 90000;
inline constexpr int kRejectMs = 1;
inline constexpr int kSignedDataMs = 4000;
inline constexpr int kSignedDataRequests = 4;
inline constexpr int kBootRestoreMs = 60000;
inline constexpr int kInitStateMs = 100;
inline constexpr int kRemoteResetMs = 2000;
inline constexpr int kFaultTimerMs = 2500;
inline constexpr int kRtFileCheckMs = 3600000;
inline constexpr int kRfidCheckMs = 2000;
inline constexpr int kCertCheckMs = 86400000;

// One signal space with the daemon machine (3 is its own).
enum : hsm::Signal {
  CP_TIMEOUT_STATE = 0,
  TRUE = 1,
  ANY_WARNING = 2,
  UNAVAILABLE = 4,
  AVAILABLE = 5,
  UPDATE_FIRMWARE = 6,
  STOP_CHARGING = 7,
  PLUGOUT = 8,
  UID = 9,
  CHARGING = 10,
  RESERVED = 13,
  BLACKLISTED = 14,
  REJECTED = 15,
  REJECTED_START = 16,
  OFFLINE = 17,
  ACCEPTED = 18,
  PLUGIN = 19,
  WAIT_PLUGOUT = 20,
  CHARGING_STANDBY = 21,
  DEFERRED_SESSION = 22,
  RETRY = 23,
  DEAUTHORIZED = 24,  // a refused idTag stops its transaction
};
HSM_EVENT(CP_TIMEOUT_STATE)
HSM_EVENT(TRUE)
HSM_EVENT(ANY_WARNING)
HSM_EVENT(UNAVAILABLE)
HSM_EVENT(AVAILABLE)
HSM_EVENT(UPDATE_FIRMWARE)
HSM_EVENT(STOP_CHARGING)
HSM_EVENT(PLUGOUT)
HSM_EVENT(UID)
HSM_EVENT(CHARGING)
HSM_EVENT(RESERVED)
HSM_EVENT(BLACKLISTED)
HSM_EVENT(REJECTED)
HSM_EVENT(REJECTED_START)
HSM_EVENT(OFFLINE)
HSM_EVENT(ACCEPTED)
HSM_EVENT(PLUGIN)
HSM_EVENT(WAIT_PLUGOUT)
HSM_EVENT(CHARGING_STANDBY)
HSM_EVENT(DEFERRED_SESSION)
HSM_EVENT(RETRY)
HSM_EVENT(DEAUTHORIZED)

struct OcppChargingPointFsm : ConnectorMachine {
  using ConnectorMachine::ConnectorMachine;
  rkh_uloop_timer timer;        // the state timer, bound to CP_TIMEOUT_STATE
  int signed_data_retries = 0;  // get_digital_signature requests of this session
  // An idTag the central system refused while this machine waited for its
  // restore (boot, init_cp): an authorization restored with it is
  // withdrawn. Kept only while the machine waits: every way out of boot
  // and init_cp applies or forgets it.
  std::string refused_idtag;
  // The authorization being decided was opened at the charge controller by
  // its requester (Modbus master, payment reader, vehicle side) before the
  // decision: a refusal must withdraw it there. Cleared once decided.
  bool opened_at_controller = false;
  std::string opened_by;  // its requester, as its events name it ("regfeed", ...)
  // The idTag being decided: the run-time uid when the decision began (a
  // later card or plug changes the point's run-time uid meanwhile).
  std::string decided_uid;
  // The decision waits for the answer to its Authorize (or to a Plug and
  // Charge authorization): without one (none in time, or lost with the
  // link) it is taken by the offline rules.
  bool answer_awaited = false;
  // The controller acts on nothing the backend link has not granted: while
  // a start is decided, and after the refusal of one that its requester
  // opened there, until the next decision (the requester's start can reach
  // the controller at any time). Meanwhile the controller's wait for a
  // vehicle is cancelled and a session it begins is closed; an acceptance
  // opens the authorization there, as for a card.
  enum class hold : uint8_t { none, undecided, refused };
  hold controller_hold = hold::none;
  std::string held_uid;
  std::string held_reason;
  bool held_session_closed = false;  // the session the controller began is closed once
  // "available" reports the controller owes for waits it was told to
  // cancel: they say nothing of the session (neither the requester nor the
  // vehicle gave up), so they do not end a decision or an accepted wait.
  int available_echoes = 0;
};
using Fsm = OcppChargingPointFsm;

extern const hsm::State init_cp, boot, check_warnings, available, ready, ev_connected, reserved,
    update_firmware, auth_plugin, occupied, wait_start_transaction, start_transaction, meter,
    auth_plugout, stop_transaction, finishing, unavailable, faulted, after_fault, after_charging;

extern std::array<OcppChargingPointFsm, kMachines> ocppchargingpointfsms;

// Starts the machine of slot for charging point cp, logical connector lc.
// 0, or -1 (logged) for a slot outside the table or already started. The
// first start installs the machines' operations in the restore, the
// OCPP-J binding and the switching.
int cp_fsm_start(int cp, int lc, int slot);
// Stops every started machine (tests; the bus keeps its handlers).
void cp_fsm_stop_all();

// The started machine of a slot, nullptr (logged) when the slot is outside
// the table or its machine was not started.
OcppChargingPointFsm *cp_fsm_of_slot(int slot);
// The started machine of a slot and its indexes: charging point, logical
// connector and package connector (logical + 1); nullptr as above, the
// indexes then untouched. Any index pointer may be null.
OcppChargingPointFsm *cp_fsm_get_ids(int slot, int *cp, int *lc, int *pkg);
// The machine whose logical connector record holds this timer field;
// nullptr (logged) when no record holds it or its machine is not started.
OcppChargingPointFsm *cp_fsm_of_timer(const void *field);
// The started machine of logical connector lc of point cp, or nullptr.
OcppChargingPointFsm *cp_fsm_of(int cp, int lc);
// The name of the machine's current state, nullptr when not started.
const char *cp_fsm_state_name(int cp, int lc);
// The signal of a name ("ACCEPTED", ...), -1 when unknown.
int cp_fsm_signal_of(const char *name);
// Posts an event to a machine.
void cp_fsm_post(Fsm &m, const hsm::Event &e);

// ---- the machine's data (ocppchargingpointfsm.cpp) ----

// The daemon's bus connection, nullptr before it is made.
bus::Context *cp_bus();

Fsm &fsm_of(hsm::Machine &m);
const char *serial_of(const Fsm &m);
const std::string &lc_name_of(const Fsm &m);
uci_chargingpoint_ctx *cfg_of(const Fsm &m);
uci_chargingpoint_rt_ctx *rt_of(const Fsm &m);
bool is_online(const Fsm &m);
// connector_id with 65535 taken as 0; warn logs "pcid %d" at warning level.
int session_pcid(const Fsm &m, bool warn = false);
// Queues a StatusNotification of the connector (vendor "KORVANTA").
void queue_status(const Fsm &m, int pc, int kind, int status, int error_code, const char *info,
                  const char *vendor_error = nullptr);
void history(const Fsm &m, const char *text);
// Asks the connector's controller to go to a state word.
void set_connector_fsm(const Fsm &m, const char *word, int timeout_ms);
// A FirmwareStatusNotification, the signed form with security profile 3
// or while a signed update is pending.
void queue_firmware_status(const char *serial, int status);
// The connector's state word as last published.
std::string state_word(const Fsm &m);
bool is_plugged(const Fsm &m);
// The name of the physical connector that receives the authorization
// events of the session: that of connector_id, else the logical one.
std::string auth_target(const Fsm &m, const char *missing_warning);
// The same for logical connector lc of point cp, machine or not.
std::string lc_auth_target(int cp, int lc, const char *missing_warning);
// Starts / stops the state timer.
void state_timer_start(Fsm &m, uint32_t ms);
void state_timer_stop(Fsm &m);
// True when the machine is in s or inside it.
bool in(const Fsm &m, const hsm::State &s);
// Enters a state directly: its entry and its default children's, no exits.
void enter_state(Fsm &m, const hsm::State &s);
// Whether this unit is a 7J or 7H model (the two-sided units).
bool two_sided_model(const Fsm &m);

// ---- shared by the states ----

// Runs a remote reset that waited for the connector: 1 when one ran.
bool start_pending_remote_reset(Fsm &m);
// Queues the Authorize of the uid and waits 90 s for its reply.
void send_authorize(Fsm &m, const std::string &uid);
// The session's idTag as sent ("PAY" tags unswapped).
std::string session_idtag(const Fsm &m);
// Milliseconds until expiry; 1073741823 for a negative or huge product.
int reservation_delay_ms(int64_t expiry, int64_t now);
// Empties the reservation list and sends the connector back to "available".
void end_reservation(Fsm &m);
// The ReserveNow answer that a connector's machine state gives, both
// bindings alike: nullptr when the connector takes the reservation (idle,
// or reserved under the same id, which is replaced), else "Occupied" (a
// plugged car, a session, a reservation under another id), "Unavailable",
// "Faulted", or "Rejected" while the machine has not settled.
const char *reserve_now_refusal(const char *state, bool reserved_under_other_id);

// ---- guards (guards.cpp) ----
bool started_session(hsm::Machine &m, const hsm::Event &e);
bool no_started_session(hsm::Machine &m, const hsm::Event &e);
bool started_session_txed_stopt_no_txed_finishing(hsm::Machine &m, const hsm::Event &e);
bool check_auth_plugin_state(hsm::Machine &m, const hsm::Event &e);
bool lookup_on_reserved_whitelist(hsm::Machine &m, const hsm::Event &e);
bool check_auth_plugout_state(hsm::Machine &m, const hsm::Event &e);
bool check_auth_plugout_state_and_started_session(hsm::Machine &m, const hsm::Event &e);
bool check_no_warnings(hsm::Machine &m, const hsm::Event &e);
bool any_warning(hsm::Machine &m, const hsm::Event &e);
bool check_powermeter_signed_data(hsm::Machine &m, const hsm::Event &e);
bool just_ev_warnings(hsm::Machine &m, const hsm::Event &e);

// ---- actions (actions.cpp) ----
void update_warnings(hsm::Machine &m, const hsm::Event &e);
void set_start_session(hsm::Machine &m, const hsm::Event &e);
void set_stop_session(hsm::Machine &m, const hsm::Event &e);
void check_tx_finishing(hsm::Machine &m, const hsm::Event &e);
void set_rejected(hsm::Machine &m, const hsm::Event &e);
// The central system refused the idTag of a started transaction. Under
// StopTransactionOnInvalidId it stops (DEAUTHORIZED follows); otherwise it
// goes on without energy: the controller holds the outlet at 0 A
// (SuspendedEVSE) until the session ends as usual.
void refused_start(hsm::Machine &m, const hsm::Event &e);
// Closes the session of a refused idTag at the controller (DEAUTHORIZED
// while a stop card is being checked).
void deauthorize(hsm::Machine &m, const hsm::Event &e);
// The one refusal of an authorization at the charge controller: the outlet
// hears it refused (open_authorization, accepted false, with the reason);
// when the controller already holds it (`held`: opened by its requester, or
// granted earlier and waiting for the vehicle) it is withdrawn there too:
// the wait for the vehicle is cancelled and a session the controller has
// already begun is closed, so nothing charges without an accepted idTag.
void refuse_authorization(Fsm &m, const std::string &uid, const char *reason, bool held);
// A start is being decided: until the decision the controller waits for
// no vehicle and keeps no session (one its requester opened there,
// opened_at_controller, is cancelled at once when the controller already
// waits with it).
void hold_at_controller(Fsm &m, const std::string &uid);
// The controller reports its state word. An "available" that answers a
// cancel of ours is taken (true: the machine is not told). While an
// authorization is held back there, its wait for a vehicle is cancelled and
// a session it has begun is closed, whenever the requester's start reached
// it.
bool controller_state_reported(Fsm &m, const std::string &word);
// A new decision on the connector, or an acceptance: an earlier hold no
// longer applies.
void withdrawal_settled(Fsm &m);
// The requester of the authorization being decided (from: the sender of a
// close_authorization) stopped it before the decision: the decision ends
// and the connector is Available again. False when the machine decides
// nothing that requester opened.
bool requester_stopped(Fsm &m, const std::string &from);
// The decision of a start by the offline rules (local list, cache,
// reservation, AllowOfflineTxForUnknownId), when the Authorize it waited for
// gets no answer: in time, or lost with the link. Accepted or refused as a
// card offline is.
void decide_unanswered(hsm::Machine &m, const hsm::Event &e);
// Installed as the queue's report of an Authorize that gets no answer.
void authorize_unanswered(int cp, const std::string &lc_name);
// The one reading of a StartTransaction answer's idTagInfo for its session,
// installed as the bindings' start-answer hook
// (logical connector lc of point cp; idtag as the session stores it; status
// an ocpp::kAuth value; started the start time of the StartTransaction
// answered, 0 unknown), whatever started the session and whenever the
// answer comes, online, from the offline spool's replay or after a restart.
// Accepted: ACCEPTED to the machine when online. Otherwise the idTag's
// authorizations waiting for a vehicle on the point's outlets (this one's
// too, for a later session than the one answered) are withdrawn, and the
// session, when it is still the one that StartTransaction
// opened, gets REJECTED_START (stop reason DeAuthorized under
// StopTransactionOnInvalidId).
void start_transaction_answered(int cp, int lc, const std::string &idtag, int status, int64_t started);
// On entering meter: a session whose idTag was refused loses its energy
// (again: the controller ignores a second suspension).
void refused_session_metered(Fsm &m);
// After a machine is restored from its controller's word: an authorization
// waiting with `refused`, an idTag refused while it was not restored, is
// withdrawn.
void refusal_after_restore(Fsm &m, const std::string &refused);
void update_firmware_status(hsm::Machine &m, const hsm::Event &e);

// The OCPP error code of a warning text.
int warning_error_code(const char *text);
// Queues the Faulted status of one warning text (filtered and repeated
// ones are not sent).
void tx_error(int cp, int lc, const char *text);
// tx_error for every warning of the connector, the connector prefix cut.
void faulted_send_warnings(int cp, int lc);
// The StopTransaction of the session (after the signed record, when one is
// awaited). Returns 1 when it was queued, 0 when it waits for the record.
int tx_stopt(Fsm &m);
// The walk of the stored charging profiles at the end of a session
// (cp, logical connector, its OCPP connector id or -1); installed by the
// smart-charging module.
using txprofile_hook = void (*)(int cp, int lc, int ocpp_id);
void cp_fsm_set_txprofile_hook(txprofile_hook hook);
// Posts the end-of-transaction events of the connector's state.
void post_stop_followups(Fsm &m, bool signed_timer);

// ---- restore and timers (restore_state.cpp, timers.cpp) ----

// Puts the machine of logical connector j of point i into the state that
// matches the controller's state word after a restart.
void set_state_from_boot(int i, int j, const char *word);
// Enters "available" or "meter" directly.
void set_any_state(int i, int j, const char *state);
void check_update_firmware(int cp);
// An update of point cp that was waiting when the daemon stopped goes on
// after the restart: machine m, restored stopped (unavailable, faulted),
// joins it once its retrieve date has come; until then the point's
// firmware-update timer waits for the date.
void resume_pending_update(Fsm &m);
void reset_timer_cb(loop::Timeout &t);
// Arms the reset timer of point cp (kRemoteResetMs): reset_timer_cb then
// resets as the point's remote_reset_type says.
void reset_timer_start(int cp);
void check_rt_rfid_cb(loop::Timeout &t);
void check_rt_filesize_cb(loop::Timeout &t);
void deferred_reservation_del_cb(loop::Timeout &t);
void reserved_timeout_interval_cb(loop::Timeout &t);
void signed_data_timer_cb(loop::Timeout &t);
void bootnotification_interval_cb(loop::Timeout &t);
void bootnotification_timer_start(int cp);
void throw_cert_expiration_check_timer();
void check_cert_expiry_date_cb(loop::Timeout &t);
// Days from now until the certificate's notAfter; -1 (logged) when the
// file cannot be read or parsed.
int cert_days_left(const std::string &path, int &days);
// Makes a certificate signing request with the charge point's key (PEM
// text, empty on failure); installed by the certificate store.
using csr_hook = std::string (*)();
void cp_fsm_set_csr_hook(csr_hook hook);
// The BootNotification of a point (logical connector 0 only).
void queue_boot_notification(int cp);
// The BootNotification alone (modem ids when known), no history entry.
void queue_boot_notification_message(int cp);

// ---- firmware (firmware.cpp) ----

// What the downloaded file becomes: the installer's argv, or an empty
// vector with why when none may run.
struct install_plan {
  std::vector<std::string> argv;
  std::string refusal;
};
install_plan firmware_install_plan(const std::string &file_name);
// The announcement to the software-update daemon for the location.
void announce_firmware(const Fsm &m, const std::string &location);
// Fetches the file of a signed update into /tmp: Downloaded and the update
// posted to the point's first connector, or DownloadFailed.
void fetch_signed_firmware(const Fsm &m, const std::string &location);
// The file name of a location: what follows its last '/'.
std::string location_file_name(const std::string &location);
// The location with user and password replaced by "***".
std::string location_for_log(const std::string &location);
// 1 when the file verifies against its detached signature (file + ".sig")
// with one of the manufacturer certificates; else 0 and why.
int firmware_signature_ok(const std::string &file, std::string &why);
// Runs the installer of the downloaded file and reports Installed or
// InstallationFailed (logical connector 0 of the point acts).
void firmware_install(Fsm &m);
// The point's update is over (installed, failed or refused): no location left,
// so its connectors may leave update_firmware, unless an UpdateFirmware came
// while it ran (its pending flag and location are kept for them to take up).
void firmware_update_ended(int cp);
// True once the point's update is over; an "available" of the controller
// that came before its "standby" does not end a running update.
bool firmware_update_over(hsm::Machine &m, const hsm::Event &e);

// Saves the system log and compresses the saved logs (remote hard reset).
void save_logs_for_reboot();

}  // namespace cp_fsm
