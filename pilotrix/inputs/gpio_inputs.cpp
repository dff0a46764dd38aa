#include "gpio_inputs.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "connectors.h"
#include "dcleakage.h"
#include "devices.h"
#include "links.h"
#include "log.h"
#include "loop.h"
#include "pilotrixfsm.h"
#include "relays.h"
#include "uci_pilotrix.h"
#include "warnings.h"

namespace {
constexpr const char *kW11 = "11 - open door";
constexpr const char *kW10 = "10 - emergency pushbutton";
constexpr const char *kW50 = "50 - schuko circuit breaker tripped";
constexpr const char *kW14 = "14 - surge protection triggered";

devices::InputDevice dev;
loop::Fd watch;
struct codes {
  int door = 255, emergency = 255, r = 255, s = 255, t = 255, schuko = 255, breaker = 255, schuko_fb = 255,
      diff = 255, diff_dc = 255, holder = 255, varistor = 255;
} c;
int phase_r = 0, phase_s = 0, phase_t = 0, schuko_plugged = 0, breaker_ok = 0, schuko_fb = 0;

void read_codes() {
  c.door = uci_pilotrix_gpio_inputs_door_code_get();
  c.emergency = uci_pilotrix_gpio_inputs_manual_emergency_stop_code_get();
  c.r = uci_pilotrix_gpio_inputs_r_code_get();
  c.s = uci_pilotrix_gpio_inputs_s_code_get();
  c.t = uci_pilotrix_gpio_inputs_t_code_get();
  c.schuko = uci_pilotrix_gpio_inputs_schuko_code_get();
  c.breaker = uci_pilotrix_gpio_inputs_magnetotermico_code_get();
  c.schuko_fb = uci_pilotrix_gpio_inputs_schukocontactor_check_code_get();
  c.diff = uci_pilotrix_gpio_inputs_error_diff_code_get();
  c.diff_dc = uci_pilotrix_gpio_inputs_error_diff_DC_code_get();
  c.holder = uci_pilotrix_gpio_inputs_ac_holder_code_get();
  c.varistor = uci_pilotrix_gpio_inputs_error_varistor_code_get();
}

bool in_session_charging() {
  return pilotrix_in(pilotrix::charging) || pilotrix_in(pilotrix::charging_standby);
}

// The removal path of the door and the emergency button; initial: the
// start-up pass (event whatever the state, no dump).
void clear_warning(const char *text, bool initial, bool dump) {
  warnings_del(text);
  warning_journal(text, "off");
  if ((initial || !pilotrix_in(pilotrix::standby)) && links().publish_warning) links().publish_warning(text, false);
  if (warnings_count() > 0) {
    if (dump && !initial) warnings_dump();
    return;
  }
  if (dump && !initial) LOGINFO("event NO WARNINGS");
  pilotrix_post(pilotrix::event_NO_WARNINGS);
}

void raise_warning(const char *text, bool initial) {
  if (!initial) {
    warning_raise(text);
    return;
  }
  warnings_add(text, "pilotrix");
  warning_journal(text, "on");
  if (links().publish_warning) links().publish_warning(text, true);
  pilotrix_post(pilotrix::event_ANY_WARNING);
}

void apply(int code, int value, bool initial) {
  if (code == 255) return;
  if (code == c.door) {
    if (value == 0) {
      LOGINFO("door -> event_ANY_WARNING");
      raise_warning(kW11, initial);
    } else {
      LOGINFO("door -> NO WARNING");
      clear_warning(kW11, initial, true);
    }
  } else if (code == c.emergency) {
    if (value == 0) {
      if (!initial && in_session_charging()) {
        LOGINFO("manual emergency stop -> close session");
        pilotrix_post(pilotrix::event_FORCE_WAITING_UNPLUG);
      }
      LOGINFO("manual_emergency_stop -> event_ANY_WARNING");
      raise_warning(kW10, initial);
    } else {
      LOGINFO("manual_emergency_stop -> NO WARNING");
      clear_warning(kW10, initial, false);
    }
  } else if (code == c.r) {
    phase_r = value == 0;
    LOGINFO("r %d", phase_r);
  } else if (code == c.s) {
    phase_s = value == 0;
    LOGINFO("s %d", phase_s);
  } else if (code == c.t) {
    phase_t = value == 0;
    LOGINFO("t %d", phase_t);
  } else if (code == c.schuko) {
    if (!initial) LOGINFO("schuko %d", value);
    schuko_plugged = value == 0;
    if (schuko_plugged) {
      if (set_plugged_connector(PLUG_SCHUKO, PLUG_SCHUKO)) pilotrix_post(pilotrix::event_SCHUKO_PLUGGED);
    } else if (set_plugged_connector(PLUG_NONE, PLUG_SCHUKO)) {
      pilotrix_post(pilotrix::event_SCHUKO_UNPLUGGED);
    }
    if (connectors().multiple) magnetotermico_error_check(false);
  } else if (code == c.breaker) {
    breaker_ok = value != 0;
    LOGINFO("magnetotermico %d", breaker_ok);
    if (connectors().multiple) magnetotermico_error_check(true);
  } else if (code == c.schuko_fb) {
    schuko_fb = value == 0;
    if (initial)
      LOGINFO("schuko_contactor_check %d value %d", schuko_fb, value);
    else
      LOGINFO("schuko_contactor_check %d", schuko_fb);
  } else if (code == c.diff) {
    dcleakage_error_line(value);
  } else if (code == c.diff_dc) {
    dcleakage_alarm_line(value, initial);
  } else if (code == c.holder) {
    check_and_lock_unlock_ac_holder(value != 0);
  } else if (code == c.varistor) {
    if (value != 0) {
      LOGERR("\x1b[31mVaristor ERROR\x1b[0m");
      warning_journal(kW14, "on");
    } else {
      LOGINFO("\x1b[32mVaristor OK\x1b[0m");
      warning_journal(kW14, "off");
    }
  }
}

void inputs_cb(loop::Fd &w, unsigned) {
  std::vector<input_event> events;
  int n = devices::input_read(dev, events, 32);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n == 0 || w.eof || w.error || (n < 0 && errno == ENODEV)) {
    // The device went away: it would report so at every turn of the loop,
    // and without it the outlet is not safe to run.
    LOGERR("%s: error reading", "inputs_cb");
    w.remove();
    LOGERR("input device lost -> exit and retry.");
    std::exit(255);
  }
  if (n < 0) {
    // A short or failed read: that read is dropped, the watch stays.
    LOGINFO("%s: error reading", "inputs_cb");
    return;
  }
  for (const input_event &e : events) {
    LOGINFO("code %d , value %02x", e.code, e.value);
    if (e.type == 0 || (e.type == 4 && (e.code == 3 || e.code == 4)) || e.code == 255) continue;
    apply(e.code, e.value, false);
  }
}
}  // namespace

int gpio_inputs_open() {
  std::string want = uci_pilotrix_gpio_inputs_input_device_get();
  read_codes();
  for (int n = 0; n < 8; n++) {
    devices::InputDevice d;
    if (devices::input_open(d, n) != 0) {
      std::fprintf(stderr, "error %s opening /dev/input/event%d\n", "gpio_inputs_open", n);
      continue;
    }
    std::string name;
    devices::input_name(d, name);
    if (name.size() > 256) name.resize(256);
    LOGINFO("Input device name: \"%s\"\n", name.c_str());
    if (name != want) continue;
    LOGINFO("Found: \"%s\"\n", name.c_str());
    dev = std::move(d);
    watch.fd = dev.fd;
    watch.cb = inputs_cb;
    LOGINFO("rst keys: %d %d %d", c.r, c.s, c.t);
    return dev.fd;
  }
  return -1;
}

void gpio_inputs_close() {
  watch.remove();
  dev.close();
}

// Start-up adds the watch to the loop once the machine runs.
int gpio_inputs_fd() { return dev.fd; }

void gpio_inputs_init_all_values() {
  devices::KeyBitmap keys{};
  if (dev.fd >= 0) devices::input_keys(dev, keys);
  read_codes();
  for (unsigned code = 0; code < 768; code++) {
    if (code == 255) continue;
    apply(static_cast<int>(code), devices::key_set(keys, code) ? 1 : 0, true);
  }
  if (dev.fd >= 0 && !watch.registered()) watch.add(loop::READ);
}

void gpio_inputs_apply(int code, int value) { apply(code, value, false); }

void magnetotermico_error_check(bool from_breaker) {
  if (!breaker_ok) LOGINFO("magnetotermico -> event_ANY_WARNING");
  if (!breaker_ok && schuko_plugged) {
    warning_raise(kW50);
    return;
  }
  LOGINFO("magnetotermico -> NO WARNING");
  warnings_del(kW50);
  if (from_breaker && breaker_ok) {
    LOGINFO("magnetotermico csv off");
    warning_journal(kW50, "off");
  }
  if (!pilotrix_in(pilotrix::standby) && links().publish_warning) links().publish_warning(kW50, false);
  if (warnings_count() > 0) {
    warnings_dump();
  } else {
    LOGINFO("event NO WARNINGS");
    pilotrix_post(pilotrix::event_NO_WARNINGS);
  }
}

int gpio_input_r() { return phase_r; }
int gpio_input_s() { return phase_s; }
int gpio_input_t() { return phase_t; }
int gpio_input_schuko() { return schuko_plugged; }
int gpio_input_schukocontactor_check() { return schuko_fb; }
int gpio_input_error_diff_dc_code() { return uci_pilotrix_gpio_inputs_error_diff_code_get(); }

void gpio_inputs_links_install() {
  links().phase_r = gpio_input_r;
  links().phase_s = gpio_input_s;
  links().phase_t = gpio_input_t;
  links().schuko_feedback = gpio_input_schukocontactor_check;
}
