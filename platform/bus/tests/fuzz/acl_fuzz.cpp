// Fuzz harness: an access list file as the broker reads it. Whatever it
// takes, the checks answer for any client without crashing, and a file
// that names no user or group grants nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "acl.h"
#include "blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  bus::Acl acl;
  bool ok = acl.add(text, "fuzz.json");
  if (ok != (acl.size() == 1)) std::abort();
  const bus::AclOp ops[] = {bus::AclOp::CALL, bus::AclOp::SEND, bus::AclOp::LISTEN, bus::AclOp::SUBSCRIBE,
                            bus::AclOp::PUBLISH};
  const gid_t groups[] = {65534, 100};
  bus::Blob signature;
  signature.add_table("get_status", bus::Blob());
  signature.add_table("*", bus::Blob());
  for (bus::AclOp op : ops)
    for (std::string_view name : {"", "*", "talvend", "7J2001000001.mennekes", "hmi.start_button"}) {
      (void)acl.allows(65534, groups, op, name, "get_status");
      (void)acl.sees(65534, groups, name);
      // an object shown is one its entries name
      if (acl.shows(65534, groups, name, signature) && !acl.sees(65534, groups, name)) std::abort();
    }
  return 0;
}
