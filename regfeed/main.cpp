// regfeed: lets an outside Modbus master read the state, energy and cost of
// the station's connectors and start, stop and limit sessions, as a Modbus
// TCP server or as RTU slave 1 on an RS-485 line.
#include <cerrno>
#include <cstdio>

#include "korvanta.h"
#include "log.h"
#include "loop.h"
#include "modbusmap.h"
#include "regfeedfsm.h"
#include "rkh.h"
#include "transport.h"
#include "ucix.h"
#include "ubus_regfeed.h"
#include "uci_regfeed.h"
#include "updates.h"

using namespace regfeed;

int main() {
  log_init(LOG_OUTPUT_SYSLOG, "regfeed");
  log_set_level(LOG_LEVEL_INFO);
  LOGINFO("Starting regfeed");
  loop::init();
  ucix_variant uv = ucix_get_variant();
  uv.log_init_failure = true;
  ucix_set_variant(uv);

  uci_regfeed_init();
  uci_regfeed_save();
  uci_regfeed_commit();
  uci_regfeed_init_smart_current();
  uci_korvanta_init();

  if (modbusmap_init_main() != 0) {
    // Nothing can be served without the main map.
    LOGERR("main map not allocated, exiting");
    return 255;
  }
  if (uci_regfeed_max_plant_current_get() != 0) {
    modbusmap_init_map2();
    LOGINFO("init modbuspam2");
  } else {
    modbusmap_init_map1();
    LOGINFO("init modbuspam1");
  }
  LOGINFO("firmware version release: %s", uci_korvanta_release_get());

  TransportChoice t = choose_transport(uci_regfeed_internal_interface_get());
  if (transport_start(t, uci_regfeed_internal_modbus_baudrate_get()) != 0) {
    modbusmap_free();
    return 255;
  }

  bus::Context &ctx = ubus();
  if (ctx.connect() != bus::STATUS_OK) {
    LOGERR("Failed to connect to ubus\n");
    transport_stop();
    modbusmap_free();
    return 255;
  }
  ctx.on_disconnect = [](bus::Context &) {
    LOGERR("ubus connection lost");
    loop::end();
  };
  ubus_add_regfeed_object();
  LOGINFO("Connected to UBUS, id: %08x\n", ctx.id());

  hsm::set_priorities(8);
  if (rkh_hk_start(regfeedfsm, kQueueSize) != 0) LOGERR("failed to start the state machine");

  loop::run();

  std::printf("Quit the loop: %s\n", modbus_strerror(errno));
  regfeedfsm_stop();
  updates_stop();
  transport_stop();
  modbusmap_free();
  ctx.disconnect();
  uci_regfeed_free();
  loop::done();
  log_deinit();
  return 0;
}
