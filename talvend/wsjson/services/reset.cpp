// Reset: connectors without a session are reported Unavailable and sent to
// "reset" (Hard) or "available" (Soft), then the reset timer runs; a session
// in progress is closed first and the reset waits for its end
// (todo_remote_reset, carried out by the charge-point machine).
#include <cstring>

#include "chargingpoint.h"
#include "connectors.h"
#include "log.h"
#include "ocppchargingpointfsm.h"
#include "queue.h"
#include "request_common.h"
#include "services.h"
#include "talvend_events.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"

namespace {

constexpr int kResetSetFsmTimeoutMs = 100;

// 1 Hard, 2 Soft, 0 anything else (a text beginning with the word counts).
int reset_type(const char *t) {
  if (t && std::strncmp(t, "Hard", 4) == 0) return 1;
  if (t && std::strncmp(t, "Soft", 4) == 0) return 2;
  return 0;
}

void method_reset(const std::string &payload, ubox_io &io, const std::string &id) {
  rapidjson::Document d;
  int cp = ws_request_begin(payload, io, id, "Reset", "Rejected", d);
  if (cp < 0) return;
  std::array<int, 3> lcs{};
  int n = ocpp_connector2logical_connectors(0, 9, getConnectorTypeFromSnFc(cp_serial(cp).c_str()), lcs);
  if (n < 1) {
    LOGERR("Wrong connector");
    ws_answer_status(io, id, "Reset", "Rejected");
    return;
  }
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  const std::string &sn = cp_serial(cp);
  int type = reset_type(ws_member_text(d, "type"));
  bool hard = type == 1;
  bool session = false;
  // The mapping may repeat a connector after the point's own count.
  for (int k = 0; k < n && k < cp_logical_connector_count(cp); ++k) {
    int lc = lcs[static_cast<size_t>(k)];
    if (lc < 0 || lc >= cp_logical_connector_count(cp)) break;
    if (type == 0) {
      LOGERR("error reset type %d", type);
      uci_chargingpoint_common_todo_remote_reset_set(cfg, 0);
      LOGERR("Wrong reset type");
      return;
    }
    const char *state = ws_lc_state(cp, lc);
    if (ws_state_is(state, {"occupied", "meter"})) {
      LOGINFO("A desconexion!");
      uci_chargingpoint_rt_connector_stop_reason_set(cp_uci_rt(cp), lc + 1, hard ? 2 : 8);
      std::string target = cp_fsm::lc_auth_target(cp, lc, "warning: reset without connectorId?? pcid %d");
      if (bus::Context *b = ws_daemon_bus())
        send_close_authorization_event(*b, target.c_str(),
                                       uci_chargingpoint_connector_session_uid_get(cfg, lc + 1), true,
                                       "remote_reset", "talvend");
      session = true;
      continue;
    }
    status_notification_msg m;
    m.logicalconnector = cp_lc_name(cp, lc);
    m.status = 8;     // Unavailable
    m.errorCode = 6;  // NoError
    m.info = "reset";
    m.timestamp = static_cast<uint64_t>(time(nullptr));
    m.vendorId = "KORVANTA";
    several_queue_add_status_notification(sn.c_str(), 0, 7, lc, m);
    LOGINFO(hard ? "Reset Hard" : "Reset Soft");
    ws_set_lc_fsm(cp, lc, hard ? "reset" : "available", kResetSetFsmTimeoutMs);
  }
  uci_chargingpoint_common_remote_reset_type_set(cfg, hard ? 0 : 1);
  if (session) {
    // The machine of the session resets once the session has ended.
    uci_chargingpoint_common_todo_remote_reset_set(cfg, 1);
  } else {
    LOGINFO("%s set state boot", "method_reset");
    LOGINFO("launch reset timer");
    cp_fsm::reset_timer_start(cp);
  }
  uci_chargingpoint_commit(cfg);
  ws_answer_status(io, id, "Reset", "Accepted");
}

}  // namespace

void ws_reset_services_register() { ws_register_request_handler("Reset", method_reset); }
