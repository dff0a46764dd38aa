// Steps the central system's requests on connectors share: the charging
// point of the connection, payload members, the machines' states, idTag
// conversion, the daemon's bus and the {"status": ...} answer.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "services.h"
#include "wsjson.h"

namespace bus {
class Context;
}

// The charging point of the connection; -1 (logged "Wrong chargeboxId")
// when the record names none.
int ws_request_point(const ubox_io &io);
// The steps every request begins with: the payload's schema check (a
// failure logged "Validation <action> Rx failed" and answered
// {"status": refusal} unless refusal is null), "INCOMING: <action>" (or the
// incoming text), the charging point of the connection and the parsed
// payload. The point's index, or -1 when the handler ends there.
int ws_request_begin(const std::string &payload, ubox_io &io, const std::string &id, const char *action,
                     const char *refusal, rapidjson::Document &d, const char *incoming = nullptr);
// A text member, nullptr when absent or not a text.
const char *ws_member_text(const rapidjson::Value &o, const char *k);
// An integer member: true with v set when present and a 64-bit integer.
bool ws_member_int(const rapidjson::Value &o, const char *k, int64_t &v);
// Answers {"status": status}.
void ws_answer_status(ubox_io &io, const std::string &id, const char *action, const char *status);

// The state name of the machine of logical connector lc of point cp
// (nullptr when it has none).
const char *ws_lc_state(int cp, int lc);
// True when state is one of names.
bool ws_state_is(const char *state, std::initializer_list<const char *> names);
// "available" or one of its substates ("ready", "ev_connected").
bool ws_state_available(const char *state);

// The first logical connector an OCPP connector id maps to with a message
// kind, -1 when none (or one outside the point's logical connectors).
int ws_first_logical(int cp, int ocpp_id, int kind);

// An idTag as the station stores it: upper case, then byte-swapped when
// swap_uid is on; with spare_pay a tag beginning with "PAY" is not swapped.
std::string ws_station_idtag(const char *tag, bool spare_pay);

// set_fsm on logical connector lc: the bus status ("ubus invoke error: %s"
// logged on failure).
int ws_set_lc_fsm(int cp, int lc, const char *word, int timeout_ms);
