// The central system's request bytes: the framing decision, then, for a
// complete request, the generated dispatcher and the handlers' frame (no
// charging point is known, so every identity is refused).
#include <cstdint>
#include <cstring>
#include <string>

#include "soap.h"
#include "soap_internal.h"
#include "wsaapi.h"

namespace {

std::string input;
size_t offset = 0;

size_t feed(struct soap *, char *buf, size_t n) {
  size_t k = std::min(n, input.size() - offset);
  std::memcpy(buf, input.data() + offset, k);
  offset += k;
  return k;
}
int discard(struct soap *, const char *, size_t) { return SOAP_OK; }
int no_close(struct soap *) { return SOAP_OK; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static struct soap *ctx = nullptr;
  if (!ctx) {
    ctx = soap_new1(SOAP_IO_DEFAULT);
    soap_register_plugin(ctx, soap_wsa);
    ctx->frecv = feed;
    ctx->fsend = discard;
    ctx->fclose = no_close;
  }
  input.assign(reinterpret_cast<const char *>(data), size);
  for (bool eof : {false, true}) {
    if (soap_request_framing(input, eof) != SOAP_FRAME_COMPLETE) continue;
    offset = 0;
    ctx->user = nullptr;
    soap_serve(ctx);
    soap_destroy(ctx);
    soap_end(ctx);
    ctx->header = nullptr;
    break;
  }
  return 0;
}
