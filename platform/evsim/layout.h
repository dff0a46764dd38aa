// The hardware layout of the simulated unit: ADC devices and channels, PWM
// chips, LED-class outputs, input devices and the wiring of each outlet.
// Read from a JSON file (evsim --layout) or the built-in default: the charge
// controller's default wiring for the left outlet of a two-outlet 7J unit,
// the coil PWM on its own channel, and a right outlet beside it.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace evsim {

// One ADC channel: type "iio" or "ads7828", device number, channel; device
// -1 when not wired.
struct ChannelRef {
  std::string type = "iio";
  int device = -1;
  int channel = -1;
  bool wired() const { return device >= 0; }
};

struct PwmRef {
  int chip = -1;
  int channel = -1;
  bool wired() const { return chip >= 0; }
};

struct AdcLayout {
  std::string type = "iio";
  int device = 0;
  std::map<int, int> values;  // fixed channel values, mV
};

struct PwmChipLayout {
  int chip = 0;
  int npwm = 1;
};

struct InputLayout {
  int event = 0;
  std::string name;
  std::vector<int> pressed;  // keys set at start
};

struct LeakageLayout {
  bool present = false;
  int error_key = -1;
  int alarm_key = -1;
  std::string test;      // output of the self-test
  std::string set = "seterror";
  std::string reset = "reseterror";
};

struct OutletLayout {
  std::string name;
  std::string input;  // input device of its keys (default: the first)
  ChannelRef vmax, vmin, proximity;
  std::array<ChannelRef, 3> ac;  // R, S, T sensing; sockets
  PwmRef pilot, coil;
  std::string contactor;
  std::array<int, 3> phase_keys{-1, -1, -1};
  std::string schuko_contactor;  // "" when none
  int schuko_feedback_key = -1;
  LeakageLayout leakage;
  std::string ev;  // initial vehicle: "" (none), A..E, "auto", "sleepy"
  int cable = 0;   // initial cable rating
};

struct Layout {
  std::vector<AdcLayout> adcs;
  std::vector<PwmChipLayout> pwms;
  std::vector<std::string> leds;
  std::vector<InputLayout> inputs;
  std::vector<OutletLayout> outlets;
};

// Parses and checks a layout; false with a message in err.
bool parse_layout(std::string_view json, Layout &out, std::string &err);
// The built-in layout (its JSON text and the parsed form).
const char *default_layout_json();
Layout default_layout();

}  // namespace evsim
