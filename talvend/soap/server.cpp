// The SOAP server of the backend link: the central system's requests to the
// charging points on local_port, each collected whole on the event loop,
// then parsed and answered by the generated dispatcher and the handlers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <climits>
#include <filesystem>
#include <list>
#include <vector>
#include <memory>

#include "authorization.h"
#include "connectors.h"
#include "talvend.h"
#include "talvendfsm.h"
#include "ocppchargingpointfsm.h"
#include "talvend_events.h"
#include "talvend_invokes.h"
#include "chargingpoint.h"
#include "log.h"
#include "ocpp_forms.h"
#include "stop_reason.h"
#include "metervalue_interval.h"
#include "tessalora.h"
#include "util.h"
#include "onliner.h"
#include "queue.h"
#include "root.h"
#include <sys/wait.h>
#if TALVEND_OCPP != 15
#include "services.h"
#endif
#include "soap.h"
#include "soap_internal.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"
#include "wsaapi.h"

namespace {

// Connections at once; when all are taken, a new one takes the slot of the
// one that has waited longest for its request (free_a_slot).
constexpr size_t kMaxConnections = 8;
// An identity may have at most 31 characters: frame_begin refuses a longer one, and log lines cut
// what they print to the same length.
constexpr size_t kIdentityMax = 31;
// The expiry given to a local list entry that comes without one. It lies below 2147483647, so it
// still fits a signed 32-bit time.
constexpr time_t kDefaultExpiry = 2145916799;  // 2037-12-31 23:59:59 UTC

// One accepted connection, owner of its descriptor and its soap context. It is a node of conns and
// must not move: ctx->user, the timer callback and the lookup in on_conn go by its address or that
// of its watch.
struct server_conn {
  struct soap *ctx = nullptr;
  int fd = -1;
  loop::Fd watch;
  loop::Timeout timer;
  std::string in, out;
  // in_off is how far the engine has read the request, out_off how much of the reply the kernel
  // has taken. Neither buffer is shortened as it is used up.
  size_t in_off = 0, out_off = 0;
  bool served = false;  // the reply is written; close once it is out
  bool exit_after_reply = false;  // the process ends once the reply is out
  std::string from;     // the peer's address
  // The context's objects go first, then its temporary data, then the context itself. The watch is
  // removed before the close, so the loop is not left polling a number that a later accept may
  // reuse.
  ~server_conn() {
    if (ctx) {
      soap_destroy(ctx);
      soap_end(ctx);
      soap_free(ctx);
    }
    watch.remove();
    if (fd >= 0) ::close(fd);
  }
};

// The template context: it carries the hooks and the WS-Addressing plug-in and is copied for a new
// connection. Null while the server is stopped.
struct soap *listening = nullptr;
loop::Fd listener;
int listen_port = 0;
// In the order of acceptance, since new ones go to the back; free_a_slot relies on this to find
// the one that has waited longest.
std::list<server_conn> conns;

// Null for the listening context, whose user is null, which is why the hooks test the result
// before using it.
server_conn *conn_of(struct soap *s) { return static_cast<server_conn *>(s->user); }

// Erasing the node runs the destructor, so c is dangling once this returns. A caller that still
// needs a field must copy it first, as flush does with exit_after_reply.
void close_conn(server_conn *c) {
  LOGINFO("Connection closed");
  conns.remove_if([c](const server_conn &x) { return &x == c; });
}

// ---- hooks of the listening context, inherited by each copy ----

SOAP_SOCKET hook_open(struct soap *, const char *, const char *, int) {
  // With no socket returned, an attempt by the engine to connect outwards fails; answers go back
  // over the connection that was accepted.
  LOGINFO("%s", "ubox_io_services_open");
  return SOAP_INVALID_SOCKET;
}
// Accepting is the work of server_cb, so the engine gets no socket from here.
SOAP_SOCKET hook_accept(struct soap *, SOAP_SOCKET, struct sockaddr *, int *) { return SOAP_INVALID_SOCKET; }
// When the engine closes, the connection is merely marked. The reply is still in the out buffer at
// that point, and the descriptor must stay open until flush has sent it.
int hook_close(struct soap *s) {
  if (server_conn *c = conn_of(s)) c->served = true;
  return SOAP_OK;
}
int hook_closesocket(struct soap *s, SOAP_SOCKET) { return hook_close(s); }
int hook_shutdownsocket(struct soap *s, SOAP_SOCKET, int) { return hook_close(s); }
// The engine's writes are collected in memory and reported as successful, so a handler is not held
// up by a slow peer. The actual sending is left to flush.
int hook_send(struct soap *s, const char *bytes, size_t n) {
  if (server_conn *c = conn_of(s)) c->out.append(bytes, n);
  return SOAP_OK;
}
// Feeds the engine from the collected request. With 100 bytes collected and room for 64, the calls
// return 64, then 36, then 0, which the engine takes as the end of input.
size_t hook_recv(struct soap *s, char *buf, size_t n) {
  server_conn *c = conn_of(s);
  if (!c) return 0;
  size_t k = std::min(n, c->in.size() - c->in_off);
  std::memcpy(buf, c->in.data() + c->in_off, k);
  c->in_off += k;
  return k;
}

// Writes the reply; once all of it is out (or the peer is gone) the
// connection ends.
void flush(server_conn *c) {
  // send may take only a part, so the loop goes on from out_off until the buffer is out or the
  // kernel can take no more.
  while (c->out_off < c->out.size()) {
    // With MSG_NOSIGNAL a peer that has gone shows up as an error here; without it the resulting
    // SIGPIPE would by default end the whole process.
    ssize_t n = ::send(c->fd, c->out.data() + c->out_off, c->out.size() - c->out_off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The kernel's buffer is full. The connection stays, and on_conn calls flush again on the
      // next write event, which resumes at out_off.
      c->watch.add(loop::WRITE);
      return;
    }
    // On another error the rest of the reply is dropped and the connection is closed below. A
    // requested exit still takes place.
    if (n < 0) break;
    c->out_off += static_cast<size_t>(n);
  }
  // Copied now because close_conn destroys c.
  bool exit_now = c->exit_after_reply;
  close_conn(c);
  if (exit_now) {
    LOGINFO("reply sent: exit for a restart");
    loop::end();
    std::exit(0);
  }
}

// Reads what the peer sent and serves the request once it is whole. False
// while the connection still waits for the rest of its request; true once
// it is served or closed.
bool take_request(server_conn *c) {
  // The descriptor does not block, so the loop reads until the kernel has nothing more. What a
  // request still lacks is added to the same buffer by a later call.
  char buf[16384];
  bool eof = false;
  for (;;) {
    ssize_t n = ::read(c->fd, buf, sizeof buf);
    if (n > 0) {
      c->in.append(buf, static_cast<size_t>(n));
      if (c->in.size() > kSoapReplyMax) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the peer has finished sending, and a real read error is treated alike.
    // EAGAIN merely means that nothing more is there yet, so eof stays false.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) eof = true;
    break;
  }
  // Decides what becomes of the bytes so far: an incomplete request leaves watch and timer as they
  // are, a malformed one closes the connection without an answer, and the rest goes on to be
  // served.
  int f = soap_request_framing(c->in, eof);
  if (f == SOAP_FRAME_MORE) return false;
  if (f == SOAP_FRAME_ERROR) {
    LOGERR("bad request of %d bytes from the central system", static_cast<int>(c->in.size()));
    close_conn(c);
    return true;
  }
  // The timer limits the wait for the request. Left running, it could close the connection while
  // the reply is still going out.
  c->timer.cancel();
  // Runs the request to its end in this call: the engine reads through hook_recv, the dispatcher
  // calls a handler, and the answer gathers in out through hook_send. After an error, whatever out
  // holds is still sent.
  if (soap_serve(c->ctx) != SOAP_OK) LOGERR("soap serve error %d", c->ctx->error);
  LOGINFO("request served");
  // From here on on_conn flushes instead of reading, and free_a_slot passes over this connection.
  c->served = true;
  c->watch.remove();
  c->watch.add(loop::WRITE);
  // flush may destroy c, so nothing after this line may touch it.
  flush(c);
  return true;
}

// The connection is looked up by the address of its watch, so an event whose watch belongs to no
// listed connection is ignored.
void on_conn(loop::Fd &w, unsigned events) {
  server_conn *c = nullptr;
  for (auto &x : conns)
    if (&x.watch == &w) c = &x;
  if (!c) return;
  if (c->served) {
    // An end of file or an error also leads to flush: its send then goes on or fails, and either
    // way the connection can come to its end.
    if (events & loop::WRITE || w.eof || w.error) flush(c);
    return;
  }
  take_request(c);
}

// The central system's addresses: the backend_url host, numeric or
// resolved on the loop (again whenever a peer does not match).
std::vector<in_addr_t> cs_addresses;
// The host last taken from backend_url, kept so that a failed lookup can name it in the log.
std::string cs_host;
// The lookup whose answer is still wanted, or null. The request object itself is deleted in
// resolved, or in resolve_cs_host when the lookup could not be started.
uv_getaddrinfo_t *resolving = nullptr;

// Runs on the loop when a lookup ends. If req is no longer the current one, as after
// soap_server_stop, its result is ignored and just the memory is released.
void resolved(uv_getaddrinfo_t *req, int status, struct addrinfo *res) {
  if (req == resolving) {
    resolving = nullptr;
    if (status == 0) {
      // A successful answer replaces the whole set, so addresses the host has left no longer
      // match. After a failed lookup the former addresses stay in force.
      cs_addresses.clear();
      for (addrinfo *a = res; a; a = a->ai_next)
        if (a->ai_family == AF_INET) cs_addresses.push_back(reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr);
    } else {
      LOGERR("cannot resolve the central system's host %s: %s", cs_host.c_str(), uv_strerror(status));
    }
  }
  // res is null after a failed lookup, which uv_freeaddrinfo accepts.
  uv_freeaddrinfo(res);
  delete req;
}

// Takes the host out of backend_url and fills cs_addresses, at once for a numeric host, later
// through resolved for a name.
void resolve_cs_host() {
  std::string url = uci_talvend_internal_backend_url_get();
  size_t h = url.find("://");
  std::string host = h == std::string::npos ? "" : url.substr(h + 3);
  // What follows the scheme is cut at the first colon or slash, so cs:8080/ocpp gives cs. A URL
  // without "://" gives an empty host, for which no lookup is made.
  host = host.substr(0, host.find_first_of(":/"));
  cs_host = host;
  in_addr a{};
  // A numeric host needs no lookup, so its address is in place when this returns; the second
  // comparison in peer_allowed depends on that.
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    cs_addresses = {a.s_addr};
    return;
  }
  // While one lookup runs no second is started, however many peers fail to match in the meantime.
  if (host.empty() || resolving) return;
  // On the heap because libuv uses the request after this function has returned.
  auto *req = new uv_getaddrinfo_t{};
  addrinfo hints{};
  // The listener takes IPv4 connections, so just such addresses are asked for.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  resolving = req;
  if (uv_getaddrinfo(loop::uv(), req, resolved, host.c_str(), nullptr, &hints) != 0) {
    // When the start fails the callback does not run, so the request is released here and the next
    // call may try again.
    resolving = nullptr;
    delete req;
  }
}

// The addresses of the list option soap_allowed_peer (numeric IPv4).
std::vector<in_addr_t> listed_peers;

// Builds the list anew from the configuration. An entry that does not parse is logged and left
// out, and the others still count.
void read_allowed_peers() {
  listed_peers.clear();
  for (const std::string &p : uci_talvend_internal_soap_allowed_peer_get()) {
    in_addr a{};
    if (inet_pton(AF_INET, p.c_str(), &a) == 1) listed_peers.push_back(a.s_addr);
    else LOGERR("soap_allowed_peer %s is not an IPv4 address: ignored", p.c_str());
  }
}

// Only the central system, or a peer the list names, may call.
bool peer_allowed(const sockaddr_in &peer) {
  // The configured list is tried first, then the addresses already known, so a lookup is started
  // just for a peer that neither has. The peer's port plays no part.
  for (in_addr_t a : listed_peers)
    if (a == peer.sin_addr.s_addr) return true;
  for (in_addr_t a : cs_addresses)
    if (a == peer.sin_addr.s_addr) return true;
  resolve_cs_host();  // the host may have moved: asked again for the next one
  // This second pass helps when backend_url now holds a numeric host. For a name the answer comes
  // later, so this connection is refused and a later attempt may match.
  for (in_addr_t a : cs_addresses)
    if (a == peer.sin_addr.s_addr) return true;
  return false;
}

// A slot for a new connection when all are taken: the connection that has
// waited longest for its request is closed, unless what it has sent by now
// makes its request whole (it is served instead). Those whose reply is
// going out are kept. False when none can go.
bool free_a_slot() {
  // Each turn removes a connection or marks one as served, so the loop ends: with a free slot, or
  // with nobody left who still waits for a request.
  while (conns.size() >= kMaxConnections) {
    server_conn *oldest = nullptr;
    // conns is in the order of arrival, so the first one not yet served is the one that has waited
    // longest.
    for (auto &c : conns)
      if (!c.served) {
        oldest = &c;
        break;
      }
    if (oldest == nullptr) return false;
    // True also when the request was served but its reply is still going out. That connection
    // keeps its slot, so the count is tested again and the next candidate may be tried.
    if (take_request(oldest)) continue;
    LOGWARN("connection of %s closed: no whole request yet and every slot taken", oldest->from.c_str());
    close_conn(oldest);
  }
  return true;
}

// Accepts until the kernel has no more pending connections, so one event may bring in several.
void server_cb(loop::Fd &l, unsigned) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Non-blocking, because the read and send loops run until EAGAIN. Close-on-exec keeps the
    // descriptor out of child processes such as the diagnostics script.
    int fd = ::accept4(l.fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) LOGERR("Accept failed");
      return;
    }
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    // The address is tested before a slot is looked for, so a peer that is refused anyway does not
    // push out a waiting connection.
    if (!peer_allowed(peer) || (conns.size() >= kMaxConnections && !free_a_slot())) {
      LOGERR("connection of %s refused", addr);
      ::close(fd);
      continue;
    }
    LOGINFO("accept fd %d", fd);
    // The node is created first and filled in place, because the pointers handed out below must
    // refer to its final address.
    conns.emplace_back();
    server_conn &c = conns.back();
    c.fd = fd;
    c.from = addr;
    c.ctx = soap_copy(listening);  // plug-ins copied, not shared
    // This is how the hooks find the buffers; without it conn_of gives null and the engine would
    // read nothing.
    c.ctx->user = &c;
    c.ctx->socket = fd;
    c.ctx->recvfd = fd;
    c.ctx->error = SOAP_OK;
    c.watch.fd = fd;
    c.watch.cb = on_conn;
    c.watch.add(loop::READ);
    // Runs when the request did not become whole in time. No answer is sent; the connection just
    // goes.
    c.timer.cb = [p = &c](loop::Timeout &) {
      LOGERR("soap service: recv timeout");
      close_conn(p);
    };
    // A value of 30 gives 30000. It is widened to 64 bits before the multiplication, so a large
    // setting does not overflow an int. Set once at accept and not renewed by arriving bytes, it
    // is the time for the whole request.
    c.timer.set_real(static_cast<int64_t>(uci_talvend_internal_timeout_recv_get()) * 1000);
    LOGINFO("New connection");
  }
}

// ---- the frame of every served request ----

struct frame {
  // Index of the addressed charging point, -1 until frame_begin has found it. A handler gets past
  // frame_begin with a valid index.
  int cp = -1;
  // Whether the request passed the WS-Addressing check. It decides whether the answer or fault is
  // built with addressing headers.
  bool wsa_ok = false;
};

// The identity in the raw request, when the parsed header has none.
std::string raw_identity(struct soap *s) {
  server_conn *c = conn_of(s);
  if (!c) return "";
  // A plain text search, not a parse: from the first occurrence of the name it goes to the end of
  // that tag and takes the characters up to the next tag. The text is returned as it stands,
  // without trimming.
  size_t p = c->in.find("chargeBoxIdentity");
  if (p == std::string::npos) return "";
  size_t gt = c->in.find('>', p);
  // A missing tag end is carried on as npos, so the single test below covers both searches.
  size_t lt = gt == std::string::npos ? gt : c->in.find('<', gt);
  if (lt == std::string::npos) return "";
  return c->in.substr(gt + 1, lt - gt - 1);
}

// The result is non-zero either way, so the handler can return it directly. Without valid
// addressing headers there is no message to relate the fault to, and the text is not used.
int fault(struct soap *s, const frame &f, const char *text) {
  if (!f.wsa_ok) return SOAP_FAULT;
  return soap_wsa_sender_fault(s, text, nullptr);
}

// Steps shared by the handlers: "INCOMING: op", the WS-Addressing check,
// the charging point by its identity; 0, or the fault to answer.
int frame_begin(struct soap *s, const char *op, frame &f) {
  LOGINFO("INCOMING: %s", op);
  // A failed check is recorded and does not end the request: one without addressing headers is
  // still handled and gets a plain answer.
  f.wsa_ok = soap_wsa_check(s) == SOAP_OK;
  if (s->header) {
    // Answers and faults return on this connection, never to a peer-chosen
    // address.
    s->header->wsa5__ReplyTo = nullptr;
    s->header->wsa5__FaultTo = nullptr;
  }
  std::string id;
  // The parsed header has precedence; the text of the request is searched just when the header
  // holds no identity.
  if (s->header && s->header->cp__chargeBoxIdentity) {
    id = *s->header->cp__chargeBoxIdentity;
  } else {
    LOGINFO("wsa header?");
    id = raw_identity(s);
    LOGINFO("chargeBoxIdentity [%s]", id.substr(0, kIdentityMax).c_str());
  }
  // Neither the answer nor a fault carries the identity back.
  if (s->header) s->header->cp__chargeBoxIdentity = nullptr;
  // An empty identity is excluded before the comparison; otherwise it would match a charging point
  // whose chargeBoxId is not set.
  if (!id.empty() && id.size() <= kIdentityMax) {
    // The loop is bounded by the configured count and by the array size. It does not stop at a
    // match, so with two equal identities the later charging point is taken.
    int n = uci_talvend_rt_internal_chargingpoints_get();
    for (int i = 0; i < n && i < kChargingPoints; ++i)
      if (cp_uci(i) && id == uci_chargingpoint_common_chargeBoxId_get(cp_uci(i))) f.cp = i;
  }
  // No charging point has this identity. The fault is non-zero, so the handler returns before it
  // could use -1 as an index.
  if (f.cp < 0) {
    LOGERR("wrong chargeboxid [%s]", id.substr(0, kIdentityMax).c_str());
    return fault(s, f, "Wrong chargeboxId");
  }
  LOGINFO("chbid %s sn %s", id.c_str(), cp_serial(f.cp).c_str());
  return 0;
}

// The common end of the handlers. A request without valid addressing is left to the dispatcher,
// which writes the plain answer.
int frame_reply(struct soap *s, const frame &f) {
  if (!f.wsa_ok) return SOAP_OK;
  // The answer's action is the request's with a suffix: one ending in Reset becomes one ending in
  // ResetResponse. It is copied into the context's memory because the header is written after this
  // string is gone.
  std::string action = std::string(s->action ? s->action : "") + "Response";
  // A MessageID of its own, RelatesTo the request's.
  return soap_wsa_reply(s, soap_wsa_rand_uuid(s), soap_strdup(s, action.c_str()));
}

// Tags are brought to upper case before they are stored or compared, so ab12 and AB12 count as
// one. The cast to unsigned char is needed because toupper is undefined for negative values.
std::string upper(std::string t) {
  for (char &c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

// ---- the charge point's service ----

int __cp__ClearCache(struct soap *s, cp__ClearCacheRequest *, cp__ClearCacheResponse &out) {
  frame f;
  if (int r = frame_begin(s, "ClearCache", f)) return r;
  // The emptied list is saved as well, so the file cached.dot agrees with the list in memory.
  whitelist *w = cp_cached_whitelist(f.cp);
  whitelist_clear(w);
  whitelist_init(w);
  whitelist_save(w, cp_serial(f.cp).c_str(), "cached.dot");
  out.status = cp__ClearCacheStatus__Accepted;
  return frame_reply(s, f);
}

int __cp__GetLocalListVersion(struct soap *s, cp__GetLocalListVersionRequest *, cp__GetLocalListVersionResponse &out) {
  frame f;
  if (int r = frame_begin(s, "GetLocalListVersion", f)) return r;
  whitelist *w = cp_remote_whitelist(f.cp);
  // A version above 0 is reported as it is; otherwise a number is derived from the size of the
  // list.
  int v = whitelist_list_version(w);
  if (v > 0) {
    LOGINFO("listVersion");
    out.listVersion = v;
  } else {
    LOGINFO("whitelist items");
    // Five items give 4. An empty list would give -1, which max turns into 0.
    out.listVersion = std::max(0, whitelist_count(w) - 1);
  }
  LOGINFO("listversion %d", out.listVersion);
  return frame_reply(s, f);
}

// A full update starts from an empty list, a differential one changes the existing list. Entries
// that cannot be used are passed over without spoiling the rest, and the answer is still Accepted.
int __cp__SendLocalList(struct soap *s, cp__SendLocalListRequest *r, cp__SendLocalListResponse &out) {
  frame f;
  if (int e = frame_begin(s, "SendLocalList", f)) return e;
  whitelist *w = cp_remote_whitelist(f.cp);
  const char *sn = cp_serial(f.cp).c_str();
  bool full = r->updateType == cp__UpdateType__Full;
  // The emptied list is written at once, before the new entries are read; the entries are saved at
  // the end.
  if (full) {
    whitelist_clear(w);
    whitelist_init(w);
    whitelist_save(w, sn, "remote.dot");
  } else if (r->listVersion < whitelist_list_version(w)) {
    LOGINFO("%s version mismatch", "__cp__SendLocalList");
    out.status = cp__UpdateStatus__VersionMismatch;
    return frame_reply(s, f);
  }
  // Set before the entries are read, so an update with an empty list still moves the version.
  whitelist_set_list_version(w, r->listVersion);
  for (const auto *d : local_list(*r)) {
    // Missing, empty and overlong tags are skipped before anything is logged or stored for them.
    if (!d || d->idTag.empty() || idtag_too_long(d->idTag)) continue;
    std::string tag = upper(d->idTag);
    // The bytes are swapped after the change to upper case, in the same order as in ReserveNow and
    // RemoteStartTransaction, so a tag takes the same form in each place.
    if (uci_talvend_internal_swap_uid_get()) swap_uid(tag);
    LOGINFO("idTag: %s", tag.c_str());
    if (!d->idTagInfo) {
      // Without idTagInfo: a differential update removes the idTag, a full
      // one has nothing to take.
      if (!full) whitelist_remove(w, tag.c_str());
      continue;
    }
    const cp__IdTagInfo *info = d->idTagInfo;
    LOGINFO("Status: %d", static_cast<int>(info->status));
    // The field is optional; without it the entry gets the default far in the future instead of
    // one that has already expired.
    time_t expiry = info->expiryDate ? *info->expiryDate : kDefaultExpiry;
    if (!info->expiryDate) LOGINFO("ExpiryDate: NULL -> default inf date: 31-12-2037 23:59:59");
    std::string parent;
    if (info->parentIdTag) {
      // An overlong parent drops the whole entry rather than storing the tag without its group. In
      // a differential update the former entry for the tag then stays as it was.
      if (idtag_too_long(*info->parentIdTag)) continue;
      parent = upper(*info->parentIdTag);
      if (uci_talvend_internal_swap_uid_get()) swap_uid(parent);
      LOGINFO("ParentTag: %s", parent.c_str());
    } else {
      LOGINFO("ParentTag: NULL");
    }
    // An absent parent is passed as null, not as an empty string.
    whitelist_insert(w, tag.c_str(), parent.empty() ? nullptr : parent.c_str(), expiry,
                     static_cast<int32_t>(info->status));
  }
  // Written just when the list changed, which spares a write for an update that altered nothing.
  if (whitelist_is_dirty(w)) whitelist_save(w, sn, "remote.dot");
  out.status = cp__UpdateStatus__Accepted;
  return frame_reply(s, f);
}

namespace {

// Milliseconds allowed for a bus call made by a handler.
constexpr int kSetFsmTimeoutMs = 250;

// A null state matches none of the names, so a connector without a known state ends in the
// caller's fallback branch.
bool in_state(const char *state, std::initializer_list<const char *> names) {
  for (const char *n : names)
    if (state && std::strcmp(state, n) == 0) return true;
  return false;
}

// set_fsm on a logical connector: 0, or the bus status (logged).
int set_fsm(int cp, int lc, const char *word) {
  // Without a context or a bus the result is -1, which callers treat like a failed call since they
  // test just for 0.
  talvend_context *d = talvend_fsm::talvendfsm.ctx;
  if (!d || !d->ubus) return -1;
  int st = ubus_set_fsm_invoke(*d->ubus, kSetFsmTimeoutMs, cp_lc_name(cp, lc).c_str(), word);
  if (st != 0) LOGERR("ubus invoke error: %s", bus::strerror(st));
  return st;
}

// The ReserveNow status of a refusal's name (both SOAP versions have the
// five).
enum cp__ReservationStatus reservation_status(const char *refusal) {
  static constexpr struct {
    const char *name;
    enum cp__ReservationStatus status;
  } statuses[] = {
      {"Occupied", cp__ReservationStatus__Occupied},
      {"Faulted", cp__ReservationStatus__Faulted},
      {"Unavailable", cp__ReservationStatus__Unavailable},
  };
  for (const auto &st : statuses)
    if (std::strcmp(refusal, st.name) == 0) return st.status;
  // A refusal name that is not in the table becomes the general Rejected.
  return cp__ReservationStatus__Rejected;
}

}  // namespace

// Reserves a connector for one idTag until its expiry. Malformed connector numbers end in a fault;
// from the preset Rejected on, an early return is an ordinary answer with that status.
int __cp__ReserveNow(struct soap *s, cp__ReserveNowRequest *r, cp__ReserveNowResponse &out) {
  frame f;
  if (int e = frame_begin(s, "ReserveNow", f)) return e;
  int cp = f.cp;
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  int type = getConnectorTypeFromSnFc(cp_serial(cp).c_str());
  if (r->connectorId < 0 || r->connectorId > uci_chargingpoint_common_physical_connectors_get(cfg))
    return fault(s, f, "Wrong connector");
  // Connector 0 leaves the choice of connector open. It is taken just on a charging point with a
  // single logical connector, where there is no choice to make.
  if (r->connectorId == 0 && cp_logical_connector_count(cp) > 1)
    return fault(s, f, "Wrong connector 0, see ReserveConnectorZeroSupported");
  std::array<int, 3> lcs{};
  if (ocpp_connector2logical_connectors(r->connectorId, 2, type, lcs) < 1) return fault(s, f, "Wrong connector");
  int lc = lcs[0];
  const char *state = ws_machine_state(cp_lc_fsm_index(cp, lc));
  out.status = cp__ReservationStatus__Rejected;
  // Logical connectors count from 0 here but from 1 in the configuration, hence lc + 1 in these
  // calls.
  const int current = uci_chargingpoint_connector_reservation_id_get(cfg, lc + 1);
  // The second argument tells whether someone else's reservation stands. With 12 stored, a request
  // for 12 is a renewal and gives false, one for 13 gives true; a stored 0 means there is none.
  if (const char *refusal = cp_fsm::reserve_now_refusal(state, current != 0 && current != r->reservationId)) {
    out.status = reservation_status(refusal);
    return frame_reply(s, f);
  }
  // True here means a renewal: the machine is already in the right state, so the physical
  // connector is left as recorded and no set_fsm is sent below.
  bool reserved = in_state(state, {"reserved"});
  if (!reserved) {
    LOGINFO("Hacemos caso a connectorId %d", r->connectorId);
    uci_chargingpoint_connector_connector_id_set(cfg, lc + 1, ocpp_connector2physical_connector(r->connectorId, 2, type));
  }
  std::string tag = upper(r->idTag);
  if (tag.empty() || idtag_too_long(tag)) return frame_reply(s, f);
  if (uci_talvend_internal_swap_uid_get()) swap_uid(tag);
  LOGINFO("idTag: %s", tag.c_str());
  // The uid 0 cannot hold a reservation; the answer is the preset Rejected.
  if (tag == "0") {
    LOGINFO("Reject \"0\" uid!");
    return frame_reply(s, f);
  }
  char when[32];
  LOGINFO("ExpiryDate: %s", ctime_r(&r->expiryDate, when));
  // A reservation already expired is refused before the present one is touched. One that expires
  // this very second is still taken.
  if (r->expiryDate < time(nullptr)) {
    LOGINFO("%s out of date, not insert!", tag.c_str());
    return frame_reply(s, f);
  }
  std::string parent;
  if (r->parentIdTag) {
    parent = upper(*r->parentIdTag);
    if (uci_talvend_internal_swap_uid_get()) swap_uid(parent);
    LOGINFO("ParentTag: %s", parent.c_str());
  } else {
    LOGINFO("ParentTag: NULL");
  }
  // The current reservation (same id) has its idTag and expiry replaced.
  whitelist *w = cp_lc_reserved_whitelist(cp, lc);
  // The list is emptied first, so it holds just the one tag of this reservation.
  whitelist_clear(w);
  whitelist_init(w);
  whitelist_insert(w, tag.c_str(), parent.empty() ? nullptr : parent.c_str(), r->expiryDate, 0);
  authorization_save_reserved_if_changed(cp, lc);
  // The id is what CancelReservation later searches for, and what marks a repeated ReserveNow as a
  // renewal.
  uci_chargingpoint_connector_reservation_id_set(cfg, lc + 1, r->reservationId);
  LOGINFO("reservationid %d", r->reservationId);
  // A new reservation is Accepted just when the machine took the state; a renewal needs no call,
  // so reserved is tested first.
  if (reserved || set_fsm(cp, lc, "reserved") == 0) out.status = cp__ReservationStatus__Accepted;
  uci_chargingpoint_commit(cfg);
  return frame_reply(s, f);
}

int __cp__CancelReservation(struct soap *s, cp__CancelReservationRequest *r, cp__CancelReservationResponse &out) {
  frame f;
  if (int e = frame_begin(s, "CancelReservation", f)) return e;
  int cp = f.cp;
  out.status = cp__CancelReservationStatus__Rejected;
  // The request names an id but no connector, so the logical connectors are searched for it.
  int n = uci_chargingpoint_common_logical_connectors_get(cp_uci(cp));
  // The reservation is the connector's record (list and id): a live one is
  // ended whatever its machine does, a stale one is ended unannounced.
  for (int lc = 0; lc < n && lc < kLogicalConnectors; ++lc) {
    // 0 is the stored value for no reservation. Without this test a request for id 0 would match
    // the connectors that have none.
    if (r->reservationId == 0 ||
        uci_chargingpoint_connector_reservation_id_get(cp_uci(cp), lc + 1) != r->reservationId)
      continue;
    // Asked before reservation_clear wipes the record it depends on. Once one reservation has been
    // accepted, a further connector with the same id counts as stale and is cleared without a
    // change of state.
    const bool live = out.status == cp__CancelReservationStatus__Rejected && reservation_live(cp, lc, r->reservationId);
    reservation_clear(cp, lc);
    if (!live) continue;
    out.status = cp__CancelReservationStatus__Accepted;
    const char *state = ws_machine_state(cp_lc_fsm_index(cp, lc));
    // In another state, such as a running session or a fault, the machine is left alone; the
    // reservation has ended all the same.
    if (in_state(state, {"reserved", "available", "ready", "ev_connected"})) set_fsm(cp, lc, "available");
  }
  return frame_reply(s, f);
}

// What ChangeAvailability does to one logical connector, by its machine's
// state; a failed set_fsm answers Rejected.
enum cp__AvailabilityStatus check_fsm_on_change_availability(enum cp__AvailabilityType type, int cp, int lc) {
  const char *state = ws_machine_state(cp_lc_fsm_index(cp, lc));
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  bool inoperative = type == cp__AvailabilityType__Inoperative;
  // Keeps the wish for Inoperative in the configuration, committed at once, so it outlives the
  // present state of the machine.
  auto schedule = [&](bool v) {
    uci_chargingpoint_connector_todo_scheduled_inoperative_set(cfg, lc + 1, v);
    uci_chargingpoint_commit(cfg);
  };
  // Sends the machine a state and turns the result into an answer: Accepted when the bus call gave
  // 0, otherwise Rejected.
  auto go = [&](const char *word) {
    return set_fsm(cp, lc, word) == 0 ? cp__AvailabilityStatus__Accepted : cp__AvailabilityStatus__Rejected;
  };
  // An idle connector changes at once. Operative sends it to available, which also takes it out of
  // reserved; Inoperative sends it to standby and sets the flag.
  if (in_state(state, {"available", "ready", "ev_connected", "reserved"})) {
    if (!inoperative) return go("available");
    enum cp__AvailabilityStatus st = go("standby");
    schedule(true);
    return st;
  }
  if (in_state(state, {"unavailable"})) {
    // Already in the wanted state, so nothing is sent and the request may be repeated freely.
    if (inoperative) return cp__AvailabilityStatus__Accepted;
    enum cp__AvailabilityStatus st = go("available");
    schedule(false);
    return st;
  }
  // A session is not interrupted. Inoperative sets the flag and answers Scheduled; Operative
  // withdraws an earlier flag and, as the connector is in service already, answers Accepted.
  if (in_state(state, {"occupied", "wait_start_transaction", "start_transaction", "meter"})) {
    LOGINFO(inoperative ? "Scheduled inoperative state until closing session"
                        : "Scheduled inoperative state until closing session - DISABLED");
    schedule(inoperative);
    return inoperative ? cp__AvailabilityStatus__Scheduled : cp__AvailabilityStatus__Accepted;
  }
  if (in_state(state, {"faulted"})) {
    // A fault cannot be lifted by a request, so Operative is refused, while Inoperative is still
    // carried out.
    if (!inoperative) return cp__AvailabilityStatus__Rejected;
    enum cp__AvailabilityStatus st = go("standby");
    schedule(true);
    return st;
  }
  if (in_state(state, {"update_firmware"})) {
    // During a firmware update the connector cannot be taken out of service, but it can be sent
    // back to available.
    if (inoperative) return cp__AvailabilityStatus__Rejected;
    enum cp__AvailabilityStatus st = go("available");
    schedule(false);
    return st;
  }
  // A state not listed above, or none at all, changes nothing.
  return cp__AvailabilityStatus__Rejected;
}

int __cp__ChangeAvailability(struct soap *s, cp__ChangeAvailabilityRequest *r, cp__ChangeAvailabilityResponse &out) {
  frame f;
  if (int e = frame_begin(s, "ChangeAvailability", f)) return e;
  int cp = f.cp;
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  int type = getConnectorTypeFromSnFc(cp_serial(cp).c_str());
  if (r->connectorId < 0 || r->connectorId > uci_chargingpoint_common_physical_connectors_get(cfg))
    return fault(s, f, "Wrong connector");
  int pc = ocpp_connector2physical_connector(r->connectorId, 1, type);
  // Connector 0 stands for the whole charging point, so the change is applied to its logical
  // connectors one after the other.
  if (r->connectorId == 0) {
    bool rejected = false, scheduled = false;
    for (int lc = 0; lc < cp_logical_connector_count(cp); ++lc) {
      enum cp__AvailabilityStatus st = check_fsm_on_change_availability(r->type, cp, lc);
      // The results are gathered without leaving the loop, so a refusal by the first connector
      // does not keep the second from being asked.
      rejected |= st == cp__AvailabilityStatus__Rejected;
      scheduled |= st == cp__AvailabilityStatus__Scheduled;
      uci_chargingpoint_connector_connector_id_set(cfg, lc + 1, static_cast<uint16_t>(pc));
    }
    // The least favourable result is the answer: Accepted and Scheduled give Scheduled, and one
    // Rejected outweighs the others.
    out.status = rejected    ? cp__AvailabilityStatus__Rejected
                 : scheduled ? cp__AvailabilityStatus__Scheduled
                             : cp__AvailabilityStatus__Accepted;
    return frame_reply(s, f);
  }
  std::array<int, 3> lcs{};
  if (ocpp_connector2logical_connectors(r->connectorId, 1, type, lcs) < 1) return fault(s, f, "Wrong connector");
  out.status = check_fsm_on_change_availability(r->type, cp, lcs[0]);
  uci_chargingpoint_connector_connector_id_set(cfg, lcs[0] + 1, static_cast<uint16_t>(pc));
  return frame_reply(s, f);
}

namespace {

// Null when the daemon has no context or no bus; callers test it before they use it.
bus::Context *daemon_bus() {
  talvend_context *d = talvend_fsm::talvendfsm.ctx;
  return d ? d->ubus : nullptr;
}

// The object of physical connector pc (1 or 2; 0: the logical connector's
// only one) of a logical connector; empty when there is none.
std::string physical_name(int cp, int lc, int pc) {
  // Connector numbers start at 1 and the objects at 0, so 1 gives 0 and 2 gives 1. A 0 also gives
  // 0, the first object.
  int k = pc >= 1 ? pc - 1 : 0;
  if (pc < 0 || k >= kPhysicalConnectors) return "";
  return cp_lc_physical_connector_name(cp, lc, k);
}

// The object of a connector's physical connector (its connector_id), or
// the logical connector's when there is none.
std::string physical_or_logical(int cp, int lc, const char *what) {
  // 0xffff marks that no physical connector is recorded. The logical connector's name is then
  // used, so the event still has a target.
  int pcid = uci_chargingpoint_connector_connector_id_get(cp_uci(cp), lc + 1);
  std::string name = pcid == 0xffff ? "" : physical_name(cp, lc, pcid);
  if (!name.empty()) return name;
  LOGINFO("warning: %s without connectorId?? pcid %d", what, pcid);
  LOGINFO("no conn detected, send logiconn");
  return cp_lc_name(cp, lc);
}

}  // namespace

// Does one of two things: with a session on the connector it asks for the session to be closed,
// otherwise it drives the locks directly. Connector 0 is refused because one particular connector
// must be meant.
int __cp__UnlockConnector(struct soap *s, cp__UnlockConnectorRequest *r, cp__UnlockConnectorResponse &out) {
  frame f;
  if (int e = frame_begin(s, "UnlockConnector", f)) return e;
  int cp = f.cp;
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  int type = getConnectorTypeFromSnFc(cp_serial(cp).c_str());
  std::array<int, 3> lcs{};
  if (r->connectorId < 1 || r->connectorId > uci_chargingpoint_common_physical_connectors_get(cfg) ||
      ocpp_connector2logical_connectors(r->connectorId, 6, type, lcs) < 1)
    return fault(s, f, "Wrong connector");
  int lc = lcs[0];
  const char *state = ws_machine_state(cp_lc_fsm_index(cp, lc));
  bus::Context *b = daemon_bus();
  out.status = kUnlockUnlocked;
  // A faulted connector may still have a session open, so the stored session flag is tested along
  // with the state.
  if (in_state(state, {"occupied", "wait_start_transaction", "start_transaction", "meter"}) ||
      (in_state(state, {"faulted"}) && uci_chargingpoint_connector_session_get(cfg, lc + 1))) {
    LOGINFO("A desconexion!");
    std::string target = physical_or_logical(cp, lc, "unlock");
    // The event carries the uid of the session, which names the authorization to be closed.
    if (b)
      send_close_authorization_event(*b, target.c_str(), uci_chargingpoint_connector_session_uid_get(cfg, lc + 1),
                                     true, "remote_unlock", "talvend");
    return frame_reply(s, f);
  }
  int pc = ocpp_connector2physical_connector(r->connectorId, 6, type);
  std::string name = physical_name(cp, lc, pc);
  LOGINFO("unlock %s (physical connector %d)", name.c_str(), pc);
  // Both kinds of lock are tried because a connector may have either. Without a bus or an object
  // name both results are -1, which ends as a failure below.
  int door = b && !name.empty() ? ubus_set_lock_door_invoke(*b, kSetFsmTimeoutMs, name.c_str(), false) : -1;
  int m3 = b && !name.empty() ? ubus_set_lock_m3_invoke(*b, kSetFsmTimeoutMs, name.c_str(), false) : -1;
  // One lock that opened is enough: 0 from the door and method not found from the other stays
  // Unlocked. Not supported needs both methods to be missing; other pairs without a 0 are a
  // failure.
  if (door == bus::STATUS_METHOD_NOT_FOUND && m3 == bus::STATUS_METHOD_NOT_FOUND)
    out.status = kUnlockNotSupported;
  else if (door != 0 && m3 != 0)
    out.status = kUnlockFailed;
  return frame_reply(s, f);
}

namespace {

bool available(const char *state) { return in_state(state, {"available", "ready", "ev_connected"}); }

// Reads the state kept in the runtime configuration, not the one from ws_machine_state: a
// connector can look available to the latter while this one still waits for the plug to be pulled.
bool waiting_unplug(int cp, int lc) {
  return std::strcmp(uci_chargingpoint_rt_connector_fsm_get(cp_uci_rt(cp), lc + 1), "waiting unplug") == 0;
}

// The remote start of logical connector lc: RemoteStart_Tran and UID.
void remote_start(int cp, int lc) {
  // The flag is set before the signal is posted, so it is in place when the machine handles UID.
  uci_chargingpoint_rt_connector_RemoteStart_Tran_set(cp_uci_rt(cp), lc + 1, true);
  ws_post_signal(cp_lc_fsm_index(cp, lc), "UID");
}

}  // namespace

// Starts a charge for an idTag, on the named connector or, without one, on the first two logical
// connectors as far as they are available. The uid must be stored before remote_start posts the
// signal.
int __cp__RemoteStartTransaction(struct soap *s, cp__RemoteStartTransactionRequest *r,
                                 cp__RemoteStartTransactionResponse &out) {
  frame f;
  if (int e = frame_begin(s, "RemoteStartTransaction", f)) return e;
  int cp = f.cp;
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(cp);
  if (r->idTag.empty()) return fault(s, f, "Empty idTag");
  if (idtag_too_long(r->idTag)) return fault(s, f, "Wrong idTag length");
  std::string tag = upper(r->idTag);
  if (uci_talvend_internal_swap_uid_get()) swap_uid(tag);
  // The early returns that follow are refusals with this status; just malformed input ends in a
  // fault.
  out.status = cp__RemoteStartStopStatus__Rejected;
  int type = getConnectorTypeFromSnFc(cp_serial(cp).c_str());
  if (r->connectorId) {
    int id = *r->connectorId;
    std::array<int, 3> lcs{};
    if (id < 1 || id > uci_chargingpoint_common_physical_connectors_get(cfg) ||
        ocpp_connector2logical_connectors(id, 4, type, lcs) < 1)
      return fault(s, f, "Wrong connector");
    int lc = lcs[0];
    const char *state = ws_machine_state(cp_lc_fsm_index(cp, lc));
    LOGINFO("rkh_index %d", cp_lc_fsm_index(cp, lc));
    LOGINFO("lconn_index %d", lc);
    LOGINFO("uci_index %d", lc + 1);
    LOGINFO("lconn %s", cp_lc_name(cp, lc).c_str());
    int pcid = ocpp_connector2physical_connector(id, 4, type);
    // A reserved connector may be started, but just through the physical connector recorded with
    // the reservation: with 1 stored, a start for 2 is refused.
    if (in_state(state, {"reserved"})) {
      LOGINFO("sma state in reserved");
      int stored = uci_chargingpoint_connector_connector_id_get(cfg, lc + 1);
      LOGINFO("pcid: %d", pcid);
      LOGINFO("charging point connector id: %d", stored);
      if (stored != pcid) {
        LOGINFO("Rejected remote start on reserved state, due to %d != %d logical cid! connectorId %d", stored, pcid,
                id);
        return frame_reply(s, f);
      }
    } else if (!available(state)) {
      return frame_reply(s, f);
    }
    uci_chargingpoint_rt_common_uid_set(rt, tag.c_str());
    LOGINFO("uid %s", tag.c_str());
    LOGINFO("pcid %d", pcid);
    if (waiting_unplug(cp, lc)) {
      LOGINFO("real fsm %s", uci_chargingpoint_rt_connector_fsm_get(rt, lc + 1));
      return frame_reply(s, f);
    }
    // Records the physical connector for the session before the signal goes out, as other handlers
    // later read it from there.
    uci_chargingpoint_connector_connector_id_set(cfg, lc + 1, static_cast<uint16_t>(pcid));
    out.status = cp__RemoteStartStopStatus__Accepted;
    remote_start(cp, lc);
    return frame_reply(s, f);
  }
  int n = cp_logical_connector_count(cp);
  for (int lc = 0; lc < n; ++lc)
    LOGINFO("cp_index %d rkh_index %d", cp, cp_lc_fsm_index(cp, lc));
  // Only the first two logical connectors are considered. The count is tested first, so the state
  // of one that does not exist is not asked for.
  bool left = n > 0 && available(ws_machine_state(cp_lc_fsm_index(cp, 0)));
  bool right = n > 1 && available(ws_machine_state(cp_lc_fsm_index(cp, 1)));
  // With both free, both get the signal. One that waits for its plug to be pulled does not block
  // the start; it is refused just when both wait.
  if (left && right) {
    // Checked before any UID goes, so a refused start posts nothing.
    if (waiting_unplug(cp, 0) && waiting_unplug(cp, 1)) {
      LOGINFO("real fsms %s, %s", uci_chargingpoint_rt_connector_fsm_get(rt, 1),
              uci_chargingpoint_rt_connector_fsm_get(rt, 2));
      return frame_reply(s, f);
    }
    // One uid serves the whole charging point, so it is stored once for both signals.
    uci_chargingpoint_rt_common_uid_set(rt, tag.c_str());
    LOGINFO("both available");
    remote_start(cp, 0);
    remote_start(cp, 1);
  } else if (left || right) {
    LOGINFO(left ? "available left" : "available right");
    uci_chargingpoint_rt_common_uid_set(rt, tag.c_str());
    remote_start(cp, left ? 0 : 1);
  } else {
    return frame_reply(s, f);
  }
  out.status = cp__RemoteStartStopStatus__Accepted;
  return frame_reply(s, f);
}

namespace {

// A diagnostics upload in progress: its process and charging point.
struct diagnostics_job {
  // The callback receives this object and finds its job by comparing addresses, so a job must not
  // be moved while the script runs.
  loop::Process process;
  int cp = 0;
};
// Several uploads may run side by side. A list keeps the address of a job when others are added or
// erased.
std::list<diagnostics_job> diagnostics_jobs;

// An upload location: an ftp, http or https URL of at most 1023 characters.
bool location_valid(const std::string &l) {
  if (l.empty() || l.size() > 1023) return false;
  for (const char *scheme : {"ftp://", "http://", "https://"})
    if (l.rfind(scheme, 0) == 0 && l.size() > std::strlen(scheme)) return true;
  return false;
}

}  // namespace

// Answers while the upload still runs. Its progress goes out separately through the queue:
// Uploading first, then Uploaded or UploadFailed.
int __cp__GetDiagnostics(struct soap *s, cp__GetDiagnosticsRequest *r, cp__GetDiagnosticsResponse &out) {
  frame f;
  if (int e = frame_begin(s, "GetDiagnostics", f)) return e;
  if (!location_valid(r->location)) return fault(s, f, "Wrong location");
  const std::string serial = cp_serial(f.cp);
  LOGINFO("start get diagnostics");
  // Queued before the script starts, so it precedes the final status even when the script ends
  // quickly.
  queue_add_diagnostics_status_notification(serial.c_str(), ocpp::kUploading);
  diagnostics_jobs.emplace_back();
  diagnostics_job &job = diagnostics_jobs.back();
  job.cp = f.cp;
  job.process.cb = [](loop::Process &p, int status) {
    LOGINFO("%s", "get_diagnostics_complete_cb");
    for (auto it = diagnostics_jobs.begin(); it != diagnostics_jobs.end(); ++it) {
      if (&it->process != &p) continue;
      // The exit code means something just after a normal exit, so a script killed by a signal
      // counts as failed.
      bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      LOGINFO(ok ? "get diagnostics ok!" : "get diagnostics failed!");
      queue_add_diagnostics_status_notification(cp_serial(it->cp).c_str(), ok ? ocpp::kUploaded : ocpp::kUploadFailed);
      // The job is found again through its list position, and after the erase neither it nor p may
      // be used, hence the immediate return.
      diagnostics_jobs.erase(it);
      return;
    }
  };
  // The script by its absolute path, the location its only argument.
  if (loop::process_start(job.process, {.argv = {station::path("/usr/sbin/get_diagnostics.sh"), r->location},
                                        .shell = false, .timeout_ms = 0, .capture_stdout = false, .env = {}}) != 0) {
    LOGERR("get diagnostics failed!");
    queue_add_diagnostics_status_notification(serial.c_str(), ocpp::kUploadFailed);
    // The script did not start, so its callback will not remove the job. It was added last, so it
    // is the one taken off here.
    diagnostics_jobs.pop_back();
  }
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char name[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections. The fields are not padded,
  // so March appears as 3. A long host name cuts off the end of the name instead of overrunning
  // the buffer.
  std::snprintf(name, sizeof name, "%s_%d-%d-%d_%d-%d-%d.tar.gz", station::hostname().c_str(), t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // fileName is a pointer, and the answer is written after this handler returns. The string
  // therefore belongs to the context and is released with it.
  out.fileName = soap_new_std__string(s);
  *out.fileName = name;
  return frame_reply(s, f);
}

// Prepares the logical connectors, stores the kind of reset and starts a timer. The reset itself
// does not happen in here, so the answer can still be sent.
int __cp__Reset(struct soap *s, cp__ResetRequest *r, cp__ResetResponse &out) {
  frame f;
  if (int e = frame_begin(s, "Reset", f)) return e;
  int cp = f.cp;
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  int type = getConnectorTypeFromSnFc(cp_serial(cp).c_str());
  std::array<int, 3> lcs{};
  // With connector 0 the mapping fills lcs with the connectors concerned; n is how many of the
  // three places are in use.
  int n = ocpp_connector2logical_connectors(0, 9, type, lcs);
  if (n < 1) return fault(s, f, "Wrong connector");
#if TALVEND_OCPP == 15
  if (r->type != cp__ResetType__Soft && r->type != cp__ResetType__Hard) {
    LOGERR("error reset type %d", static_cast<int>(r->type));
    return fault(s, f, "Wrong reset type");
  }
#endif
  bool soft = r->type == cp__ResetType__Soft;
  bus::Context *b = daemon_bus();
  for (int k = 0; k < n; ++k) {
    int lc = lcs[static_cast<size_t>(k)];
    const char *state = ws_machine_state(cp_lc_fsm_index(cp, lc));
    if (in_state(state, {"occupied", "wait_start_transaction", "start_transaction", "meter"})) {
      LOGINFO("A desconexion!");
      // Recorded before the session is told to close, so the reason is there when the stop is
      // reported.
      record_stop_reason(cp_uci_rt(cp), lc + 1, soft ? kReasonSoftReset : kReasonHardReset);
      std::string target = physical_or_logical(cp, lc, "reset");
      if (b)
        send_close_authorization_event(*b, target.c_str(), uci_chargingpoint_connector_session_uid_get(cfg, lc + 1),
                                       true, "remote_reset", "talvend");
      // A connector in a session gets neither the Unavailable notification nor the state change
      // below; the closing of the session takes it further.
      continue;
    }
    status_notification_msg m;
    m.logicalconnector = cp_lc_name(cp, lc);
    m.status = ocpp::kUnavailable;
    m.errorCode = ocpp::kNoError;
    m.info = "reset";
    m.timestamp = static_cast<uint64_t>(time(nullptr));
    m.vendorId = "KORVANTA";
    several_queue_add_status_notification(cp_serial(cp).c_str(), 0, 7, lc, m);
    LOGINFO(soft ? "Reset Soft" : "Reset Hard");
    set_fsm(cp, lc, soft ? "available" : "reset");
  }
  out.status = cp__ResetStatus__Accepted;
  LOGINFO("%s set state boot", cp_serial(cp).c_str());
  // Once the answer is out: a Soft reset restarts the process, a Hard one
  // reboots the unit.
  uci_chargingpoint_common_remote_reset_type_set(cfg, soft ? 1 : 0);
  uci_chargingpoint_commit(cfg);
  cp_fsm::reset_timer_start(cp);
  return frame_reply(s, f);
}

int __cp__RemoteStopTransaction(struct soap *s, cp__RemoteStopTransactionRequest *r,
                                cp__RemoteStopTransactionResponse &out) {
  frame f;
  if (int e = frame_begin(s, "RemoteStopTransaction", f)) return e;
  int cp = f.cp;
#if TALVEND_OCPP != 15
  out.status = remote_stop_transaction_decide(cp, r->transactionId, kSetFsmTimeoutMs) == 0
                   ? cp__RemoteStartStopStatus__Accepted
                   : cp__RemoteStartStopStatus__Rejected;
#else
  // The OCPP-J requests (and their shared decision) are not in this build.
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  out.status = cp__RemoteStartStopStatus__Rejected;
  // The request names just a transaction, so its connector is looked up. A negative result means
  // that no connector has it, and the answer is Rejected.
  int lc = get_logical_connector_from_transactionid(cp, r->transactionId);
  if (lc < 0) {
    LOGINFO("wrong logical connector from tid");
    return frame_reply(s, f);
  }
  int fsm = cp_lc_fsm_index(cp, lc);
  const char *state = ws_machine_state(fsm);
  bool own = uci_chargingpoint_connector_transaction_id_get(cfg, lc + 1) == r->transactionId;
  // In meter or start_transaction the stored transaction must be the one named, so a late request
  // cannot stop the next session. In faulted that comparison is not made.
  if (in_state(state, {"faulted"}) || (in_state(state, {"meter", "start_transaction"}) && own)) {
    // The session's own uid is made the current one before UID is posted, so the signal refers to
    // the card that opened the session.
    uci_chargingpoint_rt_common_uid_set(cp_uci_rt(cp), uci_chargingpoint_connector_session_uid_get(cfg, lc + 1));
    out.status = cp__RemoteStartStopStatus__Accepted;
    ws_post_signal(fsm, "UID");
  } else if (in_state(state, {"wait_start_transaction"})) {
    // Here the connector still waits for its start: the plug-in is called off and the machine sent
    // back to available, while the answer keeps its preset Rejected.
    set_fsm(cp, lc, "cancel_plugin");
    ws_post_signal(fsm, "AVAILABLE");
    LOGINFO("cancel plugin");
  } else {
    LOGINFO("other state -> rejected");
  }
#endif
  return frame_reply(s, f);
}

#if TALVEND_OCPP != 15
// No smart charging over SOAP: a profile is not supported, none is ever
// installed to clear, and there is no schedule to compose.
int __cp__ClearChargingProfile(struct soap *, cp__ClearChargingProfileRequest *, cp__ClearChargingProfileResponse &res) {
  LOGINFO("ClearChargingProfile: no charging profiles over SOAP");
  res.status = cp__ClearChargingProfileStatus__Unknown;
  return SOAP_OK;
}
int __cp__GetCompositeSchedule(struct soap *, cp__GetCompositeScheduleRequest *, cp__GetCompositeScheduleResponse &res) {
  LOGINFO("GetCompositeSchedule: no charging profiles over SOAP");
  res.status = cp__GetCompositeScheduleStatus__Rejected;
  return SOAP_OK;
}
int __cp__SetChargingProfile(struct soap *, cp__SetChargingProfileRequest *, cp__SetChargingProfileResponse &res) {
  LOGINFO("SetChargingProfile: no charging profiles over SOAP");
  res.status = cp__ChargingProfileStatus__NotSupported;
  return SOAP_OK;
}
#endif

namespace {

// The states in which a firmware update may begin: no session is running in them.
bool available_or_idle(const char *state) {
  return available(state) || in_state(state, {"unavailable", "faulted"});
}

#if TALVEND_OCPP != 15

// The report TriggerMessage asks of a metering connector: a last sample of
// its present values, the buffer queued as one MeterValues, the aligned
// timer re-armed for the next multiple of meter_interval.
void trigger_metervalues(int cp, int lc) {
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  // The order matters: the fresh sample must be in the buffer before it is copied, and the buffer
  // is cleared just after the copy has been queued, so no sample goes out twice.
  metervalues_add_from_rt(cp, lc, 1);
  metervalues_msg msg;
  msg.logicalconnector = cp_lc_name(cp, lc);
  msg.transactionId = uci_chargingpoint_connector_transaction_id_get(cfg, lc + 1);
  for (const metervalue_sample &x : cp_lc_metervalues(cp, lc)) {
    // A timestamp of 0 marks the first unused place, so the samples end there.
    if (x.timestamp == 0) break;
    msg.samples.push_back(x);
  }
  int pc = uci_chargingpoint_connector_connector_id_get(cfg, lc + 1);
  // Without a recorded physical connector, 0 is reported in its place.
  queue_add_metervalues(cp_serial(cp).c_str(), pc == 0xffff ? 0 : pc, lc, msg);
  int interval = uci_talvend_internal_meter_interval_get();
  if (interval > 0) aligned_meter_timer_start(cp, lc, meter_aligned_delay_ms(interval, time(nullptr)));
  metervalues_clear(cp, lc);
}

// The status of one logical connector as TriggerMessage reports it; false
// for a state it has no status for. pc: the physical connector reported.
bool trigger_status(int cp, int lc, int pc) {
  const char *state = ws_machine_state(cp_lc_fsm_index(cp, lc));
  status_notification_msg m;
  m.logicalconnector = cp_lc_name(cp, lc);
  m.errorCode = 6;  // NoError
  m.timestamp = static_cast<uint64_t>(time(nullptr));
  m.vendorId = "KORVANTA";
  const char *sn = cp_serial(cp).c_str();
  if (available(state)) {
    m.status = 0;
    m.info = "available";
    several_queue_add_status_notification(sn, pc, 1, lc, m);
  } else if (in_state(state, {"reserved"})) {
    m.status = 6;
    m.info = "reserved";
    several_queue_add_status_notification(sn, pc, 4, lc, m);
  } else if (in_state(state, {"unavailable"})) {
    m.status = 8;
    m.info = "unavailable";
    several_queue_add_status_notification(sn, pc, 3, lc, m);
  } else if (in_state(state, {"meter"})) {
    m.status = 2;
    m.info = "charging";
    several_queue_add_status_notification(sn, 0, 6, lc, m);
  } else if (in_state(state, {"faulted"})) {
    // A faulted connector reports its warnings through a function of its own; the message prepared
    // above is not used.
    cp_fsm::faulted_send_warnings(cp, lc);
  } else {
    // States such as occupied have no status here. Nothing is queued, and the caller decides what
    // that means for the answer.
    return false;
  }
  return true;
}
#endif

}  // namespace

// OCPP 1.5 has no TriggerMessage.
#if TALVEND_OCPP != 15
int __cp__TriggerMessage(struct soap *s, cp__TriggerMessageRequest *r, cp__TriggerMessageResponse &out) {
  frame f;
  if (int e = frame_begin(s, "TriggerMessage", f)) return e;
  int cp = f.cp;
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  enum cp__MessageTrigger what = r->requestedMessage;
  // Just these two messages concern single connectors; the others concern the charging point as a
  // whole.
  bool per_connector = what == cp__MessageTrigger__MeterValues || what == cp__MessageTrigger__StatusNotification;
  if (r->connectorId && (*r->connectorId < 1 || *r->connectorId > uci_chargingpoint_common_physical_connectors_get(cfg)))
    return fault(s, f, "Wrong connector");
  bool all = !r->connectorId && per_connector;
  // Without a connector, 1 serves to check the mapping for a per-connector message; the connectors
  // really addressed are gathered below.
  int id = r->connectorId ? *r->connectorId : per_connector ? 1 : 0;
  // A message of the whole point asked without a connector needs none:
  // OCPP connector 0 maps to no logical connector on most units.
  std::array<int, 3> lcs{};
  if ((r->connectorId || per_connector) &&
      ocpp_connector2logical_connectors(id, 4, getConnectorTypeFromSnFc(cp_serial(cp).c_str()), lcs) < 1)
    return fault(s, f, "Wrong connector");
  std::vector<int> addressed;
  // Leaving out the connector in a per-connector message addresses every logical connector,
  // otherwise just the one the number maps to.
  if (all)
    for (int lc = 0; lc < cp_logical_connector_count(cp); ++lc) addressed.push_back(lc);
  else
    addressed.push_back(lcs[0]);
  out.status = cp__TriggerMessageStatus__Accepted;
  // Before a BootNotification is accepted the point sends nothing else:
  // what would only go out after the acceptance is refused, not promised.
  if ((what == cp__MessageTrigger__Heartbeat || per_connector) && !queue_registration_accepted(cp)) {
    LOGINFO("TriggerMessage refused: the BootNotification is not accepted yet");
    out.status = cp__TriggerMessageStatus__Rejected;
    return frame_reply(s, f);
  }
  switch (what) {
    case cp__MessageTrigger__BootNotification:
      // Marks the notification as a requested one before it is queued.
      uci_chargingpoint_rt_common_triggered_bootnotification_set(cp_uci_rt(cp), true);
      cp_fsm::queue_boot_notification(cp);
      break;
    case cp__MessageTrigger__DiagnosticsStatusNotification:
    case cp__MessageTrigger__FirmwareStatusNotification:
      // These two cannot be sent on request here, so the answer says so.
      out.status = cp__TriggerMessageStatus__Rejected;
      break;
    case cp__MessageTrigger__Heartbeat:
      online_queue_add_heartbeat(cp_serial(cp).c_str(), heartbeat_msg{});
      break;
    case cp__MessageTrigger__MeterValues:
      // A connector that is not charging is just logged and has no effect on the answer, which
      // stays Accepted.
      for (int lc : addressed) {
        const char *state = ws_machine_state(cp_lc_fsm_index(cp, lc));
        LOGINFO("state %s ", state ? state : "");
        if (in_state(state, {"meter"})) {
          LOGINFO(all ? "%s is charging " : "%s vehicle is CHARGING", cp_lc_name(cp, lc).c_str());
          trigger_metervalues(cp, lc);
        } else {
          LOGINFO(all ? "%s is not charging " : "%s is not charging", cp_lc_name(cp, lc).c_str());
        }
      }
      break;
    case cp__MessageTrigger__StatusNotification: {
      int pc = uci_chargingpoint_connector_connector_id_get(cfg, addressed.empty() ? 1 : addressed[0] + 1);
      if (pc == 0xffff) pc = 0;
      for (int lc : addressed)
        if (!trigger_status(cp, lc, pc)) {
          if (!all) out.status = cp__TriggerMessageStatus__Rejected;
          break;
        }
      break;
    }
  }
  return frame_reply(s, f);
}
#endif

namespace {

// Retrieve dates and time limits beyond what one timer holds (2^31-1 ms)
// are waited for in steps: the timer is re-armed until the moment is due.
constexpr int64_t kTimerMaxMs = INT32_MAX;
std::array<time_t, kChargingPoints> firmware_due_clamped{};  // 0: armed whole
// The same for the time limit of a session, one place per logical connector.
std::array<std::array<time_t, kLogicalConnectors>, kChargingPoints> time_limit_due_clamped{};

// UPDATE_FIRMWARE to every connector that is available, unavailable or
// faulted.
void update_firmware_now(int cp) {
  // The connectors are judged one by one, so one that is charging does not keep the others from
  // getting the signal.
  for (int lc = 0; lc < cp_logical_connector_count(cp); ++lc) {
    LOGINFO("check lcon %s if available to update", cp_lc_name(cp, lc).c_str());
    if (available_or_idle(ws_machine_state(cp_lc_fsm_index(cp, lc)))) {
      LOGINFO("logicon %d is available to update so to update firmware", lc);
      ws_post_signal(cp_lc_fsm_index(cp, lc), "UPDATE_FIRMWARE");
    } else {
      LOGINFO("logicon %d is unavailable to update", lc);
    }
  }
}

// The longest step is about 24.8 days. A date 30 days ahead is kept in firmware_due_clamped and
// the timer set to that maximum; when it fires, some 5 days remain, they fit, the kept date
// becomes 0, and the next firing starts the update.
void arm_firmware(int cp, time_t due) {
  loop::Timeout &t = cp_firmware_update_timer(cp);
  // Calculated in 64 bits, since the milliseconds of a distant date do not fit in 32.
  int64_t ms = (static_cast<int64_t>(due) - time(nullptr)) * 1000;
  firmware_due_clamped[static_cast<size_t>(cp)] = ms > kTimerMaxMs ? due : 0;
  t.cb = [](loop::Timeout &timer) {
    // The callback gets just the timer, so its charging point is found by comparing addresses.
    for (int i = 0; i < kChargingPoints; ++i) {
      if (&cp_firmware_update_timer(i) != &timer) continue;
      time_t due_at = firmware_due_clamped[static_cast<size_t>(i)];
      // A kept 0 lies in the past and so leads straight to the update; a date still ahead arms the
      // next step.
      if (due_at > time(nullptr)) arm_firmware(i, due_at);
      else update_firmware_now(i);
      return;
    }
  };
  t.set(std::min(ms, kTimerMaxMs));
}

void arm_time_limit(int cp, int lc, time_t due) {
  loop::Timeout &t = cp_lc_time_limit_timer(cp, lc);
  int64_t ms = (static_cast<int64_t>(due) - time(nullptr)) * 1000;
  time_limit_due_clamped[static_cast<size_t>(cp)][static_cast<size_t>(lc)] = ms > kTimerMaxMs ? due : 0;
  // A limit that fits one timer goes straight to the final callback. After the long steps the last
  // re-arming comes through here too, so t.cb is set anew each time.
  if (ms <= kTimerMaxMs) {
    t.cb = time_limit_charge_cb;
    t.set(ms);
    return;
  }
  t.cb = [](loop::Timeout &timer) {
    for (int i = 0; i < kChargingPoints; ++i)
      for (int j = 0; j < kLogicalConnectors; ++j) {
        if (&cp_lc_time_limit_timer(i, j) != &timer) continue;
        time_t due_at = time_limit_due_clamped[static_cast<size_t>(i)][static_cast<size_t>(j)];
        // Still early: arm the next step. Otherwise the final callback is called with this same
        // timer, just as if it had been armed directly.
        if (due_at > time(nullptr)) arm_time_limit(i, j, due_at);
        else time_limit_charge_cb(timer);
        return;
      }
  };
  t.set(kTimerMaxMs);
}

}  // namespace

// Stores the order in the runtime configuration and then starts it now or by timer. The response
// has no status, so the central system learns just that the request arrived.
int __cp__UpdateFirmware(struct soap *s, cp__UpdateFirmwareRequest *r, cp__UpdateFirmwareResponse &) {
  frame f;
  if (int e = frame_begin(s, "UpdateFirmware", f)) return e;
  int cp = f.cp;
  if (!location_valid(r->location)) return fault(s, f, "Wrong location");
  std::array<int, 3> lcs{};
  // Here the mapping serves as a check alone; the connectors to update are chosen when the update
  // starts.
  if (ocpp_connector2logical_connectors(0, 9, getConnectorTypeFromSnFc(cp_serial(cp).c_str()), lcs) < 1)
    return fault(s, f, "Wrong connector");
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(cp);
  LOGINFO("location %s", r->location.c_str());
  uci_chargingpoint_rt_common_ftp_location_set(rt, r->location.c_str());
  if (r->retries) uci_chargingpoint_rt_common_ftp_retries_set(rt, static_cast<int16_t>(*r->retries));
  // The option holds 32 bits: a later date waits as the latest it holds.
  uci_chargingpoint_rt_common_ftp_retrieve_date_set(
      rt, static_cast<int>(std::clamp<time_t>(r->retrieveDate, 0, INT32_MAX)));
  if (r->retryInterval) uci_chargingpoint_rt_common_ftp_retry_interval_set(rt, *r->retryInterval);
  // Set before the signals are posted or the timer armed, so location, retries and this flag are
  // complete when a machine reacts.
  uci_chargingpoint_rt_common_todo_update_firmware_set(rt, true);
  time_t now = time(nullptr);
  if (r->retrieveDate > now) {
    LOGINFO("Future retrieve date!");
    LOGINFO("timeout update firmware: %ld", static_cast<long>(r->retrieveDate - now));
    // The timer gets the date as it was sent, not the one limited for the option above.
    arm_firmware(cp, r->retrieveDate);
  } else {
    LOGINFO("Expired retrieve date");
    update_firmware_now(cp);
  }
  return frame_reply(s, f);
}

namespace {

// The factory reset: the offline directories (spools and lists) and the
// online spools of the serial-named directories are emptied; the process
// then ends once its answer is out, and the service manager starts it again.
void factory_reset() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // With an error code a missing directory gives an empty loop instead of an exception. What
  // cannot be removed is logged, and the rest is still taken.
  for (const fs::directory_entry &e : fs::directory_iterator(station::path("/home/talvend/offline"), ec)) {
    std::error_code rm;
    fs::remove_all(e.path(), rm);
    if (rm) LOGERR("cannot remove %s: %s", e.path().c_str(), rm.message().c_str());
  }
  // A serial-named folder, or a link in its place, is emptied only when it
  // is the daemon's own (queue_empty_dir says why not); one another user
  // took stands for its private twin, where the spool is.
  for (const fs::directory_entry &d : fs::directory_iterator(station::path("/tmp"), ec)) {
    std::error_code kind;
    // symlink_status looks at the entry itself and not at what a link points to, so a link is
    // recognised as one.
    fs::file_type type = d.symlink_status(kind).type();
    // The directory is shared with other programs, so a name that is not a valid serial, or an
    // entry that is neither directory nor link, is left alone.
    if (!serial_is_valid(d.path().filename().c_str()) ||
        (type != fs::file_type::directory && type != fs::file_type::symlink))
      continue;
    queue_empty_dir(d.path().string());
  }
}

// TxEnergyLimit and TxTimelimit of TESSALORA for the session of the
// connector the data names; Rejected unless it is that session.
enum cp__DataTransferStatus transaction_limit(int cp, int type, bool energy, const std::string &data) {
  // The data itself names the connector, the transaction and the limit. Connector and transaction
  // are both checked before the limit is applied.
  int32_t connector = 0, tid = 0, limit = 0;
  int rc = energy ? get_tessalora_deserialize_data_transfer_energy_limit(data.c_str(), &connector, &tid, &limit)
                  : get_tessalora_deserialize_data_transfer_time_limit(data.c_str(), &connector, &tid, &limit);
  if (rc < 0) return cp__DataTransferStatus__Rejected;
  if (energy) LOGINFO("energy limit %d", limit);
  std::array<int, 3> lcs{};
  // The mapped connector must also exist on this charging point, since it serves as an index
  // below.
  if (ocpp_connector2logical_connectors(connector, 8, type, lcs) < 1 || lcs[0] < 0 ||
      lcs[0] >= cp_logical_connector_count(cp))
    return cp__DataTransferStatus__Rejected;
  int lc = lcs[0];
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  if (!in_state(ws_machine_state(cp_lc_fsm_index(cp, lc)), {"start_transaction", "meter"})) {
    LOGINFO("rejected due to wrong state != meter&start_transaction!");
    return cp__DataTransferStatus__Rejected;
  }
  // The transaction must be the one running now, so a request that arrives late does not limit the
  // session of the next customer.
  if (uci_chargingpoint_connector_transaction_id_get(cfg, lc + 1) != tid) {
    LOGINFO("rejected due to wrong transaction id!");
    return cp__DataTransferStatus__Rejected;
  }
  if (energy) {
    // The energy limit is a stored value, whereas the time limit is just a running timer.
    uci_chargingpoint_connector_energy_limit_set(cfg, lc + 1, limit);
    uci_chargingpoint_commit(cfg);
  } else {
    LOGINFO("time limit %d", limit);
    // The limit counts from the arrival of the request, not from the start of the session: 3600
    // ends the charge an hour from now.
    arm_time_limit(cp, lc, time(nullptr) + limit);
  }
  return cp__DataTransferStatus__Accepted;
}

}  // namespace

int __cp__DataTransfer(struct soap *s, cp__DataTransferRequest *r, cp__DataTransferResponse &out) {
  frame f;
  if (int e = frame_begin(s, "DataTransfer", f)) return e;
  int cp = f.cp;
  int type = getConnectorTypeFromSnFc(cp_serial(cp).c_str());
  std::array<int, 3> lcs{};
  if (ocpp_connector2logical_connectors(0, 8, type, lcs) < 1) return fault(s, f, "Wrong connector");
  LOGINFO("vendorId %s", r->vendorId.c_str());
  if (r->vendorId.empty()) return fault(s, f, "empty vendorId");
  if (!r->messageId) {
    LOGINFO("wrong empty messageId");
    return fault(s, f, "empty messageId");
  }
  if (!r->data) LOGINFO("empty data");
  const std::string &message = *r->messageId;
  // Missing data becomes an empty string, so the parsers get a string in either case.
  std::string data = r->data ? *r->data : "";
  // The status also for a vendor or message that none of the branches below knows.
  out.status = cp__DataTransferStatus__Accepted;
  if (message == "factory_reset") {
    if (!available(ws_machine_state(cp_lc_fsm_index(cp, lcs[0])))) {
      out.status = cp__DataTransferStatus__Rejected;
      return frame_reply(s, f);
    }
    LOGINFO("FACTORY RESET");
    factory_reset();
    // Just a mark: flush ends the process after the reply has left, so the central system still
    // gets its answer.
    if (server_conn *c = conn_of(s)) c->exit_after_reply = true;
  } else if (r->vendorId == "TESSALORA" && (message == "TxEnergyLimit" || message == "TxTimelimit")) {
    out.status = transaction_limit(cp, type, message == "TxEnergyLimit", data);
  }
  return frame_reply(s, f);
}

int __cp__GetConfiguration(struct soap *s, cp__GetConfigurationRequest *r, cp__GetConfigurationResponse &out) {
  frame f;
  if (int e = frame_begin(s, "GetConfiguration", f)) return e;
  std::vector<soap_config_entry> entries;
  // A request without keys asks for the whole configuration. One whose keys are all empty is not
  // that case and gets an empty list.
  if (r->key.empty()) entries = soap_config_all(f.cp);
  for (const std::string &key : r->key) {
    if (key.empty()) continue;
    LOGINFO("key:%s", key.c_str());
    soap_config_entry e;
    // A key that is not known goes back in its own list and does not make the request fail.
    if (soap_config_get(f.cp, key, e)) entries.push_back(e);
    else out.unknownKey.push_back(soap_config_unknown_key(key));
  }
  for (const soap_config_entry &e : entries) {
    // The entry and its value belong to the context, since the answer is written after this
    // function returns; they are released with the connection.
    cp__KeyValue *kv = soap_new_cp__KeyValue(s);
    kv->key = e.key;
    kv->readonly = e.readonly;
    kv->value = soap_new_std__string(s);
    *kv->value = e.value;
    out.configurationKey.push_back(kv);
  }
  return frame_reply(s, f);
}

int __cp__ChangeConfiguration(struct soap *s, cp__ChangeConfigurationRequest *r,
                              cp__ChangeConfigurationResponse &out) {
  frame f;
  if (int e = frame_begin(s, "ChangeConfiguration", f)) return e;
  // The outcome has two forms: a fault text ends the request as a SOAP fault, otherwise the status
  // is an ordinary answer, which may also be a refusal.
  soap_config_result res = soap_config_change(f.cp, r->key, r->value);
  if (res.fault) return fault(s, f, res.fault);
  out.status = res.status;
  return frame_reply(s, f);
}

// The central system's own operations and a received fault: nothing to do.
#define SOAP_NOTHING(Op) \
  int __cs__##Op(struct soap *, cs__##Op##Request *, cs__##Op##Response &) { return SOAP_OK; }
// The macro pastes the name into handler and message types, so Authorize defines __cs__Authorize
// with its request and response.
SOAP_NOTHING(Authorize)
SOAP_NOTHING(BootNotification)
SOAP_NOTHING(DataTransfer)
SOAP_NOTHING(DiagnosticsStatusNotification)
SOAP_NOTHING(FirmwareStatusNotification)
SOAP_NOTHING(Heartbeat)
SOAP_NOTHING(MeterValues)
SOAP_NOTHING(StartTransaction)
SOAP_NOTHING(StatusNotification)
SOAP_NOTHING(StopTransaction)
#undef SOAP_NOTHING
int SOAP_ENV__Fault(struct soap *, char *, char *, char *, struct SOAP_ENV__Detail *, struct SOAP_ENV__Code *,
                    struct SOAP_ENV__Reason *, char *, char *, struct SOAP_ENV__Detail *) {
  return SOAP_OK;
}

// Returns 0 once the port is open, or -1 with everything made here released again. Stopping first
// allows a second call, for instance with another port.
int soap_server_start(int port) {
  soap_server_stop();
  listening = soap_new1(SOAP_IO_DEFAULT);
  // Plug-in and hooks must be in place before the first connection, because soap_copy passes on
  // what the context has at that moment.
  soap_register_plugin(listening, soap_wsa);
  listening->fopen = hook_open;
  listening->faccept = hook_accept;
  listening->fclose = hook_close;
  listening->fclosesocket = hook_closesocket;
  listening->fshutdownsocket = hook_shutdownsocket;
  listening->fsend = hook_send;
  listening->frecv = hook_recv;
  // Requests come from memory, so there is no socket state for the engine to poll.
  listening->fpoll = nullptr;
  listening->user = nullptr;
  std::string p = std::to_string(port);
  int fd = loop::usock(loop::SOCK_TCP | loop::SOCK_SERVER | loop::SOCK_IPV4ONLY | loop::SOCK_NONBLOCK, "0.0.0.0", p);
  if (fd < 0) {
    // One error line, with the port and why; the caller's exit follows.
    LOGERR("usock bind error on port %s of 0.0.0.0: %s", p.c_str(), strerror(errno));
    LOGINFO("error running services");
    // The listener was not registered yet, so the context is the one thing to take back.
    soap_free(listening);
    listening = nullptr;
    return -1;
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Asks for the port really bound: when port 0 was requested, the system has chosen one.
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  listen_port = ntohs(sa.sin_port);
  listener.fd = fd;
  listener.cb = server_cb;
  listener.add(loop::READ);
  listening->socket = fd;
  LOGINFO("SOAP services on port %d", listen_port);
  // Connections are accepted just when control is back in the loop, so the lists read here are
  // ready before the first peer is checked.
  read_allowed_peers();
  resolve_cs_host();
  return 0;
}

int soap_server_port() { return listen_port; }

// Can also be called when nothing runs: the lists are then empty, and descriptor and context are
// tested before they are released.
void soap_server_stop() {
  // The connections go first, while the context they were copied from still exists.
  conns.clear();
  diagnostics_jobs.clear();
  cs_addresses.clear();
  listed_peers.clear();
  soap_config_stop();
  if (resolving) uv_cancel(reinterpret_cast<uv_req_t *>(resolving));
  // Whether or not the lookup could still be cancelled, resolved no longer finds its request here,
  // so it drops the answer and frees the request.
  resolving = nullptr;
  listener.remove();
  if (listener.fd >= 0) ::close(listener.fd);
  listener.fd = -1;
  if (listening) {
    // The descriptor was closed above. With the number still in the context, soap_free could act
    // on a socket that is no longer ours.
    listening->socket = SOAP_INVALID_SOCKET;
    soap_free(listening);
  }
  listening = nullptr;
}
