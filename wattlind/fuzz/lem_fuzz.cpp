// Live-measure, settings and status replies of the DC meters over HTTP.
#include <cstddef>
#include <cstdint>
#include <string>

#include "drivers.h"
#include "lem_dcbm.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_LEVEL_CRIT), true);
  (void)quiet;
  std::string text(reinterpret_cast<const char *>(data), size);
  if (lem_take_livemeasure(text)) {
    wattmeter_data d{};
    lem_dcbm_400_600_ops.process_data(&d);
  }
  lem_take_settings(text);
  lem_take_status(text);
  return 0;
}
