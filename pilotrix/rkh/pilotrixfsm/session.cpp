// Work of the session states: occupied (open or resume the record), its
// substates, stop_charging and waiting_unplug (close and publish it); the
// over-current allowance and the wake-up sequence.
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "adc.h"
#include "connectors.h"
#include "dcleakage.h"
#include "gpio_inputs.h"
#include "journal.h"
#include "journals.h"
#include "log.h"
#include "loop.h"
#include "pilotrixfsm.h"
#include "pwm.h"
#include "relays.h"
#include "states.h"
#include "ubus_pilotrix.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"
#include "warnings.h"

namespace {
using namespace pilotrix;

long oc_start = -1, oc_remaining = 1, oc_base = 1;
loop::Timeout oc_timer([](loop::Timeout &) { check_overcurrent_cb(); });
loop::Timeout wake_timer;
loop::Timeout ev_open_timer([](loop::Timeout &) {
  relay_open(uci_pilotrix_relays_accontactor_get(), RELAY_ACCONTACTOR, 15000);
});
loop::Timeout evse_open_timer([](loop::Timeout &) {
  relay_open(uci_pilotrix_relays_accontactor_get(), RELAY_ACCONTACTOR, 15000);
});

PilotrixFsm &fsm(hsm::Machine &m) { return static_cast<PilotrixFsm &>(m); }
bool holds_12v() { return m3_12v(adc_pilot_get_vpilot()); }
bool holds_6v() { return m3_6v(adc_pilot_get_vpilot()); }
bool holds_9v_or_3v() {
  float p = adc_pilot_get_vpilot();
  return m3_9v(p) || m3_3v(p);
}

// The AC contactor opens at once, or for client type bit 0 after 25 ms when
// the vehicle then sits at 9 V or 3 V; otherwise 900 ms later.
void open_ac_contactor_or_later(loop::Timeout &later) {
  if (uci_pilotrix_internal_client_type_get() & 1) {
    usleep(25000);
    if (!holds_9v_or_3v()) {
      later.set(900);
      return;
    }
  }
  relay_open(uci_pilotrix_relays_accontactor_get(), RELAY_ACCONTACTOR, 15000);
}

void close_contactor(const std::string &name, int index) {
  pwm_acrelay_set(50000, 50000);
  relay_close(name, index, 2500);
}

// From its start (new or resumed) until its first setpoint, a session's
// pilot offers no current and its contactor stays open: no vehicle is shown
// more than the limit in force, which only the setpoint brings. A session
// still waiting after kFirstSetpointWaitMs is said once; it goes on waiting.
bool first_setpoint_pending = false;
loop::Timeout first_setpoint_timer([](loop::Timeout &) {
  LOGWARN("no setpoint for the session within %d ms: its pilot offers no current until one comes",
          kFirstSetpointWaitMs);
});

// The one rule of the contactor in a session: it closes while the vehicle
// asks for energy (6 V; the domestic socket at once) and the session's
// setpoint is a usable current (at or above the minimum), whenever that
// becomes true: on entry into charging, with the first setpoint or with a
// later one. Below the minimum the machine leaves charging, which opens it.
void close_for_charging() {
  if (first_setpoint_pending) return;
  int smart = uci_pilotrix_rt_smartcharging_max_current_get();
  int min = uci_pilotrix_internal_min_current_get();
  if (smart <= 0 || smart < min) return;
  if (uci_pilotrix_rt_session_plugged_get() == PLUG_SCHUKO) {
    std::string schuko = uci_pilotrix_relays_accontactor_schuko_get();
    bool own = relay_is_configured(schuko);
    const std::string name = own ? schuko : uci_pilotrix_relays_accontactor_get();
    if (relay_get(name) != 1) close_contactor(name, own ? RELAY_ACCONTACTOR_SCHUKO : RELAY_ACCONTACTOR);
  } else if (holds_6v()) {
    const std::string name = uci_pilotrix_relays_accontactor_get();
    if (relay_get(name) == 1) return;
    LOGINFO("charging with S2 closed");
    close_contactor(name, RELAY_ACCONTACTOR);
    set_duty_pilot();
  }
}

void first_setpoint_clear() {
  first_setpoint_pending = false;
  first_setpoint_timer.cancel();
}

std::string text_after_dot(const std::string &s) {
  size_t dot = s.find('.');
  return dot == std::string::npos ? s : s.substr(dot + 1);
}

time_t as_time(uint32_t v) { return static_cast<time_t>(static_cast<int32_t>(std::min(v, 2147483647u))); }

void entry_occupied(const hsm::State &, hsm::Machine &) {
  if (!uci_pilotrix_session_session_get()) {
    ubus_publish_fsm("charging");
    uci_pilotrix_session_session_set(true);
    uci_pilotrix_session_suspended_set(false);
    uci_pilotrix_session_start_session_set(static_cast<uint32_t>(std::time(nullptr)));
    std::string uid = uci_pilotrix_session_tag_uid_get();
    if (uid.size() < 2 || uid == "unknown") {
      std::string rt = uci_pilotrix_rt_tag_tag_uid_get();
      LOGINFO("rt uid %s", uid_tail(rt).c_str());
      if (rt.size() > 1) uci_pilotrix_session_tag_uid_set(rt.c_str());
    }
    if (std::string(uci_pilotrix_session_tag_uid_get()).size() < 2) uci_pilotrix_session_tag_uid_set("unknown");
    LOGINFO("session tag uid %s", uid_tail(uci_pilotrix_session_tag_uid_get()).c_str());
    int plugged = uci_pilotrix_rt_session_plugged_get();
    LOGINFO("session RT physical connector %d", plugged);
    uci_pilotrix_session_plugged_connector_set(static_cast<uint8_t>(plugged));
    LOGINFO("session physical connector %d", plugged);
    uci_pilotrix_rt_session_energy_set(0);
    ubus_publish_start_energy_session(uci_pilotrix_session_tag_uid_get());
  } else {
    uci_pilotrix_rt_session_plugged_set(uci_pilotrix_session_plugged_connector_get());
  }
  connector_lock(350);
  leds_set();
  // This session's cable limits every current offered from here on.
  if (adc_proximity_is_open()) {
    float x = adc_proximity_get_vproximity();
    LOGINFO("vproximity %f\n", static_cast<double>(x));
    int cable = proximity_max_current(x);
    LOGINFO("max proximity current %d", cable);
    uci_pilotrix_session_max_proximity_current_set(static_cast<uint16_t>(cable));
  }
  // A session the backend link suspended stays at 0 A when it resumes.
  uci_pilotrix_rt_smartcharging_max_current_set(
      uci_pilotrix_session_suspended_get() ? 0 : static_cast<uint16_t>(uci_pilotrix_internal_max_current_get()));
  first_setpoint_pending = true;
  first_setpoint_timer.set(kFirstSetpointWaitMs);
  // An outside controller's setpoint stands until it sends another: the
  // session starts with it.
  if (int standing = pilotrix_standing_setpoint(); standing >= 0) pilotrix_apply_smart_current(standing);
  set_duty_pilot();
  uci_pilotrix_commit();
  int plugged = uci_pilotrix_rt_session_plugged_get();
  LOGINFO("plugged %d", plugged);
  if (plugged == PLUG_SCHUKO) {
    if (gpio_input_schuko()) {
      LOGINFO("schuko plugged");
    } else {
      LOGINFO("ev side disconnect schuko");
      set_plugged_connector(0, PLUG_SCHUKO);
      pilotrix_post(event_SCHUKO_UNPLUGGED);
    }
  } else if (plugged == PLUG_MENNEKES || plugged == PLUG_SCAME) {
    if (holds_12v()) {
      LOGINFO("ev side disconnect > 9V");
      set_plugged_connector(0, static_cast<uint8_t>(plugged));
      pilotrix_post(event_EV_SIDE_DISCONNECT);
    } else {
      LOGINFO("pilot %f", static_cast<double>(adc_pilot_get_vpilot()));
    }
  } else {
    LOGINFO("ev side disconnect NO PLUGGED");
    pilotrix_post(event_EV_SIDE_DISCONNECT);
  }
  if (!check_no_warning()) pilotrix_post(event_ANY_WARNING);
}

void exit_occupied(const hsm::State &, hsm::Machine &) { first_setpoint_clear(); }

void entry_suspended_ev(const hsm::State &, hsm::Machine &) {
  leds_set();
  if (uci_pilotrix_rt_session_plugged_get() == PLUG_SCHUKO) {
    LOGINFO("schuko! -> charging");
    pilotrix_post(event_SCHUKO_PLUGGED);
    return;
  }
  open_ac_contactor_or_later(ev_open_timer);
  set_duty_pilot();
  ubus_publish_fsm("suspendedev");
  if (uci_pilotrix_rt_smartcharging_max_current_get() < uci_pilotrix_internal_min_current_get())
    pilotrix_post(event_SETPOINT);
  else if (holds_6v()) {
    pilot_level_taken(adc_pilot_get_vpilot());
    pilotrix_post(event_VPILOT);
  }
  if (holds_9v_or_3v()) {
    set_duty_pilot();
    wake_timer.cb = [](loop::Timeout &) { wake_up_minus12v_cb(); };
    wake_timer.set(30000);
  }
}

void exit_suspended_ev(const hsm::State &, hsm::Machine &) {
  ev_open_timer.cancel();
  wake_timer.cancel();
}

void entry_suspended_evse(const hsm::State &, hsm::Machine &) {
  leds_set();
  pwm_pilot_set_duty_percent(100);
  if (uci_pilotrix_rt_session_plugged_get() == PLUG_SCHUKO) {
    std::string schuko = uci_pilotrix_relays_accontactor_schuko_get();
    if (relay_is_configured(schuko)) relay_open(schuko, RELAY_ACCONTACTOR_SCHUKO, 15000);
  } else {
    open_ac_contactor_or_later(evse_open_timer);
  }
  ubus_publish_fsm("suspendedevse");
  if (uci_pilotrix_rt_smartcharging_max_current_get() >= uci_pilotrix_internal_min_current_get())
    pilotrix_post(event_SETPOINT);
}

void exit_suspended_evse(const hsm::State &, hsm::Machine &) { evse_open_timer.cancel(); }

void entry_charging(const hsm::State &, hsm::Machine &) {
  oc_start = -1;
  leds_set();
  set_duty_pilot();
  std::string word = text_after_dot(physical_connector_name(uci_pilotrix_session_plugged_connector_get()));
  ubus_publish_fsm("charging", word.c_str());
  int smart = uci_pilotrix_rt_smartcharging_max_current_get();
  int min = uci_pilotrix_internal_min_current_get();
  if (first_setpoint_pending)
    LOGINFO("contactor waits for the session's first setpoint");
  else
    close_for_charging();
  check_overcurrent_cb();
  if (smart <= min) pilotrix_post(event_SETPOINT);
  if (holds_9v_or_3v()) {
    pilot_level_taken(adc_pilot_get_vpilot());
    pilotrix_post(event_VPILOT);
  }
}

void exit_charging(const hsm::State &, hsm::Machine &) { oc_timer.cancel(); }

void entry_stop_charging(const hsm::State &, hsm::Machine &m) {
  pwm_pilot_set_duty_percent(100);
  if (uci_pilotrix_session_plugged_connector_get() == PLUG_SCHUKO || !holds_6v())
    pilotrix_post(event_EV_SIDE_S2_OPENED);
  else
    rkh_tmr_start(&fsm(m).interval_timer, &m, 6000);
}

void exit_stop_charging(const hsm::State &, hsm::Machine &m) { rkh_tmr_stop(&fsm(m).interval_timer); }

void entry_waiting_unplug(const hsm::State &, hsm::Machine &) {
  leds_set();
  int outlet = uci_pilotrix_session_plugged_connector_get();
  // A restart while the unplug was pending comes back here with the record
  // already closed: it is not journalled or announced a second time.
  if (!uci_pilotrix_session_waiting_unplug_pending_get()) {
    ubus_publish_stop_energy_session();
    uci_pilotrix_session_stop_session_set(static_cast<uint32_t>(std::time(nullptr)));
    csv_save_session(uci_pilotrix_internal_logical_connector_get());
    ubus_publish_session_stats(csv_time_text(as_time(uci_pilotrix_session_start_session_get())),
                               csv_time_text(as_time(uci_pilotrix_session_stop_session_get())),
                               uci_pilotrix_session_tag_uid_get(),
                               static_cast<int>(uci_pilotrix_rt_session_energy_get()));
  } else {
    LOGINFO("session already closed");
  }
  uci_pilotrix_session_session_set(false);
  uci_pilotrix_session_suspended_set(false);
  first_setpoint_clear();
  uci_pilotrix_session_waiting_unplug_pending_set(true);
  uci_pilotrix_session_tag_uid_set("");
  uci_pilotrix_session_plugged_connector_set(0);
  if (warnings_find(kW32)) warning_remove(kW32, false);
  ubus_publish_fsm("waiting unplug");
  open_contactors(15000);
  connector_unlock(350);
  pwm_pilot_set_duty_percent(100);
  uci_pilotrix_commit();
  if (uci_pilotrix_rt_session_plugged_get() == 0) {
    if (outlet == PLUG_SCHUKO) {
      LOGINFO("fake schuko");
      pilotrix_post(event_SCHUKO_UNPLUGGED);
    } else if (holds_12v()) {
      LOGINFO("fake vpilot");
      pilotrix_post(event_VPILOT);
    } else {
      LOGINFO("pilot %f", static_cast<double>(adc_pilot_get_vpilot()));
    }
  }
  if (warnings_find(kWAcLeak) || warnings_find(kW35)) dcleakage_reset();
  if (warnings_find(kW01)) warning_remove(kW01, false);
}

void overcurrent_raise() {
  oc_start = 0;
  if (oc_base == 0) oc_base = 1;
  oc_timer.cancel();
  warning_raise(kW32);
}

}  // namespace

int proximity_max_current(float x) {
  double v = static_cast<double>(x);
  if (v >= 5.9 && v <= 9.76) return 13;
  if (v >= 3.1 && v < 5.9) return 20;
  return 32;
}

void check_overcurrent_cb() {
  float i = std::max({uci_pilotrix_rt_session_c_r_get(), uci_pilotrix_rt_session_c_s_get(),
                      uci_pilotrix_rt_session_c_t_get()});
  double percent;
  if (uci_pilotrix_rt_session_plugged_get() == PLUG_SCHUKO) {
    percent = static_cast<double>(i) * 100 / 10.0;
    LOGINFO("%s p cu %f max cu %f\n", "check_overcurrent_cb", static_cast<double>(i), 10.0);
  } else {
    float offered = pwm_pilot_offered_current();
    LOGINFO("%s p cu %f max cu %f\n", "check_overcurrent_cb", static_cast<double>(i), static_cast<double>(offered));
    percent = offered == 0 ? 0 : static_cast<double>(i) * 100 / static_cast<double>(offered);
  }
  LOGINFO("percent %f\n", percent);
  if (oc_start == -1) {
    oc_remaining = 1;
    oc_base = 1;
  } else if (oc_start > 0) {
    oc_remaining -= static_cast<long>(std::time(nullptr)) - oc_start;
    if (oc_remaining <= 0 && percent > 110) {
      overcurrent_raise();
      return;
    }
  }
  long base = oc_base == 0 ? 1 : oc_base;
  if (percent >= 120) {
    unsigned t = static_cast<unsigned>(uci_pilotrix_internal_timeout_overcurrent_120percent_get());
    unsigned rem = oc_remaining > 0 ? static_cast<unsigned>(oc_remaining) : 0;
    oc_remaining = static_cast<long>(static_cast<unsigned long>(rem) * t / static_cast<unsigned long>(base));
    oc_base = t;
  } else if (percent > 110) {
    oc_remaining = oc_remaining * 1000 / base;
    oc_base = 1000;
  } else {
    oc_start = 0;
    oc_timer.cancel();
    oc_remaining = 1;
    oc_base = 1;
  }
  if (oc_remaining <= 0 && percent > 110) {
    overcurrent_raise();
  } else if (percent > 110) {
    oc_start = static_cast<long>(std::time(nullptr));
    oc_timer.set(static_cast<int64_t>(oc_remaining) * 1000);
    LOGINFO("check overcurrent in %lds\n", oc_remaining);
  }
}

void overcurrent_state(long &start, long &remaining, long &base) {
  start = oc_start;
  remaining = oc_remaining;
  base = oc_base;
}

void overcurrent_reset() {
  oc_start = -1;
  oc_remaining = 1;
  oc_base = 1;
  oc_timer.cancel();
}

bool overcurrent_armed() { return oc_timer.pending(); }

void wake_up_minus12v_cb() {
  pwm_pilot_set_duty_percent(0);
  wake_timer.cb = [](loop::Timeout &) { wake_up_12v_cb(); };
  wake_timer.set(3000);
}

void wake_up_12v_cb() {
  pwm_pilot_set_duty_percent(100);
  wake_timer.cb = [](loop::Timeout &) { wake_up_open_s2_cb(); };
  wake_timer.set(900);
}

void wake_up_open_s2_cb() {
  set_duty_pilot();
  wake_timer.cb = [](loop::Timeout &) { wake_up_minus12v_cb(); };
}

bool session_waits_first_setpoint() { return first_setpoint_pending; }

void session_setpoint_applied() {
  if (first_setpoint_pending) {
    first_setpoint_clear();
    LOGINFO("first setpoint of the session %d", static_cast<int>(uci_pilotrix_rt_smartcharging_max_current_get()));
  }
  if (pilotrix_in(charging)) close_for_charging();
}

void session_cancel_timers() {
  first_setpoint_clear();
  oc_timer.cancel();
  wake_timer.cancel();
  ev_open_timer.cancel();
  evse_open_timer.cancel();
  rkh_tmr_stop(&pilotrixfsm.interval_timer);
  rkh_tmr_stop(&pilotrixfsm.state_timer);
}

void session_states_install() {
  hooks_of(occupied) = {entry_occupied, exit_occupied};
  hooks_of(suspended_ev) = {entry_suspended_ev, exit_suspended_ev};
  hooks_of(suspended_evse) = {entry_suspended_evse, exit_suspended_evse};
  hooks_of(charging) = {entry_charging, exit_charging};
  hooks_of(stop_charging) = {entry_stop_charging, exit_stop_charging};
  hooks_of(waiting_unplug) = {entry_waiting_unplug, nullptr};
}
