// The Modbus transport: a TCP server with up to 16 clients or an RTU slave
// on a serial line, and the dispatch of each request to a register map.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <modbus/modbus.h>

namespace regfeed {

struct TransportChoice {
  bool rtu = false;
  std::string ip;      // TCP: listen address
  int port = 502;      // TCP: listen port
  std::string device;  // RTU: serial device path
};

// True for four dot-separated parts of decimal digits, each at most 255.
bool is_ipv4_address(std::string_view text);
// The transport named by the `interface` option.
TransportChoice choose_transport(std::string_view interface);

// Sets up the transport. -1 when the serial line cannot be used (the TCP
// listener is retried every 60 s instead).
int transport_start(const TransportChoice &choice, int baudrate);
// Closes everything (end of the process).
void transport_stop();

// The library context (nullptr until the transport is up).
modbus_t *transport_context();
// Uses ctx for dispatch (tests and the fuzz harness); it gets the byte
// time-out and error recovery of every context.
void transport_set_context(modbus_t *ctx);
// Client slots in use (all 17).
int count_connected_clients();

// A client that sends no whole request for this long is closed, so that
// silent connections cannot keep every slot.
inline constexpr int kClientIdleMs = 60000;

// Length of the first whole Modbus TCP request at the start of a received
// byte stream, from its MBAP header: 0 while more bytes are needed, -1 when
// the header's length field is out of range (the stream cannot be framed).
int tcp_frame_length(const uint8_t *buf, size_t n);

// The exception code a request gets before it reaches the library's reply
// (MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE for a register count out of range, a
// byte count that does not match it, or a length that does not fit its
// function code), or 0 when the library may answer it. The library would
// answer some of these itself, but only after sleeping its response time-out
// and flushing the connection, with the whole loop waiting.
int request_exception(const uint8_t *req, int len, int offset);

// Answers one received request (the whole ADU) from the maps and acts on it.
// -1 when the answer could not be sent (a TCP client that does not read its
// answers is then closed), else 0.
int dispatch_request(const uint8_t *req, int len);

}  // namespace regfeed
