// Fixture of renovad's process tests: the bus broker, the scriptable peer
// (sends the request events, records the progress events), the program
// stand-ins first on PATH and the daemon under a temporary root.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "blob.h"
#include "testing.h"

namespace renovad_test {

inline constexpr const char *kSerial = "7J2001000001";

// One call of a stand-in program as it logged it.
struct Call {
  std::string prog, key;
  std::vector<std::string> argv;
  int n = 0;
  int pid = 0;
};

inline std::vector<Call> parse_calls(const std::string &text) {
  std::vector<Call> calls;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    bus::Blob b;
    if (bus::from_json(text.substr(start, lf - start), b)) {
      Call c;
      for (const bus::Attr &a : b) {
        if (a.name == "prog") c.prog = a.str();
        if (a.name == "key") c.key = a.str();
        if (a.name == "n") c.n = static_cast<int>(a.integer());
        if (a.name == "pid") c.pid = static_cast<int>(a.integer());
        if (a.name == "argv")
          for (const bus::Attr &x : a.children()) c.argv.emplace_back(x.str());
      }
      calls.push_back(c);
    }
    start = lf + 1;
  }
  return calls;
}

// The bus status of a call made with the ubus tool (it exits with -status).
inline int status(const testkit::Run &r) { return r.code == 0 ? 0 : 256 - r.code; }

struct Renovad : ::testing::Test {
  testkit::TempRoot root{"renovad"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  testkit::Process daemon;
  std::string host = kSerial;
  std::string old_path;

  void SetUp() override {
    old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (std::string(STANDINS_DIR) + ":" + old_path).c_str(), 1);
    setenv("STATION_LOG_OUTPUT", "stderr", 1);
    setenv("LIBLOG_LEVEL", "info", 1);
    ASSERT_TRUE(broker.start());
  }
  void TearDown() override {
    daemon.stop();
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("STATION_TIME_SCALE");
    unsetenv("STATION_HOSTNAME");
    unsetenv("CURL_CA_BUNDLE");
  }

  // The peer records the unit's events; extra objects stand in for points.
  void start_peer(const std::string &objects = "") {
    ASSERT_TRUE(peer.start(R"({"objects":[)" + objects + R"(],"listen":[")" + host + R"(.*"]})"));
  }
  // Time-outs are divided by scale; 4 makes the 30 s of a program 7.5 s, in
  // which a stand-in (Python) starts also on a loaded machine.
  void start_daemon(int scale = 4) {
    setenv("STATION_HOSTNAME", host.c_str(), 1);
    setenv("STATION_TIME_SCALE", std::to_string(scale).c_str(), 1);
    testkit::Process::Options o;
    o.err = root.path("renovad.err");
    o.out = root.path("renovad.out");
    ASSERT_TRUE(daemon.start({RENOVAD_PROGRAM}, o));
    ASSERT_TRUE(wait_log("entry_ready")) << log();
  }
  void start_all(int scale = 4) {
    start_peer();
    start_daemon(scale);
  }
  // A stand-in's behaviour (see platform/standins/programs/program.py).
  void control(const std::string &program, const std::string &json) {
    root.write("etc/standins/" + program + ".json", json);
  }
  void request(const std::string &name, const std::string &data = "{}") {
    ASSERT_TRUE(peer.command(R"({"cmd":"send","event":")" + host + "." + name + R"(","data":)" + data + "}"));
  }

  std::string log() const { return testkit::slurp(root.path("renovad.err")); }
  bool wait_log(const std::string &needle, int count = 1, int ms = testkit::kWaitMs) const {
    return testkit::wait_until([&] { return testkit::count(log(), needle) >= count; }, ms);
  }
  std::vector<Call> calls(const std::string &prog = "", const std::string &key = "*") const {
    std::vector<Call> out;
    for (const Call &c : parse_calls(testkit::slurp(root.path("var/log/standins.jsonl"))))
      if ((prog.empty() || c.prog == prog) && (key == "*" || c.key == key)) out.push_back(c);
    return out;
  }
  bool wait_calls(const std::string &prog, const std::string &key, size_t count, int ms = testkit::kWaitMs) const {
    return testkit::wait_until([&] { return calls(prog, key).size() >= count; }, ms);
  }

  // Progress events so far: "name" or "name:value" (status, else version
  // when not empty; a warning's text, with ":off" when it ends), in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::string text = peer.log();
    size_t start = 0;
    while (start < text.size()) {
      size_t lf = text.find('\n', start);
      if (lf == std::string::npos) lf = text.size();
      bus::Blob b;
      if (bus::from_json(text.substr(start, lf - start), b)) {
        auto type = b.find("type");
        auto event = b.find("event");
        auto data = b.find("data");
        if (type && type->str() == "event" && event) {
          std::string e(event->str().substr(host.size() + 1));
          std::string value;
          if (data) {
            bus::Blob d = data->blob();
            if (auto s = d.find("status"))
              value = s->str();
            else if (auto v = d.find("version"))
              value = v->str();
            else if (auto w = d.find("warnings"))
              value = std::string(w->str()) + (d.find("onoff") && !d.find("onoff")->boolean() ? ":off" : "");
          }
          out.push_back(value.empty() ? e : e + ":" + std::string(value));
        }
      }
      start = lf + 1;
    }
    return out;
  }
  bool wait_event(const std::string &e, int count = 1, int ms = testkit::kWaitMs) const {
    return testkit::wait_until(
        [&] {
          int n = 0;
          for (const std::string &x : events()) n += x == e;
          return n >= count;
        },
        ms);
  }

  // The package as the uci tool shows it (delta included).
  std::string uci_get(const std::string &what) const {
    testkit::Process p;
    std::string out = root.path("uci.out");
    testkit::Process::Options o;
    o.out = out;
    if (!p.start({std::string(STATION_BUILD_DIR) + "/platform/uci/uci", "get", what}, o)) return "?";
    p.wait();
    std::string s = testkit::slurp(out);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  bool wait_state(const std::string &word, int ms = testkit::kWaitMs) const {
    return testkit::wait_until([&] { return uci_get("renovad.common.state") == word; }, ms);
  }
  std::string config() const { return testkit::slurp(root.path("etc/config/renovad")); }
};

}  // namespace renovad_test
