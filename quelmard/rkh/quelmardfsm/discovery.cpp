// State discovery of quelmardfsm.
#include "daemon.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"

namespace quelmard {

static void entry_discovery(hsm::Machine &) {
  LOGINFO("entry discovery");
  g_quelmard.discovery_timer.cb = discovery_timeout_cb;
  g_quelmard.discovery_timer.set(kDiscoverySettleMs);
  check_discovery();
}
static void exit_discovery(hsm::Machine &) { g_quelmard.discovery_timer.cancel(); }
static constexpr hsm::Row discovery_rows[] = {
    {N_CHARGING_POINTS, hsm::always, hsm::no_action, &init_charging_points}};
constinit const hsm::State discovery = {
    .name = "discovery", .entry = entry_discovery, .exit = exit_discovery, .rows = discovery_rows};

}  // namespace quelmard
