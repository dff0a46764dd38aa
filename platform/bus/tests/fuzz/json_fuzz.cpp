// Fuzz harness: JSON text as the tool and the test peer read it. What reads
// in must write out as JSON that reads in again, in both written forms.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  bus::Blob b, lenient;
  // whatever the strict reading takes, the lenient one takes alike
  bool strict_ok = bus::from_json(text, b);
  if (bus::from_json(text, lenient, true) != strict_ok && strict_ok) std::abort();
  if (strict_ok && !(lenient == b)) std::abort();
  if (!strict_ok) return 0;
  bus::Blob again;
  if (!bus::from_json(bus::to_json(b), again)) std::abort();
  if (!bus::from_json(bus::to_json(b, true), again)) std::abort();
  (void)bus::format_json(b.range(), false, 0);
  (void)bus::format_json(b.range(), false, -1);
  return 0;
}
