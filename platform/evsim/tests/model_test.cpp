// The outlet model, the command parser and the layout reader, as tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "command.h"
#include "layout.h"
#include "model.h"

namespace evsim {
namespace {

Pwm pwm(double pct, bool enabled = true) {
  return {1000000, static_cast<int64_t>(pct * 10000), enabled};
}

TEST(EvsimModel, PilotLevelsByStateDutyAndFaults) {
  struct Case {
    Ev state;
    Pwm p;
    bool no_diode;
    int vmax, vmin;
  } cases[] = {
      {Ev::A, pwm(100), false, 781, 781}, {Ev::B, pwm(100), false, 586, 781}, {Ev::B, pwm(53.3), false, 586, 781},
      {Ev::C, pwm(53.3), false, 391, 781}, {Ev::D, pwm(53.3), false, 195, 781},
      {Ev::E, pwm(53.3), false, 0, 0},     // pilot shorted
      {Ev::B, pwm(0), false, 0, 781},      // 0 %: F
      {Ev::C, pwm(50, false), false, 0, 781},  // disabled: F
      {Ev::B, pwm(53.3), true, 586, 586},  // no diode: vmin follows the vehicle
      {Ev::C, pwm(53.3), true, 391, 391}, {Ev::A, pwm(53.3), true, 781, 781},
      {Ev::C, pwm(0), true, 0, 391}, {Ev::E, pwm(0), true, 0, 0},
  };
  for (const auto &c : cases) {
    Vehicle v;
    vehicle_set(v, c.state);
    v.no_diode = c.no_diode;
    Levels l = pilot_levels(v, c.p);
    EXPECT_EQ(l.vmax, c.vmax) << static_cast<char>(c.state) << " " << duty_percent(c.p) << "% nodiode " << c.no_diode;
    EXPECT_EQ(l.vmin, c.vmin) << static_cast<char>(c.state) << " " << duty_percent(c.p) << "% nodiode " << c.no_diode;
  }
  // The pilot levels read back as 12, 9, 6, 3 V through the controller's factor.
  EXPECT_NEAR(kPilotA * 0.01536, 12.0, 0.01);
  EXPECT_NEAR(kPilotB * 0.01536, 9.0, 0.01);
  EXPECT_NEAR(kPilotC * 0.01536, 6.0, 0.01);
  EXPECT_NEAR(kPilotD * 0.01536, 3.0, 0.01);
}

TEST(EvsimModel, OfferedCurrentAndCable) {
  struct Case {
    Pwm p;
    double amps;
  } offers[] = {{pwm(10), 6}, {pwm(53.3), 31.98}, {pwm(85), 51}, {pwm(96), 80},
                {pwm(100), 0}, {pwm(0), 0},       {pwm(50, false), 0}, {Pwm{0, 0, true}, 0}};
  for (const auto &c : offers) EXPECT_NEAR(offered_amps(c.p), c.amps, 0.01) << duty_percent(c.p);

  struct Prox {
    int amps, mv;
  } prox[] = {{0, 958}, {13, 559}, {20, 319}, {32, 160}, {16, -1}, {63, -1}};
  for (const auto &c : prox) EXPECT_EQ(proximity_mv(c.amps), c.mv) << c.amps;
}

TEST(EvsimModel, AutomaticAndSleepyVehicles) {
  // Each step: the pilot duty (percent, -1 = disabled) and the state after it.
  struct Step {
    double pct;
    Ev after;
  };
  auto run = [](EvMode mode, std::vector<Step> steps) {
    Vehicle v;
    vehicle_plug(v, mode);
    int i = 0;
    for (const auto &s : steps) {
      vehicle_follow(v, s.pct < 0 ? pwm(0, false) : pwm(s.pct));
      EXPECT_EQ(static_cast<char>(v.state), static_cast<char>(s.after)) << mode_name(mode) << " step " << i;
      i++;
    }
  };
  run(EvMode::automatic, {{100, Ev::B}, {8, Ev::B}, {10, Ev::C}, {53.3, Ev::C}, {100, Ev::B}, {26.7, Ev::C},
                          {0, Ev::B}, {-1, Ev::B}, {10, Ev::C}});
  // Sleepy: offered current alone does not wake it; 0 % then 100 % does.
  run(EvMode::sleepy, {{53.3, Ev::B}, {100, Ev::B}, {53.3, Ev::B}, {0, Ev::B}, {53.3, Ev::B}, {100, Ev::B},
                       {53.3, Ev::C}, {100, Ev::B}});
  // A manual vehicle never moves by itself.
  Vehicle m;
  vehicle_set(m, Ev::B);
  vehicle_follow(m, pwm(53.3));
  EXPECT_EQ(m.state, Ev::B);
}

TEST(EvsimModel, MainsBehindTheContactor) {
  // Contactor state and faults x mains x lost phase -> phase volts, keys and
  // what the controller's sensing makes of 100 samples.
  struct Case {
    bool commanded, welded, dead;
    int mains;
    bool lost;
    int volts, key;
  } cases[] = {
      {false, false, false, 230, false, 0, 1}, {true, false, false, 230, false, 230, 0},
      {true, false, true, 230, false, 0, 1},   // dead contactor
      {false, true, false, 230, false, 230, 0},  // welded
      {true, false, false, 0, false, 0, 1},    // no mains on the phase
      {true, false, false, 230, true, 0, 1},   // phase lost
      {true, false, false, 115, false, 115, 0},
  };
  for (const auto &c : cases) {
    Contactor k{c.commanded, c.welded, c.dead};
    int v = phase_volts(k, c.mains, c.lost);
    EXPECT_EQ(v, c.volts);
    EXPECT_EQ(phase_key(v), c.key);
    int mx = 0, mn = 4096;
    for (unsigned n = 0; n < 100; n++) {
      mx = std::max(mx, ac_sample(v, n));
      mn = std::min(mn, ac_sample(v, n));
    }
    double vrms = ((mx * 0.1905739 - 384.9592) - (mn * 0.1905739 - 384.9592)) * 0.3535;
    EXPECT_NEAR(vrms, c.volts, 1.0) << "commanded " << c.commanded << " mains " << c.mains;
  }
  EXPECT_EQ(ac_sample(230, 0), 2020);
  EXPECT_EQ(ac_sample(230, 1), 3727);
  EXPECT_EQ(ac_sample(230, 2), 2020);
  EXPECT_EQ(ac_sample(230, 3), 313);
  EXPECT_EQ(ac_sample(0, 1), 2020);

  // Draw: C or D, closed and live; the smaller of the vehicle's limit and the offer.
  Vehicle v;
  vehicle_set(v, Ev::C);
  v.limit = 16;
  EXPECT_NEAR(draw_amps(v, pwm(53.3), true, true), 16, 1e-9);
  EXPECT_NEAR(draw_amps(v, pwm(10), true, true), 6, 1e-9);
  EXPECT_EQ(draw_amps(v, pwm(53.3), false, true), 0);
  EXPECT_EQ(draw_amps(v, pwm(53.3), true, false), 0);
  vehicle_set(v, Ev::B);
  EXPECT_EQ(draw_amps(v, pwm(53.3), true, true), 0);
}

TEST(EvsimModel, LeakageSequences) {
  // Steps: 't' test output level, 's' seterror level, 'L'/'l' leak on/off,
  // then the expected alarm key.
  struct Step {
    char what;
    int level, alarm;
  };
  auto run = [](const char *name, Leakage l, std::vector<Step> steps) {
    int i = 0;
    for (const auto &s : steps) {
      if (s.what == 't') leakage_test_output(l, s.level);
      if (s.what == 's') leakage_seterror(l, s.level);
      if (s.what == 'L') leakage_inject(l, true);
      if (s.what == 'l') leakage_inject(l, false);
      EXPECT_EQ(leakage_alarm_key(l), s.alarm) << name << " step " << i;
      i++;
    }
  };
  // Healthy: the alarm follows the self-test.
  run("test", {}, {{'t', 1, 0}, {'t', 0, 1}, {'t', 1, 0}});
  // A leak latches until a seterror low pulse without the leak.
  run("leak", {}, {{'L', 0, 1}, {'s', 0, 1}, {'s', 1, 1}, {'l', 0, 1}, {'s', 0, 0}, {'s', 1, 0}});
  // Dead sensor: no alarm on test, a leak still latches.
  run("dead", Leakage{.dead = true}, {{'t', 0, 0}, {'t', 1, 0}, {'L', 0, 1}});
  Leakage e{.error = true};
  EXPECT_EQ(leakage_error_key(e), 0);
  EXPECT_EQ(leakage_error_key(Leakage{}), 1);
}

TEST(EvsimCommand, LinesAndTheirErrors) {
  const std::vector<std::string> outlets = {"left", "right"};
  struct Case {
    const char *line;
    bool ok;
  } cases[] = {
      {"ev B", true},          {"right ev C", true},      {"left ev auto", true}, {"ev sleepy", true},
      {"ev limit 16", true},   {"cable 32", true},        {"cable none", true},   {"mains 230 0 0", true},
      {"mains 230", true},     {"fault weld on", true},   {"right fault phase t on", true},
      {"key 18 0", true},      {"key gpio_keys 18 1", true}, {"leak on", true},   {"raw 1 2 684", true},
      {"raw ads7828:0 3 off", true}, {"status", true},   {"  ev   A  ", true},
      {"", false},             {"ev F", false},           {"ev", false},          {"ev limit 81", false},
      {"cable 16", false},     {"mains 230 0", false},    {"mains 999", false},   {"left mains 230", false},
      {"fault weld maybe", false}, {"fault melt on", false}, {"fault phase x on", false},
      {"key 768 0", false},    {"key 18 3", false},       {"key 1e1 0", false},   {"left key 18 0", false},
      {"raw 1 2", false},      {"raw 256 2 0", false},    {"status now", false},  {"middle ev B", false},
      {"left", false},         {"bogus", false},
  };
  for (const auto &c : cases) {
    Command cmd;
    std::string err;
    EXPECT_EQ(parse_command(c.line, outlets, cmd, err), c.ok) << "\"" << c.line << "\": " << err;
  }
  Command cmd;
  std::string err;
  ASSERT_TRUE(parse_command("right fault phase s on", outlets, cmd, err));
  EXPECT_EQ(cmd.outlet, "right");
  EXPECT_EQ(cmd.phase, 1);
  ASSERT_TRUE(parse_command("mains 230", outlets, cmd, err));
  EXPECT_EQ(cmd.mains, (std::array<int, 3>{230, 0, 0}));
  ASSERT_TRUE(parse_command("raw ads7828:0 3 -5", outlets, cmd, err));
  EXPECT_EQ(cmd.adc_type, "ads7828");
  EXPECT_EQ(cmd.mv, -5);
}

TEST(EvsimLayout, DefaultAndBadLayouts) {
  Layout d = default_layout();
  ASSERT_EQ(d.outlets.size(), 2u);
  const OutletLayout &left = d.outlets[0];
  // The charge controller's default wiring, with the coil on its own channel.
  EXPECT_EQ(left.vmax.device, 1);
  EXPECT_EQ(left.vmax.channel, 2);
  EXPECT_EQ(left.vmin.channel, 3);
  EXPECT_EQ(left.proximity.device, 0);
  EXPECT_EQ(left.proximity.channel, 2);
  EXPECT_EQ(left.ac[0].device, 2);
  EXPECT_EQ(left.ac[2].channel, 11);
  EXPECT_EQ(left.pilot.chip, 0);
  EXPECT_EQ(left.pilot.channel, 0);
  EXPECT_EQ(left.coil.channel, 1);
  EXPECT_EQ(left.contactor, "accontactor");
  EXPECT_EQ(left.phase_keys, (std::array<int, 3>{9, 10, 11}));
  EXPECT_EQ(d.inputs.at(0).name, "gpio_keys");

  const char *bad[] = {
      "",
      "[]",
      R"({"outlets": []})",
      R"({"outlets": [{"name": "a/b"}]})",
      R"({"outlets": [{"name": "status"}]})",
      R"({"outlets": [{"name": "x"}, {"name": "x"}]})",
      R"({"outlets": [{"name": "x", "pilot": {"device": 1, "vmax": 2, "vmin": 3}}]})",
      R"({"adc": [{"device": 1}], "outlets": [{"name": "x", "pilot": {"device": 1, "vmax": 2, "vmin": 2}}]})",
      R"({"adc": [{"device": 1, "values": {"2": 5}}], "outlets": [{"name": "x", "pilot": {"device": 1, "vmax": 2, "vmin": 3}}]})",
      R"({"adc": [{"type": "hwmon", "device": 1}], "outlets": [{"name": "x"}]})",
      R"({"adc": [{"device": 1.5}], "outlets": [{"name": "x"}]})",
      R"({"leds": ["../etc"], "outlets": [{"name": "x"}]})",
      R"({"outlets": [{"name": "x", "contactor": "k"}]})",
      R"({"outlets": [{"name": "x", "phase_keys": [9, 10, 11]}]})",
      R"({"pwm": [{"chip": 0, "npwm": 1}], "outlets": [{"name": "x", "coil": [0, 1]}]})",
      R"({"inputs": [{"event": 0, "name": "k", "pressed": [800]}], "outlets": [{"name": "x"}]})",
      R"({"outlets": [{"name": "x", "ev": "Z"}]})",
      R"({"outlets": [{"name": "x", "cable": 16}]})",
  };
  for (const char *b : bad) {
    Layout l;
    std::string err;
    EXPECT_FALSE(parse_layout(b, l, err)) << b;
    EXPECT_FALSE(err.empty()) << b;
  }
}

}  // namespace
}  // namespace evsim
