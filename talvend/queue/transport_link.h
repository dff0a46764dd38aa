// Between the outgoing queue and a binding's transport. The queue hands the
// next record to the transport's sender and asks it to reconnect; the
// transport reports what became of its connection and of the record in
// flight through the queue_link_ calls. Neither side calls anything else of
// the other.
#pragma once

#include <string>

#include "kvspool.h"

// ---- what the queue calls (registered by the bindings) ----

// A binding's sender: starts sending the record of charging point cp (the
// table index). 0 when the request is on its way (its answer is reported
// through queue_link_answer), -1 when it could not be sent now (the record
// is made unread again), 1 when the record can never be sent (it is
// consumed and the next one follows).
using queue_sender = int (*)(int cp, const talvend::kv_set &set, const std::string &action);
void queue_register_ws_sender(queue_sender sender);
void queue_register_soap_sender(queue_sender sender);
// Reconnects every WebSocket connection (OCPP-J binding).
using reconnect_fn = void (*)();
void onliner_set_reconnect(reconnect_fn fn);

// ---- what the transport reports ----

// The connection of point cp is up: the offline spool is replayed, or the
// point goes online and its online spool is sent.
void queue_link_up(int cp);

enum class queue_answer {
  accepted,    // a CALLRESULT: the record is consumed, the next one follows
  unusable,    // a CALLRESULT its handler could not use: consumed, nothing follows
  call_error,  // a CALLERROR: see below
  no_answer,   // none came within the reply time-out: see below
};
// The answer to the record in flight. A transaction's record (StartTransaction,
// StopTransaction, MeterValues) answered with a CALLERROR stays in flight
// and is sent again after TransactionMessageRetryInterval times the number
// of its sendings, as many times as TransactionMessageAttempts says (3 when
// it is 0), later records waiting behind it; then it is dropped (logged). A
// StartTransaction dropped so leaves its connector without a transaction
// id, so that the session's StopTransaction is not sent with a wrong one.
// Any other record answered with a CALLERROR is consumed.
// A record left without an answer while the link stays up is given up as
// one answered with a CALLERROR is (a transaction's sent again, any other
// consumed); the link is not taken for lost and the point stays online.
void queue_link_answer(int cp, queue_answer answer);

// The link of point cp carries nothing now (closed, a short write, an
// unusable reply): the record in flight is made unread again (an
// Authorize, which can no longer be answered, is dropped) and, when the
// point was online, its online records move to the offline spool. True
// when the point went offline so.
bool queue_link_down(int cp);
