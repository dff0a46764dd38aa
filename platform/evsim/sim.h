// The simulator: builds the device tree of a layout under the root prefix,
// watches what the daemons write there (inotify on the loop), runs the model
// of every outlet and turns it into ADC values, AC sample sockets and keys.
// Control commands (command.h) come from <root>/var/run/evsim.sock and
// standard input; an observation log of JSON lines records PWM and LED
// writes, one-shot pulses (start and end), key batches and commands, each
// with a sequence number.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "keys.h"
#include "layout.h"
#include "loop.h"
#include "model.h"

namespace evsim {

struct Channel {
  std::string path;
  bool socket = false;  // an AC sensing channel: one sample per connection
  int value = 0;        // model or fixed value, mV
  bool has_raw = false;
  int raw = 0;          // fixed by the raw command
  long long written = -1LL << 40;  // last value written to the file
  unsigned reads = 0;   // samples served (socket)
  int outlet = -1;
  int phase = -1;
  int fd = -1;
  loop::Fd watch;
  ~Channel();
};

struct Led {
  std::string name;
  std::string dir;
  int brightness = 0;
  loop::Timeout pulse;
};

struct PwmChannel {
  std::string dir;
  Pwm state;
};

struct Outlet {
  OutletLayout wiring;
  Vehicle ev;
  int cable = 0;
  Contactor contactor;
  Contactor schuko;
  std::array<bool, 3> lost{false, false, false};
  Leakage leak;
  KeyDevice *keys = nullptr;
  std::map<int, int> model_keys;  // last key values the model produced
};

struct Watch {
  enum Kind { chip, pwm, led } kind = chip;
  int chip_no = 0;
  int channel = 0;
  std::string name;  // LED
  std::string dir;
};

struct Client {
  loop::Stream stream;
};

struct Sim {
  Layout layout;
  std::map<std::tuple<std::string, int, int>, std::unique_ptr<Channel>> channels;
  std::map<std::string, std::unique_ptr<Led>> leds;
  std::map<std::pair<int, int>, PwmChannel> pwms;
  std::map<int, int> npwm;
  std::vector<Outlet> outlets;
  std::vector<std::unique_ptr<KeyDevice>> inputs;
  std::array<int, 3> mains{230, 230, 230};

  int inotify_fd = -1;
  loop::Fd inotify_watch;
  std::map<int, Watch> watches;

  int control_fd = -1;
  std::string control_path;
  loop::Fd control_watch;
  std::vector<std::unique_ptr<Client>> clients;
  std::unique_ptr<loop::Stream> input;

  int log_fd = -1;
  uint64_t seq = 0;
};

// Builds the tree, opens the sockets and the observation log (log_path ""
// for none) and starts watching. 0, or -1 with a logged reason.
int sim_start(Sim &s, const Layout &layout, const std::string &log_path);
// Runs one command line; returns the reply line (without its end).
std::string sim_execute(Sim &s, std::string_view line);
// The state as one JSON line.
std::string sim_status(const Sim &s);
// Ends every reader and client and removes the sockets.
void sim_stop(Sim &s);

}  // namespace evsim
