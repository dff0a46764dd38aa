// Transition actions of pilotrixfsm and the pilot current routine. Each
// logs its name first.
#include <algorithm>

#include "links.h"
#include "log.h"
#include "pilotrixfsm.h"
#include "pwm.h"
#include "relays.h"
#include "states.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"

namespace pilotrix {

#define ACTION_LOG() LOGINFO("%s", __func__)

void publish_available_state(hsm::Machine &, const hsm::Event &) {
  ACTION_LOG();
  if (links().publish_fsm) links().publish_fsm("available");
}

void check_and_unlock_ac_holder() {
  if (!host_has_cable_holder()) return;
  if (pilotrix_in(available) || pilotrix_in(warning)) {
    if (relay_is_configured(uci_pilotrix_relays_aclockholder_get())) {
      LOGINFO("unlock mennekes holder");
      ac_holder_unlock(350);
    } else {
      LOGINFO("unlock mennekes holder without lock relay!");
    }
    return;
  }
  LOGINFO("unlock mennekes holder? it's not available or faulted!");
}

void check_unlock_ac_holder(hsm::Machine &, const hsm::Event &) {
  ACTION_LOG();
  check_and_unlock_ac_holder();
}

void notify_uid_physical_connector(hsm::Machine &, const hsm::Event &) {
  ACTION_LOG();
  if (links().publish_uid) links().publish_uid(uci_pilotrix_rt_tag_tag_uid_get());
}

void notify_uid_physical_connector_and_unlock_ac_holder(hsm::Machine &, const hsm::Event &) {
  ACTION_LOG();
  if (links().publish_uid) links().publish_uid(uci_pilotrix_rt_tag_tag_uid_get());
  LOGINFO("unlock mennekes holder");
  check_and_unlock_ac_holder();
}

void dc_leakage_reset(hsm::Machine &, const hsm::Event &) {
  ACTION_LOG();
  if (links().leakage_reset) links().leakage_reset();
}

void notify_close_session(hsm::Machine &, const hsm::Event &) { ACTION_LOG(); }

void stopped_charge(hsm::Machine &, const hsm::Event &) { ACTION_LOG(); }

void set_duty_pilot() {
  int max = uci_pilotrix_internal_max_current_get();
  int min = uci_pilotrix_internal_min_current_get();
  int proximity = uci_pilotrix_session_max_proximity_current_get();
  int smart = uci_pilotrix_rt_smartcharging_max_current_get();
  LOGINFO("%s max %d min %d proximity %d smart %d", "set_duty_pilot", max, min, proximity, smart);
  if (smart == 0 || session_waits_first_setpoint()) {
    pwm_pilot_set_duty_percent(100);
    return;
  }
  int current = std::min(std::min(proximity, max), smart);
  if (current < min) current = min;
  pwm_pilot_set_current(static_cast<float>(current));
  LOGINFO("new current %d\n", current);
}

}  // namespace pilotrix
