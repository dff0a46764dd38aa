// Register replies of the meters: any 128 registers through every driver's
// processing and the signing meter's number formats.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "drivers.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_LEVEL_CRIT), true);
  (void)quiet;
  wattlind.modbus_data.assign(128, 0);
  if (size > 0) std::memcpy(wattlind.modbus_data.data(), data, std::min(size, static_cast<size_t>(256)));
  for (const wattmeter_ops *ops : {&carlo_gavazzi_em111_ops, &carlo_gavazzi_em511_ops, &carlo_gavazzi_em3XX_ops,
                                   &carlo_gavazzi_em530_em540_ops, &iskra_wm3m4c_ops, &circutor_d_41_ops,
                                   &socomec_c_31_ops}) {
    wattmeter_data d{};
    ops->process_data(&d);
  }
  for (int pos = 0; pos < 128; pos += 2) {
    (void)iskra_getT5(pos);
    (void)iskra_getT6(pos);
  }
  return 0;
}
