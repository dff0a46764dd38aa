/*
 * Prepares one logical connector for a fresh run, then lets the state timer lead to boot. The
 * entry action does the work in one pass: it drops leftover authorization data, commits the
 * packages, subscribes, loads the reservations and compares releases. The timeout is the only row
 * of the state's own table.
 */
#include "cp_includes.h"
#include "korvanta.h"
#include "talvend_subscriptions.h"
#include "tessalora.h"

namespace cp_fsm {

// Every machine starts here: the point's packages, the subscriptions of the
// connector, the reservation list, and a release change since the last run.
static void entry_init_cp(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  const int i = m.cp_index, j = m.lconn_index;
  LOGINFO("%s %d-%d->%d", __func__, i, j, m.slot);
  LOGINFO("[%d-%d->%d][%s]", i, j, m.slot, lc_name_of(m).c_str());
  // Nothing of an earlier run's authorizations applies to this one.
  m.opened_at_controller = false;
  m.answer_awaited = false;
  m.decided_uid.clear();
  withdrawal_settled(m);
  m.available_echoes = 0;
  uci_chargingpoint_save(cfg_of(m));
  uci_chargingpoint_commit(cfg_of(m));
  uci_chargingpoint_rt_save(rt_of(m));
  uci_chargingpoint_rt_commit(rt_of(m));
  LOGINFO("todo scheduled inoperative %d",
          uci_chargingpoint_connector_todo_scheduled_inoperative_get(cfg_of(m), m.connector) ? 1 : 0);
  if (cp_bus()) talvend_subscribe_connector(*cp_bus(), i, j);
  // The timer is looked up by charging point alone, so the machines of one point share it and each
  // entry sets it again.
  loop::Timeout &rfid = cp_rfid_check_timer(i);
  rfid.cb = check_rt_rfid_cb;
  rfid.set(kRfidCheckMs);
  if (cp_bus()) send_get_public_key_event(*cp_bus(), serial_of(m));

  LOGINFO("cp index %d, lconn_index %d", i, j);
  whitelist *res = cp_lc_reserved_whitelist(i, j);
  const std::string file = "reserved_" + std::to_string(j) + ".dot";
  if (whitelist_load(res, serial_of(m), file.c_str()) != 0) {
    // An empty list is saved at once under the same name, so that the next start has a file to
    // load.
    LOGINFO("Error loading reserved whitelist from dot, init an empty reserved whitelist");
    whitelist_clear(res);
    whitelist_init(res);
    whitelist_save(res, serial_of(m), file.c_str());
  } else {
    LOGINFO("reserved whitelist items %d", whitelist_count(res));
  }
  // What the restart restores is what CancelReservation would find.
  reservation_settle(i, j);
  warnings_reset(i, j);
  if (uci_talvend_internal_client_get() == 2) charge_complete_init_cb(i, j);

  const char *release = uci_chargingpoint_common_release_get(cfg_of(m));
  const char *unit = uci_korvanta_release_get();
  const std::string unit_release = unit ? unit : "";
  // An empty or "unknown" release on record, or an empty one from the unit, is not taken as a
  // change. With "1.0" stored and "1.1" on the unit, "1.1" is stored and kInstalled queued. The
  // config is per point, so its next machine finds both equal and queues nothing.
  if (release && *release && std::strcmp(release, "unknown") != 0 && !unit_release.empty() &&
      unit_release != release) {
    LOGINFO("sysupgrade %s -> %s", release, unit_release.c_str());
    uci_chargingpoint_common_release_set(cfg_of(m), unit_release.c_str());
    uci_chargingpoint_commit(cfg_of(m));
    queue_firmware_status(serial_of(m), ocpp::kInstalled);
    uci_chargingpoint_rt_common_todo_update_firmware_set(rt_of(m), false);
    uci_chargingpoint_rt_commit(rt_of(m));
  }
  // Started last, once the preparation is done; its expiry brings the CP_TIMEOUT_STATE of the row
  // below.
  state_timer_start(m, kInitStateMs);
}
static void exit_init_cp(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row init_cp_rows[] = {
    {CP_TIMEOUT_STATE, hsm::always, hsm::no_action, &boot},
};

constinit const hsm::State init_cp = {
    .name = "init_cp",
    .entry = entry_init_cp,
    .exit = exit_init_cp,
    .rows = init_cp_rows,
};

}  // namespace cp_fsm
