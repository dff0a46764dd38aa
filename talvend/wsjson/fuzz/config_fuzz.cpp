// ChangeConfiguration values from the central system: a key line, then the
// value, through the key table's parsers and checks (nothing is written).
#include <cstddef>
#include <cstdint>
#include <string>

#include "log.h"
#include "services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = [] {
    log_init(LOG_OUTPUT_STDERR, "config_fuzz");
    log_set_level(LOG_LEVEL_EMERG);
    return true;
  }();
  (void)init;
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t nl = text.find('\n');
  std::string key = text.substr(0, nl);
  std::string value = nl == std::string::npos ? "" : text.substr(nl + 1);
  int st = ws_configuration_check(0, key.c_str(), value.c_str());
  if (st != 0 && st != 1 && st != 3) __builtin_trap();
  uint8_t b = 0;
  scan_int_or_bool(value.c_str(), &b);
  return 0;
}
