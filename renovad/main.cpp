// renovad: the software update daemon. Package updates from the opkg feed,
// image updates verified against signed checksums, installs from a local
// directory, on request (bus events) or on a cron schedule; progress goes
// out as events named after the unit's serial number. Every program it
// starts is a child from an argument vector.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api.h"
#include "bus.h"
#include "events.h"
#include "log.h"
#include "loop.h"
#include "objects.h"
#include "renovadfsm.h"
#include "rkh.h"
#include "root.h"
#include "uci_renovad.h"
#include "util.h"

namespace {

constexpr int64_t kKeepAliveMs = 30000;

loop::Timeout keepalive;

void dont_finish_uloop_cb(loop::Timeout &t) { t.set(kKeepAliveMs); }

}  // namespace

int main() {
  log_init(LOG_OUTPUT_SYSLOG, "renovad");
  log_set_level(LOG_LEVEL_INFO);
  loop::init();
  keepalive.cb = dont_finish_uloop_cb;
  keepalive.set(kKeepAliveMs);

  // Every download names its output in a folder the daemon took; children
  // get no working folder to write in.
  if (chdir("/") != 0) LOGERR("/: %s", strerror(errno));

  bus::Context ctx;
  if (ctx.connect() != bus::STATUS_OK) {
    LOGERR("Failed to connect to ubus\n");
    return 255;
  }
  if (renovad::renovad_api_init(ctx) != bus::STATUS_OK) {
    LOGERR("error on renovad_api_init");
    return 255;
  }
  if (renovad::renovad_object_init(ctx) != bus::STATUS_OK) LOGERR("object renovad cannot be added");
  renovad::events_init(ctx);

  if (uci_renovad_init() == 0) uci_renovad_commit();

  std::string host = station::hostname();
  uci_renovad_common_publisher_set(host.c_str());
  LOGINFO("serial numbrer ubus: %s", host.c_str());
  renovad::subscribe_requests(host);

  if (merge_source_and_url() == 0) uci_renovad_commit();

  ctx.on_disconnect = [](bus::Context &) {
    LOGERR("ubus connection lost");
    loop::end();
  };
  if (rkh_thread_start(renovad::renovadfsm) != 0) {
    LOGERR("failed to start the state machine");
    return 255;
  }
  LOGINFO("uloop_run\n");
  loop::run();

  LOGINFO("=> Exiting ...");
  ctx.disconnect();
  loop::done();
  uci_renovad_free();
  log_deinit();
  return 0;
}
