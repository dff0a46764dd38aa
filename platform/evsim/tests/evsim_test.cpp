// evsim as a process on a temporary root, driven through the device layer
// as the daemons drive it, and read by several readers at once (socat among
// them, as an independent raw reader).
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "devices.h"
#include "testing.h"

namespace {

struct Evsim {
  testkit::TempRoot &root;
  testkit::Process proc;
  std::string obs;

  explicit Evsim(testkit::TempRoot &r) : root(r), obs(r.path("evsim.log")) {}

  ::testing::AssertionResult start(const std::string &layout = "", bool stdin_pipe = false) {
    std::vector<std::string> argv = {EVSIM_PROGRAM, "--log", obs};
    if (!layout.empty()) argv.insert(argv.end(), {"--layout", root.write("layout.json", layout)});
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    testkit::Process::Options o;
    o.err = root.path("evsim.err");
    o.out = root.path("evsim.out");
    o.stdin_pipe = stdin_pipe;
    auto r = proc.start(argv, o);
    if (!r) return r;
    if (!testkit::wait_until([&] { return testkit::slurp(obs).find("\"ready\"") != std::string::npos; }))
      return ::testing::AssertionFailure() << "evsim not ready: " << testkit::slurp(root.path("evsim.err"));
    return ::testing::AssertionSuccess();
  }

  // One command on the control socket; its reply line.
  std::string ask(const std::string &line) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::string p = root.path("var/run/evsim.sock");
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return "no connection";
    }
    std::string l = line + "\n";
    (void)!write(fd, l.data(), l.size());
    std::string r;
    char c;
    struct pollfd pf = {fd, POLLIN, 0};
    while (poll(&pf, 1, 3000) > 0 && read(fd, &c, 1) == 1 && c != '\n') r += c;
    close(fd);
    return r;
  }

  bool wait_obs(const std::string &needle, int count = 1, int timeout_ms = testkit::kWaitMs) {
    return testkit::wait_until([&] { return testkit::count(testkit::slurp(obs), needle) >= count; }, timeout_ms);
  }
};

int adc(const char *type, int dev, int ch) {
  as_adc_device *a = as_adc_open(type, dev, 0);
  if (a == nullptr) return -999;
  int v = as_adc_get_value_in_millivolts(a, ch);
  as_adc_close(a);
  return v;
}

bool wait_adc(int dev, int ch, int want) {
  return testkit::wait_until([&] { return adc(AS_IIO_NAME, dev, ch) == want; }, testkit::kWaitMs);
}

int led_set(const char *name, int b) {
  as_led_device *l = as_led_open(name);
  if (l == nullptr) return -999;
  int r = as_led_set_brightness(l, b);
  as_led_close(l);
  return r;
}

int led_get(const char *name) {
  as_led_device *l = as_led_open(name);
  if (l == nullptr) return -999;
  int r = as_led_get_brightness(l);
  as_led_close(l);
  return r;
}

// Key records (code, value) read within timeout_ms, SYN records left out.
std::vector<std::pair<int, int>> keys_read(devices::InputDevice &d, size_t want, int timeout_ms = testkit::kWaitMs) {
  std::vector<std::pair<int, int>> out;
  std::vector<input_event> ev;
  struct pollfd p = {d.fd, POLLIN, 0};
  while (out.size() < want && poll(&p, 1, timeout_ms) > 0) {
    if (devices::input_read(d, ev) <= 0) break;
    for (const auto &e : ev)
      if (e.type == EV_KEY) out.push_back({e.code, e.value});
  }
  return out;
}

TEST(Evsim, DefaultUnitDrivenThroughTheDeviceLayer) {
  testkit::TempRoot root{"evsim"};
  Evsim sim(root);
  ASSERT_TRUE(sim.start());
  // With the right to it, the simulated hardware runs ahead of the daemons.
  if (geteuid() == 0) EXPECT_EQ(sched_getscheduler(sim.proc.pid()) & ~SCHED_RESET_ON_FORK, SCHED_FIFO);

  // The left outlet on the charge controller's default wiring, before any
  // PWM runs: pilot at -12 V (F), no cable, board temperature about 30 C.
  EXPECT_EQ(adc(AS_IIO_NAME, 1, 2), 0);
  EXPECT_EQ(adc(AS_IIO_NAME, 1, 3), 781);
  EXPECT_EQ(adc(AS_IIO_NAME, 0, 2), 958);
  EXPECT_EQ(adc(AS_IIO_NAME, 1, 1), 1884);
  EXPECT_EQ(as_adc_open(AS_IIO_NAME, 9, 0), nullptr);

  devices::InputDevice keys;
  ASSERT_EQ(devices::input_open(keys, 0), 0);
  std::string name;
  ASSERT_EQ(devices::input_name(keys, name), 0);
  EXPECT_EQ(name, "gpio_keys");
  devices::KeyBitmap bits;
  ASSERT_EQ(devices::input_keys(keys, bits), 0);
  for (unsigned k : {8u, 9u, 10u, 11u, 12u, 13u, 14u, 18u}) EXPECT_TRUE(devices::key_set(bits, k)) << k;
  EXPECT_FALSE(devices::key_set(bits, 21));

  // Pilot PWM: exported on demand, period before duty, then enabled.
  as_pwm_device *pilot = as_pwm_open(0, 0);
  ASSERT_NE(pilot, nullptr);
  EXPECT_EQ(as_pwm_set_period(pilot, 1000000), 0);
  EXPECT_EQ(as_pwm_set_duty(pilot, 1000000), 0);
  EXPECT_EQ(as_pwm_set_state(pilot, 1), 0);
  ASSERT_TRUE(sim.wait_obs(R"("type":"pwm","chip":0,"channel":0,"file":"enable","value":1)"));
  EXPECT_TRUE(wait_adc(1, 2, 781));  // A at 100 %

  EXPECT_EQ(sim.ask("ev auto"), "ok");
  EXPECT_EQ(sim.ask("cable 32"), "ok");
  EXPECT_TRUE(wait_adc(1, 2, 586));  // B: 100 % offers nothing
  EXPECT_EQ(adc(AS_IIO_NAME, 0, 2), 160);
  EXPECT_EQ(as_pwm_set_duty(pilot, 533333), 0);  // 32 A
  EXPECT_TRUE(wait_adc(1, 2, 391));  // C
  EXPECT_EQ(as_pwm_set_duty(pilot, 2000000), -1);  // above the period

  // Closing the contactor brings the phases: keys R, S, T go to 0 and the
  // sensing channels carry both peaks within 100 reads.
  EXPECT_EQ(led_set("accontactor", 1), 0);
  auto got = keys_read(keys, 3);
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{9, 0}, {10, 0}, {11, 0}}));
  as_adc_device *ac = as_adc_open(AS_IIO_NAME, 2, 0);
  ASSERT_NE(ac, nullptr);
  int mx = 0, mn = 1 << 20;
  for (int i = 0; i < 100; i++) {
    int v = as_adc_get_value_in_millivolts(ac, 10);
    mx = std::max(mx, v);
    mn = std::min(mn, v);
  }
  EXPECT_EQ(mx, 3727);
  EXPECT_EQ(mn, 313);
  std::string st = sim.ask("status");
  EXPECT_NE(st.find(R"("name":"left","ev":"C","mode":"auto")"), std::string::npos) << st;
  EXPECT_NE(st.find(R"("amps":32.0)"), std::string::npos) << st;

  // One phase only, then the contactor open again.
  EXPECT_EQ(sim.ask("mains 230 0 0"), "ok");
  EXPECT_EQ(keys_read(keys, 2), (std::vector<std::pair<int, int>>{{10, 1}, {11, 1}}));
  for (int i = 0; i < 4; i++) EXPECT_EQ(as_adc_get_value_in_millivolts(ac, 11), 2020);
  EXPECT_EQ(led_set("accontactor", 0), 0);
  EXPECT_EQ(keys_read(keys, 1), (std::vector<std::pair<int, int>>{{9, 1}}));
  as_adc_close(ac);

  // A welded contactor keeps the phase on whatever is written.
  EXPECT_EQ(sim.ask("fault weld on"), "ok");
  EXPECT_EQ(keys_read(keys, 1), (std::vector<std::pair<int, int>>{{9, 0}}));

  // One-shot pulse: on for the given time, then off again. A pulse of ten
  // minutes does not end on however slow a machine; a new shot of 100 ms
  // starts the time again and ends it. The brightness file stays as the
  // daemon wrote it.
  as_led_device *lock = as_led_open("aclockenable");
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(as_led_one_shot_blinking(lock, 600000), 0);
  ASSERT_TRUE(sim.wait_obs(R"("type":"oneshot","name":"aclockenable","ms":600000)"));
  EXPECT_EQ(as_led_one_shot_blinking(lock, 100), 0);
  as_led_close(lock);
  ASSERT_TRUE(sim.wait_obs(R"("type":"oneshot","name":"aclockenable","ms":100)"));
  ASSERT_TRUE(sim.wait_obs(R"("type":"oneshot","name":"aclockenable","end":true)"));
  EXPECT_EQ(testkit::count(testkit::slurp(sim.obs), R"("name":"aclockenable","end":true)"), 1);
  EXPECT_EQ(led_get("aclockenable"), 0);
  EXPECT_EQ(as_led_open("nosuchoutput"), nullptr);

  // A bad command changes nothing and says why.
  EXPECT_EQ(sim.ask("ev Z").rfind("error", 0), 0u);
  EXPECT_EQ(sim.ask("raw 1 2 684"), "ok");  // a boundary value on the pilot
  EXPECT_EQ(adc(AS_IIO_NAME, 1, 2), 684);
  EXPECT_EQ(sim.ask("raw 1 2 off"), "ok");
  EXPECT_TRUE(wait_adc(1, 2, 391));
  as_pwm_close(pilot);
  EXPECT_EQ(sim.proc.stop(), 0);
}

TEST(Evsim, LeakageSensorThroughOutputsAndKeys) {
  testkit::TempRoot root{"evsim"};
  Evsim sim(root);
  ASSERT_TRUE(sim.start(R"({
    "adc": [{"device": 0}],
    "leds": ["accontactor", "schuko", "difftest", "seterror", "reseterror"],
    "inputs": [{"event": 2, "name": "gpio_keys"}],
    "outlets": [{"name": "only", "contactor": "accontactor",
                 "schuko": {"contactor": "schuko", "feedback_key": 40},
                 "leakage": {"error_key": 21, "alarm_key": 22, "test": "difftest"}}]})"));
  devices::InputDevice keys;
  ASSERT_EQ(devices::input_open(keys, 2), 0);
  devices::KeyBitmap bits;
  ASSERT_EQ(devices::input_keys(keys, bits), 0);
  EXPECT_TRUE(devices::key_set(bits, 21));  // error line high: healthy
  EXPECT_FALSE(devices::key_set(bits, 22));

  using K = std::vector<std::pair<int, int>>;
  // Self-test: the alarm follows the test output.
  EXPECT_EQ(led_set("difftest", 0), 0);
  EXPECT_EQ(keys_read(keys, 1), (K{{22, 1}}));
  EXPECT_EQ(led_set("difftest", 1), 0);
  EXPECT_EQ(keys_read(keys, 1), (K{{22, 0}}));
  // A leak latches; a reset while it lasts does nothing, one after clears it.
  EXPECT_EQ(sim.ask("leak on"), "ok");
  EXPECT_EQ(keys_read(keys, 1), (K{{22, 1}}));
  EXPECT_EQ(led_set("seterror", 0), 0);
  EXPECT_EQ(led_set("seterror", 1), 0);
  EXPECT_EQ(sim.ask("leak off"), "ok");
  EXPECT_EQ(keys_read(keys, 1, 300), K{});
  EXPECT_EQ(led_set("seterror", 0), 0);
  EXPECT_EQ(keys_read(keys, 1), (K{{22, 0}}));
  EXPECT_EQ(led_set("seterror", 1), 0);
  // A dead sensor stays silent on test; a sensor error pulls its line low.
  EXPECT_EQ(sim.ask("fault leakdead on"), "ok");
  EXPECT_EQ(led_set("difftest", 0), 0);
  ASSERT_TRUE(sim.wait_obs(R"("name":"difftest","file":"brightness","value":0)", 2));
  EXPECT_EQ(keys_read(keys, 1, 300), K{});
  EXPECT_EQ(sim.ask("fault leakerror on"), "ok");
  EXPECT_EQ(keys_read(keys, 1), (K{{21, 0}}));
  EXPECT_EQ(sim.ask("fault weld on"), "ok");  // no phase keys wired: nothing
  EXPECT_EQ(keys_read(keys, 1, 300), K{});

  // The schuko contactor and its feedback key (0 while closed), then welded.
  EXPECT_TRUE(devices::key_set(bits, 40));
  EXPECT_EQ(led_set("schuko", 1), 0);
  EXPECT_EQ(keys_read(keys, 1), (K{{40, 0}}));
  EXPECT_EQ(led_set("schuko", 0), 0);
  EXPECT_EQ(keys_read(keys, 1), (K{{40, 1}}));
  EXPECT_EQ(sim.ask("fault schukoweld on"), "ok");
  EXPECT_EQ(keys_read(keys, 1), (K{{40, 0}}));
  EXPECT_EQ(sim.ask("only fault schukodead on"), "ok");  // welded wins: still closed
  EXPECT_EQ(keys_read(keys, 1, 300), K{});
}

TEST(Evsim, BadLayoutsEndTheProgramWithAReason) {
  testkit::TempRoot root{"evsim"};
  struct Case {
    const char *layout;
    const char *says;
  } cases[] = {{"{", "not valid JSON"}, {R"({"leds": ["a/../b"], "outlets": [{"name": "x"}]})", "usable names"}};
  for (const auto &c : cases) {
    testkit::Process p;
    testkit::Process::Options o;
    o.err = root.path("bad.err");
    ASSERT_TRUE(p.start({EVSIM_PROGRAM, "--layout", root.write("bad.json", c.layout)}, o));
    EXPECT_EQ(testkit::exit_code(p.wait()), 1);
    EXPECT_NE(testkit::slurp(o.err).find(c.says), std::string::npos) << testkit::slurp(o.err);
  }
  testkit::Process p;
  ASSERT_TRUE(p.start({EVSIM_PROGRAM, "--layout", root.path("missing.json")}));
  EXPECT_EQ(testkit::exit_code(p.wait()), 1);
}

TEST(Evsim, EveryReaderGetsEveryBatchAStalledOneIsCutOff) {
  testkit::TempRoot root{"evsim"};
  Evsim sim(root);
  ASSERT_TRUE(sim.start("", true));

  // Two readers that keep up, one that never reads, socat as a raw reader.
  struct Reader {
    devices::InputDevice dev;
    std::vector<input_event> records;
    std::atomic<size_t> keys{0};
    bool eof = false;
    std::thread th;
  };
  Reader a, b;
  devices::InputDevice stalled;
  ASSERT_EQ(devices::input_open(a.dev, 0), 0);
  ASSERT_EQ(devices::input_open(b.dev, 0), 0);
  ASSERT_EQ(devices::input_open(stalled, 0), 0);
  testkit::Process socat;
  std::string raw = root.path("socat.bin");
  ASSERT_TRUE(socat.start({"socat", "-u", "UNIX-CONNECT:" + root.path("dev/input/event0") + ",type=5",
                           "CREATE:" + raw}));
  for (Reader *r : {&a, &b})
    r->th = std::thread([r] {
      std::vector<input_event> ev;
      for (;;) {
        int n = devices::input_read(r->dev, ev);
        if (n == 0) {
          r->eof = true;
          return;
        }
        if (n < 0) return;
        for (const auto &e : ev) {
          r->records.push_back(e);
          if (e.type == EV_KEY) r->keys++;
        }
      }
    });
  // socat is connected once a batch reaches it.
  size_t first = 0;  // batches before the counted run
  ASSERT_TRUE(testkit::wait_until([&] {
    EXPECT_EQ(sim.ask("key 31 1"), "ok");
    first++;
    return testkit::slurp(raw).size() >= 2 * sizeof(input_event);
  }));
  ASSERT_TRUE(testkit::wait_until([&] { return a.keys == first && b.keys == first; }));

  const int kBatches = 3000;
  for (int done = 0; done < kBatches;) {
    std::string chunk;
    for (int i = 0; i < 500; i++, done++) chunk += "key 30 " + std::to_string(done % 2) + "\n";
    ASSERT_TRUE(sim.proc.write(chunk));
    ASSERT_TRUE(testkit::wait_until([&] { return a.keys == first + done && b.keys == first + done; }))
        << a.keys << " " << b.keys << " of " << first + done;
  }

  // A late reader's bitmap matches the last batch.
  devices::InputDevice late;
  ASSERT_EQ(devices::input_open(late, 0), 0);
  devices::KeyBitmap bits;
  ASSERT_EQ(devices::input_keys(late, bits), 0);
  EXPECT_EQ(devices::key_set(bits, 30), (kBatches - 1) % 2 == 1);

  // The stalled reader wakes up: what its socket held, SYN_DROPPED, then
  // the newest batches that evsim kept for it.
  std::vector<input_event> all, ev;
  struct pollfd pf = {stalled.fd, POLLIN, 0};
  while (poll(&pf, 1, 500) > 0 && devices::input_read(stalled, ev) > 0) all.insert(all.end(), ev.begin(), ev.end());

  EXPECT_EQ(sim.proc.stop(), 0);
  a.th.join();
  b.th.join();
  EXPECT_EQ(devices::input_read(stalled, ev), 0);  // the end, as for the others

  // The readers that kept up: every batch in order, key then SYN_REPORT.
  for (Reader *r : {&a, &b}) {
    EXPECT_TRUE(r->eof);
    ASSERT_EQ(r->records.size(), 2 * (first + kBatches));
    for (int i = 0; i < kBatches; i++) {
      const input_event &k = r->records[2 * (first + i)];
      const input_event &s = r->records[2 * (first + i) + 1];
      ASSERT_EQ(k.type, EV_KEY);
      ASSERT_EQ(k.code, 30);
      ASSERT_EQ(k.value, i % 2) << i;
      ASSERT_EQ(s.type, EV_SYN);
      ASSERT_EQ(s.code, SYN_REPORT);
    }
  }
  auto drop = std::find_if(all.begin(), all.end(),
                           [](const input_event &e) { return e.type == EV_SYN && e.code == SYN_DROPPED; });
  ASSERT_NE(drop, all.end());
  EXPECT_LT(all.size(), 2u * (first + kBatches));
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].value, (kBatches - 1) % 2);
  // socat saw the same stream as the readers that kept up.
  int st = 0;
  ASSERT_TRUE(socat.wait_for(5000, st));
  std::string bytes = testkit::slurp(raw);
  ASSERT_EQ(bytes.size() % (2 * sizeof(input_event)), 0u);
  size_t batches = bytes.size() / (2 * sizeof(input_event));
  ASSERT_GE(batches, static_cast<size_t>(kBatches));
  for (int i = 0; i < kBatches; i++) {
    input_event k;
    std::memcpy(&k, bytes.data() + (batches - kBatches + i) * 2 * sizeof(input_event), sizeof k);
    ASSERT_EQ(k.code, 30);
    ASSERT_EQ(k.value, i % 2) << i;
  }
}

// Values rewritten as fast as a writer can: evsim takes each whole value or
// waits for it (never "not a number" for a file being rewritten), ends with
// the last one written, and a reader of what evsim writes meanwhile gets
// whole values only.
TEST(Evsim, ValuesRewrittenWhileReadAreTakenWhole) {
  testkit::TempRoot root{"evsim"};
  Evsim sim(root);
  ASSERT_TRUE(sim.start());
  as_pwm_device *pilot = as_pwm_open(0, 0);
  ASSERT_NE(pilot, nullptr);
  ASSERT_EQ(as_pwm_set_period(pilot, 1000000), 0);
  ASSERT_EQ(as_pwm_set_state(pilot, 1), 0);
  EXPECT_EQ(sim.ask("ev auto"), "ok");
  EXPECT_EQ(sim.ask("cable 32"), "ok");

  // Meanwhile the pilot level evsim writes is read through the device layer.
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, reads{0};
  std::thread reader([&] {
    as_adc_device *a = as_adc_open(AS_IIO_NAME, 1, 0);
    while (!stop) {
      if (as_adc_get_value_in_millivolts(a, 2) < 0) failed++;
      reads++;
    }
    as_adc_close(a);
  });
  as_led_device *contactor = as_led_open("accontactor");
  ASSERT_NE(contactor, nullptr);
  const int kWrites = 3000;
  for (int i = 1; i <= kWrites; i++) {
    ASSERT_EQ(as_led_set_brightness(contactor, i % 2), 0);
    // 16 A and 32 A in turn, ending at 32 A.
    ASSERT_EQ(as_pwm_set_duty(pilot, i % 2 ? 266666 : 533333), 0);
  }
  as_led_close(contactor);
  // The last values (contactor open, 32 A) are what evsim holds.
  EXPECT_TRUE(testkit::wait_until([&] {
    std::string st = sim.ask("status");
    return st.find(R"("offered":32.0)") != std::string::npos && st.find(R"("contactor":false)") != std::string::npos;
  })) << sim.ask("status");
  stop = true;
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(failed, 0);
  as_pwm_close(pilot);
  EXPECT_EQ(sim.proc.stop(), 0);
  const std::string err = testkit::slurp(root.path("evsim.err"));
  EXPECT_EQ(err.find("not a number"), std::string::npos) << err.substr(0, 2000);
  EXPECT_EQ(err.find("ERR"), std::string::npos) << err.substr(0, 2000);
}

// A daemon's brightness write that evsim has not read yet outlives a pulse
// read before it or a pulse ending before it: evsim is held stopped so that
// both are waiting when it runs again.
TEST(Evsim, BrightnessWrittenWhileAPulseWaitsIsKept) {
  struct Case {
    const char *what;
    int pulse_ms;
    bool pulse_read_first;  // the shot is read before evsim is stopped
    int written;
  };
  const Case cases[] = {
      {"written after a shot not yet read", 600000, false, 0},
      {"written after a shot not yet read, on", 600000, false, 1},
      {"written before a pulse's end is handled", 100, true, 1},
      {"written before a pulse's end is handled, off", 100, true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempRoot root{"evsim"};
    Evsim sim(root);
    ASSERT_TRUE(sim.start());
    const std::string needle =
        std::string(R"("name":"aclockenable","file":"brightness","value":)") + std::to_string(c.written);
    as_led_device *lock = as_led_open("aclockenable");
    ASSERT_NE(lock, nullptr);
    if (c.pulse_read_first) {
      ASSERT_EQ(as_led_one_shot_blinking(lock, c.pulse_ms), 0);
      ASSERT_TRUE(sim.wait_obs(R"("type":"oneshot","name":"aclockenable","ms":)" + std::to_string(c.pulse_ms)));
    }
    const auto stopped_at = std::chrono::steady_clock::now();
    sim.proc.kill(SIGSTOP);
    if (!c.pulse_read_first) ASSERT_EQ(as_led_one_shot_blinking(lock, c.pulse_ms), 0);
    const int before = testkit::count(testkit::slurp(sim.obs), needle);
    ASSERT_EQ(as_led_set_brightness(lock, c.written), 0);
    // A pulse read first is due by the time evsim runs again.
    if (c.pulse_read_first) {
      const auto due = stopped_at + std::chrono::milliseconds(2 * c.pulse_ms);
      ASSERT_TRUE(testkit::wait_until([&] { return std::chrono::steady_clock::now() >= due; }));
    }
    sim.proc.kill(SIGCONT);
    as_led_close(lock);
    EXPECT_TRUE(sim.wait_obs(needle, before + 1)) << testkit::slurp(sim.obs);
    EXPECT_EQ(testkit::slurp(root.path("sys/class/leds/aclockenable/brightness")), std::to_string(c.written));
    EXPECT_EQ(sim.proc.stop(), 0);
  }
}

}  // namespace
