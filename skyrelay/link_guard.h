// Packets from the broker reach the MQTT library only whole and of bounded
// size. The library allocates whatever length an incoming packet announces
// and fills it as the bytes arrive; it has no bound of its own for a client.
// On a plain link the connector therefore keeps the broker's socket itself
// and gives the library one end of a socket pair under the socket's fd
// number: each packet is checked from its fixed header on, and one that
// announces more than kMaxBrokerPacket drops the link before its body is
// read (the library then sees the link closed and the connector reconnects
// as after any loss).
#pragma once

#include <cstddef>
#include <cstdint>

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

// Puts the guard between the broker and the library's connected socket.
// 0, or -1 (the link must not be used).
int guard_attach(int library_fd);
// Closes the guard's side (after the library released its socket).
void guard_detach();

}  // namespace skyrelay
