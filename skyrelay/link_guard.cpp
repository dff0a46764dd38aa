#include "link_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "log.h"
#include "lookup.h"
#include "loop.h"

namespace skyrelay {

namespace {

// The library's outgoing bytes held back while the broker's socket is full.
constexpr size_t kOutCap = 64 * 1024;
// The longest a TLS handshake may take before the link is dropped.
constexpr int64_t kHandshakeMs = 10000;
// The longest the library's loopback connection may take to be accepted.
constexpr int kAcceptMs = 1000;

struct Guard {
  int net = -1;       // the socket to the broker
  int lib = -1;       // our end of the library's stream
  int listener = -1;  // over TLS, until the library's connection is taken
  loop::Fd net_watch, lib_watch;
  std::string in;      // the broker's bytes of a packet not yet whole
  std::string to_lib;  // whole checked packets the library did not take yet
  std::string to_net;  // the library's bytes the broker's socket did not take yet
  // Over TLS:
  SSL *ssl = nullptr;
  bool handshaken = false;
  bool tls_wants_write = false;  // the last TLS call waits for the socket to take bytes
  int tls_write_len = 0;         // length of a TLS write to retry as it was
  loop::Timeout handshake_timer;
};
Guard g;

// A connection to the broker under way: the name look-up, then the
// non-blocking connects to its addresses in turn, all within one time-out.
struct Dial {
  bool active = false;
  std::string host;
  int port = 0;
  dial_done done;
  std::unique_ptr<AddrList> list;
  addrinfo *next = nullptr;
  int fd = -1;
  int err = ETIMEDOUT;
  loop::Fd watch;
  loop::Timeout timer;
};
Dial d;

// TLS settings of the links; none for plain links.
SSL_CTX *ctx = nullptr;
std::string tls_host;

void close_fd(loop::Fd &w, int &fd) {
  if (w.registered()) w.remove();
  w.fd = -1;
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The link ends: the broker's socket is closed and the library, once it has
// read the packets passed on, reads the end of its stream and reports a lost
// connection.
void end_link() {
  g.handshake_timer.cancel();
  if (g.ssl) SSL_free(g.ssl);
  g.ssl = nullptr;
  g.handshaken = false;
  g.tls_wants_write = false;
  g.tls_write_len = 0;
  close_fd(g.net_watch, g.net);
  close_fd(g.lib_watch, g.lib);
  if (g.listener >= 0) ::close(g.listener);
  g.listener = -1;
  g.in.clear();
  g.to_lib.clear();
  g.to_net.clear();
}

// OpenSSL's first queued error as text, or what errno says.
std::string tls_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return errno ? std::strerror(errno) : "the broker closed the connection";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Writes what it can of buf to fd; false when the fd failed.
bool flush(int fd, std::string &buf) {
  while (!buf.empty()) {
    ssize_t n = ::write(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    buf.erase(0, static_cast<size_t>(n));
  }
  return true;
}

// Writes what it can of to_net to the broker; false when the link failed.
// Before the TLS handshake is done the bytes wait.
bool net_flush() {
  if (!g.ssl) return flush(g.net, g.to_net);
  if (!g.handshaken) return true;
  while (!g.to_net.empty()) {
    int len = g.tls_write_len ? g.tls_write_len : static_cast<int>(std::min<size_t>(g.to_net.size(), INT_MAX));
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(g.ssl, g.to_net.data(), len);
    if (n > 0) {
      g.tls_write_len = 0;
      g.to_net.erase(0, static_cast<size_t>(n));
      continue;
    }
    g.tls_write_len = len;
    int e = SSL_get_error(g.ssl, n);
    if (e == SSL_ERROR_WANT_WRITE) g.tls_wants_write = true;
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return true;
    LOGERR("TLS write to the MQTT broker failed (%s): link dropped", tls_reason().c_str());
    return false;
  }
  return true;
}

// Reads up to n bytes from the broker: their number, 0 when none are there
// yet, -1 when the link ended.
ssize_t net_read(char *buf, size_t n) {
  if (!g.ssl) {
    for (;;) {
      ssize_t r = ::read(g.net, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      return r > 0 ? r : -1;
    }
  }
  ERR_clear_error();
  errno = 0;
  int r = SSL_read(g.ssl, buf, static_cast<int>(n));
  if (r > 0) return r;
  int e = SSL_get_error(g.ssl, r);
  if (e == SSL_ERROR_WANT_READ) return 0;
  if (e == SSL_ERROR_WANT_WRITE) {
    g.tls_wants_write = true;
    return 0;
  }
  if (e != SSL_ERROR_ZERO_RETURN)
    LOGERR("TLS read from the MQTT broker failed (%s): link dropped", tls_reason().c_str());
  return -1;
}

void update() {
  if (g.net >= 0) {
    unsigned ev;
    if (g.ssl && !g.handshaken)
      ev = g.tls_wants_write ? loop::WRITE : loop::READ;
    else
      ev = (g.to_lib.empty() ? loop::READ : 0u) | (g.to_net.empty() && !g.tls_wants_write ? 0u : loop::WRITE);
    g.net_watch.add(ev);
  }
  if (g.lib >= 0)
    g.lib_watch.add((g.to_net.size() < kOutCap ? loop::READ : 0u) | (g.to_lib.empty() ? 0u : loop::WRITE));
}

// Moves the whole packets at the front of in to to_lib; false after a
// packet the link must not carry.
bool take_packets() {
  for (;;) {
    uint32_t remaining = 0;
    int header = mqtt_fixed_header(reinterpret_cast<const unsigned char *>(g.in.data()), g.in.size(), remaining);
    if (header < 0) {
      LOGERR("MQTT broker sent a malformed packet length: link dropped");
      return false;
    }
    if (header == 0) return true;
    if (remaining > kMaxBrokerPacket) {
      LOGERR("MQTT broker announced a packet of %u bytes (type %u), more than %u: link dropped",
             static_cast<unsigned>(remaining), static_cast<unsigned>(static_cast<unsigned char>(g.in[0]) >> 4),
             static_cast<unsigned>(kMaxBrokerPacket));
      return false;
    }
    size_t whole = static_cast<size_t>(header) + remaining;
    if (g.in.size() < whole) return true;
    g.to_lib.append(g.in, 0, whole);
    g.in.erase(0, whole);
  }
}

// Reads from the broker while no whole packet waits for the library, so in
// and to_lib stay within a packet and one read; false when the link ended.
bool pump_in() {
  char buf[4096];
  while (g.to_lib.empty()) {
    ssize_t n = net_read(buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // The broker closed or the link failed: the library reads the end of
      // its stream.
      end_link();
      return false;
    }
    g.in.append(buf, static_cast<size_t>(n));
    if (!take_packets()) {
      end_link();
      return false;
    }
  }
  if (!flush(g.lib, g.to_lib)) {
    end_link();
    return false;
  }
  return true;
}

// One step of the TLS handshake; false when it failed (the link is dropped).
bool handshake() {
  ERR_clear_error();
  errno = 0;
  int r = SSL_connect(g.ssl);
  g.tls_wants_write = false;
  if (r == 1) {
    g.handshaken = true;
    g.handshake_timer.cancel();
    LOGINFO("TLS link to the MQTT broker up (%s)", SSL_get_version(g.ssl));
    return true;
  }
  int e = SSL_get_error(g.ssl, r);
  if (e == SSL_ERROR_WANT_READ) return true;
  if (e == SSL_ERROR_WANT_WRITE) {
    g.tls_wants_write = true;
    return true;
  }
  long verify = SSL_get_verify_result(g.ssl);
  if (verify != X509_V_OK)
    LOGERR("TLS handshake with the MQTT broker failed: its certificate does not verify (%s): link dropped",
           X509_verify_cert_error_string(verify));
  else
    LOGERR("TLS handshake with the MQTT broker failed (%s): link dropped", tls_reason().c_str());
  ERR_clear_error();
  end_link();
  return false;
}

void on_net(loop::Fd &, unsigned) {
  if (g.ssl && !g.handshaken) {
    if (!handshake()) return;
    if (!g.handshaken) return update();
  }
  g.tls_wants_write = false;
  if (!net_flush()) return end_link();
  if (!pump_in()) return;
  update();
}

void on_lib(loop::Fd &, unsigned events) {
  if (events & loop::WRITE) {
    if (!flush(g.lib, g.to_lib)) return end_link();
    // The library took what waited: the broker's next bytes, some of which
    // the TLS layer may hold already.
    if (g.to_lib.empty() && g.net >= 0 && (!g.ssl || g.handshaken) && !pump_in()) return;
  }
  if (events & loop::READ) {
    char buf[4096];
    while (g.to_net.size() < kOutCap) {
      ssize_t n = ::read(g.lib, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return end_link();  // the library closed its socket
      g.to_net.append(buf, static_cast<size_t>(n));
    }
    if (!net_flush()) return end_link();
  }
  update();
}

// Takes the library's connection from the listener: the one whose address
// is the library's socket's own (anything else that connected is closed).
int accept_library(int library_fd) {
  sockaddr_in want{};
  socklen_t len = sizeof want;
  if (::getsockname(library_fd, reinterpret_cast<sockaddr *>(&want), &len) != 0) return -1;
  for (;;) {
    pollfd p{g.listener, POLLIN, 0};
    int r = ::poll(&p, 1, kAcceptMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = ETIMEDOUT;
      return -1;
    }
    sockaddr_in peer{};
    len = sizeof peer;
    int fd = ::accept4(g.listener, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return -1;
    }
    if (peer.sin_port == want.sin_port && peer.sin_addr.s_addr == want.sin_addr.s_addr) return fd;
    LOGWARN("a local connection that is not the MQTT client's was refused");
    ::close(fd);
  }
}

int attach_library(int library_fd) {
  int lib = accept_library(library_fd);
  ::close(g.listener);
  g.listener = -1;
  if (lib < 0) return -1;
  // Packets go to the library as soon as they are whole.
  int one = 1;
  ::setsockopt(lib, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  g.lib = lib;
  if (!ctx) return 0;  // a plain link: the bytes pass as they are
  g.ssl = SSL_new(ctx);
  if (!g.ssl || SSL_set_fd(g.ssl, g.net) != 1) {
    LOGERR("TLS link to the MQTT broker cannot be set up (%s)", tls_reason().c_str());
    return -1;
  }
  // The broker's certificate must name the host connected to: its address
  // for an address, else its name (which is also sent as the server name).
  in6_addr a{};
  bool literal = ::inet_pton(AF_INET, tls_host.c_str(), &a) == 1 || ::inet_pton(AF_INET6, tls_host.c_str(), &a) == 1;
  bool ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(g.ssl), tls_host.c_str()) == 1
                    : SSL_set1_host(g.ssl, tls_host.c_str()) == 1 &&
                          SSL_set_tlsext_host_name(g.ssl, tls_host.c_str()) == 1;
  if (!ok) {
    LOGERR("TLS link to the MQTT broker cannot check the host %s (%s)", tls_host.c_str(), tls_reason().c_str());
    return -1;
  }
  SSL_set_connect_state(g.ssl);
  g.handshake_timer.cb = [](loop::Timeout &) {
    LOGERR("TLS handshake with the MQTT broker took more than %d s: link dropped",
           static_cast<int>(kHandshakeMs / 1000));
    end_link();
  };
  g.handshake_timer.set_real(kHandshakeMs);
  return 0;
}

int no_passphrase(char *, int, int, void *) { return 0; }

}  // namespace

int mqtt_fixed_header(const unsigned char *p, size_t n, uint32_t &remaining) {
  remaining = 0;
  // The remaining length: at most four bytes of seven bits, low ones first.
  for (size_t i = 1; i <= 4; ++i) {
    if (n <= i) return 0;
    remaining |= static_cast<uint32_t>(p[i] & 0x7f) << (7 * (i - 1));
    if (!(p[i] & 0x80)) return static_cast<int>(i + 1);
  }
  return -1;
}

int guard_tls_set(const std::string &ca, const std::string &cert, const std::string &key) {
  guard_tls_clear();
  if (cert.empty() != key.empty()) return MOSQ_ERR_INVAL;
  for (const std::string *f : {&ca, &cert, &key})
    if (!f->empty() && ::access(f->c_str(), R_OK) != 0) return MOSQ_ERR_INVAL;
  SSL_CTX *c = SSL_CTX_new(TLS_client_method());
  if (!c) return MOSQ_ERR_TLS;
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A key that needs a pass-phrase is refused rather than asked for.
  SSL_CTX_set_default_passwd_cb(c, no_passphrase);
  bool ok = SSL_CTX_load_verify_locations(c, ca.c_str(), nullptr) == 1;
  if (ok && !cert.empty())
    ok = SSL_CTX_use_certificate_chain_file(c, cert.c_str()) == 1 &&
         SSL_CTX_use_PrivateKey_file(c, key.c_str(), SSL_FILETYPE_PEM) == 1 && SSL_CTX_check_private_key(c) == 1;
  if (!ok) {
    LOGERR("TLS files refused: %s", tls_reason().c_str());
    SSL_CTX_free(c);
    return MOSQ_ERR_TLS;
  }
  ctx = c;
  return 0;
}

void guard_tls_clear() {
  if (ctx) SSL_CTX_free(ctx);
  ctx = nullptr;
}

bool guard_tls() { return ctx != nullptr; }

namespace {

// Ends the attempt under way without a word (done is not called).
void dial_reset() {
  lookup_cancel();
  d.timer.cancel();
  if (d.watch.registered()) d.watch.remove();
  d.watch.fd = -1;
  if (d.fd >= 0) ::close(d.fd);
  d.fd = -1;
  d.list.reset();
  d.next = nullptr;
  d.active = false;
}

// The attempt ends: done runs last, free to start the next one.
void dial_end(int port, const std::string &why) {
  dial_done done = std::move(d.done);
  d.done = nullptr;
  dial_reset();
  if (done) done(port, why);
}

// Connected to the broker on fd: the loopback listener the library is to
// connect to.
void dial_connected(int fd) {
  d.fd = -1;
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(ls, 4) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    std::string why = std::string("no local listener: ") + std::strerror(errno);
    if (ls >= 0) ::close(ls);
    ::close(fd);
    return dial_end(-1, why);
  }
  g.net = fd;
  g.listener = ls;
  dial_end(ntohs(a.sin_port), "");
}

void dial_next();

void on_dial_ready(loop::Fd &, unsigned) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  d.watch.remove();
  d.watch.fd = -1;
  if (err == 0) return dial_connected(d.fd);
  d.err = err;
  ::close(d.fd);
  d.fd = -1;
  dial_next();
}

// Connects to the next address, without waiting: the loop reports when the
// connection is made or refused.
void dial_next() {
  while (d.next) {
    addrinfo *ai = d.next;
    d.next = ai->ai_next;
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      d.err = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return dial_connected(fd);
    if (errno == EINPROGRESS || errno == EINTR) {
      d.fd = fd;
      d.watch.fd = fd;
      d.watch.cb = on_dial_ready;
      if (d.watch.add(loop::WRITE) == 0) return;
      d.watch.fd = -1;
      d.fd = -1;
    }
    d.err = errno;
    ::close(fd);
  }
  dial_end(-1, std::strerror(d.err));
}

}  // namespace

void guard_dial(const std::string &host, int port, int64_t timeout_ms, dial_done done) {
  guard_detach();
  tls_host = host;
  d.active = true;
  d.host = host;
  d.port = port;
  d.err = ECONNREFUSED;
  d.done = std::move(done);
  d.timer.cb = [timeout_ms](loop::Timeout &) {
    dial_end(-1, d.list || d.fd >= 0 ? "no connection within " + std::to_string(timeout_ms / 1000) + " s"
                                     : "the name was not looked up within " + std::to_string(timeout_ms / 1000) +
                                           " s");
  };
  d.timer.set(timeout_ms);
  lookup_start(host, port, [](int rc, AddrList &list) {
    if (rc != 0) {
      std::string why = std::string("cannot be resolved: ") + gai_strerror(rc);
      return dial_end(-1, why);
    }
    d.list = std::make_unique<AddrList>();
    std::swap(d.list->head, list.head);
    d.next = d.list->head;
    dial_next();
  });
}

bool guard_dialing() { return d.active; }

int guard_attach(int library_fd) {
  if (g.listener < 0) {
    errno = ENOTCONN;
    return -1;
  }
  if (attach_library(library_fd) != 0) {
    int e = errno;
    end_link();
    errno = e;
    return -1;
  }
  g.net_watch.fd = g.net;
  g.net_watch.cb = on_net;
  g.lib_watch.fd = g.lib;
  g.lib_watch.cb = on_lib;
  // A handshake that fails at once drops the link as any later loss does.
  if (g.ssl && !handshake()) return 0;
  update();
  return 0;
}

void guard_detach() {
  dial_reset();
  // What the library wrote last (its DISCONNECT) still reaches the broker.
  if (g.lib >= 0 && g.net >= 0) {
    char buf[4096];
    ssize_t n;
    while (g.to_net.size() < kOutCap && (n = ::read(g.lib, buf, sizeof buf)) > 0)
      g.to_net.append(buf, static_cast<size_t>(n));
    net_flush();
    if (g.ssl && g.handshaken) {
      ERR_clear_error();
      SSL_shutdown(g.ssl);
    }
  }
  end_link();
}

}  // namespace skyrelay
