// Guards of pilotrixfsm. Each logs its name first.
#include "adc.h"
#include "connectors.h"
#include "links.h"
#include "log.h"
#include "pilotrixfsm.h"
#include "relays.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"
#include "warnings.h"

namespace pilotrix {

#define GUARD_LOG() LOGINFO("%s", __func__)

// 10.5 V in single precision, the other limits in double precision.
bool m3_12v(float p) { return p > 10.5f; }
bool m3_9v(float p) { return static_cast<double>(p) > 7.4 && p < 10.5f; }
bool m3_6v(float p) { return static_cast<double>(p) > 4.4 && static_cast<double>(p) < 7.4; }
bool m3_3v(float p) { return static_cast<double>(p) > 1.8 && static_cast<double>(p) < 4.4; }
bool m3_gt_9v(float p) { return static_cast<double>(p) > 7.4; }

bool check_no_warning() { return warnings_count() < 1; }

static constexpr double kProximityFree = 9.76;

bool no_session(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  bool s = uci_pilotrix_session_session_get();
  LOGINFO("bool session %d", s ? 1 : 0);
  return !s;
}

bool open_session(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  return uci_pilotrix_session_session_get();
}

bool resume_open_session(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  if (!uci_pilotrix_internal_resume_after_blackout_get()) {
    LOGINFO("dont resume any session after blackout");
    return false;
  }
  return uci_pilotrix_session_session_get();
}

bool no_resume_open_session(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  if (uci_pilotrix_internal_resume_after_blackout_get()) return false;
  LOGINFO("dont resume any session after blackout");
  return uci_pilotrix_session_session_get();
}

bool waiting_unplug_pending(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  return uci_pilotrix_session_waiting_unplug_pending_get();
}

bool check_m3_12_and_no_proximity_or_proximity_12(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  float p = adc_pilot_get_vpilot();
  float x = adc_proximity_is_open() ? adc_proximity_get_vproximity() : 0;
  LOGINFO("vpilot %f vproximity %f", static_cast<double>(p), static_cast<double>(x));
  if (!m3_12v(p)) return false;
  return !adc_proximity_is_open() || !uci_pilotrix_internal_check_proximity_on_disconnect_get() ||
         static_cast<double>(x) >= kProximityFree;
}

bool check_proximity_not_connected(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  return adc_proximity_is_open() && static_cast<double>(adc_proximity_get_vproximity()) >= kProximityFree;
}

bool m3_lt_12_and_no_proximity_or_proximity_lt12(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  float p = adc_pilot_get_vpilot();
  float x = adc_proximity_is_open() ? adc_proximity_get_vproximity() : 0;
  LOGINFO("vpilot %f vproximity %f", static_cast<double>(p), static_cast<double>(x));
  if (!(p < 10.5f)) return false;
  return !adc_proximity_is_open() || static_cast<double>(x) <= kProximityFree;
}

bool m3_6volt(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  return m3_6v(adc_pilot_get_vpilot());
}

bool m3_9v_or_m3_3v(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  float p = adc_pilot_get_vpilot();
  return m3_9v(p) || m3_3v(p);
}

bool min_setpoint(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  return uci_pilotrix_internal_min_current_get() <= uci_pilotrix_rt_smartcharging_max_current_get();
}

bool no_min_setpoint(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  return uci_pilotrix_rt_smartcharging_max_current_get() < uci_pilotrix_internal_min_current_get();
}

bool disabled_remote_validation(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  return !uci_pilotrix_internal_remote_validation_get();
}

bool check_plug_timeout(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  uint8_t plugged = uci_pilotrix_rt_session_plugged_get();
  if (plugged == PLUG_NONE) {
    std::string schuko = uci_pilotrix_relays_accontactor_schuko_get();
    if (relay_is_configured(schuko)) relay_open(schuko, RELAY_ACCONTACTOR_SCHUKO, 15000);
    relay_open(uci_pilotrix_relays_accontactor_get(), RELAY_ACCONTACTOR, 15000);
    return true;
  }
  if (plugged == PLUG_SCHUKO) return false;
  if (m3_gt_9v(adc_pilot_get_vpilot())) relay_open(uci_pilotrix_relays_accontactor_get(), RELAY_ACCONTACTOR, 15000);
  return false;
}

bool check_unplugged_and_stoptransaction_onevsidedisconnect(hsm::Machine &, const hsm::Event &) {
  GUARD_LOG();
  if (uci_pilotrix_session_plugged_connector_get() != PLUG_MENNEKES || connectors().no_proximity_mennekes) return true;
  float p = adc_pilot_get_vpilot();
  int option = uci_pilotrix_internal_stop_transaction_on_ev_side_disconnect_get();
  if (m3_12v(p) && option == 1) return true;
  if (adc_proximity_is_open()) LOGINFO("proximity %f", static_cast<double>(adc_proximity_get_vproximity()));
  LOGINFO("pilot %f", static_cast<double>(p));
  LOGINFO("stopoevsided %d", option);
  if (option != 0 || !m3_12v(p)) return false;
  LOGINFO("ev side disconnection warning");
  warning_raise("01 - ev: ev side disconnection");
  uci_pilotrix_rt_session_plugged_set(PLUG_MENNEKES);
  if (links().publish_plugged) links().publish_plugged(physical_connector_name(PLUG_MENNEKES), true);
  return false;
}

}  // namespace pilotrix
