#include "command.h"

#include <algorithm>
#include <set>

#include "devices.h"

namespace evsim {

namespace {

bool whole(const std::string &s, int lo, int hi, int &out) {
  double v = 0;
  if (s.empty() || s.size() > 12 || !devices::parse_number(s, v) || v != static_cast<long long>(v)) return false;
  if (v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

bool onoff(const std::string &s, bool &on) {
  if (s == "on") on = true;
  else if (s == "off") on = false;
  else return false;
  return true;
}

}  // namespace

bool parse_command(std::string_view line, const std::vector<std::string> &outlets, Command &cmd,
                   std::string &err) {
  cmd = Command{};
  if (line.size() > 512) {
    err = "line too long";
    return false;
  }
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') i++;
    if (i > b) w.emplace_back(line.substr(b, i - b));
  }
  if (w.empty()) {
    err = "empty command";
    return false;
  }
  if (std::find(outlets.begin(), outlets.end(), w[0]) != outlets.end()) {
    cmd.outlet = w[0];
    w.erase(w.begin());
    if (w.empty()) {
      err = "no command after the outlet";
      return false;
    }
  }
  const std::string &verb = w[0];
  size_t n = w.size() - 1;
  auto fail = [&](const std::string &m) {
    err = m;
    return false;
  };

  if (verb == "ev") {
    if (n == 2 && w[1] == "limit") {
      int a = 0;
      if (!whole(w[2], 0, 80, a)) return fail("ev limit: 0 to 80 A");
      cmd.verb = Verb::ev_limit;
      cmd.limit = a;
      return true;
    }
    if (n != 1) return fail("ev: A, B, C, D, E, auto, sleepy or limit <A>");
    const std::string &s = w[1];
    if (s == "auto" || s == "sleepy") {
      cmd.verb = Verb::ev_mode;
      cmd.mode = s == "auto" ? EvMode::automatic : EvMode::sleepy;
      return true;
    }
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'E') {
      cmd.verb = Verb::ev;
      cmd.state = static_cast<Ev>(s[0]);
      return true;
    }
    return fail("ev: A, B, C, D, E, auto, sleepy or limit <A>");
  }
  if (verb == "cable") {
    if (n != 1) return fail("cable: none, 13, 20 or 32");
    cmd.verb = Verb::cable;
    if (w[1] == "none") cmd.cable = 0;
    else if (!whole(w[1], 0, 32, cmd.cable) || proximity_mv(cmd.cable) < 0)
      return fail("cable: none, 13, 20 or 32");
    return true;
  }
  if (verb == "mains") {
    if (!cmd.outlet.empty()) return fail("mains is the same for every outlet");
    if (n != 1 && n != 3) return fail("mains: <Vr> or <Vr> <Vs> <Vt>");
    cmd.verb = Verb::mains;
    for (size_t k = 0; k < n; k++)
      if (!whole(w[k + 1], 0, 500, cmd.mains[k])) return fail("mains: volts 0 to 500");
    return true;
  }
  if (verb == "fault") {
    static const std::set<std::string> names = {"nodiode",    "weld",     "dead",     "schukoweld",
                                                "schukodead", "leakdead", "leakerror"};
    cmd.verb = Verb::fault;
    if (n == 3 && w[1] == "phase") {
      static const std::string phases = "rst";
      if (w[2].size() != 1 || phases.find(w[2][0]) == std::string::npos) return fail("fault phase: r, s or t");
      cmd.fault = "phase";
      cmd.phase = static_cast<int>(phases.find(w[2][0]));
      if (!onoff(w[3], cmd.on)) return fail("fault: on or off");
      return true;
    }
    if (n != 2 || !names.count(w[1]))
      return fail("fault: nodiode, weld, dead, schukoweld, schukodead, leakdead, leakerror or phase r|s|t");
    cmd.fault = w[1];
    if (!onoff(w[2], cmd.on)) return fail("fault: on or off");
    return true;
  }
  if (verb == "leak") {
    cmd.verb = Verb::leak;
    if (n != 1 || !onoff(w[1], cmd.on)) return fail("leak: on or off");
    return true;
  }
  if (verb == "key") {
    if (!cmd.outlet.empty()) return fail("key names an input device, not an outlet");
    if (n != 2 && n != 3) return fail("key: [device] <code> <value>");
    cmd.verb = Verb::key;
    if (n == 3) cmd.device = w[1];
    if (!whole(w[n - 1], 0, 767, cmd.code)) return fail("key: code 0 to 767");
    if (!whole(w[n], 0, 2, cmd.value)) return fail("key: value 0, 1 or 2");
    return true;
  }
  if (verb == "raw") {
    if (!cmd.outlet.empty()) return fail("raw names an ADC channel, not an outlet");
    if (n != 3) return fail("raw: [ads7828:]<device> <channel> <mV>|off");
    cmd.verb = Verb::raw;
    std::string dev = w[1];
    if (dev.starts_with("ads7828:")) {
      cmd.adc_type = "ads7828";
      dev = dev.substr(8);
    }
    if (!whole(dev, 0, 255, cmd.adc_device) || !whole(w[2], 0, 255, cmd.channel))
      return fail("raw: device and channel 0 to 255");
    if (w[3] == "off") cmd.raw_off = true;
    else if (!whole(w[3], -1000000, 1000000, cmd.mv)) return fail("raw: millivolts or off");
    return true;
  }
  if (verb == "status") {
    if (n != 0) return fail("status takes nothing");
    cmd.verb = Verb::status;
    return true;
  }
  return fail("unknown command \"" + verb.substr(0, 32) + "\"");
}

}  // namespace evsim
