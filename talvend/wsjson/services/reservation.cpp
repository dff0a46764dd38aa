// ReserveNow and CancelReservation: a reservation is the logical
// connector's reservation list (one entry: idTag, parent, expiry, saved as
// "reserved_<lc>.dot") and its reservation_id; the controller is asked to
// go to "reserved", and its state event brings the machine there.
#include <cstring>

#include "chargingpoint.h"
#include "connectors.h"
#include "authorization.h"
#include "log.h"
#include "ocppchargingpointfsm.h"
#include "request_common.h"
#include "services.h"
#include "uci_chargingpoint.h"
#include "whitelist.h"

namespace {

constexpr int kSetFsmTimeoutMs = 10;

// Ends the reservation of logical connector lc (list and id together) and
// sends a connector that waits for it back to "available"; one whose
// machine has gone on (an authorization under way) keeps its controller.
void end_reservation(int cp, int lc) {
  reservation_clear(cp, lc);
  const char *state = ws_lc_state(cp, lc);
  if (ws_state_is(state, {"reserved"}) || ws_state_available(state))
    ws_set_lc_fsm(cp, lc, "available", kSetFsmTimeoutMs);
}

void method_reserve_now(const std::string &payload, ubox_io &io, const std::string &id) {
  rapidjson::Document d;
  int cp = ws_request_begin(payload, io, id, "ReserveNow", nullptr, d);
  if (cp < 0) return;
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  int64_t connector = 0;
  ws_member_int(d, "connectorId", connector);
  // Every refusal is answered: the central system must not wait for an
  // answer that never comes.
  if (connector != 0 && (connector < 1 || connector > uci_chargingpoint_common_physical_connectors_get(cfg))) {
    LOGERR("Wrong connector JSON");
    ws_answer_status(io, id, "ReserveNow", "Rejected");
    return;
  }
  // Connector 0 (the whole point) is never reserved (ReserveConnectorZeroSupported).
  int ocpp = static_cast<int>(connector);
  int lc = ocpp == 0 ? -1 : ws_first_logical(cp, ocpp, 2);
  if (lc < 0) {
    LOGERR("Wrong connector");
    ws_answer_status(io, id, "ReserveNow", "Rejected");
    return;
  }
  int64_t reservation = 0;
  ws_member_int(d, "reservationId", reservation);
  const char *expiry_text = ws_member_text(d, "expiryDate");
  const char *tag = ws_member_text(d, "idTag");
  const char *parent_tag = ws_member_text(d, "parentIdTag");
  const char *state = ws_lc_state(cp, lc);
  // A reserved connector takes only its own reservation again, which then
  // replaces it (idTag and expiry).
  const bool replace = ws_state_is(state, {"reserved"});
  const int current = uci_chargingpoint_connector_reservation_id_get(cfg, lc + 1);
  if (const char *refusal = cp_fsm::reserve_now_refusal(state, current != 0 && current != reservation)) {
    ws_answer_status(io, id, "ReserveNow", refusal);
    return;
  }
  LOGINFO("Hacemos caso a connectorId %d", ocpp);
  int pcid = ocpp_connector2physical_connector(ocpp, 2, getConnectorTypeFromSnFc(cp_serial(cp).c_str()));
  LOGINFO("reserve with pcid: %d", pcid);
  uci_chargingpoint_connector_connector_id_set(cfg, lc + 1, static_cast<uint16_t>(pcid));
  if (!tag || !*tag || idtag_too_long(tag)) {
    ws_answer_status(io, id, "ReserveNow", "Rejected");
    return;
  }
  std::string idtag = ws_station_idtag(tag, false);
  LOGINFO("idTag: %s", idtag.c_str());
  if (idtag == "0") {
    LOGINFO("Reject \"0\" uid!\n");
    ws_answer_status(io, id, "ReserveNow", "Rejected");
    return;
  }
  time_t expiry = 0;
  if (!expiry_text || ws_parse_datetime(expiry_text, &expiry) != 0) {
    LOGERR("error getting expiry date");
    ws_answer_status(io, id, "ReserveNow", "Rejected");
    return;
  }
  if (expiry < time(nullptr)) {
    LOGINFO("%s out of date, not insert!", "method_reserve_now");
    ws_answer_status(io, id, "ReserveNow", "Rejected");
    return;
  }
  std::string parent;
  if (parent_tag) {
    parent = ws_station_idtag(parent_tag, false);
    LOGINFO("ParentTag: %s", parent.c_str());
  } else {
    LOGINFO("ParentTag: NULL");
  }
  whitelist *list = cp_lc_reserved_whitelist(cp, lc);
  whitelist_clear(list);
  whitelist_init(list);
  whitelist_insert(list, idtag.c_str(), parent.empty() ? nullptr : parent.c_str(), expiry, 0);
  authorization_save_reserved_if_changed(cp, lc);
  uci_chargingpoint_connector_reservation_id_set(cfg, lc + 1, static_cast<int>(reservation));
  LOGINFO("reservationid %d", static_cast<int>(reservation));
  if (replace) {
    // The connector stays reserved: its expiry timer runs to the new expiry.
    loop::Timeout &t = cp_lc_reservation_timer(cp, lc);
    t.cb = cp_fsm::reserved_timeout_interval_cb;
    t.set(cp_fsm::reservation_delay_ms(expiry, time(nullptr)));
  } else {
    ws_set_lc_fsm(cp, lc, "reserved", kSetFsmTimeoutMs);
  }
  // The id held by another connector moves here: one reservation per id.
  const int n = uci_chargingpoint_common_logical_connectors_get(cfg);
  for (int k = 0; k < n && k < kLogicalConnectors; ++k)
    if (k != lc && uci_chargingpoint_connector_reservation_id_get(cfg, k + 1) == reservation) {
      LOGINFO("reservation %d moves from lc %d to lc %d", static_cast<int>(reservation), k, lc);
      end_reservation(cp, k);
    }
  uci_chargingpoint_commit(cfg);
  ws_answer_status(io, id, "ReserveNow", "Accepted");
}

// The logical connector (0-based) whose record holds the reservation live,
// -1 when none. A record left with the id but no live list is ended on the
// way: the reservation is over, as the answer will say.
int find_reservation_connector(int cp, int reservation) {
  int n = uci_chargingpoint_common_logical_connectors_get(cp_uci(cp));
  int found = -1;
  for (int lc = 0; lc < n && lc < kLogicalConnectors; ++lc) {
    if (uci_chargingpoint_connector_reservation_id_get(cp_uci(cp), lc + 1) != reservation) continue;
    if (found < 0 && reservation_live(cp, lc, reservation))
      found = lc;
    else
      reservation_clear(cp, lc);
  }
  return found;
}

void method_cancel_reservation(const std::string &payload, ubox_io &io, const std::string &id) {
  rapidjson::Document d;
  int cp = ws_request_begin(payload, io, id, "CancelReservation", nullptr, d);
  if (cp < 0) return;
  int64_t reservation = 0;
  ws_member_int(d, "reservationId", reservation);
  int lc = reservation == 0 ? -1 : find_reservation_connector(cp, static_cast<int>(reservation));
  if (lc < 0) {
    ws_answer_status(io, id, "CancelReservation", "Rejected");
    return;
  }
  end_reservation(cp, lc);
  ws_answer_status(io, id, "CancelReservation", "Accepted");
}

}  // namespace

void ws_reservation_services_register() {
  ws_register_request_handler("ReserveNow", method_reserve_now);
  ws_register_request_handler("CancelReservation", method_cancel_reservation);
}
