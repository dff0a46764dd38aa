#include <cstdlib>

#include "discovery.h"
#include "log.h"
#include "talvend_global.h"
#include "talvendfsm.h"

namespace talvend_fsm {

// A connector that registered while discovery ran, after its look-up, is
// not in the table: the daemon starts again to discover it with the rest.
// From here on the registration event of such an object does the same.
static void entry_chasing_charging_points(hsm::Machine &) {
  LOGINFO("%s", __func__);
  if (!talvend.ubus) return;
  const std::string missed = discovery_missed_connector(*talvend.ubus);
  if (missed.empty()) return;
  LOGINFO("connector %s registered during discovery", missed.c_str());
  LOGINFO("new chargingpoint or logical connector -> discover whole plant again, be simple");
  std::exit(0);
}
static void exit_chasing_charging_points(hsm::Machine &) { LOGINFO("%s", __func__); }

constinit const hsm::State chasing_charging_points = {
    .name = "chasing_charging_points",
    .entry = entry_chasing_charging_points,
    .exit = exit_chasing_charging_points,
};

}  // namespace talvend_fsm
