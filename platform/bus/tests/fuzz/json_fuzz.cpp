// Fuzz harness: JSON text as the tool and the test peer read it. What reads
// in must write out as JSON that reads in again, in both written forms.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "blob.h"

namespace {

// No table, at any depth, holds a name twice.
bool unique_names(bus::Range r, bool table) {
  std::set<std::string_view> names;
  for (const bus::Attr &a : r) {
    if (table && !names.insert(a.name).second) return false;
    if ((a.type == bus::TABLE || a.type == bus::ARRAY) && !unique_names(a.children(), a.type == bus::TABLE))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  bus::Blob b, lenient;
  // whatever the strict reading takes, the lenient one takes alike, with
  // one member per repeated name
  bool strict_ok = bus::from_json(text, b);
  bool lenient_ok = bus::from_json(text, lenient, true);
  if (lenient_ok != strict_ok && strict_ok) std::abort();
  if (lenient_ok && !unique_names(lenient.range(), true)) std::abort();
  if (strict_ok && unique_names(b.range(), true) && !(lenient == b)) std::abort();
  if (!strict_ok) return 0;
  bus::Blob again;
  if (!bus::from_json(bus::to_json(b), again)) std::abort();
  if (!bus::from_json(bus::to_json(b, true), again)) std::abort();
  (void)bus::format_json(b.range(), false, 0);
  (void)bus::format_json(b.range(), false, -1);
  return 0;
}
