#include "transport.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cptable.h"
#include "log.h"
#include "loop.h"
#include "modbusmap.h"
#include "updates.h"

namespace regfeed {

namespace {

constexpr int kClients = 16;
constexpr int kRetryMs = 60000;

modbus_t *ctx = nullptr;
bool rtu = false;
std::string TCP_IP;
int TCP_port = 502;
std::string port;
std::array<int, kClients + 1> newfd = [] {
  std::array<int, kClients + 1> a;
  a.fill(-1);
  return a;
}();
std::array<loop::Fd, kClients> server_Cliente;
loop::Fd server;
loop::Fd server_serie;
void try_reconnect_cb(loop::Timeout &);
loop::Timeout reconnect{try_reconnect_cb};

// What masters can make the server log (bad requests, refused connections)
// is written once a minute per kind of line, then counted; this timer
// writes the counts once a minute has passed.
constexpr int kLogFlushMs = 60000;
log_limiter accept_failed{.what = "failed accepts"};
void log_flush_cb(loop::Timeout &t) {
  const uint64_t now = log_monotonic_ms();
  log_limiter_flush(&accept_failed, LOG_LEVEL_ERR, now);
  log_limiters_flush(now);
  t.set_real(kLogFlushMs);
}
loop::Timeout log_flush{log_flush_cb};

// Every context answers with a 2 ms byte time-out and recovers from
// protocol errors by flushing. A server waits for no response: the shortest
// response time-out keeps any sleep the library makes before a flush short.
void apply_settings(modbus_t *c) {
  modbus_set_byte_timeout(c, 0, 2000);
  modbus_set_error_recovery(c, MODBUS_ERROR_RECOVERY_PROTOCOL);
  modbus_set_response_timeout(c, 0, 1);
}

// Bytes of a client not yet framed into a request: at most one partial
// request and one read.
constexpr size_t kReadChunk = 4096;
std::array<std::vector<uint8_t>, kClients> pending;
std::array<loop::Timeout, kClients> idle;

void cliente_cb(loop::Fd &w, unsigned);

void close_client(size_t slot) {
  loop::Fd &w = server_Cliente[slot];
  LOGVERBOSE("Close server_Cliente socket: %d pos: %zu", w.fd, slot);
  w.remove();
  ::close(w.fd);
  w.fd = -1;
  newfd[slot] = -1;
  idle[slot].cancel();
  pending[slot].clear();
  pending[slot].shrink_to_fit();
}

void idle_cb(loop::Timeout &t) {
  size_t slot = static_cast<size_t>(&t - idle.data());
  LOGINFO("client socket %d pos %zu silent for %d ms, closed", server_Cliente[slot].fd, slot, kClientIdleMs);
  close_client(slot);
}

void server_cb(loop::Fd &, unsigned) {
  int slot = 0;
  while (slot < kClients && newfd[static_cast<size_t>(slot)] != -1) ++slot;
  int fd = ::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (log_limiter_take(&accept_failed, LOG_LEVEL_ERR, log_monotonic_ms()))
      std::fprintf(stderr, "Server accept() error %s\n", std::strerror(errno));
    return;
  }
  newfd[static_cast<size_t>(slot)] = fd;
  if (slot == kClients) {
    // a master that connects over and over adds two lines a minute
    if (log_limiter_take(&log_limiter_of("max tcp connections", LOG_LEVEL_WARN), LOG_LEVEL_WARN, log_monotonic_ms())) {
      LOGWARN("max tcp connections");
      std::fprintf(stderr, "Connection failed: %s\n", modbus_strerror(EMFILE));
    }
    ::close(fd);
    newfd[kClients] = -1;
    return;
  }
  LOGVERBOSE("Open server_Cliente socket: %d, pos %d", fd, slot);
  auto s = static_cast<size_t>(slot);
  loop::Fd &w = server_Cliente[s];
  w.fd = fd;
  w.cb = cliente_cb;
  // Non-blocking: a request that arrives in pieces waits in its buffer, and
  // an answer the client does not take closes it instead of stalling.
  w.add(loop::READ);
  pending[s].clear();
  idle[s].cb = idle_cb;
  idle[s].set(kClientIdleMs);
}

// Reads what the client sent and answers every whole request in it.
void cliente_cb(loop::Fd &w, unsigned) {
  size_t slot = static_cast<size_t>(&w - server_Cliente.data());
  std::vector<uint8_t> &buf = pending[slot];
  size_t had = buf.size();
  buf.resize(had + kReadChunk);
  ssize_t n = ::recv(w.fd, buf.data() + had, kReadChunk, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    buf.resize(had);
    return;
  }
  if (n <= 0) {
    close_client(slot);
    return;
  }
  buf.resize(had + static_cast<size_t>(n));
  size_t used = 0;
  while (true) {
    int len = tcp_frame_length(buf.data() + used, buf.size() - used);
    if (len == 0) break;
    if (len < 0) {
      LOG_LIMITED_LINE(LOG_LEVEL_ERR, "client socket %d pos %zu: request length out of range, closed", w.fd, slot);
      close_client(slot);
      return;
    }
    // The library may read a little past a short request: a zeroed copy
    // of the largest size keeps that inside the request's own bytes.
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    std::memcpy(req, buf.data() + used, static_cast<size_t>(len));
    used += static_cast<size_t>(len);
    idle[slot].set(kClientIdleMs);
    modbus_set_socket(ctx, w.fd);
    if (dispatch_request(req, len) != 0) {
      LOG_LIMITED_LINE(LOG_LEVEL_ERR, "client socket %d pos %zu takes no answers, closed", w.fd, slot);
      close_client(slot);
      return;
    }
    // A request may have ended the client (the process) or re-entered the loop.
    if (newfd[slot] == -1) return;
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
}

void server_serie_cb(loop::Fd &, unsigned) {
  uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
  int rc = modbus_receive(ctx, query);
  if (rc == 0) return;
  if (rc < 0) {
    LOG_LIMITED_LINE(LOG_LEVEL_ERR, "modbus error: %s", modbus_strerror(errno));
    return;
  }
  dispatch_request(query, rc);
}

// Opens the listening socket; on failure the retry is armed. A failure is
// an error the first time, with the port and why; the retries that fail
// alike are noted at INFO, and the port taken at last is said.
void listen_tcp() {
  static int failed_with = 0;
  int fd = loop::usock(loop::SOCK_TCP | loop::SOCK_SERVER | loop::SOCK_IPV4ONLY, TCP_IP, port);
  LOGINFO("server usock: %d", fd);
  if (fd < 0) {
    const int err = errno;
    if (err != failed_with)
      LOGERR("try reconnect TCP IP: cannot listen on %s:%s: %s", TCP_IP.c_str(), port.c_str(), strerror(err));
    else
      LOGINFO("try reconnect TCP IP: cannot listen on %s:%s: %s", TCP_IP.c_str(), port.c_str(), strerror(err));
    failed_with = err;
    reconnect.set(kRetryMs);
    return;
  }
  if (failed_with != 0) LOGNOTICE("listening on %s:%s", TCP_IP.c_str(), port.c_str());
  failed_with = 0;
  if (!ctx) {
    ctx = modbus_new_tcp(TCP_IP.c_str(), TCP_port);
    if (ctx) {
      modbus_set_debug(ctx, FALSE);
      apply_settings(ctx);
    }
  }
  server.fd = fd;
  server.cb = server_cb;
  server.add(loop::READ);
}

void try_reconnect_cb(loop::Timeout &) { listen_tcp(); }

int start_rtu(const std::string &device, int baud) {
  ctx = modbus_new_rtu(device.c_str(), baud, 'N', 8, 1);
  if (!ctx) {
    std::fprintf(stderr, "Connection failed: %s\n", modbus_strerror(errno));
    return -1;
  }
  modbus_set_debug(ctx, FALSE);
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) == -1) {
    std::fprintf(stderr, "Connection failed: %s\n", modbus_strerror(errno));
    modbus_free(ctx);
    ctx = nullptr;
    return -1;
  }
  if (modbus_rtu_set_serial_mode(ctx, MODBUS_RTU_RS485) == -1) {
    std::fprintf(stderr, "Enable rs485 failed: %s\n", modbus_strerror(errno));
    modbus_close(ctx);
    modbus_free(ctx);
    ctx = nullptr;
    return -1;
  }
  int fd = modbus_get_socket(ctx);
  serial_rs485 rs485{};
  if (::ioctl(fd, TIOCGRS485, &rs485) < 0) {
    std::fprintf(stderr, "Error reading ioctl port (%d): %s\n", errno, std::strerror(errno));
  } else {
    rs485.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    rs485.flags &= ~static_cast<uint32_t>(SER_RS485_RX_DURING_TX);
    rs485.delay_rts_before_send = 0;
    rs485.delay_rts_after_send = 0;
    if (::ioctl(fd, TIOCSRS485, &rs485) < 0) LOGERR("Error: TIOCSRS485 ioctl not supported.");
  }
  ::fcntl(fd, F_SETFL, 0);
  apply_settings(ctx);
  server_serie.fd = fd;
  server_serie.cb = server_serie_cb;
  server_serie.add(loop::READ | loop::BLOCKING);
  return 0;
}

uint16_t crc16(const uint8_t *p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

// The answer to function code 17: the 29 bytes of the identification map.
int reply_ident(const uint8_t *req, int offset) {
  modbusmap_prepare_ident(cp_table_get(0)->serial);
  std::vector<uint8_t> rsp;
  if (offset == 7) {
    // Transaction id and unit of the request; length = unit + code + count + data.
    rsp = {req[0], req[1], 0, 0, 0, 3 + kIdentBytes, req[6]};
  } else {
    rsp = {req[0]};
  }
  rsp.push_back(MODBUS_FC_REPORT_SLAVE_ID);
  rsp.push_back(kIdentBytes);
  for (int i = 0; i < kIdentBytes; ++i) {
    uint16_t r = maps.ident[static_cast<size_t>(i / 2)];
    rsp.push_back(static_cast<uint8_t>(i % 2 ? r >> 8 : r & 0xFF));
  }
  if (offset != 7) {
    uint16_t crc = crc16(rsp.data(), rsp.size());
    rsp.push_back(static_cast<uint8_t>(crc & 0xFF));
    rsp.push_back(static_cast<uint8_t>(crc >> 8));
  }
  int fd = modbus_get_socket(ctx);
  if (fd < 0 || ::write(fd, rsp.data(), rsp.size()) != static_cast<ssize_t>(rsp.size())) {
    LOG_LIMITED_LINE(LOG_LEVEL_ERR, "report server id not sent: %s", std::strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

bool is_ipv4_address(std::string_view text) {
  int parts = 0;
  size_t pos = 0;
  while (true) {
    size_t dot = text.find('.', pos);
    std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

TransportChoice choose_transport(std::string_view itf) {
  TransportChoice t;
  if (itf.size() > 63) itf = itf.substr(0, 63);
  size_t colon = itf.find(':');
  std::string token(itf.substr(0, colon));
  LOGINFO("ptr token: %s", token.c_str());
  if (itf.empty()) {
    t.ip = "0.0.0.0";
    t.port = 502;
  } else if (is_ipv4_address(token)) {
    t.ip = token;
    if (colon != std::string_view::npos) {
      std::string p(itf.substr(colon + 1));
      t.port = std::atoi(p.c_str());
      LOGINFO("TCP port: %d", t.port);
      LOGINFO("Port token: %s", p.c_str());
    } else {
      t.port = 502;
      LOGINFO("TCP port default: %d", t.port);
    }
    LOGINFO("TCP IP: %s", t.ip.c_str());
  } else {
    t.rtu = true;
    t.device = std::string(itf);
    LOGINFO("RTU interface: %s", t.device.c_str());
  }
  return t;
}

int transport_start(const TransportChoice &choice, int baudrate) {
  log_flush.set_real(kLogFlushMs);
  rtu = choice.rtu;
  if (rtu) return start_rtu(choice.device, baudrate);
  TCP_IP = choice.ip;
  TCP_port = choice.port;
  port = std::to_string(TCP_port);
  listen_tcp();
  return 0;
}

void transport_stop() {
  reconnect.cancel();
  log_flush.cancel();
  for (size_t i = 0; i < server_Cliente.size(); ++i)
    if (newfd[i] != -1) close_client(i);
  if (server.fd >= 0) {
    server.remove();
    ::close(server.fd);
    server.fd = -1;
  }
  if (server_serie.registered()) server_serie.remove();
  if (ctx) {
    if (rtu) modbus_close(ctx);
    modbus_free(ctx);
    ctx = nullptr;
  }
}

modbus_t *transport_context() { return ctx; }

void transport_set_context(modbus_t *c) {
  ctx = c;
  if (c) apply_settings(c);
}

int count_connected_clients() {
  int n = 0;
  for (int fd : newfd)
    if (fd != -1) ++n;
  return n;
}

int tcp_frame_length(const uint8_t *buf, size_t n) {
  // Transaction id (2), protocol id (2), length (2) of the unit id and PDU.
  if (n < 6) return 0;
  int follows = (buf[4] << 8) | buf[5];
  if (follows < 2 || follows > MODBUS_TCP_MAX_ADU_LENGTH - 6) return -1;
  size_t len = 6 + static_cast<size_t>(follows);
  return n < len ? 0 : static_cast<int>(len);
}

int request_exception(const uint8_t *req, int len, int offset) {
  // The PDU: function code and data, without the header and (RTU) the CRC.
  int pdu = len - offset - (offset == 1 ? 2 : 0);
  if (pdu < 1) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  const uint8_t *p = req + offset;
  int count = pdu >= 5 ? (p[3] << 8) | p[4] : 0;
  switch (p[0]) {
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
      return pdu == 5 && count >= 1 && count <= MODBUS_MAX_READ_REGISTERS ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
      return pdu == 5 ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
      return pdu >= 6 && count >= 1 && count <= MODBUS_MAX_WRITE_REGISTERS && p[5] == 2 * count &&
                     pdu == 6 + 2 * count
                 ? 0
                 : MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    default:
      return 0;
  }
}

int dispatch_request(const uint8_t *req, int len) {
  if (!ctx) return 0;
  int offset = modbus_get_header_length(ctx);
  if (len <= offset) return 0;
  int fc = req[offset];
  int address = len >= offset + 3 ? (req[offset + 1] << 8) | req[offset + 2] : 0;
  int quantity = len >= offset + 5 ? (req[offset + 3] << 8) | req[offset + 4] : 0;
  // In RTU a broadcast gets no answer of ours.
  bool broadcast = offset == 1 && req[0] == MODBUS_BROADCAST_ADDRESS;
  Target target = request_target(fc, address, quantity, maps.map1 != nullptr, maps.map2 != nullptr);
  // A map's answer, or the exception its request gets without the
  // library's flush.
  auto reply = [&](modbus_mapping_t *map) {
    int code = request_exception(req, len, offset);
    if (code == 0) return modbus_reply(ctx, req, len, map) < 0 ? -1 : 0;
    LOG_LIMITED_LINE(LOG_LEVEL_WARN, "illegal data value in request of function %d at %d", fc, address);
    if (broadcast) return 0;
    return modbus_reply_exception(ctx, req, static_cast<unsigned>(code)) < 0 ? -1 : 0;
  };
  int rc = 0;
  switch (target) {
    case Target::main:
      if (request_exception(req, len, offset) == 0) {
        // A value the register cannot mean changes nothing.
        if (int code = check_written_values(req, len, offset)) {
          if (broadcast) return 0;
          return modbus_reply_exception(ctx, req, static_cast<unsigned>(code)) < 0 ? -1 : 0;
        }
      }
      rc = reply(maps.main);
      check_updated_values(req, len, offset);
      return rc;
    case Target::map1:
      rc = reply(maps.map1);
      map1_updated_values(req, len, offset);
      return rc;
    case Target::map2:
      rc = reply(maps.map2);
      map2_updated_values(req, len, offset);
      return rc;
    case Target::ident:
      return broadcast ? 0 : reply_ident(req, offset);
    case Target::none:
      LOG_LIMITED_LINE(LOG_LEVEL_ERR, "check failed with rc: %d", len);
      LOG_LIMITED_LINE(LOG_LEVEL_ERR, "try to read address: %d", address);
      if (broadcast) return 0;
      return modbus_reply_exception(ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS) < 0 ? -1 : 0;
  }
  return 0;
}

}  // namespace regfeed
