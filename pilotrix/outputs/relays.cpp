#include "relays.h"

#include <array>
#include <cstdio>

#include "devices.h"
#include "links.h"
#include "log.h"
#include "loop.h"
#include "pilotrixfsm.h"
#include "pwm.h"
#include "root.h"
#include "uci_pilotrix.h"
#include "warnings.h"

namespace {

std::array<loop::Timeout, 7> check_timers;
loop::Timeout holder_timer;
std::string led_red, led_green, led_blue;

const char kContactorWarning[] = "22 - ac contactor malfunction";
const char kSchukoWarning[] = "26 - ac schuko contactor malfunction";

int set_output(const char *fn, const std::string &name, int value) {
  LOGINFO("%s %s", fn, name.c_str());
  as_led_device *led = as_led_open(name);
  if (led == nullptr) {
    LOGINFO("Error can't open gpio %s: have you got gpiolib?", name.c_str());
    return -1;
  }
  if (as_led_set_brightness(led, value) < 0) {
    LOGINFO("Error, can't change pin value\n");
    if (as_led_close(led) < 0) LOGINFO("Error, can't close gpio\n");
    return -1;
  }
  if (as_led_close(led) < 0) {
    LOGINFO("Error, can't close gpio\n");
    return -1;
  }
  return 0;
}

void after_switch(int index, int check_ms) {
  if (check_ms > 0 && index >= 0 && index < static_cast<int>(check_timers.size()))
    check_timers[static_cast<size_t>(index)].set(check_ms);
  if (index == RELAY_ACCONTACTOR && links().acs_open && links().acs_open() && links().acs_stop) links().acs_stop();
}

int flag(int (*f)()) { return f ? f() : 0; }

// Steps 5 to 8 of a feedback check; present: phases or feedback.
void judge(bool closed, bool present, const char *warning, const std::string &closed_msg,
           const std::string &open_msg, const char *keep_msg) {
  bool active = warnings_find(warning) != nullptr;
  if (closed && present) {
    if (active) warning_remove(warning);
  } else if (closed) {
    LOGINFO("%s", closed_msg.c_str());
    warning_raise(warning);
  } else if (!present) {
    if (active) LOGINFO("%s", keep_msg);
  } else {
    LOGINFO("%s", open_msg.c_str());
    warning_raise(warning);
  }
}

}  // namespace

bool relay_is_configured(const std::string &name) { return name.size() >= 2 && name != "none"; }

void relays_init_check_timers() {
  for (size_t i = 0; i < check_timers.size(); i++)
    check_timers[i].cb = [i](loop::Timeout &) { check_relay_value_cb(static_cast<int>(i)); };
  holder_timer.cb = [](loop::Timeout &) {
    LOGINFO("%s", "aclockholder_timer_cb");
    ac_holder_lock(350);
  };
}

void relays_stop_timers() {
  for (auto &t : check_timers) t.cancel();
  holder_timer.cancel();
}

int relay_open(const std::string &name, int index, int check_ms) {
  if (set_output("relay_open", name, 0) != 0) return -1;
  after_switch(index, check_ms);
  return 0;
}

int relay_close(const std::string &name, int index, int check_ms) {
  if (set_output("relay_close", name, 1) != 0) return -1;
  if (uci_pilotrix_gpio_inputs_error_diff_code_get() != 255 && name == uci_pilotrix_relays_accontactor_get() &&
      links().leakage_closing)
    links().leakage_closing();
  after_switch(index, check_ms);
  return 0;
}

int relay_one_shot(const std::string &name, int, int ms) {
  LOGINFO("%s %s", "relay_one_shot", name.c_str());
  as_led_device *led = as_led_open(name);
  if (led == nullptr) {
    LOGINFO("Error can't open gpio %s: have you got gpiolib?", name.c_str());
    return -1;
  }
  if (as_led_one_shot_blinking(led, ms) < 0) {
    LOGINFO("Error, can't change pin value\n");
    if (as_led_close(led) < 0) LOGINFO("Error, can't close gpio\n");
    return -1;
  }
  if (as_led_close(led) < 0) {
    LOGINFO("Error, can't close gpio\n");
    return -1;
  }
  return 0;
}

int relay_get(const std::string &name) {
  as_led_device *led = as_led_open(name);
  if (led == nullptr) {
    LOGINFO("Error can't open gpio %s: have you got gpiolib?", name.c_str());
    return -1;
  }
  int v = as_led_get_brightness(led);
  if (v < 0) {
    LOGINFO("Error, can't get pin value\n");
    as_led_close(led);
    return -1;
  }
  if (as_led_close(led) < 0) {
    LOGINFO("Error, can't close gpio\n");
    return -1;
  }
  return v;
}

void ac_holder_lock(int ms) {
  relay_open(uci_pilotrix_relays_acunlockholder_get(), RELAY_ACUNLOCKHOLDER, 0);
  relay_one_shot(uci_pilotrix_relays_aclockholder_get(), RELAY_ACLOCKHOLDER, ms);
}

void ac_holder_unlock(int ms) {
  relay_open(uci_pilotrix_relays_aclockholder_get(), RELAY_ACLOCKHOLDER, 0);
  relay_one_shot(uci_pilotrix_relays_acunlockholder_get(), RELAY_ACUNLOCKHOLDER, ms);
}

void connector_lock(int ms) {
  std::string lock = uci_pilotrix_relays_aclockconnector_get();
  if (!relay_is_configured(lock)) return;
  relay_close(lock, RELAY_ACLOCKCONNECTOR, ms);
  relay_one_shot(uci_pilotrix_relays_aclockenable_get(), RELAY_ACLOCKENABLE, ms);
}

void connector_unlock(int ms) {
  std::string lock = uci_pilotrix_relays_aclockconnector_get();
  if (!relay_is_configured(lock)) return;
  relay_open(lock, RELAY_ACLOCKCONNECTOR, 0);
  relay_one_shot(uci_pilotrix_relays_aclockenable_get(), RELAY_ACLOCKENABLE, ms);
}

void open_contactors(int check_ms) {
  relay_open(uci_pilotrix_relays_accontactor_get(), RELAY_ACCONTACTOR, check_ms);
  std::string schuko = uci_pilotrix_relays_accontactor_schuko_get();
  if (relay_is_configured(schuko)) relay_open(schuko, RELAY_ACCONTACTOR_SCHUKO, check_ms);
}

bool host_has_cable_holder() {
  std::string h = station::hostname().substr(0, 24);
  return h.size() >= 2 && h[0] == '7' && (h[1] == 'F' || h[1] == 'E' || h[1] == 'D');
}

void check_and_lock_unlock_ac_holder(bool lock) {
  LOGINFO("%s", "check_and_lock_unlock_ac_holder");
  if (!host_has_cable_holder()) return;
  if (!pilotrix_in(pilotrix::available) && !pilotrix_in(pilotrix::warning)) {
    LOGINFO("lock mennekes holder? it's not available or faulted!");
    return;
  }
  if (!relay_is_configured(uci_pilotrix_relays_aclockholder_get())) {
    LOGINFO("lock mennekes holder without lock relay!");
    return;
  }
  if (lock) {
    LOGINFO("lock mennekes holder");
    holder_timer.set(800);
  } else {
    LOGINFO("unlock mennekes holder");
    holder_timer.cancel();
    ac_holder_unlock(350);
  }
}

void check_relay_value_cb(int index) {
  LOGINFO("%s", "check_relay_value_cb");
  if (index == RELAY_ACCONTACTOR) {
    int r = relay_get(uci_pilotrix_relays_accontactor_get());
    bool closed = r != 0;
    LOGINFO("ac contactor preclosed %d", r);
    if (closed) {
      LOGINFO("pwm ac relay 50percent");
      pwm_acrelay_set(50000, 25000);
    }
    if (links().acs_open && links().acs_open()) {
      if (links().acs_start) links().acs_start();
      return;
    }
    int pr = flag(links().phase_r), ps = flag(links().phase_s), pt = flag(links().phase_t);
    char closed_msg[96], open_msg[96];
    std::snprintf(closed_msg, sizeof closed_msg, "ac contactor closed? %d %d %d", pr, ps, pt);
    std::snprintf(open_msg, sizeof open_msg, "ac contactor open? %d %d %d", pr, ps, pt);
    judge(closed, pr || ps || pt, kContactorWarning, closed_msg, open_msg,
          "dont delete contactor ac warning at any state\n reboot cp or reset app to clean warning");
  } else if (index == RELAY_ACCONTACTOR_SCHUKO) {
    int r = relay_get(uci_pilotrix_relays_accontactor_schuko_get());
    bool closed = r != 0;
    int fb = flag(links().schuko_feedback);
    LOGINFO("gpio_schuko_contactor %d preclosed %d", fb, r);
    char closed_msg[64], open_msg[64];
    std::snprintf(closed_msg, sizeof closed_msg, "ac schuko contactor closed? %d", fb);
    std::snprintf(open_msg, sizeof open_msg, "ac schuko contactor open? %d", fb);
    judge(closed, fb != 0, kSchukoWarning, closed_msg, open_msg,
          "dont delete schuko contactor ac warning at any state\n reboot cp or reset app to clean warning");
  }
}

int leds_init() {
  led_red = uci_pilotrix_leds_red_get();
  led_green = uci_pilotrix_leds_green_get();
  led_blue = uci_pilotrix_leds_blue_get();
  return 0;
}

int leds_set() { return 0; }
int leds_off() { return 0; }
