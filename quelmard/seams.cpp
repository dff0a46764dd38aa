// Subscriptions to the connectors' events (none yet) and the loading of the
// charging-profile rules.
#include "daemon.h"
#include "log.h"
#include "plant.h"

namespace quelmard {

void register_charging_point_events() {
  for (auto &cp : local.cps) LOGINFO("register cp [%s] events: uid, smart_current", cp->serial.c_str());
}

void load_charging_point_rules() {
  for (auto &cp : local.cps) {
    uci_scheduler_load_list(*cp);
    scheduler_sort(*cp);
    scheduler_launch_min_timer(*cp);
  }
}

}  // namespace quelmard
