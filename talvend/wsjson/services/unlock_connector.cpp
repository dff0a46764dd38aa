// UnlockConnector: during a session the session is closed (the controller
// stops charging and unlocks); otherwise the physical connector's door and
// socket locks are opened.
#include "chargingpoint.h"
#include "connectors.h"
#include "log.h"
#include "ocppchargingpointfsm.h"
#include "request_common.h"
#include "services.h"
#include "talvend_events.h"
#include "talvend_invokes.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"

namespace {

// Long enough for the lock's answer, which now decides the reply.
constexpr int kLockTimeoutMs = 500;

// Every path after ws_request_begin sends one answer and returns. The refusals come first, so no
// session or lock is touched until the connector is known to exist.
void method_unlock_connector(const std::string &payload, ubox_io &io, const std::string &id) {
  rapidjson::Document d;
  int cp = ws_request_begin(payload, io, id, "UnlockConnector", "UnlockFailed", d);
  if (cp < 0) return;
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  int64_t connector = 0;
  if (!ws_member_int(d, "connectorId", connector)) {
    LOGERR("ConnectorId doesn't exist.");
    ws_answer_status(io, id, "UnlockConnector", "UnlockFailed");
    return;
  }
  // Connector 0 is refused here: a lock belongs to one connector, not to the whole point. With two
  // physical connectors only 1 and 2 pass, and the cast to int below cannot overflow.
  if (connector < 1 || connector > uci_chargingpoint_common_physical_connectors_get(cfg)) {
    LOGERR("Wrong connector JSON");
    ws_answer_status(io, id, "UnlockConnector", "UnlockFailed");
    return;
  }
  int ocpp = static_cast<int>(connector);
  int lc = ws_first_logical(cp, ocpp, 4);
  if (lc < 0) {
    LOGERR("Wrong connector");
    ws_answer_status(io, id, "UnlockConnector", "UnlockFailed");
    return;
  }
  const char *state = ws_lc_state(cp, lc);
  bus::Context *b = ws_daemon_bus();
  // A faulted connector takes this branch only while its session flag is set; without a session it
  // goes on to the locks. Connector settings are numbered from 1, hence lc + 1.
  if (ws_state_is(state, {"occupied", "meter"}) ||
      (ws_state_is(state, {"faulted"}) && uci_chargingpoint_connector_session_get(cfg, lc + 1))) {
    std::string target = cp_fsm::lc_auth_target(cp, lc, "warning: unlock without connectorId?? pcid %d");
    LOGINFO("A desconexion!");
    if (b)
      send_close_authorization_event(*b, target.c_str(), uci_chargingpoint_connector_session_uid_get(cfg, lc + 1),
                                     true, "remote_unlock", "talvend");
    uci_chargingpoint_rt_connector_stop_reason_set(cp_uci_rt(cp), lc + 1, 9);  // UnlockCommand
    ws_answer_status(io, id, "UnlockConnector", "Unlocked");
    return;
  }
  // When pc falls outside the name table the name stays empty, both lock calls are skipped with -1
  // and the answer is UnlockFailed.
  int pc = ocpp_connector2physical_connector(ocpp, 6, getConnectorTypeFromSnFc(cp_serial(cp).c_str()));
  std::string name = pc >= 0 && pc < kPhysicalConnectors ? cp_lc_physical_connector_name(cp, lc, pc) : "";
  LOGINFO("unlock %s (physical connector %d)", name.c_str(), pc);
  // Both locks are tried whatever the first one returns. Each call has its own 500 ms limit, so
  // the answer can take about a second.
  int door = b && !name.empty() ? ubus_set_lock_door_invoke(*b, kLockTimeoutMs, name.c_str(), false) : -1;
  int m3 = b && !name.empty() ? ubus_set_lock_m3_invoke(*b, kLockTimeoutMs, name.c_str(), false) : -1;
  // Unlocked only when one of the two locks says it opened.
  ws_answer_status(io, id, "UnlockConnector", door == 0 || m3 == 0 ? "Unlocked" : "UnlockFailed");
}

}  // namespace

void ws_unlock_services_register() { ws_register_request_handler("UnlockConnector", method_unlock_connector); }
