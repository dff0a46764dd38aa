// Client of the message bus.
//
// A Context is one connection to the broker. Objects with method tables are
// registered on it, other objects are looked up and invoked, events are sent
// and received, objects are subscribed to. Asynchronous traffic is served
// from the event loop (loop::Fd); synchronous calls wait in poll() on the
// connection's own socket and queue whatever else arrives until they return,
// so they work before the loop runs and from inside handlers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blob.h"
#include "loop.h"

namespace bus {

enum Status : int {
  STATUS_OK = 0,
  STATUS_INVALID_COMMAND = 1,
  STATUS_INVALID_ARGUMENT = 2,
  STATUS_METHOD_NOT_FOUND = 3,
  STATUS_NOT_FOUND = 4,
  STATUS_NO_DATA = 5,
  STATUS_PERMISSION_DENIED = 6,
  STATUS_TIMEOUT = 7,
  STATUS_NOT_SUPPORTED = 8,
  STATUS_UNKNOWN_ERROR = 9,
  STATUS_CONNECTION_FAILED = 10,
  STATUS_NO_MEMORY = 11,
  STATUS_PARSE_ERROR = 12,
  STATUS_SYSTEM_ERROR = 13,
  STATUS_LAST = 14,
};

// Text of a status code ("Not found", ...).
const char *strerror(int status);

// The default socket: <root>/var/run/ubus/ubus.sock.
std::string default_socket();

class Context;

// An incoming call; copy it to reply later after defer().
struct Request {
  uint32_t seq = 0;     // the broker's number of this call
  uint32_t object = 0;  // id of the called object
  uint32_t caller = 0;  // connection id of the caller
  bool deferred = false;
  bool replied = false;
};

// Handler of a method: returns the final status. After ctx.defer(req) the
// return value is ignored and ctx.complete(req, status) ends the call later.
using Handler = std::function<int(Context &, Request &, const std::string &method, const Blob &msg)>;

struct Method {
  std::string name;
  std::vector<Policy> policy;  // argument signature (shown by look-ups)
  Handler handler;
};

struct Object {
  std::string name;
  std::string type;
  std::vector<Method> methods;
  // Told when the first subscriber arrives or the last one leaves.
  std::function<void(Context &, Object &)> on_subscribe;

  uint32_t id = 0;  // set by add_object
  bool has_subscribers = false;
};

// One result of a look-up.
struct ObjectInfo {
  std::string path;
  uint32_t id = 0;
  std::string type;
  Blob signature;  // table per method: argument name -> type (int32)
};

using DataCallback = std::function<void(const Blob &)>;
using CompleteCallback = std::function<void(int status)>;
using EventHandler = std::function<void(Context &, const std::string &event, const Blob &msg)>;
using NotifyHandler = std::function<void(Context &, uint32_t object, const std::string &type, const Blob &msg)>;
using RemoveHandler = std::function<void(Context &, uint32_t object)>;

// One message through the broker, as a monitor sees it.
struct MonitorMessage {
  uint32_t client = 0;  // the connection it went through
  uint32_t peer = 0;    // the other end: object, caller or client id (0: none)
  uint32_t seq = 0;
  uint16_t type = 0;    // the message type of the wire protocol
  bool sent = false;    // sent by the broker (else received from the client)
  uint32_t objid = 0;   // a reply to a call: the called object (else 0)
  Blob data;            // the message body
};
using MonitorHandler = std::function<void(Context &, const MonitorMessage &)>;

class Context {
 public:
  Context();
  ~Context();
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;

  // Connects (path empty: default_socket()) and attaches to the loop
  // (loop::init() is called). Returns a status.
  int connect(const std::string &path = {});
  bool connected() const { return fd_ >= 0; }
  void disconnect();
  // Writes out what is still queued for the broker, waiting up to timeout_ms
  // for the socket to take it (before an exit, so that nothing sent is
  // lost). True when nothing is left.
  bool drain(int timeout_ms);
  // Called once when the broker goes away.
  std::function<void(Context &)> on_disconnect;
  // This connection's id at the broker.
  uint32_t id() const { return client_id_; }

  // ---- objects ----
  // Registers an object (kept by reference: it must outlive its registration).
  int add_object(Object &obj);
  int remove_object(Object &obj);

  // ---- look-up ----
  // Calls cb for every object matching an exact name or a prefix pattern
  // ending in '*', in ascending byte order of the name. An empty pattern
  // lists every object and succeeds on an empty bus too.
  int lookup(const std::string &pattern, const std::function<void(const ObjectInfo &)> &cb);
  int lookup_id(const std::string &name, uint32_t &id);

  // ---- calls ----
  // timeout_ms: 0 waits without a limit; a negative one times out at once.
  // Synchronous: cb (may be empty) runs with the data reply inside the call.
  int invoke(uint32_t id, const std::string &method, const Blob &msg, const DataCallback &cb,
             int timeout_ms);
  // Asynchronous: data_cb with the data reply, then done with the status
  // (from the loop). Returns 0 when sent, or a status.
  int invoke_async(uint32_t id, const std::string &method, const Blob &msg, DataCallback data_cb,
                   CompleteCallback done, int timeout_ms);

  // Inside a handler: sends the data reply (one per call).
  int reply(Request &req, const Blob &msg);
  // Inside a handler: the reply comes later through reply()/complete().
  void defer(Request &req) { req.deferred = true; }
  // Ends a deferred call with its status.
  int complete(Request &req, int status);

  // ---- events ----
  // Sends an event; with confirm it waits for the broker's status (names
  // beginning "ubus." are the broker's own: permission denied).
  int send_event(const std::string &event, const Blob &msg, bool confirm = false);
  // Exact name or prefix pattern ending in '*'. Returns a handler id (> 0)
  // or a negative status. An event reaches a handler once, however many of
  // its patterns match, and only when it came after the registration.
  int register_event_handler(const std::string &pattern, EventHandler cb);
  // One more pattern for a handler.
  int add_event_pattern(int handler_id, const std::string &pattern);
  int unregister_event_handler(int handler_id);

  // ---- monitoring ----
  // Every message through the broker goes to cb from now on (the broker
  // allows it to root and to its own user). An empty cb stops it; what the
  // broker sent before it stopped still reaches the old cb.
  int monitor(MonitorHandler cb);

  // ---- subscriptions ----
  int subscribe(uint32_t id, NotifyHandler on_notify, RemoveHandler on_remove = {});
  int unsubscribe(uint32_t id);
  // Sends a notification to the subscribers of one of our objects.
  int notify(Object &obj, const std::string &type, const Blob &msg);

  // Internal: the time-outs of asynchronous calls.
  struct Pending;

 private:
  struct Frame {
    uint16_t type;
    uint32_t seq;
    Blob body;
    uint64_t rx = 0;  // arrival number
  };
  int send(uint16_t type, uint32_t seq, const Blob &body, bool now = true);
  bool flush(int wait_ms);
  int wait(uint32_t seq, const DataCallback &cb, int timeout_ms);
  int request(uint16_t type, const Blob &body, const DataCallback &cb = {});
  bool read_some(bool &got);
  bool next_frame(Frame &f);
  void on_fd(unsigned events);
  void dispatch_queue();
  void dispatch(Frame &f);
  void handle_invoke(Frame &f);
  void lost();
  void schedule();
  void finish_pending(uint32_t seq, int status);

  int fd_ = -1;
  uint32_t client_id_ = 0;
  uint32_t seq_ = 0;
  int next_handler_ = 1;
  std::string rbuf_;
  size_t rpos_ = 0;
  std::string wbuf_;
  loop::Fd watch_;
  unsigned watch_flags_ = 0;
  loop::Timeout kick_;
  std::deque<Frame> queue_;
  bool dispatching_ = false;
  std::map<uint32_t, Object *> objects_;
  struct EventPattern {
    std::string pattern;
    uint64_t since;  // events that arrived after this frame number
  };
  struct EventReg {
    std::vector<EventPattern> patterns;
    EventHandler cb;
  };
  std::map<int, EventReg> events_;
  uint64_t rx_count_ = 0;
  MonitorHandler monitor_;
  struct Sub {
    NotifyHandler on_notify;
    RemoveHandler on_remove;
  };
  std::map<uint32_t, Sub> subs_;
  std::map<uint32_t, std::unique_ptr<Pending>> pending_;
  std::shared_ptr<bool> alive_;
};

}  // namespace bus
