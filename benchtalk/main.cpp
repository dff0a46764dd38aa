// benchtalk: the factory test server. While the unit is in production (the
// maker package's switch) it serves the production bench over SCPI on TCP
// port 5000 of the address benchtalk.internal.interface names (every IPv4
// address when none); a released unit opens no port. Runs until SIGTERM or
// SIGINT. BENCHTALK_PORT in the
// environment moves it to another port (tests side by side on one machine).
#include <signal.h>

#include <cstdlib>

#include "benchtalk.h"
#include "korvanta.h"
#include "log.h"
#include "loop.h"
#include "root.h"

namespace benchtalk {

namespace {

// The connector words of *IDN?: the part after the first dot of every
// connector object ("7J2001000001.mennekesleft").
void find_connectors() {
  benchtalk.ubus.lookup("7*", [](const bus::ObjectInfo &o) {
    if (o.path.size() <= 12) return;
    size_t dot = o.path.find('.');
    if (dot == std::string::npos) return;
    std::string word = o.path.substr(dot + 1, 31);
    if (word.find("left") != std::string::npos)
      benchtalk.lconnector[0] = word;
    else if (word.find("right") != std::string::npos && benchtalk.lconnector[1] != "schukomennekesright")
      benchtalk.lconnector[1] = word;
  });
}

// The listening port: kPort unless BENCHTALK_PORT names another.
int listen_port() {
  const char *env = getenv("BENCHTALK_PORT");
  if (!env || !*env) return kPort;
  char *end = nullptr;
  long p = strtol(env, &end, 10);
  if (*end || p <= 0 || p > 65535) {
    LOGERR("BENCHTALK_PORT %s is not a port", env);
    return kPort;
  }
  return static_cast<int>(p);
}

}  // namespace

int benchtalk_main() {
  log_init(LOG_OUTPUT_SYSLOG, "benchtalk");
  log_set_level(LOG_LEVEL_INFO);

  loop::init();
  signal(SIGPIPE, SIG_IGN);
  benchtalk.keepalive.cb = [](loop::Timeout &t) {
    benchtalk_log_flush();
    t.set_real(30000);
  };
  benchtalk.keepalive.set_real(30000);

  if (benchtalk.ubus.connect() != bus::STATUS_OK) {
    LOGERR("Failed to connect to ubus\n");
    return -1;
  }
  benchtalk.ubus.on_disconnect = [](bus::Context &) {
    LOGERR("ubus connection lost");
    loop::end();
  };

  uci_korvanta_set_variant({.keep_release = true, .keep_serialnumber = true});
  uci_korvanta_init();

  events_register();
  hardware_open();

  benchtalk.hostname = station::hostname().substr(0, 31);
  find_connectors();

  LOGINFO("sw version %s", uci_korvanta_release_get());

  // Each client gets a parser of its own with this table and these texts.
  benchtalk.commands = scpi_commands();
  benchtalk.idn[0] = benchtalk.hostname;
  benchtalk.idn[1] = benchtalk.lconnector[0];
  benchtalk.idn[2] = benchtalk.lconnector[1];
  benchtalk.idn[3] = uci_korvanta_release_get();

  if (benchtalk_in_production())
    benchtalk_run(benchtalk_interface(), listen_port());
  else
    LOGINFO("unit released from production (korvanta production is not on): no test server");
  LOGINFO("uloop_run\n");
  loop::run();

  LOGINFO("=> Exiting ...");
  benchtalk_stop();
  benchtalk.ubus.disconnect();
  loop::done();
  log_deinit();
  return 0;
}

}  // namespace benchtalk

int main() { return benchtalk::benchtalk_main(); }
