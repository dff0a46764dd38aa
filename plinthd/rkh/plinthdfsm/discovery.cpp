// State discovery of plinthdfsm: finds the point's connectors; stays here
// for good on a unit that is no charging point.
#include "daemon.h"
#include "log.h"
#include "plinthdfsm.h"

namespace plinthd {

static void entry_discovery(hsm::Machine &) {
  LOGINFO("entry discovery");
  if (run_discovery()) post(event_SAVED_CONNECTORS);
}
static void exit_discovery(hsm::Machine &) { LOGINFO("exit discovery"); }
static constexpr hsm::Row discovery_rows[] = {{SAVED_CONNECTORS, hsm::always, hsm::no_action, &init_cp}};
constinit const hsm::State discovery = {
    .name = "discovery", .entry = entry_discovery, .exit = exit_discovery, .rows = discovery_rows};

}  // namespace plinthd
