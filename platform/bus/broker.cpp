#include "broker.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "bus.h"
#include "log.h"
#include "loop.h"
#include "proto.h"

namespace bus {

using namespace proto;

namespace {

// Output queued for one client beyond this means it stopped reading.
constexpr size_t kMaxQueue = 16u << 20;
// Buffers above this size are released once empty.
constexpr size_t kKeepBuffer = 64u << 10;

struct Client;

struct Obj {
  uint32_t id = 0;
  std::string path;
  std::string type;
  Blob signature;
  Client *owner = nullptr;
  std::set<uint32_t> subscribers;  // client ids
};

struct EventReg {
  uint32_t handler;
  std::string pattern;
};

struct Client {
  uint32_t id = 0;
  int fd = -1;
  loop::Fd watch;
  std::string rbuf;
  size_t rpos = 0;
  std::string wbuf;  // what the socket did not take yet
  bool want_write = false;
  std::string out;
  bool dirty = false;
  bool dead = false;
  std::vector<EventReg> events;
  std::set<uint32_t> objects;
  std::set<uint32_t> subscriptions;
};

struct Call {
  uint32_t caller;      // client id
  uint32_t caller_seq;  // the caller's number of the call
  uint32_t owner;       // client id of the object's owner
};

struct Broker {
  std::string path;
  int lfd = -1;
  loop::Fd listener;
  loop::Timeout reaper;
  uint32_t next_client = 0;
  uint32_t next_object = 0;
  uint32_t next_call = 0;
  std::unordered_map<uint32_t, std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<Client>> graveyard;
  std::map<std::string, Obj *> by_name;  // byte order: look-up order
  std::unordered_map<uint32_t, std::unique_ptr<Obj>> by_id;
  std::unordered_map<uint32_t, Call> calls;
  std::vector<Client *> dirty;

  void accept_all();
  void on_read(Client &c);
  void handle(Client &c, uint16_t type, uint32_t seq, Blob &body);
  void send(Client &c, uint16_t type, uint32_t seq, const Blob &body);
  void status(Client &c, uint32_t seq, int st);
  void flush();
  bool write_out(Client &c);
  void on_io(Client &c, unsigned events);
  void kill(Client &c, const char *why);
  void broadcast(const std::string &event, const Blob &data, const Client *sender);
  void remove_object(Obj &o);
  void set_sub_state(Obj &o, bool active);
  Client *client(uint32_t id) {
    auto it = clients.find(id);
    return it == clients.end() || it->second->dead ? nullptr : it->second.get();
  }

  void lookup(Client &c, uint32_t seq, const Blob &body);
  void add_object(Client &c, uint32_t seq, const Blob &body);
  void invoke(Client &c, uint32_t seq, const Blob &body);
  void answer(Client &c, uint16_t type, uint32_t seq, const Blob &body);
};

void Broker::send(Client &c, uint16_t type, uint32_t seq, const Blob &body) {
  if (c.dead) return;
  append_frame(c.out, type, seq, body);
  if (!c.dirty) {
    c.dirty = true;
    dirty.push_back(&c);
  }
}

void Broker::status(Client &c, uint32_t seq, int st) {
  Blob b;
  b.add_u32("status", static_cast<uint32_t>(st));
  send(c, STATUS, seq, b);
}

// Hands the collected output to the streams; a client whose queue grows past
// the limit is not reading and is dropped.
void Broker::flush() {
  for (size_t i = 0; i < dirty.size(); i++) {
    Client *c = dirty[i];
    c->dirty = false;
    if (c->dead) continue;
    if (c->wbuf.empty()) c->wbuf.swap(c->out);
    else c->wbuf += c->out;
    c->out.clear();
    if (!write_out(*c)) continue;
    if (c->wbuf.size() > kMaxQueue) kill(*c, "not reading, output queue full");
  }
  dirty.clear();
}

// Writes what the socket takes; the rest waits for the fd to be writable.
bool Broker::write_out(Client &c) {
  size_t off = 0;
  while (off < c.wbuf.size()) {
    ssize_t n = ::send(c.fd, c.wbuf.data() + off, c.wbuf.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    kill(c, "write failed");
    return false;
  }
  c.wbuf.erase(0, off);
  // a burst's buffer is not kept around by an idle client
  if (c.wbuf.empty() && c.wbuf.capacity() > kKeepBuffer) std::string().swap(c.wbuf);
  if (c.out.capacity() > kKeepBuffer) std::string().swap(c.out);
  bool want = !c.wbuf.empty();
  if (want != c.want_write) {
    c.want_write = want;
    c.watch.add(loop::READ | (want ? unsigned{loop::WRITE} : 0u));
  }
  return true;
}

void Broker::on_io(Client &c, unsigned events) {
  if (events & loop::WRITE) {
    if (!write_out(c)) {
      flush();  // what kill() queued for others goes out now
      return;
    }
  }
  // Reads what is there (a bounded amount per wake-up, for fairness).
  char buf[65536];
  bool closed = false;
  for (int i = 0; i < 8; i++) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.rbuf.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    closed = true;
    break;
  }
  on_read(c);
  if (closed && !c.dead) {
    kill(c, "connection closed");
    flush();
  }
}

void Broker::kill(Client &c, const char *why) {
  if (c.dead) return;
  c.dead = true;
  if (std::strcmp(why, "connection closed") == 0)
    LOGDEBUG("ubusd: client %08x disconnected", c.id);
  else
    LOGWARN("ubusd: client %08x dropped: %s", c.id, why);
  c.watch.remove();
  ::close(c.fd);
  c.fd = -1;
  c.out.clear();
  c.wbuf.clear();
  // Calls in flight to this client end now; calls it made are forgotten.
  std::vector<uint32_t> ended;
  for (auto &[id, call] : calls) {
    if (call.owner == c.id) {
      if (Client *caller = client(call.caller)) status(*caller, call.caller_seq, STATUS_NOT_FOUND);
      ended.push_back(id);
    } else if (call.caller == c.id) {
      ended.push_back(id);
    }
  }
  for (uint32_t id : ended) calls.erase(id);
  for (uint32_t oid : c.subscriptions) {
    auto it = by_id.find(oid);
    if (it == by_id.end()) continue;
    it->second->subscribers.erase(c.id);
    if (it->second->subscribers.empty()) set_sub_state(*it->second, false);
  }
  c.subscriptions.clear();
  std::vector<uint32_t> objs(c.objects.begin(), c.objects.end());
  for (uint32_t oid : objs) {
    auto it = by_id.find(oid);
    if (it != by_id.end()) remove_object(*it->second);
  }
  auto it = clients.find(c.id);
  if (it != clients.end()) {
    graveyard.push_back(std::move(it->second));
    clients.erase(it);
  }
  if (!reaper.pending()) reaper.set(0);
}

void Broker::set_sub_state(Obj &o, bool active) {
  if (o.owner == nullptr) return;
  Blob b;
  b.add_u32("id", o.id);
  b.add_bool("active", active);
  send(*o.owner, SUB_STATE, 0, b);
}

void Broker::broadcast(const std::string &event, const Blob &data, const Client *sender) {
  for (auto &[id, c] : clients) {
    if (c.get() == sender || c->dead) continue;
    for (const EventReg &r : c->events) {
      if (!match(r.pattern, event)) continue;
      Blob b;
      b.add_u32("handler", r.handler);
      b.add_string("event", event);
      b.add_table("data", data);
      send(*c, EVENT, 0, b);
    }
  }
}

void Broker::remove_object(Obj &o) {
  uint32_t id = o.id;
  Blob gone;
  gone.add_u32("id", id);
  for (uint32_t sid : o.subscribers) {
    if (Client *s = client(sid)) {
      s->subscriptions.erase(id);
      send(*s, OBJ_GONE, 0, gone);
    }
  }
  Blob ev;
  ev.add_u32("id", id);
  ev.add_string("path", o.path);
  if (o.owner) o.owner->objects.erase(id);
  by_name.erase(o.path);
  by_id.erase(id);  // o is gone from here on
  broadcast("ubus.object.remove", ev, nullptr);
}

void Broker::lookup(Client &c, uint32_t seq, const Blob &body) {
  std::string pattern(get_str(body, "pattern"));
  auto one = [&](const Obj &o) {
    Blob b;
    b.add_u32("id", o.id);
    b.add_string("path", o.path);
    b.add_string("type", o.type);
    b.add_table("signature", o.signature);
    send(c, DATA, seq, b);
  };
  bool found = false;
  if (!pattern.empty() && pattern.back() == '*') {
    std::string prefix = pattern.substr(0, pattern.size() - 1);
    for (auto it = by_name.lower_bound(prefix); it != by_name.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      one(*it->second);
      found = true;
    }
  } else {
    auto it = by_name.find(pattern);
    if (it != by_name.end()) {
      one(*it->second);
      found = true;
    }
  }
  // listing everything succeeds on an empty bus too
  status(c, seq, found || pattern == "*" ? STATUS_OK : STATUS_NOT_FOUND);
}

void Broker::add_object(Client &c, uint32_t seq, const Blob &body) {
  std::string name(get_str(body, "name"));
  if (!valid_name(name)) {
    LOGWARN("ubusd: client %08x: invalid object name refused", c.id);
    status(c, seq, STATUS_INVALID_ARGUMENT);
    return;
  }
  if (by_name.count(name)) {
    LOGWARN("ubusd: client %08x: object \"%s\" exists already", c.id, name.c_str());
    status(c, seq, STATUS_INVALID_ARGUMENT);
    return;
  }
  auto o = std::make_unique<Obj>();
  do {
    o->id = ++next_object;
  } while (o->id == 0 || by_id.count(o->id));
  o->path = name;
  o->type = get_str(body, "type");
  o->signature.assign_trusted(get_table(body, "signature").bytes);
  o->owner = &c;
  uint32_t id = o->id;
  by_name[name] = o.get();
  by_id[id] = std::move(o);
  c.objects.insert(id);
  Blob r;
  r.add_u32("id", id);
  send(c, DATA, seq, r);
  status(c, seq, STATUS_OK);
  Blob ev;
  ev.add_u32("id", id);
  ev.add_string("path", name);
  broadcast("ubus.object.add", ev, nullptr);
}

void Broker::invoke(Client &c, uint32_t seq, const Blob &body) {
  auto it = by_id.find(get_u32(body, "id"));
  if (it == by_id.end() || it->second->owner == nullptr) {
    status(c, seq, STATUS_NOT_FOUND);
    return;
  }
  if (get_str(body, "method").empty()) {
    status(c, seq, STATUS_INVALID_ARGUMENT);
    return;
  }
  uint32_t cid;
  do {
    cid = ++next_call;
  } while (cid == 0 || calls.count(cid));
  Client &owner = *it->second->owner;
  calls[cid] = Call{c.id, seq, owner.id};
  // built afresh: the owner sees the real caller, never one the sender named
  Blob fwd;
  fwd.add_u32("id", it->second->id);
  fwd.add_string("method", get_str(body, "method"));
  auto data = body.find("data");
  if (data && data->type == TABLE) fwd.add(*data);
  else fwd.add_table("data", Blob());
  fwd.add_u32("caller", c.id);
  send(owner, INVOKE, cid, fwd);
}

// DATA or STATUS from an object's owner: passed on to the caller.
void Broker::answer(Client &c, uint16_t type, uint32_t seq, const Blob &body) {
  auto it = calls.find(seq);
  if (it == calls.end() || it->second.owner != c.id) return;  // late or foreign
  Call call = it->second;
  if (type == STATUS) calls.erase(it);
  if (Client *caller = client(call.caller)) send(*caller, type, call.caller_seq, body);
}

void Broker::handle(Client &c, uint16_t type, uint32_t seq, Blob &body) {
  switch (type) {
    case LOOKUP: lookup(c, seq, body); break;
    case ADD_OBJECT: add_object(c, seq, body); break;
    case REMOVE_OBJECT: {
      auto it = by_id.find(get_u32(body, "id"));
      if (it == by_id.end()) {
        status(c, seq, STATUS_NOT_FOUND);
      } else if (it->second->owner != &c) {
        status(c, seq, STATUS_PERMISSION_DENIED);
      } else {
        remove_object(*it->second);
        status(c, seq, STATUS_OK);
      }
      break;
    }
    case INVOKE: invoke(c, seq, body); break;
    case DATA:
    case STATUS: answer(c, type, seq, body); break;
    case EVENT_SEND: {
      std::string ev(get_str(body, "event"));
      if (ev.empty()) break;
      Blob data;
      data.assign_trusted(get_table(body, "data").bytes);
      broadcast(ev, data, &c);
      break;
    }
    case EVENT_REG: {
      std::string pattern(get_str(body, "pattern"));
      if (pattern.empty()) {
        status(c, seq, STATUS_INVALID_ARGUMENT);
        break;
      }
      c.events.push_back(EventReg{get_u32(body, "handler"), pattern});
      status(c, seq, STATUS_OK);
      break;
    }
    case EVENT_UNREG: {
      uint32_t h = get_u32(body, "handler");
      size_t before = c.events.size();
      std::erase_if(c.events, [h](const EventReg &r) { return r.handler == h; });
      status(c, seq, before == c.events.size() ? STATUS_NOT_FOUND : STATUS_OK);
      break;
    }
    case SUBSCRIBE: {
      auto it = by_id.find(get_u32(body, "id"));
      if (it == by_id.end()) {
        status(c, seq, STATUS_NOT_FOUND);
        break;
      }
      Obj &o = *it->second;
      bool first = o.subscribers.empty();
      o.subscribers.insert(c.id);
      c.subscriptions.insert(o.id);
      status(c, seq, STATUS_OK);
      if (first) set_sub_state(o, true);
      break;
    }
    case UNSUBSCRIBE: {
      auto it = by_id.find(get_u32(body, "id"));
      if (it == by_id.end() || !it->second->subscribers.erase(c.id)) {
        status(c, seq, STATUS_NOT_FOUND);
        break;
      }
      c.subscriptions.erase(it->first);
      status(c, seq, STATUS_OK);
      if (it->second->subscribers.empty()) set_sub_state(*it->second, false);
      break;
    }
    case NOTIFY: {
      auto it = by_id.find(get_u32(body, "id"));
      if (it == by_id.end() || it->second->owner != &c) break;
      for (uint32_t sid : it->second->subscribers)
        if (Client *s = client(sid)) send(*s, NOTIFY, 0, body);
      break;
    }
    default:
      LOGWARN("ubusd: client %08x: unknown message type %u", c.id, type);
      status(c, seq, STATUS_INVALID_COMMAND);
  }
}

void Broker::on_read(Client &c) {
  std::string &rb = c.rbuf;
  size_t off = c.rpos;
  Blob body;
  while (!c.dead && rb.size() - off >= kHeader) {
    Header h = read_header(rb.data() + off);
    if (h.zero != 0) {
      LOGERR("ubusd: client %08x: malformed frame header", c.id);
      kill(c, "malformed frame");
      break;
    }
    if (h.len > kMaxBody) {
      LOGERR("ubusd: client %08x: message of %u bytes over the limit of %u", c.id, h.len, kMaxBody);
      kill(c, "oversized message");
      break;
    }
    if (rb.size() - off - kHeader < h.len) break;
    std::string_view raw(rb.data() + off + kHeader, h.len);
    off += kHeader + h.len;
    if (!body.assign(raw)) {
      LOGERR("ubusd: client %08x: malformed message (type %u) refused", c.id, h.type);
      if (h.type != DATA && h.type != STATUS && h.type != EVENT_SEND && h.type != NOTIFY)
        status(c, h.seq, STATUS_INVALID_ARGUMENT);
      continue;
    }
    handle(c, h.type, h.seq, body);
  }
  if (!c.dead) {
    if (off == rb.size()) {
      rb.clear();
      if (rb.capacity() > kKeepBuffer) std::string().swap(rb);
      c.rpos = 0;
    } else if (off > 65536) {
      rb.erase(0, off);
      c.rpos = 0;
    } else {
      c.rpos = off;
    }
  }
  flush();
}

void Broker::accept_all() {
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) LOGERR("ubusd: accept: %s", std::strerror(errno));
      break;
    }
    auto c = std::make_unique<Client>();
    do {
      c->id = ++next_client;
    } while (c->id == 0 || clients.count(c->id));
    Client *cp = c.get();
    c->fd = fd;
    c->watch.fd = fd;
    c->watch.cb = [this, cp](loop::Fd &, unsigned events) { on_io(*cp, events); };
    if (c->watch.add(loop::READ) != 0) {
      ::close(fd);
      continue;
    }
    clients[c->id] = std::move(c);
    Blob hello;
    hello.add_u32("id", cp->id);
    send(*cp, HELLO, 0, hello);
  }
  flush();
}

}  // namespace

int broker_run(const std::string &path) {
  loop::init();
  // The socket's directory may not exist yet.
  for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
    ::mkdir(path.substr(0, p).c_str(), 0755);
  Broker b;
  b.path = path;
  b.lfd = loop::usock(loop::SOCK_UNIX | loop::SOCK_SERVER | loop::SOCK_NONBLOCK, path, "");
  if (b.lfd < 0) {
    LOGERR("ubusd: cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  b.listener.fd = b.lfd;
  b.listener.cb = [&b](loop::Fd &, unsigned) { b.accept_all(); };
  b.listener.add(loop::READ);
  b.reaper.cb = [&b](loop::Timeout &) { b.graveyard.clear(); };
  LOGINFO("ubusd: listening on %s", path.c_str());
  loop::run();
  b.listener.remove();
  ::close(b.lfd);
  ::unlink(path.c_str());
  for (auto &[id, c] : b.clients) {
    c->watch.remove();
    ::close(c->fd);
  }
  return 0;
}

}  // namespace bus
