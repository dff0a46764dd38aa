// The central system's side of a charge-point call on the same generated
// code as the station, in strict XML mode: one operation with the
// WS-Addressing request header and cp:chargeBoxIdentity, its answer as one
// JSON line on standard output; --dump writes the reply's XML body.
// Usage: gsoap_cp_client --url <endpoint> --op <Operation> [--identity id]
//        [--message-id urn] [--dump file] [--reply-to url] [name=value]...
// A name may repeat (GetConfiguration's key, SendLocalList's idTag).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "soapH.h"
#include "wsaapi.h"

namespace {

// The named arguments from the command line, filled by main before call runs and only read
// afterwards. A multimap keeps repeated names in the order they were given, so key=A key=B reaches
// the station as A then B.
std::multimap<std::string, std::string> fields;
// Grows with each receive, HTTP header included; main cuts the header off when it writes the dump.
std::string raw;
// The receive function the context had before main put tee_recv in its place. It must be set
// before the first read, since tee_recv calls straight through it.
size_t (*library_recv)(struct soap *, char *, size_t) = nullptr;

// Every byte of the reply, also kept for --dump.
size_t tee_recv(struct soap *s, char *buf, size_t n) {
  // A count of 0 appends nothing and is passed on unchanged, so the library sees the same result
  // it would have had without the copy.
  size_t k = library_recv(s, buf, n);
  raw.append(buf, k);
  return k;
}

bool has(const char *name) { return fields.count(name) > 0; }
// A missing name and an empty value both come back as "". Where that difference matters, callers
// ask has first, as the optional_ helpers do.
std::string text(const char *name) {
  auto it = fields.find(name);
  return it == fields.end() ? "" : it->second;
}
// Missing or non-numeric text gives 0, so a required number that was left out is sent as 0.
int number(const char *name) { return std::atoi(text(name).c_str()); }
// Null means the element is left out of the request, while connectorId=0 yields a pointer to 0 and
// is sent. The integer belongs to the soap context and is released with it, so callers must not
// delete it.
int *optional_number(struct soap *s, const char *name) {
  if (!has(name)) return nullptr;
  int *p = soap_new_int(s);
  *p = number(name);
  return p;
}
// Works as optional_number does: data= sends an empty element, no data argument sends none, and
// the context owns the string.
std::string *optional_text(struct soap *s, const char *name) {
  if (!has(name)) return nullptr;
  std::string *p = soap_new_std__string(s);
  *p = text(name);
  return p;
}

// Makes text fit between JSON quotes: quotes and backslashes gain a backslash, and control
// characters are dropped rather than escaped, which also keeps the output on one line. For
// example, a"b followed by a newline becomes a\"b.
std::string json_text(const std::string &v) {
  std::string o;
  for (char c : v) {
    if (c == '"' || c == '\\') o += '\\';
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, compare
    // below 0x20 and be lost.
    if (static_cast<unsigned char>(c) >= 0x20) o += c;
  }
  return o;
}

// Builds one JSON member without escaping, so it suits only the fixed enumeration names passed to
// it. The text is copied, so the result does not depend on the context's memory.
std::string status_json(const char *status) { return std::string("\"status\":\"") + status + "\""; }

// A fixed profile for SetChargingProfile: a single period starting at second 0 with a limit of
// 16.0 amperes. No argument alters it; only the connector is chosen by the caller. All its parts
// are owned by the context.
cp__ChargingProfile *profile(struct soap *s) {
  auto *p = soap_new_cp__ChargingProfile(s);
  p->chargingProfileId = 1;
  p->stackLevel = 0;
  p->chargingProfilePurpose = cp__ChargingProfilePurposeType__TxDefaultProfile;
  p->chargingProfileKind = cp__ChargingProfileKindType__Absolute;
  p->chargingSchedule = soap_new_cp__ChargingSchedule(s);
  p->chargingSchedule->chargingRateUnit = cp__ChargingRateUnitType__A;
  auto *period = soap_new_cp__ChargingSchedulePeriod(s);
  period->startPeriod = 0;
  period->limit = "16.0";
  p->chargingSchedule->chargingSchedulePeriod.push_back(period);
  return p;
}

// The call of one operation: the library's result; ok holds the answer's
// fields as JSON members.
int call(struct soap *s, const std::string &op, const char *url, const char *action, std::string &ok) {
// Declares req and resp in the enclosing block, so each operation needs its own braces. The
// defaults are set first because the branches fill only some request fields, and because they read
// resp even when the call has failed; main uses ok only on SOAP_OK.
#define CALL(Op) \
  cp__##Op##Request req;   \
  cp__##Op##Response resp; \
  req.soap_default(s);     \
  resp.soap_default(s);
  if (op == "CancelReservation") {
    CALL(CancelReservation)
    req.reservationId = number("reservationId");
    int r = soap_call___cp__CancelReservation(s, url, action, &req, resp);
    ok = status_json(soap_cp__CancelReservationStatus2s(s, resp.status));
    return r;
  }
  if (op == "ChangeAvailability") {
    CALL(ChangeAvailability)
    req.connectorId = number("connectorId");
    // Turns the argument's text into the generated enumeration value; Reset, SendLocalList and
    // TriggerMessage do the same with theirs.
    soap_s2cp__AvailabilityType(s, text("type").c_str(), &req.type);
    int r = soap_call___cp__ChangeAvailability(s, url, action, &req, resp);
    ok = status_json(soap_cp__AvailabilityStatus2s(s, resp.status));
    return r;
  }
  if (op == "ChangeConfiguration") {
    CALL(ChangeConfiguration)
    req.key = text("key");
    req.value = text("value");
    int r = soap_call___cp__ChangeConfiguration(s, url, action, &req, resp);
    ok = status_json(soap_cp__ConfigurationStatus2s(s, resp.status));
    return r;
  }
  if (op == "ClearCache") {
    CALL(ClearCache)
    int r = soap_call___cp__ClearCache(s, url, action, &req, resp);
    ok = status_json(soap_cp__ClearCacheStatus2s(s, resp.status));
    return r;
  }
  if (op == "ClearChargingProfile") {
    CALL(ClearChargingProfile)
    req.connectorId = optional_number(s, "connectorId");
    int r = soap_call___cp__ClearChargingProfile(s, url, action, &req, resp);
    ok = status_json(soap_cp__ClearChargingProfileStatus2s(s, resp.status));
    return r;
  }
  if (op == "DataTransfer") {
    CALL(DataTransfer)
    req.vendorId = text("vendorId");
    req.messageId = optional_text(s, "messageId");
    req.data = optional_text(s, "data");
    int r = soap_call___cp__DataTransfer(s, url, action, &req, resp);
    ok = status_json(soap_cp__DataTransferStatus2s(s, resp.status));
    return r;
  }
  if (op == "GetCompositeSchedule") {
    CALL(GetCompositeSchedule)
    req.connectorId = number("connectorId");
    req.duration = number("duration");
    int r = soap_call___cp__GetCompositeSchedule(s, url, action, &req, resp);
    ok = status_json(soap_cp__GetCompositeScheduleStatus2s(s, resp.status));
    return r;
  }
  if (op == "GetConfiguration") {
    CALL(GetConfiguration)
    auto [from, to] = fields.equal_range("key");
    for (auto it = from; it != to; ++it) req.key.push_back(it->second);
    int r = soap_call___cp__GetConfiguration(s, url, action, &req, resp);
    // The count covers the whole configurationKey list, including null entries that the loop below
    // skips. Unknown keys A and B give "unknownKey":["A","B"].
    ok = "\"keys\":" + std::to_string(resp.configurationKey.size()) + ",\"unknownKey\":[";
    for (size_t k = 0; k < resp.unknownKey.size(); ++k)
      ok += (k ? ",\"" : "\"") + json_text(resp.unknownKey[k]) + "\"";
    ok += "]";
    // Each setting becomes a member named after its key, with access and value joined in one
    // string, such as "HeartbeatInterval":"rw 300". A setting without a value keeps just the
    // prefix and its space.
    for (const cp__KeyValue *kv : resp.configurationKey)
      if (kv)
        ok += ",\"" + json_text(kv->key) + "\":\"" + (kv->readonly ? "ro " : "rw ") +
              json_text(kv->value ? *kv->value : "") + "\"";
    return r;
  }
  if (op == "GetDiagnostics") {
    CALL(GetDiagnostics)
    req.location = text("location");
    int r = soap_call___cp__GetDiagnostics(s, url, action, &req, resp);
    ok = "\"fileName\":\"" + json_text(resp.fileName ? *resp.fileName : "") + "\"";
    return r;
  }
  if (op == "GetLocalListVersion") {
    CALL(GetLocalListVersion)
    int r = soap_call___cp__GetLocalListVersion(s, url, action, &req, resp);
    ok = "\"listVersion\":" + std::to_string(resp.listVersion);
    return r;
  }
  if (op == "RemoteStartTransaction") {
    CALL(RemoteStartTransaction)
    req.connectorId = optional_number(s, "connectorId");
    req.idTag = text("idTag");
    int r = soap_call___cp__RemoteStartTransaction(s, url, action, &req, resp);
    ok = status_json(soap_cp__RemoteStartStopStatus2s(s, resp.status));
    return r;
  }
  if (op == "RemoteStopTransaction") {
    CALL(RemoteStopTransaction)
    req.transactionId = number("transactionId");
    int r = soap_call___cp__RemoteStopTransaction(s, url, action, &req, resp);
    ok = status_json(soap_cp__RemoteStartStopStatus2s(s, resp.status));
    return r;
  }
  if (op == "ReserveNow") {
    CALL(ReserveNow)
    req.connectorId = number("connectorId");
    // Read as a plain integer, not as a calendar date: 2030-01-01 would stop at the first dash and
    // give 2030. The same goes for retrieveDate in UpdateFirmware.
    req.expiryDate = std::atol(text("expiryDate").c_str());
    req.idTag = text("idTag");
    req.reservationId = number("reservationId");
    int r = soap_call___cp__ReserveNow(s, url, action, &req, resp);
    ok = status_json(soap_cp__ReservationStatus2s(s, resp.status));
    return r;
  }
  if (op == "Reset") {
    CALL(Reset)
    soap_s2cp__ResetType(s, text("type").c_str(), &req.type);
    int r = soap_call___cp__Reset(s, url, action, &req, resp);
    ok = status_json(soap_cp__ResetStatus2s(s, resp.status));
    return r;
  }
  if (op == "SendLocalList") {
    CALL(SendLocalList)
    req.listVersion = number("listVersion");
    soap_s2cp__UpdateType(s, text("updateType").c_str(), &req.updateType);
    auto [from, to] = fields.equal_range("idTag");
    // One list entry per idTag argument, each marked Accepted. With no idTag the list goes out
    // empty.
    for (auto it = from; it != to; ++it) {
      auto *d = soap_new_cp__AuthorizationData(s);
      d->idTag = it->second;
      d->idTagInfo = soap_new_cp__IdTagInfo(s);
      d->idTagInfo->status = cp__AuthorizationStatus__Accepted;
      req.localAuthorizationList.push_back(d);
    }
    int r = soap_call___cp__SendLocalList(s, url, action, &req, resp);
    ok = status_json(soap_cp__UpdateStatus2s(s, resp.status));
    return r;
  }
  if (op == "SetChargingProfile") {
    CALL(SetChargingProfile)
    req.connectorId = number("connectorId");
    req.csChargingProfiles = profile(s);
    int r = soap_call___cp__SetChargingProfile(s, url, action, &req, resp);
    ok = status_json(soap_cp__ChargingProfileStatus2s(s, resp.status));
    return r;
  }
  if (op == "TriggerMessage") {
    CALL(TriggerMessage)
    soap_s2cp__MessageTrigger(s, text("requestedMessage").c_str(), &req.requestedMessage);
    req.connectorId = optional_number(s, "connectorId");
    int r = soap_call___cp__TriggerMessage(s, url, action, &req, resp);
    ok = status_json(soap_cp__TriggerMessageStatus2s(s, resp.status));
    return r;
  }
  if (op == "UnlockConnector") {
    CALL(UnlockConnector)
    req.connectorId = number("connectorId");
    int r = soap_call___cp__UnlockConnector(s, url, action, &req, resp);
    ok = status_json(soap_cp__UnlockStatus2s(s, resp.status));
    return r;
  }
  if (op == "UpdateFirmware") {
    CALL(UpdateFirmware)
    req.location = text("location");
    req.retrieveDate = std::atol(text("retrieveDate").c_str());
    req.retries = optional_number(s, "retries");
    int r = soap_call___cp__UpdateFirmware(s, url, action, &req, resp);
    // This answer carries no fields to report, so main prints "ok":{}.
    ok = "";
    return r;
  }
#undef CALL
  std::fprintf(stderr, "unknown operation %s\n", op.c_str());
  // Ends the process with status 2 and nothing on standard output, before any request is sent or
  // dump written.
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  // The default message id is constant, so separate runs repeat it unless --message-id is given.
  std::string url, op, identity, dump, reply_to, message_id = "urn:uuid:5d1f6c80-0b8e-4b53-a0c4-3c9d0e6f4a11";
  // with_identity tells an empty --identity, which still sends the header element, from no
  // --identity at all.
  bool wsa = true, with_identity = false;
  // Options are tested before name=value pairs. A pair splits at its first equals sign, so
  // data=a=b gives the name data and the value a=b. Arguments that match nothing are passed over
  // silently.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--url" && i + 1 < argc) url = argv[++i];
    else if (a == "--op" && i + 1 < argc) op = argv[++i];
    else if (a == "--identity" && i + 1 < argc) identity = argv[++i], with_identity = true;
    else if (a == "--dump" && i + 1 < argc) dump = argv[++i];
    else if (a == "--message-id" && i + 1 < argc) message_id = argv[++i];
    else if (a == "--reply-to" && i + 1 < argc) reply_to = argv[++i];
    else if (a == "--no-wsa") wsa = false;
    else if (size_t eq = a.find('='); eq != std::string::npos) fields.emplace(a.substr(0, eq), a.substr(eq + 1));
  }
  struct soap *s = soap_new1(SOAP_XML_STRICT);
  soap_register_plugin(s, soap_wsa);
  // Positive gSOAP timeouts are in seconds, so a silent station ends in an error instead of a
  // hang.
  s->recv_timeout = s->send_timeout = s->connect_timeout = 20;
  // Save first, then replace: in the other order tee_recv would call itself without end.
  library_recv = s->frecv;
  s->frecv = tee_recv;
  // Used both for the WS-Addressing Action and for the SOAP action of the call, for example
  // /Reset.
  std::string action = "/" + op;
  if (wsa) soap_wsa_request(s, soap_strdup(s, message_id.c_str()), url.c_str(), action.c_str());
  // Both addresses go into the addressing header set up just above, so --reply-to has no effect
  // with --no-wsa.
  if (wsa && !reply_to.empty()) {
    soap_wsa_add_ReplyTo(s, reply_to.c_str());
    soap_wsa_add_FaultTo(s, reply_to.c_str());
  }
  if (with_identity) {
    // The addressing step normally has created the header already; with --no-wsa it must be made
    // here before the identity can be stored.
    if (!s->header) soap_header(s);
    s->header->cp__chargeBoxIdentity = soap_new_std__string(s);
    *s->header->cp__chargeBoxIdentity = identity;
  }
  std::string ok;
  int r = call(s, op, url.c_str(), action.c_str(), ok);
  if (!dump.empty()) {
    // The first blank line ends the HTTP header, and 4 skips its two line breaks. If none arrived,
    // whatever was received is written whole. This runs before the result is looked at, so faults
    // are dumped too.
    size_t body = raw.find("\r\n\r\n");
    std::ofstream(dump) << (body == std::string::npos ? raw : raw.substr(body + 4));
  }
  // A success prints like {"op":"Reset","ok":{"status":"Accepted"}}. A fault also ends with exit
  // status 0, so a caller has to read the line to tell them apart.
  if (r == SOAP_OK) {
    std::printf("{\"op\":\"%s\",\"ok\":{%s}}\n", op.c_str(), ok.c_str());
  } else {
    // Either string may be null, hence the empty fallbacks. They come from the context, so they
    // are printed before it is torn down.
    const char *reason = soap_fault_string(s);
    const char *code = soap_fault_subcode(s);
    std::printf("{\"op\":\"%s\",\"fault\":\"%s\",\"code\":\"%s\",\"error\":%d}\n", op.c_str(),
                json_text(reason ? reason : "").c_str(), json_text(code ? code : "").c_str(), r);
  }
  // The order matters: C++ objects first, then the remaining managed data, and last the context
  // that tracks both.
  soap_destroy(s);
  soap_end(s);
  soap_free(s);
  return 0;
}
