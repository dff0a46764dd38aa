// Packets from the broker reach the MQTT library only whole and of bounded
// size. The library allocates whatever length an incoming packet announces
// and fills it as the bytes arrive; it has no bound of its own for a client.
// The connector therefore keeps the broker's socket itself and gives the
// library a local stream: each packet is checked from its fixed header on,
// and one that announces more than kMaxBrokerPacket drops the link before
// its body is read (the library then sees the link closed and the connector
// reconnects as after any loss).
//
// The guard connects to the broker itself, without blocking the loop (the
// name is looked up on a worker thread, the connection is watched by the
// loop, both within one time-out), and the library connects in the clear to
// a one-shot loopback listener of the guard. On a plain link the guard
// carries the bytes as they are; over TLS it does the TLS itself (the
// library would decrypt and buffer a packet whole), driven by the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace skyrelay {

// The most the broker may rightly send in one packet (its remaining length):
// the provisioning reply, whose payload is bounded at kMaxReplyBytes, with
// its topic and MQTT 5 properties. CONNACK, SUBACK, PUBACK and PINGRESP are a
// few bytes, and the connector subscribes to nothing else.
inline constexpr size_t kMaxReplyBytes = 2048;
inline constexpr uint32_t kMaxBrokerPacket = 4096;

// The fixed header at p: its length (2 to 5 bytes) with the remaining length
// it announces; 0 while it is incomplete, -1 when it is malformed.
int mqtt_fixed_header(const unsigned char *p, size_t n, uint32_t &remaining);

// TLS for the next links: the CA file (the broker's certificate must chain to
// it and name the host connected to), and the client certificate and key
// files when both are given. 0, or the library's error code: MOSQ_ERR_INVAL
// for a file that cannot be read or a certificate without its key,
// MOSQ_ERR_TLS for one OpenSSL refuses.
int guard_tls_set(const std::string &ca, const std::string &cert, const std::string &key);
// Plain links from now on.
void guard_tls_clear();
bool guard_tls();

// Starts connecting to the broker at host and port; at most timeout_ms
// (shortened by STATION_TIME_SCALE) for the look-up and the connection
// together. done runs once, later, from the loop: with the port of the
// loopback listener the library is to connect to, or with -1 and the reason
// (the name cannot be resolved, the connection was refused, the time ran
// out). A dial under way is given up by guard_detach (done is not called).
using dial_done = std::function<void(int port, const std::string &why)>;
void guard_dial(const std::string &host, int port, int64_t timeout_ms, dial_done done);
// True while a dial is under way.
bool guard_dialing();

// Puts the guard between the broker and the library: takes the library's
// connection (library_fd is its socket) from the listener and, over TLS,
// starts the handshake. 0, or -1 (the link must not be used).
int guard_attach(int library_fd);
// Closes the guard's side (after the library released its socket) and gives
// up a dial under way.
void guard_detach();

}  // namespace skyrelay
