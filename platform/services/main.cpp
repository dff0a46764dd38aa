// platform-services: the bus objects of the board's system layer for the
// simulated station (see services.h). Started by the run command before the
// daemons; runs until SIGTERM or SIGINT, or until the bus goes away.
//   platform-services [-s <socket>] [-r <serial number>]...
// -r names a remote unit of the installation that the websocket proxy lists.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log.h"
#include "loop.h"
#include "services.h"

int main(int argc, char **argv) {
  std::string socket;
  std::vector<std::string> remote_units;
  int opt;
  while ((opt = getopt(argc, argv, "s:r:")) != -1) {
    switch (opt) {
      case 's': socket = optarg; break;
      case 'r': remote_units.emplace_back(optarg); break;
      default:
        std::fprintf(stderr, "Usage: %s [-s <socket>] [-r <serial number>]...\n", argv[0]);
        return 1;
    }
  }
  log_init(LOG_OUTPUT_SYSLOG, "platform-services");
  log_set_level(LOG_LEVEL_INFO);
  loop::init();
  bus::Context ubus;
  if (ubus.connect(socket) != bus::STATUS_OK) {
    LOGERR("failed to connect to ubus");
    return 1;
  }
  ubus.on_disconnect = [](bus::Context &) {
    LOGERR("ubus connection lost");
    loop::end();
  };
  const struct {
    const char *what;
    int status;
  } steps[] = {
      {"uci", services::uci_init(ubus)},
      {"file", services::file_init(ubus)},
      {"system", services::system_init(ubus)},
      {"network.interface", services::network_init(ubus)},
      {"sim.mountd", services::mountd_init(ubus)},
      {"owsd.ubusproxy", services::owsd_init(ubus, remote_units)},
  };
  for (const auto &s : steps) {
    if (s.status != bus::STATUS_OK) {
      LOGERR("cannot register %s: %s", s.what, bus::strerror(s.status));
      return 1;
    }
  }
  LOGINFO("platform services ready");
  loop::run();
  ubus.disconnect();
  loop::done();
  log_deinit();
  return 0;
}
