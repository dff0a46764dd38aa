// The central system's reply bytes: the framing decision, then, for a
// complete reply, the library's parse of every operation's response.
#include <cstdint>
#include <cstring>
#include <string>

#include "soap.h"
#include "soap_internal.h"

namespace {

std::string input;
size_t offset = 0;

size_t feed(struct soap *, char *buf, size_t n) {
  size_t k = std::min(n, input.size() - offset);
  std::memcpy(buf, input.data() + offset, k);
  offset += k;
  return k;
}
int no_close(struct soap *) { return SOAP_OK; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static struct soap *ctx = nullptr;
  if (!ctx) {
    ctx = soap_new1(SOAP_IO_DEFAULT);
    ctx->frecv = feed;
    ctx->fclose = no_close;
  }
  input.assign(reinterpret_cast<const char *>(data), size);
  for (bool eof : {false, true}) {
    if (soap_reply_framing(input, eof) != SOAP_FRAME_COMPLETE) continue;
    static const char *const actions[] = {"/Authorize", "/BootNotification", "/Heartbeat", "/StartTransaction",
                                          "/StopTransaction", "/DataTransfer", "/MeterValues"};
    for (const char *action : actions) {
      const soap_op *op = soap_op_of(action);
      offset = 0;
      soap_begin(ctx);
      void *resp = soap_op_new_response(ctx, op);
      op->response(ctx, resp);
      soap_destroy(ctx);
      soap_end(ctx);
      ctx->header = nullptr;
    }
    break;
  }
  return 0;
}
