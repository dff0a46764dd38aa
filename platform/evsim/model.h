// The electrical model of the simulated outlet: the vehicle on the control
// pilot, the cable's proximity coding, the mains behind the contactors and
// the DC-leakage sensor. Plain values and functions, no I/O: the simulator
// feeds them what the daemons write and turns the results into ADC values
// and keys.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace evsim {

// Vehicle states on the pilot: A none, B connected, C charging, D charging
// with ventilation, E pilot shorted. F (pilot at -12 V) is not a vehicle
// state: it is seen whenever the duty is 0 % or the PWM is disabled.
enum class Ev : char { A = 'A', B = 'B', C = 'C', D = 'D', E = 'E' };

// manual: the state stays as commanded; automatic: B <-> C with the offered
// current; sleepy: B until the wake-up drop (0 %, then 100 %), then automatic.
enum class EvMode { manual, automatic, sleepy };

// ADC millivolts of the pilot levels (12, 9, 6, 3 V after the divider).
constexpr int kPilotA = 781, kPilotB = 586, kPilotC = 391, kPilotD = 195;
// Proximity millivolts: no cable, 13 A, 20 A, 32 A.
constexpr int kProxNone = 958, kProx13 = 559, kProx20 = 319, kProx32 = 160;
// Mains sensing: the idle centre and the peak offset at 230 V.
constexpr int kAcCentre = 2020, kAcPeak230 = 1707;

// The pilot PWM as the daemon wrote it (ns).
struct Pwm {
  int64_t period = 0;
  int64_t duty = 0;
  bool enabled = false;
};

// Duty in percent; 0 when disabled or without a period.
double duty_percent(const Pwm &p);
// True when the pilot is held at -12 V: disabled, no period or 0 % duty.
bool pilot_f(const Pwm &p);
// The current the duty offers, in A (IEC 61851 table; 0 at 100 % or in F).
double offered_amps(const Pwm &p);

struct Vehicle {
  EvMode mode = EvMode::manual;
  Ev state = Ev::A;
  bool no_diode = false;
  double limit = 32;      // the most the vehicle draws, A
  bool saw_drop = false;  // sleepy: 0 % seen since plugging
  bool woken = false;     // sleepy: the wake-up sequence has run
};

// Plugs a vehicle of the given mode (B), or sets a fixed state (manual).
void vehicle_plug(Vehicle &v, EvMode mode);
void vehicle_set(Vehicle &v, Ev state);
// Lets an automatic or sleepy vehicle follow the pilot.
void vehicle_follow(Vehicle &v, const Pwm &p);

struct Levels {
  int vmax;
  int vmin;
};
// Millivolts on the positive and negative pilot channels. vmin is 781 with
// the vehicle's diode and the vehicle's level without it; E shorts both; F
// leaves vmax at 0.
Levels pilot_levels(const Vehicle &v, const Pwm &p);
// Millivolts of the proximity contact for a cable rating (0 = no cable);
// -1 for a rating the cable coding does not have.
int proximity_mv(int cable_amps);

// A contactor driven by an LED-class output, with its faults.
struct Contactor {
  bool commanded = false;  // brightness written by the daemon
  bool welded = false;     // stays closed
  bool dead = false;       // never closes
};
bool contactor_closed(const Contactor &c);

// Voltage of a phase behind the contactor (0 when open, the phase is absent
// or lost).
int phase_volts(const Contactor &c, int mains_volts, bool lost);
// The ADC sample of a phase sensing channel at read number n: centre,
// +peak, centre, -peak; the centre alone without voltage.
int ac_sample(int volts, unsigned n);
// The phase-presence key: 0 while voltage is present, 1 without.
int phase_key(int volts);

// Current drawn by the vehicle: in C or D with the contactor closed and some
// phase live, the smaller of its limit and the offer; else 0.
double draw_amps(const Vehicle &v, const Pwm &p, bool closed, bool live);

// The DC-leakage sensor: alarm line and error line as keys.
struct Leakage {
  bool leak = false;     // a leak is present
  bool latched = false;  // alarm latched by a leak
  bool test = false;     // the test output is low (self-test running)
  bool dead = false;     // fault: no alarm on test
  bool error = false;    // fault: error line low
};
void leakage_inject(Leakage &l, bool on);
// The test output written (0 starts the self-test).
void leakage_test_output(Leakage &l, int brightness);
// The "seterror" output written: a low level without a leak clears the latch.
void leakage_seterror(Leakage &l, int brightness);
int leakage_alarm_key(const Leakage &l);  // 1 on alarm
int leakage_error_key(const Leakage &l);  // 0 on sensor error

const char *mode_name(EvMode m);

}  // namespace evsim
