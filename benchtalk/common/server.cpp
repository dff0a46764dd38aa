// The SCPI link: the TCP listener, the clients and their lines, and the
// callbacks through which the parser writes answers and reports errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "benchtalk.h"
#include "log.h"
#include "root.h"
#include "ucix.h"

namespace benchtalk {

Daemon benchtalk;

namespace {

Client *client_of(scpi::Context &ctx) { return static_cast<Client *>(ctx.user); }

// Closed clients are freed once no command of theirs is still running: a
// command that answers later keeps a reference to the client's parser.
void reap() {
  benchtalk.clients.remove_if(
      [](const std::unique_ptr<Client> &c) { return c->closed && !c->scpi.waiting; });
}

void benchtalk_client_close(Client &c) {
  if (c.closed) return;
  LOGINFO("connection closed");
  c.idle.cancel();
  c.stream.close();
  c.closed = true;
  c.deferred = false;
  scpi::drop_held(c.scpi);  // lines of a client that left are not run
  benchtalk.reaper.set_real(0);
  benchtalk.resume.set_real(0);
}

// True while a command of another client runs or waits to run: the bench
// hardware and the nested waits are shared, so commands run one at a time.
bool other_busy(const Client &c) {
  for (const auto &o : benchtalk.clients)
    if (o.get() != &c && scpi::busy(o->scpi)) return true;
  return false;
}

// A client that ended its stream is closed once its answers are out: not
// while a command of its own still has to answer or lines of it wait.
void close_when_done(Client &c) {
  if (!c.closed && !c.reading && !c.deferred && c.stream.eof && c.stream.pending() == 0 &&
      !scpi::busy(c.scpi))
    benchtalk_client_close(c);
}

// Splits what arrived into lines ended by CR LF and passes each, with its
// line end, to the client's parser; an incomplete line waits for the next
// read, and complete ones wait while another client's command runs. True
// when a line that names a command was passed on.
bool take_lines(Client &c) {
  std::string &buf = c.stream.rbuf;
  size_t start = 0;
  bool commanded = false;
  for (;;) {
    size_t end = buf.find("\r\n", start);
    if (end == std::string::npos) break;
    if (c.dropping) {
      c.dropping = false;
    } else if (end + 2 - start > kInputBuffer) {
      LOGERR("line longer than %zu bytes dropped", kInputBuffer);
    } else if (other_busy(c)) {
      c.deferred = true;
      c.stream.consume(start);
      return commanded;
    } else {
      std::string_view line = std::string_view(buf).substr(start, end + 2 - start);
      // blank lines and unknown headers are no command
      bool command = scpi::find_command(c.scpi, line) != nullptr;
      commanded = commanded || command;
      c.no_command = !command;
      scpi::input(c.scpi, line);
      if (c.closed) return commanded;
    }
    start = end + 2;
  }
  size_t rest = buf.size() - start;
  if (rest > kInputBuffer || (c.dropping && rest > 0)) {
    if (!c.dropping) LOGERR("line longer than %zu bytes dropped", kInputBuffer);
    c.dropping = true;
    // keep a trailing CR: its LF may come with the next read
    start = buf.back() == '\r' ? buf.size() - 1 : buf.size();
  }
  c.stream.consume(start);
  return commanded;
}

size_t open_clients() {
  size_t n = 0;
  for (const auto &c : benchtalk.clients) n += c->closed ? 0 : 1;
  return n;
}

// Lines a peer can repeat at will: one line a minute, then their count.
enum { REFUSED = 0, MADE_ROOM = 1, ACCEPT_FAILED = 2, WRITE_FAILED = 3, kLimiters = 4 };
log_limiter &limiter(int which) {
  static log_limiter limiters[kLimiters] = {{.what = "connections refused: every place held"},
                                             {.what = "idle clients closed for a client that sent a command"},
                                             {.what = "accepts failed"},
                                             {.what = "clients closed on a write error"}};
  static const bool scaled = [] {
    for (log_limiter &l : limiters) l.period_ms = kLimitedLogMs / loop::time_scale();
    return true;
  }();
  (void)scaled;
  return limiters[which];
}

// True for a client whose last command is under kHeldMs old. Its idle
// time-out was armed at that command.
bool held(const Client &c) { return c.commanded && c.idle.remaining() > kIdleMs - kHeldMs; }

// A client sent a command while the kept place is taken: the client idle
// the longest is closed, so that the kept place is free again. Clients that
// never sent a command go first (the oldest connection first), then the
// one whose last command is the oldest; never one held by a recent command,
// one whose command runs or one whose lines wait.
void make_room(const Client &keep) {
  Client *victim = nullptr;
  for (auto &o : benchtalk.clients) {
    Client *c = o.get();
    if (c == &keep || c->closed || c->deferred || c->reading || scpi::busy(c->scpi) || held(*c)) continue;
    if (victim == nullptr || (!c->commanded && victim->commanded) ||
        (c->commanded == victim->commanded && c->active < victim->active))
      victim = c;
  }
  if (victim == nullptr) return;
  LOG_LIMITED(limiter(MADE_ROOM), LOG_LEVEL_WARN, "connection from %s closed: %s, and a new client sent a command",
              victim->from.c_str(), victim->commanded ? "idle the longest" : "no command since it connected");
  benchtalk_client_close(*victim);
}

// The idle time-out restarts only when a line that names a command is
// passed to the parser: bytes of a line not yet ended, blank lines and
// lines of unknown headers count as silence.
void benchtalk_client_read_cb(Client &c) {
  c.deferred = false;
  c.reading = true;
  bool commanded = take_lines(c);
  c.reading = false;
  if (commanded && !c.closed) {
    c.idle.set(kIdleMs);
    c.active = ++benchtalk.activity;
    c.commanded = true;
    if (open_clients() > kMaxClients) make_room(c);
  }
  close_when_done(c);
}

// Lines that waited for another client's command, once none runs.
void resume_clients() {
  for (auto &c : benchtalk.clients) {
    if (c->closed || !c->deferred) continue;
    if (other_busy(*c)) return;
    benchtalk_client_read_cb(*c);
  }
}

void benchtalk_client_notify_state(Client &c) {
  if (c.stream.write_error) {
    LOG_LIMITED(limiter(WRITE_FAILED), LOG_LEVEL_ERR, "%s bytes %d errno %d\n", "write",
                static_cast<int>(c.stream.pending()), errno);
    benchtalk_client_close(c);
    return;
  }
  close_when_done(c);
}

std::string peer_address(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  char buf[INET_ADDRSTRLEN] = "?";
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0 && sa.sin_family == AF_INET)
    inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return buf;
}

// A client that sent no command for kIdleMs is closed, unless a command
// of its own still runs or its lines wait for another client's.
void client_idle(Client &c) {
  if (c.closed) return;
  if (c.deferred || scpi::busy(c.scpi)) {
    c.idle.set(kIdleMs);
    return;
  }
  if (!c.stream.rbuf.empty() || c.dropping)
    LOGWARN("connection from %s closed: no whole line within %d s", c.from.c_str(), kIdleMs / 1000);
  else if (c.no_command)
    LOGWARN("connection from %s closed: no command within %d s", c.from.c_str(), kIdleMs / 1000);
  else
    LOGWARN("connection from %s closed: idle for %d s", c.from.c_str(), kIdleMs / 1000);
  benchtalk_client_close(c);
}

void benchtalk_listener_cb() {
  for (;;) {
    int fd = accept4(benchtalk.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        LOG_LIMITED(limiter(ACCEPT_FAILED), LOG_LEVEL_ERR, "accept failed: %s", std::strerror(errno));
      return;
    }
    std::string from = peer_address(fd);
    // kMaxClients places and the kept one
    if (open_clients() > kMaxClients) {
      LOG_LIMITED(limiter(REFUSED), LOG_LEVEL_ERR, "connection from %s refused: %zu clients connected", from.c_str(),
                  kMaxClients + 1);
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Client>();
    Client *cp = c.get();
    c->stream.on_read = [cp](loop::Stream &, size_t) { benchtalk_client_read_cb(*cp); };
    c->stream.on_state = [cp](loop::Stream &) { benchtalk_client_notify_state(*cp); };
    c->stream.on_write = [cp](loop::Stream &s, size_t pending) {
      LOGDEBUG("Wrote %d bytes, pending: %d", 0, static_cast<int>(pending));
      (void)s;
      close_when_done(*cp);
    };
    if (c->stream.init_fd(fd) != 0) {
      ::close(fd);
      LOGERR("accept failed\n");
      return;
    }
    scpi::init(c->scpi, benchtalk.commands, scpi_interface(), benchtalk.idn, kInputBuffer, kErrorQueue);
    c->scpi.user = cp;
    c->from = from;
    c->idle.cb = [cp](loop::Timeout &) { client_idle(*cp); };
    c->idle.set(kIdleMs);
    c->active = ++benchtalk.activity;
    LOGINFO("new connection from %s\n", from.c_str());
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    benchtalk.clients.push_back(std::move(c));
  }
}

// ---- the parser's interface ----

size_t SCPI_Write(scpi::Context &ctx, std::string_view data) {
  Client *c = client_of(ctx);
  if (c == nullptr || c->closed) return 0;
  ssize_t n = c->stream.write(data.data(), data.size());
  if (n != static_cast<ssize_t>(data.size())) {
    LOG_COMMAND_ERROR("Failed to write into the socket. Should send %d bytes. Could send only %d bytes",
           static_cast<int>(data.size()), n < 0 ? 0 : static_cast<int>(n));
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
  return data.size();
}

void SCPI_Error(scpi::Context &ctx, int16_t err) {
  // every error is answered and queued; a client that sends bad lines
  // over and over adds one line a minute to the log
  LOG_COMMAND_ERROR("**ERROR: %d, \"%s\"", err, scpi::error_text(err));
  SCPI_Write(ctx, "ERR!\n");
}

int SCPI_Control(scpi::Context &, scpi::Control ctrl, uint16_t) {
  if (ctrl == scpi::Control::srq)
    LOGERR("**SRQ not implemented");
  else
    LOGERR("**CTRL not implemented");
  return -1;
}

// After each line: its client may now be done, and once its parser is idle
// the lines of other clients may run.
int scpi_flush(scpi::Context &ctx) {
  Client *c = client_of(ctx);
  if (c == nullptr) return 0;
  if (c->closed) {
    benchtalk.reaper.set_real(0);
  } else {
    close_when_done(*c);
  }
  if (!scpi::busy(ctx)) benchtalk.resume.set_real(0);
  return 0;
}

// ---- programs ----

struct Run {
  loop::Process proc;
  std::vector<std::vector<std::string>> programs;
  size_t next = 0;
  std::function<void(int)> done;
  bool finished = false;
};
std::list<Run> runs;

void run_next(Run &r, int last_status) {
  if (r.next >= r.programs.size()) {
    r.finished = true;
    auto done = std::move(r.done);
    if (done) done(last_status);
    return;
  }
  const auto &argv = r.programs[r.next++];
  r.proc.cb = [&r](loop::Process &, int status) { run_next(r, status); };
  if (loop::process_start(r.proc, {.argv = argv}) != 0) {
    LOGERR("cannot run %s", argv[0].c_str());
    run_next(r, -1);
  }
}

}  // namespace

void run_programs(std::vector<std::vector<std::string>> programs, std::function<void(int status)> done) {
  runs.remove_if([](const Run &r) { return r.finished; });
  Run &r = runs.emplace_back();
  r.programs = std::move(programs);
  r.done = std::move(done);
  run_next(r, -1);
}

std::string init_script(const std::string &name) { return station::path("/etc/init.d/" + name); }

scpi::Interface scpi_interface() {
  scpi::Interface i;
  i.write = SCPI_Write;
  i.error = SCPI_Error;
  i.control = SCPI_Control;
  i.flush = scpi_flush;
  return i;
}

bool benchtalk_in_production() {
  ucix_context *u = ucix_init("korvanta");
  if (u == nullptr) return false;
  std::vector<std::string> sections;
  ucix_for_each_section_type(
      u, "korvanta", "korvanta",
      [](const char *name, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(name);
        return 0;
      },
      &sections);
  // In file order: the last section that names the switch decides.
  bool on = false;
  for (const std::string &s : sections) {
    std::string v;
    if (ucix_get_option(u, "korvanta", s.c_str(), "production", v)) on = v == "on";
  }
  ucix_cleanup(u);
  return on;
}

bool benchtalk_writable(ucix_context *u, const std::string &package, const std::string &section,
                        const std::string &option, const std::string &value) {
  if (package == "benchtalk") return false;
  if (package != "korvanta" || option != "production" || value == "off") return true;
  std::string type;
  return !ucix_get_option(u, package.c_str(), section.c_str(), nullptr, type) || type != "korvanta";
}

std::string benchtalk_interface() {
  std::string address;
  ucix_context *u = ucix_init("benchtalk");
  if (u != nullptr) {
    ucix_get_option(u, "benchtalk", "internal", "interface", address);
    ucix_cleanup(u);
  }
  return address.empty() ? kDefaultInterface : address;
}

int benchtalk_run(const std::string &address, int port) {
  log_limiters_set_period(kLimitedLogMs / loop::time_scale());
  benchtalk.reaper.cb = [](loop::Timeout &) { reap(); };
  benchtalk.resume.cb = [](loop::Timeout &) { resume_clients(); };
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) {
    LOGERR("benchtalk.internal.interface '%s' is not an IPv4 address: no test server", address.c_str());
    return -1;
  }
  LOGINFO("test server on %s port %d", address.c_str(), port);
  int fd = loop::usock(loop::SOCK_TCP | loop::SOCK_SERVER | loop::SOCK_IPV4ONLY | loop::SOCK_NONBLOCK, address,
                       std::to_string(port));
  if (fd < 0) {
    LOGERR("usock error: cannot listen on %s:%d: %s", address.c_str(), port, std::strerror(errno));
    return -1;
  }
  benchtalk.listen_fd = fd;
  benchtalk.listener.fd = fd;
  benchtalk.listener.cb = [](loop::Fd &, unsigned) { benchtalk_listener_cb(); };
  if (benchtalk.listener.add(loop::READ) != 0) {
    LOGERR("%s usock error\n", "watch");
    ::close(fd);
    benchtalk.listen_fd = -1;
    return -1;
  }
  LOGINFO("listen on %d - awaiting connections ...\n", port);
  return 0;
}

void benchtalk_log_flush() {
  const uint64_t now = log_monotonic_ms();
  for (int i = 0; i < kLimiters; i++)
    log_limiter_flush(&limiter(i), i == MADE_ROOM ? LOG_LEVEL_WARN : LOG_LEVEL_ERR, now);
  log_limiters_flush(now);
}

void benchtalk_stop() {
  for (auto &c : benchtalk.clients) c->stream.close();
  benchtalk.clients.clear();
  benchtalk.listener.remove();
  if (benchtalk.listen_fd >= 0) ::close(benchtalk.listen_fd);
  benchtalk.listen_fd = -1;
  runs.clear();
}

}  // namespace benchtalk
