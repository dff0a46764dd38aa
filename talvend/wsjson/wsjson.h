// The OCPP-J binding: one WebSocket connection per charging point (subprotocol
// "ocpp1.6") on libwebsockets attached to the daemon's libuv loop, the JSON
// frames, the schema check of every payload, the sender the outgoing queue
// calls, and the charge point's own messages with their reply handlers.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

#include "kvspool.h"
#include "loop.h"

struct lws;

// The payload handler of a reply to one of our CALLs: the CALLRESULT's
// payload (a JSON object text). 0, or -1 when the reply is unusable.
using ws_reply_handler = int (*)(struct ubox_io &io, const std::string &payload);

// The transport record of one charging point.
struct ubox_io {
  std::string chargeBoxId;
  int cp = 0;                    // index in the charging-point table
  std::string logicalconnector;  // of the message in flight
  int fsm_index = -1;            // charge-point machine the message in flight concerns
  bool txing = false;            // a CALL of ours awaits its reply
  // The connection of the attempt under way or of the link; none between
  // attempts.
  lws *wsi = nullptr;
  bool connecting = false;    // an attempt is under way or about to start
  bool established = false;   // the link is up on wsi
  bool starting = false;      // inside the library's connect call
  lws *given_up = nullptr;    // an attempt timed out, until the library frees it
  bool handshake_sent = false;  // the attempt's connection is made, its handshake written
  bool closed_by_us = false;  // closed because another connection was lost
  bool close_sent = false;    // the close frame of the daemon's end is written
  int peer_close_code = 0;    // of the central system's close frame, 0 when none came
  loop::Timeout reply_timer;
  loop::Timeout reconnect_timer;
  loop::Timeout handshake_timer;  // gives up an attempt not established in time
  int attempts = 0;           // reconnect back-off counter
  // Since the link was last up: the attempts that failed, and the kinds of
  // failure already said at WARN or ERR (bits of the transport's own).
  int failed_attempts = 0;
  unsigned said = 0;
  int user = 0;               // its address is the connection's user pointer
  std::string message_id;     // id of the CALL in flight
  std::string action;         // wire action of the CALL in flight
  std::deque<std::string> out;  // frames waiting for the writeable callback
  std::string rx;               // fragments of the frame being received
  bool rx_drop = false;         // the frame being received is too long
  std::string pending_idtag;
  ws_reply_handler reply_handler = nullptr;
};

// ---- frames (no I/O; every input is outside text) ----

inline constexpr size_t kWsFrameMax = 1 << 20;  // a received frame, joined
inline constexpr size_t kWsTokenMax = 1023;     // id and action of a received CALL
inline constexpr size_t kWsDepthMax = 64;       // nesting of a received frame
// What is kept of a frame longer than kWsFrameMax: room for its head (type,
// id and action, each escaped at most six bytes a character).
inline constexpr size_t kWsHeadKeep = 16384;

// A new message id: time × 100 + a process-wide counter, unsigned 32-bit.
std::string ws_message_id_new();
// [2,"id","action",payload] and [3,"id",payload]; payload a JSON object text.
std::string ws_frame_call(const std::string &id, const std::string &action, const std::string &payload);
std::string ws_frame_result(const std::string &id, const std::string &payload);

struct ws_frame {
  int type = 0;  // 2 CALL, 3 CALLRESULT, 4 CALLERROR, 0 not a frame
  std::string id, action;
  std::string payload;  // JSON text of the payload element ("" when missing)
  // Set when the frame's head (type, id, action) was read but the rest
  // cannot be used (not JSON, nested deeper than kWsDepthMax, no action, a
  // CALL payload naming a key twice, longer than kWsFrameMax): the OCPP-J
  // error code a CALL is answered with and its description (nullptr: a
  // general one), the payload "".
  const char *fault = nullptr;
  const char *fault_text = nullptr;
};
// Parses a received frame. 0, or -1 (logged) when it is not an OCPP-J frame
// this station can answer or match: no array with a numeric type 2, 3 or 4
// and a text id of at most kWsTokenMax characters at its head.
int ws_frame_parse(const std::string &text, ws_frame &f);
// The same for a frame longer than kWsFrameMax, of which only the first
// bytes (head, at most kWsHeadKeep) were kept: 0 with the type, id and
// action and the fault GenericError, or -1 (logged) when no id can be read.
int ws_frame_parse_oversized(const std::string &head, ws_frame &f);

// ISO 8601 times of the central system: 0 with *t set, or -1.
int ws_parse_datetime(const char *text, time_t *t);
// "%Y-%m-%dT%H:%M:%SZ" in UTC.
std::string ws_format_datetime(time_t t);

// The schema file of an action: "<dir>/<Action>.json" or
// "<dir>/<Action>Response.json" (dir "/etc/talvend/wsjson_schemas").
std::string ws_schema_path(const std::string &action, bool response);
// 1 when the payload passes the action's schema.
int ws_validate(const std::string &payload, const std::string &action, bool response);

// ---- the charge point's messages ----

// Builds the CALL payload of a spooled record (action "/Name"): 0 with the
// wire action and the payload set, -1 (logged with the action's validation
// message) when the record cannot make a valid payload.
int ws_build_request(ubox_io &io, const talvend::kv_set &set, const std::string &spool_action,
                     std::string &wire_action, std::string &payload, ws_reply_handler &handler);

// The hooks the charge-point machines install (no-ops until then): a signal
// ("ACCEPTED", "REJECTED", "BLACKLISTED", "REJECTED_START") for the machine
// of fsm_index, and the machine's state name ("auth_plugin", ...). A null
// argument leaves that hook as it is.
using ws_signal_hook = void (*)(int fsm_index, const char *signal);
using ws_state_hook = const char *(*)(int fsm_index);
void ws_set_machine_hooks(ws_signal_hook signal, ws_state_hook state);
void ws_post_signal(int fsm_index, const char *signal);
const char *ws_machine_state(int fsm_index);
// The clock check run with a reply's time (tolerance in seconds); installed
// by the clock module.
using ws_clock_hook = void (*)(time_t cs_time, int tolerance);
void ws_set_clock_hook(ws_clock_hook fn);
// Runs the installed clock check (nothing until one is installed).
void ws_clock_check(time_t cs_time, int tolerance);
// Restores the machines of point cp after its first accepted Boot (logical
// connector 0 now, the others delay_ms later); installed by the daemon.
using ws_restore_hook = void (*)(int cp, int delay_ms);
void ws_set_restore_hook(ws_restore_hook fn);
// Runs the installed restore (nothing until one is installed).
void ws_restore(int cp, int delay_ms);
// Publishes an ISO 15118 certificate answer of a DataTransfer reply for the
// physical connector; installed by the daemon.
using ws_exi_hook = void (*)(const char *physical_connector, bool accepted, const std::string &exi);
void ws_set_exi_hook(ws_exi_hook fn);
void ws_exi_publish(const char *physical_connector, bool accepted, const std::string &exi);
// The central system's answer to a StartTransaction, for the machine of its
// session: point cp, logical connector lc, the idTag as the session holds
// it, the status (0 Accepted to 4 ConcurrentTx) and the StartTransaction's
// time (seconds, 0 unknown). Both bindings hand every answer over, online
// or replayed; the charge-point machines install what it means (nothing
// until then).
using ws_start_answer_hook = void (*)(int cp, int lc, const std::string &idtag, int status, int64_t started);
void ws_set_start_answer_hook(ws_start_answer_hook fn);
void ws_start_answered(int cp, int lc, const std::string &idtag, int status, int64_t started);
// The time of the StartTransaction record in flight on point cp (the one a
// reply answers); 0 when there is none.
int64_t ws_in_flight_start_time(int cp);
// An authorization result of the central system for the record's pending
// idTag (status "Accepted", "Blocked", "Expired", "Invalid", "ConcurrentTx";
// a missing or other text counts as Invalid): the idTag is byte-swapped
// when swap_uid is on (not a "PAY" tag when spare_pay) and, while the cache
// is enabled, cached with the expiry (ISO 8601; null: the end of 2037, an
// unreadable one: now) and parent. The status as 0 to 4.
int ws_take_authorization(ubox_io &io, const char *status, const char *expiry, const char *parent, bool spare_pay);
// An accepted authorization of the pending idTag, posted by the state of
// the record's machine: in auth_plugin after the reservation check (with
// session_uid), in auth_plugout after the plug-out check; logged and not
// posted in any other state.
void ws_post_authorize_accepted(ubox_io &io);

// ---- central-system requests ----

// A request handler: the CALL's payload text, the record, the message id.
using ws_request_handler = void (*)(const std::string &payload, ubox_io &io, const std::string &id);
// Installs the handler of a wire action of the request table; -1 when the
// action is not one of the table.
int ws_register_request_handler(const char *action, ws_request_handler fn);
// Dispatches a CALL by its exact action name. 1 when a handler ran. Every
// CALL is answered: an unknown action with the CALLERROR NotImplemented, a
// missing payload or one that fails the action's schema with the action's
// refusal (such as {"status":"Rejected"} for Reset) or else the CALLERROR of
// the failure (FormationViolation, OccurenceConstraintViolation,
// TypeConstraintViolation, PropertyConstraintViolation); a handler that
// neither answered nor deferred its answer with the CALLERROR InternalError.
int ws_dispatch_request(ubox_io &io, const ws_frame &f);
// Called by a handler whose answer follows after it returns.
void ws_defer_answer();
// Answers a central-system CALL: the payload is checked against the action's
// Response schema and queued. 0, or -1 (logged, nothing sent).
int ws_send_callresult(ubox_io &io, const std::string &id, const std::string &action,
                       const std::string &payload);
// Answers a central-system CALL with [4, id, code, description, {}].
void ws_send_callerror(ubox_io &io, const std::string &id, const char *code, const char *description);
// Notes a frame queued on io's connection (an answer to the CALL being
// dispatched counts as its answer).
void ws_note_queued(const ubox_io &io, const std::string &frame);

// ---- the transport ----

inline constexpr const char *kWsPassphraseFile = "/etc/ecryptfs/ssl/ocpp/passphrase.txt";
// The pass phrase that opens the private key at key_path (a system path):
// the first line of the pass-phrase file (line end removed) when it opens
// the key, else the setting ssl_key_passphrase. Never logged.
std::string ws_key_passphrase(const std::string &key_path);

// Registers the sender with the outgoing queue and creates the records of
// the charging points of the table (cp_transport). 0 or -1.
int ws_io_init();
// Starts the connect of point cp. 0, or -1 when the URL cannot be parsed or
// the context cannot be made.
int ws_io_open(int cp);
// Closes every connection, destroys the context and frees the records.
void ws_io_teardown();
// The connection of cp is lost or unusable (see wsjson.cpp).
void lets_offline(ubox_io &io);
// Seconds until the next reconnect; ws_io_clear starts the series again.
int ws_get_next_interval_get(ubox_io &io);
void ws_io_clear(ubox_io &io);
void ws_try_reconnect_all();
bool ws_io_is_json_backend();
int ws_io_cp_state(int cp);
bool ws_io_is_connecting(int cp);
void ws_io_set_connecting(int cp, bool value);
// What the link of point cp does now: "established", "connecting" (an
// attempt is under way), "waiting" (the next attempt is armed, due in
// *next_s seconds) or "stopped" (no attempt is under way or armed: the URL
// cannot be read, or the daemon ends); "" for a point without a record.
const char *ws_io_link_state(int cp, int *next_s);
// Handles one whole received frame of cp's connection (also the fuzz entry);
// oversized: only the head of a frame longer than kWsFrameMax.
void ws_handle_frame(ubox_io &io, const std::string &text, bool oversized = false);
// Queues a frame for writing on the connection.
void ws_queue_frame(ubox_io &io, std::string frame);
// The request path: the URL's path and the chargeBoxId percent-encoded.
std::string ws_request_path(const std::string &url_path, const std::string &chargebox_id);
