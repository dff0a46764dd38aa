// The control-pilot PWM (1 kHz, its duty tells the vehicle the current it may
// draw) and the AC relay coil PWM (20 kHz: full duty to pull in, half to hold).
#pragma once

// Opens the pilot PWM (pilot.pwm_chip / pilot.pwm_device), sets period, then
// duty, enables it. 0, or -1 without a handle.
int pwm_pilot_init(unsigned period_ns, unsigned duty_ns);
// Sets period then duty and remembers the period.
void pwm_pilot_set(unsigned period_ns, unsigned duty_ns);
// Remembers the percent and sets duty = percent x period / 100 (truncated).
void pwm_pilot_set_duty_percent(float percent);
float pwm_pilot_get_duty_percent();
// How often the pilot oscillator was stopped (duty set to 0) so far: while it
// is off the pilot shows no vehicle level.
unsigned pwm_pilot_stops();
// Amperes to percent (IEC 61851-1 table), then pwm_pilot_set_duty_percent.
void pwm_pilot_set_current(float amps);
// The current the remembered percent offers (0 at 100 %).
float pwm_pilot_offered_current();
// The two directions of the table.
float pwm_amps_to_percent(float amps);
float pwm_percent_to_amps(float percent);
// Duty in ns for a period and a percent, as pwm_pilot_set_duty_percent sets it.
unsigned pwm_duty_for(unsigned period_ns, float percent);

// Opens the coil PWM (ac.pwm_chip / ac.pwm_device). A chip of 255 or more, or
// the pilot's own channel, means no coil PWM: 0, and later sets do nothing.
// -1 when a configured channel cannot be opened.
int pwm_acrelay_init(unsigned period_ns, unsigned duty_ns);
// Sets period then duty when the coil PWM is open.
void pwm_acrelay_set(unsigned period_ns, unsigned duty_ns);
bool pwm_acrelay_is_open();
// Closes both (tests, exit); the outputs keep their state.
void pwm_close_all();
