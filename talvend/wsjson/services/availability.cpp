// ChangeAvailability: each connector's machine state decides whether the
// change is done now (set_fsm), scheduled for the end of its session
// (todo_scheduled_inoperative) or refused; for the whole point the worst
// wins: Rejected over Scheduled over Accepted.
#include <cstring>

#include "chargingpoint.h"
#include "connectors.h"
#include "log.h"
#include "request_common.h"
#include "services.h"
#include "uci_chargingpoint.h"

namespace {

constexpr int kSetFsmTimeoutMs = 10;
enum { kAccepted = 0, kRejected = 1, kScheduled = 2 };

// 0 Inoperative, 1 Operative, 2 anything else (a text beginning with the
// word counts).
int availability_type(const char *t) {
  if (t && std::strncmp(t, "Inoperative", 11) == 0) return 0;
  if (t && std::strncmp(t, "Operative", 9) == 0) return 1;
  return 2;
}

void schedule_inoperative(int cp, int lc, bool value) {
  uci_chargingpoint_connector_todo_scheduled_inoperative_set(cp_uci(cp), lc + 1, value);
  uci_chargingpoint_commit(cp_uci(cp));
}

// What the change does to logical connector lc: kAccepted, kRejected or
// kScheduled. A failed set_fsm is logged and changes nothing.
int check_fsm_on_change_availability_ws(int type, int cp, int lc) {
  const char *state = ws_lc_state(cp, lc);
  LOGINFO("pointer to state %s", state ? state : "none");
  if (ws_state_available(state) || ws_state_is(state, {"reserved"})) {
    if (type == 0) {
      ws_set_lc_fsm(cp, lc, "standby", kSetFsmTimeoutMs);
      schedule_inoperative(cp, lc, true);
    } else if (type == 1) {
      ws_set_lc_fsm(cp, lc, "available", kSetFsmTimeoutMs);
    }
    return kAccepted;
  }
  if (ws_state_is(state, {"unavailable"})) {
    if (type == 1) {
      ws_set_lc_fsm(cp, lc, "available", kSetFsmTimeoutMs);
      schedule_inoperative(cp, lc, false);
    }
    return kAccepted;
  }
  if (ws_state_is(state, {"occupied", "meter"})) {
    if (type == 0) {
      LOGINFO("Scheduled inoperative state until closing session\n");
      schedule_inoperative(cp, lc, true);
      return kScheduled;
    }
    if (type == 1) {
      LOGINFO("Scheduled inoperative state until closing session - DISABLED\n");
      schedule_inoperative(cp, lc, false);
    }
    return kAccepted;
  }
  if (ws_state_is(state, {"faulted"})) {
    if (type != 0) return type == 1 ? kRejected : kAccepted;
    ws_set_lc_fsm(cp, lc, "standby", kSetFsmTimeoutMs);
    schedule_inoperative(cp, lc, true);
    return kAccepted;
  }
  if (ws_state_is(state, {"update_firmware"})) {
    if (type != 1) return kRejected;
    ws_set_lc_fsm(cp, lc, "available", kSetFsmTimeoutMs);
    schedule_inoperative(cp, lc, false);
    return kAccepted;
  }
  return kRejected;
}

void method_change_availability(const std::string &payload, ubox_io &io, const std::string &id) {
  rapidjson::Document d;
  int cp = ws_request_begin(payload, io, id, "ChangeAvailability", "Rejected", d);
  if (cp < 0) return;
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  int64_t connector = 0;
  ws_member_int(d, "connectorId", connector);
  if (connector < 0) {
    ws_answer_status(io, id, "ChangeAvailability", "Rejected");
    return;
  }
  if (connector > uci_chargingpoint_common_physical_connectors_get(cfg)) {
    LOGERR("Wrong connector JSON");
    ws_answer_status(io, id, "ChangeAvailability", "Rejected");
    return;
  }
  int type = availability_type(ws_member_text(d, "type"));
  int ctype = getConnectorTypeFromSnFc(cp_serial(cp).c_str());
  int ocpp = static_cast<int>(connector);
  int pc = ocpp_connector2physical_connector(ocpp, 1, ctype);
  int result = kAccepted;
  if (ocpp == 0) {
    for (int lc = 0; lc < cp_logical_connector_count(cp); ++lc) {
      LOGINFO("loop conn: %d", lc);
      int partial = check_fsm_on_change_availability_ws(type, cp, lc);
      uci_chargingpoint_connector_connector_id_set(cfg, lc + 1, static_cast<uint16_t>(pc));
      LOGINFO("result: %d, partial: %d", result, partial);
      if (partial == kRejected) result = kRejected;
      else if (partial == kScheduled && result != kRejected) result = kScheduled;
    }
  } else {
    int lc = ws_first_logical(cp, ocpp, 1);
    if (lc < 0) {
      LOGERR("Wrong connector");
      return;
    }
    result = check_fsm_on_change_availability_ws(type, cp, lc);
    uci_chargingpoint_connector_connector_id_set(cfg, lc + 1, static_cast<uint16_t>(pc));
  }
  ws_answer_status(io, id, "ChangeAvailability",
                   result == kAccepted ? "Accepted" : result == kScheduled ? "Scheduled" : "Rejected");
}

}  // namespace

void ws_availability_services_register() {
  ws_register_request_handler("ChangeAvailability", method_change_availability);
}
