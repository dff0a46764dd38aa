#include "sim.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "command.h"
#include "devices.h"
#include "log.h"
#include "root.h"

namespace evsim {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

Channel::~Channel() {
  watch.remove();
  if (fd >= 0) {
    ::close(fd);
    ::unlink(path.c_str());
  }
}

namespace {

constexpr size_t kLineLimit = 512;

// ---- small helpers ----

int listen_unix(const std::string &path, int type) {
  struct sockaddr_un addr;
  int dirfd = -1;
  socklen_t len = devices::unix_address(path, addr, dirfd);
  if (len == 0) return -1;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int rc = fd < 0 ? -1 : ::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len);
  int err = errno;
  if (dirfd >= 0) ::close(dirfd);
  if (rc != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool read_small(const std::string &path, std::string &out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[128];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return false;
  out.assign(buf, static_cast<size_t>(n));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return true;
}

bool int_of(const std::string &t, long long &v) {
  double d = 0;
  if (!devices::parse_number(t, d) || d != std::floor(d) || std::fabs(d) > 1e15) return false;
  v = static_cast<long long>(d);
  return true;
}

bool read_int(const std::string &path, long long &v) {
  std::string t;
  return read_small(path, t) && int_of(t, v);
}

// What a daemon wrote into a watched file. A writer truncates the file, then
// writes the value and closes it: a file found empty is being rewritten, and
// the close of that rewrite brings its whole value, so nothing is taken now.
enum class Written { value, rewriting, bad };
Written read_written(const std::string &path, std::string &text, long long &v) {
  if (!read_small(path, text)) return Written::bad;
  if (text.empty()) return Written::rewriting;
  return int_of(text, v) ? Written::value : Written::bad;
}

void observe(Sim &s, const json &entry) {
  if (s.log_fd < 0) return;
  json line = json::object();
  line["seq"] = ++s.seq;
  for (auto &[k, v] : entry.items()) line[k] = v;
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  if (::write(s.log_fd, text.data(), text.size()) < 0) LOGERR("observation log: %s", std::strerror(errno));
}

Outlet *find_outlet(Sim &s, const std::string &name) {
  if (s.outlets.empty()) return nullptr;
  if (name.empty()) return &s.outlets.front();
  for (auto &o : s.outlets)
    if (o.wiring.name == name) return &o;
  return nullptr;
}

KeyDevice *find_input(Sim &s, const std::string &name) {
  if (s.inputs.empty()) return nullptr;
  if (name.empty()) return s.inputs.front().get();
  for (auto &d : s.inputs)
    if (d->name == name) return d.get();
  return nullptr;
}

Channel *channel(Sim &s, const ChannelRef &r) {
  if (!r.wired()) return nullptr;
  auto it = s.channels.find({r.type, r.device, r.channel});
  return it == s.channels.end() ? nullptr : it->second.get();
}

Pwm pilot_pwm(const Sim &s, const Outlet &o) {
  auto it = s.pwms.find({o.wiring.pilot.chip, o.wiring.pilot.channel});
  return it == s.pwms.end() ? Pwm{} : it->second.state;
}

int live_volts(const Sim &s, const Outlet &o, int phase) {
  return phase_volts(o.contactor, s.mains[phase], o.lost[phase]);
}

void send_key(Sim &s, KeyDevice &d, int code, int value) {
  keydev_set(d, code, value);
  observe(s, {{"type", "key"}, {"device", d.name}, {"code", code}, {"value", value}});
}

// A key the model drives: sent only when the model's value changes, so a
// key set by hand stays until the model moves it.
void model_key(Sim &s, Outlet &o, int code, int value, bool quiet) {
  if (code < 0 || o.keys == nullptr) return;
  auto it = o.model_keys.find(code);
  if (it != o.model_keys.end() && it->second == value) return;
  o.model_keys[code] = value;
  if (keydev_get(*o.keys, code) == value && it == o.model_keys.end()) return;
  if (quiet) keydev_set(*o.keys, code, value);
  else send_key(s, *o.keys, code, value);
}

std::string path_of(const ChannelRef &r) {
  std::string c = std::to_string(r.channel);
  if (r.type == "ads7828")
    return station::path("/sys/class/hwmon/hwmon" + std::to_string(r.device) + "/in" + c + "_input");
  return station::path("/sys/bus/iio/devices/iio:device" + std::to_string(r.device) + "/in_voltage" + c + "_raw");
}

// Recomputes every outlet and writes what changed.
void refresh(Sim &s, bool quiet = false) {
  for (auto &o : s.outlets) {
    Pwm p = pilot_pwm(s, o);
    vehicle_follow(o.ev, p);
    Levels lv = pilot_levels(o.ev, p);
    if (Channel *c = channel(s, o.wiring.vmax)) c->value = lv.vmax;
    if (Channel *c = channel(s, o.wiring.vmin)) c->value = lv.vmin;
    if (Channel *c = channel(s, o.wiring.proximity)) c->value = proximity_mv(o.cable);
    for (int ph = 0; ph < 3; ph++) model_key(s, o, o.wiring.phase_keys[ph], phase_key(live_volts(s, o, ph)), quiet);
    model_key(s, o, o.wiring.schuko_feedback_key, contactor_closed(o.schuko) ? 0 : 1, quiet);
    if (o.wiring.leakage.present) {
      model_key(s, o, o.wiring.leakage.error_key, leakage_error_key(o.leak), quiet);
      model_key(s, o, o.wiring.leakage.alarm_key, leakage_alarm_key(o.leak), quiet);
    }
  }
  for (auto &[key, c] : s.channels) {
    if (c->socket) continue;
    long long v = c->has_raw ? c->raw : c->value;
    if (v == c->written) continue;
    if (write_atomic(c->path, std::to_string(v) + "\n") == 0) c->written = v;
  }
}

// ---- AC sensing sockets ----

void serve_sample(Sim &s, Channel &c) {
  for (;;) {
    int fd = ::accept4(c.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    int v;
    if (c.has_raw) {
      v = c.raw;
    } else {
      int volts = c.outlet >= 0 ? live_volts(s, s.outlets[static_cast<size_t>(c.outlet)], c.phase) : 0;
      v = ac_sample(volts, c.reads++);
    }
    std::string line = std::to_string(v) + "\n";
    (void)!::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
  }
}

// ---- what the daemons write ----

void led_apply(Sim &s, const std::string &name, int b) {
  for (auto &o : s.outlets) {
    if (o.wiring.contactor == name) o.contactor.commanded = b != 0;
    if (o.wiring.schuko_contactor == name) o.schuko.commanded = b != 0;
    if (o.wiring.leakage.present) {
      if (o.wiring.leakage.test == name) leakage_test_output(o.leak, b);
      if (o.wiring.leakage.set == name) leakage_seterror(o.leak, b);
    }
  }
}

// The brightness file is the daemons' to write: a pulse changes the output
// but never that file, or a write the loop has not read yet would be lost
// under the pulse's own.
void led_set(Sim &s, Led &l, int b) {
  l.brightness = b;
  led_apply(s, l.name, b);
  refresh(s);
}

void led_write(Sim &s, const Watch &w, const std::string &file) {
  auto it = s.leds.find(w.name);
  if (it == s.leds.end()) return;
  Led &l = *it->second;
  std::string text;
  if (!read_small(l.dir + "/" + file, text)) return;
  // Empty: being rewritten (see read_written); "shot" is taken whatever it holds.
  if (text.empty() && file != "shot") return;
  json value = text;
  double d = 0;
  if (devices::parse_number(text, d)) value = static_cast<long long>(d);
  if (file == "brightness") {
    observe(s, {{"type", "led"}, {"name", l.name}, {"file", file}, {"value", value}});
    if (!value.is_number()) {
      LOGERR("led %s: brightness \"%s\" is not a number", l.name.c_str(), text.c_str());
      return;
    }
    l.pulse.cancel();
    led_set(s, l, value.get<long long>() > 0 ? 1 : 0);
  } else if (file == "shot") {
    long long ms = 100;
    if (!read_int(l.dir + "/delay_on", ms) || ms < 0 || ms > 3600000) ms = 100;
    observe(s, {{"type", "oneshot"}, {"name", l.name}, {"ms", ms}});
    led_set(s, l, 1);
    Led *lp = &l;
    l.pulse.cb = [&s, lp](loop::Timeout &) {
      observe(s, {{"type", "oneshot"}, {"name", lp->name}, {"end", true}});
      led_set(s, *lp, 0);
    };
    l.pulse.set(ms);
  } else if (file == "trigger" || file == "delay_on" || file == "delay_off") {
    observe(s, {{"type", "led"}, {"name", l.name}, {"file", file}, {"value", value}});
  }
}

int add_watch(Sim &s, const std::string &dir, Watch w) {
  int wd = inotify_add_watch(s.inotify_fd, dir.c_str(), IN_CLOSE_WRITE);
  if (wd < 0) {
    LOGERR("cannot watch %s: %s", dir.c_str(), std::strerror(errno));
    return -1;
  }
  w.dir = dir;
  s.watches[wd] = w;
  return 0;
}

void pwm_make(Sim &s, int chip, int channel) {
  std::string chipdir = station::path("/sys/class/pwm/pwmchip" + std::to_string(chip));
  std::string dir = chipdir + "/pwm" + std::to_string(channel);
  PwmChannel &pc = s.pwms[{chip, channel}];
  pc.dir = dir;
  std::error_code ec;
  if (fs::exists(dir + "/duty_cycle", ec)) {
    // Left by an earlier run: take over its values.
    long long v = 0;
    if (read_int(dir + "/period", v)) pc.state.period = v;
    if (read_int(dir + "/duty_cycle", v)) pc.state.duty = v;
    if (read_int(dir + "/enable", v)) pc.state.enabled = v != 0;
    add_watch(s, dir, {Watch::pwm, chip, channel, "", ""});
    return;
  }
  // Filled under a temporary name, watched, then renamed into place: a
  // daemon that sees the channel can write to it at once.
  std::string tmp = chipdir + "/.pwm" + std::to_string(channel) + ".new";
  fs::remove_all(tmp, ec);
  fs::create_directories(tmp, ec);
  for (const char *f : {"period", "duty_cycle", "enable"}) write_atomic(tmp + "/" + f, "0\n");
  write_atomic(tmp + "/polarity", "normal\n");
  int wd = inotify_add_watch(s.inotify_fd, tmp.c_str(), IN_CLOSE_WRITE);
  if (::rename(tmp.c_str(), dir.c_str()) != 0) {
    LOGERR("cannot make %s: %s", dir.c_str(), std::strerror(errno));
    if (wd >= 0) inotify_rm_watch(s.inotify_fd, wd);
    return;
  }
  if (wd >= 0) s.watches[wd] = {Watch::pwm, chip, channel, "", dir};
  pc.state = Pwm{};
}

void chip_write(Sim &s, const Watch &w, const std::string &file) {
  if (file != "export") return;
  long long n = -1;
  std::string text;
  switch (read_written(w.dir + "/export", text, n)) {
    case Written::rewriting: return;
    case Written::bad:
      LOGERR("pwmchip%d: export of something that is not a channel number", w.chip_no);
      return;
    case Written::value: break;
  }
  observe(s, {{"type", "pwm"}, {"chip", w.chip_no}, {"file", "export"}, {"value", n}});
  auto np = s.npwm.find(w.chip_no);
  if (np == s.npwm.end() || n < 0 || n >= np->second) {
    LOGERR("pwmchip%d: no channel %lld to export", w.chip_no, n);
    return;
  }
  if (s.pwms.count({w.chip_no, static_cast<int>(n)})) return;
  pwm_make(s, w.chip_no, static_cast<int>(n));
}

void pwm_write(Sim &s, const Watch &w, const std::string &file) {
  if (file != "period" && file != "duty_cycle" && file != "enable") return;
  auto it = s.pwms.find({w.chip_no, w.channel});
  if (it == s.pwms.end()) return;
  long long v = 0;
  std::string text;
  switch (read_written(w.dir + "/" + file, text, v)) {
    case Written::rewriting: return;
    case Written::bad:
      LOGERR("pwmchip%d/pwm%d/%s: not a number", w.chip_no, w.channel, file.c_str());
      return;
    case Written::value: break;
  }
  observe(s, {{"type", "pwm"}, {"chip", w.chip_no}, {"channel", w.channel}, {"file", file}, {"value", v}});
  Pwm &p = it->second.state;
  if (file == "period") p.period = v;
  else if (file == "duty_cycle") p.duty = v;
  else p.enabled = v != 0;
  refresh(s);
}

void inotify_read(Sim &s) {
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = ::read(s.inotify_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      auto *ev = reinterpret_cast<inotify_event *>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) LOGERR("inotify queue overflow: writes were missed");
      if (ev->len == 0 || ev->name[0] == '.') continue;
      auto it = s.watches.find(ev->wd);
      if (it == s.watches.end()) continue;
      Watch w = it->second;
      std::string file = ev->name;
      switch (w.kind) {
        case Watch::chip: chip_write(s, w, file); break;
        case Watch::pwm: pwm_write(s, w, file); break;
        case Watch::led: led_write(s, w, file); break;
      }
    }
  }
}

// ---- commands ----

std::string execute(Sim &s, const Command &c) {
  Outlet *o = nullptr;
  if (c.verb == Verb::ev || c.verb == Verb::ev_mode || c.verb == Verb::ev_limit || c.verb == Verb::cable ||
      c.verb == Verb::fault || c.verb == Verb::leak) {
    o = find_outlet(s, c.outlet);
    if (o == nullptr) return "error no outlet";
  }
  switch (c.verb) {
    case Verb::ev: vehicle_set(o->ev, c.state); break;
    case Verb::ev_mode: vehicle_plug(o->ev, c.mode); break;
    case Verb::ev_limit: o->ev.limit = c.limit; break;
    case Verb::cable: o->cable = c.cable; break;
    case Verb::mains: s.mains = c.mains; break;
    case Verb::fault:
      if (c.fault == "nodiode") o->ev.no_diode = c.on;
      else if (c.fault == "weld") o->contactor.welded = c.on;
      else if (c.fault == "dead") o->contactor.dead = c.on;
      else if (c.fault == "schukoweld" || c.fault == "schukodead") {
        if (o->wiring.schuko_contactor.empty()) return "error outlet has no schuko contactor";
        (c.fault == "schukoweld" ? o->schuko.welded : o->schuko.dead) = c.on;
      } else if (c.fault == "leakdead" || c.fault == "leakerror") {
        if (!o->wiring.leakage.present) return "error outlet has no leakage sensor";
        (c.fault == "leakdead" ? o->leak.dead : o->leak.error) = c.on;
      } else if (c.fault == "phase") {
        o->lost[static_cast<size_t>(c.phase)] = c.on;
      }
      break;
    case Verb::leak:
      if (!o->wiring.leakage.present) return "error outlet has no leakage sensor";
      leakage_inject(o->leak, c.on);
      break;
    case Verb::key: {
      KeyDevice *d = find_input(s, c.device);
      if (d == nullptr) return "error no input device";
      send_key(s, *d, c.code, c.value);
      break;
    }
    case Verb::raw: {
      auto it = s.channels.find({c.adc_type, c.adc_device, c.channel});
      if (it == s.channels.end()) return "error no such ADC channel";
      it->second->has_raw = !c.raw_off;
      it->second->raw = c.mv;
      break;
    }
    case Verb::status: return sim_status(s);
  }
  refresh(s);
  return "ok";
}

// ---- control lines ----

void take_lines(Sim &s, loop::Stream &st, bool reply) {
  for (;;) {
    size_t nl = st.rbuf.find('\n');
    if (nl == std::string::npos) {
      if (st.rbuf.size() > kLineLimit) {
        LOGERR("control: line longer than %zu bytes dropped", kLineLimit);
        if (reply) st.write(std::string("error line too long\n"));
        st.rbuf.clear();
      }
      return;
    }
    std::string line = st.rbuf.substr(0, nl);
    st.consume(nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string r = sim_execute(s, line);
    if (reply) {
      st.write(r + "\n");
    } else if (r != "ok") {
      std::fprintf(stdout, "%s\n", r.c_str());
      std::fflush(stdout);
    }
  }
}

void drop_client(Sim &s, Client *c) {
  for (size_t i = 0; i < s.clients.size(); i++)
    if (s.clients[i].get() == c) {
      s.clients.erase(s.clients.begin() + static_cast<long>(i));
      return;
    }
}

void control_accept(Sim &s) {
  for (;;) {
    int fd = ::accept4(s.control_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto c = std::make_unique<Client>();
    Client *cp = c.get();
    c->stream.on_read = [&s](loop::Stream &st, size_t) { take_lines(s, st, true); };
    c->stream.on_state = [&s, cp](loop::Stream &st) {
      if (st.eof || st.write_error) drop_client(s, cp);
    };
    if (c->stream.init_fd(fd) != 0) {
      ::close(fd);
      continue;
    }
    s.clients.push_back(std::move(c));
  }
}

}  // namespace

std::string sim_status(const Sim &s) {
  json j;
  j["mains"] = s.mains;
  j["outlets"] = json::array();
  for (const auto &o : s.outlets) {
    Pwm p = pilot_pwm(s, o);
    Levels lv = pilot_levels(o.ev, p);
    bool live = false;
    json phases = json::array();
    for (int ph = 0; ph < 3; ph++) {
      int v = live_volts(s, o, ph);
      live |= v > 0;
      phases.push_back(v);
    }
    json out = {{"name", o.wiring.name},
                {"ev", std::string(1, static_cast<char>(o.ev.state))},
                {"mode", mode_name(o.ev.mode)},
                {"limit", o.ev.limit},
                {"no_diode", o.ev.no_diode},
                {"pilot", pilot_f(p) ? "F" : std::string(1, static_cast<char>(o.ev.state))},
                {"duty", std::round(duty_percent(p) * 10) / 10},
                {"offered", std::round(offered_amps(p) * 10) / 10},
                {"vmax", lv.vmax},
                {"vmin", lv.vmin},
                {"cable", o.cable},
                {"contactor", contactor_closed(o.contactor)},
                {"volts", phases},
                {"amps", std::round(draw_amps(o.ev, p, contactor_closed(o.contactor), live) * 10) / 10}};
    if (!o.wiring.schuko_contactor.empty()) out["schuko_contactor"] = contactor_closed(o.schuko);
    if (o.wiring.leakage.present)
      out["leakage"] = {{"leak", o.leak.leak},
                        {"alarm", leakage_alarm_key(o.leak)},
                        {"error", leakage_error_key(o.leak)},
                        {"dead", o.leak.dead}};
    j["outlets"].push_back(out);
  }
  return j.dump();
}

std::string sim_execute(Sim &s, std::string_view line) {
  std::vector<std::string> names;
  for (const auto &o : s.outlets) names.push_back(o.wiring.name);
  Command c;
  std::string err;
  std::string reply;
  if (!parse_command(line, names, c, err)) {
    LOGERR("command \"%.*s\": %s", static_cast<int>(std::min<size_t>(line.size(), 80)), line.data(),
           err.c_str());
    reply = "error " + err;
  } else {
    reply = execute(s, c);
  }
  observe(s, {{"type", "command"}, {"line", std::string(line)}, {"ok", reply.rfind("error", 0) != 0}});
  return reply;
}

int sim_start(Sim &s, const Layout &layout, const std::string &log_path) {
  s.layout = layout;
  std::error_code ec;
  if (!log_path.empty()) {
    s.log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (s.log_fd < 0) {
      LOGERR("cannot open the observation log %s: %s", log_path.c_str(), std::strerror(errno));
      return -1;
    }
  }
  s.inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.inotify_fd < 0) {
    LOGERR("inotify: %s", std::strerror(errno));
    return -1;
  }
  s.inotify_watch.fd = s.inotify_fd;
  s.inotify_watch.cb = [&s](loop::Fd &, unsigned) { inotify_read(s); };
  if (s.inotify_watch.add(loop::READ) != 0) return -1;

  // Outlets first: channels and keys refer to them.
  for (const auto &ol : layout.outlets) {
    Outlet o;
    o.wiring = ol;
    o.cable = ol.cable;
    if (ol.ev == "auto") vehicle_plug(o.ev, EvMode::automatic);
    else if (ol.ev == "sleepy") vehicle_plug(o.ev, EvMode::sleepy);
    else if (ol.ev.size() == 1) vehicle_set(o.ev, static_cast<Ev>(ol.ev[0]));
    s.outlets.push_back(o);
  }

  // ADC devices and their channels.
  for (const auto &a : layout.adcs) {
    ChannelRef dev{a.type, a.device, 0};
    std::string dir = fs::path(path_of(dev)).parent_path().string();
    fs::create_directories(dir, ec);
    for (const auto &[ch, v] : a.values) {
      auto c = std::make_unique<Channel>();
      c->path = path_of({a.type, a.device, ch});
      c->value = v;
      s.channels[{a.type, a.device, ch}] = std::move(c);
    }
  }
  for (size_t i = 0; i < s.outlets.size(); i++) {
    const OutletLayout &w = s.outlets[i].wiring;
    for (const ChannelRef *r : {&w.vmax, &w.vmin, &w.proximity}) {
      if (!r->wired()) continue;
      auto c = std::make_unique<Channel>();
      c->path = path_of(*r);
      c->outlet = static_cast<int>(i);
      s.channels[{r->type, r->device, r->channel}] = std::move(c);
    }
    for (int ph = 0; ph < 3; ph++) {
      const ChannelRef &r = w.ac[static_cast<size_t>(ph)];
      if (!r.wired()) continue;
      auto c = std::make_unique<Channel>();
      c->path = path_of(r);
      c->socket = true;
      c->outlet = static_cast<int>(i);
      c->phase = ph;
      ::unlink(c->path.c_str());
      c->fd = listen_unix(c->path, SOCK_STREAM);
      if (c->fd < 0) {
        LOGERR("cannot listen on %s: %s", c->path.c_str(), std::strerror(errno));
        return -1;
      }
      Channel *cp = c.get();
      c->watch.fd = c->fd;
      c->watch.cb = [&s, cp](loop::Fd &, unsigned) { serve_sample(s, *cp); };
      if (c->watch.add(loop::READ) != 0) return -1;
      s.channels[{r.type, r.device, r.channel}] = std::move(c);
    }
  }

  // PWM chips; channels appear when exported (or are kept from an earlier run).
  for (const auto &p : layout.pwms) {
    std::string dir = station::path("/sys/class/pwm/pwmchip" + std::to_string(p.chip));
    fs::create_directories(dir, ec);
    write_atomic(dir + "/npwm", std::to_string(p.npwm) + "\n");
    write_atomic(dir + "/export", "");
    write_atomic(dir + "/unexport", "");
    s.npwm[p.chip] = p.npwm;
    if (add_watch(s, dir, {Watch::chip, p.chip, 0, "", ""}) != 0) return -1;
    for (int ch = 0; ch < p.npwm; ch++)
      if (fs::exists(dir + "/pwm" + std::to_string(ch) + "/duty_cycle", ec)) pwm_make(s, p.chip, ch);
  }

  // LED-class outputs, all of them able to take the oneshot trigger.
  for (const auto &name : layout.leds) {
    auto l = std::make_unique<Led>();
    l->name = name;
    l->dir = station::path("/sys/class/leds/" + name);
    fs::create_directories(l->dir, ec);
    write_atomic(l->dir + "/brightness", "0\n");
    write_atomic(l->dir + "/max_brightness", "1\n");
    write_atomic(l->dir + "/trigger", "none\n");
    write_atomic(l->dir + "/delay_on", "100\n");
    write_atomic(l->dir + "/delay_off", "100\n");
    write_atomic(l->dir + "/shot", "");
    if (add_watch(s, l->dir, {Watch::led, 0, 0, name, ""}) != 0) return -1;
    s.leds[name] = std::move(l);
  }

  // Input devices.
  for (const auto &in : layout.inputs) {
    auto d = std::make_unique<KeyDevice>();
    if (keydev_start(*d, in.event, in.name, in.pressed) != 0) return -1;
    s.inputs.push_back(std::move(d));
  }
  for (auto &o : s.outlets) o.keys = find_input(s, o.wiring.input);

  refresh(s, true);

  // Control socket and standard input.
  s.control_path = station::path("/var/run/evsim.sock");
  fs::create_directories(fs::path(s.control_path).parent_path(), ec);
  s.control_fd = listen_unix(s.control_path, SOCK_STREAM);
  if (s.control_fd < 0) {
    LOGERR("cannot listen on %s: %s", s.control_path.c_str(), std::strerror(errno));
    return -1;
  }
  s.control_watch.fd = s.control_fd;
  s.control_watch.cb = [&s](loop::Fd &, unsigned) { control_accept(s); };
  if (s.control_watch.add(loop::READ) != 0) return -1;

  int in = ::dup(0);
  if (in >= 0) {
    ::fcntl(in, F_SETFD, FD_CLOEXEC);
    s.input = std::make_unique<loop::Stream>();
    s.input->on_read = [&s](loop::Stream &st, size_t) { take_lines(s, st, false); };
    s.input->on_state = [](loop::Stream &st) {
      if (st.eof) st.close();
    };
    if (s.input->init_fd(in) != 0) {
      ::close(in);  // /dev/null and plain files cannot be watched: no commands there
      s.input.reset();
    }
  }
  observe(s, {{"type", "ready"}});
  LOGINFO("evsim ready: %zu outlets under %s", s.outlets.size(), station::root().c_str());
  return 0;
}

void sim_stop(Sim &s) {
  s.clients.clear();
  s.input.reset();
  s.control_watch.remove();
  if (s.control_fd >= 0) {
    ::close(s.control_fd);
    ::unlink(s.control_path.c_str());
  }
  s.control_fd = -1;
  for (auto &d : s.inputs) keydev_stop(*d);
  s.inputs.clear();
  s.channels.clear();
  for (auto &[n, l] : s.leds) l->pulse.cancel();
  s.inotify_watch.remove();
  if (s.inotify_fd >= 0) ::close(s.inotify_fd);
  s.inotify_fd = -1;
  if (s.log_fd >= 0) ::close(s.log_fd);
  s.log_fd = -1;
}

}  // namespace evsim
