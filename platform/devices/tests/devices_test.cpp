// The device layer on a plain-file tree under a temporary root: the files a
// kernel (or evsim) would offer, written here by hand.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "devices.h"
#include "testing.h"

namespace {

const std::string kIio = "sys/bus/iio/devices/iio:device";

// A UNIX listening socket at path that answers each connection with the next
// of lines, in a thread.
struct LineServer {
  int fd = -1;
  std::thread th;
  std::atomic<bool> stop{false};
  LineServer(const std::string &path, std::vector<std::string> lines, int type = SOCK_STREAM) {
    fd = socket(AF_UNIX, type, 0);
    struct sockaddr_un a;
    int dirfd;
    socklen_t len = devices::unix_address(path, a, dirfd);
    EXPECT_GT(len, 0u);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), len), 0);
    if (dirfd >= 0) close(dirfd);
    listen(fd, 8);
    th = std::thread([this, lines] {
      for (const auto &l : lines) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        (void)!write(c, l.data(), l.size());
        close(c);
      }
    });
  }
  ~LineServer() {
    shutdown(fd, SHUT_RDWR);
    th.join();
    close(fd);
  }
};

TEST(DeviceAdc, ValuesFromTheTree) {
  testkit::TempRoot root{"devices"};
  root.write(kIio + "1/in_voltage2_raw", "1000\n");
  root.write(kIio + "1/in_voltage2_scale", "0.5\n");
  root.write(kIio + "1/in_voltage3_raw", "781\n");  // no scale at all
  root.write(kIio + "2/in_voltage0_raw", "1000");
  root.write(kIio + "2/in_voltage_scale", "0.805664062");  // shared scale
  root.write(kIio + "2/in_voltage1_raw", "-7");
  root.write(kIio + "2/in_voltage4_raw", "12abc");  // not a number
  root.write(kIio + "2/in_voltage5_raw", "");
  root.write("sys/class/hwmon/hwmon0/in3_input", "1884\n");

  struct Case {
    const char *type;
    int device, channel, mv;
  } cases[] = {
      {"iio", 1, 2, 500},  {"iio", 1, 3, 781},   {"iio", 2, 0, 805},     {"iio", 2, 1, -5},
      {"iio", 2, 4, -1},   {"iio", 2, 5, -1},    {"iio", 1, 9, -1},      {"ads7828", 0, 3, 1884},
      {"ads7828", 0, 1, -1},
  };
  for (const auto &c : cases) {
    as_adc_device *adc = as_adc_open(c.type, c.device, 0);
    ASSERT_NE(adc, nullptr) << c.type << c.device;
    EXPECT_EQ(as_adc_get_value_in_millivolts(adc, c.channel), c.mv) << c.type << c.device << "/" << c.channel;
    as_adc_close(adc);
  }
  // Missing devices and types.
  EXPECT_EQ(as_adc_open("iio", 7, 0), nullptr);
  EXPECT_EQ(as_adc_open("ads7828", 1, 0), nullptr);
  EXPECT_EQ(as_adc_open("hwmon", 0, 0), nullptr);
  EXPECT_EQ(as_adc_open("iio", -1, 0), nullptr);
}

TEST(DeviceAdc, EveryReadSeesTheFileOfTheMoment) {
  testkit::TempRoot root{"devices"};
  root.write(kIio + "0/in_voltage2_raw", "958");
  as_adc_device *adc = as_adc_open(AS_IIO_NAME, 0, 0);
  ASSERT_NE(adc, nullptr);
  EXPECT_EQ(as_adc_get_value_in_millivolts(adc, 2), 958);
  // A new value renamed into place, as the simulator writes it.
  root.write(kIio + "0/.tmp", "559");
  std::filesystem::rename(root.path(kIio + "0/.tmp"), root.path(kIio + "0/in_voltage2_raw"));
  EXPECT_EQ(as_adc_get_value_in_millivolts(adc, 2), 559);
  as_adc_close(adc);
}

TEST(DeviceAdc, SocketChannelGivesOneLinePerRead) {
  testkit::TempRoot root{"devices"};
  root.write(kIio + "2/name", "ac");
  {
    LineServer s(root.path(kIio + "2/in_voltage9_raw"), {"2020\n", "3727\n", "313"});
    as_adc_device *adc = as_adc_open(AS_IIO_NAME, 2, 0);
    ASSERT_NE(adc, nullptr);
    EXPECT_EQ(as_adc_get_value_in_millivolts(adc, 9), 2020);
    EXPECT_EQ(as_adc_get_value_in_millivolts(adc, 9), 3727);
    EXPECT_EQ(as_adc_get_value_in_millivolts(adc, 9), 313);  // line ended by EOF
    as_adc_close(adc);
  }
  // Nobody listening any more: a failed read.
  as_adc_device *adc = as_adc_open(AS_IIO_NAME, 2, 0);
  EXPECT_EQ(as_adc_get_value_in_millivolts(adc, 9), -1);
  as_adc_close(adc);
}

TEST(DevicePwm, ExportThenPeriodBeforeDuty) {
  testkit::TempRoot root{"devices"};
  const std::string chip = "sys/class/pwm/pwmchip0";
  root.write(chip + "/export", "");
  EXPECT_EQ(as_pwm_open(1, 0), nullptr);  // no such chip

  // The channel appears once "1" was written to export (as the kernel does).
  std::thread kernel([&] {
    for (int i = 0; i < 500; i++) {
      if (testkit::slurp(root.path(chip + "/export")) == "1") {
        root.write(chip + "/pwm1/period", "0");
        root.write(chip + "/pwm1/duty_cycle", "0");
        root.write(chip + "/pwm1/enable", "0");
        return;
      }
      usleep(2000);
    }
  });
  as_pwm_device *pwm = as_pwm_open(0, 1);
  kernel.join();
  ASSERT_NE(pwm, nullptr);

  EXPECT_EQ(as_pwm_set_duty(pwm, 500000), -1);  // above the period 0
  EXPECT_EQ(as_pwm_set_period(pwm, 1000000), 0);
  EXPECT_EQ(as_pwm_set_duty(pwm, 500000), 0);
  EXPECT_EQ(as_pwm_set_state(pwm, 1), 0);
  EXPECT_EQ(testkit::slurp(root.path(chip + "/pwm1/period")), "1000000");
  EXPECT_EQ(testkit::slurp(root.path(chip + "/pwm1/duty_cycle")), "500000");
  EXPECT_EQ(testkit::slurp(root.path(chip + "/pwm1/enable")), "1");
  // A shorter value replaces a longer one completely.
  EXPECT_EQ(as_pwm_set_duty(pwm, 0), 0);
  EXPECT_EQ(testkit::slurp(root.path(chip + "/pwm1/duty_cycle")), "0");
  as_pwm_close(pwm);
}

TEST(DevicePwm, PilotAndCoilOnOneChannelCollide) {
  // The charge controller's default wiring puts the pilot and the contactor
  // coil on pwmchip0/pwm0. The coil's 50 us period is refused below the
  // pilot's 1 ms duty, its 25 us duty is taken: the pilot is left at 2.5 %.
  testkit::TempRoot root{"devices"};
  const std::string ch = "sys/class/pwm/pwmchip0/pwm0";
  root.write(ch + "/period", "0");
  root.write(ch + "/duty_cycle", "0");
  root.write(ch + "/enable", "0");
  as_pwm_device *pilot = as_pwm_open(0, 0);
  as_pwm_device *coil = as_pwm_open(0, 0);
  ASSERT_NE(pilot, nullptr);
  ASSERT_NE(coil, nullptr);
  EXPECT_EQ(as_pwm_set_period(pilot, 1000000), 0);
  EXPECT_EQ(as_pwm_set_duty(pilot, 1000000), 0);
  EXPECT_EQ(as_pwm_set_state(pilot, 1), 0);
  EXPECT_EQ(as_pwm_set_period(coil, 50000), -1);
  EXPECT_EQ(as_pwm_set_duty(coil, 25000), 0);
  EXPECT_EQ(testkit::slurp(root.path(ch + "/period")), "1000000");
  EXPECT_EQ(testkit::slurp(root.path(ch + "/duty_cycle")), "25000");
  as_pwm_close(pilot);
  as_pwm_close(coil);
}

TEST(DeviceLed, BrightnessOneShotAndNames) {
  testkit::TempRoot root{"devices"};
  const std::string leds = "sys/class/leds/";
  for (const char *f : {"brightness", "trigger", "delay_on", "delay_off", "shot"})
    root.write(leds + "aclockenable/" + f, f == std::string("brightness") ? "0" : "");
  root.write(leds + "accontactor/brightness", "0");  // no trigger files

  as_led_device *c = as_led_open("accontactor");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(as_led_get_brightness(c), 0);
  EXPECT_EQ(as_led_set_brightness(c, 1), 0);
  EXPECT_EQ(as_led_get_brightness(c), 1);
  EXPECT_EQ(testkit::slurp(root.path(leds + "accontactor/brightness")), "1");
  EXPECT_LT(as_led_one_shot_blinking(c, 350), 0);  // no oneshot trigger there
  EXPECT_EQ(as_led_close(c), 0);

  as_led_device *e = as_led_open("aclockenable");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(as_led_one_shot_blinking(e, 350), 0);
  EXPECT_EQ(testkit::slurp(root.path(leds + "aclockenable/trigger")), "oneshot");
  EXPECT_EQ(testkit::slurp(root.path(leds + "aclockenable/delay_on")), "350");
  EXPECT_EQ(testkit::slurp(root.path(leds + "aclockenable/shot")), "1");
  EXPECT_LT(as_led_one_shot_blinking(e, 0), 0);
  as_led_close(e);

  // Missing outputs and names that must not become paths.
  root.write("sys/class/leds/x/brightness", "0");
  root.write("sys/class/x/brightness", "0");
  for (const char *bad : {"red", "", "..", "../x", "leds/../x", "a/b", "a b", "x\n", "a..b", "/x"})
    EXPECT_EQ(as_led_open(bad), nullptr) << bad;
  EXPECT_TRUE(devices::safe_name("iio:device0.a-b_c"));
}

// One process rewrites a value while another reads it: the reader gets the
// old or the new value, whole, never a failed read.
TEST(DeviceLed, ValueRewrittenWhileReadIsReadWhole) {
  testkit::TempRoot root{"devices"};
  root.write("sys/class/leds/accontactor/brightness", "0");
  as_led_device *r = as_led_open("accontactor");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(as_led_get_brightness(r), 0);
  pid_t writer = fork();
  if (writer == 0) {
    as_led_device *w = as_led_open("accontactor");
    for (int i = 0; i < 20000; i++) as_led_set_brightness(w, i % 2);
    _exit(0);
  }
  int failed = 0, reads = 0;
  for (int status = 0; waitpid(writer, &status, WNOHANG) == 0; reads++)
    if (as_led_get_brightness(r) < 0) failed++;
  as_led_close(r);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(failed, 0) << "of " << reads;
}

TEST(DeviceInput, SimulatedDeviceNameKeysAndRecords) {
  testkit::TempRoot root{"devices"};
  devices::InputDevice dev;
  EXPECT_EQ(devices::input_open(dev, 0), -1);  // nothing there

  std::filesystem::create_directories(root.path("dev/input"));
  int srv = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  struct sockaddr_un a;
  int dirfd;
  socklen_t len = devices::unix_address(root.path("dev/input/event3"), a, dirfd);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&a), len), 0);
  listen(srv, 4);
  root.write("sys/class/input/event3/device/name", "gpio_keys\n");
  devices::KeyBitmap bits{};
  bits[18 / 8] |= 1 << (18 % 8);
  root.write("dev/input/event3.keys", std::string(bits.begin(), bits.end()));

  ASSERT_EQ(devices::input_open(dev, 3), 0);
  EXPECT_TRUE(dev.simulated);
  std::string name;
  EXPECT_EQ(devices::input_name(dev, name), 0);
  EXPECT_EQ(name, "gpio_keys");
  devices::KeyBitmap keys;
  EXPECT_EQ(devices::input_keys(dev, keys), 0);
  EXPECT_TRUE(devices::key_set(keys, 18));
  EXPECT_FALSE(devices::key_set(keys, 8));
  EXPECT_FALSE(devices::key_set(keys, 9999));

  int c = accept(srv, nullptr, nullptr);
  ASSERT_GE(c, 0);
  input_event batch[2] = {};
  batch[0].type = EV_KEY;
  batch[0].code = 18;
  batch[0].value = 0;
  batch[1].type = EV_SYN;
  ASSERT_EQ(write(c, batch, sizeof batch), static_cast<ssize_t>(sizeof batch));
  std::vector<input_event> ev;
  ASSERT_EQ(devices::input_read(dev, ev), 2);
  EXPECT_EQ(ev[0].code, 18);
  EXPECT_EQ(ev[1].type, EV_SYN);
  // A torn message is cut to its whole records.
  ASSERT_EQ(write(c, batch, sizeof(input_event) + 3), static_cast<ssize_t>(sizeof(input_event) + 3));
  EXPECT_EQ(devices::input_read(dev, ev), 1);
  close(c);
  EXPECT_EQ(devices::input_read(dev, ev), 0);  // the simulator went away

  // A broken bitmap file reads as all released.
  root.write("dev/input/event3.keys", "short");
  EXPECT_EQ(devices::input_keys(dev, keys), -1);
  EXPECT_FALSE(devices::key_set(keys, 18));
  close(srv);
}

TEST(DeviceHelpers, NumbersAndLongSocketPaths) {
  struct Case {
    const char *text;
    bool ok;
    double v;
  } cases[] = {{"12", true, 12},  {" -7\n", true, -7}, {"0.805664062", true, 0.805664062},
               {"", false, 0},    {"1e3", false, 0},   {"0x10", false, 0},
               {"1 2", false, 0}, {"-", false, 0},     {"nan", false, 0},
               {"1.2.3", false, 0}};
  for (const auto &c : cases) {
    double v = 0;
    EXPECT_EQ(devices::parse_number(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.v);
    }
  }
  // A socket deeper than sun_path allows is still bound and reached.
  testkit::TempRoot root{"devices"};
  std::string deep = root.path(std::string(80, 'd'));
  setenv("STATION_ROOT", deep.c_str(), 1);  // the TempRoot restores it
  std::filesystem::create_directories(deep + "/" + kIio + "5");
  std::string p = deep + "/" + kIio + "5/in_voltage1_raw";
  ASSERT_GT(p.size(), 108u);
  LineServer s(p, {"42\n"});
  as_adc_device *adc = as_adc_open(AS_IIO_NAME, 5, 0);
  EXPECT_EQ(as_adc_get_value_in_millivolts(adc, 1), 42);
  as_adc_close(adc);
}

}  // namespace
