#include "pwm.h"

#include "devices.h"
#include "log.h"
#include "uci_pilotrix.h"

namespace {
as_pwm_device *pilot = nullptr;
unsigned pilot_period = 0;
float pilot_percent = 0;
unsigned pilot_stops = 0;
as_pwm_device *coil = nullptr;
unsigned coil_period = 0;
}  // namespace

float pwm_amps_to_percent(float amps) {
  if (amps <= 51) return amps / 0.6f;
  return amps / 2.5f + 64;
}

float pwm_percent_to_amps(float percent) {
  if (percent <= 85) return percent * 0.6f;
  if (percent == 100) return 0;
  return (percent - 64) * 2.5f;
}

unsigned pwm_duty_for(unsigned period_ns, float percent) {
  return static_cast<unsigned>(static_cast<float>(period_ns) * percent / 100.0f);
}

int pwm_pilot_init(unsigned period_ns, unsigned duty_ns) {
  int chip = uci_pilotrix_pilot_pwm_chip_get(), ch = uci_pilotrix_pilot_pwm_device_get();
  LOGINFO("pwm pilot: pwmchip%d/pwm%d", chip, ch);
  pilot = as_pwm_open(chip, ch);
  if (pilot == nullptr) return -1;
  as_pwm_set_period(pilot, period_ns);
  as_pwm_set_duty(pilot, duty_ns);
  as_pwm_set_state(pilot, 1);
  pilot_period = period_ns;
  return 0;
}

void pwm_pilot_set(unsigned period_ns, unsigned duty_ns) {
  as_pwm_set_period(pilot, period_ns);
  as_pwm_set_duty(pilot, duty_ns);
  pilot_period = period_ns;
}

void pwm_pilot_set_duty_percent(float percent) {
  if (percent == 0) ++pilot_stops;
  pilot_percent = percent;
  as_pwm_set_duty(pilot, pwm_duty_for(pilot_period, percent));
}

float pwm_pilot_get_duty_percent() { return pilot_percent; }

unsigned pwm_pilot_stops() { return pilot_stops; }

void pwm_pilot_set_current(float amps) { pwm_pilot_set_duty_percent(pwm_amps_to_percent(amps)); }

float pwm_pilot_offered_current() { return pwm_percent_to_amps(pilot_percent); }

int pwm_acrelay_init(unsigned period_ns, unsigned duty_ns) {
  int chip = uci_pilotrix_ac_pwm_chip_get(), ch = uci_pilotrix_ac_pwm_device_get();
  if (chip >= 255) {
    LOGINFO("pwm ac relay not configured -> not enabled");
    return 0;
  }
  // The coil on the pilot's own channel would take over the pilot signal.
  if (chip == uci_pilotrix_pilot_pwm_chip_get() && ch == uci_pilotrix_pilot_pwm_device_get()) {
    LOGWARN("pwm ac relay on the pilot's pwmchip%d/pwm%d -> not enabled", chip, ch);
    return 0;
  }
  LOGINFO("pwm ac relay: pwmchip%d/pwm%d", chip, ch);
  coil = as_pwm_open(chip, ch);
  if (coil == nullptr) return -1;
  as_pwm_set_period(coil, period_ns);
  as_pwm_set_duty(coil, duty_ns);
  as_pwm_set_state(coil, 1);
  coil_period = period_ns;
  return 0;
}

void pwm_acrelay_set(unsigned period_ns, unsigned duty_ns) {
  if (coil == nullptr) return;
  as_pwm_set_period(coil, period_ns);
  as_pwm_set_duty(coil, duty_ns);
  coil_period = period_ns;
}

bool pwm_acrelay_is_open() { return coil != nullptr; }

void pwm_close_all() {
  as_pwm_close(pilot);
  as_pwm_close(coil);
  pilot = coil = nullptr;
  pilot_period = coil_period = 0;
  pilot_percent = 0;
}
