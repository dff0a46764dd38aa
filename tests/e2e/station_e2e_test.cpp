// The whole simulated station on this build, started through the launcher the
// run command uses, on a temporary root with its own ports and addresses:
// every program comes up under the supervisor, once, in the order of what it
// needs, and a clean start and stop log no error line; a daemon killed with
// SIGKILL is started again, the init scripts restart through the supervisor,
// the backend link reaches the local central system, whole sessions reach it
// (the README's walk-through through the control command, two sharing the
// plant's maximum, one through a central system away for a while, one
// through every daemon killed in turn, one started and stopped by a Modbus
// master), a master's session whose tag that central system refuses at
// Authorize or at StartTransaction does what the README says, outlets
// stopped and freed again by a central system that calls the station are
// never reported Faulted, an update waiting behind a session takes its
// connector straight to Unavailable, a transaction whose
// idTag that central system refuses is kept without energy until it ends, a
// pay-by-card unit authorizes locally and takes a paid session from its
// pre-authorisation to its sale, and a stop leaves nothing behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <chrono>
#include <functional>
#include <random>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "other_user.h"
#include "testing.h"
#include "../../talvend/tests/central_system.h"

namespace {

namespace fs = std::filesystem;

const std::string kLauncher = std::string(STATION_SOURCE_DIR) + "/scripts/station-launch.sh";
const std::string kControl = std::string(STATION_SOURCE_DIR) + "/scripts/station-control.sh";
const std::string kBuild = STATION_BUILD_DIR;
const std::string kSerial = "7J2001000001";

// The bound of every wait on a station, only ever reached by a station that
// hangs: some thirty sanitized processes starting beside other stations on a
// loaded machine can stall for a minute and more.
constexpr int kStationMs = 300000;

bool wait_until(const std::function<bool()> &cond, int timeout_ms = kStationMs) {
  return testkit::wait_until(cond, timeout_ms);
}

// The station's daemons (service names), each also the name of its process.
const std::vector<std::string> kDaemons = {"talvendv16", "pilotrix", "pilotrixright", "quelmard",
                                           "regfeed",    "skyrelay", "wattlind",      "fernscan"};
// Daemons that join when they are built.
const std::vector<std::string> kLaterDaemons = {"plinthd", "renovad", "benchtalk"};
// Bus objects that show each daemon up (the Modbus TCP server's object
// comes and goes until a charging-point registry runs).
const std::vector<std::string> kObjects = {"talvend", "quelmard", "skyrelay.skyrelay",
                                           "wattlind", "fernscan", kSerial + ".mennekesleft",
                                           kSerial + ".mennekesright", "7W1012345678.schuko"};

// A loopback address whose port 4455 (the payment daemon's, fixed) is free
// now: pay-by-card stations run side by side, each on an address of its own.
std::string free_payment_address() {
  std::mt19937 pick(std::random_device{}());
  for (int i = 0; i < 200; i++) {
    const std::string a = "127." + std::to_string(1 + pick() % 254) + "." + std::to_string(pick() % 256) + "." +
                          std::to_string(1 + pick() % 254);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(4455);
    inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return a;
  }
  return "127.0.0.9";
}

class SimulatedStation : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto &d : kDaemons) {
      const std::string p = kBuild + "/" + (d == "talvendv16" ? "talvend" : d == "pilotrixright" ? "pilotrix" : d) +
                            "/" + d;
      if (!fs::exists(p)) GTEST_SKIP() << p << " not built";
    }
    daemons_ = kDaemons;
    objects_ = kObjects;
    for (const auto &d : kLaterDaemons)
      if (fs::exists(kBuild + "/" + d + "/" + d)) daemons_.push_back(d);
    // The registry's point object.
    if (fs::exists(kBuild + "/plinthd/plinthd")) objects_.push_back(kSerial);
    if (payment_) {
      // A pay-by-card unit: the payment daemon in place of the backend link.
      std::replace(daemons_.begin(), daemons_.end(), std::string("talvendv16"), std::string("paymerd"));
      std::replace(objects_.begin(), objects_.end(), std::string("talvend"), std::string("paymerd"));
    }
    // The strict central system of the tests, which also calls the station,
    // logs the frames where the station's own would.
    std::vector<std::string> cs = {"--cs-port", std::to_string(cs_port_)};
    if (calling_cs_) {
      fs::create_directories(root_.path("var/log"));
      cs_ = std::make_unique<CentralSystem>(root_);
      ASSERT_TRUE(cs_->start({"--call-timeout", "20000", "--station", cs_log()}));
      cs = {"--cs-url", "ws://127.0.0.1:" + std::to_string(cs_->port) + "/ocpp"};
    }
    std::vector<std::string> argv = {"bash", kLauncher, "--build", kBuild, "--root", root_.dir(), "--sanitizer",
                                      cs[0], cs[1],
                                      "--mqtt-port", std::to_string(testkit::free_port()),
                                      "--modbus-port", std::to_string(modbus_port_),
                                      "--points-port", std::to_string(testkit::free_port()),
                                      "--bench-port", std::to_string(bench_port_),
                                      // A test killed (a time-out) takes its station with it.
                                      "--watch-pid", std::to_string(getpid())};
    if (payment_) argv.insert(argv.end(), {"--payment", "--payment-address", free_payment_address()});
    if (follow_) argv.push_back("--follow");
    // The unit is still in production, so the factory test server serves
    // the bench (the default unit has left it).
    std::string korvanta = slurp(std::string(STATION_SOURCE_DIR) + "/scripts/station-default/config/korvanta");
    korvanta.replace(korvanta.find("production 'off'"), 16, "production 'on'");
    root_.write("etc/config/korvanta", korvanta);
    // The control command finds this station.
    setenv("STATION_RUN_ROOT", root_.dir().c_str(), 1);
    testkit::Process::Options o;
    o.out = log_;
    o.err = log_;
    o.append_err = true;
    ASSERT_TRUE(launcher_.start(argv, o));
    ASSERT_TRUE(wait_until([&] { return count(log_, "runs under") > 0; })) << slurp(log_);
  }

  void TearDown() override {
    if (launcher_.running()) {
      launcher_.kill(SIGTERM);
      int status = 0;
      EXPECT_TRUE(launcher_.wait_for(kStationMs, status)) << slurp(log_);
      EXPECT_EQ(testkit::exit_code(status), 0) << slurp(log_);
    }
    if (cs_) {
      EXPECT_TRUE(cs_->clean());
      cs_->stop();
    }
    // Nothing of the station is left, and no program met a sanitizer error
    // or its memory limit.
    EXPECT_TRUE(wait_until([&] { return left_behind().empty(); }))
        << testing::PrintToString(left_behind());
    for (const auto &e : fs::directory_iterator(root_.path("var/log"), ec_)) {
      const std::string text = testkit::slurp(e.path().string());
      for (const char *bad :
           {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "due to memory usage"})
        EXPECT_EQ(text.find(bad), std::string::npos) << bad << " in " << e.path() << "\n" << text;
    }
  }

  static std::string slurp(const std::string &f) { return testkit::slurp(f); }
  static int count(const std::string &f, const std::string &needle) { return testkit::count(slurp(f), needle); }

  // Processes whose environment names this root (all the station started).
  std::vector<std::string> left_behind() {
    const std::string needle = "STATION_ROOT=" + root_.dir() + '\0';
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator("/proc", ec_)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::stoi(name) == launcher_.pid()) continue;
      if (slurp(e.path().string() + "/environ").find(needle) == std::string::npos) continue;
      found.push_back(name + " " + slurp(e.path().string() + "/comm"));
    }
    return found;
  }

  // The pid the supervisor runs for a service, or -1.
  pid_t pid_of(const std::string &service) {
    std::string s = slurp(root_.path("var/run/service/" + service + "/supervise/pid"));
    if (s.empty() || s.find_first_not_of("0123456789\n") != std::string::npos) return -1;
    pid_t pid = std::stoi(s);
    return pid > 0 && ::kill(pid, 0) == 0 ? pid : -1;
  }

  // Name of a running process ("" when gone).
  // Where a process stands (state, kernel wait, stack), for a failure's message.
  static std::string process_state(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    const std::string status = slurp(dir + "status");
    const size_t at = status.find("State:");
    const std::string state = at == std::string::npos ? "" : status.substr(at, status.find('\n', at) - at);
    return "\n" + std::to_string(pid) + " " + state + " wchan " + slurp(dir + "wchan") + "\nsyscall " +
           slurp(dir + "syscall") + "stack:\n" + slurp(dir + "stack") + "\n";
  }
  static std::string comm(pid_t pid) {
    std::string c = slurp("/proc/" + std::to_string(pid) + "/comm");
    if (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
  }

  // Runs a program to its end; its standard output.
  testkit::Run run(const std::vector<std::string> &argv, const std::string &input = "") {
    const std::string base = root_.unique("run");
    testkit::Process p;
    testkit::Run r;
    if (!p.start(argv, {base + ".out", base + ".err", false, !input.empty()})) return r;
    if (!input.empty()) {
      p.write(input);
      p.close_stdin();
    }
    r.code = testkit::exit_code(p.wait());
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    return r;
  }

  // Every object of the list on the bus (within the time).
  ::testing::AssertionResult objects_up(const std::vector<std::string> &objects, int seconds = kStationMs / 1000) {
    std::vector<std::string> argv = {kBuild + "/platform/bus/ubus", "-t", std::to_string(seconds), "wait_for"};
    argv.insert(argv.end(), objects.begin(), objects.end());
    testkit::Run r = run(argv);
    if (r.code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "ubus wait_for: " << r.code << " " << r.err << "\n"
                                         << run({kBuild + "/platform/bus/ubus", "list"}).out;
  }

  // SIGKILL to the running program of a service; its pid in old. A daemon
  // between two runs (one that ended itself: its finish script, a program
  // not yet reaped, or its run script waiting for what it needs) is waited
  // for, so that the signal is what ends the program.
  bool kill_running(const std::string &service, pid_t &old) {
    return wait_until([&] {
      old = pid_of(service);
      return old > 0 && comm(old) == service.substr(0, 15) && !ended(old) && ::kill(old, SIGKILL) == 0;
    });
  }

  // The process has ended and waits for its parent to reap it.
  static bool ended(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t at = stat.rfind(") ");
    return at == std::string::npos || stat.compare(at + 2, 1, "Z") == 0;
  }

  // The program of the service runs (under its own name).
  bool runs(const std::string &service, pid_t not_pid = -1) {
    return wait_until(
        [&] {
          pid_t p = pid_of(service);
          return p > 0 && p != not_pid && comm(p) == service.substr(0, 15);
        });
  }

  // The backend link has the left outlet's session (connector 1, in a
  // transaction) in hand, as its status on the bus says.
  bool backend_has_session() {
    static const std::regex session(R"re("mennekesleft": \{\s*"transaction_id": [1-9])re");
    return std::regex_search(run({kBuild + "/platform/bus/ubus", "call", "talvend", "get_status"}).out, session);
  }

  // The simulated hardware's state (one JSON line).
  std::string evsim_status() {
    return run({"socat", "-t", "5", "-", "UNIX-CONNECT:" + root_.path("var/run/evsim.sock")}, "status\n").out;
  }

  std::string cs_log() { return root_.path("var/log/ocpp.log"); }

  // An option of a run-time package (/tmp/.config), with the changes not
  // yet committed; "" when unset.
  std::string rt_get(const std::string &option) {
    std::string v = run({kBuild + "/platform/uci/uci", "-c", root_.path("tmp/.config"), "get", option}).out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  // The payloads of the charge point's calls of one action, in order, from
  // the central system's frame log ("<time> <id> > call <msg id> <action> <json>").
  std::vector<std::string> calls(const std::string &action) {
    std::vector<std::string> out;
    const std::string text = testkit::slurp_lines(cs_log());
    const std::string key = " " + action + " {";
    size_t at = 0;
    while ((at = text.find(" > call ", at)) != std::string::npos) {
      size_t eol = text.find('\n', at);
      std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      size_t k = line.find(key);
      // The action is the word after the message id.
      if (k != std::string::npos && line.find(' ', 8) == k) out.push_back(line.substr(k + key.size() - 1));
      at = eol == std::string::npos ? text.size() : eol;
    }
    return out;
  }

  bool wait_calls(const std::string &action, size_t n) {
    return wait_until([&] { return calls(action).size() >= n; });
  }

  // The last status the central system got for a connector ("" if none).
  std::string connector_status(int connector) {
    std::vector<std::string> all = connector_statuses(connector);
    return all.empty() ? "" : all.back();
  }

  bool wait_status(int connector, const std::string &status) {
    return wait_until([&] { return connector_status(connector) == status; });
  }

  // Every status the central system got for a connector, in order. Once
  // its offline spool is sent, the link reports every connector's present
  // status again: when the outlets were ready before the link came up, a
  // connector's first status on a connection comes twice. That repeat is
  // left out, so that what follows counts alike either way.
  std::vector<std::string> connector_statuses(int connector) {
    std::vector<std::string> out;
    const std::string text = testkit::slurp_lines(cs_log());
    const std::string of_connector = "\"connectorId\":" + std::to_string(connector) + ",";
    std::istringstream in(text);
    size_t on_link = 0;  // statuses of this connection
    std::string first;
    for (std::string l; std::getline(in, l);) {
      if (l.size() >= 10 && l.compare(l.size() - 10, 10, " connected") == 0) on_link = 0;
      // The action is the word after the message id.
      size_t call = l.find(" > call ");
      size_t id_end = call == std::string::npos ? call : l.find(' ', call + 8);
      if (id_end == std::string::npos || l.compare(id_end, 21, " StatusNotification {") != 0 ||
          l.find(of_connector) == std::string::npos)
        continue;
      size_t st = l.find("\"status\":\"");
      if (st == std::string::npos) continue;
      const std::string status = l.substr(st + 10, l.find('"', st + 10) - st - 10);
      if (++on_link == 1) first = status;
      if (on_link == 2 && status == first) continue;
      out.push_back(status);
    }
    return out;
  }

  // The changes of a connector's status the central system heard: its
  // statuses without the repeats a reconnection sends.
  std::vector<std::string> status_changes(int connector) {
    std::vector<std::string> out = connector_statuses(connector);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // A command to evsim; its reply line.
  std::string evsim(const std::string &command) {
    return run({"socat", "-t", "5", "-", "UNIX-CONNECT:" + root_.path("var/run/evsim.sock")}, command + "\n").out;
  }

  // A vehicle plugs its cable into an outlet ("left", "right") and
  // charges when offered current; unplugging takes both away.
  void plug(const std::string &outlet) {
    EXPECT_EQ(evsim(outlet + " cable 32"), "ok\n");
    EXPECT_EQ(evsim(outlet + " ev auto"), "ok\n");
  }
  void unplug(const std::string &outlet) {
    EXPECT_EQ(evsim(outlet + " ev A"), "ok\n");
    EXPECT_EQ(evsim(outlet + " cable none"), "ok\n");
  }

  // A card at the reader.
  void card(const std::string &uid) {
    testkit::Run r = run({kBuild + "/platform/bus/ubus", "call", "sim.norvid", "send",
                          R"({"event":"tag","data":{"tag_uid":")" + uid + R"("}})"});
    EXPECT_EQ(r.code, 0) << r.err;
  }

  // The control command (scripts/station-control.sh) on this station.
  testkit::Run control(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"bash", kControl};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // The lines of every program's log that report an error (the log
  // library's ERR and worse, Python's errors and tracebacks), or with
  // warnings too a warning as well: each says something is wrong.
  std::vector<std::string> fault_lines(bool warnings) {
    static const std::regex errors(R"(\[ *(ERR|CRIT|ALERT|EMERG)\]| ERROR |^Traceback)");
    static const std::regex all(R"(\[ *(WARN|ERR|CRIT|ALERT|EMERG)\]| ERROR |^Traceback)");
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator(root_.path("var/log"), ec_)) {
      if (e.path().extension() != ".log") continue;
      std::istringstream in(slurp(e.path().string()));
      for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, warnings ? all : errors))
          found.push_back(e.path().filename().string() + ": " + line);
    }
    return found;
  }
  std::vector<std::string> error_lines() { return fault_lines(false); }
  std::vector<std::string> warning_lines() { return fault_lines(true); }

  // Lines of the followed terminal (--follow) that a user should not see: a
  // warning or an error, or two messages run together on one line.
  std::vector<std::string> terminal_faults() {
    static const std::regex bad(R"(\[ *(WARN|ERR|CRIT|ALERT|EMERG)\])");
    static const std::regex head(R"([A-Z][a-z]{2} [ 0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )");
    std::vector<std::string> found;
    std::istringstream in(slurp(log_));
    for (std::string line; std::getline(in, line);) {
      auto heads = std::distance(std::sregex_iterator(line.begin(), line.end(), head), std::sregex_iterator());
      if (std::regex_search(line, bad) || heads > 1) found.push_back(line);
    }
    return found;
  }

  // The processes that logged into a daemon's log ("<name>[<pid>]: ").
  std::set<std::string> pids_in_log(const std::string &daemon) {
    static const std::regex head(R"(^[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [a-z0-9_]+\[([0-9]+)\]: )");
    std::set<std::string> pids;
    std::istringstream in(slurp(root_.path("var/log/" + daemon + ".log")));
    std::smatch m;
    for (std::string line; std::getline(in, line);)
      if (std::regex_search(line, m, head)) pids.insert(m.str(1));
    return pids;
  }

  // mbpoll on the station's Modbus server: a register type (3 input, 4
  // holding), base 0, one request.
  testkit::Run mbpoll(const char *type, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"mbpoll", "-m", "tcp", "-p", std::to_string(modbus_port_), "-0", "-1", "-t", type};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // Stops the station with the control command, which waits for the end.
  void shutdown() {
    testkit::Run r = control({"shutdown"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "station stopped\n") << r.err;
    int status = 0;
    EXPECT_TRUE(launcher_.wait_for(30000, status)) << slurp(log_);
    EXPECT_EQ(testkit::exit_code(status), 0) << slurp(log_);
  }

  // An integer field of a JSON payload (-1 when missing).
  static long field(const std::string &payload, const std::string &name) {
    size_t at = payload.find("\"" + name + "\":");
    if (at == std::string::npos) return -1;
    return std::strtol(payload.c_str() + at + name.size() + 3, nullptr, 10);
  }

  // The energy register of a MeterValues payload (Wh; -1 when missing).
  static double energy_sample(const std::string &payload) {
    static const std::regex sample(R"re(\{[^{}]*"measurand":"Energy\.Active\.Import\.Register"[^{}]*\})re");
    static const std::regex value(R"re("value":"([0-9.]+)")re");
    std::smatch m, v;
    std::string text = payload;
    if (!std::regex_search(text, m, sample)) {
      // A sample without measurand is the energy register too.
      static const std::regex plain(R"re(\{"value":"([0-9.]+)"[^{}]*\})re");
      if (std::regex_search(text, v, plain) && v.str(0).find("measurand") == std::string::npos)
        return std::strtod(v.str(1).c_str(), nullptr);
      return -1;
    }
    const std::string s = m.str(0);
    return std::regex_search(s, v, value) ? std::strtod(v.str(1).c_str(), nullptr) : -1;
  }

  // Boots, both connectors Available (no vehicle plugged in yet).
  void ready_for_a_session() {
    ASSERT_TRUE(wait_calls("BootNotification", 1)) << slurp(cs_log());
    ASSERT_TRUE(wait_status(1, "Available")) << slurp(cs_log());
    ASSERT_TRUE(wait_status(2, "Available")) << slurp(cs_log());
  }

  // Card, plug, StartTransaction and the contactor closed on the left outlet.
  void start_session(const std::string &uid) {
    card(uid);
    plug("left");
    ASSERT_TRUE(wait_calls("StartTransaction", 1)) << slurp(cs_log());
    const std::string start = calls("StartTransaction").back();
    EXPECT_EQ(field(start, "connectorId"), 1) << start;
    EXPECT_NE(start.find("\"idTag\":\"" + uid + "\""), std::string::npos) << start;
    ASSERT_TRUE(wait_until([&] { return evsim_status().find("\"contactor\":true") != std::string::npos; }))
        << evsim_status();
  }

  bool payment_ = false;              // a pay-by-card unit (--payment)
  bool follow_ = false;               // the launcher follows the logs into log_ (--follow)
  bool calling_cs_ = false;           // a central system that calls the station (cs_)
  std::unique_ptr<CentralSystem> cs_;
  std::vector<std::string> daemons_;  // the daemons of this build
  std::vector<std::string> objects_;  // and their objects
  testkit::TempRoot root_{"e2e"};
  std::string log_ = root_.path("launcher.log");
  int cs_port_ = testkit::free_port();
  int bench_port_ = testkit::free_port();
  int modbus_port_ = testkit::free_port();
  testkit::Process launcher_;
  std::error_code ec_;
};

TEST_F(SimulatedStation, ComesUpUnderTheSupervisorAndRestartsThroughInitScripts) {
  for (const auto &d : daemons_) EXPECT_TRUE(runs(d)) << d << "\n" << slurp(root_.path("var/log/" + d + ".log"));
  ASSERT_TRUE(objects_up(objects_));
  // Every program of the station is up for the supervisor.
  for (const char *svc : {"ubusd", "watchdogd", "evsim", "platform-services", "norvid", "hmi", "mosquitto",
                          "centralsystem", "meterline", "meterfeed", "display", "points", "talvendv16", "quelmard"}) {
    SCOPED_TRACE(svc);
    EXPECT_TRUE(wait_until([&] { return pid_of(svc) > 0; })) << slurp(root_.path(std::string("var/log/") + svc + ".log"));
  }

  // The factory test server answers the bench on its port, naming the unit.
  if (std::find(daemons_.begin(), daemons_.end(), "benchtalk") != daemons_.end()) {
    std::string idn;
    EXPECT_TRUE(wait_until(
        [&] {
          idn = run({"socat", "-t", "5", "-", "TCP:127.0.0.1:" + std::to_string(bench_port_) + ",crlf"}, "*IDN?\n").out;
          return idn.find(kSerial) != std::string::npos;
        }))
        << idn << slurp(root_.path("var/log/benchtalk.log"));
  }

  // The packages that hold passwords and tokens are readable by root only
  // once their daemons have written them.
  const std::pair<const char *, const char *> writers[] = {
      {"talvend", "talvendv16"}, {"skyrelay", "skyrelay"}, {"placefixd", "skyrelay"}, {"renovad", "renovad"}};
  for (const auto &[pkg, writer] : writers) {
    if (std::find(daemons_.begin(), daemons_.end(), writer) == daemons_.end()) continue;
    const std::string path = root_.path(std::string("etc/config/") + pkg);
    EXPECT_TRUE(wait_until([&] {
      struct stat st {};
      return stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
    })) << pkg;
  }

  // A daemon's own "<root>/etc/init.d/<program> restart" goes through the
  // supervisor: a new process, and its object back on the bus.
  pid_t before = pid_of("quelmard");
  testkit::Run r = run({root_.path("etc/init.d/quelmard"), "restart"});
  ASSERT_EQ(r.code, 0) << r.out << r.err << process_state(before) << slurp(root_.path("var/log/quelmard.log"));
  EXPECT_TRUE(runs("quelmard", before));
  EXPECT_TRUE(objects_up({"quelmard"}));
  r = run({root_.path("etc/init.d/quelmard"), "frobnicate"});
  EXPECT_EQ(r.code, 2);
}

TEST_F(SimulatedStation, EveryDaemonKilledIsStartedAgain) {
  for (const auto &d : daemons_) ASSERT_TRUE(runs(d)) << d;
  ASSERT_TRUE(objects_up(objects_));
  for (const auto &d : daemons_) {
    SCOPED_TRACE(d);
    // A daemon may be between two runs (the load manager starts afresh when
    // a charge controller comes back).
    pid_t old = -1;
    ASSERT_TRUE(kill_running(d, old));
    EXPECT_TRUE(runs(d, old)) << slurp(root_.path("var/log/" + d + ".log"));
  }
  // The daemons are back on the bus.
  EXPECT_TRUE(objects_up(objects_));
}

// A local user other than root reaches nothing on the station's bus: no
// object exists for it ("Not found"), events are refused ("Permission
// denied"), each with a line of the broker, and nothing changes; root is
// served.
TEST_F(SimulatedStation, OtherLocalUsersAreRefusedOnTheBus) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  ASSERT_TRUE(objects_up({"talvend", "uci", "file", kSerial + ".mennekesleft"}));
  // the way down to the socket is open to others, as a real /var/run is
  ASSERT_EQ(chmod(root_.dir().c_str(), 0755), 0);
  const std::string ubus = kBuild + "/platform/bus/ubus";
  auto as_nobody = [&](const std::vector<std::string> &args) {
    std::vector<std::string> argv{ubus};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(testkit::as_user(65534, 65534, argv));
  };
  const std::string url = run({kBuild + "/platform/uci/uci", "get", "talvend.internal.backend_url"}).out;
  ASSERT_FALSE(url.empty());
  const std::string unknown = "Not found", denied = "Permission denied";
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"call", "uci", "set", R"({"config":"talvend","section":"internal","values":{"backend_url":"ws://evil"}})"},
       unknown},
      {{"call", "uci", "commit", R"({"config":"talvend"})"}, unknown},
      {{"call", "uci", "get", R"({"config":"skyrelay"})"}, unknown},
      {{"call", kSerial + ".mennekesleft", "set_fsm", R"({"state":"charging"})"}, unknown},
      {{"send", "rfid.tag", R"({"uid":"04A1B2C3","type":1})"}, denied},
      {{"call", "file", "exec", R"({"command":"id"})"}, unknown},
      {{"call", "talvend", "remove_logged_msg", R"({"sn":")" + kSerial + R"(","count":"all"})"}, unknown},
      {{"-t", "1", "listen"}, denied},
      {{"-t", "1", "subscribe", "talvend"}, unknown},
  };
  for (const auto &[args, why] : refused) {
    testkit::Run r = as_nobody(args);
    EXPECT_NE(r.code, 0) << args[1];
    EXPECT_NE(r.err.find(why), std::string::npos) << args[1] << ": " << r.err;
    EXPECT_EQ(r.out, "") << args[1];
  }
  EXPECT_GE(count(root_.path("var/log/ubusd.log"), "refused by the access lists"), static_cast<int>(refused.size()))
      << slurp(root_.path("var/log/ubusd.log"));
  EXPECT_EQ(run({kBuild + "/platform/uci/uci", "get", "talvend.internal.backend_url"}).out, url);
  // nor does a listing show it any
  testkit::Run r = as_nobody({"list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // root reads what nobody could not
  r = run({ubus, "call", "uci", "get", R"({"config":"talvend","section":"internal","option":"backend_url"})"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"value\""), std::string::npos) << r.out;
  r = run({ubus, "call", "talvend", "get_status"});
  EXPECT_EQ(r.code, 0) << r.err;
}

// The current each outlet offers, from evsim's status, in outlet order.
std::vector<double> offered(const std::string &status) {
  std::vector<double> amps;
  const std::string key = "\"offered\":";
  for (size_t at = status.find(key); at != std::string::npos; at = status.find(key, at + 1))
    amps.push_back(std::strtod(status.c_str() + at + key.size(), nullptr));
  return amps;
}

// Two sessions through the central system: one card with both outlets
// free authorizes both, and both vehicles plug in.
TEST_F(SimulatedStation, TwoSessionsShareThePlantMaximum) {
  // The default configuration's plant maximum; both vehicles could draw
  // 32 A each.
  const double plant = 32;
  ready_for_a_session();
  ASSERT_TRUE(objects_up({"quelmard"}));
  card("SIM1");
  plug("left");
  plug("right");
  ASSERT_TRUE(wait_calls("StartTransaction", 2)) << slurp(cs_log());
  // A session offers nothing until the load manager's first setpoint for
  // it: wait for both sessions to be shared out, then the sum stays within
  // the maximum.
  std::vector<double> a;
  ASSERT_TRUE(wait_until(
      [&] {
        a = offered(evsim_status());
        return a.size() == 2 && a[0] > 0 && a[1] > 0 && a[0] + a[1] <= plant;
      }))
      << evsim_status() << slurp(root_.path("var/log/quelmard.log")).substr(0, 4000);
  for (int i = 0; i < 25; ++i) {
    a = offered(evsim_status());
    ASSERT_EQ(a.size(), 2u);
    EXPECT_LE(a[0] + a[1], plant) << evsim_status();
    EXPECT_GT(a[0], 0);
    EXPECT_GT(a[1], 0);
    usleep(200 * 1000);
  }
  // The simulated meters follow the draw, and the power-meter daemon passes
  // it to each charge controller: three phases of 230 V at the offered
  // current.
  for (size_t i = 0; i < 2; ++i) {
    const std::string pkg = i == 0 ? "pilotrix_rt" : "pilotrixright_rt";
    SCOPED_TRACE(pkg);
    long power = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          power = std::strtol(rt_get(pkg + ".session.power").c_str(), nullptr, 10);
          return power > 0 && std::abs(power - 3 * 230 * a[i]) < 500;
        }))
        << power << " W";
  }
}

// The backend link boots at the local central system and reports every
// connector Available.
TEST_F(SimulatedStation, BackendLinkBootsAtTheCentralSystem) {
  ASSERT_TRUE(objects_up({"talvend"}));
  EXPECT_TRUE(wait_until([&] { return count(cs_log(), "< result") > 0; }))
      << slurp(cs_log()) << slurp(root_.path("var/log/talvendv16.log"));
  const std::string cs = slurp(cs_log());
  EXPECT_NE(cs.find(kSerial + " > call "), std::string::npos) << cs;
  EXPECT_NE(cs.find(" BootNotification {"), std::string::npos) << cs;
  EXPECT_NE(cs.find(R"(< result )"), std::string::npos) << cs;
  EXPECT_EQ(cs.find("schema violation"), std::string::npos) << cs;
  // Every connector Available at the central system.
  EXPECT_TRUE(wait_status(1, "Available")) << slurp(cs_log());
  EXPECT_TRUE(wait_status(2, "Available")) << slurp(cs_log());
}

// A whole session through the real daemons: boot, card, plug, StartTransaction,
// the load manager's setpoint, contactor closed, MeterValues with the meter's
// energy, stop by card, StopTransaction with the meter's energy, Available.
TEST_F(SimulatedStation, WholeSessionReachesTheCentralSystem) {
  ready_for_a_session();
  start_session("SIM1");
  ASSERT_TRUE(wait_until([&] { return offered(evsim_status())[0] > 0; })) << evsim_status();
  ASSERT_TRUE(wait_calls("MeterValues", 1)) << slurp(cs_log());
  const std::string meter = calls("MeterValues").back();
  const double sampled = energy_sample(meter);
  EXPECT_GE(sampled, 0) << meter;
  // The meters count in steps of 0.1 kWh: the stop comes once the session
  // has energy, so that its figures can be compared.
  ASSERT_TRUE(wait_until(
      [&] { return std::strtol(rt_get("pilotrix_rt.session.energy").c_str(), nullptr, 10) > 0; }))
      << rt_get("pilotrix_rt.session.energy");
  card("SIM1");
  ASSERT_TRUE(wait_calls("StopTransaction", 1)) << slurp(cs_log());
  const std::string start = calls("StartTransaction").back(), stop = calls("StopTransaction").back();
  EXPECT_NE(stop.find("\"reason\":\"Local\""), std::string::npos) << stop;
  // The session's energy as the simulated meter counted it (the charge
  // controller's figure from the power-meter daemon), the sample on the
  // way, and the stop agree.
  const long metered = std::strtol(rt_get("pilotrix_rt.session.energy").c_str(), nullptr, 10);
  EXPECT_GT(field(stop, "meterStop"), field(start, "meterStart")) << start << "\n" << stop;
  EXPECT_GE(field(stop, "meterStop"), sampled) << meter << "\n" << stop;
  EXPECT_LE(std::abs(field(stop, "meterStop") - metered), 100) << stop << "\n" << metered << " Wh";
  unplug("left");
  EXPECT_TRUE(wait_status(1, "Available")) << slurp(cs_log());
  EXPECT_EQ(slurp(cs_log()).find("schema violation"), std::string::npos) << slurp(cs_log());
}

// Another local user made the run-time packages' folder and the backend
// link's spool folder first (/tmp open to all, as on a unit): each is set
// aside for its private twin under /var/run with one line naming it and its
// owner, and the station works on: both outlets available, a session
// charging, the backend link connected. Nothing is written in their folders.
class TakenFoldersStation : public SimulatedStation {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
    fs::create_directories(root_.path("tmp"));
    ASSERT_EQ(::chmod(root_.path("tmp").c_str(), 01777), 0);
    for (const std::string &name : taken_) {
      ASSERT_EQ(::mkdir(root_.path("tmp/" + name).c_str(), 0755), 0);
      ASSERT_EQ(::chown(root_.path("tmp/" + name).c_str(), 65534, 65534), 0);
    }
    SimulatedStation::SetUp();
  }
  const std::vector<std::string> taken_ = {".config", kSerial};
};

TEST_F(TakenFoldersStation, FoldersAnotherUserMadeFirstLeaveTheStationWorking) {
  ready_for_a_session();
  start_session("SIM1");
  ASSERT_TRUE(wait_calls("MeterValues", 1)) << slurp(cs_log());
  EXPECT_TRUE(wait_until([&] { return rt_get("pilotrix_rt.session.plugged") == "1"; }))
      << "the tool reads where the daemons write: " << rt_get("pilotrix_rt.session.plugged");
  for (const std::string &name : taken_) {
    const std::string folder = root_.path("tmp/" + name);
    const std::string line = "refusing folder " + folder + ": " + folder + " is owned by uid 65534; using " +
                             root_.path("var/run/" + name);
    int lines = 0;
    for (const auto &e : fs::directory_iterator(root_.path("var/log"), ec_)) {
      const int n = count(e.path().string(), line);
      EXPECT_LE(n, 1) << e.path();
      lines += n;
    }
    EXPECT_GE(lines, 1) << line;
    EXPECT_TRUE(fs::is_empty(folder)) << folder;
    struct stat st {};
    ASSERT_EQ(::lstat(root_.path("var/run/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
  }
  for (const auto &e : fs::directory_iterator(root_.path("var/log"), ec_))
    EXPECT_EQ(count(e.path().string(), "missing or corrupt"), 0) << e.path();
}

// The central system down for a while during a session: what the station
// sends meanwhile is spooled and replayed in order when it returns.
TEST_F(SimulatedStation, CentralSystemDownDuringASessionLosesNothing) {
  ready_for_a_session();
  start_session("SIM1");
  // The start is answered first (the status after it is sent only then): a
  // start cut off before its answer is rightly sent again.
  ASSERT_TRUE(wait_status(1, "Charging")) << slurp(cs_log());
  testkit::Run r = run({root_.path("etc/init.d/centralsystem"), "stop"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  card("SIM1");  // stop, while the central system is away
  usleep(5 * 1000 * 1000);
  r = run({root_.path("etc/init.d/centralsystem"), "start"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(wait_calls("StopTransaction", 1)) << slurp(cs_log());
  EXPECT_EQ(calls("StartTransaction").size(), 1u);
  EXPECT_EQ(calls("StopTransaction").size(), 1u);
  // In order: the stop after the start, the meter values between them.
  const std::string log = slurp(cs_log());
  EXPECT_LT(log.find(" StartTransaction {"), log.find(" StopTransaction {"));
  unplug("left");
  EXPECT_TRUE(wait_status(1, "Available")) << log;
}

// A clean start and a clean stop: every daemon starts once (after what it
// needs, so none gives up and starts again), the watchdog simulator misses
// no kick, the control command's shutdown waits for the end, and no program
// logs an error line.
TEST_F(SimulatedStation, CleanStartAndStopLogNoErrorLine) {
  for (const auto &d : daemons_) ASSERT_TRUE(runs(d)) << d;
  ASSERT_TRUE(objects_up(objects_));
  ready_for_a_session();
  // The launcher says once when both outlets are Available at the central system.
  EXPECT_TRUE(wait_until([&] { return count(log_, "both outlets Available at the central system\n") == 1; }))
      << slurp(log_);
  EXPECT_TRUE(std::regex_search(slurp(log_), std::regex("station ready after [0-9]+\\.[0-9] s: both outlets")))
      << slurp(log_);
  shutdown();
  EXPECT_EQ(error_lines(), std::vector<std::string>{});
  for (const auto &d : daemons_) EXPECT_EQ(pids_in_log(d).size(), 1u) << d << "\n" << slurp(root_.path("var/log/" + d + ".log")).substr(0, 3000);
  EXPECT_EQ(count(root_.path("var/log/watchdogd.log"), "missed kick"), 0);
  // Stopped: the control command says so and refuses.
  testkit::Run r = control({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "station-control.sh: no station running under " + root_.dir() + "\n");
}

// A station started as a user starts it, following the logs on its terminal.
class FollowedStation : public SimulatedStation {
 protected:
  void SetUp() override {
    follow_ = true;
    SimulatedStation::SetUp();
  }
};

// The README's walk-through, line by line, through the control command: one
// card authorizes both free outlets, two vehicles share the plant's 32 A,
// the card again stops both sessions, an unplugged outlet is Available. A
// normal session logs nothing at WARN or above, and the followed terminal
// shows one message a line.
TEST_F(FollowedStation, WalkThroughOfTheReadme) {
  ready_for_a_session();
  ASSERT_TRUE(objects_up({"quelmard"}));
  testkit::Run r = control({"card", "SIM1"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Nothing is plugged yet: each authorization lapses after the outlet's
  // connection time-out.
  EXPECT_EQ(r.out,
            "card SIM1: left authorized SIM1 (talvend); it lapses unless a vehicle plugs in within 180 s\n"
            "card SIM1: right authorized SIM1 (talvend); it lapses unless a vehicle plugs in within 180 s\n");
  std::string status = control({"status"}).out;
  // No session yet: no energy.
  EXPECT_EQ(status.find("energy="), std::string::npos) << status;
  for (const std::string outlet : {"left", "right"}) {
    r = control({"plug", outlet});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, outlet + ": a vehicle plugged its 32 A cable in; it charges when offered current\n");
  }
  ASSERT_TRUE(wait_calls("StartTransaction", 2)) << slurp(cs_log());
  EXPECT_TRUE(wait_status(1, "Charging")) << slurp(cs_log());
  EXPECT_TRUE(wait_status(2, "Charging")) << slurp(cs_log());
  // 16 A each, about 11 kW each (three phases of 230 V); the sessions' energy in Wh.
  EXPECT_TRUE(wait_until(
      [&] {
        status = control({"status"}).out;
        return testkit::count(status, "\"offered\": 16.0") == 2 && testkit::count(status, "power=11040 W") == 2;
      }))
      << status;
  const std::regex energy("energy=[0-9]+ Wh ");
  EXPECT_EQ(std::distance(std::sregex_iterator(status.begin(), status.end(), energy), std::sregex_iterator()), 2)
      << status;
  r = control({"card", "SIM1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "card SIM1: left stops its session (talvend)\ncard SIM1: right stops its session (talvend)\n");
  ASSERT_TRUE(wait_calls("StopTransaction", 2)) << slurp(cs_log());
  EXPECT_TRUE(wait_status(1, "Finishing")) << slurp(cs_log());
  r = control({"unplug", "left"});
  EXPECT_EQ(r.out, "left: the vehicle and its cable left\n");
  EXPECT_TRUE(wait_status(1, "Available")) << slurp(cs_log());
  shutdown();
  EXPECT_EQ(warning_lines(), std::vector<std::string>{});
  EXPECT_EQ(terminal_faults(), std::vector<std::string>{});
  // The terminal followed the session: the backend link's frames under its program name.
  EXPECT_GT(count(log_, " talvendv16["), 0) << slurp(log_);
}

// Each daemon killed in turn during a session: started again, the session
// goes on, and no transaction message is lost.
TEST_F(SimulatedStation, DaemonsKilledDuringASessionLoseNoTransactionMessage) {
  ready_for_a_session();
  start_session("SIM1");
  // The central system has the start (the link sends one message at a time:
  // the status after it means the start is answered and off the spool).
  ASSERT_TRUE(wait_status(1, "Charging")) << slurp(cs_log());
  for (const auto &d : daemons_) {
    SCOPED_TRACE(d);
    pid_t old = -1;
    ASSERT_TRUE(kill_running(d, old));
    EXPECT_TRUE(runs(d, old));
    // The supervisor's restart is named in the program's log (and on a
    // followed terminal).
    EXPECT_EQ(count(root_.path("var/log/" + d + ".log"), "station: " + d + " ended on signal KILL; the supervisor starts it again\n"), 1);
    EXPECT_TRUE(objects_up(objects_));
    EXPECT_TRUE(wait_until([&] { return evsim_status().find("\"contactor\":true") != std::string::npos; }))
        << evsim_status();
    // The backend link takes a card only once it has found the connectors
    // again, which its object on the bus does not show. It starts afresh
    // when it was killed, and also by itself when a charge controller it
    // asks is away (killed too): the card waits until it has the session.
    EXPECT_TRUE(wait_until([&] { return backend_has_session(); }))
        << run({kBuild + "/platform/bus/ubus", "call", "talvend", "get_status"}).out;
  }
  // The outlet was in its session throughout: whatever died, the central
  // system never heard it was free.
  std::vector<std::string> during = connector_statuses(1);
  EXPECT_EQ(std::count(during.begin(), during.end(), "Available"), 1) << slurp(cs_log());
  card("SIM1");
  ASSERT_TRUE(wait_calls("StopTransaction", 1)) << slurp(cs_log());
  EXPECT_EQ(calls("StartTransaction").size(), 1u);
  EXPECT_EQ(calls("StopTransaction").size(), 1u);
  unplug("left");
  EXPECT_TRUE(wait_status(1, "Available")) << slurp(cs_log());
}

// A session the Modbus master starts (order 4 in 2003, connector 1: the
// right outlet of this unit) and stops (order 14) is authorized at the
// central system and reported there like a card's.
TEST_F(SimulatedStation, ModbusMasterSessionReachesTheCentralSystem) {
  ready_for_a_session();
  // The Modbus server serves once it has found the connectors: the status of
  // connector 1 reads 1 (available).
  ASSERT_TRUE(wait_until(
      [&] { return mbpoll("3", {"-r", "101", "127.0.0.1"}).out.find("[101]: \t1") != std::string::npos; }))
      << slurp(root_.path("var/log/regfeed.log"));
  testkit::Run r = mbpoll("4", {"-r", "2003", "127.0.0.1", "--", "4"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The master's tag is authorized at the central system, and the connector
  // is told so by the backend link (the display logs it).
  ASSERT_TRUE(wait_calls("Authorize", 1)) << slurp(cs_log()) << slurp(root_.path("var/log/talvendv16.log"));
  EXPECT_NE(calls("Authorize").back().find(R"("idTag":"7E0B91C4")"), std::string::npos) << calls("Authorize").back();
  ASSERT_TRUE(wait_until(
      [&] { return count(root_.path("var/log/display.log"), "open_authorization from talvend") > 0; }))
      << slurp(root_.path("var/log/display.log"));
  plug("right");
  ASSERT_TRUE(wait_calls("StartTransaction", 1)) << slurp(cs_log());
  const std::string start = calls("StartTransaction").back();
  EXPECT_EQ(field(start, "connectorId"), 2) << start;
  EXPECT_NE(start.find(R"("idTag":"7E0B91C4")"), std::string::npos) << start;
  ASSERT_TRUE(wait_until([&] { return evsim_status().find("\"contactor\":true") != std::string::npos; }))
      << evsim_status();
  r = mbpoll("4", {"-r", "2003", "127.0.0.1", "--", "14"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(wait_calls("StopTransaction", 1)) << slurp(cs_log());
  EXPECT_NE(calls("StopTransaction").back().find(R"("idTag":"7E0B91C4")"), std::string::npos)
      << calls("StopTransaction").back();
  unplug("right");
  EXPECT_TRUE(wait_status(2, "Available")) << slurp(cs_log());
  EXPECT_EQ(slurp(cs_log()).find("schema violation"), std::string::npos) << slurp(cs_log());
}

// A station whose central system also calls it (the strict central system of
// the tests, its frames logged as the station's own logs them).
class CalledStation : public SimulatedStation {
 protected:
  void SetUp() override {
    calling_cs_ = true;
    SimulatedStation::SetUp();
  }
  // The answer's payload to a call of the central system.
  std::string request(const std::string &method, const std::string &params) {
    return cs_->request(method, params, kStationMs);
  }
};

// Outlets stopped and freed again (an update that fails, ChangeAvailability,
// a Modbus master's standby, an update waiting for a reservation) are never
// reported Faulted: the charge controllers' pilot switched on again is no
// short. Each change is one status, the connector's real one, and an outlet
// out of service before an update is out of service after it.
TEST_F(CalledStation, OutletsStoppedAndFreedAgainAreNeverFaulted) {
  ready_for_a_session();
  // Nothing listens at the location: the download fails at once.
  const std::string update = R"({"location":"http://127.0.0.1:1/fw.img","retrieveDate":"2020-01-01T00:00:00Z"})";
  auto failed = [&](size_t n) {
    return wait_until([&] {
      size_t k = 0;
      for (const std::string &p : calls("FirmwareStatusNotification")) k += p.find("DownloadFailed") != std::string::npos;
      return k >= n;
    });
  };
  // Waits until a connector has had n statuses, the last one `last`.
  auto statuses = [&](int connector, size_t n, const std::string &last) {
    return wait_until([&] {
      std::vector<std::string> all = connector_statuses(connector);
      return all.size() >= n && all.back() == last;
    });
  };
  EXPECT_EQ(request("UpdateFirmware", update), "{}");
  ASSERT_TRUE(failed(1)) << slurp(cs_log());
  ASSERT_TRUE(statuses(1, 3, "Available") && statuses(2, 3, "Available")) << slurp(cs_log());
  for (const char *type : {"Inoperative", "Operative"})
    EXPECT_EQ(request("ChangeAvailability", std::string(R"({"connectorId":1,"type":")") + type + "\"}"),
              R"({"status":"Accepted"})");
  ASSERT_TRUE(statuses(1, 5, "Available")) << slurp(cs_log());
  // The Modbus master's standby (17) and available (16) orders for connector
  // 1, once the server serves (the status of connector 1 reads 1).
  ASSERT_TRUE(wait_until(
      [&] { return mbpoll("3", {"-r", "101", "127.0.0.1"}).out.find("[101]: \t1") != std::string::npos; }))
      << slurp(root_.path("var/log/regfeed.log"));
  const struct {
    const char *order;
    size_t n;
    const char *status;
  } orders[] = {{"17", 6, "Unavailable"}, {"16", 7, "Available"}};
  for (const auto &o : orders) {
    testkit::Run r = mbpoll("4", {"-r", "2001", "127.0.0.1", "--", o.order});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(statuses(1, o.n, o.status)) << slurp(cs_log());
  }
  // An update waits for the reserved connector and starts when the
  // reservation is cancelled.
  EXPECT_EQ(request("ReserveNow", R"({"connectorId":1,"expiryDate":"2099-01-01T00:00:00Z","idTag":"SIM1","reservationId":7})"),
            R"({"status":"Accepted"})");
  ASSERT_TRUE(statuses(1, 8, "Reserved")) << slurp(cs_log());
  EXPECT_EQ(request("UpdateFirmware", update), "{}");
  ASSERT_TRUE(statuses(2, 4, "Unavailable")) << slurp(cs_log());
  EXPECT_EQ(request("CancelReservation", R"({"reservationId":7})"), R"({"status":"Accepted"})");
  ASSERT_TRUE(failed(2)) << slurp(cs_log());
  ASSERT_TRUE(statuses(1, 10, "Available") && statuses(2, 5, "Available")) << slurp(cs_log());
  // Connector 2 out of service, then an update that fails: connector 2
  // comes back Unavailable, connector 1 Available.
  EXPECT_EQ(request("ChangeAvailability", R"({"connectorId":2,"type":"Inoperative"})"), R"({"status":"Accepted"})");
  ASSERT_TRUE(statuses(2, 6, "Unavailable")) << slurp(cs_log());
  EXPECT_EQ(request("UpdateFirmware", update), "{}");
  ASSERT_TRUE(failed(3)) << slurp(cs_log());
  ASSERT_TRUE(statuses(1, 12, "Available") && statuses(2, 8, "Unavailable")) << slurp(cs_log());
  EXPECT_EQ(request("ChangeAvailability", R"({"connectorId":2,"type":"Operative"})"), R"({"status":"Accepted"})");
  ASSERT_TRUE(statuses(2, 9, "Available")) << slurp(cs_log());
  // A request answered after the statuses: nothing more is on its way.
  EXPECT_NE(request("GetLocalListVersion", "{}"), "timeout");
  using V = std::vector<std::string>;
  EXPECT_EQ(connector_statuses(1), (V{"Available", "Unavailable", "Available", "Unavailable", "Available", "Unavailable",
                                      "Available", "Reserved", "Unavailable", "Available", "Unavailable", "Available"}))
      << slurp(cs_log());
  EXPECT_EQ(connector_statuses(2), (V{"Available", "Unavailable", "Available", "Unavailable", "Available",
                                      "Unavailable", "Unavailable", "Unavailable", "Available"}))
      << slurp(cs_log());
}

// An update waiting behind a session takes its connector when the session
// ends: Finishing, then Unavailable at once, never an Available in between;
// the update fails (nothing listens at its location) and frees both.
TEST_F(CalledStation, UpdateWaitingBehindASessionTakesItsConnectorStraight) {
  ready_for_a_session();
  // Started for the left outlet alone (a card would be offered to both).
  EXPECT_EQ(request("RemoteStartTransaction", R"({"connectorId":1,"idTag":"SIM1"})"), R"({"status":"Accepted"})");
  plug("left");
  ASSERT_TRUE(wait_status(1, "Charging")) << slurp(cs_log());
  const std::string update = R"({"location":"http://127.0.0.1:1/fw.img","retrieveDate":"2020-01-01T00:00:00Z"})";
  EXPECT_EQ(request("UpdateFirmware", update), "{}");
  ASSERT_TRUE(wait_status(2, "Unavailable")) << slurp(cs_log());
  EXPECT_EQ(calls("FirmwareStatusNotification").size(), 0u) << slurp(cs_log());
  // The vehicle leaves: the session ends.
  unplug("left");
  ASSERT_TRUE(wait_calls("StopTransaction", 1)) << slurp(cs_log());
  ASSERT_TRUE(wait_calls("FirmwareStatusNotification", 2)) << slurp(cs_log());
  ASSERT_TRUE(wait_status(1, "Available") && wait_status(2, "Available")) << slurp(cs_log());
  // A request answered after the statuses: nothing more is on its way.
  EXPECT_NE(request("GetLocalListVersion", "{}"), "timeout");
  std::vector<std::string> left = connector_statuses(1);
  const auto finishing = std::find(left.begin(), left.end(), "Finishing");
  ASSERT_NE(finishing, left.end()) << slurp(cs_log());
  EXPECT_EQ(std::vector<std::string>(finishing, left.end()),
            (std::vector<std::string>{"Finishing", "Unavailable", "Available"}))
      << slurp(cs_log());
  EXPECT_EQ(connector_statuses(2), (std::vector<std::string>{"Available", "Unavailable", "Available"}))
      << slurp(cs_log());
  EXPECT_EQ(calls("FirmwareStatusNotification").size(), 2u) << slurp(cs_log());
}

// A StartTransaction answered Invalid with StopTransactionOnInvalidId off
// (the default): the transaction stays open, the charge controller offers
// 0 A and opens its contactor (SuspendedEVSE) until the vehicle leaves, and
// the StopTransaction then carries the usual reason.
TEST_F(CalledStation, RefusedIdTagSuspendsItsTransactionUntilItEnds) {
  ready_for_a_session();
  ASSERT_TRUE(cs_->command(R"({"reply":{"StartTransaction":{"transactionId":41,"idTagInfo":{"status":"Invalid"}}}})"));
  card("SIM1");
  plug("left");
  ASSERT_TRUE(wait_calls("StartTransaction", 1)) << slurp(cs_log());
  ASSERT_TRUE(wait_status(1, "SuspendedEVSE")) << slurp(cs_log());
  ASSERT_TRUE(wait_until([&] {
    const std::string st = evsim_status();
    return offered(st)[0] == 0 && st.find("\"contactor\":true") == std::string::npos;
  })) << evsim_status();
  // A request answered after the status: no StopTransaction on its way.
  EXPECT_NE(request("GetLocalListVersion", "{}"), "timeout");
  EXPECT_EQ(calls("StopTransaction").size(), 0u) << slurp(cs_log());
  unplug("left");
  ASSERT_TRUE(wait_calls("StopTransaction", 1)) << slurp(cs_log());
  const std::string stop = calls("StopTransaction").back();
  EXPECT_EQ(field(stop, "transactionId"), 41) << stop;
  EXPECT_EQ(stop.find("DeAuthorized"), std::string::npos) << stop;
  EXPECT_TRUE(wait_status(1, "Available")) << slurp(cs_log());
  EXPECT_EQ(slurp(cs_log()).find("schema violation"), std::string::npos) << slurp(cs_log());
}

// The contactor of each outlet, from evsim's status, in outlet order.
std::vector<bool> contactors(const std::string &status) {
  std::vector<bool> closed;
  const std::string key = "\"contactor\":";
  for (size_t at = status.find(key); at != std::string::npos; at = status.find(key, at + 1))
    closed.push_back(status.compare(at + key.size(), 4, "true") == 0);
  return closed;
}

// The pilot duties evsim saw written on an outlet's pilot ("left", "right"),
// in order, in tenths of a percent of the period.
std::vector<long> pilot_duties(const std::string &observed, const std::string &outlet) {
  const std::string chip = outlet == "left" ? "0" : "2";
  const std::regex write(R"re("type":"pwm","chip":)re" + chip + R"re(,"channel":0,"file":"duty_cycle","value":([0-9]+))re");
  std::vector<long> duties;
  for (std::sregex_iterator it(observed.begin(), observed.end(), write), end; it != end; ++it)
    duties.push_back(std::strtol((*it)[1].str().c_str(), nullptr, 10) / 1000);
  return duties;
}

// Each outlet is offered the limit of its own charging profiles: a default
// of the whole station at the minimum current (6 A) for both sessions, which
// charge at it, under a 10 A one at a higher stack level until its validTo;
// then a 12 A TxProfile for the left one's transaction lifts that one only,
// and a right default at a higher level for 60 s comes and goes. The
// composite schedule of each connector says what its vehicle is offered,
// each edge reaches the vehicle within 2 s (also while the load manager lets
// new sessions settle), no vehicle is offered more than its limit at any
// sample with its contactor closed, and no pilot ever showed a vehicle more
// than the limit: each session's first duty is its 6 A.
TEST_F(CalledStation, EachOutletIsOfferedItsOwnChargingProfileLimit) {
  ready_for_a_session();
  ASSERT_TRUE(objects_up({"quelmard"}));
  ASSERT_EQ(request("SetChargingProfile",
                    R"({"connectorId":0,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,)"
                    R"("chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":)"
                    R"({"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":6}]}}})"),
            R"({"status":"Accepted"})");
  card("SIM1");
  plug("left");
  plug("right");
  ASSERT_TRUE(wait_calls("StartTransaction", 2)) << slurp(cs_log());
  // Every sample until both charge at their limits: a closed contactor
  // never with more than the limit offered.
  auto within = [&](double left, double right) {
    const std::string st = evsim_status();
    const std::vector<double> a = offered(st);
    const std::vector<bool> c = contactors(st);
    if (a.size() != 2 || c.size() != 2) return false;
    EXPECT_TRUE(!c[0] || a[0] < left + 0.5) << st;
    EXPECT_TRUE(!c[1] || a[1] < right + 0.5) << st;
    return c[0] && c[1] && std::abs(a[0] - left) < 0.5 && std::abs(a[1] - right) < 0.5;
  };
  ASSERT_TRUE(wait_until([&] { return within(6, 6); })) << evsim_status();
  // What each vehicle was shown from the start: the constant level (100 %,
  // no current) until its session's 6 A (10 %), never more.
  const std::string observed = slurp(root_.path("var/log/evsim.jsonl"));
  for (const std::string outlet : {"left", "right"}) {
    const std::vector<long> duties = pilot_duties(observed, outlet);
    const auto first = std::find_if(duties.begin(), duties.end(), [](long d) { return d > 0 && d < 1000; });
    ASSERT_NE(first, duties.end()) << outlet << " " << testing::PrintToString(duties);
    EXPECT_EQ(*first, 100) << outlet << " " << testing::PrintToString(duties);
    for (long d : duties) EXPECT_TRUE(d <= 100 || d == 1000) << outlet << " " << testing::PrintToString(duties);
  }
  auto seconds_now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // The wall-clock time at which both outlets first offer left and right
  // (never more than the limit before: the limit that ends is the higher).
  auto offered_at = [&](double left, double right, double above_left, double above_right) {
    double at = 0;
    EXPECT_TRUE(wait_until([&] {
      const std::string st = evsim_status();
      const std::vector<double> a = offered(st);
      const std::vector<bool> c = contactors(st);
      if (a.size() != 2 || c.size() != 2) return false;
      EXPECT_TRUE(!c[0] || a[0] < above_left + 0.5) << st;
      EXPECT_TRUE(!c[1] || a[1] < above_right + 0.5) << st;
      at = seconds_now();
      return std::abs(a[0] - left) < 0.5 && std::abs(a[1] - right) < 0.5;
    })) << evsim_status();
    return at;
  };
  auto composite = [&](int connector) {
    const std::string r = request("GetCompositeSchedule", R"({"connectorId":)" + std::to_string(connector) +
                                                              R"(,"duration":600,"chargingRateUnit":"A"})");
    const size_t at = r.find("\"limit\":");
    return at == std::string::npos ? -1 : std::atoi(r.c_str() + at + 8);
  };
  // The startPeriod and limit of each period of a connector's composite.
  auto periods = [&](int connector, time_t &asked) {
    asked = time(nullptr);
    const std::string r = request("GetCompositeSchedule", R"({"connectorId":)" + std::to_string(connector) +
                                                              R"(,"duration":600,"chargingRateUnit":"A"})");
    std::vector<std::pair<long, long>> out;
    static const std::regex period(R"re(\{"startPeriod":(\d+),"limit":(\d+)(\.\d+)?\})re");
    for (std::sregex_iterator m(r.begin(), r.end(), period), end; m != end; ++m)
      out.emplace_back(std::stol((*m)[1]), std::stol((*m)[2]));
    return out;
  };
  // A 10 A default at a higher stack level until its validTo, which comes
  // while the load manager still lets the new sessions settle (60 s).
  const time_t valid_to = time(nullptr) + 30;
  ASSERT_EQ(request("SetChargingProfile",
                    R"({"connectorId":0,"csChargingProfiles":{"chargingProfileId":4,"stackLevel":1,)"
                    R"("chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","validTo":")" +
                        testkit::utc_text(valid_to) +
                        R"(","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":)"
                        R"([{"startPeriod":0,"limit":10}]}}})"),
            R"({"status":"Accepted"})");
  ASSERT_TRUE(wait_until([&] { return within(10, 10) || time(nullptr) >= valid_to; })) << evsim_status();
  ASSERT_LT(time(nullptr), valid_to) << "the sessions took too long to take 10 A";
  // The composite says 10 A until the validTo, then the station's 6 A.
  time_t asked = 0;
  const auto planned = periods(1, asked);
  ASSERT_GE(planned.size(), 2u) << slurp(cs_log());
  EXPECT_EQ(planned[0].second, 10);
  EXPECT_EQ(planned[1].second, 6);
  EXPECT_GE(planned[1].first, valid_to - asked - 1);
  EXPECT_LE(planned[1].first, valid_to - asked);
  // Both vehicles get it within 2 s of the validTo, not before.
  const double six = offered_at(6, 6, 10, 10);
  EXPECT_GE(six, static_cast<double>(valid_to) - 0.2) << "s after the validTo: " << six - valid_to;
  EXPECT_LE(six, static_cast<double>(valid_to) + 2.0) << "s after the validTo: " << six - valid_to;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(within(6, 6)) << evsim_status();
  // Both vehicles draw it: three phases of 230 V at 6 A.
  for (const std::string pkg : {"pilotrix_rt", "pilotrixright_rt"}) {
    long power = 0;
    EXPECT_TRUE(wait_until([&] {
      power = std::strtol(rt_get(pkg + ".session.power").c_str(), nullptr, 10);
      return std::abs(power - 3 * 230 * 6) < 300;
    })) << pkg << " " << power << " W";
  }
  EXPECT_EQ(composite(1), 6);
  EXPECT_EQ(composite(2), 6);

  ASSERT_EQ(request("SetChargingProfile",
                    R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":2,"stackLevel":0,)"
                    R"("chargingProfilePurpose":"TxProfile","chargingProfileKind":"Absolute","chargingSchedule":)"
                    R"({"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":12}]}}})"),
            R"({"status":"Accepted"})");
  ASSERT_TRUE(wait_until([&] { return within(12, 6); })) << evsim_status();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(within(12, 6)) << evsim_status();
  EXPECT_EQ(composite(1), 12);
  EXPECT_EQ(composite(2), 6);

  // A default of the right connector at a higher stack level for 60 s: the
  // right outlet gets 10 A, then the station's 6 A again once it has ended,
  // as its composite schedule said, within 2 s of its end.
  const time_t start = time(nullptr);
  ASSERT_EQ(request("SetChargingProfile",
                    R"({"connectorId":2,"csChargingProfiles":{"chargingProfileId":3,"stackLevel":1,)"
                    R"("chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":)"
                    R"({"duration":60,"startSchedule":")" + testkit::utc_text(start) +
                        R"(","chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":10}]}}})"),
            R"({"status":"Accepted"})");
  ASSERT_TRUE(wait_until([&] { return within(12, 10); })) << evsim_status();
  const auto right = periods(2, asked);
  ASSERT_GE(right.size(), 2u) << slurp(cs_log());
  EXPECT_EQ(right[0].second, 10);
  EXPECT_EQ(right[1].second, 6);
  EXPECT_GE(right[1].first, start + 60 - asked - 1);
  EXPECT_LE(right[1].first, start + 60 - asked);
  const double ended = offered_at(12, 6, 12, 10);
  EXPECT_GE(ended, static_cast<double>(start + 60) - 0.2) << "s after the end: " << ended - (start + 60);
  EXPECT_LE(ended, static_cast<double>(start + 60) + 2.0) << "s after the end: " << ended - (start + 60);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(within(12, 6)) << evsim_status();
  EXPECT_EQ(composite(2), 6);
  EXPECT_EQ(slurp(cs_log()).find("schema violation"), std::string::npos) << slurp(cs_log());
}

// A card of the local list starts a session while the central system is
// away; at the reconnection the central system answers the replayed
// StartTransaction Invalid (it does not know the tag): with
// StopTransactionOnInvalidId off the transaction stays open but its outlet
// offers 0 A and opens its contactor, and the same card's authorization
// still waiting on the right outlet is withdrawn (Available again).
TEST_F(CalledStation, OfflineStartRefusedAtTheReconnectionLosesItsEnergy) {
  ready_for_a_session();
  EXPECT_EQ(request("SendLocalList", R"({"listVersion":1,"updateType":"Full","localAuthorizationList":)"
                                     R"([{"idTag":"SIM9","idTagInfo":{"status":"Accepted"}}]})"),
            R"({"status":"Accepted"})");
  ASSERT_TRUE(cs_->command(R"({"close":true})"));
  ASSERT_TRUE(wait_until([&] { return count(root_.path("var/log/talvendv16.log"), "a offline!!") > 0; }))
      << slurp(root_.path("var/log/talvendv16.log"));
  card("SIM9");
  plug("left");
  ASSERT_TRUE(wait_until([&] {
    const std::string st = evsim_status();
    return offered(st)[0] > 0 && st.find("\"contactor\":true") != std::string::npos;
  })) << evsim_status();
  EXPECT_EQ(calls("StartTransaction").size(), 0u) << slurp(cs_log());
  ASSERT_TRUE(cs_->command(R"({"reopen":true})"));
  ASSERT_TRUE(wait_calls("StartTransaction", 1)) << slurp(cs_log());
  EXPECT_NE(calls("StartTransaction")[0].find(R"("idTag":"SIM9")"), std::string::npos) << calls("StartTransaction")[0];
  ASSERT_TRUE(wait_until([&] {
    const std::string st = evsim_status();
    return offered(st)[0] == 0 && st.find("\"contactor\":true") == std::string::npos;
  })) << evsim_status();
  ASSERT_TRUE(wait_status(1, "SuspendedEVSE")) << slurp(cs_log());
  // The right outlet: Available, Preparing for the card, Available again
  // (the reconnection may report each outlet's present status once more).
  ASSERT_TRUE(wait_until([&] {
    const std::vector<std::string> right = status_changes(2);
    return right.size() >= 3 && right[right.size() - 2] == "Preparing" && right.back() == "Available";
  })) << slurp(cs_log());
  EXPECT_EQ(calls("StopTransaction").size(), 0u) << slurp(cs_log());
  unplug("left");
  ASSERT_TRUE(wait_calls("StopTransaction", 1)) << slurp(cs_log());
  EXPECT_EQ(calls("StopTransaction").back().find("DeAuthorized"), std::string::npos) << calls("StopTransaction").back();
  EXPECT_TRUE(wait_status(1, "Available")) << slurp(cs_log());
  EXPECT_EQ(slurp(cs_log()).find("schema violation"), std::string::npos) << slurp(cs_log());
}

// A three-minute outage during a session sampled every second: the periodic
// samples of every second of the session, online and offline, reach the
// central system once the link is back.
TEST_F(CalledStation, OutageAtOneSecondSamplingReplaysEverySample) {
  ready_for_a_session();
  EXPECT_EQ(request("ChangeConfiguration", R"({"key":"MeterValueSampleInterval","value":"1"})"),
            R"({"status":"Accepted"})");
  start_session("SIM1");
  ASSERT_TRUE(wait_status(1, "Charging")) << slurp(cs_log());
  // The stamps of every periodic sample the central system has, with the
  // times of the session's first one and its last.
  auto periodic = [&] {
    std::set<time_t> stamps;
    static const std::regex sample(R"re("timestamp":"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)[^"]*","sampledValue":\[([^\]]*)\])re");
    for (const std::string &mv : calls("MeterValues")) {
      for (std::sregex_iterator m(mv.begin(), mv.end(), sample), end; m != end; ++m) {
        if ((*m)[7].str().find("Sample.Periodic") == std::string::npos) continue;
        struct tm t {};
        t.tm_year = std::stoi((*m)[1]) - 1900;
        t.tm_mon = std::stoi((*m)[2]) - 1;
        t.tm_mday = std::stoi((*m)[3]);
        t.tm_hour = std::stoi((*m)[4]);
        t.tm_min = std::stoi((*m)[5]);
        t.tm_sec = std::stoi((*m)[6]);
        stamps.insert(timegm(&t));
      }
    }
    return stamps;
  };
  ASSERT_TRUE(wait_until([&] { return periodic().size() >= 3; })) << slurp(cs_log());
  ASSERT_TRUE(cs_->command(R"({"close":true})"));
  const time_t closed = time(nullptr);
  ASSERT_TRUE(wait_until([&] { return count(root_.path("var/log/talvendv16.log"), "a offline!!") > 0; }))
      << slurp(root_.path("var/log/talvendv16.log"));
  // The outage lasts three minutes of the wall clock: its length is what is
  // tried here.
  while (time(nullptr) < closed + 180) usleep(500 * 1000);
  const time_t reopened = time(nullptr);
  ASSERT_TRUE(cs_->command(R"({"reopen":true})"));
  // The seconds of the outage with no periodic sample at the central system.
  auto missing = [&](const std::set<time_t> &stamps) {
    std::vector<time_t> out;
    for (time_t t = closed; t <= reopened; ++t)
      if (!stamps.count(t)) out.push_back(t - closed);
    return out;
  };
  // The replay and a sample of after the return, in whatever order they come.
  std::set<time_t> stamps;
  EXPECT_TRUE(wait_until(
      [&] {
        stamps = periodic();
        return !stamps.empty() && *stamps.rbegin() > reopened + 2 && missing(stamps).size() <= 2;
      },
      120000))
      << "seconds after the close with no sample: " << ::testing::PrintToString(missing(stamps));
  card("SIM1");
  ASSERT_TRUE(wait_calls("StopTransaction", 1)) << slurp(cs_log());
  EXPECT_EQ(calls("StartTransaction").size(), 1u);
  EXPECT_EQ(slurp(cs_log()).find("schema violation"), std::string::npos) << slurp(cs_log());
}

// A session the Modbus master starts (order 4 in 2003: the right outlet)
// whose idTag 7E0B91C4 the central system refuses: refused at Authorize,
// the master's authorization is withdrawn at the connector, even when the
// display starts the session there only after the refusal (the station
// reports Available, the master reads its session stopped, a vehicle
// plugged in then draws nothing and no transaction starts); refused at
// StartTransaction, the session is kept without energy until the master
// stops it, or stopped DeAuthorized at once under StopTransactionOnInvalidId,
// as a card's is. The master's registers (status of connector 1 in input
// 101, its order acknowledged in 2003) follow the connector throughout.
// An Authorize the central system leaves unanswered (until its 90 s
// time-out) or loses with the link (closed as it arrives) is decided by the
// offline rules, for the master's session as for a card's or for the one a
// vehicle plugged in first starts: a vehicle plugged in while it is decided draws
// nothing; refused, it draws nothing after either; granted (unknown idTags
// allowed), it charges and a StartTransaction records it.
// Left unanswered, the link stays up and the station online.
enum class Way { master, card, plug_first };
enum class Loss { none, no_reply, link_lost };
struct MasterRefusal {
  const char *name;
  const char *reply;           // the central system's canned answer
  bool stop_on_invalid;        // StopTransactionOnInvalidId
  bool starts;                 // a StartTransaction is sent
  const char *refused_status;  // connector 2 at the central system once refused
  long refused_master_status;  // input 101 once refused, the vehicle plugged in
  long refused_master_order;   // 2003 then (18: the plug acknowledged)
  bool charges;                // the vehicle then draws current
  const char *stop_reason;     // the StopTransaction's reason; nullptr: none
  long stopped_master_status;  // input 101 after the master's own stop
  Loss loss = Loss::none;      // the Authorize unanswered, or the link closed as it arrives
  Way way = Way::master;
  const char *allows = nullptr;  // what grants the idTag offline: "unknown" (AllowOfflineTxForUnknownId)
};
// A row is named by its name (in the test's listing too).
void PrintTo(const MasterRefusal &row, std::ostream *os) { *os << row.name; }

class MasterSessionRefused : public CalledStation, public ::testing::WithParamInterface<MasterRefusal> {
 protected:
  // A register of the Modbus server as the master reads it (-1 unread).
  long master_reads(const char *type, const std::string &address) {
    const std::string out = mbpoll(type, {"-r", address, "127.0.0.1"}).out;
    const std::string key = "[" + address + "]: \t";
    const size_t at = out.find(key);
    return at == std::string::npos ? -1 : std::strtol(out.c_str() + at + key.size(), nullptr, 10);
  }
  // The master reads connector 1's status (101) and order (2003) so.
  bool master_sees(long status, long order) {
    return wait_until([&] { return master_reads("3", "101") == status && master_reads("4", "2003") == order; });
  }
  // The right outlet's part of the simulated hardware's status.
  std::string right_outlet() {
    const std::string st = evsim_status();
    const size_t at = st.find(R"("name":"right")");
    return at == std::string::npos ? "" : st.substr(at);
  }
  // The state word of a logical connector's charge controller ("" without
  // an answer).
  std::string controller_state(const std::string &lc) {
    const std::string out = run({kBuild + "/platform/bus/ubus", "-t", "5", "call", kSerial + "." + lc, "get_fsm"}).out;
    const size_t at = out.find("\"fsm\": \"");
    return at == std::string::npos ? "" : out.substr(at + 8, out.find('"', at + 8) - at - 8);
  }
  bool right_draws(bool draws) {
    return wait_until([&] {
      const std::string r = right_outlet();
      const std::vector<double> amps = offered(r);
      if (amps.size() != 1) return false;
      return draws ? r.find(R"("contactor":true)") != std::string::npos && amps[0] > 0
                   : r.find(R"("contactor":false)") != std::string::npos && amps[0] == 0;
    });
  }
  // A start on the right outlet whose Authorize gets no answer.
  void without_an_answer(const MasterRefusal &row);
};

void MasterSessionRefused::without_an_answer(const MasterRefusal &row) {
  const std::string allows = row.allows ? row.allows : "";
  const bool granted = !allows.empty();
  // A vehicle plugged in first starts the unit's own session (no card
  // reader): its idTag is the unit's.
  const std::string tag = row.way == Way::master ? "7E0B91C4" : row.way == Way::plug_first ? kSerial : "SIM1";
  const std::string talvend_log = root_.path("var/log/talvendv16.log");
  ready_for_a_session();
  ASSERT_TRUE(wait_until([&] { return master_reads("3", "101") == 1; })) << slurp(root_.path("var/log/regfeed.log"));
  if (allows == "unknown")
    EXPECT_EQ(request("ChangeConfiguration", R"({"key":"AllowOfflineTxForUnknownId","value":"true"})"),
              R"({"status":"Accepted"})");
  // The start's Authorize (a card's reaches both free outlets: neither).
  ASSERT_TRUE(cs_->command(std::string(R"({"reply":{"Authorize":")") + (row.loss == Loss::no_reply ? "none" : "close") +
                           R"("},"times":)" + (row.way == Way::card ? "2" : "1") + "}"));
  const int links = count(cs_log(), " connected");
  switch (row.way) {
    case Way::master: {
      testkit::Run r = mbpoll("4", {"-r", "2003", "127.0.0.1", "--", "4"});
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      break;
    }
    case Way::plug_first:
      plug("right");
      break;
    case Way::card:
      card(tag);
      break;
  }
  ASSERT_TRUE(wait_calls("Authorize", 1)) << slurp(cs_log()) << slurp(talvend_log);
  EXPECT_NE(calls("Authorize")[0].find("\"idTag\":\"" + tag + "\""), std::string::npos) << calls("Authorize")[0];
  // The vehicle comes while the answer is awaited: it draws nothing until
  // the decision, at any sample.
  if (row.way != Way::plug_first) plug("right");
  bool drew = false;
  ASSERT_TRUE(wait_until([&] {
    drew = right_outlet().find(R"("contactor":true)") != std::string::npos;
    return drew || count(talvend_log, "decided offline") > 0;
  })) << slurp(talvend_log);
  ASSERT_FALSE(drew) << "drawn before the decision: " << right_outlet();
  // Lost with the link: the station connects again at once.
  if (row.loss == Loss::link_lost)
    ASSERT_TRUE(wait_until([&] { return count(cs_log(), " connected") > links; })) << slurp(cs_log());
  if (granted) {
    // The offline rules grant it: it charges, and a StartTransaction
    // records it.
    ASSERT_TRUE(right_draws(true)) << right_outlet() << slurp(talvend_log);
    ASSERT_TRUE(wait_calls("StartTransaction", 1)) << slurp(cs_log());
    const std::string start = calls("StartTransaction")[0];
    EXPECT_EQ(field(start, "connectorId"), 2) << start;
    EXPECT_NE(start.find("\"idTag\":\"" + tag + "\""), std::string::npos) << start;
  } else {
    // Refused: nothing of it charges, whenever the display's start comes
    // (a session the controller began with the vehicle there is closed).
    std::string state;
    ASSERT_TRUE(wait_until([&] {
      state = controller_state("mennekesright");
      return state == "available" || state == "waiting unplug";
    })) << state << "\n" << slurp(talvend_log);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(right_draws(false)) << right_outlet();
    EXPECT_NE(request("GetLocalListVersion", "{}"), "timeout");
    EXPECT_EQ(calls("StartTransaction").size(), 0u) << slurp(cs_log());
  }
  if (row.loss == Loss::no_reply) {
    // Left unanswered, the link stayed: the station never went offline, a
    // card right after goes to the central system (which refuses this
    // one), and a plug is reported on the same connection.
    ASSERT_TRUE(wait_until([&] { return count(talvend_log, "no reply to Authorize") > 0; })) << slurp(talvend_log);
    const size_t asked = calls("Authorize").size();
    card("SIM9");
    EXPECT_TRUE(wait_calls("Authorize", asked + 1)) << slurp(cs_log());
    EXPECT_NE(calls("Authorize").back().find(R"("idTag":"SIM9")"), std::string::npos) << calls("Authorize").back();
    plug("left");
    EXPECT_TRUE(wait_status(1, "Preparing")) << slurp(cs_log());
    EXPECT_EQ(count(talvend_log, "a offline!!"), 0) << slurp(talvend_log);
    EXPECT_EQ(count(cs_log(), " connected"), links) << slurp(cs_log());
  }
  // The session ends as its starter ends it.
  if (row.way == Way::master) {
    testkit::Run r = mbpoll("4", {"-r", "2003", "127.0.0.1", "--", "14"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  unplug("right");
  EXPECT_TRUE(wait_status(2, "Available")) << slurp(cs_log());
  EXPECT_NE(request("GetLocalListVersion", "{}"), "timeout");
  EXPECT_EQ(calls("StartTransaction").size(), granted ? 1u : 0u) << slurp(cs_log());
  EXPECT_EQ(calls("StopTransaction").size(), granted ? 1u : 0u) << slurp(cs_log());
  EXPECT_EQ(slurp(cs_log()).find("schema violation"), std::string::npos) << slurp(cs_log());
}

TEST_P(MasterSessionRefused, AtTheCentralSystem) {
  const MasterRefusal &row = GetParam();
  if (row.loss != Loss::none) {
    without_an_answer(row);
    return;
  }
  ready_for_a_session();
  // The Modbus server serves once it has found the connectors.
  ASSERT_TRUE(wait_until([&] { return master_reads("3", "101") == 1; })) << slurp(root_.path("var/log/regfeed.log"));
  if (row.stop_on_invalid)
    EXPECT_EQ(request("ChangeConfiguration", R"({"key":"StopTransactionOnInvalidId","value":"true"})"),
              R"({"status":"Accepted"})");
  ASSERT_TRUE(cs_->command(row.reply));
  testkit::Run r = mbpoll("4", {"-r", "2003", "127.0.0.1", "--", "4"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(wait_calls("Authorize", 1)) << slurp(cs_log()) << slurp(root_.path("var/log/talvendv16.log"));
  EXPECT_NE(calls("Authorize").back().find(R"("idTag":"7E0B91C4")"), std::string::npos) << calls("Authorize").back();
  if (!row.starts) {
    // Refused: Available again at the central system, and the connector
    // no longer waits for a vehicle with the master's authorization.
    ASSERT_TRUE(wait_until([&] {
      return connector_statuses(2) == std::vector<std::string>{"Available", "Preparing", "Available"};
    })) << slurp(cs_log());
    // The display starts the master's session at the controller, before or
    // after the refusal; either way the controller then waits for no
    // vehicle, and the master reads its session stopped.
    const std::string display = root_.path("var/log/display.log");
    ASSERT_TRUE(wait_until([&] { return count(display, "open_authorization from regfeed") > 0; })) << slurp(display);
    ASSERT_TRUE(wait_until([&] { return controller_state("mennekesright") == "available"; }))
        << slurp(root_.path("var/log/talvendv16.log"));
    ASSERT_TRUE(master_sees(1, 14)) << slurp(root_.path("var/log/regfeed.log"));
  }
  plug("right");
  if (row.starts) {
    ASSERT_TRUE(wait_calls("StartTransaction", 1)) << slurp(cs_log());
    const std::string start = calls("StartTransaction").back();
    EXPECT_EQ(field(start, "connectorId"), 2) << start;
    EXPECT_NE(start.find(R"("idTag":"7E0B91C4")"), std::string::npos) << start;
  }
  ASSERT_TRUE(wait_status(2, row.refused_status)) << slurp(cs_log());
  ASSERT_TRUE(right_draws(row.charges)) << right_outlet();
  ASSERT_TRUE(master_sees(row.refused_master_status, row.refused_master_order))
      << slurp(root_.path("var/log/regfeed.log"));
  if (!row.stop_on_invalid) {
    // A request answered after the status: no StopTransaction on its way.
    EXPECT_NE(request("GetLocalListVersion", "{}"), "timeout");
    EXPECT_EQ(calls("StopTransaction").size(), 0u) << slurp(cs_log());
    // The master's stop.
    r = mbpoll("4", {"-r", "2003", "127.0.0.1", "--", "14"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(master_sees(row.stopped_master_status, 14)) << slurp(root_.path("var/log/regfeed.log"));
    ASSERT_TRUE(right_draws(false)) << right_outlet();
  }
  if (row.stop_reason) {
    ASSERT_TRUE(wait_calls("StopTransaction", 1)) << slurp(cs_log());
    const std::string stop = calls("StopTransaction").back();
    EXPECT_EQ(field(stop, "transactionId"), 41) << stop;
    EXPECT_NE(stop.find(R"("idTag":"7E0B91C4")"), std::string::npos) << stop;
    EXPECT_NE(stop.find(std::string(R"("reason":")") + row.stop_reason + "\""), std::string::npos) << stop;
  }
  unplug("right");
  ASSERT_TRUE(master_sees(1, 14)) << slurp(root_.path("var/log/regfeed.log"));
  EXPECT_TRUE(wait_status(2, "Available")) << slurp(cs_log());
  // A request answered after the status: nothing more is on its way.
  EXPECT_NE(request("GetLocalListVersion", "{}"), "timeout");
  EXPECT_EQ(calls("StartTransaction").size(), row.starts ? 1u : 0u) << slurp(cs_log());
  EXPECT_EQ(calls("StopTransaction").size(), row.stop_reason ? 1u : 0u) << slurp(cs_log());
  EXPECT_EQ(slurp(cs_log()).find("schema violation"), std::string::npos) << slurp(cs_log());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, MasterSessionRefused,
    ::testing::Values(
        MasterRefusal{"AtAuthorize", R"({"reply":{"Authorize":{"idTagInfo":{"status":"Invalid"}}}})", false, false,
                      "Preparing", 1, 18, false, nullptr, 1},
        MasterRefusal{"AtStartTransactionSuspended",
                      R"({"reply":{"StartTransaction":{"transactionId":41,"idTagInfo":{"status":"Blocked"}}}})",
                      false, true, "SuspendedEVSE", 6, 4, false, "Local", 9},
        MasterRefusal{"AtStartTransactionDeAuthorized",
                      R"({"reply":{"StartTransaction":{"transactionId":41,"idTagInfo":{"status":"Invalid"}}}})",
                      true, true, "Finishing", 9, 14, false, "DeAuthorized", 9},
        // No answer: decided by the offline rules.
        MasterRefusal{"NoReply", "", false, false, "", 0, 0, false, nullptr, 0, Loss::no_reply},
        MasterRefusal{"NoReplyUnknownAllowed", "", false, false, "", 0, 0, false, nullptr, 0, Loss::no_reply,
                      Way::master, "unknown"},
        MasterRefusal{"LinkLost", "", false, false, "", 0, 0, false, nullptr, 0, Loss::link_lost},
        MasterRefusal{"LinkLostUnknownAllowed", "", false, false, "", 0, 0, false, nullptr, 0, Loss::link_lost,
                      Way::master, "unknown"},
        MasterRefusal{"CardLinkLost", "", false, false, "", 0, 0, false, nullptr, 0, Loss::link_lost, Way::card},
        MasterRefusal{"PlugFirstLinkLostUnknownAllowed", "", false, false, "", 0, 0, false, nullptr, 0,
                      Loss::link_lost, Way::plug_first, "unknown"},
        MasterRefusal{"PlugFirstNoReply", "", false, false, "", 0, 0, false, nullptr, 0, Loss::no_reply,
                      Way::plug_first}),
    [](const ::testing::TestParamInfo<MasterRefusal> &i) { return std::string(i.param.name); });

// A card whose uid is longer than an idTag can be is refused at the reader
// at once, and the control command says so and why; no connector leaves
// Available.
TEST_F(SimulatedStation, CardTooLongForAnIdTagIsRefusedAtOnce) {
  ready_for_a_session();
  const std::string uid = "04A1B2C3D4E5F60718293A4B5C";  // 26 characters
  testkit::Run r = control({"card", uid});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string why = " (talvend): its 26 characters are more than the 20 an idTag can have\n";
  EXPECT_EQ(r.out, "card " + uid + ": left refused " + uid + why + "card " + uid + ": right refused " + uid + why);
  // The answer came after every outlet had answered: nothing was prepared.
  for (int connector : {1, 2}) {
    const std::vector<std::string> all = connector_statuses(connector);
    EXPECT_EQ(std::count(all.begin(), all.end(), "Preparing"), 0) << slurp(cs_log());
  }
  EXPECT_EQ(calls("Authorize").size(), 0u) << slurp(cs_log());
}

// A pay-by-card unit: the payment daemon and its terminal run, the backend
// link does not, and the connectors authorize locally.
class PayByCardStation : public SimulatedStation {
 protected:
  void SetUp() override {
    payment_ = true;
    SimulatedStation::SetUp();
  }

  // The connector's remote_auth as it answers it ("" without an answer).
  std::string remote_auth(const std::string &lc) {
    testkit::Run r = run({kBuild + "/platform/bus/ubus", "-t", "5", "call", kSerial + "." + lc, "get_configuration"});
    size_t at = r.out.find("\"remote_auth\": ");
    return at == std::string::npos ? "" : r.out.substr(at + 15, r.out.find_first_of(",\n}", at + 15) - at - 15);
  }
};

// The README's paid session: the display enables the left outlet's card
// reader for at most 20.00, the terminal pre-authorises that, the session
// charges under the payment uid, and the unplug ends it: the load manager's
// final cost (0.30 a kWh) is sold at the terminal and logged.
TEST_F(PayByCardStation, PaidSessionFromPreauthorisationToSale) {
  for (const auto &d : daemons_) ASSERT_TRUE(runs(d)) << d;
  ASSERT_TRUE(objects_up(objects_));
  const std::string paymerd_log = root_.path("var/log/paymerd.log");
  const std::string terminal = root_.path("var/log/terminal.jsonl");
  // Both connector machines idle, the terminal connected and known.
  ASSERT_TRUE(wait_until([&] { return count(paymerd_log, "entry_polling") >= 2; }))
      << slurp(paymerd_log);
  ASSERT_TRUE(wait_until([&] { return count(terminal, R"("kind": "info")") > 0; })) << slurp(terminal);
  // The launcher says the paid unit is ready once the terminal is connected.
  EXPECT_TRUE(wait_until([&] { return count(log_, " s: the payment terminal connected\n") == 1; })) << slurp(log_);

  testkit::Run r = control({"plug", "left"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "left: a vehicle plugged its 32 A cable in; it waits for a payment: station-control.sh pay left [<max cost>]\n");
  ASSERT_TRUE(wait_until([&] { return rt_get("pilotrix_rt.session.plugged") == "1"; }));
  r = control({"pay", "left", "20"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("pay left: left authorized PAY:[0-9]{4} \\(paymerd\\)\n"))) << r.out;
  // The pre-authorisation of 20.00 (in cents, and as the terminal's amount field).
  EXPECT_NE(slurp(terminal).find(R"("kind": "preauth")"), std::string::npos) << slurp(terminal);
  EXPECT_NE(slurp(terminal).find(R"("020000", "000002000")"), std::string::npos) << slurp(terminal);
  // The display starts the session: it charges, alone at 32 A.
  ASSERT_TRUE(wait_until([&] { return evsim_status().find("\"contactor\":true") != std::string::npos; }))
      << evsim_status();
  long energy = 0;
  ASSERT_TRUE(wait_until(
      [&] { return (energy = std::strtol(rt_get("pilotrix_rt.session.energy").c_str(), nullptr, 10)) >= 100; }))
      << energy << " Wh";
  r = control({"unplug", "left"});
  EXPECT_EQ(r.code, 0) << r.err;
  energy = std::strtol(rt_get("pilotrix_rt.session.energy").c_str(), nullptr, 10);

  // The sale of the final cost: its amount in cents is the frame's sixth field.
  static const std::regex sale(R"re(\{"type": "frame", "kind": "sale", "fields": \["[^"]*", "[^"]*", "[^"]*", "[^"]*", "[^"]*", "[0-9]{6}", "([0-9]{9})")re");
  std::smatch m;
  std::string frames;
  ASSERT_TRUE(wait_until([&] { frames = slurp(terminal); return std::regex_search(frames, m, sale); }))
      << frames << slurp(paymerd_log).substr(0, 4000);
  const double cost = std::strtol(m.str(1).c_str(), nullptr, 10) / 100.0;
  EXPECT_GT(cost, 0);
  EXPECT_NEAR(cost, energy / 1000.0 * 0.30, 0.035) << energy << " Wh";
  char amount[32];
  std::snprintf(amount, sizeof amount, "\tSALE\t%.2f\n", cost);
  std::string ops;
  EXPECT_TRUE(wait_until([&] { ops = slurp(root_.path("etc/paymerd/ops_log.txt")); return ops.find(amount) != std::string::npos; }))
      << ops;
  EXPECT_NE(ops.find("\tPREAUTH\t20.00\n"), std::string::npos) << ops;
  EXPECT_EQ(frames.find(R"("kind": "reversal")"), std::string::npos) << frames;
  // Nothing went wrong: the payment daemon logged no warning either.
  EXPECT_EQ(count(paymerd_log, "[   WARN]"), 0) << slurp(paymerd_log);
  shutdown();
  EXPECT_EQ(error_lines(), std::vector<std::string>{});
}

TEST_F(PayByCardStation, PaymentDaemonRunsInPlaceOfTheBackendLinkAndConnectorsAuthorizeLocally) {
  for (const auto &d : daemons_) EXPECT_TRUE(runs(d)) << d << "\n" << slurp(root_.path("var/log/" + d + ".log"));
  ASSERT_TRUE(objects_up(objects_));
  EXPECT_TRUE(wait_until([&] { return pid_of("terminal") > 0; }));
  EXPECT_FALSE(fs::exists(root_.path("var/run/service/talvendv16")));
  EXPECT_FALSE(fs::exists(root_.path("var/run/service/centralsystem")));
  // The payment daemon has configured both connectors (local validation).
  ASSERT_TRUE(wait_until([&] { return count(root_.path("var/log/paymerd.log"), "add logical connector") >= 2; }))
      << slurp(root_.path("var/log/paymerd.log"));
  for (const std::string lc : {"mennekesleft", "mennekesright"}) EXPECT_EQ(remote_auth(lc), "false") << lc;
  // The display's start button starts a session of its own.
  plug("left");
  ASSERT_TRUE(wait_until([&] { return rt_get("pilotrix_rt.session.plugged") == "1"; }));
  testkit::Run r = run({kBuild + "/platform/bus/ubus", "send", "hmi.start_button",
                        R"({"connector":true,"tag_uid":"SIM1","tag_type":1,"tag_credit":0})"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(wait_until([&] { return evsim_status().find("\"contactor\":true") != std::string::npos; }))
      << evsim_status();
}

}  // namespace
