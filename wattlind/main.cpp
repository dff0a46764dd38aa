// The power-meter daemon: reads the energy meters on the RS-485 line (and
// the DC meters over HTTP) and publishes their values on the bus.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "bus.h"
#include "charger.h"
#include "gpio_inputs.h"
#include "korvanta.h"
#include "log.h"
#include "loop.h"
#include "modbus_rtu.h"
#include "serialnumber.h"
#include "ucix.h"
#include "uci_wattlind.h"
#include "uci_wattlind_rt.h"
#include "wattlind.h"
#include "wattlind_fsm.h"
#include "wattlind_ubus.h"

namespace {
void fail(const char *message) {
  LOGERR("%s", message);
  exit(1);
}
}  // namespace

int main(int argc, char **argv) {
  int level = LOG_LEVEL_INFO;
  int opt;
  while ((opt = getopt(argc, argv, "vi")) != -1) {
    if (opt == 'i') level = LOG_LEVEL_INFO;
    if (opt == 'v') level = LOG_LEVEL_DEBUG;
  }
  log_init(LOG_OUTPUT_SYSLOG, "wattlind");
  log_set_level(level);
  wattlind.log_level = level;
  LOGINFO("log option %i", level);

  loop::init();
  signal(SIGPIPE, SIG_IGN);
  // A TERM while an exchange on the meters' line blocks ends it soon.
  loop::on_stop_signal(modbus_rtu_stop_hook);

  std::string host = wattlind_hostname();
  if (!get_enabled_wattlind_from_serialnumber(host.c_str())) {
    LOGINFO("disabled wattlind by sn");
    loop::run();
    log_deinit();
    return 0;
  }

  ucix_variant uv;
  uv.retype_section = false;
  uv.log_init_failure = true;
  uv.commit_missing_is_one = false;
  ucix_set_variant(uv);
  uci_korvanta_variant kv;
  kv.keep_release = false;
  uci_korvanta_set_variant(kv);

  if (uci_wattlind_init() != 0) fail("Failed to OPEN UCI ");
  uci_wattlind_save();
  uci_wattlind_commit();
  if (uci_wattlind_rt_init() != 0) fail("Failed to OPEN UCI RT ");
  uci_wattlind_rt_save();
  uci_wattlind_rt_commit();
  uci_korvanta_init();
  parse_factorycode_by_serialnumber();
  if (gpio_inputs_open() < 0) LOGINFO("no gpio_keys input: the fan line is not watched");

  wattlind.modbus_data_size = 128;
  wattlind.modbus_data.assign(128, 0);
  if (connect_modbus_rtu_rs485(uci_wattlind_internal_modbus_interface_get(),
                               uci_wattlind_internal_modbus_baudrate_get(), 'N') < 0)
    fail("Exiting .....");

  static bus::Context ubus;
  if (ubus.connect() != bus::STATUS_OK) fail("Failed to connect to ubus");
  ubus.on_disconnect = [](bus::Context &) {
    LOGERR("ubus connection lost");
    loop::end();
  };
  wattlind.ubus = &ubus;
  if (ubus_wattlind_add_object(ubus) != bus::STATUS_OK) {
    ubus.disconnect();
    fail("Failed to add the wattlind object");
  }
  ubus_wattlind_get_public_key_register_event_handler(ubus, host);

  if (!selectCharger()) exit(1);
  if (wattlind_fsm_start() != 0) fail("Failed to start the state machine");
  LOGINFO("uloop_run");
  loop::run();

  ubus_wattlind_get_public_key_unregister_event_handler(ubus);
  wattlind.ubus = nullptr;
  ubus.disconnect();
  wattlind.modbus_data.clear();
  modbus_rtu_close();
  gpio_inputs_close();
  loop::done();
  log_deinit();
  return 0;
}
