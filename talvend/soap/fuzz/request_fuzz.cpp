// The central system's request bytes: the framing decision, then, for a
// complete request, the generated dispatcher and the handlers' frame (no
// charging point is known, so every identity is refused).
#include <cstdint>
#include <cstring>
#include <string>

#include "feed.h"
#include "soap.h"
#include "soap_internal.h"
#include "wsaapi.h"

namespace {

int discard(struct soap *, const char *, size_t) { return SOAP_OK; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static struct soap *ctx = nullptr;
  if (!ctx) {
    ctx = soap_new1(SOAP_IO_DEFAULT);
    soap_register_plugin(ctx, soap_wsa);
    ctx->frecv = fuzz_feed;
    ctx->fsend = discard;
    ctx->fclose = fuzz_no_close;
  }
  fuzz_input.assign(reinterpret_cast<const char *>(data), size);
  for (bool eof : {false, true}) {
    if (soap_request_framing(fuzz_input, eof) != SOAP_FRAME_COMPLETE) continue;
    fuzz_offset = 0;
    ctx->user = nullptr;
    soap_serve(ctx);
    soap_destroy(ctx);
    soap_end(ctx);
    ctx->header = nullptr;
    break;
  }
  return 0;
}
