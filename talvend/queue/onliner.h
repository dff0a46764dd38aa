// Online and offline switching of the charging points, the watch that sends
// new online records, the replay of the offline spool and the hand-over of
// records to the binding's sender with the record in flight.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kvspool.h"
#include "transport_link.h"

// ---- the online rule ----

// Network up, central system reachable (OCPP-J: the point's backend_online;
// SOAP: talvend_rt's), offline spool empty and no rejected message. Stores
// offline_messages and online in the point's run-time package. 1 or 0.
int cp_online(const char *serial);
int cp_offline(const char *serial);

// ---- senders and the record in flight ----

// The senders and the reconnect hook that the bindings register, and what
// their transports report: transport_link.h.

// Whether a record of the point awaits its reply.
bool queue_in_flight(int cp);
// The record in flight (nullptr when none).
const talvend::kv_set *queue_in_flight_record(int cp);
// The reply was accepted: the record is consumed.
void queue_reply_accepted(int cp);
// The request failed (transport, time-out): the record is read again later.
void queue_reply_failed(int cp);
// Forgets every record in flight (tests; a binding's restart).
void queue_in_flight_clear();

// Hands the next record of the spool directory to the sender of the binding
// that backend_url selects. Records the senders cannot use (no action,
// unknown or too long action, missing keys) are logged and consumed. Always
// -1: the senders report through their replies.
int queue_read_and_process_message(const std::string &dir, int cp);
int online_queue_read_and_process(int cp);
int offline_queue_read_and_process(int cp);

// ---- registration ----

// After a (re)boot of a point its own requests wait until a BootNotification
// is accepted: nothing of either spool goes before, only the point's one
// held BootNotification. The central system's requests are answered all
// the while; a reconnection changes nothing. A point never booted (no
// queue_registration_begin) counts as accepted.
enum class registration { unanswered, pending, rejected, accepted };
registration queue_registration(int cp);
// The one rule of whether the point's spooled requests may go.
bool queue_registration_accepted(int cp);
// The point (re)boots: unanswered, nothing held.
void queue_registration_begin(int cp);
// Every point back to accepted, nothing held (tests).
void queue_registration_forget();
// Holds the BootNotification record to go ahead of both spools (the chooser
// does while the registration is not accepted): one, a later one replacing
// an unsent one; none while one awaits its answer. Sent from the loop as
// soon as the point's link takes it. 0, or -1 for no such point.
int queue_hold_boot(int cp, talvend::kv_set set);
// The held BootNotification, nullptr when none.
const talvend::kv_set *queue_held_boot(int cp);
// True when the spools may go; otherwise sends the held BootNotification
// when nothing is in flight, and false.
bool queue_spools_may_go(int cp);
// The answer to a BootNotification (the reply handlers of both bindings;
// the queue itself with unanswered after a CALLERROR or an unusable
// reply). Accepted: the retry timer is cancelled and the heartbeat timer
// restarted. Otherwise the BootNotification retry timer is armed for the
// answer's interval, the least wait (interval 0: boot_retry_interval), and
// one line says the answer and when the next BootNotification goes out.
void queue_boot_answer(int cp, registration answer, int interval_s);

// ---- switching ----

// Watches the online spool: every change in it calls
// onliner_check_new_online_messages.
int onliner_init(const char *serial);
// The point's online spool moved to another folder (online_queue_dir set
// the /tmp one aside): a watched point watches the new one.
void onliner_online_dir_moved(const char *serial);
void onliner_check_new_online_messages(const char *serial);
// Replays the offline spool one record per accepted reply; once it is empty
// the point goes online (spool files deleted, statuses queued, heartbeat
// timer restarted).
void onliner_check_new_offline_messages(const char *serial);
// Moves the unsent online records (except Heartbeat and Authorize) to the
// offline spool, in order; each Authorize dropped so is reported unanswered.
// 0, or -1 when it stopped (the rest stays online).
int mv_messages_online_to_offline(const char *serial);
void wake_up_all_offline_charging_points();
// Queues a StatusNotification of every logical connector of point cp on its
// online spool, from the state of its charge-point machine. Back online
// after the offline spool's replay (only_changed), a connector whose status
// the replay has just reported gets none again.
void online_queue_actual_status_notification(int cp, bool only_changed = false);
// Wakes the spool reader: the offline spool's replay while it holds
// records, else the online spool's.
void onliner_wake_reader(const char *serial);
// The heartbeat timer's tick while the point is not online: 1 when the
// timer is to be armed again.
int onliner_offline_tick(const char *serial);

// The state of a logical connector's charge-point machine ("ready",
// "ev_connected", "meter", ...), nullptr when unknown. The charge-point
// machines install it.
using lc_state_fn = const char *(*)(int cp, int lc);
void onliner_set_lc_state_source(lc_state_fn fn);

// An Authorize of logical connector lc_name of point cp that will get no
// answer: none came in time, or it was dropped with the link (the moves to
// the offline spool drop every Authorize). The charge-point machines
// install it: the decision waiting for that answer is taken without it.
using authorize_unanswered_fn = void (*)(int cp, const std::string &lc_name);
void onliner_set_authorize_unanswered(authorize_unanswered_fn fn);

// ---- hooks of the bindings (no-ops until they register their own) ----

// Arms the reachability probe of the SOAP binding (http_get_wsdl unless
// replaced).
using probe_fn = void (*)(int rejected);
void onliner_set_probe(probe_fn fn);
// The pending clock correction that waits for empty spools; run when the
// online spool is found empty and after each hand-over to a sender.
using empty_queue_check_fn = void (*)();
void onliner_set_empty_queue_check(empty_queue_check_fn fn);
// True when backend_url selects OCPP-J (it begins with "ws").
bool onliner_json_backend();
