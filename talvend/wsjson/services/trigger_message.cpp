// TriggerMessage: the requested message is queued on the point's spool and
// sent after the answer; firmware and diagnostics statuses are refused.
#include <cstring>

#include "chargingpoint.h"
#include "connectors.h"
#include "log.h"
#include "metervalue_interval.h"
#include "ocpp_numbers.h"
#include "ocppchargingpointfsm.h"
#include "onliner.h"
#include "queue.h"
#include "request_common.h"
#include "services.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"

namespace {

bool is(const char *requested, const char *word) {
  return requested && std::strncmp(requested, word, std::strlen(word)) == 0;
}

// The physical connector of a logical connector's session, 65535 as 0.
int session_pc(int cp, int lc) {
  int pc = uci_chargingpoint_connector_connector_id_get(cp_uci(cp), lc + 1);
  return pc == cp_fsm::kNoConnector ? 0 : pc;
}

// The status a machine's state reports: the one its entry sent.
struct state_status {
  const char *state;
  int status, kind;
  const char *info;
};
constexpr state_status kStateStatuses[] = {
    {"ready", 0, 1, "available"},       {"available", 0, 1, "available"},
    {"ev_connected", 1, 1, "EVConnected"}, {"auth_plugin", 1, 2, "preparing"},
    {"wait_start_transaction", 1, 2, "preparing"}, {"reserved", 6, 4, "reserved"},
    {"unavailable", 8, 3, "unavailable"},
};

// Queues the status of logical connector lc by its machine's state: 0,
// or 1 when the state has no status of its own to report.
int queue_status_of(int cp, int lc) {
  const char *state = ws_lc_state(cp, lc);
  int pc = session_pc(cp, lc);
  int status = -1, kind = 0;
  const char *info = nullptr;
  for (const state_status &s : kStateStatuses)
    if (ws_state_is(state, {s.state})) status = s.status, kind = s.kind, info = s.info;
  std::string word;
  if (ws_state_is(state, {"meter"})) {
    // Charging, or suspended by either side, as the controller says.
    const char *w = uci_chargingpoint_rt_connector_fsm_get(cp_uci_rt(cp), lc + 1);
    word = w ? w : "";
    status = status_word_to_number(word.c_str());
    if (status < 2 || status > 4) status = 2, word = "charging";
    kind = 6, info = word.c_str(), pc = 0;
  } else if (ws_state_is(state, {"faulted"})) {
    cp_fsm::faulted_send_warnings(cp, lc);
    return 0;
  }
  if (status < 0) return 1;
  status_notification_msg m;
  m.logicalconnector = cp_lc_name(cp, lc);
  m.status = status;
  m.errorCode = 6;  // NoError
  m.info = info;
  m.timestamp = static_cast<uint64_t>(time(nullptr));
  m.vendorId = "KORVANTA";
  several_queue_add_status_notification(cp_serial(cp).c_str(), pc, kind, lc, m);
  return 0;
}

// One MeterValues of the connector's present values; the clock-aligned
// timer starts its period again. Without an open session the message holds
// the one sample of now and no transactionId: never the id or the samples
// of a session that has ended.
void trigger_metervalues(int cp, int lc) {
  const bool session = uci_chargingpoint_connector_session_get(cp_uci(cp), lc + 1);
  if (!session) metervalues_clear(cp, lc);
  metervalues_add_from_rt(cp, lc, 1);
  metervalues_msg msg;
  msg.logicalconnector = cp_lc_name(cp, lc);
  msg.transactionId =
      session ? uci_chargingpoint_connector_transaction_id_get(cp_uci(cp), lc + 1) : ocpp::kNoTransaction;
  for (const metervalue_sample &s : cp_lc_metervalues(cp, lc)) {
    if (s.timestamp == 0) break;
    msg.samples.push_back(s);
  }
  queue_add_metervalues(cp_serial(cp).c_str(), session_pc(cp, lc), lc, msg);
  int interval = uci_talvend_internal_meter_interval_get();
  // An interval of 0 has no aligned timer to re-arm.
  if (interval > 0) aligned_meter_timer_start(cp, lc, meter_aligned_delay_ms(interval, time(nullptr)));
  metervalues_clear(cp, lc);
}

void method_trigger_message(const std::string &payload, ubox_io &io, const std::string &id) {
  rapidjson::Document d;
  int cp = ws_request_begin(payload, io, id, "TriggerMessage", nullptr, d);
  if (cp < 0) return;
  const int status = ws_trigger(cp, d, ws_member_text(d, "requestedMessage"));
  // FirmwareStatusNotification, DiagnosticsStatusNotification are refused.
  ws_answer_status(io, id, "TriggerMessage", status == 0 ? "Accepted" : "Rejected");
}

}  // namespace

int ws_trigger(int cp, const rapidjson::Value &d, const char *requested) {
  // A connectorId of 0 (or none) is the whole point; one the point does
  // not have is refused and nothing is sent for it.
  int64_t connector = 0;
  ws_member_int(d, "connectorId", connector);
  if (connector < 0 || connector > uci_chargingpoint_common_physical_connectors_get(cp_uci(cp))) {
    LOGERR("Wrong connector JSON");
    return 1;
  }
  int lc = ws_first_logical(cp, connector > 0 ? static_cast<int>(connector) : 1, 4);
  if (lc < 0) {
    LOGERR("Wrong connector");
    return 1;
  }
  if (is(requested, "BootNotification")) {
    // The Boot reply handler knows the answer by this flag.
    uci_chargingpoint_rt_common_triggered_bootnotification_set(cp_uci_rt(cp), true);
    cp_fsm::queue_boot_notification_message(cp);
    return 0;
  }
  const bool sent_later = is(requested, "StatusNotification") || is(requested, "Heartbeat") || is(requested, "MeterValues");
  // Before a BootNotification is accepted the point sends nothing else:
  // what would only go out after the acceptance is refused, not promised.
  if (sent_later && !queue_registration_accepted(cp)) {
    LOGINFO("TriggerMessage %s refused: the BootNotification is not accepted yet", requested);
    return 1;
  }
  if (is(requested, "StatusNotification")) {
    if (connector > 0) return queue_status_of(cp, lc);
    LOGINFO("no conn, loop all logi conn");
    int status = 0;
    for (int k = 0; k < cp_logical_connector_count(cp) && status == 0; ++k) {
      LOGINFO("explore status conn: %d", k);
      status = queue_status_of(cp, k);
    }
    return status;
  }
  if (is(requested, "Heartbeat")) {
    online_queue_add_heartbeat(cp_serial(cp).c_str(), {});
    return 0;
  }
  if (is(requested, "MeterValues")) {
    trigger_metervalues(cp, lc);
    return 0;
  }
  return -1;
}

void ws_trigger_message_services_register() {
  ws_register_request_handler("TriggerMessage", method_trigger_message);
}
