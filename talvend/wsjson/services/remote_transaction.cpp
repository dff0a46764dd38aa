// RemoteStartTransaction and RemoteStopTransaction: neither starts or stops
// charging itself; the chosen connector's machine gets the UID event and
// runs the card's road from there, after the answer went out.
#include <cstring>

#include "authorization.h"
#include "chargingpoint.h"
#include "connectors.h"
#include "log.h"
#include "request_common.h"
#include "services.h"
#include "smart_charging.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"

namespace {

// How long the bus call that cancels a plug-in wait may take, so that a stop request holds up its
// caller only briefly.
constexpr int kCancelPluginTimeoutMs = 10;

bool waiting_unplug(int cp, int lc) {
  // Logical connectors count from 0, their uci sections from 1, hence lc + 1 in the uci calls of
  // this file. A null text counts as not waiting.
  const char *w = uci_chargingpoint_rt_connector_fsm_get(cp_uci_rt(cp), lc + 1);
  return w && std::strcmp(w, "waiting unplug") == 0;
}

// The remote start of logical connector lc: uid, RemoteStart_Tran, UID.
void start_on(int cp, int lc, const std::string &idtag) {
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(cp);
  // The uid is held once per charging point, the RemoteStart_Tran flag per connector. Both are
  // written before the event is posted, so that they are in place when the machine handles UID.
  uci_chargingpoint_rt_common_uid_set(rt, idtag.c_str());
  uci_chargingpoint_rt_connector_RemoteStart_Tran_set(rt, lc + 1, true);
  ws_post_signal(cp_lc_fsm_index(cp, lc), "UID");
}

// Used for log lines; it does not affect the decision.
bool meter_or_reserved(const char *state) { return ws_state_is(state, {"meter", "reserved"}); }

// The start on OCPP connector `connector` (logical connector lc): 0
// Accepted, 1 Rejected. Decided before anything is written or posted.
int start_on_connector(int cp, int lc, int connector, int type, const std::string &idtag) {
  const char *state = ws_lc_state(cp, lc);
  if (ws_state_is(state, {"reserved"})) {
    // The tag must satisfy the reservation before anything is written; a refusal leaves the
    // connector and its reservation state as they were here.
    if (check_reserved_authorization(cp, lc, idtag.c_str()) != 0) return 1;
    // A reserved connector takes the tag as its session uid at once. This branch does not go
    // through start_on, so it posts UID without setting RemoteStart_Tran.
    uci_chargingpoint_connector_session_uid_set(cp_uci(cp), lc + 1, idtag.c_str());
    uci_chargingpoint_rt_common_uid_set(cp_uci_rt(cp), idtag.c_str());
    LOGINFO("clean accepted tag");
    // Resets the reason of an earlier refusal, so that it is not read as belonging to this start.
    uci_chargingpoint_rt_connector_rejected_reason_set(cp_uci_rt(cp), lc + 1, "none");
    ws_post_signal(cp_lc_fsm_index(cp, lc), "UID");
    return 0;
  }
  // A connector without a machine has a null state, which is not available and so is Rejected
  // here.
  if (!ws_state_available(state)) return 1;
  int pcid = ocpp_connector2physical_connector(connector, 4, type);
  LOGINFO("pcid %d", pcid);
  // The state name can be available while the connector's fsm text still says "waiting unplug".
  // The start is refused then, before connector_id or the uid is changed.
  if (waiting_unplug(cp, lc)) {
    LOGINFO("real fsm %s", uci_chargingpoint_rt_connector_fsm_get(cp_uci_rt(cp), lc + 1));
    return 1;
  }
  LOGINFO("uid %s", idtag.c_str());
  // Must precede start_on, which posts the event: the physical connector has to be recorded by the
  // time the machine acts on it.
  uci_chargingpoint_connector_connector_id_set(cp_uci(cp), lc + 1, static_cast<uint16_t>(pcid));
  start_on(cp, lc, idtag);
  return 0;
}

// The start without a connector: the first free of logical connectors 0
// and 1 (both when both are free). 0 Accepted, 1 Rejected.
int start_on_point(int cp, const std::string &idtag) {
  int n = cp_logical_connector_count(cp);
  // Without a logical connector there is no state to read below.
  if (n <= 0) return 1;
  for (int lc = 0; lc < n; ++lc)
    LOGINFO("cp_index %d rkh_index %d sma %p", cp, cp_lc_fsm_index(cp, lc),
            static_cast<const void *>(ws_lc_state(cp, lc)));
  const char *left = ws_lc_state(cp, 0);
  // With a single connector there is no right side, so the method has to end before index 1 is
  // read.
  if (n == 1) {
    if (!ws_state_available(left)) return 1;
    LOGINFO("available left");
    start_on(cp, 0, idtag);
    return 0;
  }
  const char *right = ws_lc_state(cp, 1);
  if (ws_state_available(left) && ws_state_available(right)) {
    // Both free but both still waiting for the last plug to go: refused
    // before any event is posted.
    if (waiting_unplug(cp, 0) && waiting_unplug(cp, 1)) {
      LOGINFO("real fsms %s, %s", uci_chargingpoint_rt_connector_fsm_get(cp_uci_rt(cp), 1),
              uci_chargingpoint_rt_connector_fsm_get(cp_uci_rt(cp), 2));
      return 1;
    }
    LOGINFO("both available");
    // Both machines get the event with the same uid, as the request does not say which connector
    // the driver will use.
    start_on(cp, 0, idtag);
    start_on(cp, 1, idtag);
    return 0;
  }
  if (ws_state_available(left)) {
    LOGINFO("available left");
    start_on(cp, 0, idtag);
    return 0;
  }
  if (meter_or_reserved(left)) LOGINFO("meter|reserved left");
  // Reached when the left connector is not free, whatever its state, so a fault on the left does
  // not block a start on the right.
  if (ws_state_available(right)) {
    LOGINFO("available right");
    start_on(cp, 1, idtag);
    return 0;
  }
  if (meter_or_reserved(right)) LOGINFO("meter|reserved right");
  return 1;
}

void method_RemoteStartTransaction(const std::string &payload, ubox_io &io, const std::string &id) {
  rapidjson::Document d;
  // The null refusal means that a payload failing validation gets no status answer from
  // ws_request_begin.
  int cp = ws_request_begin(payload, io, id, "RemoteStartTransaction", nullptr, d,
                            "INCOMING: RemoteStartTransaction JSON");
  if (cp < 0) return;
  int type = getConnectorTypeFromSnFc(cp_serial(cp).c_str());
  LOGINFO("connector ID before get: %d", 0);
  // 0 stands for no connector and is also what the charging profile call receives in that case.
  int64_t connector = 0;
  int lc = -1;
  // Also false when connectorId is not an integer; the request is then handled as one without a
  // connector.
  bool with_connector = ws_member_int(d, "connectorId", connector);
  if (with_connector) {
    // Compared while still 64 bits wide, so the casts to int below cannot lose digits. With two
    // physical connectors 1 and 2 pass, 0 and 3 are Rejected.
    if (connector < 1 || connector > uci_chargingpoint_common_physical_connectors_get(cp_uci(cp))) {
      LOGERR("Wrong connector JSON");
      ws_answer_status(io, id, "RemoteStartTransaction", "Rejected");
      return;
    }
    lc = ws_first_logical(cp, static_cast<int>(connector), 4);
    if (lc < 0) {
      LOGERR("Wrong connector");
      ws_answer_status(io, id, "RemoteStartTransaction", "Rejected");
      return;
    }
    LOGINFO("rkh_index %d", cp_lc_fsm_index(cp, lc));
    LOGINFO("lconn_index %d", lc);
    LOGINFO("uci_index %d", lc + 1);
    LOGINFO("lconn %s", cp_lc_name(cp, lc).c_str());
  } else {
    LOGINFO("ConnectorId doesn't exist.");
  }
  const char *tag = ws_member_text(d, "idTag");
  if (!tag) {
    LOGERR("Empty idTag");
    return;
  }
  if (idtag_too_long(tag)) {
    LOGERR("Wrong idTag length");
    return;
  }
  // The true spares tags that begin with PAY from the byte swap; they are still put in upper case.
  std::string idtag = ws_station_idtag(tag, true);
  LOGINFO("connectorID: %d", static_cast<int>(connector));
  // A chargingProfile is the profile of the transaction this start begins:
  // any other purpose refuses the start, and it is installed only when the
  // start is accepted.
  auto member = d.FindMember("chargingProfile");
  const rapidjson::Value *profile =
      member != d.MemberEnd() && member->value.IsObject() ? &member->value : nullptr;
  if (profile) {
    const char *purpose = ws_member_text(*profile, "chargingProfilePurpose");
    // Checked before the start is decided, because a refusal after the UID event was posted would
    // come too late.
    if (!purpose || std::strcmp(purpose, "TxProfile") != 0) {
      LOGERR("chargingProfile of purpose %s refused: a remote start takes a TxProfile", purpose ? purpose : "none");
      ws_answer_status(io, id, "RemoteStartTransaction", "Rejected");
      return;
    }
  }
  // Both return 0 for Accepted. By then the uid is written and the event posted, so nothing after
  // this line may turn the answer into a refusal.
  int status = with_connector ? start_on_connector(cp, lc, static_cast<int>(connector), type, idtag)
                              : start_on_point(cp, idtag);
  if (profile && status == 0)
    remote_start_charging_profile(cp, *profile, with_connector ? static_cast<int>(connector) : 0,
                                  with_connector ? cp_lc_name(cp, lc) : std::string());
  // The record's machine index stays that of our CALL in flight, whose
  // reply it routes.
  ws_answer_status(io, id, "RemoteStartTransaction", status == 0 ? "Accepted" : "Rejected");
}

void method_RemoteStopTransaction(const std::string &payload, ubox_io &io, const std::string &id) {
  rapidjson::Document d;
  int cp = ws_request_begin(payload, io, id, "RemoteStopTransaction", "Rejected", d);
  if (cp < 0) return;
  int64_t tid = 0;
  // Without a transactionId, tid stays 0 and is looked up like another number.
  ws_member_int(d, "transactionId", tid);
  int status = remote_stop_transaction_decide(cp, static_cast<int>(tid), kCancelPluginTimeoutMs);
  ws_answer_status(io, id, "RemoteStopTransaction", status == 0 ? "Accepted" : "Rejected");
}

}  // namespace

int remote_stop_transaction_decide(int cp, int tid, int set_fsm_timeout_ms) {
  // The transaction id selects the connector; when none belongs to it the answer is Rejected and
  // nothing is changed.
  int lc = get_logical_connector_from_transactionid(cp, tid);
  if (lc < 0) {
    LOGINFO("wrong logical connector from tid");
    return 1;
  }
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  int pcid = uci_chargingpoint_connector_connector_id_get(cfg, lc + 1);
  // An unset connector id is just logged; the stop goes on.
  if (pcid == 0xffff) LOGINFO("warning: start session without connectorId?? pcid %d", pcid);
  int fsm = cp_lc_fsm_index(cp, lc);
  const char *state = ws_lc_state(cp, lc);
  bool own = uci_chargingpoint_connector_transaction_id_get(cfg, lc + 1) == tid;
  // A faulted connector is stopped without comparing ids. In meter and start_transaction the id
  // stored for the connector must equal tid, otherwise the request ends below as a wrong tid.
  if (ws_state_is(state, {"faulted"}) || (ws_state_is(state, {"meter", "start_transaction"}) && own)) {
    uci_chargingpoint_rt_ctx *rt = cp_uci_rt(cp);
    // The stop takes the same road as a card: the session's own uid is presented, followed by UID.
    // The uid and the reason must be written before the event, since the machine acts on it.
    uci_chargingpoint_rt_common_uid_set(rt, uci_chargingpoint_connector_session_uid_get(cfg, lc + 1));
    uci_chargingpoint_rt_connector_stop_reason_set(rt, lc + 1, 7);  // Remote
    ws_post_signal(fsm, "UID");
    return 0;
  }
  if (ws_state_is(state, {"meter", "start_transaction"})) {
    LOGINFO("wrong tid");
  } else if (ws_state_is(state, {"wait_start_transaction"})) {
    // No transaction has started yet, so the pending start is called off instead of stopped. The
    // method still falls through to 1, and the central system is told Rejected.
    ws_set_lc_fsm(cp, lc, "cancel_plugin", set_fsm_timeout_ms);
    ws_post_signal(fsm, "AVAILABLE");
    LOGINFO("cancel plugin");
  } else {
    LOGINFO("other state -> rejected");
  }
  return 1;
}

// Makes both handlers, which are local to this file, known under their action names.
void ws_remote_transaction_services_register() {
  ws_register_request_handler("RemoteStartTransaction", method_RemoteStartTransaction);
  ws_register_request_handler("RemoteStopTransaction", method_RemoteStopTransaction);
}
