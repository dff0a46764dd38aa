// Work of the states outside a session (init, check_warnings, available,
// waiting_plug, diff_test, standby, warning) and the checks started by init.
#include <cmath>
#include <cstdlib>

#include "acs.h"
#include "adc.h"
#include "connectors.h"
#include "dcleakage.h"
#include "gpio_inputs.h"
#include "log.h"
#include "loop.h"
#include "pilotrixfsm.h"
#include "pwm.h"
#include "relays.h"
#include "startup.h"
#include "states.h"
#include "ubus_pilotrix.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"
#include "warnings.h"

namespace {
using namespace pilotrix;

float last_negative = 0, last_pilot = 0, last_proximity = 0, last_temperature = 0;
// Stops of the pilot oscillator seen by the last reading: one more means the
// vehicle's level was not seen for a while.
unsigned pilot_stops_seen = 0;
// A pilot switched on again (from a duty of 0) may be read before it
// settles: the ADC still shows the stopped oscillator's -12 V, which reads
// as a short. Such readings are not judged until one shows a positive
// level, for at most kPilotSettleTicks readings (2 s): a pilot still low
// after that is judged, and a real short raised.
constexpr int kPilotSettleTicks = 40;
unsigned settle_stops_seen = 0;
int settle_ticks = 0;
int toggles = 0;
loop::Timeout pilot_timer(check_pilot_cb);
loop::Timeout toggle_timer(bcb_toggle_timer_cb);
loop::Timeout temperature_timer(check_temperature_cb);
loop::Timeout rt_file_timer(check_rt_filesize_cb);
loop::Timeout warning_duty_timer(clear_warning_duty_cb);

PilotrixFsm &fsm(hsm::Machine &m) { return static_cast<PilotrixFsm &>(m); }

bool in_session_states() { return pilotrix_in(charging) || pilotrix_in(charging_standby) || pilotrix_in(warning); }

[[noreturn]] void fatal(const char *msg) {
  LOGERR("%s", msg);
  std::exit(255);
}

void entry_init(const hsm::State &, hsm::Machine &) {
  ubus_publish_get_warnings();
  leds_off();
  pwm_pilot_set(1000000, 1000000);
  pwm_acrelay_set(50000, 25000);
  open_contactors(15000);
  if (adc_pilot_open() != 0) fatal("adc pilot doesnt exist? -> exit and retry.");
  if (adc_pilot_is_open()) LOGINFO("vpilot %f\n", static_cast<double>(adc_pilot_get_vpilot()));
  if (adc_proximity_open() != 0) fatal("adc proximity doesnt exist? -> exit and retry.");
  if (adc_proximity_is_open()) LOGINFO("vproximity %f\n", static_cast<double>(adc_proximity_get_vproximity()));
  if (adc_acs_open() == 1) fatal("adc acs doesnt exist? -> exit and retry.");
  if (adc_internal1_open() != 0) fatal("adc internal1 doesnt exist? -> exit and retry.");
  if (adc_pilot_is_open()) {
    LOGINFO("launch check_pilot timer");
    toggles = 0;
    pilot_timer.set(50);
  }
  temperature_timer.set(5000);
  LOGINFO("commit rt file");
  uci_pilotrix_rt_commit();
  LOGINFO("launch check file size timer");
  rt_file_timer.set(3600000);
  bool single = uci_pilotrix_internal_single_logical_connector_get();
  LOGINFO("single %d", single ? 1 : 0);
  if (single) {
    std::string word;
    ubus_get_fsm_invoke(uci_pilotrix_rt_internal_other_lconn_get(), word, 200);
    if (word == "available") {
      uci_pilotrix_internal_standby_set(false);
    } else if (word == "charging" || word == "charging_standby" || word == "reserved" || word == "suspendedev" ||
               word == "suspendedevse") {
      // The partner holds a session (its suspended words included): wait.
      uci_pilotrix_internal_standby_set(true);
      uci_pilotrix_commit();
    }
  }
}

void exit_init(const hsm::State &, hsm::Machine &) { gpio_inputs_init_all_values(); }

void entry_available(const hsm::State &, hsm::Machine &) {
  bool standby = uci_pilotrix_internal_standby_get();
  LOGINFO("standby %d", standby ? 1 : 0);
  if (standby) {
    pilotrix_post(event_STANDBY);
    return;
  }
  leds_set();
  uci_pilotrix_session_session_set(false);
  uci_pilotrix_session_suspended_set(false);
  uci_pilotrix_session_waiting_unplug_pending_set(false);
  uci_pilotrix_session_tag_uid_set("");
  uci_pilotrix_session_plugged_connector_set(0);
  uci_pilotrix_rt_session_wake_up_set(true);
  open_contactors(15000);
  connector_unlock(350);
  pwm_pilot_set_duty_percent(100);
  uci_pilotrix_rt_internal_reserved_set(false);
  uci_pilotrix_rt_session_c_r_set(0.0f);
  uci_pilotrix_rt_session_c_s_set(0.0f);
  uci_pilotrix_rt_session_c_t_set(0.0f);
  uci_pilotrix_rt_session_offered_current_set(0);
  uci_pilotrix_commit();
  uci_pilotrix_rt_commit();
  if (check_no_warning()) {
    ubus_publish_fsm("available");
  } else {
    pilotrix_post(event_ANY_WARNING);
    if (uci_pilotrix_internal_single_logical_connector_get()) ubus_publish_fsm("available");
  }
}

void entry_waiting_plug(const hsm::State &, hsm::Machine &m) {
  leds_set();
  open_contactors(15000);
  connector_unlock(350);
  pwm_pilot_set_duty_percent(100);
  ubus_publish_fsm("waiting plug");
  int plugged = uci_pilotrix_rt_session_plugged_get();
  if ((plugged == PLUG_MENNEKES || plugged == PLUG_SCAME) &&
      m3_lt_12_and_no_proximity_or_proximity_lt12(m, event_VPILOT)) {
    LOGINFO("fake vpilot");
    pilotrix_post(event_VPILOT);
  } else if (plugged == PLUG_SCHUKO) {
    LOGINFO("fake schuko");
    pilotrix_post(event_SCHUKO_PLUGGED);
  }
  unsigned timeout = uci_pilotrix_internal_connection_timeout_get();
  if (timeout != 0) rkh_tmr_start(&fsm(m).state_timer, &m, timeout * 1000);
}

void exit_state_timer(const hsm::State &, hsm::Machine &m) { rkh_tmr_stop(&fsm(m).state_timer); }

void entry_diff_test(const hsm::State &, hsm::Machine &m) {
  if (uci_pilotrix_gpio_inputs_error_diff_code_get() == 255) {
    pilotrix_post(event_TIMEOUT_STATE);
    return;
  }
  dcleakage_test();
  rkh_tmr_start(&fsm(m).state_timer, &m, 4000);
}

void entry_standby(const hsm::State &, hsm::Machine &) {
  leds_set();
  open_contactors(15000);
  connector_unlock(350);
  pwm_pilot_set_duty_percent(0);
  uci_pilotrix_rt_session_wake_up_set(true);
  ubus_publish_fsm("standby");
}

void exit_standby(const hsm::State &, hsm::Machine &) {
  uci_pilotrix_internal_standby_set(false);
  uci_pilotrix_commit();
}

void entry_warning(const hsm::State &, hsm::Machine &) {
  leds_set();
  open_contactors(15000);
  connector_unlock(350);
  pwm_pilot_set_duty_percent(0);
  uci_pilotrix_rt_session_wake_up_set(true);
  if (connectors().no_proximity_mennekes) warning_duty_timer.set(30000);
  ubus_publish_fsm("faulted");
}

// A pending duty reset belongs to this visit of warning only.
void exit_warning(const hsm::State &, hsm::Machine &) { warning_duty_timer.cancel(); }

// Pilot event of a reading: whole volts, a negative one as 0, low 16 bits.
int pilot_volts(float p) { return p <= 0 ? 0 : static_cast<int>(static_cast<uint16_t>(static_cast<int>(p))); }

std::string pilot_publisher() {
  bool mennekes = adc_proximity_is_open() || connectors().no_proximity_mennekes;
  return physical_connector_name(mennekes ? PLUG_MENNEKES : PLUG_SCAME);
}

void disconnect_or_log() {
  if (in_session_states()) {
    LOGINFO("EV SIDE DISCONNECT CP");
    pilotrix_post(event_EV_SIDE_DISCONNECT);
  } else {
    LOGINFO("ev side disconnect state cp??");
  }
}

}  // namespace

int pilot_class(float p) {
  if (p >= 10.5f || static_cast<double>(p) < 1.8) return 0;
  if (static_cast<double>(p) >= 7.4) return 1;
  return 2;
}

void pilot_level_taken(float p) {
  if (!differs_by_more_than(p, last_pilot, 0.3f)) return;
  int old_class = pilot_class(last_pilot), new_class = pilot_class(p);
  // Plugging and unplugging stay with the supervision's own reading.
  if (old_class == 0 || new_class == 0) return;
  LOGINFO("vpilot %f taken by the session", static_cast<double>(p));
  if (old_class != new_class) ubus_publish_pilot(pilot_publisher(), pilot_volts(p), -1);
  last_pilot = p;
}

void check_pilot_cb(loop::Timeout &t) {
  t.set(50);
  if (uci_pilotrix_session_plugged_connector_get() == PLUG_SCHUKO) return;
  if (settle_stops_seen != pwm_pilot_stops() && pwm_pilot_get_duty_percent() != 0) {
    settle_stops_seen = pwm_pilot_stops();
    settle_ticks = kPilotSettleTicks;
  }
  if (settle_ticks > 0) {
    if (static_cast<double>(adc_pilot_get_vpilot()) < 1.8 && --settle_ticks > 0) return;
    settle_ticks = 0;
  }
  float m = adc_pilot_get_vmin();
  bool sc = warnings_find(kW15) != nullptr, nd = warnings_find(kW16) != nullptr;
  if (differs_by_more_than(m, last_negative, 0.3f) || (m >= 9.7f && sc)) {
    LOGINFO("vpilot min %f", static_cast<double>(m));
    if (m < 9.7f && pwm_pilot_get_duty_percent() != 100 && !sc && !nd) {
      warning_raise(static_cast<double>(m) < 1.8 ? kW15 : kW16);
      last_negative = m;
      return;
    }
    if (m >= 9.7f && nd) {
      LOGINFO("CP no diode - REMOVED");
      warning_remove(kW16);
    } else if (m >= 9.7f && sc) {
      LOGINFO("CP - No shortcircuit");
      warning_remove(kW15);
      last_negative = m;
      return;
    }
  }
  last_negative = m;
  float p = adc_pilot_get_vpilot();
  float x = adc_proximity_is_open() ? adc_proximity_get_vproximity() : 0;
  if (pwm_pilot_get_duty_percent() == 0) {
    // No oscillator, no level to read.
  } else if (!differs_by_more_than(p, last_pilot, 0.3f)) {
    // The oscillator is back and the vehicle shows the level it showed
    // before it stopped: a session waiting for that level (resuming after
    // a warning) looks at it again, for the one reading taken as the
    // oscillator restarted may have come before the pilot settled.
    if (pilot_stops_seen != pwm_pilot_stops() && pilotrix_in(charging_standby)) pilotrix_post(event_VPILOT);
    pilot_stops_seen = pwm_pilot_stops();
  } else {
    pilot_stops_seen = pwm_pilot_stops();
    sc = warnings_find(kW15) != nullptr;
    if (!(static_cast<double>(p) < 1.8 && sc)) LOGINFO("vpilot %f\n", static_cast<double>(p));
    int old_class = pilot_class(last_pilot);
    if (p >= 14.0f) {
      LOGINFO("noise?!! dont care");
      return;
    }
    if (static_cast<double>(p) < 1.8 && !(p >= 10.5f)) {
      if (sc) return;
      if (warnings_find(kW16)) {
        LOGINFO("CP no diode - REMOVED");
        warnings_del(kW16);
      }
      warning_raise(kW15);
      last_negative = 0;
      return;
    }
    int new_class = pilot_class(p);
    if (new_class == 1) pilotrix_post(event_EV_SIDE_S2_OPENED);
    LOGINFO("cp_oldone %d cp_newone %d, ", old_class, new_class);
    if (old_class != new_class) {
      toggles++;
      toggle_timer.set(1000);
      ubus_publish_pilot(pilot_publisher(), pilot_volts(p), -1);
      if (old_class == 0) {
        int outlet = 0;
        if ((adc_proximity_is_open() && static_cast<double>(x) <= 9.76) || connectors().no_proximity_mennekes)
          outlet = PLUG_MENNEKES;
        else if (!adc_proximity_is_open())
          outlet = PLUG_SCAME;
        set_plugged_connector(static_cast<uint8_t>(outlet), 255);
      } else if (new_class == 0) {
        if (connectors().no_proximity_mennekes || !uci_pilotrix_internal_check_proximity_on_disconnect_get())
          set_plugged_connector(0, PLUG_MENNEKES);
        else if (!adc_proximity_is_open())
          set_plugged_connector(0, PLUG_SCAME);
        disconnect_or_log();
      }
    }
    last_pilot = p;
    pilotrix_post(event_VPILOT);
  }
  if (!adc_proximity_is_open() || !differs_by_more_than(x, last_proximity, 0.3f)) return;
  LOGINFO("vproximity %f\n", static_cast<double>(x));
  if (x >= 15.0f) {
    LOGINFO("noise?!! dont care");
    return;
  }
  bool before = static_cast<double>(last_proximity) < 9.76, now = static_cast<double>(x) < 9.76;
  if (!before && now) {
    if (adc_pilot_get_vpilot() < 10.5f) set_plugged_connector(PLUG_MENNEKES, 255);
  } else if (before && !now) {
    if (set_plugged_connector(0, PLUG_MENNEKES)) disconnect_or_log();
  }
  last_proximity = x;
  pilotrix_post(event_VPROXIMITY);
}

void bcb_toggle_timer_cb(loop::Timeout &) {
  LOGINFO("bcb toggle count %d", toggles);
  std::string pc = physical_connector_name(PLUG_MENNEKES);
  ubus_publish_pilot(pc, -1, toggles);
  if (pilotrix_in(waiting_unplug) && toggles >= 4) {
    ubus_publish_authorization_in_progress(pc, "bcb_toggle", "ev");
    ubus_publish_open_authorization(pc, "bcb_toggle", true, "bcb_toggle", "ev");
  }
  toggles = 0;
}

void check_temperature_cb(loop::Timeout &t) {
  float now = adc_internal1_get_temperature();
  if (differs_by_more_than(now, last_temperature, 1.0f)) {
    LOGINFO("Current temperature;  %.2fºC, old temperature: %.2fºC", static_cast<double>(now),
            static_cast<double>(last_temperature));
    last_temperature = now;
  }
  t.set(5000);
}

void clear_warning_duty_cb(loop::Timeout &) {
  LOGINFO("%s", "clear_warning_duty_cb");
  pwm_pilot_set_duty_percent(100);
  uci_pilotrix_rt_session_wake_up_set(false);
}

void supervision_reset() {
  last_negative = last_pilot = last_proximity = last_temperature = 0;
  toggles = 0;
  settle_stops_seen = pwm_pilot_stops();
  settle_ticks = 0;
  pilot_timer.cancel();
  toggle_timer.cancel();
  temperature_timer.cancel();
  rt_file_timer.cancel();
  warning_duty_timer.cancel();
}

int pilot_toggle_count() { return toggles; }

void session_states_install();

void pilotrix_states_install() {
  warning_hooks wh;
  wh.connector = [] { return std::string(uci_pilotrix_internal_logical_connector_get()); };
  wh.in_standby = [] { return pilotrix_in(standby); };
  wh.publish = [](const std::string &t, bool on) { ubus_publish_warning(t, on); };
  wh.post_any = [] { pilotrix_post(event_ANY_WARNING); };
  wh.post_none = [] { pilotrix_post(event_NO_WARNINGS); };
  warnings_set_hooks(wh);
  hooks_of(init) = {entry_init, exit_init};
  hooks_of(available) = {entry_available, nullptr};
  hooks_of(waiting_plug) = {entry_waiting_plug, exit_state_timer};
  hooks_of(diff_test) = {entry_diff_test, exit_state_timer};
  hooks_of(standby) = {entry_standby, exit_standby};
  hooks_of(warning) = {entry_warning, exit_warning};
  session_states_install();
}

void pilotrix_states_stop() {
  supervision_reset();
  session_cancel_timers();
}
