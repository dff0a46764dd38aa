#include "gpio_inputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "devices.h"
#include "log.h"
#include "loop.h"
#include "uci_wattlind.h"
#include "warnings_table.h"
#include "wattlind.h"
#include "wattlind_ubus.h"

namespace {
devices::InputDevice gpio_dev;
loop::Fd gpio_watch;
int fan_error_flag = 0;
constexpr const char *kFanWarning = "37 - fan comm error";
constexpr int kInputDevices = 8;

void send_all_meters(const char *text, bool onoff) {
  int count = uci_wattlind_internal_powermeters_get();
  for (int i = 0; i < count && i < kWattlindMaxMeters; ++i)
    ubus_send_warning_event(uci_wattlind_powermeter_publisher_get(i), text, onoff);
}

void inputs_cb() {
  std::vector<input_event> events;
  int n = devices::input_read(gpio_dev, events, 32);
  if (n < 0 && errno == EAGAIN) return;
  if (n <= 0) {
    LOGERR("%s: error reading", __func__);
    if (n == 0 || gpio_watch.eof) {
      // The device went away: stop watching it.
      gpio_watch.remove();
      gpio_dev.close();
    }
    return;
  }
  unsigned key = uci_wattlind_gpio_inputs_fan_status_key_get();
  for (const input_event &ev : events) {
    if (ev.type == EV_SYN) continue;
    if (ev.type == EV_MSC && (ev.code == 3 || ev.code == 4)) continue;
    if (ev.code != key || ev.value == fan_error_flag) continue;
    fan_error_flag = ev.value != 0;
    if (ev.value != 0)
      add_fan_error(kFanWarning);
    else
      remove_fan_error(kFanWarning);
  }
}
}  // namespace

void add_fan_error(const char *text) {
  LOGWARN("%s", text);
  if (warnings_find(text, "wattlind")) return;
  warnings_add(text, "wattlind");
  send_all_meters(text, true);
}

void remove_fan_error(const char *text) {
  LOGNOTICE("Recovered from %s", text);
  warnings_remove(text);
  send_all_meters(text, false);
}

int gpio_inputs_open() {
  for (int n = 0; n < kInputDevices; ++n) {
    devices::InputDevice dev;
    if (devices::input_open(dev, n) != 0) {
      fprintf(stderr, "error %s opening /dev/input/event%d. errno: %i %s\n", __func__, n, errno, strerror(errno));
      continue;
    }
    std::string name;
    devices::input_name(dev, name);
    LOGINFO("Input device name: %s", name.c_str());
    if (name != "gpio_keys") continue;
    LOGINFO("Found: %s", name.c_str());
    gpio_dev = std::move(dev);
    gpio_watch.fd = gpio_dev.fd;
    gpio_watch.cb = [](loop::Fd &, unsigned) { inputs_cb(); };
    gpio_watch.add(loop::READ);
    return gpio_dev.fd;
  }
  return -1;
}

int gpio_inputs_get_fd() { return gpio_dev.fd; }

void gpio_inputs_close() {
  gpio_watch.remove();
  gpio_dev.close();
}

void gpio_inputs_init_all_values() {
  devices::KeyBitmap keys{};
  devices::input_keys(gpio_dev, keys);
  bool fault = devices::key_set(keys, uci_wattlind_gpio_inputs_fan_status_key_get());
  fan_error_flag = fault ? 1 : 0;
  std::string sn = wattlind_hostname();
  if (fault) {
    LOGWARN("%s", kFanWarning);
    warnings_add(kFanWarning, "wattlind");
    ubus_send_warning_event(sn, kFanWarning, true);
  } else {
    LOGNOTICE("Recovered from %s", kFanWarning);
    warnings_remove(kFanWarning);
    ubus_send_warning_event(sn, kFanWarning, false);
  }
}
