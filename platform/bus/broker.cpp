#include "broker.h"

#include <errno.h>
#include <grp.h>
#include <poll.h>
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
// Output is held in blocks: frames from kShareFrom on each in one of its
// own, smaller ones together in blocks of up to kBlock, so that what a
// client's output holds stays close to what waits for it.
constexpr size_t kBlock = 64u << 10;
// Frames from this size on are built once, and an event is held once for
// all its receivers.
constexpr size_t kShareFrom = 4096;
static_assert(kMaxOthersOutput >= kMaxBody + kHeader + kBlock, "the largest message fits alone");
static_assert(kMaxOthersInput >= kMaxBody + kHeader, "the largest message fits alone");
// Warnings any client may cause again and again, one limiter each: the
// first of a minute is a line of its own, the rest of that minute are
// counted in one line (a minute of the loop's time: shorter in tests).
constexpr int64_t kNoiseLogMs = 60 * 1000;
// Ends a line of such a kind.
constexpr const char *kCounted = "; more like it are counted once a minute";
enum Noise {
  DROPPED,
  BAD_NAME,
  NAME_TAKEN,
  RESERVED_EVENT,
  UNKNOWN_TYPE,
  MALFORMED,
  NOT_READING,
  BAD_FRAME,
  TOO_MUCH_INPUT,
  WRITE_FAILED,
  ACCEPT_FAILED,
  kNoises,
  GONE = kNoises,  // a client that went away by itself: no warning
};
// How the count of each kind is told, and at which level.
constexpr const char *kNoiseCounted[kNoises] = {
    "ubusd: events and notifications dropped for clients not reading",
    "ubusd: objects with an invalid name refused",
    "ubusd: objects refused whose name exists already",
    "ubusd: events named as the broker's own refused",
    "ubusd: messages of an unknown type refused",
    "ubusd: malformed messages refused",
    "ubusd: clients dropped for not reading",
    "ubusd: clients dropped for a malformed or oversized frame",
    "ubusd: clients dropped for holding too much unfinished input",
    "ubusd: clients dropped when a write to them failed",
    "ubusd: failures to accept a client",
};
constexpr int kNoiseLevel[kNoises] = {
    LOG_LEVEL_WARN, LOG_LEVEL_WARN, LOG_LEVEL_WARN, LOG_LEVEL_WARN, LOG_LEVEL_WARN,
    LOG_LEVEL_ERR,  LOG_LEVEL_WARN, LOG_LEVEL_WARN, LOG_LEVEL_WARN, LOG_LEVEL_WARN, LOG_LEVEL_ERR,
};
// What is read of a client of another user than root and the broker's own
// at one turn.
constexpr size_t kOthersRead = 512;
// Unfinished input of all clients together; above it the clients holding
// the most are dropped.
constexpr size_t kMaxInput = 32u << 20;
// An empty output or input buffer of a client of root or the broker's own
// user is kept up to this size; any other client's is released, so that
// idle clients hold nothing of the bounds of their output and input.
// Buffers above it are given back to the system once freed.
constexpr size_t kKeepBuffer = 64u << 10;
// Buffers from this size on are mapped and unmapped on their own, so the
// memory of a burst goes back to the system when it is freed.
constexpr int kMmapThreshold = 256 << 10;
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
  bool call = false;  // a call of a client of another user than root and the broker's own
  const std::string &bytes() const { return shared ? *shared : own; }
};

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
  // A message it is owed was not queued, or its output was given up to
  // make room for others: closed at the flush. waited: what waited for it
  // then; evicted: for room.
  bool overflow = false;
  bool evicted = false;
  size_t waited = 0;
  // registrations held (objects, patterns, subscriptions) and their bytes
  size_t held_regs = 0;
  size_t held_bytes = 0;
  loop::Fd watch;
  // the start of an unfinished message
  std::string rbuf;
  // While its calls wait (paused), what it sent from the first of them on;
  // it is not read meanwhile.
  std::string pending;
  bool paused = false;
  size_t held = 0;   // the memory of rbuf and pending, as counted in the broker's input totals
  size_t calls = 0;  // its calls in flight
  // Output in order: chunks[head..], then tail; off: what of the first
  // part went out already. The chunks that went out are taken off once
  // they are half of them, so that a queue that never empties holds no
  // more than what waits.
  std::vector<Chunk> chunks;
  size_t head = 0;
  std::string tail;
  size_t off = 0;
  size_t queued = 0;  // bytes waiting
  // memory of chunks[head..]: built for it alone, and held with others
  size_t own_chunks = 0;
  size_t shared_chunks = 0;
  // what its own output holds (own chunks and tail), as counted in the
  // broker's total; for clients of other users than root and its own
  size_t own_counted = 0;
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

// A call in flight, until its owner answers it or goes (a caller that went
// meanwhile gets nothing).
struct Call {
  uint32_t caller;      // client id
  uint32_t caller_seq;  // the caller's number of the call
  uint32_t owner;       // client id of the object's owner
  uint32_t object;      // the called object
  bool others;          // made by a client of another user than root and the broker's own
};

// What the connections of one unprivileged user hold together.
struct Usage {
  size_t regs = 0;
  size_t bytes = 0;
  size_t connections = 0;
  // connections refused since the last line that said so, and its time
  unsigned refused = 0;
  std::chrono::steady_clock::time_point said{};
  bool unused() const { return regs == 0 && bytes == 0 && connections == 0; }
};

// Heap memory of a buffer (none while it fits in the string itself).
size_t heap(const std::string &s) {
  static const size_t inside = std::string().capacity();
  return s.capacity() > inside ? s.capacity() : 0;
}

// What a call waiting in its owner's queue holds.
size_t call_bytes(const Chunk &chunk) { return heap(chunk.own) + sizeof(Chunk); }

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
  // warnings of each kind
  log_limiter noise[kNoises];
  Broker() {
    for (int k = 0; k < kNoises; k++) {
      noise[k].what = kNoiseCounted[k];
      noise[k].period_ms = kNoiseLogMs / loop::time_scale();
    }
  }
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
  // memory of unfinished input: of all clients, of those of users other
  // than root and the broker's own
  size_t input_total = 0;
  size_t others_input = 0;
  // Memory of the output waiting for clients of users other than root and
  // the broker's own: what was built for each alone, and the frames held
  // for several (counted once, however many of them hold it).
  size_t others_own = 0;
  size_t others_shared = 0;
  // calls of such clients that wait to be read by the objects' owners, in
  // bytes, and that are in flight; clients whose calls wait for room,
  // resumed from the loop
  size_t others_calls = 0;
  size_t others_in_flight = 0;
  std::vector<uint32_t> waiting;
  loop::Timeout resumer;
  std::unordered_map<const std::string *, size_t> shared_holders;
  size_t others_output() const { return others_own + others_shared; }

  void accept_all();
  void pause_accepting(int err);
  void resume_accepting();
  void take_input(Client &c, const char *p, size_t n);
  bool frame_ok(Client &c, const Header &h);
  void process(Client &c, const Header &h, std::string_view raw);
  bool input_room(Client &c, size_t grow);
  bool must_wait(const Client &c, const Header &h) const;
  void hold_back(Client &c, const char *p, size_t n);
  void resume();
  void watch(Client &c);
  void end_call(const Call &call);
  void handle(Client &c, uint16_t type, uint32_t seq, Blob &body);
  void send(Client &c, uint16_t type, uint32_t seq, const Blob &body, uint32_t peer = 0, uint32_t objid = 0,
            bool call = false);
  void send_shared(Client &c, const std::shared_ptr<const std::string> &frame, uint16_t type,
                   const Blob &body, uint32_t peer);
  void queued(Client &c, size_t n);
  bool room(Client &c, uint16_t type, size_t own, const std::string *shared = nullptr);
  void doom(Client &c, bool evicted);
  void append(Client &c, uint16_t type, uint32_t seq, const Blob &body, size_t n, bool call);
  void seal(Client &c);
  void push_chunk(Client &c, Chunk chunk);
  void drop_chunk(Client &c, Chunk &chunk);
  void release_output(Client &c);
  void recount(Client &c);
  void monitor(const Client &c, bool sent, uint16_t type, uint32_t seq, uint32_t peer, const Blob &body,
               uint32_t objid = 0);
  void status(Client &c, uint32_t seq, int st);
  void flush();
  bool write_out(Client &c);
  void consume(Client &c, size_t n);
  void on_io(Client &c, unsigned events);
  void kill(Client &c, Noise kind, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
  void count_input(Client &c);
  // A big buffer was freed: memory goes back to the system from the loop.
  void released() {
    trim = true;
    if (!reaper.pending()) reaper.set_real(0);
  }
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
  if (!c.dirty) {
    c.dirty = true;
    dirty.push_back(&c);
  }
}

// Counts again what the client's own output holds in the total of the
// clients of other users than root and the broker's own.
void Broker::recount(Client &c) {
  if (c.privileged) return;
  size_t now = c.own_chunks + heap(c.tail);
  others_own = others_own - c.own_counted + now;
  c.own_counted = now;
}

void Broker::push_chunk(Client &c, Chunk chunk) {
  if (chunk.shared) {
    c.shared_chunks += chunk.shared->size();
    if (!c.privileged && shared_holders[chunk.shared.get()]++ == 0) others_shared += chunk.shared->size();
  } else {
    c.own_chunks += heap(chunk.own);
  }
  if (chunk.call) others_calls += call_bytes(chunk);
  c.chunks.push_back(std::move(chunk));
}

// Frees a chunk that went out or is given up.
void Broker::drop_chunk(Client &c, Chunk &chunk) {
  if (chunk.shared) {
    c.shared_chunks -= chunk.shared->size();
    if (!c.privileged) {
      auto it = shared_holders.find(chunk.shared.get());
      if (--it->second == 0) {
        others_shared -= chunk.shared->size();
        shared_holders.erase(it);
      }
    }
  } else {
    c.own_chunks -= heap(chunk.own);
  }
  if (chunk.call) {
    others_calls -= call_bytes(chunk);
    // room for calls that wait
    if (!waiting.empty() && !resumer.pending()) resumer.set_real(0);
  }
  // its buffer goes now (assigning an empty string would keep it)
  chunk.shared.reset();
  std::string().swap(chunk.own);
  chunk.call = false;
}

// What was built into the tail goes out before what is queued next.
void Broker::seal(Client &c) {
  if (c.tail.empty()) return;
  if (c.off > 0 && c.head == c.chunks.size()) {
    c.tail.erase(0, c.off);
    c.off = 0;
  }
  push_chunk(c, Chunk{nullptr, std::move(c.tail)});
  c.tail = std::string();
}

// The tail's capacity for `need` bytes: twice that, within a block.
size_t tail_capacity(size_t need) { return std::max(need, std::min(2 * need, kBlock)); }

// Appends a frame of n bytes: below kShareFrom to the tail (a full tail
// becomes a block of its own first), else in a chunk of its own; a call of
// a client of another user than root and the broker's own too, so that it
// is counted until it went out.
void Broker::append(Client &c, uint16_t type, uint32_t seq, const Blob &body, size_t n, bool call) {
  if (n >= kShareFrom || call) {
    seal(c);
    push_chunk(c, Chunk{nullptr, proto::frame(type, seq, body), call});
  } else {
    // bytes at the tail's start that went out already
    size_t sent = c.head == c.chunks.size() ? c.off : 0;
    if (c.tail.size() + n > c.tail.capacity()) {
      if (c.tail.size() - sent + n > kBlock) {
        seal(c);
        sent = 0;
      }
      std::string grown;
      grown.reserve(tail_capacity(c.tail.size() - sent + n));
      grown.append(c.tail, sent, std::string::npos);
      c.tail.swap(grown);
      if (sent > 0) c.off = 0;
    }
    append_frame(c.tail, type, seq, body);
  }
  recount(c);
  queued(c, n);
}

// objid: the called object, for a reply to a call (monitors show it); call:
// the frame is a call of a client of another user than root and the
// broker's own.
void Broker::send(Client &c, uint16_t type, uint32_t seq, const Blob &body, uint32_t peer, uint32_t objid,
                  bool call) {
  if (c.dead) return;
  size_t n = kHeader + body.bytes().size();
  if (!c.privileged) {
    // what the frame adds to the memory the client's output holds
    size_t grow = n;
    if (n < kShareFrom && !call) {
      size_t sent = c.head == c.chunks.size() ? c.off : 0;
      grow = c.tail.size() + n <= c.tail.capacity() ? 0
             : c.tail.size() - sent + n > kBlock ? tail_capacity(n)
                                                  : tail_capacity(c.tail.size() - sent + n) - heap(c.tail);
    }
    if (!room(c, type, grow)) return;
  }
  append(c, type, seq, body, n, call);
  if (!monitors.empty()) monitor(c, true, type, seq, peer, body, objid);
}

void Broker::send_shared(Client &c, const std::shared_ptr<const std::string> &frame, uint16_t type,
                         const Blob &body, uint32_t peer) {
  if (c.dead || !room(c, type, 0, frame.get())) return;
  seal(c);
  push_chunk(c, Chunk{frame, {}});
  recount(c);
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
    seal(*mc);
    push_chunk(*mc, Chunk{frame, {}});
    queued(*mc, frame->size());
  }
}

void Broker::status(Client &c, uint32_t seq, int st) {
  Blob b;
  b.add_u32("status", static_cast<uint32_t>(st));
  send(c, STATUS, seq, b);
}

// Whether a message may be queued for the client: always for root and the
// broker's own user (bounded at the flush); for any other client while
// what its output holds stays within kMaxOthersOutput, and what the output
// of all of them holds too. own: what the message adds to the client's own
// output; shared: a frame held for several clients, counted once in the
// total. When the total is short and the client reads (nothing waits for
// it and its socket takes more), the clients of others with the most
// waiting are closed to make room. Past
// the bound an event or a notification is dropped, and a client owed any
// other message is closed at the flush.
bool Broker::room(Client &c, uint16_t type, size_t own, const std::string *shared) {
  if (c.privileged) return true;
  if (c.overflow) return false;
  size_t frame = shared ? shared->size() : 0;
  auto total = [&] {
    return others_output() + own + (shared && !shared_holders.count(shared) ? frame : 0);
  };
  if (c.own_counted + c.shared_chunks + own + frame <= kMaxOthersOutput) {
    // a client reads when nothing of its output waits and its socket takes more
    auto reads = [&c] {
      pollfd p{c.fd, POLLOUT, 0};
      return c.queued == 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
    };
    while (total() > kMaxOthersOutput && reads()) {
      Client *big = nullptr;
      for (auto &[id, d] : clients) {
        if (d->dead || d->privileged || d->overflow || d->queued == 0 || d.get() == &c) continue;
        if (big == nullptr || d->own_counted + d->shared_chunks > big->own_counted + big->shared_chunks)
          big = d.get();
      }
      if (big == nullptr) break;
      doom(*big, true);
    }
    if (total() <= kMaxOthersOutput) return true;
  }
  if (type != EVENT && type != NOTIFY) {
    doom(c, false);
    return false;
  }
  if (first(DROPPED))
    LOGWARN("ubusd: client %08x (uid %u) is not reading: %zu bytes wait for it, %zu for all clients of users "
            "other than root, the most they may have waiting; events and notifications for it are dropped%s",
            c.id, static_cast<unsigned>(c.uid), c.queued, others_output(), kCounted);
  return false;
}

// The client's output is given up and it is closed at the flush.
void Broker::doom(Client &c, bool evicted) {
  c.overflow = true;
  c.evicted = evicted;
  c.waited = c.queued;
  release_output(c);
  queued(c, 0);  // to the flush, which closes it
}

// Frees everything the client's output holds.
void Broker::release_output(Client &c) {
  for (size_t i = c.head; i < c.chunks.size(); i++) drop_chunk(c, c.chunks[i]);
  std::vector<Chunk>().swap(c.chunks);
  c.head = 0;
  std::string().swap(c.tail);
  c.off = 0;
  c.queued = 0;
  recount(c);
}

// Whether a warning of the kind is said (the first of a minute) or only
// counted.
bool Broker::first(Noise kind) {
  if (log_limiter_take(&noise[kind], kNoiseLevel[kind], log_monotonic_ms())) return true;
  if (!noise_log.pending()) noise_log.set(kNoiseLogMs);
  return false;
}

// Once a minute: the count of each kind of warning whose minute ended, and
// one line for each user whose refusals were counted; then its refusals
// are said again.
void Broker::count_noise() {
  bool counting = false;
  for (int k = 0; k < kNoises; k++) {
    log_limiter_flush(&noise[k], kNoiseLevel[k], log_monotonic_ms());
    counting = counting || noise[k].counted > 0;
  }
  for (auto &[uid, r] : refused)
    if (r.more > 0)
      LOGWARN("ubusd: uid %u: %zu more refusals in the last minute", static_cast<unsigned>(uid), r.more);
  refused.clear();
  // a count whose minute has not ended yet is told at the next turn
  if (counting) noise_log.set(kNoiseLogMs);
}

// Hands the collected output to the sockets; a client whose queue grows past
// the limit is not reading and is dropped.
void Broker::flush() {
  for (size_t i = 0; i < dirty.size(); i++) {
    Client *c = dirty[i];
    c->dirty = false;
    if (c->dead) continue;
    if (c->overflow) {
      if (c->evicted)
        kill(*c, NOT_READING, "not reading, %zu bytes waited for it, the most of the clients of users other "
             "than root, and room was needed for one that reads", c->waited);
      else
        kill(*c, NOT_READING, "not reading, %zu bytes wait for it, %zu for all clients of users other than "
             "root, the most they may have waiting, and it is owed an answer", c->waited, others_output());
      continue;
    }
    if (!write_out(*c)) continue;
    if (c->queued > kMaxQueue) kill(*c, NOT_READING, "not reading, output queue full");
  }
  dirty.clear();
}

// Drops n bytes that went out from the front of the queue.
void Broker::consume(Client &c, size_t n) {
  c.queued -= n;
  while (n > 0 && c.head < c.chunks.size()) {
    size_t left = c.chunks[c.head].bytes().size() - c.off;
    if (n < left) {
      c.off += n;
      n = 0;
      break;
    }
    n -= left;
    c.off = 0;
    drop_chunk(c, c.chunks[c.head]);
    c.head++;
  }
  if (c.head == c.chunks.size()) {
    c.chunks.clear();
    c.head = 0;
  } else if (c.head >= 64 && 2 * c.head >= c.chunks.size()) {
    c.chunks.erase(c.chunks.begin(), c.chunks.begin() + static_cast<ptrdiff_t>(c.head));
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
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) kill(c, GONE, "connection closed");
    else kill(c, WRITE_FAILED, "write failed: %s", n < 0 ? std::strerror(errno) : "nothing written");
    return false;
  }
  // an idle client keeps no buffer of a burst
  if (c.queued == 0 && heap(c.tail) > (c.privileged ? kKeepBuffer : 0)) {
    if (c.tail.capacity() > kKeepBuffer) released();
    std::string().swap(c.tail);
  }
  if (c.queued == 0 && !c.privileged) std::vector<Chunk>().swap(c.chunks);
  recount(c);
  bool want = c.queued > 0;
  if (want != c.want_write) {
    c.want_write = want;
    watch(c);
  }
  return true;
}

// Read while its calls do not wait; written while output waits.
void Broker::watch(Client &c) {
  c.watch.add((c.paused ? 0u : unsigned{loop::READ}) | (c.want_write ? unsigned{loop::WRITE} : 0u));
}

void Broker::on_io(Client &c, unsigned events) {
  if (events & loop::WRITE) {
    if (!write_out(c)) {
      flush();  // what kill() queued for others goes out now
      return;
    }
  }
  // Reads what is there, a bounded amount per wake-up so that a client
  // sending again and again does not hold up the others (less for a client
  // of another user than root and the broker's own); a client to be closed
  // is read no more.
  char buf[65536];
  const size_t size = c.privileged ? sizeof buf : kOthersRead;
  bool closed = false;
  for (int i = 0; i < (c.privileged ? 8 : 1) && !c.dead && !c.overflow && !c.paused; i++) {
    ssize_t n = ::recv(c.fd, buf, size, MSG_DONTWAIT);
    if (n > 0) {
      take_input(c, buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < size) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    closed = true;
    break;
  }
  if (closed && !c.dead) kill(c, GONE, "connection closed");
  flush();
}

// kind: the limiter of its line; GONE: the client went away by itself (a
// DEBUG line, not a warning).
void Broker::kill(Client &c, Noise kind, const char *fmt, ...) {
  if (c.dead) return;
  c.dead = true;
  if (kind == GONE) {
    LOGDEBUG("ubusd: client %08x disconnected", c.id);
  } else if (first(kind)) {
    char why[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    LOGWARN("ubusd: client %08x (uid %u) dropped: %s%s", c.id, static_cast<unsigned>(c.uid), why, kCounted);
  }
  c.watch.remove();
  ::close(c.fd);
  c.fd = -1;
  // its buffers go now, so that the memory they held counts no more
  if (c.rbuf.capacity() > kKeepBuffer || c.pending.capacity() > kKeepBuffer || c.queued > kKeepBuffer) released();
  std::string().swap(c.rbuf);
  std::string().swap(c.pending);
  count_input(c);
  release_output(c);
  if (c.monitor) std::erase(monitors, c.id);
  // Calls in flight to this client end now; calls it made stay in flight
  // until their owners answer (to nobody) or go, so that what the owners
  // still have to do is counted.
  std::vector<uint32_t> ended;
  for (auto &[id, call] : calls) {
    if (call.owner != c.id) continue;
    if (Client *caller = client(call.caller)) status(*caller, call.caller_seq, STATUS_NOT_FOUND);
    end_call(call);
    ended.push_back(id);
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
  calls[cid] = Call{c.id, seq, owner.id, it->second->id, !c.privileged};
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
  c.calls++;
  if (!c.privileged) others_in_flight++;
  send(owner, INVOKE, cid, fwd, c.id, 0, !c.privileged);
}

// DATA or STATUS from an object's owner: passed on to the caller.
void Broker::answer(Client &c, uint16_t type, uint32_t seq, const Blob &body) {
  auto it = calls.find(seq);
  if (it == calls.end() || it->second.owner != c.id) return;  // late or foreign
  Call call = it->second;
  if (type == STATUS) {
    calls.erase(it);
    end_call(call);
  }
  if (Client *caller = client(call.caller)) send(*caller, type, call.caller_seq, body, call.object, call.object);
}

// A call ended: calls that wait for it may go on.
void Broker::end_call(const Call &call) {
  if (call.others) others_in_flight--;
  if (Client *c = client(call.caller)) c->calls--;
  if (!waiting.empty() && !resumer.pending()) resumer.set_real(0);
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
    if (!noise_log.pending()) noise_log.set(kNoiseLogMs);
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

// Takes n bytes a client sent: whole messages are handled straight from
// them, the start of an unfinished one is kept in c.rbuf, which grows as
// the message comes (to its size at most).
void Broker::take_input(Client &c, const char *p, size_t n) {
  std::string &rb = c.rbuf;
  while (n > 0 && !c.dead && !c.overflow) {
    if (rb.empty() && n >= kHeader) {
      Header h = read_header(p);
      if (!frame_ok(c, h)) return;
      if (n - kHeader >= h.len) {
        if (must_wait(c, h)) return hold_back(c, p, n);
        process(c, h, std::string_view(p + kHeader, h.len));
        p += kHeader + h.len;
        n -= kHeader + h.len;
        continue;
      }
    }
    // an unfinished message: its header first (held in the string itself)
    if (rb.size() < kHeader) {
      size_t k = std::min(n, kHeader - rb.size());
      rb.append(p, k);
      p += k;
      n -= k;
      if (rb.size() < kHeader || !frame_ok(c, read_header(rb.data()))) break;
    }
    Header h = read_header(rb.data());
    size_t want = kHeader + h.len;
    size_t take = std::min(n, want - rb.size());
    if (rb.size() + take > rb.capacity()) {
      // doubled, up to the message's size
      size_t cap = std::max(rb.size() + take, std::min(2 * rb.capacity(), want));
      if (!input_room(c, cap - heap(rb))) return;
      std::string grown;
      grown.reserve(cap);
      grown.append(rb);
      rb.swap(grown);
      count_input(c);
    }
    rb.append(p, take);
    p += take;
    n -= take;
    if (rb.size() < want) break;
    if (must_wait(c, h)) {
      c.pending.swap(rb);
      return hold_back(c, p, n);
    }
    process(c, h, std::string_view(rb.data() + kHeader, h.len));
    if (c.dead) return;
    rb.clear();
    if (heap(rb) > (c.privileged ? kKeepBuffer : 0)) {
      if (rb.capacity() > kKeepBuffer) released();
      std::string().swap(rb);
      count_input(c);
    }
  }
}

// Whether a message of the client is a call that waits: a client of
// another user than root and the broker's own has at most kMaxClientCalls
// calls in flight, all such clients together kMaxOthersCalls, and their
// calls that wait to be read by the objects' owners hold at most
// kMaxOthersCallBytes (a call that finds none waiting goes, whatever its
// size).
bool Broker::must_wait(const Client &c, const Header &h) const {
  if (c.privileged || h.type != INVOKE) return false;
  return c.calls >= kMaxClientCalls || others_in_flight >= kMaxOthersCalls ||
         (others_calls > 0 && others_calls + kHeader + h.len > kMaxOthersCallBytes);
}

// The client's calls wait: what it sent from the first of them on (in
// c.pending already, and the n bytes at p) is kept, and it is read no
// more until they may go on.
void Broker::hold_back(Client &c, const char *p, size_t n) {
  size_t grow = c.pending.size() + n > c.pending.capacity() ? c.pending.size() + n - heap(c.pending) : 0;
  if (grow > 0 && !input_room(c, grow)) return;
  c.pending.append(p, n);
  count_input(c);
  c.paused = true;
  waiting.push_back(c.id);
  watch(c);
}

// Clients whose calls waited take their turn again, in the order they
// came; one whose calls must still wait waits on.
void Broker::resume() {
  std::vector<uint32_t> ids;
  ids.swap(waiting);
  for (size_t i = 0; i < ids.size(); i++) {
    Client *c = client(ids[i]);
    if (c == nullptr || !c->paused) continue;
    if (c->calls >= kMaxClientCalls || others_in_flight >= kMaxOthersCalls) {
      waiting.push_back(c->id);
      continue;
    }
    c->paused = false;
    std::string in;
    in.swap(c->pending);
    take_input(*c, in.data(), in.size());
    if (c->dead) continue;
    count_input(*c);
    if (!c->paused) watch(*c);
  }
  flush();
}

// A frame's header: false (and the client closed) when it is malformed or
// announces a message over the limit.
bool Broker::frame_ok(Client &c, const Header &h) {
  if (h.zero != 0) {
    kill(c, BAD_FRAME, "malformed frame header");
    return false;
  }
  if (h.len > kMaxBody) {
    kill(c, BAD_FRAME, "message of %u bytes over the limit of %u", h.len, kMaxBody);
    return false;
  }
  return true;
}

// One whole message of a client.
void Broker::process(Client &c, const Header &h, std::string_view raw) {
  Blob body;
  if (!body.assign(raw)) {
    if (first(MALFORMED)) LOGERR("ubusd: client %08x: malformed message (type %u) refused%s", c.id, h.type, kCounted);
    if (h.type != DATA && h.type != STATUS && h.type != EVENT_SEND && h.type != NOTIFY)
      status(c, h.seq, STATUS_INVALID_ARGUMENT);
    return;
  }
  if (!monitors.empty()) monitor(c, false, h.type, h.seq, peer_of(c, h.type, h.seq, body), body, reply_to(c, h));
  handle(c, h.type, h.seq, body);
}

// What a client holds of unfinished input counts against the totals.
void Broker::count_input(Client &c) {
  size_t now = heap(c.rbuf) + heap(c.pending);
  input_total = input_total - c.held + now;
  if (!c.privileged) others_input = others_input - c.held + now;
  c.held = now;
}

// Whether a client's unfinished input may grow by `grow` bytes: within the
// broker's total and, for a client of another user than root and the
// broker's own, within the total of such clients. Over it the clients
// holding the most are dropped first: this one, when it would.
bool Broker::input_room(Client &c, size_t grow) {
  for (;;) {
    bool others = !c.privileged && others_input + grow > kMaxOthersInput;
    if (!others && input_total + grow <= kMaxInput) return true;
    Client *big = &c;
    for (auto &[id, d] : clients)
      if (!d->dead && (!others || !d->privileged) && d->held > big->held + (big == &c ? grow : 0)) big = d.get();
    size_t total = others ? others_input : input_total;
    kill(*big, TOO_MUCH_INPUT, "holds %zu bytes of unfinished messages; the %s of %zu bytes is over its limit",
         big->held + (big == &c ? grow : 0),
         others ? "input of the clients of users other than root" : "broker's input", total + grow);
    if (big == &c) return false;
  }
}

void Broker::pause_accepting(int err) {
  // clients that connect again and again may run the broker out of
  // descriptors again and again: said once a minute at most
  if (!starved && first(ACCEPT_FAILED))
    LOGERR("ubusd: accept: %s; new clients wait until a descriptor is free%s", std::strerror(err), kCounted);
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
      if (first(ACCEPT_FAILED)) LOGERR("ubusd: accept: %s%s", std::strerror(errno), kCounted);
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
  b.resumer.cb = [&b](loop::Timeout &) { b.resume(); };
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
