// The bounded reader on any bytes: a document is given only for a text
// whose nesting the lexical scan also finds within the bound, and the
// integer reader never hands out a value outside the range asked for; the
// repeated-key check ends on any document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  rapidjson::Document d;
  int r = json_read(text, d, 16);
  if (r == 0 && !json_depth_ok(text, 16)) std::abort();
  if (r != 0 && !d.IsNull()) std::abort();
  std::string repeated;
  if (r == 0 && !json_keys_unique(d, &repeated) && repeated.size() > 64) std::abort();
  if (r == 0 && d.IsArray())
    for (const auto &v : d.GetArray()) {
      int64_t i = 0;
      if (json_int(v, INT32_MIN, INT32_MAX, i) && (i < INT32_MIN || i > INT32_MAX)) std::abort();
      double x = 0;
      if (json_number(v, -1e9, 1e9, x) && (x < -1e9 || x > 1e9)) std::abort();
    }
  return 0;
}
