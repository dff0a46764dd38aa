#include "layout.h"

#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "devices.h"

namespace evsim {

namespace {

using nlohmann::json;

const char kDefault[] = R"({
  "adc": [
    {"type": "iio", "device": 0},
    {"type": "iio", "device": 1, "values": {"1": 1884}},
    {"type": "iio", "device": 2},
    {"type": "iio", "device": 3}
  ],
  "pwm": [{"chip": 0, "npwm": 2}, {"chip": 1, "npwm": 2}],
  "leds": [
    "accontactor", "otheraccontactor", "aclockconnector", "aclockenable", "acunlockconnector",
    "aclockholder", "acunlockholder", "red", "green", "blue", "difftest",
    "accontactorright", "aclockconnectorright", "aclockenableright", "acunlockconnectorright",
    "aclockholderright", "acunlockholderright", "redright", "greenright", "blueright",
    "difftestright", "seterror", "reseterror"
  ],
  "inputs": [{"event": 0, "name": "gpio_keys", "pressed": [8, 9, 10, 11, 12, 13, 14, 18]}],
  "outlets": [
    {"name": "left",
     "pilot": {"device": 1, "vmax": 2, "vmin": 3, "pwm": [0, 0]},
     "proximity": {"device": 0, "channel": 2},
     "ac": {"device": 2, "channels": [9, 10, 11]},
     "coil": [0, 1],
     "contactor": "accontactor",
     "phase_keys": [9, 10, 11]},
    {"name": "right",
     "pilot": {"device": 1, "vmax": 4, "vmin": 5, "pwm": [1, 0]},
     "proximity": {"device": 0, "channel": 3},
     "ac": {"device": 3, "channels": [9, 10, 11]},
     "coil": [1, 1],
     "contactor": "accontactorright",
     "phase_keys": [12, 13, 14]}
  ]
})";

struct Bad {
  std::string what;
};

int num(const json &j, const char *key, int lo, int hi, int def, bool required = false) {
  if (!j.contains(key)) {
    if (required) throw Bad{std::string("missing \"") + key + "\""};
    return def;
  }
  const json &v = j.at(key);
  if (!v.is_number_integer()) throw Bad{std::string("\"") + key + "\" must be a whole number"};
  long long n = v.get<long long>();
  if (n < lo || n > hi)
    throw Bad{std::string("\"") + key + "\" out of range " + std::to_string(lo) + ".." + std::to_string(hi)};
  return static_cast<int>(n);
}

int num_value(const json &v, const std::string &what, int lo, int hi) {
  if (!v.is_number_integer()) throw Bad{what + " must be a whole number"};
  long long n = v.get<long long>();
  if (n < lo || n > hi) throw Bad{what + " out of range"};
  return static_cast<int>(n);
}

std::string str(const json &j, const char *key, const std::string &def, bool required = false) {
  if (!j.contains(key)) {
    if (required) throw Bad{std::string("missing \"") + key + "\""};
    return def;
  }
  if (!j.at(key).is_string()) throw Bad{std::string("\"") + key + "\" must be a text"};
  return j.at(key).get<std::string>();
}

std::string name(const json &j, const char *key, bool required) {
  std::string n = str(j, key, "", required);
  if (!n.empty() && !devices::safe_name(n)) throw Bad{std::string("\"") + key + "\" is not a usable name"};
  return n;
}

const json &object(const json &j, const char *key) {
  static const json empty = json::object();
  if (!j.contains(key)) return empty;
  if (!j.at(key).is_object()) throw Bad{std::string("\"") + key + "\" must be an object"};
  return j.at(key);
}

const json &array(const json &j, const char *key) {
  static const json empty = json::array();
  if (!j.contains(key)) return empty;
  if (!j.at(key).is_array()) throw Bad{std::string("\"") + key + "\" must be a list"};
  return j.at(key);
}

std::string adc_type(const json &j) {
  std::string t = str(j, "type", "iio");
  if (t != "iio" && t != "ads7828") throw Bad{"ADC type must be \"iio\" or \"ads7828\""};
  return t;
}

PwmRef pwm_ref(const json &j, const std::string &what) {
  if (!j.is_array() || j.size() != 2) throw Bad{what + " must be [chip, channel]"};
  return {num_value(j[0], what, 0, 255), num_value(j[1], what, 0, 255)};
}

ChannelRef channel(const std::string &type, int device, int ch) { return {type, device, ch}; }

void parse(const json &doc, Layout &l) {
  if (!doc.is_object()) throw Bad{"the layout must be an object"};
  for (const json &a : array(doc, "adc")) {
    if (!a.is_object()) throw Bad{"an ADC must be an object"};
    AdcLayout d;
    d.type = adc_type(a);
    d.device = num(a, "device", 0, 255, 0, true);
    for (const auto &[k, v] : object(a, "values").items()) {
      double c = 0;
      if (!devices::parse_number(k, c) || c < 0 || c > 255 || c != static_cast<int>(c))
        throw Bad{"ADC channel \"" + k + "\" is not a channel number"};
      d.values[static_cast<int>(c)] = num_value(v, "ADC value", -1000000, 1000000);
    }
    for (const auto &o : l.adcs)
      if (o.type == d.type && o.device == d.device) throw Bad{"ADC device listed twice"};
    l.adcs.push_back(d);
  }
  for (const json &p : array(doc, "pwm")) {
    if (!p.is_object()) throw Bad{"a PWM chip must be an object"};
    PwmChipLayout c{num(p, "chip", 0, 255, 0, true), num(p, "npwm", 1, 64, 1)};
    for (const auto &o : l.pwms)
      if (o.chip == c.chip) throw Bad{"PWM chip listed twice"};
    l.pwms.push_back(c);
  }
  for (const json &n : array(doc, "leds")) {
    if (!n.is_string() || !devices::safe_name(n.get<std::string>())) throw Bad{"LED names must be usable names"};
    for (const auto &o : l.leds)
      if (o == n.get<std::string>()) throw Bad{"LED listed twice: " + o};
    l.leds.push_back(n.get<std::string>());
  }
  for (const json &i : array(doc, "inputs")) {
    if (!i.is_object()) throw Bad{"an input device must be an object"};
    InputLayout d;
    d.event = num(i, "event", 0, 31, 0, true);
    d.name = str(i, "name", "", true);
    if (d.name.empty() || d.name.size() > 255 || d.name.find('\n') != std::string::npos)
      throw Bad{"input device names are one line of 1 to 255 characters"};
    for (const json &k : array(i, "pressed")) d.pressed.push_back(num_value(k, "key code", 0, 767));
    for (const auto &o : l.inputs)
      if (o.event == d.event || o.name == d.name) throw Bad{"input device listed twice"};
    l.inputs.push_back(d);
  }

  auto adc_exists = [&](const ChannelRef &c) {
    for (const auto &a : l.adcs)
      if (a.type == c.type && a.device == c.device) return true;
    return false;
  };
  auto pwm_exists = [&](const PwmRef &r) {
    for (const auto &p : l.pwms)
      if (p.chip == r.chip && r.channel < p.npwm) return true;
    return false;
  };
  auto led_exists = [&](const std::string &n) {
    for (const auto &o : l.leds)
      if (o == n) return true;
    return false;
  };
  std::set<std::tuple<std::string, int, int>> used;  // channels with a model behind
  for (const auto &a : l.adcs)
    for (const auto &[ch, v] : a.values) used.insert({a.type, a.device, ch});
  auto take = [&](const ChannelRef &c, const std::string &what) {
    if (!c.wired()) return;
    if (!adc_exists(c)) throw Bad{what + ": no such ADC device"};
    if (!used.insert({c.type, c.device, c.channel}).second) throw Bad{what + ": channel used twice"};
  };
  std::set<std::pair<int, int>> pwms_used;

  for (const json &o : array(doc, "outlets")) {
    if (!o.is_object()) throw Bad{"an outlet must be an object"};
    OutletLayout out;
    out.name = name(o, "name", true);
    static const std::set<std::string> verbs = {"ev", "cable", "mains", "fault", "key", "leak", "raw", "status"};
    if (verbs.count(out.name)) throw Bad{"outlet name \"" + out.name + "\" is a command word"};
    for (const auto &x : l.outlets)
      if (x.name == out.name) throw Bad{"outlet listed twice: " + out.name};
    std::string w = "outlet " + out.name;
    out.input = str(o, "input", l.inputs.empty() ? "" : l.inputs.front().name);

    const json &pilot = object(o, "pilot");
    if (!pilot.empty()) {
      std::string t = adc_type(pilot);
      int dev = num(pilot, "device", 0, 255, 0, true);
      out.vmax = channel(t, dev, num(pilot, "vmax", 0, 255, 0, true));
      out.vmin = channel(t, dev, num(pilot, "vmin", 0, 255, 0, true));
      take(out.vmax, w + " pilot");
      take(out.vmin, w + " pilot");
      if (pilot.contains("pwm")) out.pilot = pwm_ref(pilot.at("pwm"), w + " pilot pwm");
    }
    const json &prox = object(o, "proximity");
    if (!prox.empty()) {
      out.proximity = channel(adc_type(prox), num(prox, "device", 0, 255, 0, true),
                              num(prox, "channel", 0, 255, 0, true));
      take(out.proximity, w + " proximity");
    }
    const json &ac = object(o, "ac");
    if (!ac.empty()) {
      std::string t = adc_type(ac);
      int dev = num(ac, "device", 0, 255, 0, true);
      const json &chs = array(ac, "channels");
      if (chs.size() != 3) throw Bad{w + ": \"ac\" needs three channels"};
      for (size_t i = 0; i < 3; i++) {
        out.ac[i] = channel(t, dev, num_value(chs[i], "AC channel", 0, 255));
        take(out.ac[i], w + " ac");
      }
    }
    if (o.contains("coil")) out.coil = pwm_ref(o.at("coil"), w + " coil");
    for (const PwmRef *r : {&out.pilot, &out.coil}) {
      if (!r->wired()) continue;
      if (!pwm_exists(*r)) throw Bad{w + ": no such PWM channel"};
      if (!pwms_used.insert({r->chip, r->channel}).second) throw Bad{w + ": PWM channel used twice"};
    }
    out.contactor = name(o, "contactor", false);
    if (!out.contactor.empty() && !led_exists(out.contactor)) throw Bad{w + ": contactor is not an LED output"};
    const json &pk = array(o, "phase_keys");
    if (!pk.empty()) {
      if (pk.size() != 3) throw Bad{w + ": \"phase_keys\" needs three codes"};
      for (size_t i = 0; i < 3; i++) out.phase_keys[i] = num_value(pk[i], "key code", 0, 767);
    }
    const json &sch = object(o, "schuko");
    if (!sch.empty()) {
      out.schuko_contactor = name(sch, "contactor", true);
      if (!led_exists(out.schuko_contactor)) throw Bad{w + ": schuko contactor is not an LED output"};
      out.schuko_feedback_key = num(sch, "feedback_key", 0, 767, -1);
    }
    const json &lk = object(o, "leakage");
    if (!lk.empty()) {
      out.leakage.present = true;
      out.leakage.error_key = num(lk, "error_key", 0, 767, 0, true);
      out.leakage.alarm_key = num(lk, "alarm_key", 0, 767, 0, true);
      out.leakage.test = name(lk, "test", true);
      out.leakage.set = name(lk, "set", false);
      out.leakage.reset = name(lk, "reset", false);
      if (out.leakage.set.empty()) out.leakage.set = "seterror";
      if (out.leakage.reset.empty()) out.leakage.reset = "reseterror";
      for (const auto *n : {&out.leakage.test, &out.leakage.set, &out.leakage.reset})
        if (!led_exists(*n)) throw Bad{w + ": leakage output " + *n + " is not an LED output"};
    }
    bool keys = out.phase_keys[0] >= 0 || out.schuko_feedback_key >= 0 || out.leakage.present;
    if (keys) {
      bool found = false;
      for (const auto &i : l.inputs) found |= i.name == out.input;
      if (!found) throw Bad{w + ": no input device \"" + out.input + "\" for its keys"};
    }
    out.ev = str(o, "ev", "");
    static const std::set<std::string> evs = {"", "A", "B", "C", "D", "E", "auto", "sleepy"};
    if (!evs.count(out.ev)) throw Bad{w + ": \"ev\" must be A to E, auto or sleepy"};
    out.cable = num(o, "cable", 0, 63, 0);
    if (out.cable != 0 && out.cable != 13 && out.cable != 20 && out.cable != 32)
      throw Bad{w + ": \"cable\" must be 0, 13, 20 or 32"};
    l.outlets.push_back(out);
  }
  if (l.outlets.empty()) throw Bad{"the layout has no outlet"};
}

}  // namespace

bool parse_layout(std::string_view text, Layout &out, std::string &err) {
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) {
    err = "the layout is not valid JSON";
    return false;
  }
  Layout l;
  try {
    parse(doc, l);
  } catch (const Bad &b) {
    err = b.what;
    return false;
  } catch (const json::exception &e) {
    err = std::string("the layout is malformed: ") + e.what();
    return false;
  }
  out = std::move(l);
  return true;
}

const char *default_layout_json() { return kDefault; }

Layout default_layout() {
  Layout l;
  std::string err;
  parse_layout(kDefault, l, err);
  return l;
}

}  // namespace evsim
