// ChangeAvailability: each connector's machine state decides whether the
// change is done now (set_fsm), scheduled for the end of its session
// (todo_scheduled_inoperative) or refused; for the whole point the worst
// wins: Rejected over Scheduled over Accepted, and a refusal changes no
// connector.
#include <cstring>
#include <vector>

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

// What the change does to logical connector lc, decided from its
// machine's state without changing anything: the verdict and what is to be
// done if the change goes ahead (a set_fsm word, the scheduled-inoperative
// flag to write).
struct availability_plan {
  int verdict = kRejected;
  const char *word = nullptr;  // set_fsm on the logical connector
  int schedule = -1;           // todo_scheduled_inoperative := 0 or 1; -1 unchanged
};

availability_plan check_fsm_on_change_availability_ws(int type, int cp, int lc) {
  const char *state = ws_lc_state(cp, lc);
  LOGINFO("pointer to state %s", state ? state : "none");
  availability_plan p;
  const bool inoperative = type == 0, operative = type == 1;
  if (ws_state_available(state) || ws_state_is(state, {"reserved"})) {
    p.verdict = kAccepted;
    if (inoperative) p = {kAccepted, "standby", 1};
    else if (operative) p = {kAccepted, "available", -1};
  } else if (ws_state_is(state, {"unavailable"})) {
    p = operative ? availability_plan{kAccepted, "available", 0} : availability_plan{kAccepted, nullptr, -1};
  } else if (ws_state_is(state, {"occupied", "meter"})) {
    p = inoperative ? availability_plan{kScheduled, nullptr, 1}
                    : availability_plan{kAccepted, nullptr, operative ? 0 : -1};
  } else if (ws_state_is(state, {"faulted"})) {
    p = inoperative ? availability_plan{kAccepted, "standby", 1}
                    : availability_plan{operative ? kRejected : kAccepted, nullptr, -1};
  } else if (ws_state_is(state, {"update_firmware"})) {
    p = operative ? availability_plan{kAccepted, "available", 0} : availability_plan{kRejected, nullptr, -1};
  }
  return p;
}

// Carries a plan out (a failed set_fsm is logged and changes nothing).
void apply_plan(int cp, int lc, const availability_plan &p) {
  if (p.verdict == kScheduled) LOGINFO("Scheduled inoperative state until closing session\n");
  else if (p.schedule == 0 && !p.word) LOGINFO("Scheduled inoperative state until closing session - DISABLED\n");
  if (p.word) ws_set_lc_fsm(cp, lc, p.word, kSetFsmTimeoutMs);
  if (p.schedule >= 0) schedule_inoperative(cp, lc, p.schedule == 1);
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
  // The connectors concerned; for the whole point every verdict is known
  // before anything changes, so a refusal leaves every connector as it was.
  std::vector<int> lcs;
  if (ocpp == 0) {
    for (int lc = 0; lc < cp_logical_connector_count(cp); ++lc) lcs.push_back(lc);
  } else {
    int lc = ws_first_logical(cp, ocpp, 1);
    if (lc < 0) {
      LOGERR("Wrong connector");
      ws_answer_status(io, id, "ChangeAvailability", "Rejected");
      return;
    }
    lcs.push_back(lc);
  }
  std::vector<availability_plan> plans;
  int result = kAccepted;
  for (int lc : lcs) {
    LOGINFO("loop conn: %d", lc);
    plans.push_back(check_fsm_on_change_availability_ws(type, cp, lc));
    const int partial = plans.back().verdict;
    LOGINFO("result: %d, partial: %d", result, partial);
    if (partial == kRejected) result = kRejected;
    else if (partial == kScheduled && result != kRejected) result = kScheduled;
  }
  if (result == kRejected) {
    LOGINFO("change availability refused: no connector changed");
  } else {
    for (size_t k = 0; k < lcs.size(); ++k) {
      apply_plan(cp, lcs[k], plans[k]);
      uci_chargingpoint_connector_connector_id_set(cfg, lcs[k] + 1, static_cast<uint16_t>(pc));
    }
  }
  ws_answer_status(io, id, "ChangeAvailability",
                   result == kAccepted ? "Accepted" : result == kScheduled ? "Scheduled" : "Rejected");
}

}  // namespace

void ws_availability_services_register() {
  ws_register_request_handler("ChangeAvailability", method_change_availability);
}
