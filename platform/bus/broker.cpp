#include "broker.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "acl.h"
#include "bus.h"
#include "log.h"
#include "loop.h"
#include "proto.h"
#include "root.h"

namespace bus {

using namespace proto;

namespace {

// Output queued for one client of root or the broker's own user beyond
// this means it stopped reading: it is closed.
constexpr size_t kMaxQueue = 16u << 20;
static_assert(kMaxUserQueue >= kMaxBody + kHeader, "the largest message fits alone");
// Warnings any client may cause again and again: the first of each kind
// is a line of its own, the rest are counted in one line this often.
constexpr int64_t kNoiseLogMs = 60 * 1000;
// Ends the first line of a kind.
constexpr const char *kCounted = "; more like it are counted once a minute";
enum Noise { DROPPED, BAD_NAME, NAME_TAKEN, RESERVED_EVENT, UNKNOWN_TYPE, MALFORMED, kNoises };
// How the count of each kind is told.
constexpr const char *kNoiseCounted[kNoises] = {
    "events and notifications dropped for clients not reading",
    "objects with an invalid name refused",
    "objects refused whose name exists already",
    "events named as the broker's own refused",
    "messages of an unknown type refused",
    "malformed messages refused",
};
// Unfinished input of all clients together; above it the clients holding
// the most are dropped.
constexpr size_t kMaxInput = 32u << 20;
// Buffers above this size are released once empty.
constexpr size_t kKeepBuffer = 64u << 10;
// Buffers from this size on are mapped and unmapped on their own, so the
// memory of a burst goes back to the system when it is freed.
constexpr int kMmapThreshold = 256 << 10;
// Events from this size on are held once for all their receivers.
constexpr size_t kShareFrom = 4096;
// While out of descriptors, accepting is tried again this often.
constexpr int64_t kAcceptRetryMs = 1000;
// What one client may register: objects, event patterns, subscriptions,
// and the bytes of names, patterns and signatures they hold.
constexpr size_t kMaxObjects = 4096;
constexpr size_t kMaxPatterns = 4096;
constexpr size_t kMaxSubscriptions = 4096;
constexpr size_t kMaxHeldBytes = 16u << 20;
// The same for all connections of one user other than root and the
// broker's own together, so that more connections do not buy more.
constexpr size_t kMaxUserRegistrations = 8192;
constexpr size_t kMaxUserBytes = 16u << 20;
// A user's refused connections are logged at most once in this time.
constexpr auto kConnectionRefusalLog = std::chrono::minutes(1);
// A client that held more registrations than this gives its memory back
// to the system when it goes.
constexpr size_t kTrimAfter = 256;
// Refusals of one client that are logged; the rest are not.
constexpr unsigned kLoggedRefusals = 16;
// Refusals of all clients of one user logged in a minute; the rest are
// counted in one line a minute (a user may connect again and again).
constexpr unsigned kLoggedUserRefusals = 64;

// The primary group and the supplementary groups of the process at the
// other end of a socket, as they were when it connected.
std::vector<gid_t> peer_groups(int fd, gid_t primary) {
  std::vector<gid_t> groups(32);
  for (;;) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || len / sizeof(gid_t) <= groups.size()) {
      // then only the primary group counts; said once, not per client
      static bool said = false;
      if (!said)
        LOGWARN("ubusd: supplementary groups of clients unknown (%s): only their primary groups count",
                std::strerror(errno));
      said = true;
      groups.clear();
      break;
    }
    groups.resize(len / sizeof(gid_t));
  }
  groups.insert(groups.begin(), primary);
  return groups;
}

struct Client;

struct Obj {
  uint32_t id = 0;
  std::string path;
  std::string type;
  Blob signature;
  // the number of its type, shared by the objects of one client with the
  // same type name and methods (OpenWrt's "objtype")
  uint32_t type_id = 0;
  Client *owner = nullptr;
  std::set<uint32_t> subscribers;  // client ids
};

struct EventReg {
  uint32_t handler;
  std::string pattern;
};

// Queued output: a frame held once for several clients, or frames built for
// this client alone.
struct Chunk {
  std::shared_ptr<const std::string> shared;
  std::string own;
  const std::string &bytes() const { return shared ? *shared : own; }
};

struct Usage;

struct Client {
  uint32_t id = 0;
  int fd = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // gid and the supplementary groups the client had when it connected
  std::vector<gid_t> groups;
  // root or the broker's own user: not asked about in the access lists
  bool privileged = false;
  // names of uid and gid (empty when unknown), handed to the objects it calls
  std::string user, group;
  unsigned refusals = 0;
  // what its user holds together; none for root and the broker's own user
  Usage *usage = nullptr;
  bool dropping = false;  // messages were dropped for it (said once)
  bool overflow = false;  // a message it is owed was not queued: closed at the flush
  // registrations held (objects, patterns, subscriptions) and their bytes
  size_t held_regs = 0;
  size_t held_bytes = 0;
  loop::Fd watch;
  std::string rbuf;
  size_t rpos = 0;
  size_t held = 0;  // counted in the broker's input total
  // Output in order: chunks[head..], then tail; off: what of the first
  // part went out already.
  std::vector<Chunk> chunks;
  size_t head = 0;
  std::string tail;
  size_t off = 0;
  size_t queued = 0;  // bytes waiting
  bool want_write = false;
  bool dirty = false;
  bool dead = false;
  bool monitor = false;
  std::vector<EventReg> events;
  std::set<uint32_t> objects;
  std::set<uint32_t> subscriptions;
};

// What a client does to an object, as the access lists judge it.
enum class Use { SEE, CALL, SUBSCRIBE };

struct Call {
  uint32_t caller;      // client id
  uint32_t caller_seq;  // the caller's number of the call
  uint32_t owner;       // client id of the object's owner
  uint32_t object;      // the called object
};

// What the connections of one unprivileged user hold together.
struct Usage {
  size_t regs = 0;
  size_t bytes = 0;
  size_t connections = 0;
  size_t queued = 0;  // output waiting for its connections
  // connections refused since the last line that said so, and its time
  unsigned refused = 0;
  std::chrono::steady_clock::time_point said{};
  bool unused() const { return regs == 0 && bytes == 0 && connections == 0 && queued == 0; }
};

size_t object_bytes(const Obj &o) { return o.path.size() + o.type.size() + o.signature.bytes().size(); }

struct Broker {
  std::string path;
  std::string acl_dir;
  Acl acl;
  uid_t self = geteuid();
  std::unordered_map<uid_t, Usage> users;
  // names of the clients' uids and gids, read again with the access lists
  std::unordered_map<uid_t, std::string> user_names;
  std::unordered_map<gid_t, std::string> group_names;
  int lfd = -1;
  loop::Fd listener;
  bool listening = false;
  bool starved = false;  // out of descriptors: said once, accepting paused
  loop::Timeout accept_retry;
  loop::Timeout reaper;
  // warnings of each kind: whether the first was said, how many came
  // since the last line that counted them
  bool noise_said[kNoises] = {};
  size_t noise[kNoises] = {};
  // refusals of each user: lines said and refusals counted since the last
  // line that counted them
  struct Refused {
    unsigned said = 0;
    size_t more = 0;
  };
  std::unordered_map<uid_t, Refused> refused;
  loop::Timeout noise_log;
  bool first(Noise kind);
  void count_noise();
  uint32_t next_client = 0;
  uint32_t next_object = 0;
  uint32_t next_type = 0;
  std::unordered_map<uint32_t, size_t> types;  // type number -> its objects
  uint32_t next_call = 0;
  std::unordered_map<uint32_t, std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<Client>> graveyard;
  bool trim = false;  // a big buffer was freed: give memory back
  std::map<std::string, Obj *> by_name;  // byte order: look-up order
  std::unordered_map<uint32_t, std::unique_ptr<Obj>> by_id;
  std::unordered_map<uint32_t, Call> calls;
  std::vector<Client *> dirty;
  std::vector<uint32_t> monitors;  // client ids
  size_t input_total = 0;

  void accept_all();
  void pause_accepting(int err);
  void resume_accepting();
  void on_read(Client &c);
  void handle(Client &c, uint16_t type, uint32_t seq, Blob &body);
  void send(Client &c, uint16_t type, uint32_t seq, const Blob &body, uint32_t peer = 0, uint32_t objid = 0);
  void send_shared(Client &c, const std::shared_ptr<const std::string> &frame, uint16_t type,
                   const Blob &body, uint32_t peer);
  void queued(Client &c, size_t n);
  bool room(Client &c, uint16_t type, size_t n);
  void monitor(const Client &c, bool sent, uint16_t type, uint32_t seq, uint32_t peer, const Blob &body,
               uint32_t objid = 0);
  void status(Client &c, uint32_t seq, int st);
  void flush();
  bool write_out(Client &c);
  void consume(Client &c, size_t n);
  void on_io(Client &c, unsigned events);
  void kill(Client &c, const char *why, bool quiet = false);
  void count_input(Client &c);
  // A big buffer was freed: memory goes back to the system from the loop.
  void released() {
    trim = true;
    if (!reaper.pending()) reaper.set_real(0);
  }
  void bound_input();
  void broadcast(const std::string &event, const Blob &data, const Client *sender, const Obj *about = nullptr);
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
  void set_monitor(Client &c, uint32_t seq, const Blob &body);
  void event_reg(Client &c, uint32_t seq, const Blob &body);
  void subscribe(Client &c, uint32_t seq, const Blob &body);
  void load_acl();
  bool admit(uid_t uid);
  const std::string &user_name(uid_t uid) {
    auto [it, added] = user_names.try_emplace(uid);
    if (added)
      if (const passwd *pw = getpwuid(uid)) it->second = pw->pw_name;
    return it->second;
  }
  const std::string &group_name(gid_t gid) {
    auto [it, added] = group_names.try_emplace(gid);
    if (added)
      if (const group *gr = getgrgid(gid)) it->second = gr->gr_name;
    return it->second;
  }
  bool permitted(Client &c, AclOp op, std::string_view name);
  int reach(const Client &c, const Obj &o, Use use, std::string_view method = {}) const;
  int ask(Client &c, const Obj &o, Use use, std::string_view method = {});
  bool sees(const Client &c, const Obj &o) const { return reach(c, o, Use::SEE) == STATUS_OK; }
  // Whether the client may still hold its subscription to the object: the
  // lists are read again on SIGHUP, and what they no longer grant is heard
  // of no more.
  bool may_subscribe(const Client &c, const Obj &o) const { return reach(c, o, Use::SUBSCRIBE) == STATUS_OK; }
  bool may_hold(Client &c, const char *what, size_t have, size_t limit, size_t bytes);
  void hold(Client &c, ptrdiff_t regs, ptrdiff_t bytes);
  void refusal(Client &c, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
  uint32_t peer_of(const Client &c, uint16_t type, uint32_t seq, const Blob &body) const;
  // The object of the call that a DATA or STATUS from its owner answers.
  uint32_t reply_to(const Client &c, const Header &h) const {
    if (h.type != DATA && h.type != STATUS) return 0;
    auto it = calls.find(h.seq);
    return it != calls.end() && it->second.owner == c.id ? it->second.object : 0;
  }
};

void Broker::queued(Client &c, size_t n) {
  c.queued += n;
  if (c.usage != nullptr) c.usage->queued += n;
  if (!c.dirty) {
    c.dirty = true;
    dirty.push_back(&c);
  }
}

// objid: the called object, for a reply to a call (monitors show it).
void Broker::send(Client &c, uint16_t type, uint32_t seq, const Blob &body, uint32_t peer, uint32_t objid) {
  if (c.dead || !room(c, type, kHeader + body.bytes().size())) return;
  size_t before = c.tail.size();
  append_frame(c.tail, type, seq, body);
  queued(c, c.tail.size() - before);
  if (!monitors.empty()) monitor(c, true, type, seq, peer, body, objid);
}

void Broker::send_shared(Client &c, const std::shared_ptr<const std::string> &frame, uint16_t type,
                         const Blob &body, uint32_t peer) {
  if (c.dead || !room(c, type, frame->size())) return;
  // what was built for this client alone goes out first
  if (!c.tail.empty()) {
    if (c.off > 0 && c.head == c.chunks.size()) {
      c.tail.erase(0, c.off);
      c.off = 0;
    }
    c.chunks.push_back(Chunk{nullptr, std::move(c.tail)});
    c.tail = std::string();
  }
  c.chunks.push_back(Chunk{frame, {}});
  queued(c, frame->size());
  if (!monitors.empty()) monitor(c, true, type, 0, peer, body);
}

// Every frame through the broker, once for all monitors.
void Broker::monitor(const Client &c, bool sent, uint16_t type, uint32_t seq, uint32_t peer,
                     const Blob &body, uint32_t objid) {
  // a monitor over its limit is dropped at the next flush: nothing more for it
  auto takes = [this](uint32_t id) {
    Client *mc = client(id);
    return mc != nullptr && mc->queued <= kMaxQueue;
  };
  if (std::none_of(monitors.begin(), monitors.end(), takes)) return;
  Blob m;
  m.add_u32("client", c.id);
  m.add_u32("peer", peer);
  m.add_u32("seq", seq);
  m.add_u32("type", type);
  m.add_bool("send", sent);
  if (objid != 0) m.add_u32("objid", objid);
  m.add_table("data", body);
  auto frame = std::make_shared<const std::string>(proto::frame(MONITOR, 0, m));
  for (uint32_t id : monitors) {
    if (!takes(id)) continue;
    Client *mc = client(id);
    if (!mc->tail.empty()) {
      if (mc->off > 0 && mc->head == mc->chunks.size()) {
        mc->tail.erase(0, mc->off);
        mc->off = 0;
      }
      mc->chunks.push_back(Chunk{nullptr, std::move(mc->tail)});
      mc->tail = std::string();
    }
    mc->chunks.push_back(Chunk{frame, {}});
    queued(*mc, frame->size());
  }
}

void Broker::status(Client &c, uint32_t seq, int st) {
  Blob b;
  b.add_u32("status", static_cast<uint32_t>(st));
  send(c, STATUS, seq, b);
}

// Whether a message of n bytes may be queued for the client: always for
// root and the broker's own user (bounded at the flush), for any other
// client while what waits for its user stays within the bound. Past it an
// event or a notification is dropped, with one line for the client and
// then a count a minute; a client owed any other message is closed at the
// flush, with one line.
bool Broker::room(Client &c, uint16_t type, size_t n) {
  if (c.usage == nullptr) return true;
  if (c.overflow) return false;
  if (c.usage->queued + n <= kMaxUserQueue) return true;
  if (type != EVENT && type != NOTIFY) {
    c.overflow = true;
    queued(c, 0);  // to the flush, which closes it
    return false;
  }
  if (!c.dropping) {
    c.dropping = true;
    LOGWARN("ubusd: client %08x (uid %u) is not reading: %zu bytes wait for it, %zu for its user, the most "
            "a user may have waiting; events and notifications for it are dropped",
            c.id, static_cast<unsigned>(c.uid), c.queued, c.usage->queued);
    return false;
  }
  noise[DROPPED]++;
  if (!noise_log.pending()) noise_log.set_real(kNoiseLogMs);
  return false;
}

// Whether a warning of the kind is said (the first of it) or only counted.
bool Broker::first(Noise kind) {
  if (!noise_said[kind]) {
    noise_said[kind] = true;
    return true;
  }
  noise[kind]++;
  if (!noise_log.pending()) noise_log.set_real(kNoiseLogMs);
  return false;
}

// Once a minute: one line for each kind of warning counted, and for each
// user whose refusals were counted; then its refusals are said again.
void Broker::count_noise() {
  for (int k = 0; k < kNoises; k++) {
    if (noise[k] == 0) continue;
    LOGWARN("ubusd: %zu more %s in the last minute", noise[k], kNoiseCounted[k]);
    noise[k] = 0;
  }
  for (auto &[uid, r] : refused)
    if (r.more > 0)
      LOGWARN("ubusd: uid %u: %zu more refusals in the last minute", static_cast<unsigned>(uid), r.more);
  refused.clear();
}

// Hands the collected output to the sockets; a client whose queue grows past
// the limit is not reading and is dropped.
void Broker::flush() {
  for (size_t i = 0; i < dirty.size(); i++) {
    Client *c = dirty[i];
    c->dirty = false;
    if (c->dead) continue;
    if (c->overflow) {
      char why[160];
      std::snprintf(why, sizeof why, "not reading, %zu bytes wait for its user (uid %u), the most a user may have "
                    "waiting", c->usage->queued, static_cast<unsigned>(c->uid));
      kill(*c, why);
      continue;
    }
    if (!write_out(*c)) continue;
    if (c->queued > kMaxQueue) kill(*c, "not reading, output queue full");
  }
  dirty.clear();
}

// Drops n bytes that went out from the front of the queue.
void Broker::consume(Client &c, size_t n) {
  c.queued -= n;
  if (c.usage != nullptr) c.usage->queued -= n;
  while (n > 0 && c.head < c.chunks.size()) {
    size_t left = c.chunks[c.head].bytes().size() - c.off;
    if (n < left) {
      c.off += n;
      return;
    }
    n -= left;
    c.off = 0;
    c.chunks[c.head] = Chunk{};
    c.head++;
  }
  if (c.head == c.chunks.size() && c.head > 0) {
    c.chunks.clear();
    c.head = 0;
  }
  if (n > 0) c.off += n;  // into the tail
  if (c.head == c.chunks.size() && c.off >= c.tail.size() && c.off > 0) {
    c.tail.clear();
    c.off = 0;
  }
}

// Writes what the socket takes; the rest waits for the fd to be writable.
bool Broker::write_out(Client &c) {
  while (c.queued > 0) {
    ssize_t n;
    if (c.head == c.chunks.size()) {
      n = ::send(c.fd, c.tail.data() + c.off, c.tail.size() - c.off, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      iovec iov[64];
      size_t k = 0;
      size_t skip = c.off;
      for (size_t i = c.head; i < c.chunks.size() && k < 63; i++) {
        const std::string &b = c.chunks[i].bytes();
        iov[k++] = iovec{const_cast<char *>(b.data()) + skip, b.size() - skip};
        skip = 0;
      }
      if (k < 64 && c.head + k == c.chunks.size() && !c.tail.empty())
        iov[k++] = iovec{c.tail.data(), c.tail.size()};
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = k;
      n = ::sendmsg(c.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n > 0) {
      consume(c, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // a client that went away before reading its answer
    bool gone = n < 0 && (errno == EPIPE || errno == ECONNRESET);
    kill(c, gone ? "connection closed" : "write failed", gone);
    return false;
  }
  // a burst's buffer is not kept around by an idle client
  if (c.queued == 0 && c.tail.capacity() > kKeepBuffer) {
    std::string().swap(c.tail);
    released();
  }
  bool want = c.queued > 0;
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
    kill(c, "connection closed", true);
    flush();
  }
}

// quiet: the client went away by itself (a DEBUG line, not a warning).
void Broker::kill(Client &c, const char *why, bool quiet) {
  if (c.dead) return;
  c.dead = true;
  if (quiet)
    LOGDEBUG("ubusd: client %08x disconnected", c.id);
  else
    LOGWARN("ubusd: client %08x dropped: %s", c.id, why);
  c.watch.remove();
  ::close(c.fd);
  c.fd = -1;
  input_total -= c.held;
  c.held = 0;
  if (c.rbuf.capacity() > kKeepBuffer || c.queued > kKeepBuffer) trim = true;  // freed by the reaper
  c.chunks.clear();
  c.tail.clear();
  if (c.usage != nullptr) c.usage->queued -= c.queued;
  c.queued = 0;
  if (c.monitor) std::erase(monitors, c.id);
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
  // many small registrations leave the heap in pieces: trim it
  if (c.held_regs + objs.size() > kTrimAfter || c.held_bytes > kKeepBuffer) trim = true;
  hold(c, -static_cast<ptrdiff_t>(c.held_regs), -static_cast<ptrdiff_t>(c.held_bytes));
  if (!c.privileged) {
    auto u = users.find(c.uid);
    if (u != users.end() && u->second.connections > 0 && --u->second.connections == 0 && u->second.unused())
      users.erase(u);
    c.usage = nullptr;
  }
  auto it = clients.find(c.id);
  if (it != clients.end()) {
    graveyard.push_back(std::move(it->second));
    clients.erase(it);
  }
  if (!reaper.pending()) reaper.set_real(0);
  // a descriptor is free again: accepting goes on from the loop
  if (starved) accept_retry.set_real(0);
}

void Broker::set_sub_state(Obj &o, bool active) {
  if (o.owner == nullptr) return;
  Blob b;
  b.add_u32("id", o.id);
  b.add_bool("active", active);
  send(*o.owner, SUB_STATE, 0, b);
}

// An event goes once to every client with a matching pattern (the client
// hands it to its handlers); a big one is held once for all of them. about:
// the object the broker's own event tells of, which only the clients that
// see it hear of.
void Broker::broadcast(const std::string &event, const Blob &data, const Client *sender, const Obj *about) {
  std::shared_ptr<const std::string> frame;
  Blob body;
  for (auto &[id, c] : clients) {
    if (c.get() == sender || c->dead) continue;
    bool wanted = false;
    for (const EventReg &r : c->events) {
      if (match(r.pattern, event)) {
        wanted = true;
        break;
      }
    }
    if (!wanted || (about != nullptr && !sees(*c, *about))) continue;
    if (body.empty()) {
      body.add_string("event", event);
      body.add_table("data", data);
    }
    // small frames are cheaper copied than shared
    if (body.bytes().size() < kShareFrom) {
      send(*c, EVENT, 0, body);
      continue;
    }
    if (!frame) frame = std::make_shared<const std::string>(proto::frame(EVENT, 0, body));
    send_shared(*c, frame, EVENT, body, 0);
  }
}

void Broker::remove_object(Obj &o) {
  uint32_t id = o.id;
  Blob gone;
  gone.add_u32("id", id);
  for (uint32_t sid : o.subscribers) {
    if (Client *s = client(sid)) {
      if (s->subscriptions.erase(id)) hold(*s, -1, 0);
      if (sees(*s, o)) send(*s, OBJ_GONE, 0, gone);
    }
  }
  Blob ev;
  ev.add_u32("id", id);
  ev.add_string("path", o.path);
  if (o.owner && o.owner->objects.erase(id)) hold(*o.owner, -1, -static_cast<ptrdiff_t>(object_bytes(o)));
  if (auto t = types.find(o.type_id); t != types.end() && --t->second == 0) types.erase(t);
  broadcast("ubus.object.remove", ev, nullptr, &o);
  by_name.erase(o.path);
  by_id.erase(id);  // o is gone from here on
}

// A client other than root sees only the objects reach() shows it, with the
// methods it may call; a name or pattern that
// matches only objects hidden from it is not found, as one that matches
// nothing, so that it cannot tell they exist.
void Broker::lookup(Client &c, uint32_t seq, const Blob &body) {
  std::string pattern(get_str(body, "pattern"));
  bool found = false;
  auto one = [&](const Obj &o) {
    if (!sees(c, o)) return;
    found = true;
    Blob b;
    b.add_u32("id", o.id);
    b.add_string("path", o.path);
    b.add_string("type", o.type);
    b.add_u32("objtype", o.type_id);
    if (c.privileged) {
      b.add_table("signature", o.signature);
    } else {
      size_t sig = b.open_table("signature");
      for (const Attr &m : o.signature)
        if (reach(c, o, Use::CALL, m.name) == STATUS_OK) b.add(m);
      b.close(sig);
    }
    send(c, DATA, seq, b);
  };
  // no pattern: every object, which succeeds on an empty bus too
  if (pattern.empty()) {
    for (auto &[name, o] : by_name) one(*o);
    status(c, seq, STATUS_OK);
    return;
  }
  if (pattern.back() == '*') {
    std::string prefix = pattern.substr(0, pattern.size() - 1);
    for (auto it = by_name.lower_bound(prefix); it != by_name.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      one(*it->second);
    }
  } else {
    auto it = by_name.find(pattern);
    if (it != by_name.end()) {
      ask(c, *it->second, Use::SEE);
      one(*it->second);
    }
  }
  status(c, seq, found ? STATUS_OK : STATUS_NOT_FOUND);
}

void Broker::add_object(Client &c, uint32_t seq, const Blob &body) {
  std::string name(get_str(body, "name"));
  if (!valid_name(name)) {
    if (first(BAD_NAME)) LOGWARN("ubusd: client %08x: invalid object name refused%s", c.id, kCounted);
    status(c, seq, STATUS_INVALID_ARGUMENT);
    return;
  }
  if (!permitted(c, AclOp::PUBLISH, name)) {
    status(c, seq, STATUS_INVALID_ARGUMENT);
    return;
  }
  if (by_name.count(name)) {
    if (first(NAME_TAKEN)) LOGWARN("ubusd: client %08x: object \"%s\" exists already%s", c.id, name.c_str(), kCounted);
    status(c, seq, STATUS_INVALID_ARGUMENT);
    return;
  }
  Range sig = get_table(body, "signature");
  std::string_view type = get_str(body, "type");
  if (!may_hold(c, "objects", c.objects.size(), kMaxObjects, name.size() + type.size() + sig.bytes.size())) {
    status(c, seq, STATUS_NO_MEMORY);
    return;
  }
  auto o = std::make_unique<Obj>();
  do {
    o->id = ++next_object;
  } while (o->id == 0 || by_id.count(o->id));
  o->path = name;
  o->type = type;
  o->signature.assign_trusted(sig.bytes);
  o->owner = &c;
  for (uint32_t other : c.objects) {
    auto same = by_id.find(other);
    if (same != by_id.end() && same->second->type == o->type &&
        same->second->signature.bytes() == o->signature.bytes()) {
      o->type_id = same->second->type_id;
      break;
    }
  }
  if (o->type_id == 0) {
    do {
      o->type_id = ++next_type;
    } while (o->type_id == 0 || types.count(o->type_id));
  }
  types[o->type_id]++;
  uint32_t id = o->id, type_id = o->type_id;
  hold(c, 1, static_cast<ptrdiff_t>(object_bytes(*o)));
  by_name[name] = o.get();
  by_id[id] = std::move(o);
  c.objects.insert(id);
  Blob r;
  r.add_u32("id", id);
  r.add_u32("objtype", type_id);
  send(c, DATA, seq, r);
  status(c, seq, STATUS_OK);
  Blob ev;
  ev.add_u32("id", id);
  ev.add_string("path", name);
  broadcast("ubus.object.add", ev, nullptr, by_id[id].get());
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
  if (int st = ask(c, *it->second, Use::CALL, get_str(body, "method")); st != STATUS_OK) {
    status(c, seq, st);
    return;
  }
  uint32_t cid;
  do {
    cid = ++next_call;
  } while (cid == 0 || calls.count(cid));
  Client &owner = *it->second->owner;
  calls[cid] = Call{c.id, seq, owner.id, it->second->id};
  // built afresh: the owner sees the real caller, never one the sender named
  Blob fwd;
  fwd.add_u32("id", it->second->id);
  fwd.add_string("method", get_str(body, "method"));
  auto data = body.find("data");
  if (data && data->type == TABLE) fwd.add(*data);
  else fwd.add_table("data", Blob());
  fwd.add_u32("caller", c.id);
  if (!c.user.empty()) fwd.add_string("user", c.user);
  if (!c.group.empty()) fwd.add_string("group", c.group);
  send(owner, INVOKE, cid, fwd, c.id);
}

// DATA or STATUS from an object's owner: passed on to the caller.
void Broker::answer(Client &c, uint16_t type, uint32_t seq, const Blob &body) {
  auto it = calls.find(seq);
  if (it == calls.end() || it->second.owner != c.id) return;  // late or foreign
  Call call = it->second;
  if (type == STATUS) calls.erase(it);
  if (Client *caller = client(call.caller)) send(*caller, type, call.caller_seq, body, call.object, call.object);
}

// Monitors see every message; only root and the broker's own user may.
void Broker::set_monitor(Client &c, uint32_t seq, const Blob &body) {
  if (!c.privileged) {
    status(c, seq, STATUS_PERMISSION_DENIED);
    return;
  }
  auto a = body.find("active");
  bool on = a && a->boolean();
  if (on && !c.monitor) monitors.push_back(c.id);
  if (!on && c.monitor) std::erase(monitors, c.id);
  c.monitor = on;
  status(c, seq, STATUS_OK);
}

void Broker::event_reg(Client &c, uint32_t seq, const Blob &body) {
  std::string_view pattern = get_str(body, "pattern");
  if (pattern.empty()) {
    status(c, seq, STATUS_INVALID_ARGUMENT);
    return;
  }
  if (!permitted(c, AclOp::LISTEN, pattern)) {
    status(c, seq, STATUS_PERMISSION_DENIED);
    return;
  }
  if (!may_hold(c, "event patterns", c.events.size(), kMaxPatterns, pattern.size())) {
    status(c, seq, STATUS_NO_MEMORY);
    return;
  }
  c.events.push_back(EventReg{get_u32(body, "handler"), std::string(pattern)});
  hold(c, 1, static_cast<ptrdiff_t>(pattern.size()));
  status(c, seq, STATUS_OK);
}

void Broker::subscribe(Client &c, uint32_t seq, const Blob &body) {
  auto it = by_id.find(get_u32(body, "id"));
  if (it == by_id.end()) {
    status(c, seq, STATUS_NOT_FOUND);
    return;
  }
  Obj &o = *it->second;
  if (int st = ask(c, o, Use::SUBSCRIBE); st != STATUS_OK) {
    status(c, seq, st);
    return;
  }
  if (!c.subscriptions.count(o.id)) {
    if (!may_hold(c, "subscriptions", c.subscriptions.size(), kMaxSubscriptions, 0)) {
      status(c, seq, STATUS_NO_MEMORY);
      return;
    }
    c.subscriptions.insert(o.id);
    hold(c, 1, 0);
  }
  bool first = o.subscribers.empty();
  o.subscribers.insert(c.id);
  status(c, seq, STATUS_OK);
  if (first) set_sub_state(o, true);
}

// One line for each of the first refusals of a client, and of its user in
// a minute, then silence for the client and a count a minute for the user:
// neither a client nor one connecting again and again floods the log.
void Broker::refusal(Client &c, const char *fmt, ...) {
  if (++c.refusals > kLoggedRefusals) return;
  Refused &r = refused[c.uid];
  if (r.said >= kLoggedUserRefusals) {
    r.more++;
    if (!noise_log.pending()) noise_log.set_real(kNoiseLogMs);
    return;
  }
  r.said++;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  char more[96] = "";
  if (r.said == kLoggedUserRefusals)
    std::snprintf(more, sizeof more, "; further refusals of uid %u are counted once a minute",
                  static_cast<unsigned>(c.uid));
  else if (c.refusals == kLoggedRefusals)
    std::snprintf(more, sizeof more, "; further refusals of this client are not logged");
  LOGWARN("ubusd: client %08x (uid %u): %s%s", c.id, static_cast<unsigned>(c.uid), text, more);
}

// Root and the broker's own user may do everything; any other client what
// the access lists grant its user or group. For sending, listening and
// registering objects: objects themselves are judged by reach().
bool Broker::permitted(Client &c, AclOp op, std::string_view name) {
  if (c.privileged) return true;
  if (acl.allows(c.uid, c.groups, op, name)) return true;
  refusal(c, "%s \"%.*s\" refused by the access lists", acl_op_name(op), static_cast<int>(name.size()),
          name.data());
  return false;
}

// The one judge of what a client reaches of an object, by every way in
// (look-ups and listings, calls, subscriptions and their notifications,
// removals, the broker's events about it): STATUS_OK; STATUS_NOT_FOUND when
// the object is hidden from the client, which then cannot tell it from one
// that does not exist, and for a subscription not granted on an object it
// sees (as OpenWrt's broker answers); STATUS_PERMISSION_DENIED for a method
// not granted on an object it sees.
int Broker::reach(const Client &c, const Obj &o, Use use, std::string_view method) const {
  if (c.privileged) return STATUS_OK;
  if (!acl.shows(c.uid, c.groups, o.path, o.signature)) return STATUS_NOT_FOUND;
  if (use == Use::CALL && !acl.allows(c.uid, c.groups, AclOp::CALL, o.path, method)) return STATUS_PERMISSION_DENIED;
  if (use == Use::SUBSCRIBE && !acl.allows(c.uid, c.groups, AclOp::SUBSCRIBE, o.path)) return STATUS_NOT_FOUND;
  return STATUS_OK;
}

// reach() for a request of the client: a refusal is logged.
int Broker::ask(Client &c, const Obj &o, Use use, std::string_view method) {
  int st = reach(c, o, use, method);
  if (st == STATUS_OK) return st;
  if (use == Use::CALL)
    refusal(c, "call of \"%s\" method \"%.*s\" refused by the access lists", o.path.c_str(),
            static_cast<int>(method.size()), method.data());
  else
    refusal(c, "%s \"%s\" refused by the access lists", use == Use::SUBSCRIBE ? "subscribe" : "look-up of",
            o.path.c_str());
  return st;
}

// Whether a client holding `have` registrations of a kind may take one more
// of `bytes`: within its own limits and, unless privileged, its user's.
bool Broker::may_hold(Client &c, const char *what, size_t have, size_t limit, size_t bytes) {
  if (have >= limit) {
    refusal(c, "registration refused: %zu %s is the limit of a client", limit, what);
    return false;
  }
  if (c.held_bytes + bytes > kMaxHeldBytes) {
    refusal(c, "registration refused: its registrations would hold more than %zu bytes", kMaxHeldBytes);
    return false;
  }
  if (c.privileged) return true;
  auto it = users.find(c.uid);
  if (it == users.end()) return true;
  if (it->second.regs >= kMaxUserRegistrations || it->second.bytes + bytes > kMaxUserBytes) {
    refusal(c, "registration refused: its user holds %zu registrations of %zu bytes, the limit of a user",
            it->second.regs, it->second.bytes);
    return false;
  }
  return true;
}

// Counts registrations taken (positive) or given up (negative) for the
// client and, unless privileged, its user.
void Broker::hold(Client &c, ptrdiff_t regs, ptrdiff_t bytes) {
  c.held_regs = static_cast<size_t>(static_cast<ptrdiff_t>(c.held_regs) + regs);
  c.held_bytes = static_cast<size_t>(static_cast<ptrdiff_t>(c.held_bytes) + bytes);
  if (c.privileged || (regs == 0 && bytes == 0)) return;
  Usage &u = users[c.uid];
  u.regs = static_cast<size_t>(static_cast<ptrdiff_t>(u.regs) + regs);
  u.bytes = static_cast<size_t>(static_cast<ptrdiff_t>(u.bytes) + bytes);
  if (u.unused()) users.erase(c.uid);
}

// Counts a new connection of an unprivileged user; false (and a line now
// and then, however many come) when the user holds as many as it may.
bool Broker::admit(uid_t uid) {
  Usage &u = users[uid];
  if (u.connections < kMaxUserConnections) {
    u.connections++;
    return true;
  }
  u.refused++;
  auto now = std::chrono::steady_clock::now();
  if (u.said == std::chrono::steady_clock::time_point{} || now - u.said >= kConnectionRefusalLog) {
    if (u.refused == 1)
      LOGWARN("ubusd: uid %u holds %zu connections, the most one user may hold: a new one is refused",
              static_cast<unsigned>(uid), kMaxUserConnections);
    else
      LOGWARN("ubusd: uid %u holds %zu connections, the most one user may hold: %u new ones refused since "
              "the last line",
              static_cast<unsigned>(uid), kMaxUserConnections, u.refused);
    u.said = now;
    u.refused = 0;
  }
  return false;
}

void Broker::load_acl() {
  user_names.clear();
  group_names.clear();
  size_t n = acl.load(acl_dir);
  LOGINFO("ubusd: %zu access list entries from %s", n, acl_dir.c_str());
}

// The other end of a message a client sent, as monitors show it.
uint32_t Broker::peer_of(const Client &, uint16_t type, uint32_t seq, const Blob &body) const {
  switch (type) {
    case INVOKE:
    case NOTIFY: return get_u32(body, "id");
    // the event and monitor requests, as calls of the broker's objects 1 and 3
    case EVENT_SEND:
    case EVENT_REG: return 1;
    case MONITOR: return 3;
    case DATA:
    case STATUS: {
      auto it = calls.find(seq);
      return it == calls.end() ? 0 : it->second.caller;
    }
    default: return 0;
  }
}

void Broker::handle(Client &c, uint16_t type, uint32_t seq, Blob &body) {
  switch (type) {
    case LOOKUP: lookup(c, seq, body); break;
    case ADD_OBJECT: add_object(c, seq, body); break;
    case REMOVE_OBJECT: {
      auto it = by_id.find(get_u32(body, "id"));
      // an object hidden from the client is not found, as one that is gone
      if (it == by_id.end() || (it->second->owner != &c && !sees(c, *it->second))) {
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
      int st = STATUS_OK;
      if (ev.empty()) {
        st = STATUS_INVALID_ARGUMENT;
      } else if (ev.compare(0, 5, "ubus.") == 0) {
        // the broker's own events cannot be faked
        if (first(RESERVED_EVENT)) LOGWARN("ubusd: client %08x: event \"%s\" refused%s", c.id, ev.c_str(), kCounted);
        st = STATUS_PERMISSION_DENIED;
      } else if (!permitted(c, AclOp::SEND, ev)) {
        st = STATUS_PERMISSION_DENIED;
      } else {
        Blob data;
        data.assign_trusted(get_table(body, "data").bytes);
        broadcast(ev, data, &c);
      }
      if (seq != 0) status(c, seq, st);
      break;
    }
    case EVENT_REG: event_reg(c, seq, body); break;
    case EVENT_UNREG: {
      uint32_t h = get_u32(body, "handler");
      size_t before = c.events.size();
      size_t bytes = 0;
      std::erase_if(c.events, [h, &bytes](const EventReg &r) {
        if (r.handler != h) return false;
        bytes += r.pattern.size();
        return true;
      });
      hold(c, -static_cast<ptrdiff_t>(before - c.events.size()), -static_cast<ptrdiff_t>(bytes));
      status(c, seq, before == c.events.size() ? STATUS_NOT_FOUND : STATUS_OK);
      break;
    }
    case SUBSCRIBE: subscribe(c, seq, body); break;
    case UNSUBSCRIBE: {
      auto it = by_id.find(get_u32(body, "id"));
      if (it == by_id.end() || !it->second->subscribers.erase(c.id)) {
        status(c, seq, STATUS_NOT_FOUND);
        break;
      }
      if (c.subscriptions.erase(it->first)) hold(c, -1, 0);
      // a subscription to an object hidden since is dropped all the same,
      // but the object is not found
      status(c, seq, sees(c, *it->second) ? STATUS_OK : STATUS_NOT_FOUND);
      if (it->second->subscribers.empty()) set_sub_state(*it->second, false);
      break;
    }
    case NOTIFY: {
      auto it = by_id.find(get_u32(body, "id"));
      if (it == by_id.end() || it->second->owner != &c) break;
      for (uint32_t sid : it->second->subscribers)
        if (Client *s = client(sid); s && may_subscribe(*s, *it->second)) send(*s, NOTIFY, 0, body, c.id);
      break;
    }
    case MONITOR: set_monitor(c, seq, body); break;
    default:
      if (first(UNKNOWN_TYPE)) LOGWARN("ubusd: client %08x: unknown message type %u%s", c.id, type, kCounted);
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
      if (first(MALFORMED)) LOGERR("ubusd: client %08x: malformed message (type %u) refused%s", c.id, h.type, kCounted);
      if (h.type != DATA && h.type != STATUS && h.type != EVENT_SEND && h.type != NOTIFY)
        status(c, h.seq, STATUS_INVALID_ARGUMENT);
      continue;
    }
    if (!monitors.empty()) monitor(c, false, h.type, h.seq, peer_of(c, h.type, h.seq, body), body, reply_to(c, h));
    handle(c, h.type, h.seq, body);
  }
  if (!c.dead) {
    if (off == rb.size()) {
      rb.clear();
      if (rb.capacity() > kKeepBuffer) {
        std::string().swap(rb);
        released();
      }
      c.rpos = 0;
    } else if (off > 65536) {
      rb.erase(0, off);
      c.rpos = 0;
    } else {
      c.rpos = off;
    }
    count_input(c);
  }
  flush();
  bound_input();
}

// What a client holds of unfinished input counts against the total.
void Broker::count_input(Client &c) {
  size_t now = c.rbuf.empty() ? 0 : c.rbuf.capacity();
  input_total = input_total - c.held + now;
  c.held = now;
}

// Over the total: the clients holding the most are dropped first.
void Broker::bound_input() {
  while (input_total > kMaxInput) {
    Client *big = nullptr;
    for (auto &[id, c] : clients)
      if (!c->dead && (big == nullptr || c->held > big->held)) big = c.get();
    if (big == nullptr || big->held == 0) break;
    LOGWARN("ubusd: client %08x holds %zu bytes of unfinished messages; the broker's input of %zu "
            "bytes is over its limit",
            big->id, big->held, input_total);
    kill(*big, "too much unfinished input");
    flush();
  }
}

void Broker::pause_accepting(int err) {
  if (!starved) LOGERR("ubusd: accept: %s; new clients wait until a descriptor is free", std::strerror(err));
  starved = true;
  if (listening) listener.remove();
  listening = false;
  accept_retry.set_real(kAcceptRetryMs);
}

void Broker::resume_accepting() {
  if (listening) return;
  accept_retry.cancel();
  listening = listener.add(loop::READ) == 0;
  accept_all();
}

void Broker::accept_all() {
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        starved = false;  // every waiting client was taken
        break;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pause_accepting(errno);
        break;
      }
      LOGERR("ubusd: accept: %s", std::strerror(errno));
      break;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    // a client whose credentials are unknown counts as a user of its own
    uid_t uid = known ? cred.uid : static_cast<uid_t>(-1);
    bool privileged = known && (cred.uid == 0 || cred.uid == self);
    if (!privileged && !admit(uid)) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Client>();
    do {
      c->id = ++next_client;
    } while (c->id == 0 || clients.count(c->id));
    Client *cp = c.get();
    c->fd = fd;
    c->uid = uid;
    c->privileged = privileged;
    if (!privileged) c->usage = &users[uid];
    if (known) {
      c->gid = cred.gid;
      c->user = user_name(cred.uid);
      c->group = group_name(cred.gid);
      c->groups = peer_groups(fd, cred.gid);
    }
    c->watch.fd = fd;
    c->watch.cb = [this, cp](loop::Fd &, unsigned events) { on_io(*cp, events); };
    if (c->watch.add(loop::READ) != 0) {
      if (!privileged) {
        auto u = users.find(uid);
        if (--u->second.connections == 0 && u->second.unused()) users.erase(u);
      }
      ::close(fd);
      continue;
    }
    clients[c->id] = std::move(c);
    Blob hello;
    hello.add_u32("id", cp->id);
    send(*cp, HELLO, 0, hello, cp->id);
  }
  flush();
}

}  // namespace

int broker_run(const std::string &path, const std::string &acl_dir) {
  loop::init();
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
#endif
  // The socket's directory may not exist yet.
  for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
    ::mkdir(path.substr(0, p).c_str(), 0755);
  Broker b;
  b.path = path;
  b.acl_dir = acl_dir;
  b.load_acl();
  // SIGHUP reads the access lists again: watched before the socket shows the
  // broker ready, so that a reload right after the start cannot end it.
  static uv_signal_t hup;
  uv_signal_init(loop::uv(), &hup);
  hup.data = &b;
  uv_signal_start(
      &hup, [](uv_signal_t *h, int) { static_cast<Broker *>(h->data)->load_acl(); }, SIGHUP);
  // read and write for every local process, whatever the umask
  mode_t old = ::umask(0111);
  b.lfd = loop::usock(loop::SOCK_UNIX | loop::SOCK_SERVER | loop::SOCK_NONBLOCK, path, "");
  int err = errno;
  ::umask(old);
  if (b.lfd < 0) {
    if (err == EADDRINUSE)
      LOGERR("ubusd: another broker answers on %s already; not starting", path.c_str());
    else
      LOGERR("ubusd: cannot listen on %s: %s", path.c_str(), std::strerror(err));
    uv_signal_stop(&hup);
    return -1;
  }
  b.listener.fd = b.lfd;
  b.listener.cb = [&b](loop::Fd &, unsigned) { b.accept_all(); };
  b.listening = b.listener.add(loop::READ) == 0;
  b.accept_retry.cb = [&b](loop::Timeout &) { b.resume_accepting(); };
  b.noise_log.cb = [&b](loop::Timeout &) { b.count_noise(); };
  b.reaper.cb = [&b](loop::Timeout &) {
    b.graveyard.clear();
    if (b.trim) station::give_back_memory();
    b.trim = false;
  };
  LOGINFO("ubusd: listening on %s", path.c_str());
  loop::run();
  uv_signal_stop(&hup);
  if (b.listening) b.listener.remove();
  ::close(b.lfd);
  ::unlink(path.c_str());
  for (auto &[id, c] : b.clients) {
    c->watch.remove();
    ::close(c->fd);
  }
  return 0;
}

}  // namespace bus
