// Control commands of evsim, one per line (control socket and standard
// input). An optional first word names the outlet (the first outlet of the
// layout by default):
//   [outlet] ev A|B|C|D|E|auto|sleepy     vehicle state or behaviour
//   [outlet] ev limit <A>                 the most the vehicle draws
//   [outlet] cable none|13|20|32          cable in the socket
//   mains <Vr> [<Vs> <Vt>]                mains per phase (one value: one phase)
//   [outlet] fault <name> on|off          nodiode, weld, dead, schukoweld,
//                                         schukodead, leakdead, leakerror
//   [outlet] fault phase r|s|t on|off     a phase lost behind the contactor
//   [outlet] leak on|off                  a DC leak at the sensor
//   key [device] <code> <value>           a key event on an input device
//   raw [ads7828:]<device> <channel> <mV>|off   fixes an ADC channel
//   status                                one JSON line with the state
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"

namespace evsim {

enum class Verb { ev, ev_mode, ev_limit, cable, mains, fault, leak, key, raw, status };

struct Command {
  Verb verb = Verb::status;
  std::string outlet;  // "" = the first outlet
  Ev state = Ev::A;
  EvMode mode = EvMode::manual;
  double limit = 0;
  int cable = 0;
  std::array<int, 3> mains{0, 0, 0};
  std::string fault;  // fault name
  int phase = -1;     // fault phase: 0..2
  bool on = false;
  std::string device;  // key: input device name ("" = first)
  int code = 0;
  int value = 0;
  std::string adc_type = "iio";
  int adc_device = 0;
  int channel = 0;
  bool raw_off = false;
  int mv = 0;
};

// Parses one line; outlets are the outlet names of the layout. False with a
// message in err.
bool parse_command(std::string_view line, const std::vector<std::string> &outlets, Command &cmd,
                   std::string &err);

}  // namespace evsim
