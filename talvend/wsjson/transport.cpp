// The WebSocket transport: one libwebsockets context on the daemon's libuv
// loop, one client connection per charging point, its back-off, and what
// connection events do to the point's online state and spools. In the OCPP
// 1.5 build (TALVEND_OCPP 15) the transport only connects, pings and keeps
// the online state: nothing is sent, a received frame is dropped unread.
#include <libwebsockets.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "chargingpoint.h"
#include "heartbeat_interval.h"
#include "log.h"
#include "queue.h"
#include "root.h"
#include "transport_link.h"
#if TALVEND_OCPP != 15
#include "services.h"
#endif
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"
#include "wsjson.h"

namespace {

constexpr int64_t kReplyTimeoutMs = 90000;
constexpr int kFdLimit = 130;
// An attempt not established within kHandshakeMs (the connection, TLS and
// the answer to the handshake) is given up. The library's own time-outs of
// those steps are longer, so that this one names what happened.
constexpr int64_t kHandshakeMs = 20000;
constexpr unsigned kLibraryTimeoutSecs = 30;

lws_context *ws_context = nullptr;
loop::Timeout destroy_timer;
std::array<std::unique_ptr<ubox_io>, kChargingPoints> records;
// When each link last began to connect (steady clock, ms): a reconnect
// asked for sooner than a second after it waits for the rest of it.
constexpr int64_t kReconnectSpacingMs = 1000;
std::array<int64_t, kChargingPoints> connect_started_ms{};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
lws_retry_bo_t ws_retry_policy{};
bool tearing_down = false;
int contexts_alive = 0;  // created and not yet wholly destroyed
// Connections closed in order at the end (close frame 1000 first), and how
// long the end waits for the central system to answer it.
bool closing_all = false;
constexpr int64_t kCloseWaitMs = 2000;
// The library's write of a close frame: its header keeps the value out of
// the enumeration (for lws_close_reason, which closes without waiting for
// the answer and so resets a socket that still holds unread frames).
constexpr auto kWriteClose = static_cast<lws_write_protocol>(4);

// Freed memory goes back to the system a moment after a received frame
// above kKeepBuffer or a backlog of kFloodFrames frames to write is gone:
// the heap would keep the pages of the burst otherwise.
constexpr size_t kKeepBuffer = 64u << 10;
constexpr size_t kFloodFrames = 32;
constexpr int64_t kGiveBackMs = 100;
loop::Timeout give_back_timer;
std::array<size_t, kChargingPoints> out_peak{};

// How an attempt or a link ended. The loss of the link is said once, at
// WARN, with its cause: the central system cannot be reached (refused,
// closed before answering the handshake, no answer in time) or the link was
// dropped. A refusal (the handshake answered with an error, TLS refused)
// asks for a change on one side or the other: each is said once, WARN and
// ERR, also in an outage said already. Every other failed attempt is
// counted at INFO; the return is said once, at NOTICE.
enum class ending { refused, closed, no_answer, handshake_refused, tls_refused, dropped };
constexpr unsigned kSaidUnavailable = 1, kSaidHandshake = 2, kSaidTls = 4;
// While the context is being created the library's error lines say why it
// cannot be; after that every one of them is about a connection, whose end
// the link says itself, once, with its cause.
bool creating_context = false;
// A context that cannot be made is said once, with the library's lines
// that say why, until one is made.
bool context_failure_said = false;

// A frame is logged in one line at INFO, its first kFrameLogMax bytes and
// its length: a frame of kilobytes (a whole configuration, a local list)
// would otherwise replace the kept log within seconds. The whole frame is
// logged at DEBUG.
constexpr size_t kFrameLogMax = 512;

void log_frame(const char *way, const std::string &text) {
  if (text.size() <= kFrameLogMax) {
    LOGINFO("%s: %s", way, text.c_str());
    return;
  }
  LOGINFO("%s: %s... (%zu bytes)", way, text.substr(0, kFrameLogMax).c_str(), text.size());
  LOGDEBUG("%s whole: %s", way, text.c_str());
}

void give_back_memory_soon() {
  if (!give_back_timer.cb) give_back_timer.cb = [](loop::Timeout &) { station::give_back_memory(); };
  if (!give_back_timer.pending()) give_back_timer.set(kGiveBackMs);
}

bool is_none(const char *s) { return !s || std::strncmp(s, "none", 4) == 0; }

ubox_io *record_of_user(void *user) {
  for (auto &r : records)
    if (r && user == &r->user) return r.get();
  return nullptr;
}

int callback_ocpp_json(lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);

const lws_protocols protocols[] = {
    {"ocpp1.6", callback_ocpp_json, 0, 65536, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// Frees the context: at the end only. With the library on a foreign loop
// the first destroy call closes the connections and the library's loop
// handles, the second, once the loop has run their close callbacks, frees it.
void destroy_context() {
  if (!ws_context) return;
  lws_context *c = ws_context;
  ws_context = nullptr;
  for (auto &r : records)
    if (r) r->wsi = nullptr;
  lws_context_destroy(c);
  for (int i = 0; i < 20 && loop::uv(); ++i) uv_run(loop::uv(), UV_RUN_NOWAIT);
  lws_context_destroy(c);
  for (int i = 0; i < 20 && loop::uv(); ++i) uv_run(loop::uv(), UV_RUN_NOWAIT);
}

// At the end every open connection writes what is queued, then the close
// frame 1000, and is closed once the central system answered it (or the
// library's wait for that ran out), within kCloseWaitMs.
void close_in_order() {
  if (!ws_context || !loop::uv()) return;
  // Only established connections: one still connecting is simply dropped.
  auto open = [] {
    return std::any_of(records.begin(), records.end(), [](const auto &r) { return r && r->wsi && r->established; });
  };
  if (!open()) return;
  closing_all = true;
  for (auto &r : records)
    if (r && r->wsi && r->established) lws_callback_on_writable(r->wsi);
  const int64_t until = steady_ms() + kCloseWaitMs;
  while (open() && steady_ms() < until) {
    uv_run(loop::uv(), UV_RUN_NOWAIT);
    if (open()) usleep(2000);
  }
  closing_all = false;
}

// After a loss every other connection is closed too, and each goes through
// its own reconnect. The context stays: freeing and re-creating it on the
// loop leaves the library's TLS state behind each time.
void close_all_connections() {
  for (auto &r : records)
    if (r && r->wsi) {
      r->closed_by_us = true;
      lws_set_timeout(r->wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    }
}

// Library lines go to the daemon's log.
void lws_log(int level, const char *line) {
  std::string s = line ? line : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if ((level & LLL_ERR) && creating_context && !context_failure_said) LOGERR("lws: %s", s.c_str());
  else LOGINFO("lws: %s", s.c_str());
}

// TLS by security profile 2 or 3, or a "wss:" URL.
bool tls_wanted() {
  int profile = uci_talvend_internal_security_profile_get();
  return profile == 2 || profile == 3 ||
         std::string(uci_talvend_internal_backend_url_get()).find("wss:") != std::string::npos;
}

int context_create() {
  LOGINFO("init ws");
  lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, lws_log);
  lws_context_creation_info info{};
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = protocols;
  // The TLS library and its trust store only when a connection uses TLS: the
  // store alone costs megabytes and a long start.
  info.options = LWS_SERVER_OPTION_LIBUV | LWS_SERVER_OPTION_DISABLE_IPV6 |
                 (tls_wanted() ? LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT : 0);
  static void *loops[1];
  loops[0] = loop::uv();
  info.foreign_loops = loops;
  info.fd_limit_per_thread = kFdLimit;
  info.timeout_secs = kLibraryTimeoutSecs;
  info.connect_timeout_secs = kLibraryTimeoutSecs;
  static std::string proxy, ca, cert, key, phrase;
  proxy = uci_talvend_internal_http_proxy_address_get();
  // Certificate and key paths are system paths, under the root prefix.
  auto under_root = [](const char *p) { return is_none(p) ? std::string("none") : station::path(p); };
  ca = under_root(uci_talvend_internal_ssl_ca_filepath_get());
  cert = under_root(uci_talvend_internal_ssl_cert_filepath_get());
  key = under_root(uci_talvend_internal_ssl_key_filepath_get());
  if (!is_none(proxy.c_str())) {
    LOGINFO("configure proxy");
    info.http_proxy_address = proxy.c_str();
    info.http_proxy_port = static_cast<unsigned>(uci_talvend_internal_http_proxy_port_get());
  }
  if (!is_none(ca.c_str())) {
    LOGINFO("add ssl ca");
    info.client_ssl_ca_filepath = ca.c_str();
  }
  if (!is_none(cert.c_str())) {
    LOGINFO("add ssl cert");
    info.client_ssl_cert_filepath = cert.c_str();
  }
  if (!is_none(key.c_str())) {
    LOGINFO("add ssl private key");
    info.client_ssl_private_key_filepath = key.c_str();
#if TALVEND_OCPP != 15
    phrase = ws_key_passphrase(uci_talvend_internal_ssl_key_filepath_get());
    info.client_ssl_private_key_password = phrase.c_str();
#endif
  }
  creating_context = true;
  ws_context = lws_create_context(&info);
  creating_context = false;
  if (!ws_context) {
    if (context_failure_said) {
      LOGINFO("lws init failed again");
    } else {
      LOGERR("lws init failed; trying again with every attempt to connect");
      context_failure_said = true;
    }
    return -1;
  }
  context_failure_said = false;
  LOGINFO("lws_ctx %p", static_cast<void *>(ws_context));
  return 0;
}

void set_backend_online(ubox_io &io, bool v) {
  uci_chargingpoint_rt_common_backend_online_set(cp_uci_rt(io.cp), v);
}

bool backend_online(const ubox_io &io) { return uci_chargingpoint_rt_common_backend_online_get(cp_uci_rt(io.cp)); }

// The whole sentence of an ending and its cause ("HTTP 503", "self-signed
// certificate", "no answer to the handshake within 20 s").
std::string ending_sentence(ending kind, const std::string &cause) {
  switch (kind) {
    case ending::tls_refused: return "TLS failure with the central system: " + cause;
    case ending::handshake_refused: return "the central system refused the link in its handshake (" + cause + ")";
    case ending::dropped: return "the established link to the central system was dropped (" + cause + ")";
    default: return "the central system cannot be reached: " + cause;
  }
}

// Says how the attempt or the link ended: the first failure of an outage
// and each refusal once, at WARN or ERR, the other failed attempts counted.
void say_ending(ubox_io &io, ending kind, const std::string &cause, bool was_up) {
  const std::string sentence = ending_sentence(kind, cause);
  if (io.closed_by_us) {
    LOGINFO("cp index %d: closed with the other connections after a loss (%s)", io.cp, sentence.c_str());
    return;
  }
  if (kind != ending::dropped) ++io.failed_attempts;
  const unsigned bit = kind == ending::handshake_refused ? kSaidHandshake
                       : kind == ending::tls_refused     ? kSaidTls
                                                         : kSaidUnavailable;
  // A refused attempt after a drop belongs to the same loss.
  if (was_up) io.said |= kSaidUnavailable & ~bit;
  if (io.said & bit) {
    const bool unreachable = kind == ending::refused || kind == ending::closed || kind == ending::no_answer;
    LOGINFO("client connection error cp index %d: attempt %d failed: %s", io.cp, io.failed_attempts,
            unreachable ? cause.c_str() : sentence.c_str());
    return;
  }
  io.said |= bit;
  if (kind == ending::tls_refused)
    LOGERR("cp index %d: %s; trying again until it answers", io.cp, sentence.c_str());
  else
    LOGWARN("cp index %d: %s; trying again until it answers", io.cp, sentence.c_str());
}

// The one end of every attempt and of every link, whichever callback or
// time-out tells it: the point goes offline and, unless the daemon ends,
// lets_offline arms the next attempt on the reconnection schedule. Later
// callbacks of the same connection find it no longer current.
void link_ended(ubox_io &io, ending kind, const std::string &cause) {
  const bool was_up = io.established;
  lws *wsi = io.wsi;
  io.handshake_timer.cancel();
  io.wsi = nullptr;
  io.connecting = false;
  io.established = false;
  io.handshake_sent = false;
  io.peer_close_code = 0;
  // Given up by us: the library closes it; its callbacks are not current.
  if (wsi && kind == ending::no_answer) {
    io.given_up = wsi;
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
  }
  // Closed at the end: the spools stay as they are, nothing reconnects.
  if (closing_all || tearing_down) return;
  say_ending(io, kind, cause, was_up);
  set_backend_online(io, false);
  io.reply_timer.cancel();
  lets_offline(io);
}

// The callback's connection is the record's own attempt or link (not one
// given up before, whose end was said already).
bool current(const ubox_io &io, const lws *wsi) {
  if (wsi == io.given_up) return false;
  if (io.wsi) return wsi == io.wsi;
  return io.starting && io.connecting;
}

constexpr const char *kNotMade = "the connection was refused or could not be made";
constexpr const char *kClosedEarly = "it closed the connection before answering the handshake";

// The kind and cause of a connection error the library reports before the
// link is up.
ending classify_error(const ubox_io &io, lws *wsi, const char *text, std::string &cause) {
  const std::string said = text ? text : "(null)";
  // A refused server certificate: the verification's own reason (the
  // library's text names only the TLS error's number).
  if (SSL *ssl = lws_get_ssl(wsi)) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      cause = std::string("its certificate was refused (") + X509_verify_cert_error_string(verify) + ")";
      return ending::tls_refused;
    }
  }
  if (said.find("tls:") != std::string::npos || said.find("SSL") != std::string::npos ||
      said.find("certificate") != std::string::npos) {
    cause = said;
    return ending::tls_refused;
  }
  if (said.rfind("HS:", 0) == 0) {
    const unsigned status = lws_http_client_http_response(wsi);
    cause = status && status != 101 ? "HTTP " + std::to_string(status) : said;
    return ending::handshake_refused;
  }
  // The library's words for these two say nothing more.
  const bool plain = said == "read failed" || said == "closed before established";
  if (io.handshake_sent) {
    cause = std::string(kClosedEarly) + (plain ? "" : " (" + said + ")");
    return ending::closed;
  }
  cause = std::string(kNotMade) + (plain ? "" : " (" + said + ")");
  return ending::refused;
}

int connect_cp(ubox_io &io, bool reconnect) {
  LOGINFO("%s", reconnect ? "ws_io_try_reconnect_cb" : "ws_io_open");
  // One attempt or link at a time: its end arms the next attempt.
  if (io.wsi || io.starting) {
    LOGDEBUG("already connecting...");
    return 0;
  }
  if (!ws_context) {
    LOGINFO("init lws ctx");
    if (context_create() != 0) {
      io.connecting = false;
      set_backend_online(io, false);
      lets_offline(io);
      return -1;
    }
  }
  std::string url = uci_talvend_internal_backend_url_get();
  std::string copy = url;
  const char *prot = nullptr, *address = nullptr, *path = nullptr;
  int port = 0;
  if (lws_parse_uri(copy.data(), &prot, &address, &port, &path) != 0 || !address || !*address) {
    LOGERR("lws couldn't parse url %s", url.c_str());
    io.connecting = false;
    set_backend_online(io, false);
    return -1;
  }
  io.chargeBoxId = uci_chargingpoint_common_chargeBoxId_get(cp_uci(io.cp));
  static std::string path_buf, host_buf, address_buf;
  address_buf = address;
  path_buf = ws_request_path(path ? path : "", io.chargeBoxId);
  LOGINFO("url+chbid %s", path_buf.c_str());
  LOGINFO("address %s", address_buf.c_str());
  LOGINFO("port %d", port);
  host_buf = address_buf;
  if (uci_talvend_internal_include_port_in_host_get()) {
    host_buf = address_buf + ":" + std::to_string(port);
    if (reconnect) LOGINFO("new host: %s", host_buf.c_str());
  }
  bool tls = tls_wanted();
  int ping = uci_talvend_internal_ping_pong_interval_get();
  ws_retry_policy.secs_since_valid_ping = static_cast<uint16_t>(ping > 0 ? ping : 65525);
  ws_retry_policy.secs_since_valid_hangup = static_cast<uint16_t>(ping > 0 ? ping + 10 : 65535);
  lws_client_connect_info ci{};
  ci.context = ws_context;
  ci.address = address_buf.c_str();
  ci.port = port;
  ci.path = path_buf.c_str();
  ci.host = host_buf.c_str();
  ci.origin = address_buf.c_str();
  ci.protocol = "ocpp1.6";
  ci.ssl_connection = tls ? LCCSCF_USE_SSL : LCCSCF_PIPELINE;
  ci.userdata = &io.user;
  ci.retry_and_idle_policy = &ws_retry_policy;
  set_backend_online(io, false);
  LOGINFO(reconnect ? "try reconnect cp index: %d" : "connecting cp index %d", io.cp);
  io.connecting = true;
  io.established = false;
  io.handshake_sent = false;
  io.peer_close_code = 0;
  if (io.cp >= 0 && io.cp < kChargingPoints) connect_started_ms[static_cast<size_t>(io.cp)] = steady_ms();
  io.out.clear();
  io.rx.clear();
  io.rx_drop = false;
  io.handshake_timer.set_real(kHandshakeMs);
  // The library may end the attempt inside its connect call: its callbacks
  // then find the record starting, and what the call returns is not used.
  io.starting = true;
  lws *wsi = lws_client_connect_via_info(&ci);
  io.starting = false;
  if (!io.connecting) return reconnect ? -1 : 0;
  if (!wsi) {
    link_ended(io, ending::refused, std::string(kNotMade) + " (the library did not start it)");
    return reconnect ? -1 : 0;
  }
  io.wsi = wsi;
  return 0;
}

#if TALVEND_OCPP != 15
// The reply to the CALL in flight (CALLRESULT or CALLERROR), reported to
// the queue.
void handle_reply(ubox_io &io, const ws_frame &f) {
  io.reply_timer.cancel();
  queue_answer answer = queue_answer::accepted;
  if (f.type == 4) {
    LOGERR("message rejected!");
    answer = queue_answer::call_error;
  } else if (f.fault) {
    // An unreadable reply changes nothing, as a reply that fails its schema.
    LOGERR("reply to %s unreadable", io.action.c_str());
  } else {
    uci_chargingpoint_rt_common_message_rejected_set(cp_uci_rt(io.cp), false);
    if (io.reply_handler && io.reply_handler(io, f.payload.empty() ? "{}" : f.payload) < 0)
      answer = queue_answer::unusable;
  }
  io.reply_handler = nullptr;
  io.txing = false;
  // The BootNotification's retry is the queue's (queue_boot_answer).
  if (answer == queue_answer::unusable) {
    LOGERR("ws response error");
    queue_link_answer(io.cp, answer);
    lets_offline(io);
    return;
  }
  if (answer == queue_answer::accepted) LOGDEBUG("clean txing");
  queue_link_answer(io.cp, answer);
}
#endif

// Writes the next queued frame; at the end, once every queued frame is
// written, the close frame 1000. The connection then stays until the
// central system answers it: closed at once, with its last frames unread,
// the socket would be reset and the close frame lost on the way.
void write_next(ubox_io &io) {
  if (io.close_sent) return;  // nothing follows the close frame
  if (io.out.empty()) {
    if (closing_all) {
      LOGINFO("cp index %d: closing the connection", io.cp);
      unsigned char close[LWS_PRE + 2];
      close[LWS_PRE] = LWS_CLOSE_STATUS_NORMAL >> 8;
      close[LWS_PRE + 1] = LWS_CLOSE_STATUS_NORMAL & 0xff;
      io.close_sent = true;
      lws_write(io.wsi, close + LWS_PRE, 2, kWriteClose);
      return;
    }
    LOGDEBUG("no buf data -> pingpong?");
    return;
  }
  std::string frame = std::move(io.out.front());
  io.out.pop_front();
  if (io.out.empty() && io.cp >= 0 && io.cp < kChargingPoints) {
    size_t &peak = out_peak[static_cast<size_t>(io.cp)];
    if (peak >= kFloodFrames) give_back_memory_soon();
    peak = 0;
  }
  // Only frames of the three kinds are written: our CALLs, and the
  // CALLRESULTs and CALLERRORs that answer the central system.
  if (frame.rfind("[2,", 0) != 0 && frame.rfind("[3,", 0) != 0 && frame.rfind("[4,", 0) != 0) {
    if (!io.out.empty() || closing_all) lws_callback_on_writable(io.wsi);
    return;
  }
  log_frame("tx", frame);
  std::vector<unsigned char> buf(LWS_PRE + frame.size());
  std::memcpy(buf.data() + LWS_PRE, frame.data(), frame.size());
  int n = lws_write(io.wsi, buf.data() + LWS_PRE, frame.size(), LWS_WRITE_TEXT);
  if (n < static_cast<int>(frame.size())) {
    LOGERR("sending wsjon failed: %d", n);
    lets_offline(io);
    return;
  }
  if (frame[1] == '2') {
    LOGDEBUG("request so msg timeout timer activated");
    io.reply_timer.set(kReplyTimeoutMs);
  }
  if (!io.out.empty() || closing_all) lws_callback_on_writable(io.wsi);
}

void established(ubox_io &io) {
  LOGINFO("cp index %d connection established", io.cp);
  io.handshake_timer.cancel();
  if (io.said) {
    if (io.failed_attempts > 0)
      LOGNOTICE("cp index %d: the link to the central system is back, after %d failed attempt%s", io.cp,
                io.failed_attempts, io.failed_attempts == 1 ? "" : "s");
    else
      LOGNOTICE("cp index %d: the link to the central system is back", io.cp);
  }
  io.said = 0;
  io.failed_attempts = 0;
  io.established = true;
  set_backend_online(io, true);
  io.connecting = false;
  queue_link_up(io.cp);
}

void receive(ubox_io &io, const char *in, size_t len, bool first, bool final) {
  if (first) {
    io.rx.clear();
    io.rx_drop = false;
  }
  if (!io.rx_drop && io.rx.size() + len > kWsFrameMax) {
    LOGERR("frame longer than %zu bytes dropped", kWsFrameMax);
    // Only its head stays, so that a CALL is still answered by its id.
    io.rx.resize(std::min(io.rx.size(), kWsHeadKeep));
    io.rx.shrink_to_fit();
    io.rx_drop = true;
  }
  if (!io.rx_drop) io.rx.append(in, len);
  else if (io.rx.size() < kWsHeadKeep) io.rx.append(in, std::min(len, kWsHeadKeep - io.rx.size()));
  if (!final) return;
  bool drop = io.rx_drop;
  io.rx_drop = false;
  std::string text = std::move(io.rx);
  io.rx = std::string();
  const bool big = drop || text.capacity() > kKeepBuffer;
  ws_handle_frame(io, text, drop);
  if (big) {
    text = std::string();
    give_back_memory_soon();
  }
}

int callback_ocpp_json(lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len) {
  // An unknown user pointer is no charging point's.
  ubox_io *io = user && !tearing_down ? record_of_user(user) : nullptr;
  switch (reason) {
    case LWS_CALLBACK_PROTOCOL_INIT:
      ++contexts_alive;
      break;
    case LWS_CALLBACK_PROTOCOL_DESTROY:
      --contexts_alive;
      break;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
      if (!io || !current(*io, wsi)) break;
      const char *text = in ? static_cast<const char *>(in) : nullptr;
      LOGDEBUG("CLIENT_CONNECTION_ERROR: %s", text ? text : "(null)");
      std::string cause;
      ending kind = io->established ? ending::dropped : classify_error(*io, wsi, text, cause);
      if (kind == ending::dropped) cause = text ? text : "(null)";
#if TALVEND_OCPP != 15
      if (kind == ending::tls_refused) {
        LOGINFO("Security Event Notification: InvalidCentralSystemCertificate");
        queue_add_security_event_notification(cp_serial(io->cp).c_str(), static_cast<uint64_t>(time(nullptr)),
                                              "InvalidCentralSystemCertificate");
      }
#endif
      link_ended(*io, kind, cause);
      return -1;
    }
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      if (io && current(*io, wsi)) established(*io);
      break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      if (io && current(*io, wsi))
        receive(*io, static_cast<const char *>(in), len, lws_is_first_fragment(wsi), lws_is_final_fragment(wsi));
      break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      if (io && current(*io, wsi)) write_next(*io);
      break;
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
      if (!io) break;
      // The connection is made (and TLS up): an end from now on is the
      // central system's, not a refusal.
      if (current(*io, wsi)) io->handshake_sent = true;
      int profile = uci_talvend_internal_security_profile_get();
      const char *pw = uci_talvend_internal_http_auth_password_get();
      if (is_none(pw) || (profile != 1 && profile != 2)) {
        LOGINFO("client dont append http auth");
        break;
      }
      LOGINFO("append Basic authorization, user %s", io->chargeBoxId.c_str());
      char b[128];
      if (io->chargeBoxId.empty() || lws_http_basic_auth_gen(io->chargeBoxId.c_str(), pw, b, sizeof b) != 0) {
        LOGERR("basic authorization does not fit");
        return -1;
      }
      auto **p = static_cast<unsigned char **>(in);
      unsigned char *end = *p + len;
      if (lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_AUTHORIZATION, reinterpret_cast<unsigned char *>(b),
                                       static_cast<int>(std::strlen(b)), p, end))
        return -1;
      break;
    }
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
      if (io && current(*io, wsi) && in && len >= 2) {
        const auto *b = static_cast<const unsigned char *>(in);
        io->peer_close_code = (b[0] << 8) | b[1];
      }
      break;
    case LWS_CALLBACK_CLIENT_CLOSED:
      if (!io || !current(*io, wsi)) break;
      LOGINFO("client closed");
      link_ended(*io, ending::dropped,
                 io->peer_close_code ? "the central system closed it with code " + std::to_string(io->peer_close_code)
                                     : std::string("the connection ended without a close frame"));
      return -1;
    // An attempt may end without a connection error: closed by the central
    // system before it answered the handshake, or timed out by the library.
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
    case LWS_CALLBACK_WSI_DESTROY:
      // The library may give a later connection the memory of this one.
      if (io && reason == LWS_CALLBACK_WSI_DESTROY && wsi == io->given_up) io->given_up = nullptr;
      if (!io || !current(*io, wsi)) break;
      if (io->established)
        link_ended(*io, ending::dropped, "the connection ended");
      else if (io->handshake_sent)
        link_ended(*io, ending::closed, kClosedEarly);
      else
        link_ended(*io, ending::refused, kNotMade);
      break;
    default:
      break;
  }
  return lws_callback_http_dummy(wsi, reason, user, in, len);
}

#if TALVEND_OCPP != 15
// The queue's sender: the next spooled record of cp becomes our CALL.
int ws_sender(int cp, const talvend::kv_set &set, const std::string &action) {
  if (cp < 0 || cp >= kChargingPoints || !records[static_cast<size_t>(cp)]) return -1;
  ubox_io &io = *records[static_cast<size_t>(cp)];
  LOGDEBUG("%s queue_read_and_process_ws_message", cp_serial(cp).c_str());
  if (!io.wsi || !io.established || !backend_online(io)) return -1;
  std::string wire, payload;
  ws_reply_handler handler = nullptr;
  // A record that can never pass is consumed; the queue goes on.
  if (ws_build_request(io, set, action, wire, payload, handler) != 0) return 1;
  io.txing = true;
  io.action = wire;
  io.message_id = ws_message_id_new();
  io.reply_handler = handler;
  ws_queue_frame(io, ws_frame_call(io.message_id, wire, payload));
  return 0;
}
#endif

}  // namespace

std::string ws_request_path(const std::string &url_path, const std::string &id) {
  std::string p = url_path;
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      p += static_cast<char>(c);
    } else {
      p += '%';
      p += hex[c >> 4];
      p += hex[c & 15];
    }
  }
  return p;
}

void ws_queue_frame(ubox_io &io, std::string frame) {
#if TALVEND_OCPP != 15
  ws_note_queued(io, frame);
#endif
  io.out.push_back(std::move(frame));
  if (io.cp >= 0 && io.cp < kChargingPoints)
    out_peak[static_cast<size_t>(io.cp)] = std::max(out_peak[static_cast<size_t>(io.cp)], io.out.size());
  if (io.wsi) lws_callback_on_writable(io.wsi);
}

void ws_handle_frame(ubox_io &io, const std::string &text, bool oversized) {
#if TALVEND_OCPP == 15
  (void)oversized;
  log_frame("rx", text);
  LOGDEBUG("cp index: %d", io.cp);
}
#else
  ws_frame f;
  int parsed = oversized ? ws_frame_parse_oversized(text, f) : ws_frame_parse(text, f);
  // The central system's authorization key never reaches the log, not even
  // in a frame that cannot be read.
  bool secret = text.find("\"AuthorizationKey\"") != std::string::npos ||
                (parsed == 0 && f.payload.find("\"AuthorizationKey\"") != std::string::npos);
  if (secret && parsed == 0 && f.type == 2 && f.action == "ChangeConfiguration")
    LOGINFO("rx: [2,\"%s\",\"ChangeConfiguration\",{\"key\":\"AuthorizationKey\",...}]", f.id.c_str());
  else if (secret)
    LOGINFO("rx: a frame of %zu bytes naming the AuthorizationKey (not logged)", text.size());
  else if (parsed == 0 && f.type == 3 && io.txing && f.id == io.message_id && io.action == "MeterValues")
    LOGDEBUG("rx: %s", text.c_str());  // a MeterValues record is its tx line: one line each
  else
    log_frame("rx", text);
  // A frame is one line at INFO, its rx line; what follows of it at DEBUG.
  LOGDEBUG("cp index: %d", io.cp);
  if (parsed != 0) return;
  if (f.type == 2) {
    ws_dispatch_request(io, f);
    return;
  }
  if (!io.txing || f.id != io.message_id) return;
  LOGDEBUG("rx response id %s", f.id.c_str());
  handle_reply(io, f);
}

int ws_send_callresult(ubox_io &io, const std::string &id, const std::string &action, const std::string &payload) {
  if (!ws_validate(payload, action, true)) {
    LOGERR("Validation %s Response Tx failed", action.c_str());
    return -1;
  }
  // Our CALL in flight stays in flight: the answer only joins the queue.
  ws_queue_frame(io, ws_frame_result(id, payload));
  return 0;
}
#endif

void lets_offline(ubox_io &io) {
  LOGINFO("lets_offline");
  io.reply_timer.cancel();
  io.txing = false;
  io.reply_handler = nullptr;
  if (queue_link_down(io.cp)) {
    LOGINFO("%s ws_get_next_interval_reset", cp_serial(io.cp).c_str());
    ws_io_clear(io);
  }
  if (backend_online(io)) return;
  int secs = ws_get_next_interval_get(io);
  if (ws_context && !io.closed_by_us && !destroy_timer.pending()) {
    LOGINFO("close every connection and then connect again in reconn");
    destroy_timer.set_real(10);
  }
  io.closed_by_us = false;
  io.reconnect_timer.set(static_cast<int64_t>(secs) * 1000);
}

int ws_get_next_interval_get(ubox_io &io) {
  int a = uci_talvend_internal_transaction_message_retry_interval_get();
  int b = uci_talvend_internal_transaction_message_attemps_get();
  if (b != 0 && io.attempts > b) {
    LOGINFO("skip transaction message");
    io.attempts = b;
  }
  // An interval of 0 still waits a second between attempts.
  int secs = io.attempts == 0 ? 1 : (a < 1 ? 1 : a) * io.attempts;
  LOGINFO("wsio reconnect interval %d", secs);
  ++io.attempts;
  return secs;
}

void ws_io_clear(ubox_io &io) { io.attempts = 0; }

bool ws_io_is_json_backend() { return std::strncmp(uci_talvend_internal_backend_url_get(), "ws", 2) == 0; }

int ws_io_cp_state(int cp) {
  return cp >= 0 && cp < kChargingPoints && cp_uci_rt(cp) ? uci_chargingpoint_rt_common_backend_online_get(cp_uci_rt(cp))
                                                          : 0;
}

bool ws_io_is_connecting(int cp) {
  return cp >= 0 && cp < kChargingPoints && records[static_cast<size_t>(cp)] &&
         records[static_cast<size_t>(cp)]->connecting;
}

void ws_io_set_connecting(int cp, bool v) {
  if (cp >= 0 && cp < kChargingPoints && records[static_cast<size_t>(cp)]) records[static_cast<size_t>(cp)]->connecting = v;
}

const char *ws_io_link_state(int cp, int *next_s) {
  if (next_s) *next_s = 0;
  if (cp < 0 || cp >= kChargingPoints || !records[static_cast<size_t>(cp)]) return "";
  const ubox_io &io = *records[static_cast<size_t>(cp)];
  if (io.established) return "established";
  if (io.wsi || io.starting) return "connecting";
  if (io.reconnect_timer.pending()) {
    // remaining() answers in the units the timer was armed with: seconds
    // of the schedule, rounded up.
    if (next_s) *next_s = static_cast<int>((io.reconnect_timer.remaining() + 999) / 1000);
    return "waiting";
  }
  return "stopped";
}

void ws_try_reconnect_all() {
  int n = uci_talvend_rt_internal_chargingpoints_get();
  LOGINFO("ws try reconnect all num: %d", n);
  for (int i = 0; i < n && i < kChargingPoints; ++i) {
    ubox_io *io = records[static_cast<size_t>(i)].get();
    if (!io || ws_io_cp_state(i)) continue;
    if (io->connecting || io->wsi) {
      LOGDEBUG("already connecting...");
      continue;
    }
    LOGINFO("ws try reconnect cp index: %d", i);
    io->connecting = true;
    const int64_t since = steady_ms() - connect_started_ms[static_cast<size_t>(i)];
    io->reconnect_timer.set_real(since >= 0 && since < kReconnectSpacingMs ? kReconnectSpacingMs - since : 10);
  }
}

int ws_io_init() {
#if TALVEND_OCPP != 15
  queue_register_ws_sender(ws_sender);
  ws_services_register();
#endif
  onliner_set_reconnect(ws_try_reconnect_all);
  destroy_timer.cb = [](loop::Timeout &) { close_all_connections(); };
  for (int i = 0; i < kChargingPoints; ++i) {
    if (cp_serial(i).empty()) continue;
    auto &r = records[static_cast<size_t>(i)];
    if (!r) r = std::make_unique<ubox_io>();
    r->cp = i;
    r->chargeBoxId = uci_chargingpoint_common_chargeBoxId_get(cp_uci(i));
    r->reconnect_timer.cb = [i](loop::Timeout &) {
      ubox_io *io = records[static_cast<size_t>(i)].get();
      if (io) connect_cp(*io, true);
    };
    r->handshake_timer.cb = [i](loop::Timeout &) {
      ubox_io *io = records[static_cast<size_t>(i)].get();
      if (!io || io->established || !io->wsi) return;
      const std::string secs = std::to_string(kHandshakeMs / 1000);
      link_ended(*io, ending::no_answer,
                 io->handshake_sent ? "no answer to the handshake within " + secs + " s"
                 : tls_wanted()     ? "no TLS connection within " + secs + " s"
                                    : "no connection within " + secs + " s");
    };
    r->reply_timer.cb = [i](loop::Timeout &) {
      ubox_io *io = records[static_cast<size_t>(i)].get();
      if (!io) return;
      // The central system left a CALL unanswered: the CALL is given up,
      // the link stays and the point stays online.
      LOGWARN("no reply to %s within %lld ms: given up", io->action.c_str(), static_cast<long long>(kReplyTimeoutMs));
      io->txing = false;
      io->reply_handler = nullptr;
      queue_link_answer(io->cp, queue_answer::no_answer);
    };
    cp_transport(i) = r.get();
  }
  return 0;
}

int ws_io_open(int cp) {
  if (cp < 0 || cp >= kChargingPoints || !records[static_cast<size_t>(cp)]) return -1;
  return connect_cp(*records[static_cast<size_t>(cp)], false);
}

void ws_io_teardown() {
  destroy_timer.cancel();
  give_back_timer.cancel();
  close_in_order();
  tearing_down = true;
  destroy_context();
  if (contexts_alive > 0) LOGERR("lws context not closed");
  tearing_down = false;
  for (int i = 0; i < kChargingPoints; ++i) {
    if (records[static_cast<size_t>(i)] && cp_transport(i) == records[static_cast<size_t>(i)].get())
      cp_transport(i) = nullptr;
    records[static_cast<size_t>(i)].reset();
  }
}
