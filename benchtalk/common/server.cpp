// The SCPI link: the TCP listener, the clients and their lines, and the
// callbacks through which the parser writes answers and reports errors.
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

namespace benchtalk {

Daemon benchtalk;

namespace {

Client *answering() { return static_cast<Client *>(benchtalk.scpi.user); }

void reap() {
  benchtalk.clients.remove_if([](const std::unique_ptr<Client> &c) { return c->closed; });
}

void benchtalk_client_close(Client &c) {
  if (c.closed) return;
  LOGINFO("connection closed");
  c.stream.close();
  c.closed = true;
  if (answering() == &c) benchtalk.scpi.user = nullptr;  // answers now go nowhere
  benchtalk.reaper.set_real(0);
}

// A client that ended its stream is closed once its answers are out: not
// while a command of the link still has to answer or held lines wait.
void close_when_done(Client &c) {
  if (!c.closed && !c.reading && c.stream.eof && c.stream.pending() == 0 && !scpi::busy(benchtalk.scpi))
    benchtalk_client_close(c);
}

// Splits what arrived into lines ended by CR LF and passes each, with its
// line end, to the parser; an incomplete line waits for the next read.
void take_lines(Client &c) {
  std::string &buf = c.stream.rbuf;
  size_t start = 0;
  for (;;) {
    size_t end = buf.find("\r\n", start);
    if (end == std::string::npos) break;
    if (c.dropping) {
      c.dropping = false;
    } else if (end + 2 - start > kInputBuffer) {
      LOGERR("line longer than %zu bytes dropped", kInputBuffer);
    } else {
      scpi::input(benchtalk.scpi, std::string_view(buf).substr(start, end + 2 - start));
      if (c.closed) return;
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
}

void benchtalk_client_read_cb(Client &c) {
  benchtalk.read_timer.set_real(60000);
  c.reading = true;
  take_lines(c);
  c.reading = false;
  close_when_done(c);
}

void benchtalk_client_notify_state(Client &c) {
  if (c.stream.write_error) {
    LOGERR("%s bytes %d errno %d\n", "write", static_cast<int>(c.stream.pending()), errno);
    benchtalk_client_close(c);
    return;
  }
  close_when_done(c);
}

void benchtalk_listener_cb() {
  for (;;) {
    int fd = accept4(benchtalk.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) LOGERR("accept failed\n");
      return;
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
    LOGINFO("new connection\n");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    benchtalk.clients.push_back(std::move(c));
    benchtalk.scpi.user = cp;  // the newest client receives every answer
  }
}

// ---- the parser's interface ----

size_t SCPI_Write(scpi::Context &, std::string_view data) {
  Client *c = answering();
  if (c == nullptr || c->closed) return 0;
  ssize_t n = c->stream.write(data.data(), data.size());
  if (n != static_cast<ssize_t>(data.size())) {
    LOGERR("Failed to write into the socket. Should send %d bytes. Could send only %d bytes",
           static_cast<int>(data.size()), n < 0 ? 0 : static_cast<int>(n));
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
  return data.size();
}

void SCPI_Error(scpi::Context &ctx, int16_t err) {
  LOGERR("**ERROR: %d, \"%s\"", err, scpi::error_text(err));
  SCPI_Write(ctx, "ERR!\n");
}

int SCPI_Control(scpi::Context &, scpi::Control ctrl, uint16_t) {
  if (ctrl == scpi::Control::srq)
    LOGERR("**SRQ not implemented");
  else
    LOGERR("**CTRL not implemented");
  return -1;
}

int scpi_flush(scpi::Context &) {
  for (auto &c : benchtalk.clients) close_when_done(*c);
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

int benchtalk_run(int port) {
  benchtalk.reaper.cb = [](loop::Timeout &) { reap(); };
  int fd = loop::usock(loop::SOCK_TCP | loop::SOCK_SERVER | loop::SOCK_IPV4ONLY | loop::SOCK_NONBLOCK, "",
                       std::to_string(port));
  if (fd < 0) {
    LOGERR("%s usock error\n", std::strerror(errno));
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
  // Only re-arms itself: no connection is closed for being idle.
  benchtalk.read_timer.cb = [](loop::Timeout &t) { t.set_real(60000); };
  return 0;
}

void benchtalk_stop() {
  for (auto &c : benchtalk.clients) c->stream.close();
  benchtalk.clients.clear();
  benchtalk.scpi.user = nullptr;
  benchtalk.listener.remove();
  if (benchtalk.listen_fd >= 0) ::close(benchtalk.listen_fd);
  benchtalk.listen_fd = -1;
  runs.clear();
}

}  // namespace benchtalk
