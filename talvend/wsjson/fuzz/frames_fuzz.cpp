// Received OCPP-J frames: parsed, classified and dispatched as the transport
// does with one whole frame and with the head of one too long to be read,
// and the time reader on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log.h"
#include "services.h"
#include "wsjson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = [] {
    log_init(LOG_OUTPUT_STDERR, "wsjson_fuzz");
    log_set_level(LOG_LEVEL_EMERG);
    ws_services_register();
    return true;
  }();
  (void)init;
  std::string text(reinterpret_cast<const char *>(data), size);
  ws_frame f;
  if (ws_frame_parse(text, f) == 0 && f.type == 2) {
    ubox_io io;
    ws_dispatch_request(io, f);
  }
  if (ws_frame_parse_oversized(text, f) == 0 && f.type == 2) {
    ubox_io io;
    ws_dispatch_request(io, f);
    if (io.out.size() != 1 || io.out.front().rfind("[4,", 0) != 0) __builtin_trap();
  }
  time_t t = 0;
  ws_parse_datetime(text.c_str(), &t);
  return 0;
}
