// The measurand lists of ChangeConfiguration: any text, both sets. A list is
// taken whole or not at all: taken, every non-empty field is one of the
// set's names, joined by single commas, with its flag set; not taken,
// nothing is set.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "soap_internal.h"

namespace {

// The non-empty fields of a comma-separated text.
size_t fields(const std::string &text) {
  size_t n = 0, start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) ++n;
    start = end + 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string value(reinterpret_cast<const char *>(data), size);
  for (bool sampled : {true, false}) {
    std::array<uint8_t, kMeasurands> flags{};
    std::string joined;
    bool taken = soap_config_parse_measurands(value, sampled, flags, joined);
    if (taken == joined.empty()) std::abort();
    if (!joined.empty() && (joined.front() == ',' || joined.back() == ',' || joined.find(",,") != std::string::npos))
      std::abort();
    if (taken && fields(joined) != fields(value)) std::abort();
    size_t set = 0;
    for (size_t k = 0; k < kMeasurands; ++k) set += flags[k] ? 1 : 0;
    if (!taken && set != 0) std::abort();
    if (taken && set == 0) std::abort();
    for (size_t k = sampled ? 6 : 5; k < kMeasurands; ++k)
      if (flags[k]) std::abort();
  }
  return 0;
}
