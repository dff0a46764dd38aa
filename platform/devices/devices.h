// Device access: ADC channels in millivolts, PWM channels, LED-class outputs
// and input-event devices, on the kernel's sysfs and /dev/input interfaces.
//
// Every path goes through station::path(), so the same code drives the
// kernel (STATION_ROOT unset) and the simulated hardware of evsim (a tree of
// plain files and sockets under STATION_ROOT). Handles keep only numbers and
// paths: every read opens, reads and closes its file, every write opens,
// writes and closes it, so a value renamed into place is seen at once and a
// simulator watching the files sees each write. A plain file found empty is
// being rewritten (truncated, not yet written): the last whole value read
// from it stands meanwhile, so a value is read whole or not at all.
//
// Names that reach a path (LED names from a package) must match
// [A-Za-z0-9_.:-]+ and hold no ".."; anything else fails like a missing
// device and is logged.
#pragma once

#include <linux/input.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- ADC ----

// The IIO ADC type name.
#define AS_IIO_NAME "iio"

struct as_adc_device;

// Opens ADC device <device> of type "iio" (sys/bus/iio/devices/iio:device<N>)
// or "ads7828" (sys/class/hwmon/hwmon<N>); flags must be 0. nullptr when the
// type is unknown or the device is missing.
as_adc_device *as_adc_open(std::string_view type, int device, int flags);
// The channel's value in millivolts, -1 when it cannot be read. IIO: raw
// value times the channel's scale (in_voltage<C>_scale, else the shared
// in_voltage_scale, else 1), truncated; hwmon: in<C>_input. A channel that
// is a UNIX socket is read by connecting and reading one decimal line.
int as_adc_get_value_in_millivolts(as_adc_device *adc, int channel);
// Releases the handle. Returns 0.
int as_adc_close(as_adc_device *adc);

// ---- PWM ----

struct as_pwm_device;

// Opens channel <channel> of sys/class/pwm/pwmchip<chip>, exporting it when
// it is not yet (waits up to a second for it to appear). nullptr on failure.
as_pwm_device *as_pwm_open(int chip, int channel);
// Sets the period in ns; -1 when it would be below the current duty (the
// kernel refuses that state) or the write fails.
int as_pwm_set_period(as_pwm_device *pwm, unsigned period_ns);
// Sets the high time in ns; -1 when it is above the current period or the
// write fails.
int as_pwm_set_duty(as_pwm_device *pwm, unsigned duty_ns);
// Enables (1) or disables (0) the output. 0 or -1.
int as_pwm_set_state(as_pwm_device *pwm, int enable);
// Releases the handle (the channel stays as it is). Returns 0.
int as_pwm_close(as_pwm_device *pwm);

// ---- LED-class outputs ----

struct as_led_device;

// Opens sys/class/leds/<name>; nullptr when the name is not allowed or no
// output of that name exists.
as_led_device *as_led_open(std::string_view name);
// Switches the output off (0) or on (1). 0, negative on failure.
int as_led_set_brightness(as_led_device *led, int value);
// The current brightness (0 or 1), negative on failure.
int as_led_get_brightness(as_led_device *led);
// One pulse of <ms> milliseconds through the "oneshot" trigger (trigger,
// delay_on, shot); the kernel or the simulator times it. 0, negative on
// failure.
int as_led_one_shot_blinking(as_led_device *led, int ms);
// Releases the handle. 0, negative on failure.
int as_led_close(as_led_device *led);

// ---- input-event devices ----

namespace devices {

// Key-state bitmap of an input device: bit n set while key n is pressed.
constexpr size_t kKeyBytes = 96;
using KeyBitmap = std::array<uint8_t, kKeyBytes>;

// One opened /dev/input/event<N>: a character device (the kernel) or a UNIX
// seqpacket socket (the simulator, whose name and key bitmap are files).
struct InputDevice {
  int fd = -1;
  int number = -1;
  bool simulated = false;

  InputDevice() = default;
  InputDevice(const InputDevice &) = delete;
  InputDevice &operator=(const InputDevice &) = delete;
  InputDevice(InputDevice &&o) noexcept;
  InputDevice &operator=(InputDevice &&o) noexcept;
  ~InputDevice();
  void close();
};

// Opens /dev/input/event<number> read-only. 0, or -1 when it is missing or
// cannot be opened or connected.
int input_open(InputDevice &dev, int number);
// The device's name (EVIOCGNAME, or sys/class/input/event<N>/device/name).
// 0, or -1.
int input_name(const InputDevice &dev, std::string &name);
// The key-state bitmap (EVIOCGKEY, or the file dev/input/event<N>.keys).
// 0, or -1 (the bitmap is then all zero).
int input_keys(const InputDevice &dev, KeyBitmap &keys);
// True when key <code> is set in the bitmap.
bool key_set(const KeyBitmap &keys, unsigned code);
// Reads whole records (at most max of them) into events. Returns their
// count, 0 at the end of the device (the simulator ended), -1 on an error
// (errno EAGAIN when nothing is pending on a non-blocking fd).
int input_read(const InputDevice &dev, std::vector<input_event> &events, size_t max = 32);

// The key-bitmap file beside a simulated device (dev/input/event<N>.keys).
std::string input_keys_path(int number);
// sys/class/input/event<N>/device/name of a simulated device.
std::string input_name_path(int number);

// ---- helpers shared with the simulator ----

// True when name may become part of a path: [A-Za-z0-9_.:-]+ without "..".
bool safe_name(std::string_view name);
// Parses a decimal number of a sysfs value ("  -12\n", "0.805664"); false
// for anything else.
bool parse_number(std::string_view text, double &value);
// Fills a sockaddr_un for path; a path too long for sun_path is reached
// through its directory (/proc/self/fd/<dirfd>/<name>, dirfd returned for the
// caller to close after bind or connect, else -1). Returns the address
// length, or 0 when the path cannot be expressed.
socklen_t unix_address(const std::string &path, struct sockaddr_un &addr, int &dirfd);

}  // namespace devices
