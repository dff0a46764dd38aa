// The SOAP binding of the backend link, client side: OCPP 1.6 requests of
// the charging points to the central system over SOAP 1.2 with
// WS-Addressing, one HTTP exchange at a time per charging point, on the
// daemon's event loop. Used when backend_url does not begin with "ws".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---- framing of the central system's HTTP replies (no I/O) ----

inline constexpr size_t kSoapReplyMax = 1 << 20;  // a whole reply, header included

enum soap_frame_result : int {
  SOAP_FRAME_MORE = 0,      // incomplete: wait for more bytes
  SOAP_FRAME_COMPLETE = 1,  // a whole reply is in the buffer
  SOAP_FRAME_ERROR = -1,    // malformed, over kSoapReplyMax, or cut short by eof
};
// Whether buf holds a whole HTTP reply: header names in any case, body by
// Content-Length, chunked transfer coding or (without either) the peer's
// close (eof). Interim 1xx replies are passed over. Searches are bounded by
// limit; anything longer is an error.
int soap_reply_framing(std::string_view buf, bool eof, size_t limit = kSoapReplyMax);
// The same for a request of the central system (a request line first; a
// request without a body length ends at eof).
int soap_request_framing(std::string_view buf, bool eof, size_t limit = kSoapReplyMax);

// ---- the transport of each charging point ----

// Creates the SOAP call context and the transport record of point cp
// (cp_soap_async, cp_transport) and registers the binding's sender with the
// outgoing queue. 0, or -1 when cp is outside the table.
int soap_io_init(int cp);
// Ends the exchange in flight of cp and frees its context and record.
void soap_io_done(int cp);
// soap_io_done for every point of the table.
void soap_io_teardown();
// Whether point cp has a request in flight.
bool soap_io_busy(int cp);

// ---- the server of the central system's requests ----

// Listens on 0.0.0.0:port (0: any free port) on the loop. 0, or -1 (logged
// in one error line, "usock bind error on port %s of 0.0.0.0: <why>").
int soap_server_start(int port);
// The port listened on.
int soap_server_port();
// Closes the listener and every connection.
void soap_server_stop();

// The reachability probe the transport arms after a failure (http_get_wsdl
// unless a test replaces it).
using soap_probe_fn = void (*)(int rejected);
void soap_set_probe(soap_probe_fn fn);

// reject_authorize: a connector waiting for an Authorize reply gets
// REJECTED when the request fails. Models 7J and 7H (the first two
// characters of the point's serial number) reject every connector of the
// point that waits (auth_plugin, auth_plugout); others only fsm_index.
void reject_authorize(int cp, int fsm_index);
