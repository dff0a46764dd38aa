#include "cp_includes.h"

namespace cp_fsm {

// Out of service: Unavailable, and the connector's warnings forgotten.
static void entry_unavailable(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  LOGINFO("cp index %d", m.cp_index);
  uci_chargingpoint_connector_todo_scheduled_inoperative_set(cfg_of(m), m.connector, false);
  uci_chargingpoint_commit(cfg_of(m));
  // A connector out of service loses its reservation.
  if (uci_chargingpoint_connector_reservation_id_get(cfg_of(m), m.connector) != 0 ||
      whitelist_count(cp_lc_reserved_whitelist(m.cp_index, m.lconn_index)) > 1)
    reservation_clear(m.cp_index, m.lconn_index);
  history(m, "unavailable state");
  LOGINFO("lcid %d pcid %d", m.lconn_index, session_pcid(m));
  queue_status(m, session_pcid(m), 3, ocpp::kUnavailable, ocpp::kNoError, "unavailable");
  while (const warning_item *w = warnings_next(m.cp_index, m.lconn_index, nullptr)) {
    const std::string issue = w->issue;
    LOGINFO("try to delete %s", issue.c_str());
    if (warnings_remove(m.cp_index, m.lconn_index, issue.c_str()) != 0) break;
    LOGINFO("del warn");
  }
}
static void exit_unavailable(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row unavailable_rows[] = {
    {AVAILABLE, hsm::always, hsm::no_action, &check_warnings},
    {ANY_WARNING, hsm::always, hsm::no_action, &faulted},
    {UPDATE_FIRMWARE, hsm::always, hsm::no_action, &update_firmware},
};

constinit const hsm::State unavailable = {
    .name = "unavailable",
    .entry = entry_unavailable,
    .exit = exit_unavailable,
    .rows = unavailable_rows,
};

}  // namespace cp_fsm
