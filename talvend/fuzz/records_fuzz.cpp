// Fuzz harness: a spool frame (as a record file may hold it after damage or
// tampering) decoded and read by the validity check and the getters of
// every action.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kvspool.h"
#include "log.h"
#include "queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    log_init(LOG_OUTPUT_STDERR, "records_fuzz");
    log_set_level(LOG_LEVEL_EMERG);
    return true;
  }();
  (void)quiet;
  talvend::kv_set set;
  if (talvend::kv_set_decode(set, std::string_view(reinterpret_cast<const char *>(data), size)) != 0)
    return 0;
#define FUZZ_ACTION(name, action_value, type)          \
  {                                                    \
    queue_record_valid(set, action_value);             \
    type msg;                                          \
    queue_get_##name(set, action_value, msg);          \
  }
  QUEUE_ACTIONS(FUZZ_ACTION)
#undef FUZZ_ACTION
  return 0;
}
