// Report-slave-id answers and item buffers as they come off the line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery.h"
#include "holdings.h"
#include "log.h"
#include "uci/chargingpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_LEVEL_EMERG), true);
  (void)quiet;
  std::string serial, fw;
  int n = size > 300 ? 300 : static_cast<int>(size);
  if (fernscan::parse_slave_id(1, data, n, serial, fw) == 0) {
    if (serial.size() != 12 || fw.size() > 32) __builtin_trap();
  }
  if (size >= 4) {
    int t = fernscan::time_of_day(fernscan::le_s32(data));
    if (t < -1 || t >= 86400) __builtin_trap();
  }
  std::string text(reinterpret_cast<const char *>(data), size);
  int s = fernscan::tod_parse(text.c_str());
  (void)fernscan::tod_format(s);
  return 0;
}
