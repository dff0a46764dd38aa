#include "cp_table.h"
#include "daemon.h"
#include "discovery.h"
#include "fernscanfsm.h"
#include "log.h"
#include "uci/fernscan.h"

namespace fernscan {

static void set_found(int n) {
  cp_table_set_count(n);
  uci_fernscan_rt_internal_chargingpoints_set(static_cast<uint8_t>(n));
}

static void check_discovery_cb(loop::Timeout &) {
  int found = uci_fernscan_rt_internal_chargingpoints_get();
  if (check_descubrimiento(fernscan.slave_id, fernscan.new_lan_configuration) == 1) set_found(++found);
  if (++fernscan.slave_id <= 10) {
    step_after(check_discovery_cb, 10);
    return;
  }
  fernscan.slave_id = 1;
  fernscan.new_lan_configuration = 0;
  if (found == 0) {
    LOGVERBOSE("TOO_MUCH_MODBUS_ERRORS");
    set_found(0);
    step_after(check_discovery_cb, 4000);
    return;
  }
  dump_discovery();
  uci_fernscan_rt_internal_silence_seconds_set(10);
  if (found < uci_fernscan_internal_chargingpoints_get()) {
    LOGINFO("few charging points??, retry %d", fernscan.few_retries);
    if (--fernscan.few_retries > 0) {
      set_found(0);
      step_after(check_discovery_cb, 2000);
      return;
    }
    fernscan.few_retries = 0;
  }
  LOGINFO("N_CHARGING_POINTS");
  rkh_sma_post_fifo(&fernscanfsm, &event_N_CHARGING_POINTS);
}

static void entry_discovery(hsm::Machine &) {
  LOGINFO("entry discovery");
  set_found(0);
  step_after(check_discovery_cb, 10);
}

static void exit_discovery(hsm::Machine &) { fernscan.step.cancel(); }

static constexpr hsm::Row discovery_rows[] = {
    {TOO_MUCH_MODBUS_ERRORS, hsm::always, hsm::no_action, &wait_silence},
    {DISCOVERY, hsm::always, hsm::no_action, &wait_silence},
    {N_CHARGING_POINTS, hsm::always, hsm::no_action, &init_charging_points},
};

constinit const hsm::State discovery = {
    .name = "discovery",
    .entry = entry_discovery,
    .exit = exit_discovery,
    .rows = discovery_rows,
};

}  // namespace fernscan
