// The SOAP client transport of each charging point on the event loop: the
// library's socket layer replaced by hooks (non-blocking connect, output
// held until connected, the reply read whole before the library parses it),
// and what the end of each exchange does to the spools and the point's
// online state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "chargingpoint.h"
#include "heartbeat_interval.h"
#include "log.h"
#include "onliner.h"
#include "probe.h"
#include "queue.h"
#include "soap.h"
#include "soap_internal.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"
#include "wsaapi.h"

namespace {

// Carries one request at a time per charging point without blocking the loop. soap_sender takes a
// record from the queue, builds the request and lets the library open the socket; on_socket
// serializes the request once connected, flush_out writes it, and the buffered reply goes through
// the operation's response and handler. Failures and good replies meet in finish, which settles
// the record with the queue and may start the next one. The busy flag guards the whole exchange.
// This array owns the state that the library contexts, watches and timers point into, so
// soap_io_init must run before any send.
std::array<std::unique_ptr<soap_async>, kChargingPoints> asyncs;
std::array<std::unique_ptr<ubox_io>, kChargingPoints> records;
soap_probe_fn probe = http_get_wsdl;

// finish tells only good and error_reply apart from the rest; the other four are handled alike. An
// error_reply counts as a fault only when its result is SOAP_FAULT.
enum class ending { good, refused, connect_failed, timeout, peer_closed, error_reply };

// Relies on soap_io_init having stored the owning soap_async in the context's user pointer.
soap_async *of(struct soap *s) { return static_cast<soap_async *>(s->user); }


// Can be called repeatedly: a descriptor of 0 or -1 means no socket. The watch is removed before
// the close, so the loop never watches a closed descriptor whose number the system may hand out
// again.
void close_socket(soap_async &a) {
  a.watch.remove();
  if (a.fd > 0) {
    LOGDEBUG("%d free stream & close fd %d", a.cp, a.fd);
    if (::close(a.fd) != 0) LOGERR("error close fd %d : %s ", a.fd, std::strerror(errno));
  }
  a.fd = 0;
  a.watch.fd = -1;
  a.connected = false;
}

// ---- hooks of the library ----

int hook_close(struct soap *s) {
  soap_async *a = of(s);
  a->recv_timer.cancel();
  close_socket(*a);
  s->socket = SOAP_INVALID_SOCKET;
  return SOAP_OK;
}

// Unlike hook_close, this leaves the receive timer running.
int hook_closesocket(struct soap *s, SOAP_SOCKET) {
  close_socket(*of(s));
  s->socket = SOAP_INVALID_SOCKET;
  return SOAP_OK;
}

int hook_shutdownsocket(struct soap *s, SOAP_SOCKET sk, int) { return hook_closesocket(s, sk); }

// Reports success whatever the network does, since the bytes are only buffered here; write errors
// surface later in flush_out.
int hook_send(struct soap *s, const char *bytes, size_t n) {
  soap_async *a = of(s);
  LOGDEBUG("%s %d", "ubox_io_send", static_cast<int>(n));
  a->out.append(bytes, n);
  return SOAP_OK;
}

// Hands the parser the buffered reply piece by piece; 0 means the end of input. With 5000 bytes
// buffered and n = 4096, successive calls return 4096, 904 and 0. in_off never passes the buffer's
// size, so the subtraction cannot wrap.
size_t hook_recv(struct soap *s, char *buf, size_t n) {
  soap_async *a = of(s);
  size_t k = std::min(n, a->in.size() - a->in_off);
  std::memcpy(buf, a->in.data() + a->in_off, k);
  a->in_off += k;
  return k;
}

SOAP_SOCKET hook_accept(struct soap *, SOAP_SOCKET, struct sockaddr *, int *) { return SOAP_INVALID_SOCKET; }

void finish(soap_async &a, ending how, int result, int next);
void on_socket(loop::Fd &w, unsigned events);

// EINPROGRESS is the normal answer of a non-blocking connect. Writability then signals that the
// attempt has ended, well or badly, and on_socket asks the socket which.
void start_connect(soap_async &a, const sockaddr_in &sa) {
  if (::connect(a.fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    LOGERR("connect to the central system: %s", std::strerror(errno));
    finish(a, ending::connect_failed, -1, 0);
    return;
  }
  a.watch.fd = a.fd;
  a.watch.cb = on_socket;
  a.watch.add(loop::WRITE);
}

// Runs for a cancelled lookup too, and is the one place that frees a request libuv accepted. A
// null data pointer means the exchange ended meanwhile, so only the request and the address list
// are released.
void resolved(uv_getaddrinfo_t *req, int status, struct addrinfo *res) {
  soap_async *a = static_cast<soap_async *>(req->data);
  if (a) a->resolving = nullptr;
  if (!a || status != 0 || !res) {
    if (a) {
      LOGERR("cannot resolve the central system's host: %s", uv_strerror(status));
      finish(*a, ending::connect_failed, -1, 0);
    }
  } else {
    // The lookup was made without a service name, so the port has to be filled in here. The cast
    // holds because the hints ask for AF_INET only.
    sockaddr_in sa = *reinterpret_cast<sockaddr_in *>(res->ai_addr);
    sa.sin_port = htons(static_cast<uint16_t>(a->port));
    start_connect(*a, sa);
  }
  uv_freeaddrinfo(res);
  delete req;
}

// Starts the connection: the socket at once, the connect when the address
// is known (a host name is resolved on the loop's thread pool).
SOAP_SOCKET hook_open(struct soap *s, const char *endpoint, const char *host, int port) {
  soap_async *a = of(s);
  if (soap_valid_socket(s->socket)) hook_closesocket(s, s->socket);
  s->socket = SOAP_INVALID_SOCKET;
  s->errmode = 0;
  a->in.clear();
  a->in_off = 0;
  a->eof = false;
  int fd = -1;
  if (std::strncmp(endpoint, "http://", 7) != 0)
    LOGERR("only plain http central systems are supported: %s", endpoint);
  else
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOGERR("usock error fd %d", fd);
    s->error = SOAP_TCP_ERROR;
    s->errnum = ECONNREFUSED;
    a->fd = 0;
    return SOAP_INVALID_SOCKET;
  }
  a->fd = fd;
  a->port = port;
  s->socket = fd;
  s->errnum = EINPROGRESS;
  s->error = SOAP_OK;
  // Armed before the connect, so a single limit covers name lookup, connect, sending and the whole
  // reply. The setting is in seconds: 30 becomes 30000 ms.
  a->recv_timer.set_real(static_cast<int64_t>(uci_talvend_internal_timeout_recv_get()) * 1000);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &sa.sin_addr) == 1) {
    start_connect(*a, sa);
    return fd;
  }
  auto *req = new uv_getaddrinfo_t{};
  req->data = a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  a->resolving = req;
  if (uv_getaddrinfo(loop::uv(), req, resolved, host, nullptr, &hints) != 0) {
    // libuv does not call back a request it refused to start, so it is freed here rather than in
    // resolved.
    a->resolving = nullptr;
    delete req;
    LOGERR("cannot resolve %s", host);
    s->error = SOAP_TCP_ERROR;
    s->errnum = ECONNREFUSED;
    ::close(fd);
    a->fd = 0;
    s->socket = SOAP_INVALID_SOCKET;
    return SOAP_INVALID_SOCKET;
  }
  return fd;
}

// Writes what the socket takes; the watch asks for writability while bytes
// remain.
void flush_out(soap_async &a) {
  while (a.out_off < a.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process. After a partial write, say 2000 of 3000 bytes, out_off is 2000
    // and the next attempt starts there.
    ssize_t n = ::send(a.fd, a.out.data() + a.out_off, a.out.size() - a.out_off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      LOGERR("send to the central system: %s", std::strerror(errno));
      finish(a, ending::peer_closed, -1, 0);
      return;
    }
    a.out_off += static_cast<size_t>(n);
  }
  a.watch.add(a.out_off < a.out.size() ? loop::READ | loop::WRITE : loop::READ);
}

// Needs the complete reply in the buffer, because the parser reads through hook_recv, which cannot
// wait for more. The fault text and the response live in the context's memory, so both are used
// before finish frees them. The handler's return value decides whether finish goes on to the next
// record.
void on_reply(soap_async &a) {
  int r = a.op->response(a.ctx, a.response);
  if (r != SOAP_OK) {
    LOGERR("soap async response result %d", r);
    if (r == SOAP_FAULT && a.ctx->fault) {
      const char *reason = soap_fault_string(a.ctx);
      LOGERR("fault: %s", reason ? reason : "");
    }
    finish(a, ending::error_reply, r, 0);
    return;
  }
  int next = a.op->handler(a, a.response);
  finish(a, ending::good, 0, next);
}

// The callback receives only the watch, so the owner is found by comparing addresses. The first
// event after a connect settles the connection and sends the request; later events write the
// remainder or collect the reply.
void on_socket(loop::Fd &w, unsigned events) {
  soap_async *a = nullptr;
  for (auto &p : asyncs)
    if (p && &p->watch == &w) a = p.get();
  if (!a) return;
  if (!a->connected) {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the outcome of the non-blocking connect; writability alone would also be
    // reported for a failed one.
    if (w.error || getsockopt(a->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      LOGERR("connection failed");
      finish(*a, ending::connect_failed, -1, 0);
      return;
    }
    a->connected = true;
    int r = a->op->request(a->ctx, a->request);
    if (r != SOAP_OK) {
      LOGERR("soap async request result %d", r);
      finish(*a, ending::connect_failed, r, 0);
      return;
    }
    flush_out(*a);
    return;
  }
  if (events & loop::WRITE) {
    flush_out(*a);
    // flush_out may have ended the exchange on a send error, leaving no open socket to read from.
    if (!a->busy) return;
  }
  if (!(events & loop::READ) && !w.eof) return;
  char buf[16384];
  // Reads until the socket has no more, the peer closes, or the size limit is passed. A read error
  // counts as end of stream, so bytes already received are still judged by the framing check.
  for (;;) {
    ssize_t n = ::read(a->fd, buf, sizeof buf);
    if (n > 0) {
      a->in.append(buf, static_cast<size_t>(n));
      if (a->in.size() > kSoapReplyMax) break;
      continue;
    }
    if (n == 0) a->eof = true;
    else if (errno == EINTR) continue;
    else if (errno != EAGAIN && errno != EWOULDBLOCK) a->eof = true;
    break;
  }
  LOGDEBUG("pending bytes %d", static_cast<int>(a->in.size()));
  int f = soap_reply_framing(a->in, a->eof);
  if (f == SOAP_FRAME_MORE) return;
  if (f == SOAP_FRAME_COMPLETE) {
    on_reply(*a);
    return;
  }
  if (a->eof && a->in.empty()) {
    LOGERR("%s", "client_notify_state");
    finish(*a, ending::peer_closed, -1, 0);
  } else {
    LOGERR("bad reply of the central system (%d bytes)", static_cast<int>(a->in.size()));
    // SOAP_EOF rather than SOAP_FAULT: a malformed reply does not count towards dropping the
    // record, which goes back to the queue.
    finish(*a, ending::error_reply, SOAP_EOF, 0);
  }
}

void recv_timeout_cb(loop::Timeout &t) {
  for (auto &p : asyncs)
    if (p && &p->recv_timer == &t) {
      LOGERR("%s", "recv_timeout_cb");
      finish(*p, ending::timeout, -1, 0);
    }
}

bool registered(int cp) { return uci_chargingpoint_common_already_registered_get(cp_uci(cp)); }

// A heartbeat timer without a callback is left alone.
void restart_heartbeat(int cp) {
  loop::Timeout &hb = cp_heartbeat_timer(cp);
  if (hb.cb) hb.set(heartbeat_period_ms());
}

// The backend flag is a single one for the whole program; the other belongs to this point.
void go_offline(soap_async &a) {
  LOGINFO("a offline!!");
  uci_talvend_rt_internal_backend_online_set(false);
  uci_chargingpoint_rt_common_online_set(cp_uci_rt(a.cp), false);
}

// A faulted record is dropped once it has faulted often enough: a
// transaction record after transaction_message_attemps faults (0: never),
// any other at its first, so that no record keeps the link offline forever.
bool drop_after_fault(const soap_async &a, int faults) {
  // With a limit of 3, a /StopTransaction record is kept after faults 1 and 2 and dropped at the
  // third, while an /Authorize record goes at its first.
  bool transaction = a.action == "/StartTransaction" || a.action == "/StopTransaction" || a.action == "/MeterValues";
  if (!transaction) return true;
  int limit = uci_talvend_internal_transaction_message_attemps_get();
  return limit > 0 && faults >= limit;
}

// The good reply's sequel: the offline spool first; once it is empty the
// point is online again and the online spool goes.
void continue_after_reply(int cp) {
  const char *sn = cp_serial(cp).c_str();
  LOGINFO("last message ok, try next one from pool messages");
  int pct = 100, empty = 1;
  uint64_t total = 0;
  offline_queue_stats(sn, pct, total, empty);
  if (!empty) {
    onliner_check_new_offline_messages(sn);
    return;
  }
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(cp);
  if (!uci_chargingpoint_rt_common_online_get(rt)) {
    LOGINFO("a online!!");
    uci_talvend_rt_internal_backend_online_set(true);
    uci_chargingpoint_rt_common_online_set(rt, true);
    uci_chargingpoint_rt_common_message_rejected_set(rt, false);
    LOGINFO("clean offline pool /home/talvend/offline/%s/logs/kv*", sn);
    queue_remove_kv_files(offline_queue_dir(sn));
    // Only a spool with nothing left unsent: its records are not lost.
    std::string online = online_queue_dir(sn);
    if (talvend::kv_spool_is_empty(online) == 1) {
      LOGINFO("clean online pool /tmp/%s/kv* (just in case)", sn);
      queue_remove_kv_files(online);
    }
    // Comes after the clean-up of the online spool, which could otherwise remove what is queued
    // here. The online flag is already set by then.
    online_queue_actual_status_notification(cp, true);
    restart_heartbeat(cp);
  }
  onliner_check_new_online_messages(sn);
}

// Every end of an exchange: the socket closed, the library's memory freed,
// the record consumed or made unread again, busy cleared; then what the
// ending means for the point.
void finish(soap_async &a, ending how, int result, int next) {
  // Makes a second ending of the same exchange harmless, for instance when a connect fails inside
  // the library's send call and soap_sender then sees the error.
  if (!a.busy) return;
  a.recv_timer.cancel();
  if (a.resolving) {
    // uv_cancel cannot stop a lookup already running, and resolved is called in either case.
    // Clearing data keeps that late callback away from this point's next exchange.
    a.resolving->data = nullptr;
    uv_cancel(reinterpret_cast<uv_req_t *>(a.resolving));
    a.resolving = nullptr;
  }
  close_socket(a);
  a.ctx->socket = SOAP_INVALID_SOCKET;
  const int cp = a.cp;
  // Copied because a.action is overwritten as soon as soap_sender accepts another record.
  const std::string action = a.action;
  const int fsm = a.io ? a.io->fsm_index : -1;
  // gSOAP wants soap_destroy before soap_end. Both release memory that the header, request and
  // response may point to, hence the pointers cleared below.
  soap_destroy(a.ctx);
  soap_end(a.ctx);
  a.ctx->header = nullptr;
  a.request = a.response = nullptr;
  a.op = nullptr;
  a.out.clear();
  a.out_off = 0;
  a.in.clear();
  a.in_off = 0;
  // Cleared before the queue is told anything: the calls below may lead to the next record being
  // handed over, and soap_sender refuses while busy.
  a.busy = false;
  const char *sn = cp_serial(cp).c_str();
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(cp);

  if (how == ending::good) {
    uci_chargingpoint_rt_common_message_rejected_set(rt, false);
    uci_chargingpoint_rt_common_message_rejected_attemps_set(rt, 0);
    queue_reply_accepted(cp);
    if (registered(cp)) restart_heartbeat(cp);
    online_queue_attrition(sn);
    if (next) continue_after_reply(cp);
    return;
  }

  if (action == "/Authorize") reject_authorize(cp, fsm);
  bool dropped = false;
  if (how == ending::error_reply && result == SOAP_FAULT) {
    // The count is kept in the point's runtime state, so it adds up over retries until a good
    // reply or a drop resets it.
    int faults = uci_chargingpoint_rt_common_message_rejected_attemps_get(rt) + 1;
    uci_chargingpoint_rt_common_message_rejected_attemps_set(rt, static_cast<uint16_t>(faults));
    uci_chargingpoint_rt_common_message_rejected_set(rt, true);
    if (drop_after_fault(a, faults)) {
      LOGERR("dropped %s after %d faults", action.c_str(), faults);
      uci_chargingpoint_rt_common_message_rejected_set(rt, false);
      uci_chargingpoint_rt_common_message_rejected_attemps_set(rt, 0);
      queue_reply_accepted(cp);
      dropped = true;
    }
  }
  // The record is given back before the online spool is moved to the offline one below.
  if (!dropped) queue_reply_failed(cp);
  bool was_online = uci_chargingpoint_rt_common_online_get(rt);
  // Only the change from online to offline moves the spool and signals the state machine; further
  // failures while offline just probe again. A dropped record takes the point offline too.
  if (was_online) {
    go_offline(a);
    mv_messages_online_to_offline(sn);
    ws_post_signal(fsm, "OFFLINE");
  }
  if (probe) probe(uci_chargingpoint_rt_common_message_rejected_get(rt) ? 1 : 0);
}

// The binding's sender: the record of point cp is on its way, or consumed.
int soap_sender(int cp, const talvend::kv_set &set, const std::string &action) {
  // A return of -1 means the record was not taken: no such point, no transport set up, an exchange
  // still running, or an unreadable record.
  if (cp < 0 || cp >= kChargingPoints || !asyncs[static_cast<size_t>(cp)]) return -1;
  soap_async &a = *asyncs[static_cast<size_t>(cp)];
  if (a.busy) return -1;
  LOGINFO("%s", cp_serial(cp).c_str());
  if (uci_talvend_internal_gzip_enabled_get()) {
    soap_set_omode(a.ctx, SOAP_ENC_ZLIB);
    a.ctx->z_level = 9;
  } else {
    soap_clr_omode(a.ctx, SOAP_ENC_ZLIB);
  }
  a.action = action;
  // Set before the send, because hook_open can fail at once and call finish, which does nothing
  // unless busy is set.
  a.busy = true;
  int r = soap_build_request(a, set, action);
  if (r != 0) {
    // Consumed without a request (or unreadable): the next record goes
    // from the loop, not from inside the queue's hand-over.
    soap_destroy(a.ctx);
    soap_end(a.ctx);
    a.ctx->header = nullptr;
    a.busy = false;
    a.op = nullptr;
    // A negative result leaves the record unsettled for the caller; a positive one means it needs
    // no request and is consumed.
    if (r < 0) return -1;
    queue_reply_accepted(cp);
    a.wake.cb = [cp](loop::Timeout &) {
      const char *sn = cp_serial(cp).c_str();
      if (uci_chargingpoint_rt_common_online_get(cp_uci_rt(cp))) onliner_check_new_online_messages(sn);
      else onliner_check_new_offline_messages(sn);
    };
    a.wake.set_real(0);
    return 0;
  }
  soap_request_wsa_setup(a, action.c_str());
  std::string url = uci_talvend_internal_backend_url_get();
  // Opens the connection through hook_open; the request itself is serialized by on_socket after
  // the connect.
  int s = a.op->send(a.ctx, url.c_str(), action.c_str(), a.request);
  if (s != SOAP_OK && a.busy) {
    LOGERR("soap send result %d", s);
    finish(a, ending::refused, s, 0);
  }
  // Also returned after a refused send, since finish has already settled the record with the
  // queue.
  return 0;
}

}  // namespace

soap_async::~soap_async() {
  if (fd > 0) ::close(fd);
  if (!ctx) return;
  soap_destroy(ctx);
  soap_end(ctx);
  soap_free(ctx);
}

// Any earlier transport of the point is torn down first, so a repeated call starts afresh. The raw
// pointers handed out stay valid when the unique_ptrs move into the arrays, and live until
// soap_io_done.
int soap_io_init(int cp) {
  if (cp < 0 || cp >= kChargingPoints) return -1;
  soap_io_done(cp);
  auto a = std::make_unique<soap_async>();
  auto io = std::make_unique<ubox_io>();
  a->cp = cp;
  a->ctx = soap_new1(SOAP_IO_DEFAULT);
  soap_set_imode(a->ctx, SOAP_IO_DEFAULT);
  soap_set_omode(a->ctx, SOAP_IO_DEFAULT);
  soap_register_plugin(a->ctx, soap_wsa);
  int t = uci_talvend_internal_timeout_recv_get();
  a->ctx->recv_timeout = a->ctx->send_timeout = a->ctx->connect_timeout = t;
  a->ctx->fopen = hook_open;
  a->ctx->fclose = hook_close;
  a->ctx->fclosesocket = hook_closesocket;
  a->ctx->fshutdownsocket = hook_shutdownsocket;
  a->ctx->fsend = hook_send;
  a->ctx->frecv = hook_recv;
  a->ctx->faccept = hook_accept;
  a->ctx->fpoll = nullptr;
  a->ctx->user = a.get();
  a->recv_timer.cb = recv_timeout_cb;
  io->cp = cp;
  io->chargeBoxId = uci_chargingpoint_common_chargeBoxId_get(cp_uci(cp));
  io->fsm_index = cp_logical_connector_count(cp) > 0 ? cp_lc_fsm_index(cp, 0) : 0;
  a->io = io.get();
  a->fd = -1;
  cp_transport(cp) = io.get();
  cp_soap_async(cp) = a.get();
  asyncs[static_cast<size_t>(cp)] = std::move(a);
  records[static_cast<size_t>(cp)] = std::move(io);
  queue_register_soap_sender(soap_sender);
  return 0;
}

// Bypasses finish, so the point is not taken offline and no probe starts. The lookup's data
// pointer must be cleared before the state is freed, because its callback still runs afterwards.
void soap_io_done(int cp) {
  if (cp < 0 || cp >= kChargingPoints) return;
  auto &a = asyncs[static_cast<size_t>(cp)];
  if (a) {
    if (a->busy) {
      // No ending's consequences at the end: the record stays unread.
      a->busy = false;
      queue_reply_failed(cp);
    }
    if (a->resolving) {
      a->resolving->data = nullptr;
      uv_cancel(reinterpret_cast<uv_req_t *>(a->resolving));
    }
    a->recv_timer.cancel();
    a->wake.cancel();
    close_socket(*a);
    // Cleared only if it still points to this object, so a pointer set by someone else survives.
    if (cp_soap_async(cp) == a.get()) cp_soap_async(cp) = nullptr;
    a.reset();
  }
  auto &io = records[static_cast<size_t>(cp)];
  if (io && cp_transport(cp) == io.get()) cp_transport(cp) = nullptr;
  io.reset();
}

void soap_io_teardown() {
  for (int i = 0; i < kChargingPoints; ++i) soap_io_done(i);
}

bool soap_io_busy(int cp) {
  return cp >= 0 && cp < kChargingPoints && asyncs[static_cast<size_t>(cp)] && asyncs[static_cast<size_t>(cp)]->busy;
}

// A null function switches off the probing after failed exchanges.
void soap_set_probe(soap_probe_fn fn) { probe = fn; }

// Signals only state machines waiting in auth_plugin or auth_plugout. For a serial beginning with
// 7J or 7H every logical connector of the point is checked; otherwise just the given one. finish
// calls this for any failed /Authorize, a timeout included, so a waiting connector is not left
// hanging.
void reject_authorize(int cp, int fsm_index) {
  LOGINFO("%s", "reject_authorize");
  auto waiting = [](int slot) {
    const char *st = ws_machine_state(slot);
    return st && (std::strcmp(st, "auth_plugin") == 0 || std::strcmp(st, "auth_plugout") == 0);
  };
  const std::string &sn = cp_serial(cp);
  bool all = sn.compare(0, 2, "7J") == 0 || sn.compare(0, 2, "7H") == 0;
  if (!all) {
    if (waiting(fsm_index)) ws_post_signal(fsm_index, "REJECTED");
    return;
  }
  for (int j = 0; j < cp_logical_connector_count(cp); ++j) {
    int slot = cp_lc_fsm_index(cp, j);
    if (waiting(slot)) ws_post_signal(slot, "REJECTED");
  }
}
