#include "cp_table.h"
#include "daemon.h"
#include "fernscanfsm.h"
#include "log.h"
#include "polled.h"
#include "uci/fernscan.h"

namespace fernscan {

static void polling_inputs_cb(loop::Timeout &) {
  int i = fernscan.poll_index;
  if (i < 0 || i >= cp_table_size) i = fernscan.poll_index = 0;
  int id = cp_table_get_modbus_id(i);
  if (id <= 0) {
    LOGVERBOSE("empty modbusid at [%d], keep on", i);
    if (++fernscan.poll_index >= cp_table_size) fernscan.poll_index = 0;
    step_after(polling_inputs_cb, 1000);
    return;
  }
  if (polling_inputs(i) < 0) {
    if (stopping()) return;
    LOGERR("TOO MUCH MODBUS ERRORS %d modbusid %d", fernscan.too_much_modbus_errors + 1, id);
    if (fernscan.too_much_modbus_errors++ > 3) {
      fernscan.poll_index = fernscan.polled = fernscan.too_much_modbus_errors = 0;
      rkh_sma_post_fifo(&fernscanfsm, &event_TOO_MUCH_MODBUS_ERRORS);
      return;
    }
  } else {
    fernscan.too_much_modbus_errors = 0;
    if (++fernscan.poll_index >= cp_table_size) fernscan.poll_index = 0;
    ++fernscan.polled;
  }
  if (fernscan.polled < uci_fernscan_rt_internal_chargingpoints_get()) {
    step_after(polling_inputs_cb, 25);
    return;
  }
  fernscan.poll_index = fernscan.polled = 0;
  step_after(polling_inputs_cb, 1000);
}

static void entry_polling_charging_points(hsm::Machine &) {
  LOGINFO("entry polling_charging_points");
  step_after(polling_inputs_cb, 10);
}

static void exit_polling_charging_points(hsm::Machine &) { fernscan.step.cancel(); }

// The bus objects and handlers of the points exist already and are made
// once: a new discovery starts with a new process.
static void exit_due_to_register_smart_current(hsm::Machine &, const hsm::Event &) {
  LOGINFO("%s", __func__);
  fernscan_exit(0);
}

static constexpr hsm::Row polling_charging_points_rows[] = {
    {TOO_MUCH_MODBUS_ERRORS, hsm::always, exit_due_to_register_smart_current, &wait_silence},
    {DISCOVERY, hsm::always, exit_due_to_register_smart_current, &wait_silence},
    {UPDATE_FIRMWARE, hsm::always, hsm::no_action, &update_firmware},
};

constinit const hsm::State polling_charging_points = {
    .name = "polling_charging_points",
    .entry = entry_polling_charging_points,
    .exit = exit_polling_charging_points,
    .rows = polling_charging_points_rows,
};

}  // namespace fernscan
