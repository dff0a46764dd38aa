// The readers of the limit DataTransfers of client 2 on any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log.h"
#include "tessalora.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    log_init(LOG_OUTPUT_STDERR, "tessalora_fuzz");
    log_set_level(LOG_LEVEL_ERR);
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char *>(data), size);
  int32_t cid = 0, tid = 0, limit = 0;
  get_tessalora_deserialize_data_transfer_energy_limit(text.c_str(), &cid, &tid, &limit);
  get_tessalora_deserialize_data_transfer_time_limit(text.c_str(), &cid, &tid, &limit);
  return 0;
}
