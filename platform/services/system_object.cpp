// "system" and "service": the service manager's objects. board and info
// describe the machine the station runs on; reboot restarts the station's
// daemons (after its time-out in seconds), never the machine: each daemon
// gets SIGTERM and the station's supervisor starts it again. The bus broker
// and the watchdog simulator stay, as the station cannot run without them.
// "service list" answers the programs that the supervisor runs.
#include <signal.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>
#include <string>

#include "log.h"
#include "root.h"
#include "services.h"
#include "uci.h"

namespace services {
namespace {

// The restart policy of the supervisor (runit's runsv), shown by a verbose
// list: a program that ran less than a second starts again after a second,
// and it is never given up (0, as procd counts it).
constexpr int kRespawnThreshold = 1;  // s: a shorter run is a quick exit
constexpr int kRespawnTimeout = 1;    // s before a daemon starts again
constexpr int kRespawnRetry = 0;      // quick exits before it is given up: never
constexpr int kTermTimeout = 10;      // s between SIGTERM and SIGKILL at a stop

std::string first_line_with(const std::string &file, const std::string &key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

// The software release from the maker package, "unknown" without one.
std::string release() {
  auto c = uci::make_context();
  uci::Ptr ptr;
  if (uci::lookup(*c, "korvanta.@korvanta[0].release", ptr) == uci::OK && ptr.o && !ptr.o->value.empty())
    return ptr.o->value;
  return "unknown";
}

int board(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  struct utsname u {};
  uname(&u);
  std::string cpu = first_line_with("/proc/cpuinfo", "model name");
  bus::Blob r;
  r.add_string("kernel", u.release);
  r.add_string("hostname", station::hostname());
  r.add_string("system", cpu.empty() ? u.machine : cpu);
  r.add_string("model", "Simulated charging station");
  r.add_string("board_name", "station-sim");
  size_t rel = r.open_table("release");
  r.add_string("distribution", "station");
  r.add_string("version", release());
  r.add_string("target", u.machine);
  r.add_string("description", "Simulated charging station " + release());
  r.close(rel);
  ctx.reply(req, r);
  return bus::STATUS_OK;
}

int info(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  struct sysinfo si {};
  sysinfo(&si);
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
  bus::Blob r;
  r.add_int64("localtime", static_cast<int64_t>(now) + local.tm_gmtoff);
  r.add_int64("uptime", si.uptime);
  size_t load = r.open_array("load");
  for (unsigned long l : si.loads) r.add_int64("", static_cast<int64_t>(l));
  r.close(load);
  size_t mem = r.open_table("memory");
  r.add_u64("total", si.totalram * unit);
  r.add_u64("free", si.freeram * unit);
  r.add_u64("shared", si.sharedram * unit);
  r.add_u64("buffered", si.bufferram * unit);
  r.close(mem);
  size_t swap = r.open_table("swap");
  r.add_u64("total", si.totalswap * unit);
  r.add_u64("free", si.freeswap * unit);
  r.close(swap);
  ctx.reply(req, r);
  return bus::STATUS_OK;
}

loop::Timeout reboot_timer;

void restart_daemons(loop::Timeout &) {
  int n = 0;
  for (const Daemon &d : supervised_daemons()) {
    // The broker, the watchdog and the simulated hardware stay, as on the
    // board a reboot leaves the hardware where it is.
    if (d.pid == getpid() || d.name == "ubusd" || d.name == "watchdogd" || d.name == "evsim") continue;
    LOGINFO("reboot: stopping %s (pid %d)", d.name.c_str(), d.pid);
    kill(d.pid, SIGTERM);
    ++n;
  }
  if (n == 0) LOGWARN("reboot: no daemon of a running station to restart");
}

int reboot(bus::Context &, bus::Request &, const std::string &, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"timeout", bus::INT32}};
  if (wrong_types(msg, policy)) return bus::STATUS_INVALID_ARGUMENT;
  auto t = msg.find("timeout");
  int64_t seconds = t ? t->integer() : 0;
  if (seconds < 0 || seconds > 24 * 3600) return bus::STATUS_INVALID_ARGUMENT;
  LOGINFO("reboot in %d s: the station's daemons restart (the machine does not)", static_cast<int>(seconds));
  reboot_timer.cb = restart_daemons;
  reboot_timer.set(seconds * 1000);
  return bus::STATUS_OK;
}

int list(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"name", bus::STRING}, {"verbose", bus::BOOL}};
  if (wrong_types(msg, policy)) return bus::STATUS_INVALID_ARGUMENT;
  auto a = bus::parse(msg, policy);
  auto v = msg.find("verbose");
  const bool verbose = v && v->integer() != 0;
  std::map<std::string, std::vector<Daemon>> by_name;
  for (Daemon &d : supervised_daemons())
    if (!a[0] || a[0]->str() == d.name) by_name[d.name].push_back(std::move(d));
  bus::Blob r;
  for (const auto &[name, instances] : by_name) {
    size_t svc = r.open_table(name);
    size_t inst = r.open_table("instances");
    int n = 0;
    for (const Daemon &d : instances) {
      size_t one = r.open_table("instance" + std::to_string(++n));
      r.add_bool("running", true);
      r.add_int("pid", d.pid);
      size_t cmd = r.open_array("command");
      for (const std::string &arg : d.argv) r.add_string("", arg);
      r.close(cmd);
      if (verbose) {
        r.add_int("term_timeout", kTermTimeout);
        size_t rs = r.open_table("respawn");
        r.add_int("threshold", kRespawnThreshold);
        r.add_int("timeout", kRespawnTimeout);
        r.add_int("retry", kRespawnRetry);
        r.close(rs);
      }
      r.close(one);
    }
    r.close(inst);
    r.close(svc);
  }
  ctx.reply(req, r);
  return bus::STATUS_OK;
}

bus::Object system_object{.name = "system",
                          .type = "system",
                          .methods = {{"board", {}, checked("system", board)},
                                      {"info", {}, checked("system", info)},
                                      {"reboot", {{"timeout", bus::INT32}}, checked("system", reboot)}},
                          .on_subscribe = {}};

bus::Object service_object{.name = "service",
                           .type = "service",
                           .methods = {{"list", {{"name", bus::STRING}, {"verbose", bus::BOOL}}, checked("service", list)}},
                           .on_subscribe = {}};

}  // namespace

int system_init(bus::Context &ctx) {
  int st = ctx.add_object(system_object);
  return st != bus::STATUS_OK ? st : ctx.add_object(service_object);
}

}  // namespace services
