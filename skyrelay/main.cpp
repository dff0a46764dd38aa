// skyrelay: reports the unit's charging point to a cloud MQTT broker:
// provisioning, a registration after every connection, periodic samples,
// and the samples kept while the broker could not be reached.
#include <sys/stat.h>

#include "discovery.h"
#include "healthcheck.h"
#include "korvrule.h"
#include "log.h"
#include "loop.h"
#include "mqtt.h"
#include "root.h"
#include "sample.h"
#include "skyrelay.h"
#include "supervisor_client_sync.h"
#include "ubus_skyrelay.h"
#include "uci_skyrelay.h"
#include "util.h"

using namespace skyrelay;

// The connector's folders: a folder another user holds is refused (logged)
// and what lives in it waits.
static void make_dir(const char *dir, mode_t mode) { take_dir(station::path(dir).c_str(), mode); }

int main() {
  connected = 0;
  sample_counter = 1;
  log_init(LOG_OUTPUT_SYSLOG, "skyrelay");
  log_set_level(LOG_LEVEL_INFO);
  set_prov_state(0);
  loop::init();

  if (uci_skyrelay_init() != 0) {
    LOGERR("Failed to get uci configuration");
    return 255;
  }
  uci_talvend_init();
  uci_placefixd_init();

  bus::Context &ctx = ubus();
  if (ctx.connect() != bus::STATUS_OK) {
    LOGERR("Failed to connect to ubus");
    return 255;
  }
  ubus_skyrelay_add_object();
  LOGINFO("CHANGE - Connected to UBUS, id: %d\n", static_cast<int>(ctx.id()));
  ctx.on_disconnect = [](bus::Context &) {
    LOGERR("ubus connection lost");
    loop::end();
  };

  check_discovery();

  make_dir("/etc/mqtt", 0755);
  make_dir("/etc/mqtt/samples", 0755);
  make_dir("/etc/mqtt/recipes", 0755);
  gen_korvrule_files();

  ruleng_bus_register_events();
  register_sample_events();
  init_sample_state();

  if (mqtt_start() != 0) {
    mqtt_cleanup();
    return 255;
  }

  LOGINFO("uloop run\n");
  supervisor_client_sync::supervisor_client_init(kWatchdogTimeoutMs);
  healthcheck_start();
  loop::run();

  healthcheck_stop();
  mqtt_cleanup();
  ctx.disconnect();
  uci_skyrelay_free();
  loop::done();
  log_deinit();
  return exit_status();
}
