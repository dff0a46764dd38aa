// Fixtures for integration tests that start real processes: a temporary
// station root, child processes, the bus broker and the scriptable bus peer.
//
// Every object cleans up after itself (RAII): processes are stopped, the
// temporary root is removed (kept when the current test failed, for a look
// at the logs). Start-up steps return ::testing::AssertionResult, so a
// fixture writes ASSERT_TRUE(broker.start()) and sees why it failed.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace bus {
class Context;
}

namespace testkit {

// Paths of the bus programs of this build.
const std::string &ubusd_program();
const std::string &ubus_program();
const std::string &ubus_peer_program();

// Contents of a file ("" when it cannot be read).
std::string slurp(const std::string &file);
// The complete lines of a file another process is writing: a reader can
// see the writer's last line half written, so text after the last line
// end is left out.
std::string slurp_lines(const std::string &file);
// How often needle occurs in text.
int count(const std::string &text, const std::string &needle);
// What "ubus listen" wrote to a file: one event a line, in the compact JSON
// form {"<event>":{...}} whatever the tool's layout.
std::string listened(const std::string &file);
// How long a wait for what must come lasts by default: it only bounds a hang,
// and a sanitizer build on a loaded or two-core machine can take tens of
// seconds to start a daemon or a peer. A check that something does NOT come
// passes its own, short, time-out.
constexpr int kWaitMs = 60000;
// Polls cond every 10 ms until it holds or timeout_ms passed.
bool wait_until(const std::function<bool()> &cond, int timeout_ms = kWaitMs);
// Runs the event loop until cond holds (checked every 2 ms) or timeout_ms
// passed; returns cond(). For tests whose clients are served by the loop.
bool pump_until(const std::function<bool()> &cond, int timeout_ms = kWaitMs);
// Exit code of a raw wait status, -1 when the process did not exit.
int exit_code(int status);
// A TCP port, free now on every address and below the kernel's ephemeral
// range, that no other test process of this machine gets until this one ends.
int free_port();
// The most a local TCP server may count as sent to a client that read
// `read` bytes and stopped: what the connection's kernel buffers hold besides
// (the largest tcp_rmem and tcp_wmem of this machine, and a MiB in flight),
// 16 MiB at the least.
uint64_t sent_at_most(uint64_t read);
// A time in UTC as OCPP and the stored rules write it: 2026-12-17T04:05:06Z.
std::string utc_text(time_t t);

// A temporary directory that is STATION_ROOT while it lives (the previous
// value comes back afterwards).
class TempRoot {
 public:
  explicit TempRoot(const std::string &tag = "station");
  ~TempRoot();
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;

  const std::string &dir() const { return dir_; }
  // dir()/rel
  std::string path(const std::string &rel) const;
  // A fresh name dir()/<prefix><n> (n counts up per root).
  std::string unique(const std::string &prefix);
  // Writes a file below the root (parent folders made); returns its path.
  std::string write(const std::string &rel, const std::string &text) const;
  // Leave the directory on disk when the root goes away.
  void keep() { keep_ = true; }

 private:
  std::string dir_;
  std::string old_root_;
  bool had_root_ = false;
  bool keep_ = false;
  int next_ = 0;
};

// A child process started from an argument vector (no shell).
class Process {
 public:
  struct Options {
    std::string out;          // standard output to this file ("" = /dev/null)
    std::string err;          // standard error to this file ("" = /dev/null)
    bool append_err = false;  // append rather than truncate err
    bool stdin_pipe = false;  // feed standard input through write()
  };

  Process() = default;
  ~Process();
  Process(Process &&o) noexcept;
  Process &operator=(Process &&o) noexcept;
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // argv[0] is a path or looked up on PATH.
  ::testing::AssertionResult start(const std::vector<std::string> &argv, const Options &opt);
  ::testing::AssertionResult start(const std::vector<std::string> &argv) { return start(argv, Options{}); }
  pid_t pid() const { return pid_; }
  // True until the process has been reaped.
  bool running();
  // Writes to standard input (stdin_pipe); false when the pipe is gone.
  bool write(const std::string &text);
  void close_stdin();
  // Sends a signal; the process is reaped later by wait() or stop().
  void kill(int sig);
  // Waits for the end; returns the raw wait status (also after the end).
  int wait();
  // Like wait(), but gives up after timeout_ms (returns false).
  bool wait_for(int timeout_ms, int &status);
  // SIGTERM, then SIGKILL after 20 s; returns the raw wait status.
  int stop();

 private:
  void reset();
  pid_t pid_ = -1;
  int in_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Result of a run of a command-line program.
struct Run {
  int code = -1;  // exit code, -1 when it did not exit
  std::string out;
  std::string err;
};

// The broker ubusd on a socket under the root (by default the one every
// client finds there: <root>/var/run/ubus/ubus.sock).
class BusBroker {
 public:
  explicit BusBroker(TempRoot &root, std::string socket = {});
  ~BusBroker() { stop(); }

  // Starts ubusd and waits until its socket accepts connections.
  ::testing::AssertionResult start();
  // SIGTERM and wait; returns the raw wait status (0 when not running).
  int stop();
  const std::string &socket() const { return socket_; }
  pid_t pid() const { return proc_.pid(); }
  // What the broker wrote to standard error.
  std::string log() const { return slurp(err_); }
  // Connects a client of this process to the broker.
  ::testing::AssertionResult connect(bus::Context &ctx) const;
  // Runs the tool: ubus -s <socket> args..., and collects its output.
  Run tool(const std::vector<std::string> &args);
  // Starts the tool in the background (e.g. listen, subscribe); its
  // standard output goes to the file out.
  ::testing::AssertionResult spawn_tool(Process &p, const std::vector<std::string> &args,
                                        const std::string &out);
  // Starts "ubus listen <patterns...>" (standard output to out) and returns
  // once the broker delivers to it: probe events matching the first pattern
  // ("<pattern>" or, for "<prefix>*", "<prefix>probe") are sent until the
  // last one shows. skip is the length of listened(out) up to that probe:
  // listened(out).substr(skip) is what came after.
  ::testing::AssertionResult listen(Process &p, const std::vector<std::string> &patterns,
                                    const std::string &out, size_t &skip);

 private:
  TempRoot &root_;
  std::string socket_;
  std::string err_;
  Process proc_;
  bool started_ = false;
};

// The scriptable peer ubus-peer with a JSON description; commands go to its
// standard input, its JSON-lines log is read back (see peer.cpp for both).
class BusPeer {
 public:
  BusPeer(TempRoot &root, const BusBroker &broker);
  ~BusPeer() { stop(); }

  // Writes the description, starts the peer and waits for its "ready" line.
  ::testing::AssertionResult start(const std::string &description);
  // Sends one command (a JSON object; the line end is added).
  ::testing::AssertionResult command(const std::string &json);
  // The log so far (complete lines), and its path.
  std::string log() const { return slurp_lines(log_); }
  const std::string &log_path() const { return log_; }
  // Waits until needle occurs count times in the log.
  bool wait_log(const std::string &needle, int count = 1, int timeout_ms = kWaitMs) const;
  // What the peer wrote to standard error.
  std::string errors() const { return slurp(err_); }
  pid_t pid() const { return proc_.pid(); }
  Process &process() { return proc_; }
  int stop() { return proc_.stop(); }

 private:
  TempRoot &root_;
  std::string socket_;
  std::string base_, log_, err_;
  Process proc_;
};

}  // namespace testkit
