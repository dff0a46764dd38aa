/*
 * Runs real processes for integration tests and follows them through files, pipes and sockets.
 * TempRoot makes a directory and points STATION_ROOT at it, and Process spawns children that
 * inherit this environment and write their output to files. BusBroker and BusPeer build on both:
 * their start-up counts as done once the socket accepts or the log shows a ready line. Waiting is
 * polling, with wait_until() or, when the event loop must keep turning, pump_until(). Broker and
 * peer keep a reference to the root, so the root has to outlive them.
 */
#include "testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bus.h"
#include "loop.h"

extern char **environ;

namespace testkit {

const std::string &ubusd_program() {
  static const std::string p = TESTKIT_UBUSD;
  return p;
}
const std::string &ubus_program() {
  static const std::string p = TESTKIT_UBUS;
  return p;
}
const std::string &ubus_peer_program() {
  static const std::string p = TESTKIT_UBUS_PEER;
  return p;
}

std::string slurp(const std::string &file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string slurp_lines(const std::string &file) {
  std::string text = slurp(file);
  // Without a line end rfind() gives npos, and npos + 1 wraps to 0, so the text becomes empty;
  // "a\nb" keeps its first 2 characters.
  text.resize(text.rfind('\n') + 1);
  return text;
}

int count(const std::string &text, const std::string &needle) {
  if (needle.empty()) return 0;
  int n = 0;
  // The search goes on one character further, not one needle further, so overlapping hits count:
  // "aa" occurs twice in "aaa".
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

std::string listened(const std::string &file) {
  std::string text = slurp(file), out;
  size_t start = 0;
  // Only text up to a line end is parsed, so an event still being written waits for a later call.
  // Lines that are not JSON are dropped, and to_json() gives the rest one layout that callers can
  // search for exact text.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    bus::Blob b;
    if (bus::from_json(std::string_view(text).substr(start, end - start), b)) out += bus::to_json(b) + "\n";
  }
  return out;
}

bool wait_until(const std::function<bool()> &cond, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The condition comes before the clock, so it is tried at least once even with a time-out of
    // 0, and once more after the last sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(10000);
  }
}

// A timer that sets itself again every 2 ms checks cond and ends the loop. cond is called once
// more after the loop, also when it already held, so it must not use up what it tests.
bool pump_until(const std::function<bool()> &cond, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  loop::init();
  loop::Timeout t;
  t.cb = [&](loop::Timeout &self) {
    if (cond() || std::chrono::steady_clock::now() > end) loop::end();
    else self.set(2);
  };
  t.set(0);
  loop::run();
  return cond();
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// ---- TempRoot ----

TempRoot::TempRoot(const std::string &tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (tag + ".XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory: " << std::strerror(errno);
    return;
  }
  dir_ = tmpl;
  // An unset variable and an empty one are different states, so had_root_ records which of them
  // the destructor has to bring back.
  if (const char *r = getenv("STATION_ROOT")) {
    had_root_ = true;
    old_root_ = r;
  }
  setenv("STATION_ROOT", dir_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (had_root_) setenv("STATION_ROOT", old_root_.c_str(), 1);
  else unsetenv("STATION_ROOT");
  if (dir_.empty()) return;
  // HasFailure() speaks of the test running now, so the root must go away within its test for the
  // logs of a failure to be kept.
  if (keep_ || ::testing::Test::HasFailure()) {
    std::fprintf(stderr, "kept for a look: %s\n", dir_.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TempRoot::path(const std::string &rel) const { return dir_ + "/" + rel; }

// One counter serves all prefixes: "tool" and then "peer" give tool0 and peer1.
std::string TempRoot::unique(const std::string &prefix) { return path(prefix + std::to_string(next_++)); }

std::string TempRoot::write(const std::string &rel, const std::string &text) const {
  // A name starting with "/" is taken as it is, so a path that unique() returned can be passed in,
  // as BusPeer::start() does.
  std::filesystem::path p = rel.starts_with('/') ? std::filesystem::path(rel) : std::filesystem::path(path(rel));
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  // The unnamed stream is closed at the end of this statement, so the text has left its buffer
  // before a child gets the path.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  return p.string();
}

// ---- Process ----

Process::~Process() { stop(); }

// The members' initial values make this an empty Process, so the stop() inside the assignment
// finds nothing to end.
Process::Process(Process &&o) noexcept { *this = std::move(o); }

Process &Process::operator=(Process &&o) noexcept {
  if (this != &o) {
    // The process held so far is ended first; once pid_ is overwritten nobody could signal or reap
    // it.
    stop();
    pid_ = o.pid_;
    in_ = o.in_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    // The source is left empty, so its destructor does not stop the process that has moved here.
    o.pid_ = -1;
    o.in_ = -1;
    o.reaped_ = false;
    o.status_ = 0;
  }
  return *this;
}

// Forgets the process without ending or reaping it, which is why start() calls stop() first.
void Process::reset() {
  close_stdin();
  pid_ = -1;
  reaped_ = false;
  status_ = 0;
}

::testing::AssertionResult Process::start(const std::vector<std::string> &argv, const Options &opt) {
  if (argv.empty()) return ::testing::AssertionFailure() << "no program";
  stop();
  reset();
  // a peer that died must not end the test when it is written to
  signal(SIGPIPE, SIG_IGN);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Without a pipe both ends stay -1: the closes below are skipped and in_ becomes -1, which
  // write() reports as no pipe.
  int p[2] = {-1, -1};
  if (opt.stdin_pipe) {
    // close-on-exec, so that no other child keeps the write end open
    if (pipe2(p, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
    }
    // The child's descriptor 0 made by dup2 does not carry close-on-exec, so it survives the exec
    // while both original ends close.
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, opt.out.empty() ? "/dev/null" : opt.out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, opt.err.empty() ? "/dev/null" : opt.err.c_str(),
                                   O_WRONLY | O_CREAT | (opt.append_err ? O_APPEND : O_TRUNC), 0644);
  std::vector<char *> a;
  for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp() returns the error number itself, so the message below is made from r and not
  // from errno.
  int r = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child has its own copy of the read end. Were this one kept open, a write to a dead child
  // would fill the pipe and block instead of failing with EPIPE.
  if (p[0] >= 0) ::close(p[0]);
  if (r != 0) {
    if (p[1] >= 0) ::close(p[1]);
    return ::testing::AssertionFailure() << "cannot start " << argv[0] << ": " << std::strerror(r);
  }
  pid_ = pid;
  in_ = p[1];
  return ::testing::AssertionSuccess();
}

// Asking also reaps: a process found ended has its status stored here, because waitpid() can
// deliver it only once. wait() and stop() then answer from status_.
bool Process::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  // 0 means the child still runs; -1, an error, counts as not running, so that polling loops end.
  return r == 0;
}

// A pipe may take only part of the text, so the loop goes on from off until all is written, and
// starts again after an interrupting signal. A full pipe blocks until the child reads.
bool Process::write(const std::string &text) {
  size_t off = 0;
  while (in_ >= 0 && off < text.size()) {
    ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n > 0) off += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else return false;
  }
  return in_ >= 0;
}

void Process::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Process::kill(int sig) {
  // After reaping, the kernel may give the number to a new process, so no signal is sent then.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Leaves standard input open: a child that reads to the end of its input needs close_stdin()
// before this, or both sides wait for each other.
int Process::wait() {
  if (pid_ <= 0 || reaped_) return status_;
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) return status_;
  }
  reaped_ = true;
  status_ = st;
  return status_;
}

bool Process::wait_for(int timeout_ms, int &status) {
  // running() does the reaping, so status_ is already filled in when the poll succeeds; after a
  // time-out status gets the initial 0.
  bool done = wait_until([this] { return !running(); }, timeout_ms);
  status = status_;
  return done;
}

// pid_ and status_ are kept, so a further call sends nothing and returns the same status.
int Process::stop() {
  if (pid_ <= 0) return 0;
  close_stdin();
  if (!reaped_) {
    kill(SIGTERM);
    int st;
    if (!wait_for(20000, st)) {
      // SIGKILL cannot be caught or ignored, so the wait after it has no time limit.
      kill(SIGKILL);
      wait();
    }
  }
  return status_;
}

// ---- BusBroker ----

BusBroker::BusBroker(TempRoot &root, std::string socket) : root_(root), socket_(std::move(socket)) {
  if (socket_.empty()) socket_ = root_.path("var/run/ubus/ubus.sock");
  err_ = root_.path("ubusd.err");
}

namespace {
// A successful connect shows that someone listens; a socket file alone, left by an ended broker,
// refuses.
bool accepts(const std::string &path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

::testing::AssertionResult BusBroker::start() {
  // The path needs room for its closing zero byte, so a length equal to the array is already too
  // long. accepts() would cut such a path short.
  if (socket_.size() >= sizeof(sockaddr_un::sun_path))
    return ::testing::AssertionFailure() << "socket path too long: " << socket_;
  // Standard error is appended to, so log() still shows the earlier output when the broker is
  // started again.
  auto r = proc_.start({ubusd_program(), "-s", socket_}, {root_.path("ubusd.out"), err_, true, false});
  if (!r) return r;
  // Set before the wait, so that stop() also ends a broker that never came to accept connections.
  started_ = true;
  // The last running() check matters when another broker already serves this socket: accepts()
  // would succedd there although the process started here has ended.
  if (!wait_until([&] { return accepts(socket_) || !proc_.running(); }) || !proc_.running())
    return ::testing::AssertionFailure() << "ubusd did not start on " << socket_ << ": " << log();
  return ::testing::AssertionSuccess();
}

int BusBroker::stop() {
  if (!started_) return 0;
  started_ = false;
  return proc_.stop();
}

::testing::AssertionResult BusBroker::connect(bus::Context &ctx) const {
  int st = ctx.connect(socket_);
  if (st != bus::STATUS_OK)
    return ::testing::AssertionFailure() << "cannot connect to " << socket_ << ": " << bus::strerror(st);
  return ::testing::AssertionSuccess();
}

// When the tool cannot be started, the Run keeps code -1 and empty texts. The wait for its end has
// no time limit.
Run BusBroker::tool(const std::vector<std::string> &args) {
  std::vector<std::string> argv{ubus_program(), "-s", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string base = root_.unique("tool");
  Process p;
  Run run;
  if (!p.start(argv, {base + ".out", base + ".err", false, false})) return run;
  run.code = exit_code(p.wait());
  run.out = slurp(base + ".out");
  run.err = slurp(base + ".err");
  return run;
}

::testing::AssertionResult BusBroker::spawn_tool(Process &p, const std::vector<std::string> &args,
                                                 const std::string &out) {
  std::vector<std::string> argv{ubus_program(), "-s", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  return p.start(argv, {out, out + ".err", false, false});
}

::testing::AssertionResult BusBroker::listen(Process &p, const std::vector<std::string> &patterns,
                                             const std::string &out, size_t &skip) {
  std::vector<std::string> args{"listen"};
  args.insert(args.end(), patterns.begin(), patterns.end());
  auto r = spawn_tool(p, args, out);
  if (!r) return r;
  std::string probe = patterns.empty() ? "probe" : patterns.front();
  // "station.*" is probed with "station.probe" and "*" with "probe"; a pattern without a star is
  // itself the event name.
  if (!probe.empty() && probe.back() == '*') probe = probe.substr(0, probe.size() - 1) + "probe";
  // Matches the compact form listened() returns. The closing braces keep probe 1 from being found
  // in the line of probe 12.
  auto line = [&](int n) { return "{\"" + probe + "\":{\"probe\":" + std::to_string(n) + "}}\n"; };
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (int n = 1; std::chrono::steady_clock::now() < end; ++n) {
    if (!p.running()) return ::testing::AssertionFailure() << "ubus listen ended: " << slurp(out + ".err");
    // An event sent before the listener has registered is lost, so each round sends a new one with
    // the next number.
    if (tool({"send", probe, "{\"probe\":" + std::to_string(n) + "}"}).code != 0)
      return ::testing::AssertionFailure() << "cannot send " << probe;
    // Once any probe arrived, the listener is registered and the last one
    // sent arrives too.
    if (wait_until([&] { return listened(out).find("{\"" + probe + "\":{\"probe\":") != std::string::npos; }, 200)) {
      const std::string last = line(n);
      if (!wait_until([&] { return listened(out).find(last) != std::string::npos; }))
        return ::testing::AssertionFailure() << "probe " << n << " did not arrive: " << listened(out);
      std::string seen = listened(out);
      // Points just behind the line end of the last probe, so earlier probes in the file are
      // skipped too.
      skip = seen.find(last) + last.size();
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "ubus listen " << probe << " got no probe: " << slurp(out + ".err");
}

// ---- BusPeer ----

BusPeer::BusPeer(TempRoot &root, const BusBroker &broker) : root_(root), socket_(broker.socket()) {}

::testing::AssertionResult BusPeer::start(const std::string &description) {
  // Each start gets fresh file names, so the ready line of an earlier run cannot be taken for this
  // one's.
  base_ = root_.unique("peer");
  std::string cfg = root_.write(base_ + ".json", description);
  log_ = base_ + ".log";
  err_ = base_ + ".err";
  auto r = proc_.start({ubus_peer_program(), "-s", socket_, "-c", cfg, "-l", log_},
                       {base_ + ".out", err_, false, true});
  if (!r) return r;
  // The wait also ends when the peer exits, so the log is read once more to tell the two cases
  // apart.
  bool ready = wait_until([&] { return count(log(), "{\"type\":\"ready\"}") > 0 || !proc_.running(); }) &&
               count(log(), "{\"type\":\"ready\"}") > 0;
  if (!ready)
    return ::testing::AssertionFailure() << "ubus-peer did not get ready: " << errors();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult BusPeer::command(const std::string &json) {
  if (!proc_.write(json + "\n")) return ::testing::AssertionFailure() << "ubus-peer takes no commands";
  return ::testing::AssertionSuccess();
}

bool BusPeer::wait_log(const std::string &needle, int n, int timeout_ms) const {
  // Counts from the start of the log, so lines written before this call count too, and more than n
  // hits also satisfy it.
  return wait_until([&] { return count(log(), needle) >= n; }, timeout_ms);
}

}  // namespace testkit

namespace testkit {

namespace {

// True when port p can be bound on every IPv4 address now, also by a
// server that does not ask for address reuse: no socket of an earlier
// test lingers on it (TIME_WAIT).
bool bindable(int p) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(p));
  bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Claims port p among the test processes of this machine: an abstract
// socket named after it, held until this process ends.
bool claim(int p) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "station-test-port-" + std::to_string(p);
  // The name starts after a zero byte, which makes it abstract: no file appears, and the kernel
  // drops it when the descriptor closes.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  // Every byte within the length belongs to an abstract name, trailing zeros too, so only the used
  // part is passed.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(s, reinterpret_cast<sockaddr *>(&a), len) != 0) {
    ::close(s);
    return false;
  }
  return true;  // the descriptor stays open on purpose
}

}  // namespace

// A port the kernel never hands out for an outgoing connection or a bind
// to port 0 (below its ephemeral range), claimed so that no other test
// process picks it, and free when chosen. A port of the ephemeral range
// could be taken by any client's connection between this call and the
// server's bind.
uint64_t sent_at_most(uint64_t read) {
  uint64_t buffers = 0;
  for (const char *file : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    uint64_t low = 0, initial = 0, most = 6u << 20;  // the kernel's default most
    if (std::ifstream f{file}; f) f >> low >> initial >> most;
    buffers += most;
  }
  // With 6 MiB from each file the sum is 13 MiB and the floor of 16 MiB applies; with 32 MiB from
  // each it is 65 MiB.
  return read + std::max<uint64_t>(16u << 20, buffers + (1u << 20));
}

std::string utc_text(time_t t) {
  char b[32];
  struct tm g {};
  gmtime_r(&t, &g);
  strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &g);
  return b;
}

int free_port() {
  int lo = 32768;
  if (std::ifstream f{"/proc/sys/net/ipv4/ip_local_port_range"}; f) f >> lo;
  // With lo at 32768 this leaves 22768 ports, 10000 to 32767.
  const int first = 10000, count = lo - first;
  if (count >= 1000) {
    // Process number and clock give test processes started together different places to begin;
    // unsigned arithmetic lets the product wrap.
    unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u ^
                    static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < count; ++i) {
      int p = first + static_cast<int>((seed + static_cast<unsigned>(i) * 7919u) % static_cast<unsigned>(count));
      // The claim comes first, so two test processes do not try to bind the same port at once. It
      // also fails for a port this process already claimed, so repeated calls give different
      // ports.
      if (claim(p) && bindable(p)) return p;
    }
  }
  // No room below the ephemeral range: the kernel's choice.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes the kernel choose one; getsockname() then reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace testkit
