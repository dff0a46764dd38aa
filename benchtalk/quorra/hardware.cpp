// The bench's access to the board: key inputs, LED-class outputs, PWM
// channels, the two ADCs, and the one-shot tests of the board's interfaces
// (input device, metering chips, cellular address, display, power-line
// link, RS-485 loop-back, USB stick, card reader, LAN address).
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "benchtalk.h"
#include "commands.h"
#include "devices.h"
#include "log.h"
#include "root.h"

#ifndef BENCHTALK_PING_TARGET
// The build can define another target. tst_ip3g pings it once and words its answer by whether a
// reply came.
#define BENCHTALK_PING_TARGET "8.8.8.8"
#endif

namespace benchtalk {

namespace {

constexpr int kWaitMs = 10000;      // USB stick and card waits
constexpr int kMuxSettleMs = 100;   // after switching the multiplexer
constexpr int kRs485WaitMs = 2000;  // loop-back read bound
constexpr double kAdc = 0.0012079;
constexpr double kPilot = 0.01536;

// Each number is the key code the input device reports and also the index into hw.state, so a new
// entry must lie between kInputFirst and kInputLast. "config1" is code 2 and is read from
// hw.state[2].
const scpi::Choice scpi_dig_pin_input[] = {
    {"config1", 2}, {"config2", 3}, {"config3", 4}, {"config4", 5}, {"config5", 6}, {"config6", 7},
    {"config7", 8}, {"config8", 9}, {"lockpositionleft", 16}, {"lockpositionright", 17}, {"fanwarning", 18},
    {"freeinputleft", 19}, {"freeinputright", 20}, {"errordifleft", 21}, {"errordifdcleft", 22},
    {"errordifacleft", 23}, {"errordifright", 24}, {"errordifdcright", 25}, {"errordifacright", 30},
    {"schukoleft", 31}, {"schukoright", 32}, {"validationleft", 33}, {"validationright", 34},
    {"detvacleftrout", 35}, {"detvacleftsout", 36}, {"detvaclefttout", 37}, {"detvacrightrout", 38},
    {"detvacrightsout", 44}, {"detvacrighttout", 45},
};
// These bound the key codes inputs_cb stores. kInputLast also sizes hw.state, so raising it for a
// new input grows the array with it.
constexpr int kInputFirst = 2, kInputLast = 45;

// The position of a name is its tag in DIG:PIN, and the name itself is what as_led_open gets.
// output_choices counts 32 entries, so adding or removing one means changing that bound too.
const char *const kOutputs[] = {
    "anamux", "touchreset", "lockleft", "enableleft", "lockright", "enableright", "enablecharger",
    "lowisetcharger", "bleft", "rleft", "gleft", "bright", "rright", "gright", "difftestleft",
    "difftestright", "freeoutputleft", "enablerelayschukoright", "resetmeterleft", "resetmeterright",
    "reseterror", "seterror", "enablerelayleft", "enablerelayright", "lcdenable", "plcresetleft",
    "plcresetright", "resetmodem", "resetrfid", "resethub", "enablebacklight", "enablegpio",
};
std::vector<scpi::Choice> output_choices() {
  std::vector<scpi::Choice> v;
  for (int i = 0; i < 32; i++) v.push_back({kOutputs[i], i});
  return v;
}
const std::vector<scpi::Choice> scpi_dig_pin_output = output_choices();

struct PwmStart {
  const char *name;
  unsigned period, duty;
};
// The index is both the channel number passed to as_pwm_open and the tag in scpi_pwm_output, so
// both tables must keep the same order. The duty is in the units of the period: relays start at
// 25000 of 50000, which is half. The 2000000 of the two pilots is above the limit in
// pwm_output_init, so no starting duty is written for them.
const PwmStart kPwms[] = {
    {"pilot1", 1000000, 2000000}, {"relays", 50000, 25000},   {"pilot2", 1000000, 2000000},
    {"fan", 1000000, 1000000},    {"led1", 100000, 100000}, {"led2", 100000, 100000},
};
const scpi::Choice scpi_pwm_output[] = {{"pilot1", 0}, {"relays", 1}, {"pilot2", 2},
                                        {"fan", 3},    {"led1", 4},   {"led2", 5}};

// The tags pick the conversion in analog_pin_get. 10 to 25 are the sixteen multiplexer inputs,
// where tag - 10 is the select number, so TEA1_IN6 (15) is input 5. The others are matched one by
// one.
const scpi::Choice scpi_analog_pin_input[] = {
    {"amb_temp", 0},      {"pwm_out_dif1", 1},   {"v_ultracaps", 2},     {"pwm_out_dif2", 3},
    {"pilot1", 4},        {"pilot2", 5},         {"v_pc1_peak", 6},      {"v_pc1_peak_neg", 7},
    {"v_pc2_peak", 8},    {"v_pc2_peak_neg", 9}, {"TEA1_IN1", 10},       {"TEA1_IN2", 11},
    {"TEA1_IN3", 12},     {"TEA1_IN4", 13},      {"TEA1_IN5", 14},       {"TEA1_IN6", 15},
    {"TEA1_IN7", 16},     {"TEA1_IN8", 17},      {"TEA1_IN9", 18},       {"TEA1_IN10", 19},
    {"TEA1_IN11", 20},    {"TEA1_IN12", 21},     {"TEA1_IN13", 22},      {"TEA1_IN14", 23},
    {"TEA1_IN15", 24},    {"TEA1_IN16", 25},     {"PWM_FAN", 30},        {"PWM_LED1", 31},
    {"PWM_LED2", 32},
};

const scpi::Choice kMeters[] = {{"meter1", 0}, {"meter2", 1}};
const scpi::Choice kPlcs[] = {{"plc1", 0}, {"plc2", 1}};

// State shared by the event handlers, the loop callbacks and the commands. There is one wait timer
// and one waiting callback, so only one command can be pending on them at a time.
struct Hardware {
  devices::InputDevice keys;
  bool keys_open = false;
  loop::Fd keys_watch;
  // Last level of each input, by key code. It starts at 0, so an input that has sent no event yet
  // answers 0 to DIG:PIN?.
  uint8_t state[kInputLast + 1] = {};
  as_adc_device *pilot_adc = nullptr;
  as_adc_device *second_adc = nullptr;
  as_pwm_device *pwm[6] = {};
  // Period set for each channel at start; PWM:DUTY turns a percentage into a duty with it.
  unsigned period[6] = {};
  std::string uid;       // card of the last "rfid.tag" event
  std::string pendrive;  // mount of the last "mountd" event
  // a command waiting for an event or a time
  loop::Timeout wait;
  // Empty when no command waits. Whoever ends the wait takes it out or clears it, so that the
  // timer and an event can't both answer the same command.
  std::function<void(bool by_event)> waiting;
  // RS-485 loop-back in progress
  int tx = -1, rx = -1;
  loop::Fd rx_watch;
  std::string got;
};
Hardware hw;

// Runs when the key device is readable and copies its events into hw.state, from which DIG:PIN?
// answers without touching the device. At end of file or on a real error it drops the watch before
// closing the descriptor; from then on TST:I2C reports "nok" and the inputs keep their last
// levels.
void inputs_cb() {
  std::vector<input_event> events;
  int n = devices::input_read(hw.keys, events, 512 / sizeof(input_event));
  if (n == 0 || (n < 0 && errno != EAGAIN)) {
    LOGERR("key input device closed");
    hw.keys_watch.remove();
    hw.keys.close();
    hw.keys_open = false;
    return;
  }
  for (const auto &e : events) {
    if (e.type == 0) continue;
    // Raw and scan codes of EV_MSC events have the numbers 3 and 4, which fall in the accepted
    // range. Without this skip they would overwrite the levels of config2 and config3.
    if (e.type == EV_MSC && (e.code == 3 || e.code == 4)) continue;
    // The range check also protects the array index on the next line: hw.state has kInputLast + 1
    // entries.
    if (e.code < kInputFirst || e.code > kInputLast) continue;
    hw.state[e.code] = e.value == 0 ? 1 : 0;  // inputs read 0 while their key is pressed
  }
}

// Looks through input devices 0 to 2 for the one named "keyspolled" and stops at the first match.
// If none is found keys_open stays false, which is what tst_i2c reports.
void gpio_inputs_open() {
  for (int i = 0; i < 3; i++) {
    devices::InputDevice d;
    if (devices::input_open(d, i) != 0) {
      std::fprintf(stderr, "error %s %s\n", __func__, std::strerror(errno));
      return;
    }
    std::string name;
    if (devices::input_name(d, name) == 0 && name == "keyspolled") {
      hw.keys = std::move(d);
      hw.keys_open = true;
      // The descriptor is taken from hw.keys because d has just been moved from.
      hw.keys_watch.fd = hw.keys.fd;
      hw.keys_watch.cb = [](loop::Fd &, unsigned) { inputs_cb(); };
      hw.keys_watch.add(loop::READ);
      return;
    }
  }
}

// Opens a channel and starts it with its period and duty. Only a failed open leaves
// hw.pwm[channel] null, which scpi_pwm_set_duty checks; the later failures are logged and the
// channel stays usable.
void pwm_output_init(unsigned period, unsigned duty, int channel) {
  as_pwm_device *p = as_pwm_open(channel, 0);
  if (p == nullptr) {
    LOGERR("pwm %d: cannot open", channel);
    return;
  }
  if (as_pwm_set_period(p, period) != 0) LOGERR("pwm %d: cannot set the period", channel);
  // A duty above 1000000 means "leave it alone". Both pilot entries use 2000000 for this, while
  // the fan's 1000000 is still written.
  if (duty <= 1000000 && as_pwm_set_duty(p, duty) != 0) LOGERR("pwm %d: cannot set the duty", channel);
  if (as_pwm_set_state(p, 1) != 0) LOGERR("pwm %d: cannot enable", channel);
  hw.pwm[channel] = p;
  hw.period[channel] = period;
}

// Sets an output by name; false when it cannot be opened or set.
bool output_set(const char *name, int value) {
  as_led_device *led = as_led_open(name);
  if (led == nullptr) return false;
  bool ok = as_led_set_brightness(led, value) == 0;
  as_led_close(led);
  return ok;
}

// A reading in millivolts; false on a failed read.
bool adc_read(as_adc_device *adc, int channel, double &mv) {
  if (adc == nullptr) return false;
  int v = as_adc_get_value_in_millivolts(adc, channel);
  // -1 is the library's failure mark here, so it can't be told from a reading of -1 mV. mv is left
  // unchanged on failure.
  if (v == -1) return false;
  mv = v;
  return true;
}

// Starts a wait of ms; done(by_event) runs when an event ends it or the
// time has passed.
void wait_for(int ms, std::function<void(bool)> done) {
  // The slot is single: a new wait replaces the callback of an earlier one, whose command would
  // then never be completed. Start one only when nothing is pending.
  hw.waiting = std::move(done);
  hw.wait.cb = [](loop::Timeout &) {
    // The callback is moved out and the slot cleared before it runs, so the callback may itself
    // start another wait without having it wiped afterwards.
    auto d = std::move(hw.waiting);
    hw.waiting = nullptr;
    if (d) d(false);
  };
  hw.wait.set(ms);
}

// Called by the event handlers after they have stored their data. It does nothing when no command
// waits; otherwise it stops the timer first, so that the callback runs just once.
void end_wait() {
  if (!hw.waiting) return;
  hw.wait.cancel();
  auto d = std::move(hw.waiting);
  hw.waiting = nullptr;
  d(true);
}

// The channels selected by the multiplexer lines for input n (0..15): a
// select output is on when its bit of n is 0.
const char *const kSelects[4] = {"bright", "rright", "gright", "bleft"};

// Also switches off the four select outputs, which DIG:PIN can set under the same names. A value
// set there does not outlast a multiplexed reading.
void mux_off() {
  output_set("anamux", 0);
  for (const char *s : kSelects) output_set(s, 0);
}

// Reads second ADC channel ch with the multiplexer on (selects for n, or
// none when n < 0), 100 ms after switching; answers value × factor.
scpi::Result mux_read(scpi::Context &ctx, int n, int ch, double factor) {
  // For n = 5 (binary 0101) bits 1 and 3 are 0, so "rright" and "bleft" go on; n = 0 turns on all
  // four and n = 15 none. Selects whose bit is 1 are not written, so they must already be off, as
  // mux_off leaves them.
  output_set("anamux", 1);
  if (n >= 0)
    for (int b = 0; b < 4; b++)
      if (!(n & (1 << b))) output_set(kSelects[b], 1);
  // The command answers later from the loop, so ctx is kept by reference and must live until
  // scpi::complete. The numbers are captured by value because this call has returned by then.
  wait_for(kMuxSettleMs, [&ctx, n, ch, factor](bool) {
    double mv = 0;
    bool ok = adc_read(hw.second_adc, ch, mv);
    // The lines are switched back before the result is looked at, so a failed read leaves them off
    // as well. Without selects only "anamux" was touched.
    if (n >= 0)
      mux_off();
    else
      output_set("anamux", 0);
    if (!ok) {
      LOG_COMMAND_ERROR("ANALOG:PIN? Failed to get pin state: %s", "read error");
      scpi::complete(ctx, false);
      return;
    }
    scpi::result_double(ctx, mv * factor);
    scpi::complete(ctx, true);
  });
  return scpi::Result::later;
}

bool exists(const std::string &path, bool dir) {
  struct stat st {};
  if (stat(station::path(path).c_str(), &st) != 0) return false;
  return dir ? S_ISDIR(st.st_mode) : true;
}

// Up to max bytes of a file under the root; false when it cannot be read.
bool read_file(const std::string &path, size_t max, std::string &out) {
  int fd = open(station::path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.resize(max);
  // A single read of at most max bytes, which suits the one-line sysfs files read here. If it
  // fails, out is left at max zero bytes, so callers must not use it after false.
  ssize_t n = read(fd, out.data(), max);
  close(fd);
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  return true;
}

// Takes a wait status, not an exit code: exit code 1 arrives as 256 on Linux. A negative status or
// death by a signal counts as failure.
bool exited_zero(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// ---- RS-485 ----

int rs485_open(const std::string &name) {
  std::string path = station::path(name);
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    LOG_COMMAND_ERROR("Error: Can't open: %s", name.c_str());
    return -1;
  }
  struct termios t {};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8 | CSTOPB | CREAD | CLOCAL;
  // A read returns as soon as one byte is there, with no timer between bytes. The watch in
  // rs485_test therefore collects the pattern in pieces.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
  struct serial_rs485 rs {};
  if (ioctl(fd, TIOCGRS485, &rs) < 0) {
    LOG_COMMAND_ERROR("Error: TIOCGRS485 ioctl not supported.");
  }
  rs.flags |= SER_RS485_ENABLED;
  rs.delay_rts_before_send = 0;
  rs.delay_rts_after_send = 0;
  if (ioctl(fd, TIOCSRS485, &rs) < 0) {
    LOG_COMMAND_ERROR("Error: TIOCSRS485 ioctl not supported.");
  }
  return fd;
}

// Works from any stage of the test: a descriptor of -1 was never opened and is skipped. Both are
// set back to -1, so a second call can't close a number that has since been reused.
void rs485_close() {
  hw.rx_watch.remove();
  if (hw.tx >= 0 && close(hw.tx) != 0) LOG_COMMAND_ERROR("Error: Can't close: /dev/ttymxc2");
  if (hw.rx >= 0 && close(hw.rx) != 0) LOG_COMMAND_ERROR("Error: Can't close: /dev/ttymxc3");
  hw.tx = hw.rx = -1;
}

const char kLoop[] = "ABCDEFGH\r\n";

// Common end of the loop-back for success, error and timeout. It clears the timer and the callback
// before completing, so no late timeout can answer the command again.
void rs485_done(scpi::Context &ctx, bool ok) {
  hw.wait.cancel();
  hw.waiting = nullptr;
  rs485_close();
  if (ok) scpi::result_text(ctx, "ok");
  scpi::complete(ctx, ok);
}

// Sends the pattern out of one port and expects it back on the other. The reading watch and the
// timer race from here on, and whichever finishes first goes through rs485_done.
void rs485_test(scpi::Context &ctx) {
  hw.tx = rs485_open("/dev/ttymxc2");
  hw.rx = hw.tx >= 0 ? rs485_open("/dev/ttymxc3") : -1;
  if (hw.tx < 0 || hw.rx < 0) {
    rs485_done(ctx, false);
    return;
  }
  // Drops bytes left over from earlier traffic. It has to come before the write, or it could throw
  // away part of the pattern itself.
  tcflush(hw.rx, TCIFLUSH);
  hw.got.clear();
  // 10 is the length of the pattern without its closing zero byte; the read side counts to the
  // same number.
  if (write(hw.tx, kLoop, 10) != 10) {
    LOG_COMMAND_ERROR("Error write rs485 [%s] %d bytes", "/dev/ttymxc2", 0);
    rs485_done(ctx, false);
    return;
  }
  hw.rx_watch.fd = hw.rx;
  hw.rx_watch.cb = [&ctx](loop::Fd &, unsigned) {
    char buf[16];
    // Asks only for what is still missing: after 4 bytes the next read takes at most 6. This keeps
    // the total at 10 and within buf.
    ssize_t n = read(hw.rx, buf, 10 - hw.got.size());
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      LOG_COMMAND_ERROR("Error read rs485 [%s] %d bytes", "/dev/ttymxc3", static_cast<int>(hw.got.size()));
      rs485_done(ctx, false);
      return;
    }
    hw.got.append(buf, static_cast<size_t>(n));
    if (hw.got.size() < 10) return;
    rs485_done(ctx, hw.got == kLoop);
  };
  hw.rx_watch.add(loop::READ);
  hw.waiting = [&ctx](bool) {
    LOG_COMMAND_ERROR("timeout rs485 [%s] %d bytes", "/dev/ttymxc3", static_cast<int>(hw.got.size()));
    hw.waiting = nullptr;
    rs485_done(ctx, false);
  };
  hw.wait.cb = [](loop::Timeout &) {
    // A copy is called because the callback clears hw.waiting. Calling the member directly would
    // destroy the closure, with its reference to ctx, while it is still running.
    auto d = hw.waiting;
    if (d) d(false);
  };
  hw.wait.set_real(kRs485WaitMs);
}

}  // namespace

// Opens what it can and reports failures only in the log, so the server still starts with part of
// the board missing. A null ADC or PWM pointer turns into an error of the command that needs it.
void hardware_open() {
  gpio_inputs_open();
  hw.pilot_adc = as_adc_open(AS_IIO_NAME, 0, 0);
  if (hw.pilot_adc == nullptr) LOGERR("cannot open the pilot ADC");
  hw.second_adc = as_adc_open(AS_IIO_NAME, 1, 0);
  if (hw.second_adc == nullptr) LOGERR("cannot open the second ADC");
  for (int i = 0; i < 6; i++) pwm_output_init(kPwms[i].period, kPwms[i].duty, i);
}

// Subscribes to card and mount events. Each handler stores its data in hw before calling end_wait,
// because the waiting command decides its result from hw.uid or hw.pendrive.
void events_register() {
  int r = benchtalk.ubus.register_event_handler("rfid.tag", [](bus::Context &, const std::string &, const bus::Blob &m) {
    static const bus::Policy p[] = {{"tag_uid", bus::STRING},     {"tag_type", bus::UNSPEC},
                                    {"accepted", bus::BOOL},      {"tag_local_validation", bus::UNSPEC},
                                    {"tag_language", bus::UNSPEC}, {"tag_credit", bus::UNSPEC}};
    auto a = bus::parse(m, p);
    std::string uid = a[0] ? std::string(a[0]->str()) : "";
    if (uid.size() > 63) uid.resize(63);
    LOGINFO("tag_uid %s\n", uid.c_str());
    LOGINFO("tag_type %d\n", a[1] ? static_cast<int>(a[1]->integer()) : 0);
    LOGINFO("accepted %d\n", a[2] ? static_cast<int>(a[2]->boolean()) : 0);
    LOGINFO("tag_local_validation %d\n", a[3] ? static_cast<int>(a[3]->integer()) : 0);
    LOGINFO("tag_language %d\n", a[4] ? static_cast<int>(a[4]->integer()) : 0);
    LOGINFO("tag_credit %d\n", a[5] ? static_cast<int>(a[5]->integer()) : 0);
    hw.uid = uid;
    end_wait();
  });
  if (r <= 0) LOGERR("Couldn't register to tag events\n");
  r = benchtalk.ubus.register_event_handler("mountd", [](bus::Context &, const std::string &, const bus::Blob &m) {
    static const bus::Policy p[] = {{"mount", bus::STRING}, {"remove", bus::STRING}};
    auto a = bus::parse(m, p);
    if (a[0]) {
      hw.pendrive = std::string(a[0]->str()).substr(0, 63);
      LOGINFO("mount %s\n", hw.pendrive.c_str());
    } else if (a[1]) {
      LOGINFO("remove %s\n", std::string(a[1]->str()).c_str());
      hw.pendrive.clear();
    }
    end_wait();
  });
  if (r <= 0) LOGERR("Couldn't register to event events\n");
}

// Answers from the level stored by inputs_cb. "fanwarning" is a known name but always gives an
// error.
scpi::Result dig_pin_get(scpi::Context &ctx) {
  int32_t tag = 0;
  if (!scpi::param_choice(ctx, scpi_dig_pin_input, tag, true)) {
    LOG_COMMAND_ERROR("DIG:PIN? is missing first parameter.");
    return scpi::Result::error;
  }
  if (tag == 18) {
    LOG_COMMAND_ERROR("DIG:PIN? Failed to get pin state: %s", "fanwarning");
    return scpi::Result::error;
  }
  scpi::result_int32(ctx, hw.state[tag]);
  LOGINFO("DIG:PIN? Successfully returned port value");
  return scpi::Result::ok;
}

scpi::Result dig_pin_set(scpi::Context &ctx) {
  int32_t tag = 0, value = 0;
  if (!scpi::param_choice(ctx, scpi_dig_pin_output, tag, true)) {
    LOG_COMMAND_ERROR("DIG:PIN is missing first parameter.");
    return scpi::Result::error;
  }
  if (!scpi::param_int32(ctx, value, true)) {
    LOG_COMMAND_ERROR("DIG:PIN invalid second parameter");
    return scpi::Result::error;
  }
  as_led_device *led = as_led_open(kOutputs[tag]);
  if (led == nullptr) {
    LOG_COMMAND_ERROR("Error can't open gpio %s: have you got gpiolib?", kOutputs[tag]);
    return scpi::Result::error;
  }
  // Any value other than 0 switches the output on. The device is closed even if this fails, and a
  // failed close fails the command too.
  bool ok = as_led_set_brightness(led, value != 0 ? 1 : 0) == 0;
  if (!ok) LOG_COMMAND_ERROR("Error, can't change pin value\n");
  if (as_led_close(led) != 0) {
    LOG_COMMAND_ERROR("Error, can't close gpio\n");
    ok = false;
  }
  if (!ok) return scpi::Result::error;
  scpi::result_text(ctx, "ok");
  return scpi::Result::ok;
}

scpi::Result analog_pin_get(scpi::Context &ctx) {
  int32_t tag = 0;
  if (!scpi::param_choice(ctx, scpi_analog_pin_input, tag, true)) {
    LOG_COMMAND_ERROR("ANALOG:PIN? is missing first parameter.");
    return scpi::Result::error;
  }
  if (tag >= 10 && tag <= 25) {
    int n = tag - 10;
    // Scale of each multiplexer input on top of kAdc. TEA1_IN1, IN13 and IN14 use 4.44, IN16 uses
    // 1.2 and the rest 2.14, so 1000 mV on TEA1_IN6 reads as 1000 × 0.0012079 × 2.14, about 2.585.
    double f = (n == 0 || n == 12 || n == 13) ? 4.44 : (n == 15 ? 1.2 : 2.14);
    return mux_read(ctx, n, 2, kAdc * f);
  }
  // These need "anamux" on but no select line. Tags 1 and 32 read channel 1 and tag 3 reads
  // channel 2, the same channels that tags 0, 30, 2 and 31 read without switching it on.
  if (tag == 1 || tag == 3 || tag == 32) return mux_read(ctx, -1, tag == 3 ? 2 : 1, kAdc);
  double v = 0, mv = 0;
  bool ok = true;
  switch (tag) {
    case 0:
    case 30: ok = adc_read(hw.second_adc, 1, mv), v = mv * kAdc; break;
    // With "anamux" untouched, 1000 mV gives 1.2079 × 3.1276, about 3.778. After a failed read v
    // is computed from mv = 0, but ok is tested before v is used.
    case 2: ok = adc_read(hw.second_adc, 2, mv), v = mv * kAdc * 3.1276; break;
    case 31: ok = adc_read(hw.second_adc, 2, mv), v = mv * kAdc; break;
    case 4:
    case 5: {
      int pos = tag == 4 ? 0 : 3;
      ok = adc_read(hw.pilot_adc, pos, mv);
      v = mv * kPilot;
      // The positive and negative sides of a pilot are on neighbouring channels. Up to 32 mV
      // (0.49) on the positive one counts as no positive voltage, and the negative one is read
      // instead: 600 mV there gives -9.216. For pilot2 the fraction is then cut off, giving -9.
      if (ok && v <= 0.5) ok = adc_read(hw.pilot_adc, pos + 1, mv), v = mv * -kPilot;
      if (tag == 5) v = std::trunc(v);
      break;
    }
    case 6: ok = adc_read(hw.pilot_adc, 0, mv), v = mv * kPilot; break;
    case 7: ok = adc_read(hw.pilot_adc, 1, mv), v = mv * -kPilot; break;
    case 8: ok = adc_read(hw.pilot_adc, 3, mv), v = mv * kPilot; break;
    case 9: ok = adc_read(hw.pilot_adc, 4, mv), v = mv * -kPilot; break;
    default: ok = false;
  }
  if (!ok) {
    LOG_COMMAND_ERROR("ANALOG:PIN? Failed to get pin state: %s", "read error");
    return scpi::Result::error;
  }
  scpi::result_double(ctx, v);
  return scpi::Result::ok;
}

scpi::Result scpi_pwm_set_duty(scpi::Context &ctx) {
  int32_t tag = 0;
  double pct = 0;
  if (!scpi::param_choice(ctx, scpi_pwm_output, tag, true)) {
    LOG_COMMAND_ERROR("PWM:DUTY is missing first parameter.");
    return scpi::Result::error;
  }
  if (!scpi::param_double(ctx, pct, true)) {
    LOG_COMMAND_ERROR("PWM:DUTY invalid second parameter");
    return scpi::Result::error;
  }
  if (pct < 0 || pct > 100) {
    LOG_COMMAND_ERROR("PWM:DUTY invalid second parameter");
    scpi::error_push(ctx, scpi::ERR_ILLEGAL_VALUE);
    return scpi::Result::error;
  }
  // Turns percent into the units of the channel's period: 50 % on "relays" is 50 × 50000 / 100 =
  // 25000. The range check above keeps the duty between 0 and the period.
  unsigned duty = static_cast<unsigned>(pct * hw.period[tag] / 100);
  if (hw.pwm[tag] == nullptr || as_pwm_set_duty(hw.pwm[tag], duty) != 0) {
    LOG_COMMAND_ERROR("PWM:DUTY cannot write pwm %d", tag);
    return scpi::Result::error;
  }
  scpi::result_text(ctx, "ok");
  LOGINFO("PWM:DUTY Successfully returned port value");
  return scpi::Result::ok;
}

// Puts no question to the board now: it reports whether the key device was found at start and is
// still open.
scpi::Result tst_i2c(scpi::Context &ctx) {
  scpi::result_text(ctx, hw.keys_open ? "ok" : "nok");
  return hw.keys_open ? scpi::Result::ok : scpi::Result::error;
}

scpi::Result tst_spi_meter(scpi::Context &ctx) {
  int32_t tag = 0;
  if (!scpi::param_choice(ctx, kMeters, tag, true)) {
    LOG_COMMAND_ERROR("TST:SPI_METER? is missing first parameter.");
    return scpi::Result::error;
  }
  // meter1 maps to iio:device2 and meter2 to iio:device3. Only the presence of the file is tested,
  // its value is not read.
  bool ok = exists("/sys/bus/iio/devices/iio:device" + std::to_string(tag + 2) + "/avrms", false);
  scpi::result_text(ctx, ok ? "ok" : "nok");
  return ok ? scpi::Result::ok : scpi::Result::error;
}

// Takes an address from the interface dump on ubus, then pings to word the answer. Without an
// address it fails at once; with one the command succeeds either way, and a failed ping only adds
// "Private IP: " in front.
scpi::Result tst_ip3g(scpi::Context &ctx) {
  uint32_t id = 0;
  std::string address;
  if (benchtalk.ubus.lookup_id("network.interface", id) == bus::STATUS_OK) {
    // address is filled through a reference and tested straight after this call, so the reply
    // callback has to run before invoke returns.
    benchtalk.ubus.invoke(id, "dump", bus::Blob{}, [&address](const bus::Blob &reply) {
      auto ifs = reply.find("interface");
      if (!ifs || ifs->type != bus::ARRAY) return;
      for (const auto &i : ifs->children()) {
        if (i.type != bus::TABLE) continue;
        for (const auto &list : i.children()) {
          if (list.type != bus::ARRAY || (list.name != "ipv4-address" && list.name != "ipv6-address")) continue;
          for (const auto &a : list.children()) {
            if (a.type != bus::TABLE) continue;
            for (const auto &f : a.children()) {
              if (f.name != "address" || f.type != bus::STRING) continue;
              std::string s(f.str());
              // Loopback and 192.168.x.x addresses are passed over. Each further match overwrites
              // the one before, so the last in the dump wins.
              if (s != "127.0.0.1" && s.rfind("192.168.", 0) != 0) address = s;
            }
          }
        }
      }
    }, 2000);
  }
  if (address.empty()) {
    scpi::result_text(ctx, "No IP address");
    return scpi::Result::error;
  }
  // address is captured by value because the local is gone by the time ping ends.
  run_programs({{"ping", "-c", "1", "-W", "5", BENCHTALK_PING_TARGET}}, [&ctx, address](int status) {
    scpi::result_text(ctx, exited_zero(status) ? address : "Private IP: " + address);
    scpi::complete(ctx, true);
  });
  return scpi::Result::later;
}

scpi::Result tst_display(scpi::Context &ctx) {
  int32_t n = 0;
  if (!scpi::param_int32(ctx, n, true)) {
    LOG_COMMAND_ERROR("TST:DISPLAY? invalid second parameter");
    return scpi::Result::error;
  }
  // The number selects the picture: 3 shows test_3.png.
  std::string picture = station::path("/etc/benchtalk/test_" + std::to_string(n) + ".png");
  run_programs({{init_script("hmi"), "stop"}, {"fbv", "-d", "1", picture}}, [&ctx](int status) {
    bool ok = exited_zero(status);
    if (ok) scpi::result_text(ctx, "ok");
    scpi::complete(ctx, ok);
  });
  return scpi::Result::later;
}

scpi::Result tst_plc(scpi::Context &ctx) {
  int32_t tag = 0;
  if (!scpi::param_choice(ctx, kPlcs, tag, true)) {
    LOG_COMMAND_ERROR("TST:PLC? is missing first parameter.");
    return scpi::Result::error;
  }
  std::string state;
  // Compares only the beginning, since the sysfs text ends in a newline after "up".
  bool ok = read_file("/sys/class/net/eth2/operstate", 32, state) && state.rfind("up", 0) == 0;
  scpi::result_text(ctx, ok ? "ok" : "nok");
  return ok ? scpi::Result::ok : scpi::Result::error;
}

scpi::Result tst_rs485(scpi::Context &ctx) {
  // The status of the two stops is ignored, so the loop-back runs whether or not they worked.
  run_programs({{init_script("mbusd"), "stop"}, {init_script("wattlind"), "stop"}},
               [&ctx](int) { rs485_test(ctx); });
  return scpi::Result::later;
}

// Answers at once when the mount directory exists; otherwise waits for a mount event or the time
// limit and looks again. A mount reported under another path also counts.
scpi::Result tst_pendrive(scpi::Context &ctx) {
  const char *dir = "/tmp/run/mountd/sda1";
  if (exists(dir, true)) {
    scpi::result_text(ctx, "ok");
    return scpi::Result::ok;
  }
  hw.pendrive.clear();
  wait_for(kWaitMs, [&ctx, dir](bool) {
    bool ok = exists(dir, true);
    if (!ok && !hw.pendrive.empty()) {
      LOGINFO("pendrive %s", hw.pendrive.c_str());
      ok = true;
    }
    if (ok) scpi::result_text(ctx, "ok");
    scpi::complete(ctx, ok);
  });
  return scpi::Result::later;
}

scpi::Result tst_uid(scpi::Context &ctx) {
  // Forgets the card of an earlier event, so that only one presented during this wait can pass.
  hw.uid.clear();
  LOGINFO("TST:UID? waiting for a card");
  wait_for(kWaitMs, [&ctx](bool) {
    bool ok = !hw.uid.empty();
    if (ok) {
      LOGINFO("uid %s", hw.uid.c_str());
      scpi::result_text(ctx, "ok");
    }
    scpi::complete(ctx, ok);
  });
  return scpi::Result::later;
}

scpi::Result tst_mac(scpi::Context &ctx) {
  std::string mac;
  if (!read_file("/sys/class/net/eth0/address", 32, mac)) {
    LOG_COMMAND_ERROR("LAN MAC (eth0): cannot read");
    return scpi::Result::error;
  }
  LOGINFO("LAN MAC (eth0): %s", mac.c_str());
  scpi::result_text(ctx, mac);
  return scpi::Result::ok;
}

}  // namespace benchtalk
