/*
 * Keeps a connector reserved until its reservation runs out, and picks the answer to a new
 * ReserveNow from the machine's state. Entry takes the expiry from the connector's reserved list,
 * reports Reserved and arms the reservation timer, which exit cancels. When the expiry has already
 * passed, entry clears the list instead and asks the controller for "available".
 */
#include "cp_includes.h"

namespace cp_fsm {

// Milliseconds until the time, 1073741823 when the product overflows.
int reservation_delay_ms(int64_t expiry, int64_t now) {
  int64_t ms = (expiry - now) * 1000;
  // An expiry 30 days ahead gives 2592000000 ms, above 2147483647, so the result is 1073741823 ms,
  // about 12.4 days. A past expiry gives the same value through the negative test.
  if (ms < 0 || ms > 0x7fffffff) return 1073741823;
  return static_cast<int>(ms);
}

// Ends the connector's reservation (list and id) and sends it back to
// "available".
void end_reservation(Fsm &m) {
  reservation_clear(m.cp_index, m.lconn_index);
  LOGINFO("expiry reservation -> available");
  set_connector_fsm(m, "available", 10);
}

const char *reserve_now_refusal(const char *state, bool reserved_under_other_id) {
  static constexpr struct {
    const char *state, *answer;
  } answers[] = {
      {"available", nullptr},             {"ready", nullptr},
      {"reserved", nullptr},              {"unavailable", "Unavailable"},
      {"update_firmware", "Unavailable"}, {"faulted", "Faulted"},
      {"ev_connected", "Occupied"},       {"check_warnings", "Occupied"},
      {"auth_plugin", "Occupied"},        {"occupied", "Occupied"},
      {"auth_plugout", "Occupied"},       {"wait_start_transaction", "Occupied"},
      {"start_transaction", "Occupied"},  {"meter", "Occupied"},
      {"stop_transaction", "Occupied"},   {"finishing", "Occupied"},
  };
  if (!state) return "Rejected";
  // Must come before the table, which lets "reserved" through whatever the id.
  if (reserved_under_other_id && std::strcmp(state, "reserved") == 0) return "Occupied";
  for (const auto &a : answers)
    if (std::strcmp(state, a.state) == 0) return a.answer;
  // States absent from the table, such as boot or init_cp, end here.
  return "Rejected";
}

static void entry_reserved(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s[%d-%d->%d]", __func__, m.cp_index, m.lconn_index, m.slot);
  whitelist *res = cp_lc_reserved_whitelist(m.cp_index, m.lconn_index);
  whitelist_expire(res);
  int64_t expiry = whitelist_latest_expiry(res);
  int64_t now = time(nullptr);
  if (expiry > now) {
    history(m, "reserved state");
    queue_status(m, session_pcid(m), 4, ocpp::kReserved, ocpp::kNoError, "reserved");
    loop::Timeout &t = cp_lc_reservation_timer(m.cp_index, m.lconn_index);
    t.cb = reserved_timeout_interval_cb;
    int delay = reservation_delay_ms(expiry, now);
    t.set(delay);
    LOGINFO("delta %d seconds", static_cast<int>(expiry - now));
  } else {
    // Also taken when expiry equals now. This makes no transition itself: the machine stays in
    // reserved until an event such as AVAILABLE moves it.
    end_reservation(m);
  }
}
static void exit_reserved(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  // Otherwise the timer could still fire after the machine has left the reservation, for example
  // once a card was taken to auth_plugin.
  cp_lc_reservation_timer(m.cp_index, m.lconn_index).cancel();
}

static constexpr hsm::Row reserved_rows[] = {
    {UNAVAILABLE, hsm::always, hsm::no_action, &unavailable},
    {AVAILABLE, hsm::always, hsm::no_action, &available},
    {UID, lookup_on_reserved_whitelist, hsm::no_action, &auth_plugin},
};

constinit const hsm::State reserved = {
    .name = "reserved",
    .parent = &check_warnings,
    .entry = entry_reserved,
    .exit = exit_reserved,
    .rows = reserved_rows,
};

}  // namespace cp_fsm
