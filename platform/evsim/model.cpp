#include "model.h"

#include <algorithm>
#include <cmath>

namespace evsim {

double duty_percent(const Pwm &p) {
  if (!p.enabled || p.period <= 0) return 0;
  return 100.0 * static_cast<double>(p.duty) / static_cast<double>(p.period);
}

bool pilot_f(const Pwm &p) { return !p.enabled || p.period <= 0 || p.duty <= 0; }

double offered_amps(const Pwm &p) {
  if (pilot_f(p)) return 0;
  double pct = duty_percent(p);
  if (pct >= 100) return 0;
  if (pct <= 85) return pct * 0.6;
  return (pct - 64) * 2.5;
}

void vehicle_plug(Vehicle &v, EvMode mode) {
  v.mode = mode;
  v.state = Ev::B;
  v.saw_drop = false;
  v.woken = false;
}

void vehicle_set(Vehicle &v, Ev state) {
  v.mode = EvMode::manual;
  v.state = state;
}

void vehicle_follow(Vehicle &v, const Pwm &p) {
  if (v.mode == EvMode::manual) return;
  if (v.state != Ev::B && v.state != Ev::C) return;
  if (v.mode == EvMode::sleepy && !v.woken) {
    if (pilot_f(p)) v.saw_drop = true;
    else if (v.saw_drop && duty_percent(p) >= 100) v.woken = true;
    return;
  }
  if (pilot_f(p) || duty_percent(p) >= 100) v.state = Ev::B;
  else if (offered_amps(p) >= 6) v.state = Ev::C;
}

static int level(Ev s) {
  switch (s) {
    case Ev::A: return kPilotA;
    case Ev::B: return kPilotB;
    case Ev::C: return kPilotC;
    case Ev::D: return kPilotD;
    case Ev::E: return 0;
  }
  return 0;
}

Levels pilot_levels(const Vehicle &v, const Pwm &p) {
  if (v.state == Ev::E) return {0, 0};
  int l = level(v.state);
  int vmin = v.no_diode && v.state != Ev::A ? l : kPilotA;
  if (pilot_f(p)) return {0, vmin};
  return {l, vmin};
}

int proximity_mv(int cable_amps) {
  switch (cable_amps) {
    case 0: return kProxNone;
    case 13: return kProx13;
    case 20: return kProx20;
    case 32: return kProx32;
    default: return -1;
  }
}

bool contactor_closed(const Contactor &c) { return c.welded || (c.commanded && !c.dead); }

int phase_volts(const Contactor &c, int mains_volts, bool lost) {
  if (!contactor_closed(c) || lost || mains_volts <= 0) return 0;
  return mains_volts;
}

int ac_sample(int volts, unsigned n) {
  if (volts <= 0 || n % 2 == 0) return kAcCentre;
  int peak = static_cast<int>(std::lround(kAcPeak230 * static_cast<double>(volts) / 230.0));
  return n % 4 == 1 ? kAcCentre + peak : kAcCentre - peak;
}

int phase_key(int volts) { return volts > 0 ? 0 : 1; }

double draw_amps(const Vehicle &v, const Pwm &p, bool closed, bool live) {
  if ((v.state != Ev::C && v.state != Ev::D) || !closed || !live) return 0;
  return std::min(v.limit, offered_amps(p));
}

void leakage_inject(Leakage &l, bool on) {
  l.leak = on;
  if (on) l.latched = true;
}

void leakage_test_output(Leakage &l, int brightness) { l.test = brightness == 0; }

void leakage_seterror(Leakage &l, int brightness) {
  if (brightness == 0 && !l.leak) l.latched = false;
}

int leakage_alarm_key(const Leakage &l) { return l.latched || (l.test && !l.dead) ? 1 : 0; }

int leakage_error_key(const Leakage &l) { return l.error ? 0 : 1; }

const char *mode_name(EvMode m) {
  switch (m) {
    case EvMode::manual: return "manual";
    case EvMode::automatic: return "auto";
    case EvMode::sleepy: return "sleepy";
  }
  return "manual";
}

}  // namespace evsim
