/*
 * Maps device numbers and names to paths under station::path() and trades short decimal texts with
 * the entries found there. ADC, PWM and LED calls go through read_number and write_value, whose
 * reads accept either a plain file or a socket. Input devices instead hold one open descriptor,
 * and the kind of node met by input_open decides whether later name and key queries use ioctls or
 * files. The handles share one piece of state, a mutex-guarded table of last good file values. PWM
 * setters check the opposite setting first, so the order of period and duty changes matters.
 */
#include "devices.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "log.h"
#include "root.h"

namespace devices {

// A slash is outside the allowed set, so an accepted name stays one path component. The ranges are
// spelled out in ASCII, which keeps the result independent of the locale.
bool safe_name(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool parse_number(std::string_view text, double &value) {
  size_t b = 0, e = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (b < e && space(text[b])) b++;
  while (e > b && space(text[e - 1])) e--;
  // The empty case must leave here, because the sign test below reads s[0].
  if (b == e || e - b > 40) return false;
  std::string s(text.substr(b, e - b));
  // Only plain decimal forms: sign, digits, one point.
  size_t i = 0;
  if (s[i] == '-' || s[i] == '+') i++;
  bool digits = false, point = false;
  for (; i < s.size(); i++) {
    if (s[i] >= '0' && s[i] <= '9') digits = true;
    else if (s[i] == '.' && !point) point = true;
    else return false;
  }
  // Catches texts such as "-" or "." that pass the loop without a digit; "5." and ".5" are
  // accepted.
  if (!digits) return false;
  char *end = nullptr;
  // strtod follows the locale's decimal point. Where that is a comma it stops at the '.', and the
  // end check then rejects the text instead of returning a cut value.
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return false;
  // Assigned only on success, so a caller's preset value survives a failed parse.
  value = v;
  return true;
}

socklen_t unix_address(const std::string &path, struct sockaddr_un &addr, int &dirfd) {
  dirfd = -1;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string p = path;
  // The comparison is >= because the terminating zero needs a byte too: with a 108-byte sun_path,
  // 107 characters still fit.
  if (p.size() >= sizeof addr.sun_path) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return 0;
    std::string dir = slash == 0 ? "/" : p.substr(0, slash);
    // O_PATH is enough, since the descriptor only names the directory. It has to stay open until
    // bind or connect has resolved the /proc path.
    dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return 0;
    p = "/proc/self/fd/" + std::to_string(dirfd) + "/" + p.substr(slash + 1);
    // The file name alone may still be too long. With dirfd 7 the prefix "/proc/self/fd/7/" takes
    // 16 characters, which leaves 91 for the name.
    if (p.size() >= sizeof addr.sun_path) {
      ::close(dirfd);
      dirfd = -1;
      return 0;
    }
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  // The extra byte counts the terminating zero, already in place from the memset.
  return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + p.size() + 1);
}

namespace {

// Connects a UNIX socket of the given type to path; -1 on failure.
int unix_connect(const std::string &path, int type) {
  struct sockaddr_un addr;
  int dirfd = -1;
  socklen_t len = unix_address(path, addr, dirfd);
  if (len == 0) return -1;
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (dirfd >= 0) ::close(dirfd);
    return -1;
  }
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), len);
  } while (r < 0 && errno == EINTR);
  // Saved because the close calls below may overwrite errno before the caller reads it.
  int err = errno;
  if (dirfd >= 0) ::close(dirfd);
  if (r < 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool is_socket(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool is_dir(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Reads one decimal line from a socket channel, waiting at most 200 ms.
bool read_socket_line(const std::string &path, std::string &out) {
  int fd = unix_connect(path, SOCK_STREAM);
  if (fd < 0) return false;
  out.clear();
  // One deadline covers the whole line, so a peer sending byte by byte cannot stretch the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  bool ok = false;
  // If 64 bytes arrive without a newline, the loop ends with ok still false.
  while (out.size() < 64) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    // A timeout fails even when some digits have arrived, since "12" might be the start of "1234".
    if (r <= 0) break;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A peer that sends "512" and closes without a newline still delivers a value; closing
      // without data is a failure.
      ok = !out.empty();
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.find('\n') != std::string::npos) {
      // Drops the newline and whatever followed it in the same read.
      out.resize(out.find('\n'));
      ok = true;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// Reads a file to its end (at most 4 KiB); false when it cannot be opened.
bool read_file(const std::string &path, std::string &out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 4096) break;
  }
  ::close(fd);
  return true;
}

// The last whole value read from each plain file.
struct LastValues {
  // Guards values, which threads using different handles may reach at once.
  std::mutex mutex;
  std::unordered_map<std::string, std::string> values;
};
LastValues &last_values() {
  // Created on first use and never destroyed, so a thread still reading during process exit finds
  // a valid table.
  static LastValues *v = new LastValues;
  return *v;
}

// Reads a small sysfs value (a file, or a socket channel); false when absent.
// A writer of a plain file (the simulator's tree) truncates it, then writes
// the value: a file found empty is being rewritten, and the last whole value
// read from it stands until the rewrite is done (sysfs files are never
// empty). A value is thus read whole or not at all.
bool read_value(const std::string &path, std::string &out) {
  // Sockets bypass the table: a failed socket read is reported and never replaced by an older
  // value.
  if (is_socket(path)) return read_socket_line(path, out);
  for (int tries = 0; tries < 10; tries++) {
    // A file that cannot be opened fails at once, so a removed device does not live on through its
    // remembered value.
    if (!read_file(path, out)) return false;
    if (!out.empty()) break;
    // Ten tries at 50 microseconds give a writer at least half a millisecond before the remembered
    // value is used.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  LastValues &last = last_values();
  std::lock_guard lock(last.mutex);
  // Without a remembered value the result is true with empty text, which read_number then rejects
  // in parse_number.
  if (out.empty()) {
    auto it = last.values.find(path);
    if (it != last.values.end()) out = it->second;
    return true;
  }
  // Bounds the table at 1024 paths. Clearing it loses only the fallback for files found empty
  // before their next good read.
  if (last.values.size() >= 1024 && !last.values.count(path)) last.values.clear();
  last.values[path] = out;
  return true;
}

bool read_number(const std::string &path, double &v) {
  std::string text;
  return read_value(path, text) && parse_number(text, v);
}

// Opens, writes and closes: one complete write per value. A missing file is
// an error (sysfs creates nothing).
int write_value(const std::string &path, const std::string &text) {
  // The truncation leaves the file empty for a moment, which is the state read_value retries on.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  int rc = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      rc = -1;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Some write errors surface only at close, so its result counts, without hiding an earlier
  // failure.
  if (::close(fd) != 0 && rc == 0) rc = -1;
  return rc;
}

}  // namespace

// ---- input devices ----

InputDevice::InputDevice(InputDevice &&o) noexcept : fd(o.fd), number(o.number), simulated(o.simulated) {
  // Ownership moves with the descriptor; otherwise both destructors would close the same number.
  o.fd = -1;
}

InputDevice &InputDevice::operator=(InputDevice &&o) noexcept {
  // On self-assignment, close() would discard the very descriptor about to be taken over.
  if (this != &o) {
    close();
    fd = o.fd;
    number = o.number;
    simulated = o.simulated;
    o.fd = -1;
  }
  return *this;
}

InputDevice::~InputDevice() { close(); }

void InputDevice::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string input_keys_path(int number) {
  return station::path("/dev/input/event" + std::to_string(number) + ".keys");
}

std::string input_name_path(int number) {
  return station::path("/sys/class/input/event" + std::to_string(number) + "/device/name");
}

int input_open(InputDevice &dev, int number) {
  // The old device is released first, so a failed open leaves dev closed, not on its previous
  // device.
  dev.close();
  if (number < 0) return -1;
  std::string path = station::path("/dev/input/event" + std::to_string(number));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  int fd;
  if (S_ISSOCK(st.st_mode)) {
    // A seqpacket socket keeps message boundaries, so event records are not run together as on a
    // stream.
    fd = unix_connect(path, SOCK_SEQPACKET);
    dev.simulated = true;
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    dev.simulated = false;
  }
  if (fd < 0) return -1;
  dev.fd = fd;
  dev.number = number;
  return 0;
}

int input_name(const InputDevice &dev, std::string &name) {
  name.clear();
  if (dev.fd < 0) return -1;
  if (dev.simulated) {
    std::string text;
    if (!read_value(input_name_path(dev.number), text)) return -1;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() > 255) text.resize(255);
    name = text;
    return 0;
  }
  char buf[256] = {};
  // One byte less than the zero-filled buffer is offered, so a terminator remains even for a name
  // that fills it.
  if (::ioctl(dev.fd, EVIOCGNAME(sizeof buf - 1), buf) < 0) return -1;
  name = buf;
  return 0;
}

int input_keys(const InputDevice &dev, KeyBitmap &keys) {
  keys.fill(0);
  if (dev.fd < 0) return -1;
  if (dev.simulated) {
    int fd = ::open(input_keys_path(dev.number).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n;
    do {
      n = ::read(fd, keys.data(), keys.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // Exactly 96 bytes must arrive; a shorter read may have filled part of the bitmap, so it is
    // zeroed again.
    if (n != static_cast<ssize_t>(keys.size())) {
      keys.fill(0);
      return -1;
    }
    return 0;
  }
  if (::ioctl(dev.fd, EVIOCGKEY(keys.size()), keys.data()) < 0) return -1;
  return 0;
}

bool key_set(const KeyBitmap &keys, unsigned code) {
  // 96 bytes cover codes 0 to 767, and higher ones read as not pressed. Code 30 is bit 6 of byte
  // 3.
  if (code >= keys.size() * 8) return false;
  return (keys[code / 8] >> (code % 8)) & 1;
}

int input_read(const InputDevice &dev, std::vector<input_event> &events, size_t max) {
  events.clear();
  if (dev.fd < 0 || max == 0) {
    errno = EBADF;
    return -1;
  }
  // Sized to max so that read can fill the records in place; trimmed below to those received.
  events.resize(max);
  ssize_t n;
  do {
    n = ::read(dev.fd, events.data(), max * sizeof(input_event));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    events.clear();
    return -1;
  }
  // With 24-byte records, 50 bytes give 2 records, and the odd 2 bytes are logged and dropped.
  size_t whole = static_cast<size_t>(n) / sizeof(input_event);
  if (static_cast<size_t>(n) % sizeof(input_event) != 0)
    LOGERR("event%d: %zd bytes is not a whole number of records", dev.number, n);
  events.resize(whole);
  // Bytes without one whole record become EIO, because a return of 0 would mean the end of the
  // device.
  if (n > 0 && whole == 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(whole);
}

}  // namespace devices

using devices::read_number;
using devices::write_value;

// ---- ADC ----

struct as_adc_device {
  // Selects the file names used for reading and whether a scale is applied.
  bool iio = true;
  int number = 0;
  std::string dir;
};

as_adc_device *as_adc_open(std::string_view type, int device, int flags) {
  if (device < 0 || flags != 0) return nullptr;
  auto *adc = new as_adc_device;
  adc->number = device;
  if (type == AS_IIO_NAME) {
    adc->iio = true;
    adc->dir = station::path("/sys/bus/iio/devices/iio:device" + std::to_string(device));
  } else if (type == "ads7828") {
    adc->iio = false;
    adc->dir = station::path("/sys/class/hwmon/hwmon" + std::to_string(device));
  } else {
    LOGERR("adc: unknown type");
    delete adc;
    return nullptr;
  }
  // Only the directory is checked here; a missing channel shows up when it is read.
  if (!devices::is_dir(adc->dir)) {
    LOGERR("adc: no device %s", adc->dir.c_str());
    delete adc;
    return nullptr;
  }
  return adc;
}

int as_adc_get_value_in_millivolts(as_adc_device *adc, int channel) {
  if (adc == nullptr || channel < 0) return -1;
  std::string c = std::to_string(channel);
  double raw = 0;
  if (!adc->iio) {
    if (!read_number(adc->dir + "/in" + c + "_input", raw)) return -1;
    // hwmon values are already in millivolts. The clamp comes before the cast because converting
    // an out-of-range double to int is undefined.
    return static_cast<int>(std::trunc(std::clamp(raw, double(INT_MIN), double(INT_MAX))));
  }
  if (!read_number(adc->dir + "/in_voltage" + c + "_raw", raw)) return -1;
  double scale = 1;
  // The channel's own scale wins over the shared one, which is read only if the first fails.
  if (!read_number(adc->dir + "/in_voltage" + c + "_scale", scale) &&
      !read_number(adc->dir + "/in_voltage_scale", scale))
    scale = 1;
  // Truncated, not rounded: raw 2048 at scale 0.805664 is 1649.999872 and yields 1649.
  double mv = std::trunc(raw * scale);
  if (!std::isfinite(mv)) return -1;
  return static_cast<int>(std::clamp(mv, double(INT_MIN), double(INT_MAX)));
}

int as_adc_close(as_adc_device *adc) {
  delete adc;
  return 0;
}

// ---- PWM ----

struct as_pwm_device {
  std::string dir;  // .../pwmchip<C>/pwm<N>
};

as_pwm_device *as_pwm_open(int chip, int channel) {
  if (chip < 0 || channel < 0) return nullptr;
  std::string chipdir = station::path("/sys/class/pwm/pwmchip" + std::to_string(chip));
  if (!devices::is_dir(chipdir)) {
    LOGERR("pwm: no chip %s", chipdir.c_str());
    return nullptr;
  }
  std::string dir = chipdir + "/pwm" + std::to_string(channel);
  // A channel already exported is used as it stands, since the kernel refuses a second export.
  if (!devices::exists(dir + "/duty_cycle")) {
    if (write_value(chipdir + "/export", std::to_string(channel)) != 0) {
      LOGERR("pwm: cannot export %s", dir.c_str());
      return nullptr;
    }
    // The kernel makes the channel at once; a simulator within a few ms,
    // or seconds on a busy machine: the bound only stops a hang.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!devices::exists(dir + "/duty_cycle")) {
      if (std::chrono::steady_clock::now() > end) {
        LOGERR("pwm: %s did not appear after export", dir.c_str());
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return new as_pwm_device{dir};
}

int as_pwm_set_period(as_pwm_device *pwm, unsigned period_ns) {
  if (pwm == nullptr) return -1;
  double duty = 0;
  // An unreadable duty does not block the change. To go from duty 1500000 to period 1000000, lower
  // the duty first.
  if (read_number(pwm->dir + "/duty_cycle", duty) && duty > period_ns) {
    LOGERR("pwm: period %u below duty %.0f refused", period_ns, duty);
    return -1;
  }
  return write_value(pwm->dir + "/period", std::to_string(period_ns));
}

int as_pwm_set_duty(as_pwm_device *pwm, unsigned duty_ns) {
  if (pwm == nullptr) return -1;
  double period = 0;
  // Here the period must be readable. While it reads 0, only duty 0 passes, so a new channel needs
  // its period set first.
  if (!read_number(pwm->dir + "/period", period)) return -1;
  if (duty_ns > period) {
    LOGERR("pwm: duty %u above period %.0f refused", duty_ns, period);
    return -1;
  }
  return write_value(pwm->dir + "/duty_cycle", std::to_string(duty_ns));
}

int as_pwm_set_state(as_pwm_device *pwm, int enable) {
  if (pwm == nullptr) return -1;
  return write_value(pwm->dir + "/enable", enable ? "1" : "0");
}

int as_pwm_close(as_pwm_device *pwm) {
  delete pwm;
  return 0;
}

// ---- LED ----

struct as_led_device {
  std::string dir;
};

as_led_device *as_led_open(std::string_view name) {
  if (!devices::safe_name(name)) {
    // The precision bounds the output, as a string_view need not end in a zero.
    LOGERR("led: name not allowed: \"%.*s\"", static_cast<int>(std::min<size_t>(name.size(), 64)),
           name.data());
    return nullptr;
  }
  std::string dir = station::path("/sys/class/leds/" + std::string(name));
  if (!devices::exists(dir + "/brightness")) return nullptr;
  return new as_led_device{dir};
}

int as_led_set_brightness(as_led_device *led, int value) {
  if (led == nullptr) return -1;
  // Any nonzero value is written as "1", so 255 does not mean full brightness here.
  return write_value(led->dir + "/brightness", value ? "1" : "0");
}

int as_led_get_brightness(as_led_device *led) {
  if (led == nullptr) return -1;
  double v = 0;
  if (!read_number(led->dir + "/brightness", v)) return -1;
  return v > 0 ? 1 : 0;
}

int as_led_one_shot_blinking(as_led_device *led, int ms) {
  if (led == nullptr || ms <= 0) return -1;
  // The trigger goes first, because the kernel creates delay_on and shot only once "oneshot" is
  // active. A later failure leaves that trigger selected.
  if (write_value(led->dir + "/trigger", "oneshot") != 0) return -1;
  if (write_value(led->dir + "/delay_on", std::to_string(ms)) != 0) return -1;
  if (write_value(led->dir + "/shot", "1") != 0) return -1;
  return 0;
}

int as_led_close(as_led_device *led) {
  // Null is an error here, whereas the ADC and PWM close calls accept it and return 0.
  if (led == nullptr) return -1;
  delete led;
  return 0;
}
