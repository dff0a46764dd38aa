// Fuzz harness: message bodies as the broker and its clients receive them
// from the socket. A body that is taken must be safe to walk, convert and
// pick arguments from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "blob.h"
#include "proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view raw(reinterpret_cast<const char *>(data), size);
  bus::Blob b;
  if (!b.assign(raw)) {
    if (!b.empty()) std::abort();  // a refused body leaves nothing behind
    return 0;
  }
  static const bus::Policy policy[] = {{"id", bus::INT32}, {"method", bus::STRING}, {"data", bus::TABLE},
                                       {"any", bus::UNSPEC}};
  auto tb = bus::parse(b, policy);
  (void)bus::proto::get_str(b, "method");
  (void)bus::proto::get_table(b, "data");
  for (const bus::Attr &a : b) {
    (void)a.integer();
    (void)a.blob().count();
  }
  bus::Blob copy;
  if (!bus::from_json(bus::to_json(b), copy)) std::abort();
  (void)bus::format_json(b.range(), false, 0);
  return 0;
}
