// Report-slave-id answers, status records and item buffers as they come
// off the line, and deferred-charge times as stored text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery.h"
#include "holdings.h"
#include "inputs.h"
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
  if (size >= 30) {
    fernscan::status_record r = fernscan::decode_status(data);
    if (r.uid.size() > 16) __builtin_trap();
  }
  std::string text(reinterpret_cast<const char *>(data), size);
  double cr = 1, cs = 2, ct = 3;
  fernscan::arrange_phases(text.c_str(), cr, cs, ct);
  int s = fernscan::tod_parse(text.c_str());
  (void)fernscan::tod_format(s);
  return 0;
}
