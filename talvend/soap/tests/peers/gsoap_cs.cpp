// A central system on the same generated service code as the station, in
// strict XML mode: answers the ten charge-point requests (accepting, with
// transaction ids from 100 up), serves the WSDL on GET ?wsdl (the httpget
// plug-in) and reads compressed requests. One JSON line per call on
// standard output.
// Usage: gsoap_cs --wsdl <file> [--port n] [--fault <Operation>]...
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "httpget.h"
#include "soapH.h"
#include "wsaapi.h"

namespace {

// main fills wsdl and faults before the accept loop and the handlers only read them. Requests are
// served one after another on a single context, so these globals need no lock.
std::string wsdl;
std::set<std::string> faults;
int next_tid = 100;

// Makes text fit between JSON quotes: a quote or backslash gets a backslash in front, and bytes
// below 0x20 are dropped, so a value can't break the one-line-per-call output. The three
// characters a"b become a\"b.
std::string json_text(const std::string &s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    // Without the cast, a byte such as 0xC4 would be negative where char is signed and would be
    // dropped like a control character.
    if (static_cast<unsigned char>(c) >= 0x20) o += c;
  }
  return o;
}

// Logs the call; a fault when scripted, else 0 with the WS-Addressing reply
// header set.
int call(struct soap *s, const char *op, const std::string &fields) {
  // The header pointer is null when the request has no SOAP header, and the identity in it is
  // optional. Either case is logged as an empty string.
  std::string id = s->header && s->header->cs__chargeBoxIdentity ? *s->header->cs__chargeBoxIdentity : "";
  // fields is pasted in as it stands, so callers pass ready JSON that starts with a comma, or an
  // empty string.
  std::printf("{\"ev\":\"call\",\"method\":\"%s\",\"chargeBoxIdentity\":\"%s\"%s}\n", op, json_text(id).c_str(),
              fields.c_str());
  // Standard output to a pipe or file is block buffered; without the flush a waiting reader would
  // not see the line.
  std::fflush(stdout);
  // Tested after the log line, so a scripted fault still shows up as a call.
  if (faults.count(op)) return soap_sender_fault(s, "scripted fault", nullptr);
  if (soap_wsa_check(s) != SOAP_OK) return s->error;
  std::string action = std::string("/") + op + "Response";
  // The reply header is written after this function returns, when the local action is gone. The
  // copy lives in the context's memory until soap_end in main.
  return soap_wsa_reply(s, nullptr, soap_strdup(s, action.c_str()));
}

// The context owns the object: it outlives the handler for the reply and is freed by soap_destroy
// in main, so nobody deletes it.
cs__IdTagInfo *accepted(struct soap *s) {
  cs__IdTagInfo *info = soap_new_cs__IdTagInfo(s);
  info->status = cs__AuthorizationStatus__Accepted;
  return info;
}

// Called by the httpget plug-in. A path without "wsdl" in it gets HTTP status 404.
int serve_wsdl(struct soap *s) {
  if (!std::strstr(s->path, "wsdl")) return 404;
  s->http_content = "text/xml";
  // Header, body and end must go out in this order; the first step that fails skips the rest and
  // the connection is closed.
  if (soap_response(s, SOAP_FILE) || soap_send_raw(s, wsdl.data(), wsdl.size()) || soap_end_send(s))
    return soap_closesock(s);
  return SOAP_OK;
}

}  // namespace

// Like the other handlers, it fills the answer first and lets call decide: a non-zero result sends
// a fault in place of out.
int __cs__Authorize(struct soap *s, cs__AuthorizeRequest *r, cs__AuthorizeResponse &out) {
  out.idTagInfo = accepted(s);
  return call(s, "Authorize", ",\"idTag\":\"" + json_text(r->idTag) + "\"");
}
int __cs__BootNotification(struct soap *s, cs__BootNotificationRequest *r, cs__BootNotificationResponse &out) {
  out.status = cs__RegistrationStatus__Accepted;
  out.currentTime = time(nullptr);
#if TALVEND_OCPP == 15
  out.heartbeatInterval = 30;
#else
  out.interval = 30;
#endif
  return call(s, "BootNotification", ",\"vendor\":\"" + json_text(r->chargePointVendor) + "\"");
}
int __cs__DataTransfer(struct soap *s, cs__DataTransferRequest *, cs__DataTransferResponse &out) {
  out.status = cs__DataTransferStatus__Accepted;
  return call(s, "DataTransfer", "");
}
int __cs__DiagnosticsStatusNotification(struct soap *s, cs__DiagnosticsStatusNotificationRequest *,
                                        cs__DiagnosticsStatusNotificationResponse &) {
  return call(s, "DiagnosticsStatusNotification", "");
}
int __cs__FirmwareStatusNotification(struct soap *s, cs__FirmwareStatusNotificationRequest *,
                                     cs__FirmwareStatusNotificationResponse &) {
  return call(s, "FirmwareStatusNotification", "");
}
int __cs__Heartbeat(struct soap *s, cs__HeartbeatRequest *, cs__HeartbeatResponse &out) {
  out.currentTime = time(nullptr);
  return call(s, "Heartbeat", "");
}
int __cs__MeterValues(struct soap *s, cs__MeterValuesRequest *r, cs__MeterValuesResponse &) {
  size_t values = 0;
#if TALVEND_OCPP == 15
  for (const cs__MeterValue *m : r->values) values += m ? m->value.size() : 0;
#else
  // Counts the nested samples, not the entries: two meter values holding 3 and 2 samples give 5. A
  // null entry adds nothing.
  for (const cs__MeterValue *m : r->meterValue) values += m ? m->sampledValue.size() : 0;
#endif
  // The transaction id is optional here; a missing one is logged as -1.
  return call(s, "MeterValues",
              ",\"transactionId\":" + std::to_string(r->transactionId ? *r->transactionId : -1) +
                  ",\"values\":" + std::to_string(values));
}
int __cs__StartTransaction(struct soap *s, cs__StartTransactionRequest *r, cs__StartTransactionResponse &out) {
  // Incremented before use, so the first transaction gets 101 and the second 102.
  out.transactionId = ++next_tid;
  out.idTagInfo = accepted(s);
  return call(s, "StartTransaction", ",\"idTag\":\"" + json_text(r->idTag) + "\"");
}
int __cs__StatusNotification(struct soap *s, cs__StatusNotificationRequest *r, cs__StatusNotificationResponse &) {
  return call(s, "StatusNotification", ",\"status\":\"" + std::string(soap_cs__ChargePointStatus2s(s, r->status)) + "\"");
}
int __cs__StopTransaction(struct soap *s, cs__StopTransactionRequest *r, cs__StopTransactionResponse &out) {
  out.idTagInfo = accepted(s);
#if TALVEND_OCPP == 15
  size_t values = 0;
  // Sums the values inside the entries, while transactionData below logs the number of entries.
  for (const cs__TransactionData *d : r->transactionData) values += d ? d->values.size() : 0;
  return call(s, "StopTransaction",
              ",\"transactionId\":" + std::to_string(r->transactionId) +
                  ",\"transactionData\":" + std::to_string(r->transactionData.size()) +
                  ",\"values\":" + std::to_string(values));
#else
  return call(s, "StopTransaction", ",\"transactionId\":" + std::to_string(r->transactionId));
#endif
}

// The charge point's own service is not served here.
#define NOT_SERVED(Op)                                                                  \
  int __cp__##Op(struct soap *s, cp__##Op##Request *, cp__##Op##Response &) {           \
    return soap_receiver_fault(s, "not a charge point", nullptr);                       \
  }
// The generated dispatcher refers to every operation of the service, so a missing definition fails
// at link time. The guarded ones are defined only when TALVEND_OCPP is not 15.
NOT_SERVED(CancelReservation)
NOT_SERVED(ChangeAvailability)
NOT_SERVED(ChangeConfiguration)
NOT_SERVED(ClearCache)
#if TALVEND_OCPP != 15
NOT_SERVED(ClearChargingProfile)
#endif
NOT_SERVED(DataTransfer)
NOT_SERVED(GetConfiguration)
NOT_SERVED(GetDiagnostics)
NOT_SERVED(GetLocalListVersion)
NOT_SERVED(RemoteStartTransaction)
NOT_SERVED(RemoteStopTransaction)
#if TALVEND_OCPP != 15
NOT_SERVED(GetCompositeSchedule)
#endif
NOT_SERVED(ReserveNow)
NOT_SERVED(Reset)
NOT_SERVED(SendLocalList)
#if TALVEND_OCPP != 15
NOT_SERVED(SetChargingProfile)
NOT_SERVED(TriggerMessage)
#endif
NOT_SERVED(UnlockConnector)
NOT_SERVED(UpdateFirmware)
#undef NOT_SERVED

int SOAP_ENV__Fault(struct soap *, char *, char *, char *, struct SOAP_ENV__Detail *, struct SOAP_ENV__Code *,
                    struct SOAP_ENV__Reason *, char *, char *, struct SOAP_ENV__Detail *) {
  return SOAP_OK;
}

int main(int argc, char **argv) {
  int port = 0;
  // Options come in name and value pairs: an unknown name is skipped with its value, and a last
  // name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    else if (a == "--fault") faults.insert(argv[i + 1]);
    else if (a == "--wsdl") {
      std::ifstream in(argv[i + 1]);
      std::stringstream ss;
      ss << in.rdbuf();
      wsdl = ss.str();
    }
  }
  struct soap *s = soap_new1(SOAP_XML_STRICT);
  soap_register_plugin(s, soap_wsa);
  soap_register_plugin_arg(s, http_get, reinterpret_cast<void *>(serve_wsdl));
  // Must be set before soap_bind. It lets a restart on a fixed port bind while old connections are
  // still in TIME_WAIT.
  s->bind_flags = SO_REUSEADDR;
  if (!soap_valid_socket(soap_bind(s, "127.0.0.1", port, 16))) {
    soap_print_fault(s, stderr);
    return 1;
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // With port 0 the system picks a free port, so the real number is read back from the socket for
  // the listening line.
  getsockname(s->master, reinterpret_cast<sockaddr *>(&sa), &len);
  std::printf("{\"ev\":\"listening\",\"port\":%d}\n", ntohs(sa.sin_port));
  std::fflush(stdout);
  for (;;) {
    if (!soap_valid_socket(soap_accept(s))) continue;
    // A fault returned by a handler also ends up here, so such a call writes its call line and
    // then an error line.
    if (soap_serve(s) != SOAP_OK) {
      std::printf("{\"ev\":\"error\",\"code\":%d}\n", s->error);
      std::fflush(stdout);
    }
    // Per-request memory is released in this order: soap_destroy deletes the C++ objects, then
    // soap_end frees the remaining data, including copied strings.
    soap_destroy(s);
    soap_end(s);
  }
}
