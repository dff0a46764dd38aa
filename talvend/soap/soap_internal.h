// What the parts of the SOAP binding share: the call context of a charging
// point and the table of the ten operations. Includes the generated code.
#pragma once

#include <uv.h>

#include <array>
#include <string>
#include <vector>

#include "chargingpoint.h"
#include "loop.h"
#include "soapH.h"
#include "wsjson.h"

struct soap_op;

// The SOAP call context of one charging point (cp_soap_async): the gSOAP
// context, the connection and the exchange in flight.
struct soap_async {
  struct soap *ctx = nullptr;
  int cp = 0;
  ubox_io *io = nullptr;  // the point's transport record (cp_transport)
  // The connection: the socket, its watch (connect, then read and write),
  // the bytes still to write and the reply read so far.
  int fd = -1;
  loop::Fd watch;
  bool connected = false;
  std::string out;
  size_t out_off = 0;
  std::string in;
  size_t in_off = 0;
  bool eof = false;
  loop::Timeout recv_timer;  // bounds the whole exchange
  // Name resolution of the central system's host, when it is not numeric.
  uv_getaddrinfo_t *resolving = nullptr;
  int port = 0;
  // The exchange in flight.
  bool busy = false;
  const soap_op *op = nullptr;
  void *request = nullptr;   // generated request object, in ctx
  void *response = nullptr;  // generated response object, in ctx
  std::string action;        // the spool record's action ("/Authorize")
  loop::Timeout wake;        // the next record after one consumed unsent

  soap_async() = default;
  soap_async(const soap_async &) = delete;
  soap_async &operator=(const soap_async &) = delete;
  // Frees the gSOAP context (also at an exit() with exchanges in flight).
  ~soap_async();
};

// One operation of the central system's service: its three halves on the
// generated serializers and the handler of its reply.
struct soap_op {
  const char *action;  // SOAPAction and spool action, "/Authorize"
  // Send half: a new message, the counting pass, the connect step (the
  // HTTP header waits in the output buffer). The library's error.
  int (*send)(struct soap *s, const char *endpoint, const char *action, const void *req);
  // Request half, once connected: the envelope, then the buffered bytes go.
  int (*request)(struct soap *s, const void *req);
  // Response half, on a whole reply: parses into resp (nullptr: only closes).
  int (*response)(struct soap *s, void *resp);
  // Handler of a good reply: 1 when the next message may go.
  int (*handler)(soap_async &a, void *resp);
};

// The operations, by spool action; nullptr for an action without one.
const soap_op *soap_op_of(const std::string &action);
// Allocates the request and response objects of op in ctx.
void *soap_op_new_request(struct soap *s, const soap_op *op);
void *soap_op_new_response(struct soap *s, const soap_op *op);

// ---- requests (requests.cpp) ----

// Builds the request of the spooled record for point a.cp into a. 0 when
// a request is to be sent, 1 when the record is consumed without one
// (logged), -1 when it cannot be read.
int soap_build_request(soap_async &a, const talvend::kv_set &set, const std::string &action);
// The WS-Addressing header and cs:chargeBoxIdentity of a request.
int soap_request_wsa_setup(soap_async &a, const char *action);

// ---- reply handlers (replies.cpp) ----

int boot_notification_cb(soap_async &a, void *resp);
int status_notification_cb(soap_async &a, void *resp);
int heartbeat_cb(soap_async &a, void *resp);
int authorize_cb(soap_async &a, void *resp);
int start_transaction_cb(soap_async &a, void *resp);
int metervalues_cb(soap_async &a, void *resp);
int stop_transaction_cb(soap_async &a, void *resp);
int fw_status_notification_cb(soap_async &a, void *resp);
int diag_status_notification_cb(soap_async &a, void *resp);
int data_transfer_cb(soap_async &a, void *resp);

// ---- configuration keys (configuration.cpp) ----

inline constexpr size_t kSoapConfigKeys = 35;
struct soap_config_entry {
  std::string key;
  bool readonly = false;
  std::string value;
};
// The answer to a change: its status, or a sender fault's text.
struct soap_config_result {
  enum cp__ConfigurationStatus status;
  const char *fault = nullptr;
};
// A measurand list of ChangeConfiguration (comma-separated, empty fields
// skipped; the sampled set or the aligned one), all or nothing: true with
// the flags of its names and the names joined by single commas when every
// name is one of the set; false, with flags and joined untouched, when one
// is not or the list names none.
bool soap_config_parse_measurands(const std::string &value, bool sampled, std::array<uint8_t, kMeasurands> &flags,
                                  std::string &joined);
// One key of point cp (logged); false for a key not known.
bool soap_config_get(int cp, const std::string &key, soap_config_entry &out);
// Every key, in the table's order.
std::vector<soap_config_entry> soap_config_all(int cp);
// An unknown key as answered (logged, cut to 49 characters).
std::string soap_config_unknown_key(const std::string &key);
// Changes one key of point cp: the option stored and committed, the timers
// that depend on it restarted, a restart or the card reader's script armed
// for 2 s later when the change needs a new process.
soap_config_result soap_config_change(int cp, const std::string &key, const std::string &value);
// Cancels an armed restart (tests, shutdown).
void soap_config_stop();
bool soap_config_restart_pending();
