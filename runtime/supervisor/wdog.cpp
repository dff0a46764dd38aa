#include "wdog.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <string>

#include "log.h"
#include "loop.h"
#include "root.h"
#include "wdog_msg.h"

namespace wdog {

namespace {

constexpr int64_t RECV_TIMEOUT_MS = 1000;
constexpr int32_t PING = -1;

struct Request {
  int32_t command;
  int32_t id;
  std::string label;
  int32_t timeout;
  int32_t ack;
  // Kick or unsubscribe of the subscription: id and ack are taken when the
  // request goes out, so a kick queued behind the subscribe uses its reply.
  bool current;
};

struct Client {
  wdog_msg req;  // fields a request does not write keep their values
  int sock = -1;
  loop::Fd watch;  // the connection in progress
  loop::Stream stream;
  bool streaming = false;
  bool busy = false;
  loop::Timeout recv_timer;
  loop::Timeout next;  // starts the next queued request from a fresh callback
  std::deque<Request> queue;
  int32_t sub_timeout = 0;
  int32_t sub_id = 0;
  int32_t last_ack = 0;
  int32_t status = 0;
  // The program has unsubscribed and is leaving: a kick or subscribe made
  // after that (a timer that fires while the close is carried out) would
  // put it under the watchdog again.
  bool leaving = false;
};

// Never destroyed: its loop records must not be torn down after the loop.
Client &client() {
  static Client *c = new Client;
  return *c;
}

int start(Request r);

// Frees the stream and closes the descriptor.
void wdog_close() {
  Client &c = client();
  c.recv_timer.cancel();
  if (c.streaming) {
    c.streaming = false;
    c.stream.close();
  } else if (c.sock >= 0) {
    c.watch.remove();
    ::close(c.sock);
  }
  c.sock = -1;
  c.watch.fd = -1;
}

// Ends the request in flight and lets the next queued one go.
void request_done() {
  Client &c = client();
  wdog_close();
  c.busy = false;
  if (!c.queue.empty()) c.next.set(0);
}

void next_cb(loop::Timeout &) {
  Client &c = client();
  while (!c.busy && !c.queue.empty()) {
    Request r = std::move(c.queue.front());
    c.queue.pop_front();
    int rc = start(r);
    if (rc < 0) LOGWARN("watchdog request %d dropped (%d)", r.command, rc);
  }
}

void recv_timer_cb(loop::Timeout &) {
  Client &c = client();
  size_t got = c.streaming ? c.stream.rbuf.size() : 0;
  if (got > 0)
    LOGWARN("readed %d bytes?", static_cast<int>(got));
  else
    LOGVERBOSE("no reply from watchdog, cmd %d", c.req.command);
  request_done();
}

// A whole reply is in the stream's buffer.
void handle_reply() {
  Client &c = client();
  const wdog_msg reply = wdog_msg_decode(reinterpret_cast<const uint8_t *>(c.stream.rbuf.data()));
  const int32_t cmd = c.req.command;
  if (reply.command == WDOG_REFUSED) {
    if (cmd == WDOG_SUBSCRIBE || cmd == WDOG_UNSUBSCRIBE) {
      // Subscribing again would loop on a refused subscribe and undo an
      // unsubscribe.
      LOGWARN("watchdog refused cmd %d (error %d)", cmd, reply.error);
    } else {
      LOGINFO("not subscribed to watchdog, subscribing again");
      c.queue.push_front(Request{WDOG_SUBSCRIBE, -1, wdog_program_name(), c.sub_timeout, 0, false});
    }
    request_done();
    return;
  }
  switch (cmd) {
    case WDOG_SUBSCRIBE:
      c.sub_id = reply.id;
      c.req.id = reply.id;
      c.last_ack = reply.next_ack;
      c.req.ack = reply.next_ack;
      LOGVERBOSE("id %d next ack %d", reply.id, reply.next_ack);
      break;
    case WDOG_KICK:
      c.last_ack = reply.next_ack;
      c.req.ack = reply.next_ack;
      LOGVERBOSE("next ack %d", reply.next_ack);
      break;
    case WDOG_STATUS:
      c.status = reply.command;
      LOGVERBOSE("status %d", reply.command);
      break;
    default:
      break;
  }
  request_done();
}

void wdog_read_cb(loop::Stream &s, size_t) {
  // A reply may come in pieces; the receive timer bounds the wait for the rest.
  if (!client().streaming || s.rbuf.size() < WDOG_MSG_SIZE) return;
  handle_reply();
}

void wdog_notify_state(loop::Stream &s) {
  Client &c = client();
  if (!c.streaming) return;
  if (s.rbuf.size() >= WDOG_MSG_SIZE) {
    handle_reply();
    return;
  }
  if (s.write_error || (s.eof && s.pending() == 0)) {
    if (!s.rbuf.empty()) LOGWARN("readed %d bytes?", static_cast<int>(s.rbuf.size()));
    request_done();
  }
}

void wdog_notify_write(loop::Stream &, size_t pending) {
  LOGVERBOSE("wrote %d bytes, pending: %d", static_cast<int>(WDOG_MSG_SIZE - pending),
             static_cast<int>(pending));
}

void wdog_connect_cb(loop::Fd &w, unsigned) {
  Client &c = client();
  if (w.eof || w.error) {
    LOGWARN("wdog connection failed");
    request_done();
    return;
  }
  LOGVERBOSE("connection established");
  w.remove();
  c.stream.rbuf.clear();
  c.stream.on_read = wdog_read_cb;
  c.stream.on_state = wdog_notify_state;
  c.stream.on_write = wdog_notify_write;
  if (c.stream.init_fd(c.sock) != 0) {
    LOGWARN("wdog connection failed");
    request_done();
    return;
  }
  c.streaming = true;
  if (c.req.command < 0) {  // ping: close without writing
    request_done();
    return;
  }
  LOGVERBOSE("write cmd %d", c.req.command);
  wdog_buf buf;
  wdog_msg_encode(c.req, buf);
  if (c.stream.write(buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
    LOGWARN("ustream_write error");
    request_done();
    return;
  }
  c.recv_timer.set_real(RECV_TIMEOUT_MS);
}

int start(Request r) {
  Client &c = client();
  if (r.current) {
    r.id = c.sub_id;
    r.ack = c.last_ack;
  }
  c.req.command = r.command;
  c.req.pid = static_cast<int32_t>(::getpid());
  c.req.timeout = r.timeout;
  int fd = wdog_init();
  if (fd < 0) {
    int e = errno > 0 ? errno : EIO;
    return -(e == ENOENT ? EAGAIN : e);
  }
  if (r.command == WDOG_UNSUBSCRIBE && r.id <= 0) {
    // No subscription answered (none made, or its reply lost behind a loop
    // that was held up): the watchdog would refuse this one, and there is
    // nothing to leave.
    LOGVERBOSE("not subscribed: no unsubscribe");
    wdog_close();
    return 0;
  }
  c.busy = true;
  // Bounds the connection as well as the reply, so the queue never stalls.
  c.recv_timer.set_real(RECV_TIMEOUT_MS);
  if (r.command == PING) return fd;
  c.req.label = r.label.empty() ? wdog_program_name() : r.label;
  switch (r.command) {
    case WDOG_SUBSCRIBE:
      c.req.id = r.id;
      c.req.ack = 0;
      LOGVERBOSE("id %d ack %d", r.id, 0);
      break;
    case WDOG_UNSUBSCRIBE:
      c.req.id = r.id;
      c.req.ack = r.ack;
      LOGINFO("id %d ack %d", r.id, r.ack);
      break;
    case WDOG_KICK:
      c.req.id = r.id;
      c.req.ack = r.ack;
      LOGVERBOSE("id %d ack %d", r.id, r.ack);
      break;
    default:
      c.req.id = r.id;
      LOGVERBOSE("id %d", r.id);
      break;
  }
  return 0;
}

int submit(Request r) {
  Client &c = client();
  if (c.busy || !c.queue.empty()) {
    LOGVERBOSE("watchdog request %d queued", r.command);
    c.queue.push_back(std::move(r));
    return 0;
  }
  return start(std::move(r));
}

}  // namespace

int wdog_init() {
  Client &c = client();
  int fd = loop::usock(loop::SOCK_UNIX | loop::SOCK_NONBLOCK, station::path(WDOG_SOCKET_PATH), "");
  if (fd < 0) {
    int e = errno;
    LOGWARN("usock error");
    errno = e;
    return -1;
  }
  c.sock = fd;
  c.watch.fd = fd;
  c.watch.cb = wdog_connect_cb;
  if (c.watch.add(loop::WRITE | loop::EDGE) != 0) {
    int e = errno > 0 ? errno : EIO;
    ::close(fd);
    c.sock = -1;
    c.watch.fd = -1;
    LOGWARN("usock error");
    errno = e;
    return -1;
  }
  if (!c.recv_timer.cb) c.recv_timer.cb = recv_timer_cb;
  if (!c.next.cb) c.next.cb = next_cb;
  return fd;
}

int wdog_doit(int32_t command, int32_t id, const char *label, int32_t timeout, int32_t ack) {
  return submit(Request{command, id, label != nullptr ? label : "", timeout, ack, false});
}

int wdog_subscribe(const char *label, int32_t timeout_ms) {
  if (client().leaving) {
    LOGVERBOSE("leaving: no subscribe");
    return 0;
  }
  client().sub_timeout = timeout_ms;
  return wdog_doit(WDOG_SUBSCRIBE, -1, label, timeout_ms, 0);
}

int wdog_kick2() {
  if (client().leaving) {
    LOGVERBOSE("leaving: no kick");
    return 0;
  }
  return submit(Request{WDOG_KICK, 0, "", 0, 0, true});
}

int wdog_unsubscribe() {
  client().leaving = true;
  return submit(Request{WDOG_UNSUBSCRIBE, 0, "", 0, 0, true});
}

int wdog_status() { return wdog_doit(WDOG_STATUS, 0, nullptr, 0, 0); }

int wdog_ping() { return submit(Request{PING, 0, "", 0, 0, false}); }

int32_t wdog_id() { return client().sub_id; }
int32_t wdog_last_ack() { return client().last_ack; }
int32_t wdog_last_status() { return client().status; }
int32_t wdog_timeout() { return client().sub_timeout; }
bool wdog_busy() { return client().busy || !client().queue.empty(); }

void wdog_flush(int64_t bound_ms) {
  if (!wdog_busy()) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  loop::Timeout poll([end](loop::Timeout &t) {
    if (!wdog_busy() || std::chrono::steady_clock::now() >= end)
      loop::end();
    else
      t.set_real(5);
  });
  poll.set_real(0);
  loop::run();  // -1 inside a callback: nothing to wait for there
  poll.cancel();
}

void wdog_reset() {
  Client &c = client();
  wdog_close();
  c.next.cancel();
  c.queue.clear();
  c.busy = false;
  c.req = wdog_msg{};
  c.sub_timeout = 0;
  c.sub_id = 0;
  c.last_ack = 0;
  c.status = 0;
  c.leaving = false;
}

}  // namespace wdog
