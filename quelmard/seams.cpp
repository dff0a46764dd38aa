// Subscriptions to the connectors' events and the charging-profile rules:
// nothing is subscribed and no rule limits a connector yet.
#include "daemon.h"
#include "log.h"
#include "plant.h"

namespace quelmard {

void register_charging_point_events() {
  for (auto &cp : local.cps) LOGINFO("register cp [%s] events: uid, smart_current", cp->serial.c_str());
}

void load_charging_point_rules() {}

}  // namespace quelmard
