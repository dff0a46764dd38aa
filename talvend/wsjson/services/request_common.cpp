/*
 * Carries a central-system request from raw payload to a usable document and supplies the small
 * steps its handler needs afterwards. ws_request_begin checks the schema, then the connection's
 * charging point, then parses; a handler goes on just when it returns an index. The state helpers
 * read a connector's machine by name and treat a null name as no match. ws_set_lc_fsm reaches the
 * machines over the bus of the running daemon, which may not exist yet.
 */
#include "request_common.h"

#include <cctype>
#include <cstring>

#include "authorization.h"
#include "bus.h"
#include "chargingpoint.h"
#include "connectors.h"
#include "log.h"
#include "talvend.h"
#include "talvend_invokes.h"
#include "talvendfsm.h"
#include "uci_talvend.h"

int ws_request_point(const ubox_io &io) {
  // The range test comes first because io.cp is the index for the rest. Both uci contexts are
  // required too, so handlers can use them without testing.
  if (io.cp < 0 || io.cp >= kChargingPoints || cp_serial(io.cp).empty() || !cp_uci(io.cp) || !cp_uci_rt(io.cp)) {
    LOGERR("Wrong chargeboxId");
    return -1;
  }
  return io.cp;
}

int ws_request_begin(const std::string &payload, ubox_io &io, const std::string &id, const char *action,
                     const char *refusal, rapidjson::Document &d, const char *incoming) {
  if (!ws_validate(payload, action, false)) {
    LOGERR("Validation %s Rx failed", action);
    // Just this failure is answered; an unknown point or a parse error returns -1 silently.
    if (refusal) ws_answer_status(io, id, action, refusal);
    return -1;
  }
  if (incoming) LOGDEBUG("%s", incoming);
  else LOGDEBUG("INCOMING: %s", action);
  int cp = ws_request_point(io);
  if (cp < 0) return -1;
  d.Parse(payload.c_str(), payload.size());
  return !d.HasParseError() && d.IsObject() ? cp : -1;
}

const char *ws_member_text(const rapidjson::Value &o, const char *k) {
  if (!o.IsObject()) return nullptr;
  auto it = o.FindMember(k);
  return it != o.MemberEnd() && it->value.IsString() ? it->value.GetString() : nullptr;
}

bool ws_member_int(const rapidjson::Value &o, const char *k, int64_t &v) {
  if (!o.IsObject()) return false;
  auto it = o.FindMember(k);
  // On failure v is left alone, so the caller's preset value serves as the default.
  if (it == o.MemberEnd() || !it->value.IsInt64()) return false;
  v = it->value.GetInt64();
  return true;
}

void ws_answer_status(ubox_io &io, const std::string &id, const char *action, const char *status) {
  ws_send_callresult(io, id, action, std::string(R"({"status":")") + status + "\"}");
}

const char *ws_lc_state(int cp, int lc) { return ws_machine_state(cp_lc_fsm_index(cp, lc)); }

bool ws_state_is(const char *state, std::initializer_list<const char *> names) {
  for (const char *n : names)
    if (state && std::strcmp(state, n) == 0) return true;
  return false;
}

bool ws_state_available(const char *state) { return ws_state_is(state, {"available", "ready", "ev_connected"}); }

int ws_first_logical(int cp, int ocpp_id, int kind) {
  std::array<int, 3> lcs{};
  int n = ocpp_connector2logical_connectors(ocpp_id, kind, getConnectorTypeFromSnFc(cp_serial(cp).c_str()), lcs);
  // The mapping is checked against this point's connector count, so callers can use the result as
  // an index.
  return n > 0 && lcs[0] >= 0 && lcs[0] < cp_logical_connector_count(cp) ? lcs[0] : -1;
}

std::string ws_station_idtag(const char *tag, bool spare_pay) {
  std::string t = tag ? tag : "";
  for (char &c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Tested after the upper-casing, so "pay1" is spared as well and returned as "PAY1".
  if (spare_pay && t.rfind("PAY", 0) == 0) {
    LOGINFO("PAY visa, dont swap");
    return t;
  }
  if (uci_talvend_internal_swap_uid_get()) swap_uid(t);
  return t;
}

bus::Context *ws_daemon_bus() {
  talvend_context *d = talvend_fsm::talvendfsm.ctx;
  return d ? d->ubus : nullptr;
}

int ws_set_lc_fsm(int cp, int lc, const char *word, int timeout_ms) {
  bus::Context *b = ws_daemon_bus();
  if (!b) {
    LOGERR("ubus invoke error: %s", "no bus");
    // The same kind of status as a failed call, so callers need one test for both.
    return bus::STATUS_CONNECTION_FAILED;
  }
  int st = ubus_set_fsm_invoke(*b, timeout_ms, cp_lc_name(cp, lc).c_str(), word);
  if (st != 0) LOGERR("ubus invoke error: %s", bus::strerror(st));
  return st;
}
