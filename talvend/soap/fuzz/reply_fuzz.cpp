// The central system's reply bytes: the framing decision, then, for a
// complete reply, the library's parse of every operation's response.
#include <cstdint>
#include <cstring>
#include <string>

#include "feed.h"
#include "soap.h"
#include "soap_internal.h"

// Runs an input through the reply framing, first as if more bytes could follow and then as if the
// stream had ended, and parses a complete reply once per listed action, with one context kept
// between inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static struct soap *ctx = nullptr;
  if (!ctx) {
    ctx = soap_new1(SOAP_IO_DEFAULT);
    ctx->frecv = fuzz_feed;
    ctx->fclose = fuzz_no_close;
  }
  fuzz_input.assign(reinterpret_cast<const char *>(data), size);
  for (bool eof : {false, true}) {
    if (soap_reply_framing(fuzz_input, eof) != SOAP_FRAME_COMPLETE) continue;
    static const char *const actions[] = {"/Authorize", "/BootNotification", "/Heartbeat", "/StartTransaction",
                                          "/StopTransaction", "/DataTransfer", "/MeterValues"};
    for (const char *action : actions) {
      const soap_op *op = soap_op_of(action);
      // Rewinds the shared input, so that each action parses the same bytes from their start and
      // not from where the previous one stopped.
      fuzz_offset = 0;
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
