#include "tessalora.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "chargingpoint.h"
#include "connectors.h"
#include "history.h"
#include "log.h"
#include "ocppchargingpointfsm.h"
#include "onliner.h"
#include "queue.h"
#include "stop_reason.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"

namespace {

// The first OCPP id of the connector's session, -1 when none maps.
int ocpp_connector_id(int cp, int lc) {
  int pc = uci_chargingpoint_connector_connector_id_get(cp_uci(cp), lc + 1);
  if (pc == cp_fsm::kNoConnector) pc = 0;
  std::array<int, 5> ids{};
  int n = logical_connector2ocpp_connectors(lc, pc, getConnectorTypeFromSnFc(cp_serial(cp).c_str()), 6,
                                            connectors_conversion_type(), ids);
  return n > 0 ? ids[0] : -1;
}

void data_transfer(int cp, int lc, const char *message_id, const std::string &data) {
  data_transfer_msg msg;
  msg.logicalconnector = cp_lc_name(cp, lc);
  msg.vendorId = "TESSALORA";
  msg.messageId = message_id;
  msg.data = data;
  queue_add_data_transfer(cp_serial(cp).c_str(), msg);
}

// Reads "<tag>%d" at the first occurrence of the tag. 1 read, 0 absent,
// -1 malformed (not a number, or outside 32 bits).
int read_element(const char *data, const char *tag, int32_t *out) {
  const char *at = std::strstr(data, tag);
  if (!at) return 0;
  const char *p = at + std::strlen(tag);
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(p, &end, 10);
  if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return -1;
  if (out) *out = static_cast<int32_t>(v);
  return 1;
}

int deserialize(const char *data, int32_t *connector_id, int32_t *transaction_id, const char *limit_tag,
                int32_t *limit, const char *limit_error) {
  if (!data) data = "";
  if (read_element(data, "<idTransaction>", transaction_id) < 0) {
    LOGINFO("wrong transaction id on data transfer");
    return -1;
  }
  if (read_element(data, "<connectorId>", connector_id) < 0) {
    LOGINFO("wrong connector id on data transfer");
    return -1;
  }
  if (read_element(data, limit_tag, limit) < 0) {
    LOGINFO("%s", limit_error);
    return -1;
  }
  return 0;
}

}  // namespace

void charge_complete_init_cb(int cp, int lc) {
  LOGINFO("init charge complete timer");
  cp_lc_charge_complete_timer(cp, lc).cb = charge_complete_cb;
}

void charge_complete_cb(loop::Timeout &t) {
  LOGINFO("%s\n", "charge_complete_cb");
  time_t now = time(nullptr);
  cp_fsm::Fsm *m = cp_fsm::cp_fsm_of_timer(&t);
  if (!m) return;
  if (m->current != &cp_fsm::meter) {
    LOGINFO("dont tx datatransfer charge complete, state != meter");
    return;
  }
  char stamp[128] = {};
  events_time_iso8601(now, stamp, sizeof stamp);
  const std::string data = "<connectorId>" + std::to_string(ocpp_connector_id(m->cp_index, m->lconn_index)) +
                           "</connectorId><timestamp>" + stamp + "</timestamp>";
  data_transfer(m->cp_index, m->lconn_index, "ChargeComplete", data);
  uci_chargingpoint_rt_connector_charge_completed_already_notified_set(cp_uci_rt(m->cp_index), m->connector, true);
}

void time_limit_charge_cb(loop::Timeout &t) {
  LOGINFO("%s\n", "time_limit_charge_cb");
  cp_fsm::Fsm *m = cp_fsm::cp_fsm_of_timer(&t);
  if (!m) return;
  const int cp = m->cp_index, lc = m->lconn_index;
  const int tid = cp_online(cp_serial(cp).c_str())
                      ? uci_chargingpoint_connector_transaction_id_get(cp_uci(cp), m->connector)
                      : 0;
  if (m->current != &cp_fsm::meter) {
    LOGINFO("dont tx datatransfer charge complete, state != meter");
    return;
  }
  const std::string data = "<idTransaction>" + std::to_string(tid) + "</idTransaction><connectorId>" +
                           std::to_string(ocpp_connector_id(cp, lc)) + "</connectorId>";
  data_transfer(cp, lc, "TxTimeLimitReached", data);
  const char *session = uci_chargingpoint_connector_session_uid_get(cp_uci(cp), m->connector);
  uci_chargingpoint_rt_common_uid_set(cp_uci_rt(cp), session ? session : "");
  record_stop_reason(cp_uci_rt(cp), m->connector, kReasonOther);
  cp_fsm::cp_fsm_post(*m, cp_fsm::event_UID);
}

int get_tessalora_deserialize_data_transfer_energy_limit(const char *data, int32_t *connector_id,
                                                         int32_t *transaction_id, int32_t *energy_limit) {
  return deserialize(data, connector_id, transaction_id, "<energyLimit>", energy_limit,
                     "wrong energy limit on data transfer");
}

int get_tessalora_deserialize_data_transfer_time_limit(const char *data, int32_t *connector_id,
                                                       int32_t *transaction_id, int32_t *time_limit) {
  return deserialize(data, connector_id, transaction_id, "<timeLimit>", time_limit,
                     "wrong time Limit on data transfer");
}
