/*
 * Runs one connection to the broker: outgoing messages gather in wbuf_ and are written as far as
 * the socket takes them, incoming bytes gather in rbuf_ and are cut into frames. A synchronous
 * request waits for the frames with its own sequence number and puts others into queue_. The loop
 * reads through on_fd, and dispatch_queue hands the queued frames to the handlers. Answers to
 * asynchronous calls are matched by number in pending_. Nothing can be sent before connect
 * succeeds, and a lost connection is itself reported through the queue, behind the frames already
 * there.
 */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "bus.h"
#include "log.h"
#include "proto.h"
#include "root.h"

namespace bus {

using namespace proto;

namespace {
// Requests to the broker itself (registrations, look-ups) are answered at
// once; this only guards against a broker that hangs.
constexpr int kBrokerTimeoutMs = 10000;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

const char *strerror(int status) {
  static const char *const texts[] = {
      "Success",           "Invalid command",       "Invalid argument",
      "Method not found",  "Not found",             "No response",
      "Permission denied", "Request timed out",     "Operation not supported",
      "Unknown error",     "Connection failed",     "Out of memory",
      "Parsing message data failed", "System error",
  };
  // STATUS_LAST equals the number of texts: 13 still gives "System error", 14 is out of range.
  if (status < 0 || status >= STATUS_LAST) return "Unknown error";
  return texts[status];
}

std::string default_socket() { return station::path("/var/run/ubus/ubus.sock"); }

// One asynchronous call in flight, kept under its sequence number until a STATUS frame, from the
// broker or queued by the timer, ends it.
struct Context::Pending {
  DataCallback data;
  CompleteCallback done;
  loop::Timeout timer;
};

// A handler may destroy the Context it was called with. The dispatch loops hold a weak pointer to
// this flag and look at it after the handler returns, before they touch a member again.
Context::Context() : alive_(std::make_shared<bool>(true)) {
  kick_.cb = [this](loop::Timeout &) { dispatch_queue(); };
}

Context::~Context() {
  *alive_ = false;
  disconnect();
}

int Context::connect(const std::string &path) {
  // A second connect on a live connection does nothing, even with another path.
  if (fd_ >= 0) return STATUS_OK;
  loop::init();
  std::string p = path.empty() ? default_socket() : path;
  int fd = loop::usock(loop::SOCK_UNIX, p, "");
  if (fd < 0) return STATUS_CONNECTION_FAILED;
  fd_ = fd;
  watch_.fd = fd;
  watch_.cb = [this](loop::Fd &, unsigned ev) { on_fd(ev); };
  watch_flags_ = loop::READ;
  if (watch_.add(loop::READ) != 0) {
    disconnect();
    return STATUS_CONNECTION_FAILED;
  }
  // The broker greets with our connection id.
  int64_t deadline = now_us() + int64_t{kBrokerTimeoutMs} * 1000;
  for (;;) {
    Frame f;
    if (next_frame(f)) {
      if (f.type == HELLO) {
        client_id_ = get_u32(f.body, "id");
        return STATUS_OK;
      }
      // Whatever comes ahead of the greeting is kept for the loop to dispatch.
      queue_.push_back(std::move(f));
      continue;
    }
    // next_frame calls lost() on a malformed frame, which queues an end marker; disconnect()
    // clears it again, so on_disconnect does not run for a connection that was never up.
    if (fd_ < 0) {
      disconnect();
      return STATUS_CONNECTION_FAILED;
    }
    int64_t left = deadline - now_us();
    if (left <= 0) break;
    pollfd pfd{fd_, POLLIN, 0};
    // Rounded up to whole milliseconds: with 1 us left, poll waits 1 ms, where rounding down would
    // give 0 and spin until the deadline.
    poll(&pfd, 1, static_cast<int>((left + 999) / 1000));
    bool got = false;
    if (!read_some(got)) {
      // never connected: nothing to tell on_disconnect about (a broker
      // closes at once the connections of a user that holds too many)
      LOGDEBUG("bus: the broker closed the connection before its greeting");
      disconnect();
      return STATUS_CONNECTION_FAILED;
    }
  }
  disconnect();
  return STATUS_CONNECTION_FAILED;
}

// Unsent bytes, queued frames and pending calls are dropped without calling their callbacks;
// objects, event handlers and subscriptions stay in their maps.
void Context::disconnect() {
  // The watch goes before the descriptor is closed, since the system may give the same number to
  // another file at once.
  if (watch_.registered()) watch_.remove();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  watch_.fd = -1;
  kick_.cancel();
  rbuf_.clear();
  rpos_ = 0;
  wbuf_.clear();
  queue_.clear();
  pending_.clear();
}

// ---- I/O ----

int Context::send(uint16_t type, uint32_t seq, const Blob &body, bool now) {
  if (fd_ < 0) return STATUS_CONNECTION_FAILED;
  // Checked before anything is appended, so a refused message leaves no partial frame in wbuf_.
  if (body.bytes().size() > kMaxSend) {
    LOGERR("bus: message of %zu bytes over the limit, not sent", body.bytes().size());
    return STATUS_INVALID_ARGUMENT;
  }
  append_frame(wbuf_, type, seq, body);
  // The frame stays in wbuf_ until a later send or flush takes it along; reply() uses this to
  // travel with the status.
  if (!now) return STATUS_OK;
  // A full socket is no failure: flush keeps the rest for later, so STATUS_OK means accepted for
  // sending, not delivered.
  if (!flush(0)) {
    lost();
    return STATUS_CONNECTION_FAILED;
  }
  return STATUS_OK;
}

// Writes what is queued, waiting up to wait_ms for room when the socket is
// full (0: what fits now); returns false when the connection failed.
bool Context::flush(int wait_ms) {
  int64_t deadline = wait_ms > 0 ? now_us() + int64_t{wait_ms} * 1000 : 0;
  size_t off = 0;
  while (off < wbuf_.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd_, wbuf_.data() + off, wbuf_.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int64_t left = wait_ms > 0 ? deadline - now_us() : 0;
      // With wait_ms 0 nothing is left at once, so the loop stops at the first full socket and
      // keeps the remainder.
      if (left <= 0) break;
      pollfd pfd{fd_, POLLOUT, 0};
      poll(&pfd, 1, static_cast<int>((left + 999) / 1000));
      continue;
    }
    return false;
  }
  wbuf_.erase(0, off);
  // WRITE is asked for only while bytes wait. A socket with room is always writable, so a standing
  // request would wake the loop without end.
  unsigned want = loop::READ | (wbuf_.empty() ? 0u : unsigned{loop::WRITE});
  if (watch_.registered() && want != watch_flags_) {
    watch_flags_ = want;
    watch_.add(want);
  }
  return true;
}

bool Context::drain(int timeout_ms) {
  if (fd_ < 0) return false;
  if (!flush(timeout_ms)) {
    lost();
    return false;
  }
  // False here means that time ran out: the rest stays queued and the connection stays up.
  return wbuf_.empty();
}

// Reads what the socket has; got tells whether anything came.
bool Context::read_some(bool &got) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got = true;
      rbuf_.append(buf, static_cast<size_t>(n));
      // A short read has most likely emptied the socket, so a further recv is saved; a full buffer
      // of 65536 bytes means there may be more.
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    // The peer has closed. Bytes read in earlier rounds are already in rbuf_, so callers can still
    // cut frames from them after a false return.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

bool Context::next_frame(Frame &f) {
  for (;;) {
    // An incomplete header or body is left where it is until more bytes arrive.
    if (rbuf_.size() - rpos_ < kHeader) break;
    Header h = read_header(rbuf_.data() + rpos_);
    // The length is checked before the body is waited for, so a bad header cannot make rbuf_ grow
    // without limit.
    if (h.len > kMaxBody || h.zero != 0) {
      LOGERR("bus: malformed frame from the broker, disconnecting");
      lost();
      return false;
    }
    if (rbuf_.size() - rpos_ - kHeader < h.len) break;
    std::string_view body(rbuf_.data() + rpos_ + kHeader, h.len);
    // Only the read position moves here; rbuf_ is not erased until later, so the body view stays
    // valid for the assign below.
    rpos_ += kHeader + h.len;
    f.type = h.type;
    f.seq = h.seq;
    f.rx = ++rx_count_;
    if (!f.body.assign(body)) {
      LOGERR("bus: malformed message from the broker dropped");
      // The header gave a valid length and rpos_ is already past the body, so the next frame
      // starts in the right place and the connection can go on.
      continue;
    }
    return true;
  }
  // Erasing after each frame would move the remaining bytes every time. With 100 of 300 bytes used
  // nothing is erased; with 300 of 300 the buffer is emptied; with 70000 of 100000 the last 30000
  // move to the front.
  if (rpos_ > 0 && (rpos_ == rbuf_.size() || rpos_ > 65536)) {
    rbuf_.erase(0, rpos_);
    rpos_ = 0;
  }
  return false;
}

void Context::on_fd(unsigned events) {
  if (fd_ < 0) return;
  if (events & loop::WRITE) {
    if (!flush(0)) {
      lost();
      return;
    }
  }
  bool got = false;
  bool ok = read_some(got);
  Frame f;
  while (fd_ >= 0 && next_frame(f)) queue_.push_back(std::move(f));
  // A closed socket is acted on only after its last frames are queued, so they are served before
  // the end marker that lost() adds.
  if (!ok && fd_ >= 0) lost();
  dispatch_queue();
}

void Context::lost() {
  // Makes repeated calls harmless: one connection leaves one end marker.
  if (fd_ < 0) return;
  LOGWARN("bus: connection to the broker lost");
  if (watch_.registered()) watch_.remove();
  ::close(fd_);
  fd_ = -1;
  watch_.fd = -1;
  wbuf_.clear();
  // Pending calls fail from the loop, then on_disconnect runs.
  Frame f{STATUS, 0, Blob()};
  // Number 0, an empty body and a closed fd_ are how dispatch tells this marker from a real
  // status.
  queue_.push_back(std::move(f));
  schedule();
}

void Context::schedule() {
  // A zero timeout instead of a direct dispatch: the handlers then run from the loop and not
  // inside the synchronous call that queued the frames.
  if (!queue_.empty() && !kick_.pending()) kick_.set(0);
}

// ---- synchronous waiting ----

int Context::wait(uint32_t seq, const DataCallback &cb, int timeout_ms) {
  bool forever = timeout_ms == 0;
  // A negative limit becomes a deadline of now: frames already read are looked through once, then
  // the result is STATUS_TIMEOUT.
  if (timeout_ms < 0) timeout_ms = 0;
  int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
  int status = STATUS_TIMEOUT;
  bool done = false;
  bool ended = false;  // the broker closed: serve what came before, then report it
  // An answer that a nested wait (a call made by a handler served meanwhile)
  // read and queued.
  auto queued_answer = [&](Frame &f) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      // For example, call 7 waits and serves a handler that makes call 8; the wait for 8 may read
      // the answer to 7 and queue it, and the wait for 7 finds it here.
      if (it->seq != seq || (it->type != DATA && it->type != STATUS)) continue;
      f = std::move(*it);
      queue_.erase(it);
      return true;
    }
    return false;
  };
  while (!done) {
    Frame f;
    // The queue is searched before new frames are cut, because what it holds arrived earlier; so a
    // queued DATA still reaches cb ahead of its STATUS.
    while (!done && (queued_answer(f) || next_frame(f))) {
      if (f.seq == seq && f.type == DATA) {
        if (cb) cb(f.body);
      } else if (f.seq == seq && f.type == STATUS) {
        status = static_cast<int>(get_u32(f.body, "status", STATUS_UNKNOWN_ERROR));
        done = true;
      } else if (f.type == INVOKE && !ended && get_u32(f.body, "caller") == client_id_) {
        // a call to one of our own objects: served now, or it would wait
        // for the call that is waiting for it
        handle_invoke(f);
      } else {
        // Kept in order of arrival for dispatch_queue; handlers of events and notifications do not
        // run inside a synchronous call.
        queue_.push_back(std::move(f));
      }
    }
    if (done) break;
    // Tested only after the buffered frames were gone through, so an answer that came just before
    // the close still counts.
    if (ended || fd_ < 0) {
      status = STATUS_CONNECTION_FAILED;
      break;
    }
    // Without a limit the number only has to be positive to pass the next check; poll then gets
    // -1.
    int64_t left = forever ? 1000000 : deadline - now_us();
    if (left <= 0) break;
    pollfd pfd{fd_, static_cast<short>(POLLIN | (wbuf_.empty() ? 0 : POLLOUT)), 0};
    int r = poll(&pfd, 1, forever ? -1 : static_cast<int>((left + 999) / 1000));
    if (r < 0 && errno != EINTR) {
      lost();
      continue;
    }
    if (pfd.revents & POLLOUT) {
      // Bytes of the request may still sit in wbuf_, and the loop is not running to write them, so
      // they are sent from here.
      if (!flush(0)) {
        lost();
        continue;
      }
    }
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      bool got = false;
      if (!read_some(got)) ended = true;
    }
  }
  // Frames read together with the answer are served from the loop: the
  // socket holds nothing more that would wake it for them.
  Frame rest;
  while (fd_ >= 0 && next_frame(rest)) queue_.push_back(std::move(rest));
  // Put off until here so that the end marker is queued behind the frames read before the close.
  if (ended) lost();
  schedule();
  return status;
}

// After the time limit the request is given up only on this side: a late STATUS finds no entry in
// pending_ when dispatched and is dropped.
int Context::request(uint16_t type, const Blob &body, const DataCallback &cb) {
  // Synchronous and asynchronous calls draw from the same counter, which starts at 1; messages
  // that expect no answer carry 0.
  uint32_t seq = ++seq_;
  int r = send(type, seq, body);
  if (r != STATUS_OK) return r;
  return wait(seq, cb, kBrokerTimeoutMs);
}

// ---- dispatch of queued frames ----

void Context::dispatch_queue() {
  // A handler may get back here by running the loop itself. The outer round reads queue_ afresh
  // each time and serves what was added.
  if (dispatching_) return;
  dispatching_ = true;
  std::weak_ptr<bool> alive = alive_;
  while (!queue_.empty()) {
    // Taken out before it is dispatched, because a handler's own synchronous calls add to queue_
    // and erase from it.
    Frame f = std::move(queue_.front());
    queue_.pop_front();
    dispatch(f);
    // The Context is gone: return without resetting dispatching_, which went with it.
    if (alive.expired() || !*alive.lock()) return;
  }
  dispatching_ = false;
}

void Context::finish_pending(uint32_t seq, int status) {
  auto it = pending_.find(seq);
  if (it == pending_.end()) return;  // a late answer: dropped
  std::unique_ptr<Pending> p = std::move(it->second);
  // Removed before done runs, so that the callback can start new calls and a second status for
  // this number finds nothing.
  pending_.erase(it);
  p->timer.cancel();
  CompleteCallback done = std::move(p->done);
  if (done) done(status);
}

void Context::dispatch(Frame &f) {
  switch (f.type) {
    case DATA: {
      auto it = pending_.find(f.seq);
      // The entry stays after the data; the STATUS frame that follows ends the call.
      if (it != pending_.end() && it->second->data) it->second->data(f.body);
      break;
    }
    case STATUS:
      if (f.seq == 0 && f.body.empty() && fd_ < 0) {
        // the connection ended: fail every call in flight
        while (!pending_.empty()) finish_pending(pending_.begin()->first, STATUS_CONNECTION_FAILED);
        if (on_disconnect) on_disconnect(*this);
        break;
      }
      // Broker answers and time-outs both end here, and the first one wins: if the answer to call
      // 5 comes first, a time-out already queued for 5 finds no entry.
      finish_pending(f.seq, static_cast<int>(get_u32(f.body, "status", STATUS_UNKNOWN_ERROR)));
      break;
    case INVOKE: handle_invoke(f); break;
    case EVENT: {
      // once to every handler with a pattern that matches and is older
      // than the event
      std::string event(get_str(f.body, "event"));
      // Ids are collected before any handler runs, since a handler may register or remove others
      // and so change events_ during the walk.
      std::vector<int> ids;
      for (const auto &[id, reg] : events_) {
        for (const EventPattern &p : reg.patterns) {
          // A pattern registered when 12 frames had been counted has since 12: frame 12 does not
          // match (12 < 12 is false), frame 13 can.
          if (p.since < f.rx && match(p.pattern, event)) {
            ids.push_back(id);
            break;
          }
        }
      }
      if (ids.empty()) break;
      Blob data;
      data.assign_trusted(get_table(f.body, "data").bytes);
      std::weak_ptr<bool> alive = alive_;
      for (int id : ids) {
        auto it = events_.find(id);  // an earlier handler may have removed it
        if (it == events_.end()) continue;
        // Called through a copy, so that a handler which unregisters itself does not destroy the
        // function it is running in.
        EventHandler h = it->second.cb;
        h(*this, event, data);
        if (alive.expired() || !*alive.lock()) return;
      }
      break;
    }
    case MONITOR: {
      if (!monitor_) break;
      MonitorMessage m;
      m.client = get_u32(f.body, "client");
      m.peer = get_u32(f.body, "peer");
      m.seq = get_u32(f.body, "seq");
      m.type = static_cast<uint16_t>(get_u32(f.body, "type"));
      auto sent = f.body.find("send");
      m.sent = sent && sent->boolean();
      m.objid = get_u32(f.body, "objid");
      m.data.assign_trusted(get_table(f.body, "data").bytes);
      MonitorHandler h = monitor_;
      h(*this, m);
      break;
    }
    case NOTIFY: {
      auto it = subs_.find(get_u32(f.body, "id"));
      if (it == subs_.end() || !it->second.on_notify) break;
      NotifyHandler h = it->second.on_notify;
      Blob data;
      data.assign_trusted(get_table(f.body, "data").bytes);
      h(*this, it->first, std::string(get_str(f.body, "type")), data);
      break;
    }
    case SUB_STATE: {
      auto it = objects_.find(get_u32(f.body, "id"));
      if (it == objects_.end()) break;
      auto a = f.body.find("active");
      // Set before the callback, which can then read the new state from the object. A missing
      // "active" counts as no subscribers.
      it->second->has_subscribers = a && a->boolean();
      if (it->second->on_subscribe) it->second->on_subscribe(*this, *it->second);
      break;
    }
    case OBJ_GONE: {
      uint32_t id = get_u32(f.body, "id");
      auto it = subs_.find(id);
      if (it == subs_.end()) break;
      RemoveHandler h = std::move(it->second.on_remove);
      // Erased before the callback, so that a new subscription made inside it is not removed
      // afterwards.
      subs_.erase(it);
      if (h) h(*this, id);
      break;
    }
    case HELLO: client_id_ = get_u32(f.body, "id"); break;
    default: LOGWARN("bus: unexpected message type %u from the broker", f.type);
  }
}

// Reached from the loop and also from wait(), so a handler can run while a synchronous call of
// this same connection is still open.
void Context::handle_invoke(Frame &f) {
  Request req;
  req.seq = f.seq;
  req.object = get_u32(f.body, "id");
  req.caller = get_u32(f.body, "caller");
  auto it = objects_.find(req.object);
  if (it == objects_.end()) {
    // The object may have been removed here while the call was on its way; the caller still gets a
    // status and need not wait for its time limit.
    complete(req, STATUS_NOT_FOUND);
    return;
  }
  std::string method(get_str(f.body, "method"));
  const Method *m = nullptr;
  // The search does not stop at a hit: of two methods with the same name the later one is used.
  for (const Method &x : it->second->methods)
    if (x.name == method) m = &x;
  if (m == nullptr || !m->handler) {
    complete(req, STATUS_METHOD_NOT_FOUND);
    return;
  }
  Blob data;
  data.assign_trusted(get_table(f.body, "data").bytes);
  Handler h = m->handler;
  int status = h(*this, req, method, data);
  // complete() also writes out a reply that was so far only appended. For a deferred call its
  // status is left to the handler's owner, who needs a copy of req.
  if (!req.deferred) {
    complete(req, status);
  } else if (!wbuf_.empty() && fd_ >= 0 && !flush(0)) {
    lost();  // a reply given before defer() goes out now
  }
}

// ---- objects ----

int Context::add_object(Object &obj) {
  if (!valid_name(obj.name)) return STATUS_INVALID_ARGUMENT;
  Blob b;
  b.add_string("name", obj.name);
  b.add_string("type", obj.type);
  // One table per method, with each argument name mapped to its type number; lookup hands this
  // back as the signature.
  size_t sig = b.open_table("signature");
  for (const Method &m : obj.methods) {
    size_t t = b.open_table(m.name);
    // as the bus's other tools number types: a boolean is an INT8
    for (const Policy &p : m.policy) b.add_int(p.name, p.type == BOOL ? INT8 : p.type);
    b.close(t);
  }
  b.close(sig);
  uint32_t id = 0;
  int r = request(ADD_OBJECT, b, [&](const Blob &d) { id = get_u32(d, "id"); });
  if (r != STATUS_OK) return r;
  obj.id = id;
  obj.has_subscribers = false;
  // Calls from other clients that arrive before this point were queued by the wait and find the
  // object here when the loop dispatches them.
  objects_[id] = &obj;
  return STATUS_OK;
}

int Context::remove_object(Object &obj) {
  // Taken out before the broker is asked, so a call that still arrives meanwhile is answered with
  // STATUS_NOT_FOUND.
  if (objects_.erase(obj.id) == 0) return STATUS_NOT_FOUND;
  Blob b;
  b.add_u32("id", obj.id);
  obj.id = 0;
  return request(REMOVE_OBJECT, b);
}

// ---- look-up ----

int Context::lookup(const std::string &pattern, const std::function<void(const ObjectInfo &)> &cb) {
  Blob b;
  if (!pattern.empty()) b.add_string("pattern", pattern);
  // Each object comes as a DATA frame of its own and the closing STATUS ends the wait, so cb runs
  // as the results arrive, before lookup returns.
  return request(LOOKUP, b, [&](const Blob &d) {
    ObjectInfo info;
    info.id = get_u32(d, "id");
    info.path = get_str(d, "path");
    info.type = get_str(d, "type");
    info.signature.assign_trusted(get_table(d, "signature").bytes);
    if (cb) cb(info);
  });
}

// id is written only when an object was found; otherwise it keeps the caller's value.
int Context::lookup_id(const std::string &name, uint32_t &id) {
  if (!valid_name(name)) return STATUS_INVALID_ARGUMENT;
  bool found = false;
  int r = lookup(name, [&](const ObjectInfo &i) {
    id = i.id;
    found = true;
  });
  // a look-up that answers without an object found nothing
  return r == STATUS_OK && !found ? int{STATUS_NOT_FOUND} : r;
}

// ---- calls ----

namespace {
// The members are those handle_invoke reads on the receiving side, except "caller", which is not
// set here.
Blob invoke_body(uint32_t id, const std::string &method, const Blob &msg) {
  Blob b;
  b.add_u32("id", id);
  b.add_string("method", method);
  b.add_table("data", msg);
  return b;
}
}  // namespace

int Context::invoke(uint32_t id, const std::string &method, const Blob &msg, const DataCallback &cb,
                    int timeout_ms) {
  uint32_t seq = ++seq_;
  int r = send(INVOKE, seq, invoke_body(id, method, msg));
  if (r != STATUS_OK) return r;
  // A time-out ends only the waiting: nothing is sent to the called object, which may still carry
  // out the method.
  return wait(seq, cb, timeout_ms);
}

int Context::invoke_async(uint32_t id, const std::string &method, const Blob &msg,
                          DataCallback data_cb, CompleteCallback done, int timeout_ms) {
  uint32_t seq = ++seq_;
  int r = send(INVOKE, seq, invoke_body(id, method, msg));
  // When sending fails neither callback runs; the returned status is the only report.
  if (r != STATUS_OK) return r;
  auto p = std::make_unique<Pending>();
  p->data = std::move(data_cb);
  p->done = std::move(done);
  p->timer.cb = [this, seq](loop::Timeout &) {
    // finished from the queue so that the timer is not freed in its callback
    queue_.push_back(Frame{STATUS, seq, [] {
                             Blob s;
                             s.add_u32("status", STATUS_TIMEOUT);
                             return s;
                           }()});
    schedule();
  };
  // With 0 no timer is set and the call waits for its status or the end of the connection; -1
  // becomes 0 ms and ends on a coming turn of the loop.
  if (timeout_ms != 0) p->timer.set_real(timeout_ms < 0 ? 0 : timeout_ms);
  // Stored after sending without risk of missing the answer, since send() writes but does not read
  // or dispatch.
  pending_[seq] = std::move(p);
  return STATUS_OK;
}

int Context::reply(Request &req, const Blob &msg) {
  if (req.replied) {
    LOGWARN("bus: second reply to one call dropped");
    return STATUS_INVALID_COMMAND;
  }
  // The mark is in the caller's Request, so copies made before this point do not carry it.
  req.replied = true;
  // inside the handler the status follows at once: both go out together
  return send(DATA, req.seq, msg, req.deferred);
}

int Context::complete(Request &req, int status) {
  Blob b;
  // A negative status survives the cast: -1 travels as 4294967295 and the receiving side's cast to
  // int gives -1 again.
  b.add_u32("status", static_cast<uint32_t>(status));
  return send(STATUS, req.seq, b);
}

// ---- events ----

int Context::send_event(const std::string &event, const Blob &msg, bool confirm) {
  if (event.empty()) return STATUS_INVALID_ARGUMENT;
  Blob b;
  b.add_string("event", event);
  b.add_table("data", msg);
  if (confirm) return request(EVENT_SEND, b);
  // Number 0 has no waiter, so the result tells only whether the event was accepted for sending.
  return send(EVENT_SEND, 0, b);
}

int Context::register_event_handler(const std::string &pattern, EventHandler cb) {
  // Errors are negated so that they cannot be taken for a handler id, which starts at 1.
  if (pattern.empty()) return -STATUS_INVALID_ARGUMENT;
  int id = next_handler_++;
  // The entry must exist before add_event_pattern looks for it; without patterns it matches no
  // event yet.
  events_[id] = EventReg{{}, std::move(cb)};
  int r = add_event_pattern(id, pattern);
  if (r != STATUS_OK) {
    events_.erase(id);
    return -r;
  }
  return id;
}

int Context::add_event_pattern(int handler_id, const std::string &pattern) {
  if (pattern.empty()) return STATUS_INVALID_ARGUMENT;
  if (events_.find(handler_id) == events_.end()) return STATUS_NOT_FOUND;
  Blob b;
  b.add_string("pattern", pattern);
  b.add_u32("handler", static_cast<uint32_t>(handler_id));
  int r = request(EVENT_REG, b);
  if (r != STATUS_OK) return r;
  // events that came before the broker's answer were not meant for it
  auto it = events_.find(handler_id);
  // Looked up again because a handler served during the request may have unregistered this one.
  if (it != events_.end()) it->second.patterns.push_back(EventPattern{pattern, rx_count_});
  return STATUS_OK;
}

int Context::unregister_event_handler(int handler_id) {
  // Removed first, so events still queued or on their way no longer reach the handler, whatever
  // the broker answers.
  if (events_.erase(handler_id) == 0) return STATUS_NOT_FOUND;
  Blob b;
  b.add_u32("handler", static_cast<uint32_t>(handler_id));
  return request(EVENT_UNREG, b);
}

// ---- monitoring ----

int Context::monitor(MonitorHandler cb) {
  Blob b;
  b.add_bool("active", static_cast<bool>(cb));
  if (!cb) {
    // the messages before the broker's answer (the stop itself among them)
    // still go to the handler, now
    int r = request(MONITOR, b);
    if (r != STATUS_OK) return r;
    // Moved out of queue_ before dispatching, since the handler may make synchronous calls that
    // change the queue. Other frames keep their place.
    std::vector<Frame> seen;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->type != MONITOR) {
        ++it;
        continue;
      }
      seen.push_back(std::move(*it));
      it = queue_.erase(it);
    }
    for (Frame &f : seen) dispatch(f);
    monitor_ = nullptr;
    return r;
  }
  MonitorHandler old = std::move(monitor_);
  // In place before the request is sent, so no message can be dispatched without a handler; a
  // refusal puts the old one back.
  monitor_ = std::move(cb);
  int r = request(MONITOR, b);
  if (r != STATUS_OK) monitor_ = std::move(old);
  return r;
}

// ---- subscriptions ----

int Context::subscribe(uint32_t id, NotifyHandler on_notify, RemoveHandler on_remove) {
  Blob b;
  b.add_u32("id", id);
  // Stored before the request, so a notification right behind the broker's answer finds its
  // handler; taken out again on failure.
  subs_[id] = Sub{std::move(on_notify), std::move(on_remove)};
  int r = request(SUBSCRIBE, b);
  if (r != STATUS_OK) subs_.erase(id);
  return r;
}

int Context::unsubscribe(uint32_t id) {
  if (subs_.erase(id) == 0) return STATUS_NOT_FOUND;
  Blob b;
  b.add_u32("id", id);
  return request(UNSUBSCRIBE, b);
}

int Context::notify(Object &obj, const std::string &type, const Blob &msg) {
  // remove_object sets the id to 0 and erases the entry, so a removed object normally ends here.
  if (objects_.find(obj.id) == objects_.end()) return STATUS_NOT_FOUND;
  Blob b;
  b.add_u32("id", obj.id);
  b.add_string("type", type);
  b.add_table("data", msg);
  return send(NOTIFY, 0, b);
}

}  // namespace bus
