// The ten operations of the central system's service, each split in the
// three halves the transport runs at three moments: the send half when the
// record is taken, the request half once connected, the response half on a
// whole reply. Written once over the generated serializers (the generated
// client stubs are not used: they do all three at once).
#include <cstring>

#include "soap_internal.h"

namespace {

template <class Req, const char *ReqTag>
int send_half(struct soap *s, const char *endpoint, const char *action, const void *r) {
  const Req *req = static_cast<const Req *>(r);
  soap_begin(s);
  soap_set_version(s, 2);   // SOAP 1.2
  s->encodingStyle = nullptr;  // literal
  soap_serializeheader(s);
  req->soap_serialize(s);
  if (soap_begin_count(s)) return s->error;
  if ((s->mode & SOAP_IO_LENGTH) &&
      (soap_envelope_begin_out(s) || soap_putheader(s) || soap_body_begin_out(s) ||
       req->soap_out(s, ReqTag, -1, "") || soap_body_end_out(s) || soap_envelope_end_out(s)))
    return s->error;
  if (soap_end_count(s)) return s->error;
  if (soap_connect(s, endpoint, action)) return soap_closesock(s);
  return SOAP_OK;
}

template <class Req, const char *ReqTag>
int request_half(struct soap *s, const void *r) {
  const Req *req = static_cast<const Req *>(r);
  if (soap_envelope_begin_out(s) || soap_putheader(s) || soap_body_begin_out(s) ||
      req->soap_out(s, ReqTag, -1, "") || soap_body_end_out(s) || soap_envelope_end_out(s) || soap_end_send(s))
    return soap_closesock(s);
  return SOAP_OK;
}

template <class Resp, const char *RespTag>
int response_half(struct soap *s, void *r) {
  Resp *resp = static_cast<Resp *>(r);
  if (!resp) return soap_closesock(s);
  resp->soap_default(s);
  if (soap_begin_recv(s) || soap_envelope_begin_in(s) || soap_recv_header(s) || soap_body_begin_in(s))
    return soap_closesock(s);
  resp->soap_get(s, RespTag, nullptr);
  if (s->error) return soap_recv_fault(s, 0);
  if (soap_body_end_in(s) || soap_envelope_end_in(s) || soap_end_recv(s)) return soap_closesock(s);
  return soap_closesock(s);
}

#define SOAP_OPS(X)                                                                                      \
  X(Authorize, authorize, authorize_cb)                                                                   \
  X(BootNotification, bootNotification, boot_notification_cb)                                             \
  X(DataTransfer, dataTransfer, data_transfer_cb)                                                         \
  X(DiagnosticsStatusNotification, diagnosticsStatusNotification, diag_status_notification_cb)            \
  X(FirmwareStatusNotification, firmwareStatusNotification, fw_status_notification_cb)                    \
  X(Heartbeat, heartbeat, heartbeat_cb)                                                                   \
  X(MeterValues, meterValues, metervalues_cb)                                                             \
  X(StartTransaction, startTransaction, start_transaction_cb)                                             \
  X(StatusNotification, statusNotification, status_notification_cb)                                       \
  X(StopTransaction, stopTransaction, stop_transaction_cb)

#define SOAP_TAGS(Op, elem, cb)                          \
  constexpr char Op##_req_tag[] = "cs:" #elem "Request"; \
  constexpr char Op##_resp_tag[] = "cs:" #elem "Response";
SOAP_OPS(SOAP_TAGS)
#undef SOAP_TAGS

#define SOAP_ROW(Op, elem, cb)                                                                     \
  {"/" #Op, send_half<cs__##Op##Request, Op##_req_tag>, request_half<cs__##Op##Request, Op##_req_tag>, \
   response_half<cs__##Op##Response, Op##_resp_tag>, cb},
const soap_op ops[] = {SOAP_OPS(SOAP_ROW)};
#undef SOAP_ROW

}  // namespace

const soap_op *soap_op_of(const std::string &action) {
  for (const auto &op : ops)
    if (action == op.action) return &op;
  return nullptr;
}

void *soap_op_new_request(struct soap *s, const soap_op *op) {
#define OP_NEW(Op, elem, cb) \
  if (op == soap_op_of("/" #Op)) return soap_new_cs__##Op##Request(s);
  SOAP_OPS(OP_NEW)
#undef OP_NEW
  return nullptr;
}

void *soap_op_new_response(struct soap *s, const soap_op *op) {
#define OP_NEW(Op, elem, cb) \
  if (op == soap_op_of("/" #Op)) return soap_new_cs__##Op##Response(s);
  SOAP_OPS(OP_NEW)
#undef OP_NEW
  return nullptr;
}
