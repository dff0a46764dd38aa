#include "dcleakage.h"

#include <string>

#include "devices.h"
#include "log.h"
#include "loop.h"
#include "pilotrixfsm.h"
#include "states.h"
#include "uci_pilotrix.h"
#include "warnings.h"

namespace {
constexpr const char *kW25 = "25 - DC leakage sensor error";
int step = 0;
int retries = 0;
bool closing = false;
bool alarm_seen = false;
loop::Timeout seq([](loop::Timeout &) { dcleakage_cb(); });
loop::Timeout reset_timer([](loop::Timeout &) { dcleakage_reset(); });

// Opens, sets and closes one output; the messages name the output as the
// sensor's wiring does.
int set_out(const std::string &name, const char *label, int value) {
  as_led_device *led = as_led_open(name);
  if (!led) {
    LOGINFO("Error can't open gpio %s: have you got gpiolib?", label);
    return -1;
  }
  if (as_led_set_brightness(led, value) < 0) {
    LOGINFO("Error, can't change pin value\n");
    as_led_close(led);
    return -1;
  }
  if (as_led_close(led) < 0) {
    LOGINFO("Error, can't close gpio\n");
    return -1;
  }
  return 0;
}

std::string test_output() { return uci_pilotrix_diff_difftest_get(); }

void hold(uint32_t ms) {
  rkh_tmr_start(&pilotrix::pilotrixfsm.leakage_reset_timer, &pilotrix::pilotrixfsm, ms);
}
}  // namespace

int dcleakage_init() {
  LOGINFO("%s", "dcleakage_init");
  if (set_out(test_output(), "diff_test", 1) != 0) return -1;
  return dcleakage_reset();
}

int dcleakage_reset() {
  LOGINFO("%s\n", "dcleakage_reset");
  if (pilotrix_in(pilotrix::warning)) {
    if (++retries > 5) {
      LOGINFO("DCLeakage: reached maximum retries");
      return 0;
    }
  } else {
    retries = 0;
  }
  if (set_out("reseterror", "reseterror", 1) != 0) return -1;
  if (set_out("seterror", "seterror", 0) != 0) return -1;
  step = 0;
  seq.set(5);
  return 0;
}

int dcleakage_test() {
  LOGINFO("%s", "dcleakage_test");
  // Only an alarm raised by this test passes it.
  alarm_seen = false;
  if (set_out(test_output(), "diff_test", 0) != 0) return -1;
  step = 1;
  seq.set(100);
  return 0;
}

void dcleakage_cb() {
  switch (step) {
    case 0:
      if (set_out("seterror", "seterror", 1) == 0) closing = false;
      break;
    case 1:
      if (set_out(test_output(), "diff_test", 1) != 0) return;
      step = 2;
      seq.set(1000);
      break;
    default:
      if (!alarm_seen) {
        LOGINFO("DC Leakage test error - DC alarm %d", alarm_seen ? 1 : 0);
        warning_raise(kW25, "pilotrix", false);
        pilotrix_post(pilotrix::event_DCLEAKAGE_TEST_ERROR);
      } else {
        LOGINFO("DC LEAKAGE test OK");
      }
      break;
  }
}

void dcleakage_relay_closing_set(bool on) { closing = on; }
bool dcleakage_relay_closing_get() { return closing; }

void dcleakage_contactor_closing() {
  closing = true;
  reset_timer.set(40);
}

void dcleakage_error_line(int value) {
  if (value == 0) {
    LOGINFO("DC leakage sensor error -> event_ANY_WARNING");
    warning_raise(kW25);
  } else {
    LOGINFO("DC leakage sensor error -> NO WARNING");
    warning_remove(kW25);
  }
}

void dcleakage_alarm_line(int value, bool initial) {
  if (value != 0) {
    alarm_seen = true;
    if (!initial) {
      if (pilotrix_in(pilotrix::diff_test)) {
        hold(3000);
        return;
      }
      if (closing) return;
    }
    LOGINFO("DC leakage error -> event_ANY_WARNING");
    warning_raise(kW35, "pilotrix", false);
    hold(120000);
    pilotrix_post(pilotrix::event_ANY_WARNING);
    return;
  }
  if (initial) alarm_seen = false;
  LOGINFO("DC leakage error -> NO WARNING");
  if (!warnings_find(kW35)) return;
  alarm_seen = false;
  warning_remove(kW35);
  if (!warnings_find(kWAcLeak)) rkh_tmr_stop(&pilotrix::pilotrixfsm.leakage_reset_timer);
}

void dcleakage_stop() {
  seq.cancel();
  reset_timer.cancel();
}

int dcleakage_retries() { return retries; }
bool dcleakage_alarm_seen() { return alarm_seen; }
