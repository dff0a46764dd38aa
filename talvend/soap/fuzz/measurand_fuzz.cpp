// The measurand lists of ChangeConfiguration: any text, both sets. What is
// taken is only known tokens, joined by single commas, and their flags.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "soap_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string value(reinterpret_cast<const char *>(data), size);
  for (bool sampled : {true, false}) {
    std::array<uint8_t, kMeasurands> flags{};
    std::string joined;
    bool any = soap_config_parse_measurands(value, sampled, flags, joined);
    if (any == joined.empty()) std::abort();
    if (!joined.empty() && (joined.front() == ',' || joined.back() == ',' || joined.find(",,") != std::string::npos))
      std::abort();
    for (size_t k = sampled ? 6 : 5; k < kMeasurands; ++k)
      if (flags[k]) std::abort();
  }
  return 0;
}
